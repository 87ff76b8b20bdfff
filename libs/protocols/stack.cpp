#include "protocols/stack.hpp"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "core/engine_support.hpp"
#include "protocols/engines/http1/connect.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/engines/transparent/detector.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/timeout.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols {

namespace {

utils::ProxyError engine_not_available(std::string_view engine) {
  return utils::ProxyError::internal(std::string(engine) + " engine is not available");
}

const std::shared_ptr<spdlog::logger>& http1_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::http1::engine");
  return log;
}

// The whole first head must arrive within this time; bytes arriving do not
// extend it.
constexpr std::chrono::seconds kHeadDeadline{60};

// "/ssl", "/ssl?..." and "/ssl/...", case-sensitive: the root-certificate download.
bool is_root_certificate_path(std::string_view target) {
  return target == "/ssl" || target.starts_with("/ssl?") || target.starts_with("/ssl/");
}

}  // namespace

utils::Awaitable<utils::Result<core::DetectedProtocol>> DefaultProtocolStack::detect_protocol(
    utils::EngineStream& stream) {
  co_return co_await transparent::detect_stream_protocol(stream);
}

// Reads the first request head. A CONNECT is served to its end; every other
// request waits for the HTTP/1 engine and is answered with its absence.
utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_http1(
    core::ProxyContext& context) {
  auto taken = core::require_tcp_stream(std::move(context.connection.stream));
  context.connection.stream.reset();
  if (!taken) co_return utils::fail(std::move(taken).error());
  utils::BoxedStream client = std::move(*taken);
  const std::string& connection_id = context.connection.connection_id;

  utils::ReadBuffer buffer;
  auto head = co_await utils::with_timeout(http1::read_http1_request_head(*client, buffer), kHeadDeadline);
  if (!head) {
    VANTREL_LOG_DEBUG(http1_log(), "Connection {} keep-alive timeout after {} requests", connection_id, 0);
    VANTREL_LOG_INFO(http1_log(), "Connection {} completed with {} sessions (handled_requests={})", connection_id, 0,
                     0);
    co_return core::CompletedSessions{};
  }
  if (!*head) co_return utils::fail(std::move(*head).error());
  http1::Http1Request& request = **head;
  VANTREL_LOG_DEBUG(http1_log(), "Connection {}: {} {} (keep-alive: {})", connection_id, request.method,
                    request.target, http1::request_keep_alive(request));

  if (is_root_certificate_path(request.target)) co_return utils::fail(engine_not_available("HTTP/1.1"));
  if (utils::eq_ignore_ascii_case(request.method, "CONNECT")) {
    core::CompletedSessions none;
    co_return co_await http1::handle_connect_request(context, std::move(client), std::move(buffer),
                                                     std::move(request.target), std::move(none));
  }
  co_return utils::fail(engine_not_available("HTTP/1.1"));
}

utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_https(core::ProxyContext&) {
  co_return utils::fail(engine_not_available("HTTPS"));
}

utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_socks5(core::ProxyContext&,
                                                                                           std::string) {
  co_return utils::fail(engine_not_available("SOCKS5"));
}

void install_default_protocol_stack() { core::set_protocol_stack(std::make_shared<DefaultProtocolStack>()); }

}  // namespace vantrel::protocols
