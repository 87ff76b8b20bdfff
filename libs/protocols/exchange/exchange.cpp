#include "protocols/exchange/exchange.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "net/upstream_connect.hpp"
#include "net/upstream_tls.hpp"
#include "protocols/engines/http1/body_capture.hpp"
#include "protocols/engines/http1/body_preview.hpp"
#include "protocols/engines/http1/forward_target.hpp"
#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/hooks.hpp"
#include "protocols/engines/http1/local_answers.hpp"
#include "protocols/engines/http1/logs.hpp"
#include "protocols/engines/http1/request_target.hpp"
#include "protocols/engines/http1/rule_match.hpp"
#include "protocols/engines/http1/synthetic.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "protocols/engines/http1/websocket.hpp"
#include "protocols/engines/shared/forward_url.hpp"
#include "protocols/engines/shared/redirect.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "protocols/exchange/driver.hpp"
#include "protocols/exchange/exchange_state.hpp"
#include "protocols/exchange/filters.hpp"
#include "protocols/exchange/request_rules.hpp"
#include "rules/forward_engine.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::exchange {
namespace driver {
namespace {

// At most this many redirects are followed for one request.
constexpr std::uint32_t kMaxRedirectHops = 3;

void rebuild_effective_url(ExchangeState& ex) {
  ex.effective_url = shared::build_absolute_url(ex.scheme, ex.host_value, ex.working.target);
}

std::uint16_t default_port(std::string_view scheme) { return utils::eq_ignore_ascii_case(scheme, "https") ? 443 : 80; }

// A response's end is the end of the connection, or it says so itself.
void note_response(ReuseDecision& reuse, const Http1Response& response) {
  const bool delimited = !response_has_body(response) || is_chunked(response) || content_length(response);
  reuse.after_response(response_keep_alive(response), delimited);
}

core::BodyStorage request_storage_of(const ForwardedRequest& sent, const std::filesystem::path& body_dir) {
  if (sent.body_storage == "memory" && sent.request.body) return core::body_storage::Memory{*sent.request.body};
  if (sent.captured_body) return core::body_storage::Memory{*sent.captured_body};
  if (sent.body_storage) return core::body_storage::File{body_dir / *sent.body_storage};
  return core::body_storage::None{};
}

core::BodyStorage response_storage_of(const RelayedResponse& relayed, const std::filesystem::path& body_dir) {
  if (relayed.response.body && !relayed.response.body->empty()) {
    return core::body_storage::Memory{*relayed.response.body};
  }
  if (relayed.captured_body) return core::body_storage::Memory{*relayed.captured_body};
  if (relayed.body_file) return core::body_storage::File{body_dir / *relayed.body_file};
  return core::body_storage::None{};
}

}  // namespace

Awaitable<utils::Result<Reuse>> Driver::run() {
  auto ended = co_await request_phases();
  if (upstream_) {
    // Inside a tunnel a connection that may carry the next request is kept for it.
    if (conn_.tunnel != nullptr && road_ && ended && *ended == Reuse::Keep && !shared_stream_) {
      conn_.tunnel->held = HeldDestination{std::move(upstream_), std::move(*road_)};
    } else {
      upstream_->close();
    }
  }
  if (!ended && ex_.phase != Phase::Complete && !ex_.session_id.empty()) {
    // Whatever step failed, the session does not stay open.
    core::SessionCompleteInfo done = completion_base(conn_, ex_);
    if (destination_had_request(ex_.phase)) done.status_code = 599;
    done.error = true;
    done.error_msg = ended.error().to_string();
    co_await complete(std::move(done), Ending::Failed);
  }
  co_return ended;
}

Awaitable<utils::Result<Reuse>> Driver::request_phases() {
  ExchangeState& ex = ex_;
  // A client that names only the path (inside a tunnel, or one that reached
  // the proxy through SOCKS5) gets its URL built from the Host field, with
  // the scheme its way in gives it; an absolute-form target stays as it is.
  std::string url;
  if (!ex.absolute_target) {
    url = shared::build_absolute_url(ex.scheme, ex.host_value, ex.request.target);
  } else {
    url = ex.request.target;
  }
  core::SessionStartInfo start;
  start.connection_id = conn_.connection_id;
  start.protocol = conn_.tunnel != nullptr ? std::string(conn_.tunnel->protocol) : std::string("HTTP");
  if (conn_.tunnel != nullptr) start.parent_session_id = conn_.tunnel->connect_session_id;
  start.stream_id = conn_.stream_id;
  start.server_addr = ex.authority;
  start.method = ex.request.method;
  start.url = url;
  start.phase = core::SessionPhase::HttpRequest;
  ex.session_id = co_await hooks::on_session_started(std::move(start), conn_.hooks);
  VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][REQ] 会话已创建 | target={}", conn_.connection_id, ex.session_id,
                    ex.authority);

  // Request rules.
  ex.phase = Phase::RequestRules;
  // The head's fields move to the working request; the head as read keeps
  // what later phases compare with (method, target, framing).
  ex.working.method = ex.request.method;
  ex.working.target = ex.request.target;
  ex.working.minor_version = ex.request.minor_version;
  ex.working.framing = ex.request.framing;
  ex.working.headers = std::move(ex.request.headers);
  // Rules match the path of the URL; inside a tunnel, the target as sent.
  std::string match_path;
  if (conn_.tunnel != nullptr) match_path = std::move(ex.request.target);
  ex.client_url = std::move(url);

  auto host_port = parse_host_port(ex.authority);
  if (!host_port) co_return utils::fail(std::move(host_port).error());
  std::optional<rules::RulePassResult> pass;
  if (conn_.routing.forward_engine) {
    if (conn_.tunnel == nullptr) match_path = split_absolute_url(ex.client_url);
    rules::RuleRequestContext matching =
        build_rule_match_request(ex.scheme, host_port->host.text(), host_port->port, match_path, ex.working.headers);
    matching.method = ex.request.method;
    auto matched = conn_.routing.forward_engine->match_and_apply_with_info(matching);
    if (!matched) co_return utils::fail(std::move(matched).error());
    pass = std::move(*matched);
  }
  // The absolute form named the destination: the Host it gets says the same,
  // whatever the client's Host field said (rules matched the fields as sent).
  if (ex.absolute_target) set_header(ex.working.headers, "Host", ex.host_value);
  if (pass && !pass->matched_rules.empty()) {
    std::vector<rules::MatchedRule> rules = std::move(pass->matched_rules);
    co_await conn_.hooks.on_rules_matched(ex.session_id, std::move(rules));
  }

  const core::RoutingSnapshot routing = core::routing_snapshot(conn_.routing);
  if (pass) {
    // Only the request steps of a rule, a redirect to follow and a WebSocket
    // handshake read the effective URL; it is rebuilt where they do.
    ex.effective_url = ex.client_url;
    ex.match = std::move(pass->outcome);
    ex.rules = ExchangeRuleState::for_request(*ex.match, ex.session_id, routing);
    ex.throttle = ex.match->throttle;
    ex.dns_override = ex.match->dns_override;
    auto applied = co_await apply_request_steps(conn_.io, ex);
    if (!applied) co_return utils::fail(std::move(applied).error());
  } else {
    ex.rules = ExchangeRuleState::without_rules(routing.rate_limits, body_capture_settings(routing));
    ex.rules.session_id = ex.session_id;
    ex.rules.body_size_limit = routing.body_size_limit;
  }
  // An HTTP/2 stream's bodies crossed without chunked framing, whatever the
  // bridge frames them with: they are captured as the peers sent them.
  if (conn_.stream_id) ex.rules.body_capture.payload_only = true;

  // The rule stages answer once how the exchange goes on.
  ex.filters = decide_filters(ex.match ? &*ex.match : nullptr, ex.rules, ex.follow_redirects);
  if (ex.filters.answer == FilterAnswer::AnswerLocally) {
    if (conn_.tunnel != nullptr && !conn_.tunnel->tls_reported) co_await report_tls(nullptr);
    LocalAnswerContext context = answer_context(conn_, ex);
    if (ex.filters.local == LocalAnswer::Terminal) {
      auto record = co_await execute_terminal_action(std::move(context), *ex.match);
      if (!record) co_return utils::fail(std::move(record).error());
      keep_record(std::move(*record), true);
    } else {
      auto record = co_await send_map_local_response(std::move(context), *ex.match);
      keep_record(std::move(record), true);
    }
    co_return Reuse::CloseNow;
  }
  if (options_.refuse_websocket && is_h2_websocket_request(ex.working.method, ex.working.headers)) {
    if (conn_.tunnel != nullptr && !conn_.tunnel->tls_reported) co_await report_tls(nullptr);
    VANTREL_LOG_INFO(engine_log(),
                     "[规则转发][websocket_upgrade_unsupported] session_id={} client_url={} effective_upstream_url={}",
                     ex.session_id, ex.client_url, ex.effective_url.empty() ? ex.client_url : ex.effective_url);
    auto record = co_await send_websocket_refusal(answer_context(conn_, ex));
    if (!record) co_return utils::fail(std::move(record).error());
    keep_record(std::move(*record), true);
    co_return Reuse::CloseNow;
  }
  auto ended = co_await forward_hops();
  co_return ended;
}

