#include "protocols/engines/http1/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "core/engine_support.hpp"
#include "net/downstream.hpp"
#include "net/throttle.hpp"
#include "net/upstream_connect.hpp"
#include "net/upstream_tls.hpp"
#include "protocols/engines/http1/body_preview.hpp"
#include "protocols/engines/http1/body_reader.hpp"
#include "protocols/engines/http1/breakpoints.hpp"
#include "protocols/engines/http1/chunked.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/forward_target.hpp"
#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/hooks.hpp"
#include "protocols/engines/http1/local_answers.hpp"
#include "protocols/engines/http1/request_forward.hpp"
#include "protocols/engines/http1/request_target.hpp"
#include "protocols/engines/http1/response_head_reader.hpp"
#include "protocols/engines/http1/response_relay.hpp"
#include "protocols/engines/http1/response_writer.hpp"
#include "protocols/engines/http1/rule_match.hpp"
#include "protocols/engines/http1/rule_modify.hpp"
#include "protocols/engines/http1/synthetic.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "protocols/engines/http1/websocket.hpp"
#include "protocols/engines/shared/forward_url.hpp"
#include "protocols/engines/shared/redirect.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "protocols/exchange/destination.hpp"
#include "protocols/exchange/phase.hpp"
#include "rules/forward_engine.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"
#include "utils/timeout.hpp"

