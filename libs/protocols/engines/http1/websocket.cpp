#include "protocols/engines/http1/websocket.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "net/tunnel.hpp"
#include "protocols/engines/http1/hooks.hpp"
#include "protocols/engines/http1/response_writer.hpp"
#include "protocols/engines/http1/synthetic.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::ProxyError;
using utils::Result;

constexpr std::string_view kProtocolLabel = "HTTP/1.1";

// The response stage's framing fix gives a head with a Transfer-Encoding a
// Content-Length, which a 101 must never carry; such a head is written as
// it came instead.
bool framing_fix_would_touch(const Http1Response& response) {
  return response.body.has_value() || find_header(response, "Transfer-Encoding") != nullptr;
}

// The 101 head and, right behind it, the destination's first frames read
// with it.
Awaitable<Result<void>> pass_on_switch(utils::EngineStream& client, Http1Response& response,
                                       ReadBuffer& upstream_buffer) {
  const ExchangeRuleState no_rules;
  if (framing_fix_would_touch(response)) {
    std::optional<net::TokenBucket> limiter = net::response_token_bucket(no_rules.effective_throttle());
    auto head = co_await write_response_head(client, response, limiter);
    if (!head) co_return head;
  } else {
    auto written = co_await write_response_with_throttle(client, response, no_rules);
    if (!written) co_return written;
  }
  if (!upstream_buffer.empty()) {
    auto early = co_await client.write_all(upstream_buffer.data());
    if (!early) {
      co_return utils::fail(
          ProxyError::connection_failed(fmt::format("Failed to write body data: {}", early.error().text()))
              .caused_by(early.error()));
    }
  }
  auto flushed = co_await flush_response(client);
  co_return flushed;
}

core::SessionCompleteInfo completion_base(const WebSocketUpgrade& upgrade) {
  core::SessionCompleteInfo done;
  done.protocol = std::string(kProtocolLabel);
  done.method = upgrade.request.method;
  done.url = std::string(upgrade.client_url);
  done.request_headers = upgrade.request.headers;
  return done;
}

}  // namespace

Awaitable<Result<core::CompletedSessionRecord>> relay_websocket_upgrade(WebSocketUpgrade upgrade) {
  trace_websocket_upgrade_skip_response(upgrade.session_id, upgrade.state.outcome);

  // A switch carries no body: nothing follows its head but the new protocol.
  Http1Response response = upgrade.response;
  response.body.reset();
  auto passed = co_await pass_on_switch(upgrade.client, response, upgrade.upstream_buffer);
  if (!passed) {
    co_return utils::fail(ProxyError::connection_failed(
                              fmt::format("转发 WebSocket 握手响应到客户端失败: {}", passed.error().to_string()))
                              .caused_by(passed.error()));
  }
  const std::uint64_t early_received = upgrade.upstream_buffer.size();
  upgrade.upstream_buffer.clear();

  co_await hooks::on_response_received(std::nullopt, upgrade.hooks, upgrade.session_id, response);
  co_await upgrade.hooks.on_response_timing(upgrade.session_id, upgrade.head_ms, 0);
  // The WebSocket may stay open for hours: its row is there meanwhile.
  co_await upgrade.hooks.on_session_answered(upgrade.session_id);
  VANTREL_LOG_INFO(engine_log(),
                   "[规则转发][websocket_tunnel_started] session_id={} client_url={} effective_upstream_url={}",
                   upgrade.session_id, shared::loggable_url(upgrade.client_url), shared::loggable_url(upgrade.effective_url));

  // The client's frames sent together with its request go first, so the
  // destination sees the client's bytes in the order they were sent.
  const std::uint64_t early_sent = upgrade.client_buffer.size();
  if (early_sent != 0) {
    auto early = co_await upgrade.upstream.write_all(upgrade.client_buffer.data());
    if (!early) {
      co_return utils::fail(
          ProxyError::connection_failed(fmt::format("Tunnel failed: {}", early.error().text())).caused_by(early.error()));
    }
    upgrade.client_buffer.clear();
  }
  auto counts = co_await net::tunnel_bidirectional(upgrade.client, upgrade.upstream);
  if (!counts) co_return utils::fail(std::move(counts).error());
  const std::uint64_t bytes_sent = early_sent + counts->forward;
  const std::uint64_t bytes_received = early_received + counts->backward;

  co_await upgrade.hooks.on_data_transferred(upgrade.session_id, bytes_sent, bytes_received);
  VANTREL_LOG_INFO(engine_log(), "[规则转发][websocket_tunnel_closed] session_id={} bytes_sent={} bytes_received={}",
                   upgrade.session_id, bytes_sent, bytes_received);

  core::SessionCompleteInfo done = completion_base(upgrade);
  done.response_headers = response.headers;
  done.set_cookies = response.set_cookies;
  done.status_code = response.status_code;
  done.error = false;
  auto record = co_await hooks::on_session_completed(upgrade.session_id, std::move(done), upgrade.hooks);
  co_return record;
}

}  // namespace vantrel::protocols::http1