Awaitable<utils::Result<Reuse>> Driver::forward_hops() {
  ExchangeState& ex = ex_;
  for (;;) {
    // Connect.
    ex.phase = Phase::Connect;
    if (upstream_) upstream_->close();
    upstream_.reset();
    auto target_host = split_host_port(ex.authority);
    if (!target_host) co_return utils::fail(std::move(target_host).error());
    const net::DownstreamHandle& proxy =
        ex.step_proxy ? ex.step_proxy : core::downstream_for_host(conn_.routing, *target_host);
    if (!proxy) ex.working.target = origin_form_target(ex.working.target);

    // Inside a tunnel a connection held from an earlier request on the same
    // road carries this one: no connect, no reports.
    reused_ = false;
    if (conn_.tunnel != nullptr) {
      auto held = co_await take_held_destination(proxy);
      if (!held) co_return utils::fail(std::move(held).error());
      reused_ = *held;
    }
    if (!reused_) {
      auto connected = co_await connect_destination(proxy, *target_host);
      if (connected) co_return std::move(*connected);
    }
    utils::EngineStream& upstream = *upstream_;

    // Request body.
    ex.phase = Phase::RequestBody;
    if (!ex.working.body) {
      auto invited = co_await invite_body(conn_.io, ex);
      if (!invited) {
        Failure failure{
            ProxyError::connection_failed(fmt::format("Failed to write 100 Continue: {}", invited.error().text()))
                .caused_by(invited.error()),
            ""};
        failure.message = failure.error.to_string();
        auto failed = co_await fail(std::move(failure), false);
        co_return failed;
      }
    }
    auto sent = co_await conn_.io.send_request(upstream, ex.working, ex.rules);
    if (!sent && options_.resend_on_dead_connection && reused_ && !resent_ && sent.error().is_client_disconnect() &&
        sent.error().is_write_failure()) {
      // The destination closed the kept connection while it waited: nothing
      // of the request reached it, so it goes once more on a new one.
      resent_ = true;
      VANTREL_LOG_WARN(engine_log(), "[{}][{}][RETRY] 上游连接疑似复用失效，重连后重试一次请求 | error={}",
                       conn_.connection_id, ex.session_id, sent.error().to_string());
      continue;
    }
    if (!sent) {
      const std::string text = sent.error().to_string();
      VANTREL_LOG_WARN(engine_log(), "[{}][{}][ERR] 转发请求失败: {}", conn_.connection_id, ex.session_id, text);
      Failure failure{std::move(sent).error(), fmt::format("转发请求失败: {}", text)};
      auto failed = co_await fail(std::move(failure), false);
      co_return failed;
    }
    if (sent->body_storage != "memory" && ex.request.framing.kind != FramingKind::None) ex.body_streamed = true;
    // The destination answered before it took the whole body: its answer is
    // relayed, and the rest of the client's body is left where it is, so the
    // connection carries nothing more.
    if (sent->answered_early) ex.reuse.forbid();
    // A rule that reframed a streamed body leaves the client connection out of
    // step with what was read from it: it carries no further request.
    // A redirect hop reads nothing from the client: its framing says nothing of it.
    if (ex.redirect_hops == 0 && !sent->request.body && sent->request.framing != ex.request.framing) {
      ex.reuse.forbid();
    }
    ex.request_body_storage = request_storage_of(*sent, conn_.body_dir);
    ex.working = std::move(sent->request);
    // The effective URL of the request as sent: only a redirect to follow and
    // a WebSocket handshake read it from here on.
    if (ex.follow_redirects || is_websocket_upgrade_request(ex.working)) rebuild_effective_url(ex);
    // Only a response breakpoint of a matched rule shows the request as sent.
    if (ex.match) store_request_snapshot(ex.rules, ex.working, ex.client_url);
    ex.rules.redirect_context.reset();
    // The report shows a chunked capture's message body; the store keeps it as it crossed.
    if (sent->captured_body && ex.working.framing.kind == FramingKind::Chunked && !ex.rules.body_capture.payload_only) {
      sent->captured_body = http1::reported_capture(*sent->captured_body, true);
    }
    hooks::RequestBodySummary summary{sent->body_size, std::move(sent->body_storage), sent->body_truncated,
                                      std::move(sent->captured_body)};
    std::string reported_url = ex.client_url;
    co_await hooks::on_request_received(std::move(summary), std::move(reported_url), conn_.hooks, ex.session_id,
                                        ex.working.method, ex.working);

    // Response head.
    ex.phase = Phase::ResponseHead;
    VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][RESP] 等待服务器响应", conn_.connection_id, ex.session_id);
    utils::ReadBuffer& upstream_buffer = conn_.upstream_buffer;
    upstream_buffer.clear();
    std::optional<Http1ResponseRead> read;

    if ((conn_.tunnel != nullptr || !is_https(ex)) && is_websocket_upgrade_request(ex.working)) {
      auto upgraded = co_await upgrade_or_read(upstream, upstream_buffer, read);
      if (upgraded) co_return std::move(*upgraded);
    } else if (ex.filters.answer == FilterAnswer::Continue) {
      // Response rules and body: the response streams through.
      auto head = co_await watching_client(
          conn_.io.read_response_head(ex.start, upstream, upstream_buffer, ex.working.method, true));
      if (client_left_) {
        auto ended = co_await cancelled(*client_left_);
        co_return ended;
      }
      if (!head && may_send_again(head.error())) continue;
      if (!head) {
        auto failed = co_await response_failed(std::move(head).error());
        co_return failed;
      }
      ex.phase = Phase::ResponseRules;
      auto relayed = co_await conn_.io.relay_response(ex.start, std::move(*head), upstream, upstream_buffer,
                                                      ex.working.method, ex.rules, ex.session_id);
      if (!relayed) {
        auto failed = co_await response_failed(std::move(relayed).error());
        co_return failed;
      }
      // The response is read whole (a held tail waits in the buffer): the
      // destination is done with, unless a tunnel keeps it for its next request.
      if (conn_.tunnel == nullptr) upstream_->close_finished();
      auto finished = co_await finish_streamed(*relayed);
      co_return finished;
    } else {
      ResponseReadOptions options;
      options.head_request = is_head_method(ex.working.method);
      options.body_limit = ex.rules.body_size_limit;
      std::optional<utils::Result<Http1ResponseRead>> limited;
      if (options_.rule_limit_bounds_every_read) {
        limited = co_await within_rule_limit(conn_.io.read_response(upstream, upstream_buffer, ex.start, options),
                                             Clock::now());
      } else {
        limited = co_await conn_.io.read_response(upstream, upstream_buffer, ex.start, options);
      }
      if (limited && !*limited && !client_left_ && may_send_again(limited->error())) continue;
      auto ended = co_await wait_ended(limited);
      if (ended) co_return std::move(*ended);
      read = std::move(**limited);
    }

    // The destination is done with: only a tunnel keeps it for its next request.
    if (conn_.tunnel == nullptr) upstream_->close_finished();
    if (take_redirect(read->response)) continue;
    auto finished = co_await finish_buffered(read->response, read->head_ms);
    co_return finished;
  }
}