namespace vantrel::protocols::http1 {
namespace {

using Clock = std::chrono::steady_clock;
using utils::Awaitable;
using utils::ProxyError;

constexpr std::string_view kProtocolLabel = "HTTP/1.1";
// At most this many redirects are followed for one request.
constexpr std::uint32_t kMaxRedirectHops = 3;

std::uint64_t millis_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

// The state of one request, from its head to the end of its exchange.
struct Exchange {
  Clock::time_point start;
  Http1Request request;  // as read; never changed
  Http1Request working;  // every rewrite lands here
  std::string host_value;
  std::string authority;
  std::string scheme = "http";
  std::string session_id;
  std::string effective_url;
  std::string client_url;
  bool follow_redirects = false;
  std::optional<std::uint64_t> forward_timeout_ms;
  net::DownstreamHandle step_proxy;
  std::optional<std::string> dns_override;
  std::optional<rules::ThrottleConfig> throttle;
  // The rule pass result; absent when no rule matched.
  std::optional<rules::RuleApplyOutcome> match;
  ExchangeRuleState state;
  std::uint32_t redirect_hops = 0;
  std::optional<rules::BreakpointRedirectContext> pending_redirect;
  // Body bytes left the client connection for the destination: they cannot
  // be sent again on a redirect hop.
  bool body_streamed = false;
  // The client was told "100 Continue" (see continue_expected_body).
  bool continue_sent = false;
  std::optional<core::BodyStorage> request_body_storage;
  // The client named the destination in the target (absolute form).
  bool absolute_target = false;
  exchange::Phase phase = exchange::Phase::RequestHead;
  exchange::ReuseDecision reuse;
};

// What a failure on the way to the destination leaves for the loop.
struct Failure {
  ProxyError error;
  std::string message;
};

// How the exchange ended, for its one completion path: which records stay
// with the connection.
enum class Ending : std::uint8_t {
  Delivered,   // a response reached the client: recorded and counted
  ClientGone,  // the client went away: recorded, not counted
  Failed,      // the error ends the connection: the record goes with it
};

bool is_https(const Exchange& ex) { return utils::eq_ignore_ascii_case(ex.scheme, "https"); }

void rebuild_effective_url(Exchange& ex) {
  ex.effective_url = shared::build_absolute_url(ex.scheme, ex.host_value, ex.working.target);
}

std::uint16_t default_port(std::string_view scheme) { return utils::eq_ignore_ascii_case(scheme, "https") ? 443 : 80; }

LocalAnswerContext answer_context(Http1Connection& conn, const Exchange& ex) {
  return LocalAnswerContext{.url = ex.client_url,
                            .start = ex.start,
                            .client = conn.client,
                            .hooks = conn.hooks,
                            .connection_id = conn.connection_id,
                            .protocol = kProtocolLabel,
                            .routing = conn.routing,
                            .session_id = ex.session_id,
                            .method = ex.working.method,
                            .request = ex.working,
                            .parent_session_id = std::nullopt};
}

core::SessionCompleteInfo completion_base(const Exchange& ex) {
  core::SessionCompleteInfo done;
  done.protocol = std::string(kProtocolLabel);
  done.method = ex.working.method;
  done.url = ex.client_url;
  done.request_headers = ex.working.headers;
  done.request_body_storage = ex.request_body_storage.value_or(core::BodyStorage{});
  done.server_addr = ex.authority;
  return done;
}

void record_finished(Http1Connection& conn, core::CompletedSessionRecord record) {
  conn.completed_sessions.push_back(std::move(record));
  ++conn.handled_requests;
}

// A response's end is the end of the connection, or it says so itself.
void note_response(exchange::ReuseDecision& reuse, const Http1Response& response) {
  const bool delimited = !response_has_body(response) || is_chunked(response) || content_length(response);
  reuse.after_response(response_keep_alive(response), delimited);
}

// A client that sent "Expect: 100-continue" holds its body back until it hears
// "100 Continue" (curl for a second). The destination's own answer would only
// be read after the body, so the proxy gives it, once, just before it first
// reads the body, and does not ask the destination again.
Awaitable<utils::Result<void>> continue_expected_body(Http1Connection& conn, Exchange& ex) {
  if (ex.continue_sent || ex.request.framing.kind == FramingKind::None || ex.request.minor_version == 0) {
    co_return utils::Result<void>{};
  }
  const std::string* expect = ex.request.headers.find_ignore_ascii_case("expect");
  if (expect == nullptr || !utils::eq_ignore_ascii_case(utils::trim(*expect), "100-continue")) {
    co_return utils::Result<void>{};
  }
  ex.continue_sent = true;
  ex.working.headers.erase_if([](const auto& entry) { return utils::eq_ignore_ascii_case(entry.first, "expect"); });
  auto written = co_await conn.client.write_all(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  if (!written) co_return written;
  co_return co_await conn.client.flush();
}

// Reads the request's body into the working request, for the steps that must
// see or change it before anything is sent (breakpoints, body operations).
Awaitable<utils::Result<void>> hold_request_body(Http1Connection& conn, Exchange& ex) {
  if (ex.working.body || ex.request.framing.kind == FramingKind::None) co_return utils::Result<void>{};
  auto continued = co_await continue_expected_body(conn, ex);
  if (!continued) co_return continued;
  auto body = co_await relay_chunked_body(conn.client, conn.buffer, ex.request.framing, ex.state.body_size_limit);
  if (!body) co_return utils::fail(on_request_side(std::move(body).error()));
  ex.working.body = std::move(*body);
  co_return utils::Result<void>{};
}

// The request steps of the matched rules, in list order.
Awaitable<utils::Result<void>> apply_request_steps(Http1Connection& conn, Exchange& ex) {
  namespace step = rules::request_stage;
  for (const rules::RequestStageAction& action : ex.match->request_actions) {
    if (const auto* forward = std::get_if<step::ForwardToUrl>(&action)) {
      auto rewritten = shared::apply_forward_to_url(ex.effective_url, forward->url);
      if (!rewritten) co_return utils::fail(std::move(rewritten).error());
      ex.follow_redirects = forward->follow_redirects;
      // No time limit of the rule's own keeps the defaults.
      ex.forward_timeout_ms = forward->timeout_ms > 0 ? std::optional(forward->timeout_ms) : std::nullopt;
      const bool scheme_changed = !utils::eq_ignore_ascii_case(rewritten->scheme, ex.scheme);
      trace_map_remote_rewrite(ex.session_id, ex.client_url, rewritten->full_url, scheme_changed,
                               is_websocket_upgrade_request(ex.working));
      ex.scheme = rewritten->scheme;
      ex.host_value = rewritten->port == default_port(rewritten->scheme)
                          ? rewritten->host
                          : fmt::format("{}:{}", rewritten->host, rewritten->port);
      ex.authority = rewritten->target_addr;
      set_header(ex.working.headers, "Host", ex.host_value);
      ex.working.target = rewritten->path;
      rebuild_effective_url(ex);
    } else if (const auto* proxy = std::get_if<step::UpstreamProxy>(&action)) {
      auto built = net::build_downstream_proxy(proxy->config);
      if (!built) co_return utils::fail(std::move(built).error());
      ex.step_proxy = std::make_shared<const net::DownstreamPair>(std::move(*built));
    } else if (const auto* modify = std::get_if<step::Modify>(&action)) {
      // A body operation works on the client's real body, never on none.
      if (has_request_body_operation(modify->operations)) {
        auto held = co_await hold_request_body(conn, ex);
        if (!held) co_return held;
      }
      auto modified = apply_request_modifications(ex.working, modify->operations);
      if (!modified) co_return modified;
    } else if (const auto* delay = std::get_if<step::Delay>(&action)) {
      co_await net::ThrottleClock::steady().sleep(std::chrono::milliseconds(delay->delay_ms.sample_ms()));
    } else if (const auto* breakpoint = std::get_if<step::Breakpoint>(&action)) {
      // The breakpoint shows, and may change, the body the destination gets.
      auto held = co_await hold_request_body(conn, ex);
      if (!held) co_return held;
      rules::BreakpointSpec spec = breakpoint->spec;
      auto decided = co_await run_request_breakpoint(std::move(spec), ex.working, ex.state);
      if (!decided) co_return decided;
    } else if (const auto* dns = std::get_if<step::Dns>(&action)) {
      ex.dns_override = dns->ip;
    } else if (const auto* rate = std::get_if<step::Throttle>(&action)) {
      ex.throttle = rules::merge_optional_throttle_config(ex.throttle, rate->config);
    }
  }
  ex.state.outcome.throttle = ex.throttle;
  ex.state.request_stage_done = true;
  co_return utils::Result<void>{};
}

// Whether the rules answer the request themselves, and how.
enum class LocalAnswer : std::uint8_t { None, Terminal, MapLocal };

LocalAnswer local_answer_of(const rules::RuleApplyOutcome& match) {
  if (match.terminal) {
    const auto& terminal = *match.terminal;
    if (std::holds_alternative<rules::TerminalAction::Reject>(terminal) ||
        std::holds_alternative<rules::TerminalAction::Offline>(terminal)) {
      return LocalAnswer::Terminal;
    }
    if (const auto* forward = std::get_if<rules::TerminalAction::Forward>(&terminal);
        forward != nullptr && std::holds_alternative<rules::ForwardAction::ReturnContent>(forward->action)) {
      return LocalAnswer::Terminal;
    }
  }
  const bool local_action =
      std::any_of(match.response_actions.begin(), match.response_actions.end(), [](const rules::ResponseStageAction& a) {
        return std::holds_alternative<rules::ResponseStageAction::MapLocal>(a);
      });
  return match.map_local || local_action ? LocalAnswer::MapLocal : LocalAnswer::None;
}

bool streams_response(const Exchange& ex) {
  const auto& outcome = ex.state.outcome;
  return !ex.follow_redirects && !outcome.map_local && outcome.deferred_response_rules.empty() &&
         outcome.response_actions.empty();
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

class Pipeline {
 public:
  Pipeline(Http1Connection& conn, Exchange& ex, const exchange::ExchangeOptions& options)
      : conn_(conn), ex_(ex), options_(options) {}

  Awaitable<utils::Result<exchange::Reuse>> run();

 private:
  Awaitable<utils::Result<exchange::Reuse>> forward_hops();
  Awaitable<utils::Result<exchange::Reuse>> fail(Failure failure, bool request_reported);
  // The response could not be received: logged, then offered to the failure responder.
  Awaitable<utils::Result<exchange::Reuse>> receive_failed(ProxyError error);
  Awaitable<utils::Result<exchange::Reuse>> cancelled(const ProxyError& error);
  // Awaits `op` within the rule's own time limit counted from `since`, when
  // the exchange has one; none when the limit ended it.
  template <class T>
  Awaitable<std::optional<utils::Result<T>>> within_rule_limit(Awaitable<utils::Result<T>> op,
                                                               Clock::time_point since);
  // The rule's own time limit ended the exchange: nothing is written to the
  // client, but the session is not left open.
  Awaitable<utils::Result<exchange::Reuse>> rule_limit_ended(utils::EngineStream& upstream);
  // A request step ended the connection (an aborted breakpoint, a rule that
  // cannot apply): the session is completed with the error, not left open.
  Awaitable<utils::Result<exchange::Reuse>> abandon(ProxyError error);
  Awaitable<utils::Result<exchange::Reuse>> finish_streamed(const RelayedResponse& relayed, utils::EngineStream& upstream);
  Awaitable<utils::Result<exchange::Reuse>> finish_buffered(Http1Response& response, std::uint64_t head_ms);
  // Follows the redirect when its conditions hold; false: write it instead.
  bool take_redirect(const Http1Response& response);
  // The one completion path: every way the exchange ends is reported here.
  Awaitable<void> complete(core::SessionCompleteInfo done, Ending ending);

  Http1Connection& conn_;
  Exchange& ex_;
  const exchange::ExchangeOptions& options_;
};

Awaitable<utils::Result<exchange::Reuse>> Pipeline::run() {
  Exchange& ex = ex_;
  core::SessionStartInfo start;
  start.connection_id = conn_.connection_id;
  start.protocol = "HTTP";
  start.server_addr = ex.authority;
  start.method = ex.request.method;
  start.url = ex.request.target;
  start.phase = core::SessionPhase::HttpRequest;
  ex.session_id = co_await hooks::on_session_started(std::move(start), conn_.hooks);
  ex.phase = exchange::Phase::RequestRules;
  VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][REQ] 会话已创建 | target={}", conn_.connection_id, ex.session_id,
                    ex.authority);

  ex.working = ex.request;
  // The absolute form named the destination: the Host it gets says the same,
  // whatever the client's Host field said.
  if (ex.absolute_target) set_header(ex.working.headers, "Host", ex.host_value);
  ex.effective_url = ex.request.target;
  ex.client_url = ex.request.target;

  auto host_port = parse_host_port(ex.authority);
  if (!host_port) {
    auto ended = co_await abandon(std::move(host_port).error());
    co_return ended;
  }
  const std::string match_path = split_absolute_url(ex.request.target);
  std::optional<rules::RulePassResult> pass;
  if (conn_.routing.forward_engine) {
    rules::RuleRequestContext matching =
        build_rule_match_request(ex.scheme, host_port->host.text(), host_port->port, match_path, ex.request.headers);
    matching.method = ex.request.method;
    auto matched = conn_.routing.forward_engine->match_and_apply_with_info(matching);
    if (!matched) {
      auto ended = co_await abandon(std::move(matched).error());
      co_return ended;
    }
    pass = std::move(*matched);
  }
  if (pass && !pass->matched_rules.empty()) {
    std::vector<rules::MatchedRule> rules = std::move(pass->matched_rules);
    co_await conn_.hooks.on_rules_matched(ex.session_id, std::move(rules));
  }

  const core::RoutingSnapshot routing = core::routing_snapshot(conn_.routing);
  if (pass) {
    ex.match = std::move(pass->outcome);
    ex.state = ExchangeRuleState::for_request(*ex.match, ex.session_id, routing);
    ex.throttle = ex.match->throttle;
    ex.dns_override = ex.match->dns_override;
    auto applied = co_await apply_request_steps(conn_, ex);
    if (!applied) {
      auto ended = co_await abandon(std::move(applied).error());
      co_return ended;
    }

    const LocalAnswer answer = local_answer_of(*ex.match);
    if (answer == LocalAnswer::Terminal) {
      LocalAnswerContext context = answer_context(conn_, ex);
      auto record = co_await execute_terminal_action(std::move(context), *ex.match);
      // A rule answer that could not be given still completes the session.
      if (!record) {
        auto ended = co_await abandon(std::move(record).error());
        co_return ended;
      }
      record_finished(conn_, std::move(*record));
      co_return exchange::Reuse::CloseNow;
    }
    if (answer == LocalAnswer::MapLocal) {
      LocalAnswerContext context = answer_context(conn_, ex);
      auto record = co_await send_map_local_response(std::move(context), *ex.match);
      record_finished(conn_, std::move(record));
      co_return exchange::Reuse::CloseNow;
    }
  } else {
    ex.state = ExchangeRuleState::without_rules(routing.rate_limits, body_capture_settings(routing));
    ex.state.session_id = ex.session_id;
    ex.state.body_size_limit = routing.body_size_limit;
  }
  auto ended = co_await forward_hops();
  co_return ended;
}

Awaitable<utils::Result<exchange::Reuse>> Pipeline::forward_hops() {
  Exchange& ex = ex_;
  for (;;) {
    // Route.
    ex.phase = exchange::Phase::Connect;
    auto target_host = split_host_port(ex.authority);
    if (!target_host) co_return utils::fail(std::move(target_host).error());
    const net::DownstreamHandle& proxy =
        ex.step_proxy ? ex.step_proxy : core::downstream_for_host(conn_.routing, *target_host);
    if (!proxy) ex.working.target = exchange::origin_form_target(ex.working.target);
    rebuild_effective_url(ex);

    net::UpstreamTimeouts timeouts;
    if (ex.forward_timeout_ms && !options_.fixed_connect_limits) {
      timeouts.connect_timeout = std::chrono::milliseconds(*ex.forward_timeout_ms);
      timeouts.dns_timeout = std::chrono::milliseconds(*ex.forward_timeout_ms);
    }
    auto connected = co_await net::connect_upstream(ex.authority, proxy, conn_.routing.dns_configs.get(),
                                                    ex.dns_override, timeouts,
                                                    net::destination_policy(conn_.routing.local_destinations_allowed),
                                                    conn_.routing.resolver.get());
    if (!connected) {
      std::string message = connected.error().to_string();
      Failure failure{std::move(connected).error(), std::move(message)};
      auto failed = co_await fail(std::move(failure), false);
      co_return failed;
    }
    std::optional<core::DnsResult> dns_result = connected->dns_result;
    co_await conn_.hooks.on_upstream_timing(ex.session_id, connected->dns_ms, connected->tcp_ms, std::move(dns_result));
    core::SocketAddr server_addr = core::to_socket_addr(connected->server_addr);
    std::optional<core::SocketAddr> proxy_addr;
    if (connected->downstream_proxy_addr) proxy_addr = core::to_socket_addr(*connected->downstream_proxy_addr);
    co_await conn_.hooks.on_server_connected(ex.session_id, std::move(server_addr), std::move(proxy_addr));
    VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][TCP] 连接成功 | dns={}ms tcp={}ms", conn_.connection_id, ex.session_id,
                      connected->dns_ms, connected->tcp_ms);
    rebuild_effective_url(ex);
    if (ex.pending_redirect) ex.state.redirect_context = *ex.pending_redirect;