Awaitable<utils::Result<bool>> Driver::take_held_destination(const net::DownstreamHandle& proxy) {
  TunnelFacts& tunnel = *conn_.tunnel;
  auto route = net::prepare_upstream_target(ex_.authority, proxy, conn_.routing.dns_configs.get(), ex_.dns_override);
  if (!route) co_return utils::fail(std::move(route).error());
  DestinationRoute road{std::move(*route), proxy ? std::optional(proxy->first) : std::nullopt,
                        utils::ascii_lowercase(ex_.scheme)};
  shared_stream_ = false;
  connecting_.reset();
  if (tunnel.shared != nullptr && road.scheme == "https") {
    // A connection the loop shares carries this request on a stream of its
    // own: no connect, no reports.
    SharedLease lease = co_await tunnel.shared->open(road);
    if (lease.stream) {
      upstream_ = std::move(lease.stream);
      shared_stream_ = true;
      road_ = std::move(road);
      co_return true;
    }
    connecting_ = std::move(lease.connecting);
  }
  bool taken = false;
  if (tunnel.held && tunnel.held->road == road) {
    upstream_ = std::move(tunnel.held->stream);
    taken = true;
    // A held connection in a loop that shares h2 ones is an http/1.1 one.
    if (tunnel.shared != nullptr) ex_.converted = !tunnel.converted.empty();
  } else if (tunnel.held) {
    VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][DNS] 上游路由已变化，关闭复用连接后按最新规则重连 | target={}",
                      conn_.connection_id, ex_.session_id, ex_.authority);
    tunnel.held->stream->close();
    tunnel.tls_reported = false;
  }
  tunnel.held.reset();
  road_ = std::move(road);
  co_return taken;
}

Awaitable<std::optional<utils::Result<Reuse>>> Driver::connect_destination(const net::DownstreamHandle& proxy,
                                                                           const std::string& host) {
  using Ended = std::optional<utils::Result<Reuse>>;
  ExchangeState& ex = ex_;
  TunnelFacts* const tunnel = conn_.tunnel;
  net::UpstreamTimeouts timeouts;
  if (ex.forward_timeout_ms && !options_.fixed_connect_limits) {
    timeouts.connect_timeout = std::chrono::milliseconds(*ex.forward_timeout_ms);
    timeouts.dns_timeout = std::chrono::milliseconds(*ex.forward_timeout_ms);
  }
  // A client that leaves meanwhile ends the connect, and the exchange with it.
  net::ConnectAbort abort;
  conn_.watch.begin(conn_.client, abort, co_await boost::asio::this_coro::executor);
  auto connected = co_await net::connect_upstream(ex.authority, proxy, conn_.routing.dns_configs.get(),
                                                  ex.dns_override, timeouts,
                                                  net::destination_policy(conn_.routing.local_destinations_allowed),
                                                  conn_.routing.resolver.get(), &abort);
  client_left_ = conn_.watch.end();
  if (client_left_) {
    if (connected) connected->stream->close();
    auto ended = co_await cancelled(*client_left_);
    co_return Ended(std::move(ended));
  }
  if (!connected) {
    std::string message = connected.error().to_string();
    Failure failure{std::move(connected).error(), std::move(message)};
    auto failed = co_await fail(std::move(failure), false);
    co_return Ended(std::move(failed));
  }
  // Inside a tunnel the CONNECT session hears of each connect first.
  const auto report_connect = [&](const std::string& session_id) -> Awaitable<void> {
    std::optional<core::DnsResult> dns_result = connected->dns_result;
    co_await conn_.hooks.on_upstream_timing(session_id, connected->dns_ms, connected->tcp_ms, std::move(dns_result));
  };
  const auto report_server = [&](const std::string& session_id) -> Awaitable<void> {
    core::SocketAddr server_addr = core::to_socket_addr(connected->server_addr);
    std::optional<core::SocketAddr> proxy_addr;
    if (connected->downstream_proxy_addr) proxy_addr = core::to_socket_addr(*connected->downstream_proxy_addr);
    co_await conn_.hooks.on_server_connected(session_id, std::move(server_addr), std::move(proxy_addr));
  };
  if (tunnel != nullptr) co_await report_connect(tunnel->connect_session_id);
  co_await report_connect(ex.session_id);
  if (tunnel != nullptr) co_await report_server(tunnel->connect_session_id);
  co_await report_server(ex.session_id);
  VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][TCP] 连接成功 | dns={}ms tcp={}ms", conn_.connection_id, ex.session_id,
                    connected->dns_ms, connected->tcp_ms);
  if (ex.pending_redirect) ex.rules.redirect_context = *ex.pending_redirect;

  upstream_ = std::move(connected->stream);
  if (!is_https(ex)) {
    if (tunnel != nullptr && !tunnel->tls_reported) co_await report_tls(nullptr);
    co_return std::nullopt;
  }
  utils::Result<SecuredDestination> secured = utils::fail(ProxyError::internal("no TLS step"));
  if (tunnel != nullptr) {
    secured = co_await tunnel->secure(std::move(upstream_), host);
  } else {
    auto tls =
        co_await net::connect_upstream_tls(std::move(upstream_), host, net::UpstreamAlpn::Http11, timeouts.connect_timeout);
    if (tls) {
      secured = SecuredDestination{.stream = std::move(*tls), .handshake_ms = 0, .server = {}};
    } else {
      secured = utils::fail(std::move(tls).error());
    }
  }
  if (!secured) {
    std::string message = secured.error().to_string();
    // A decrypted tunnel's handshakes are its CONNECT session's; a plain
    // client's tunnel had none, so the request's own destination failed.
    const bool tunnel_session = tunnel != nullptr && !tunnel->plain;
    co_await conn_.hooks.on_tls_handshake_failed(tunnel_session ? tunnel->connect_session_id : ex.session_id,
                                                 message);
    Failure failure{std::move(secured).error(), std::move(message)};
    auto failed = co_await fail(std::move(failure), false);
    co_return Ended(std::move(failed));
  }
  upstream_ = std::move(secured->stream);
  if (tunnel != nullptr && !tunnel->tls_reported) co_await report_tls(&*secured);
  if (tunnel != nullptr && tunnel->shared != nullptr && road_) {
    if (secured->alpn == net::AlpnProtocol::Http2) {
      // The destination speaks h2: its connection becomes the road's shared
      // one, and the request goes on the first stream.
      auto stream = co_await tunnel->shared->adopt(*road_, std::move(upstream_));
      connecting_.reset();
      if (!stream) {
        std::string message = stream.error().to_string();
        Failure failure{std::move(stream).error(), std::move(message)};
        auto failed = co_await fail(std::move(failure), false);
        co_return Ended(std::move(failed));
      }
      upstream_ = std::move(*stream);
      shared_stream_ = true;
    } else {
      // Only http/1.1: the request is converted, on a connection of its own.
      connecting_.reset();
      ex.converted = !tunnel->converted.empty();
    }
  }
  co_return std::nullopt;
}