    utils::BoxedStream upstream = std::move(connected->stream);
    if (is_https(ex)) {
      auto tls = co_await net::connect_upstream_tls(std::move(upstream), *target_host, net::UpstreamAlpn::Http11,
                                                    timeouts.connect_timeout);
      if (!tls) {
        std::string message = tls.error().to_string();
        co_await conn_.hooks.on_tls_handshake_failed(ex.session_id, message);
        Failure failure{std::move(tls).error(), std::move(message)};
        auto failed = co_await fail(std::move(failure), false);
        co_return failed;
      }
      upstream = std::move(*tls);
    }

    // Forward.
    ex.phase = exchange::Phase::RequestBody;
    if (!ex.working.body) {
      auto continued = co_await continue_expected_body(conn_, ex);
      if (!continued) {
        upstream->close();
        Failure failure{ProxyError::connection_failed(fmt::format("Failed to write 100 Continue: {}", continued.error().text())),
                        ""};
        failure.message = failure.error.to_string();
        auto failed = co_await fail(std::move(failure), false);
        co_return failed;
      }
    }
    auto sent = co_await forward_request_upstream(conn_.client, *upstream, ex.working, conn_.buffer, ex.state,
                                                  conn_.body_dir);
    if (!sent) {
      upstream->close();
      const std::string text = sent.error().to_string();
      VANTREL_LOG_WARN(engine_log(), "[{}][{}][ERR] 转发请求失败: {}", conn_.connection_id, ex.session_id, text);
      Failure failure{std::move(sent).error(), fmt::format("转发请求失败: {}", text)};
      auto failed = co_await fail(std::move(failure), false);
      co_return failed;
    }
    if (sent->body_storage != "memory" && ex.request.framing.kind != FramingKind::None) ex.body_streamed = true;
    // A rule that reframed a streamed body leaves the client connection out of
    // step with what was read from it: it carries no further request.
    // A redirect hop reads nothing from the client: its framing says nothing of it.
    if (ex.redirect_hops == 0 && !sent->request.body && sent->request.framing != ex.request.framing) {
      ex.reuse.forbid();
    }
    ex.request_body_storage = request_storage_of(*sent, conn_.body_dir);
    ex.working = std::move(sent->request);
    rebuild_effective_url(ex);
    store_request_snapshot(ex.state, ex.working, ex.client_url);
    ex.state.redirect_context.reset();
    hooks::RequestBodySummary summary{sent->body_size, sent->body_storage, sent->body_truncated,
                                      std::move(sent->captured_body)};
    std::string reported_url = ex.client_url;
    co_await hooks::on_request_received(std::move(summary), std::move(reported_url), conn_.hooks, ex.session_id,
                                        ex.working.method, ex.working);