Awaitable<void> Driver::report_tls(const SecuredDestination* server) {
  TunnelFacts& tunnel = *conn_.tunnel;
  tunnel.tls_reported = true;
  // A plain client's tunnel has no handshake: as for a plain proxied
  // request, a destination's TLS alone is not reported.
  if (tunnel.plain) co_return;
  core::TlsInfo tls;
  tls.sni = tunnel.tunnel_host;
  tls.alpn = tunnel.client_tls.alpn;
  tls.client = tunnel.client_tls;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  tls.handshake_completed_at_ms = now;
  tls.handshake_duration_ms = tunnel.client_handshake_ms;
  tls.handshake_started_at_ms = now > tunnel.client_handshake_ms ? now - tunnel.client_handshake_ms : 0;
  if (server != nullptr) {
    tls.server = server->server;
    tls.handshake_without_mitm_duration_ms = server->handshake_ms;
    tls.handshake_duration_ms += server->handshake_ms;
  }
  co_await conn_.hooks.on_tls_handshake_complete(conn_.connection_id, tunnel.connect_session_id, std::move(tls));
}

Awaitable<std::optional<utils::Result<Reuse>>> Driver::upgrade_or_read(utils::EngineStream& upstream,
                                                                      utils::ReadBuffer& buffer,
                                                                      std::optional<Http1ResponseRead>& read) {
  ExchangeState& ex = ex_;
  const auto waiting_since = Clock::now();
  auto limited = co_await within_rule_limit(
      conn_.io.read_response_head(ex.start, upstream, buffer, ex.working.method, false), waiting_since);
  auto head_ended = co_await wait_ended(limited);
  if (head_ended) co_return head_ended;
  auto head = std::move(*limited);
  if (is_websocket_upgrade_response(head->response)) {
    ex.phase = Phase::ResponseBody;
    WebSocketUpgrade upgrade{.request = ex.working,
                             .response = head->response,
                             .head_ms = head->time_to_first_byte_ms,
                             .client = conn_.client,
                             .client_buffer = conn_.buffer,
                             .upstream = upstream,
                             .upstream_buffer = buffer,
                             .hooks = conn_.hooks,
                             .state = ex.rules,
                             .connection_id = conn_.connection_id,
                             .session_id = ex.session_id,
                             .client_url = ex.client_url,
                             .effective_url = ex.effective_url};
    auto record = co_await relay_websocket_upgrade(upgrade);
    if (!record) co_return std::optional<utils::Result<Reuse>>(utils::fail(std::move(record).error()));
    keep_record(std::move(*record), true);
    // The connection carried the tunnel to its end.
    ex.reuse.forbid();
    co_return std::optional<utils::Result<Reuse>>(ex.reuse.answer());
  }
  // Not switched: the answer goes the buffered way.
  Http1Response response = std::move(head->response);
  auto limited_body = co_await within_rule_limit(
      conn_.io.read_response_body(upstream, buffer, response.framing, ex.rules.body_size_limit), waiting_since);
  auto body_ended = co_await wait_ended(limited_body);
  if (body_ended) co_return body_ended;
  auto body = std::move(*limited_body);
  if (response.framing.kind != FramingKind::None) response.body = std::move(*body);
  read = Http1ResponseRead{.response = std::move(response), .head_ms = head->time_to_first_byte_ms};
  co_return std::nullopt;
}

bool Driver::may_send_again(const ProxyError& error) {
  if (!options_.resend_on_dead_connection || resent_ || error.cause() != utils::ErrorCause::not_processed) return false;
  if (ex_.body_streamed) return false;
  resent_ = true;
  VANTREL_LOG_WARN(engine_log(), "[{}][{}][RETRY] 上游未处理该请求，重连后重试一次请求 | error={}", conn_.connection_id,
                   ex_.session_id, error.to_string());
  return true;
}

bool Driver::take_redirect(const Http1Response& response) {
  ExchangeState& ex = ex_;
  if (!ex.follow_redirects || ex.redirect_hops >= kMaxRedirectHops) return false;
  const std::uint16_t status = response.status_code;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  const std::string* location = find_header(response, "location");
  if (location == nullptr) return false;
  auto target = shared::resolve_redirect_target(ex.effective_url, status, *location, ex.working.method);
  if (!target) return false;
  // A body that streamed from the client cannot be sent again: that redirect
  // goes to the client, which can repeat its request itself.
  if (ex.body_streamed && !target->method_changed) return false;

  ex.pending_redirect = shared::make_breakpoint_redirect_context(ex.effective_url, *location, status,
                                                                 static_cast<std::size_t>(ex.redirect_hops) + 1);
  ++ex.redirect_hops;
  auto before = parse_host_port(ex.authority);
  const shared::RequestOrigin from{ex.scheme,
                                   before ? std::string_view(before->host.text()) : std::string_view(ex.authority),
                                   before ? before->port : default_port(ex.scheme)};
  const shared::RequestOrigin to{target->scheme, target->host, target->port};
  shared::drop_credentials_on_origin_change(ex.working.headers, from, to);
  ex.scheme = target->scheme;
  ex.host_value = target->host_header;
  ex.authority = shared::request_target_authority(*target);
  apply_forward_target(ex.working, *target);
  // The client's body left its connection with an earlier hop (or was held and
  // is now dropped): nothing of it may be read again, or the next request's
  // bytes would be taken for it.
  if (target->method_changed) ex.working.framing = BodyFraming::none();
  return true;
}