    // Response.
    ex.phase = exchange::Phase::ResponseHead;
    VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][RESP] 等待服务器响应", conn_.connection_id, ex.session_id);
    ReadBuffer upstream_buffer;
    std::optional<Http1Response> buffered;
    std::uint64_t head_ms = 0;
    const bool head_request = is_head_method(ex.working.method);

    if (!is_https(ex) && is_websocket_upgrade_request(ex.working)) {
      const auto waiting_since = Clock::now();
      auto limited = co_await within_rule_limit(
          read_upstream_response_head(ex.start, *upstream, upstream_buffer, ex.working.method), waiting_since);
      if (!limited) {
        auto ended = co_await rule_limit_ended(*upstream);
        co_return ended;
      }
      auto head = std::move(*limited);
      if (!head) {
        upstream->close();
        auto failed = co_await receive_failed(std::move(head).error());
        co_return failed;
      }
      if (is_websocket_upgrade_response(head->response)) {
        WebSocketUpgrade upgrade{.request = ex.working,
                                 .response = head->response,
                                 .head_ms = head->time_to_first_byte_ms,
                                 .client = conn_.client,
                                 .client_buffer = conn_.buffer,
                                 .upstream = *upstream,
                                 .upstream_buffer = upstream_buffer,
                                 .hooks = conn_.hooks,
                                 .state = ex.state,
                                 .connection_id = conn_.connection_id,
                                 .session_id = ex.session_id,
                                 .client_url = ex.client_url,
                                 .effective_url = ex.effective_url};
        auto record = co_await relay_websocket_upgrade(upgrade);
        upstream->close();
        if (!record) co_return utils::fail(std::move(record).error());
        // The connection carried the tunnel to its end.
        ex.reuse.forbid();
        record_finished(conn_, std::move(*record));
        co_return ex.reuse.answer();
      }
      // Not switched: the answer goes the buffered way.
      Http1Response response = std::move(head->response);
      auto limited_body = co_await within_rule_limit(
          relay_chunked_body(*upstream, upstream_buffer, response.framing, ex.state.body_size_limit), waiting_since);
      if (!limited_body) {
        auto ended = co_await rule_limit_ended(*upstream);
        co_return ended;
      }
      auto body = std::move(*limited_body);
      if (!body) {
        upstream->close();
        auto failed = co_await receive_failed(std::move(body).error());
        co_return failed;
      }
      if (response.framing.kind != FramingKind::None) response.body = std::move(*body);
      head_ms = head->time_to_first_byte_ms;
      buffered = std::move(response);
    } else if (streams_response(ex)) {
      auto relayed = co_await relay_upstream_response(ex.start, conn_.client, *upstream, upstream_buffer,
                                                      ex.working.method, ex.state, conn_.body_dir, conn_.hooks,
                                                      ex.session_id);
      if (!relayed) {
        upstream->close();
        if (is_https(ex) && relayed.error().is_client_disconnect()) {
          auto ended = co_await cancelled(relayed.error());
          co_return ended;
        }
        auto failed = co_await receive_failed(std::move(relayed).error());
        co_return failed;
      }
      auto finished = co_await finish_streamed(*relayed, *upstream);
      co_return finished;
    } else {
      ResponseReadOptions options;
      options.head_request = head_request;
      options.body_limit = ex.state.body_size_limit;
      std::optional<utils::Result<Http1ResponseRead>> limited;
      if (options_.rule_limit_bounds_every_read) {
        limited = co_await within_rule_limit(read_http1_response(*upstream, upstream_buffer, ex.start, options),
                                             Clock::now());
      } else {
        limited = co_await read_http1_response(*upstream, upstream_buffer, ex.start, options);
      }
      if (!limited) {
        auto ended = co_await rule_limit_ended(*upstream);
        co_return ended;
      }
      utils::Result<Http1ResponseRead> read = std::move(*limited);
      if (!read) {
        upstream->close();
        if (is_https(ex) && read.error().is_client_disconnect()) {
          auto ended = co_await cancelled(read.error());
          co_return ended;
        }
        auto failed = co_await receive_failed(std::move(read).error());
        co_return failed;
      }
      head_ms = read->head_ms;
      buffered = std::move(read->response);
    }