Awaitable<utils::Result<Reuse>> Driver::finish_streamed(RelayedResponse& relayed) {
  ExchangeState& ex = ex_;
  ex.phase = Phase::ResponseBody;
  note_response(ex.reuse, relayed.response);
  const std::uint64_t download_ms = relayed.total_ms > relayed.ttfb_ms ? relayed.total_ms - relayed.ttfb_ms : 0;
  co_await conn_.hooks.on_response_timing(ex.session_id, relayed.ttfb_ms, download_ms);

  core::SessionCompleteInfo done = completion_base(conn_, ex);
  done.status_code = relayed.response.status_code;
  done.status_message = relayed.response.reason_phrase;
  done.response_body_storage = response_storage_of(relayed, conn_.body_dir);
  done.response_headers = std::move(relayed.response.headers);
  done.set_cookies = std::move(relayed.response.set_cookies);
  done.response_body_size = relayed.body_bytes;
  done.error = false;
  if (!relayed.held) {
    co_await complete(std::move(done), Ending::Delivered);
    co_return ex.reuse.answer();
  }
  // The row is placed before the client can have the whole answer: a kill
  // once it has loses no answered exchange.
  co_await prepare_delivery(std::move(done));
  auto sent = co_await conn_.io.send_held_tail(relayed, conn_.upstream_buffer);
  if (!sent) {
    auto failed = co_await response_failed(std::move(sent).error());
    co_return failed;
  }
  co_await delivered();
  co_return ex.reuse.answer();
}

Awaitable<utils::Result<Reuse>> Driver::finish_buffered(Http1Response& response, std::uint64_t head_ms) {
  ExchangeState& ex = ex_;
  // Response rules and body: the stage runs over the whole response before it is written.
  ex.phase = Phase::ResponseRules;
  // Inside a tunnel the response is reported before its stage.
  const bool reported_first = conn_.tunnel != nullptr;
  if (reported_first) co_await hooks::on_response_received(std::nullopt, conn_.hooks, ex_.session_id, response);
  auto staged = co_await conn_.io.stage_response(response, ex.rules);
  if (!staged) {
    auto failed = co_await buffered_write_failed(response, std::move(staged).error());
    co_return failed;
  }
  // Unpaced, all but the last piece of the body goes now; paced, all of it.
  const bool paced = !staged->has_value();
  utils::Result<void> written;
  if (paced) {
    written = co_await conn_.io.write_paced_response(response, ex.rules);
  } else {
    written = co_await conn_.io.write_staged_response(**staged, response.body, StagedPart::Lead);
  }
  if (!written) {
    auto failed = co_await buffered_write_failed(response, std::move(written).error());
    co_return failed;
  }
  ex.phase = Phase::ResponseBody;
  VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][RESP] 收到响应 | status={} ttfb={}ms", conn_.connection_id, ex.session_id,
                    response.status_code, head_ms);
  if (!reported_first) co_await hooks::on_response_received(std::nullopt, conn_.hooks, ex.session_id, response);
  note_response(ex.reuse, response);

  core::SessionCompleteInfo done = completion_base(conn_, ex);
  done.status_code = response.status_code;
  done.status_message = response.reason_phrase;
  done.response_body_storage = to_body_storage(response.body);
  done.response_body_size = response.body ? response.body->size() : 0;
  done.response_headers = std::move(response.headers);
  done.set_cookies = std::move(response.set_cookies);
  done.error = false;
  if (paced) {
    co_await complete(std::move(done), Ending::Delivered);
    co_return ex.reuse.answer();
  }
  // As a streamed answer's: the row is placed before the client can have
  // the whole answer (its head was made before the fields moved into it).
  co_await prepare_delivery(std::move(done));
  auto sent = co_await conn_.io.write_staged_response(**staged, response.body, StagedPart::Tail);
  if (!sent) {
    auto failed = co_await buffered_write_failed(response, std::move(sent).error());
    co_return failed;
  }
  co_await delivered();
  co_return ex.reuse.answer();
}