    upstream->close();
    if (take_redirect(*buffered)) continue;
    auto finished = co_await finish_buffered(*buffered, head_ms);
    co_return finished;
  }
}

bool Pipeline::take_redirect(const Http1Response& response) {
  Exchange& ex = ex_;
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

Awaitable<utils::Result<exchange::Reuse>> Pipeline::finish_streamed(const RelayedResponse& relayed,
                                                               utils::EngineStream& upstream) {
  Exchange& ex = ex_;
  ex.phase = exchange::Phase::ResponseBody;
  note_response(ex.reuse, relayed.response);
  const std::uint64_t download_ms = relayed.total_ms > relayed.ttfb_ms ? relayed.total_ms - relayed.ttfb_ms : 0;
  co_await conn_.hooks.on_response_timing(ex.session_id, relayed.ttfb_ms, download_ms);

  core::SessionCompleteInfo done = completion_base(ex);
  done.status_code = relayed.response.status_code;
  done.status_message = relayed.response.reason_phrase;
  done.response_headers = relayed.response.headers;
  done.set_cookies = relayed.response.set_cookies;
  done.response_body_storage = response_storage_of(relayed, conn_.body_dir);
  done.response_body_size = relayed.body_bytes;
  done.error = false;
  co_await complete(std::move(done), Ending::Delivered);
  upstream.close();
  co_return ex.reuse.answer();
}

Awaitable<utils::Result<exchange::Reuse>> Pipeline::finish_buffered(Http1Response& response, std::uint64_t head_ms) {
  Exchange& ex = ex_;
  ex.phase = exchange::Phase::ResponseBody;
  auto written = co_await write_response_with_throttle(conn_.client, response, ex.state);
  // Unless the loop says otherwise, a failed write still completes the
  // exchange: the response is recorded as it was.
  if (!written && options_.write_failure_ends_loop) {
    core::SessionCompleteInfo done = completion_base(ex);
    done.status_code = response.status_code;
    done.error = true;
    done.error_msg = written.error().to_string();
    co_await complete(std::move(done), Ending::Failed);
    co_return utils::fail(std::move(written).error());
  }
  VANTREL_LOG_DEBUG(engine_log(), "[{}][{}][RESP] 收到响应 | status={} ttfb={}ms", conn_.connection_id, ex.session_id,
                    response.status_code, head_ms);
  co_await hooks::on_response_received(std::nullopt, conn_.hooks, ex.session_id, response);
  note_response(ex.reuse, response);

  core::SessionCompleteInfo done = completion_base(ex);
  done.status_code = response.status_code;
  done.status_message = response.reason_phrase;
  done.response_headers = response.headers;
  done.set_cookies = response.set_cookies;
  done.response_body_storage = to_body_storage(response.body);
  done.response_body_size = response.body ? response.body->size() : 0;
  done.error = false;
  co_await complete(std::move(done), Ending::Delivered);
  co_return ex.reuse.answer();
}

Awaitable<utils::Result<exchange::Reuse>> Pipeline::cancelled(const ProxyError& error) {
  Exchange& ex = ex_;
  const std::string text = error.to_string();
  VANTREL_LOG_INFO(engine_log(), "[{}][{}][CANCEL] 客户端在响应阶段断开连接: {}", conn_.connection_id, ex.session_id,
                   text);
  core::SessionCompleteInfo done = completion_base(ex);
  done.status_code = 499;
  done.error = true;
  done.error_msg = text;
  done.response_cancelled = true;
  co_await complete(std::move(done), Ending::ClientGone);
  co_return exchange::Reuse::Abandon;
}

Awaitable<utils::Result<exchange::Reuse>> Pipeline::abandon(ProxyError error) {
  Exchange& ex = ex_;
  core::SessionCompleteInfo done = completion_base(ex);
  done.error = true;
  done.error_msg = error.to_string();
  co_await complete(std::move(done), Ending::Failed);
  co_return utils::fail(std::move(error));
}

template <class T>
Awaitable<std::optional<utils::Result<T>>> Pipeline::within_rule_limit(Awaitable<utils::Result<T>> op,
                                                                       Clock::time_point since) {
  if (!ex_.forward_timeout_ms) {
    utils::Result<T> done = co_await std::move(op);
    co_return std::optional<utils::Result<T>>(std::move(done));
  }
  const auto deadline = since + std::chrono::milliseconds(*ex_.forward_timeout_ms);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) co_return std::nullopt;
  auto bounded = co_await utils::with_timeout(std::move(op), left);
  // A read cancelled by the limit ends with an error of its own rather than no
  // result: past the limit that error is the time-out too.
  if (!bounded || (!*bounded && Clock::now() >= deadline)) co_return std::nullopt;
  co_return std::move(bounded);
}

Awaitable<utils::Result<exchange::Reuse>> Pipeline::rule_limit_ended(utils::EngineStream& upstream) {
  upstream.close();
  core::SessionCompleteInfo done = completion_base(ex_);
  done.status_code = 599;
  done.error = true;
  done.error_msg = ProxyError::connection_timeout().to_string();
  co_await complete(std::move(done), Ending::Failed);
  co_return utils::fail(ProxyError::connection_timeout());
}

Awaitable<utils::Result<exchange::Reuse>> Pipeline::receive_failed(ProxyError error) {
  const std::string text = error.to_string();
  VANTREL_LOG_WARN(engine_log(), "[{}][{}][ERR] 接收响应失败: {}", conn_.connection_id, ex_.session_id, text);
  Failure failure{std::move(error), fmt::format("接收响应失败: {}", text)};
  auto failed = co_await fail(std::move(failure), true);
  co_return failed;
}

Awaitable<utils::Result<exchange::Reuse>> Pipeline::fail(Failure failure, bool request_reported) {
  Exchange& ex = ex_;
  if (options_.failure_response) {
    const rules::RuleApplyOutcome* match = ex.match ? &*ex.match : nullptr;
    LocalAnswerContext context = answer_context(conn_, ex);
    auto answered = co_await send_failure_response(std::move(context), failure.message, match, request_reported);
    if (!answered) co_return utils::fail(std::move(answered).error());
    if (*answered) {
      record_finished(conn_, std::move(**answered));
      ex.reuse.forbid();
      co_return ex.reuse.answer();
    }
  }
  core::SessionCompleteInfo done = completion_base(ex);
  // Once the destination had the request, a failure is recorded as 599.
  if (exchange::destination_had_request(ex.phase)) done.status_code = 599;
  done.error = true;
  done.error_msg = failure.message;
  co_await complete(std::move(done), Ending::Failed);
  co_return utils::fail(std::move(failure.error));
}