Awaitable<utils::Result<Reuse>> Driver::buffered_write_failed(Http1Response& response, ProxyError error) {
  ExchangeState& ex = ex_;
  if (shared::is_simulated_offline_cut(error)) {
    auto cut = co_await cut_offline(error);
    co_return cut;
  }
  if (!options_.write_failure_ends_loop) {
    // The same as a streamed response that could not be delivered.
    auto failed = co_await response_failed(std::move(error));
    co_return failed;
  }
  core::SessionCompleteInfo done = completion_base(conn_, ex);
  done.status_code = response.status_code;
  if (error.is_client_disconnect()) {
    // The client went away: what it was sent is the session's answer (a
    // prepared row holds its fields already).
    VANTREL_LOG_INFO(engine_log(), "[{}][{}][CANCEL] 客户端在响应阶段断开连接: {}", conn_.connection_id,
                     ex.session_id, error.to_string());
    if (!pending_) done.response_headers = std::move(response.headers);
    co_await complete(std::move(done), Ending::ClientGone);
    co_return Reuse::Abandon;
  }
  done.status_code = 599;
  done.error = true;
  done.error_msg = fmt::format("转发响应到客户端失败: {}", error.to_string());
  co_await complete(std::move(done), Ending::Failed);
  co_return utils::fail(std::move(error));
}

template <class T>
Awaitable<std::optional<utils::Result<T>>> Driver::within_rule_limit(Awaitable<utils::Result<T>> op,
                                                                     Clock::time_point since) {
  if (!ex_.forward_timeout_ms) {
    // Without a limit of its own the wait lasts as long as the client stays.
    utils::Result<T> done = co_await watching_client(std::move(op));
    co_return std::optional<utils::Result<T>>(std::move(done));
  }
  const auto deadline = since + std::chrono::milliseconds(*ex_.forward_timeout_ms);
  if (Clock::now() >= deadline) co_return std::nullopt;
  // The limit is the destination stream's deadline: only that stream is read here.
  upstream_->expires_at(deadline);
  utils::Result<T> done = co_await watching_client(std::move(op));
  upstream_->expires_never();
  if (!done && done.error().is_timeout()) co_return std::nullopt;
  co_return std::optional<utils::Result<T>>(std::move(done));
}

template <class T>
Awaitable<std::optional<utils::Result<Reuse>>> Driver::wait_ended(const std::optional<utils::Result<T>>& waited) {
  if (!waited) {
    auto ended = co_await rule_limit_ended();
    co_return std::optional(std::move(ended));
  }
  if (client_left_) {
    auto ended = co_await cancelled(*client_left_);
    co_return std::optional(std::move(ended));
  }
  if (!*waited) {
    auto failed = co_await response_failed(waited->error());
    co_return std::optional(std::move(failed));
  }
  co_return std::nullopt;
}

// The watch runs on this coroutine's executor, the connection's strand.
template <class T>
Awaitable<utils::Result<T>> Driver::watching_client(Awaitable<utils::Result<T>> op) {
  const auto executor = co_await boost::asio::this_coro::executor;
  conn_.watch.begin(conn_.client, *upstream_, executor);
  utils::Result<T> done = co_await std::move(op);
  client_left_ = conn_.watch.end();
  co_return done;
}

}  // namespace driver

utils::Awaitable<utils::Result<Reuse>> run_exchange(Connection& connection, http1::Http1Request request,
                                                    Clock::time_point start, Destination destination,
                                                    bool request_keep_alive, const ExchangeOptions& options) {
  ExchangeState ex;
  ex.start = start;
  const std::string* expect = request.headers.find_ignore_ascii_case("expect");
  ex.expects_continue = expect != nullptr && utils::eq_ignore_ascii_case(utils::trim(*expect), "100-continue");
  ex.request = std::move(request);
  ex.host_value = std::move(destination.host_value);
  ex.authority = std::move(destination.authority);
  ex.scheme = std::move(destination.scheme);
  ex.absolute_target = destination.absolute;
  ex.reuse = ReuseDecision(request_keep_alive);
  driver::Driver driver(connection, ex, options);
  auto ended = co_await driver.run();
  co_return ended;
}

}  // namespace vantrel::protocols::exchange