Awaitable<void> Pipeline::complete(core::SessionCompleteInfo done, Ending ending) {
  Exchange& ex = ex_;
  ex.phase = exchange::Phase::Complete;
  const std::uint64_t total = millis_since(ex.start);
  done.duration_ms = total;
  const std::uint16_t status = done.status_code.value_or(0);
  auto record = co_await hooks::on_session_completed(ex.session_id, std::move(done), conn_.hooks);
  switch (ending) {
    case Ending::Delivered:
      VANTREL_LOG_INFO(engine_log(), "[{}][{}][DONE] 请求完成 | {} {} -> {} | total={}ms", conn_.connection_id,
                       ex.session_id, ex.request.method, shared::loggable_url(ex.client_url), status, total);
      record_finished(conn_, std::move(record));
      break;
    case Ending::ClientGone:
      conn_.completed_sessions.push_back(std::move(record));
      break;
    case Ending::Failed:
      break;
  }
}

}  // namespace

Awaitable<utils::Result<exchange::Reuse>> run_request_pipeline(Http1Connection& connection, Http1Request request,
                                                               Clock::time_point start,
                                                               exchange::Destination destination,
                                                               bool request_keep_alive,
                                                               const exchange::ExchangeOptions& options) {
  Exchange ex;
  ex.start = start;
  ex.request = std::move(request);
  ex.host_value = std::move(destination.host_value);
  ex.authority = std::move(destination.authority);
  ex.scheme = std::move(destination.scheme);
  ex.absolute_target = destination.absolute;
  ex.reuse = exchange::ReuseDecision(request_keep_alive);
  Pipeline pipeline(connection, ex, options);
  auto ended = co_await pipeline.run();
  co_return ended;
}

}  // namespace vantrel::protocols::http1
