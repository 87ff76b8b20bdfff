#include "protocols/engines/http1/local_answers.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "protocols/engines/http1/logs.hpp"
#include "core/breakpoint/abort.hpp"
#include "protocols/engines/http1/body_preview.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/hooks.hpp"
#include "protocols/engines/http1/response_stage.hpp"
#include "protocols/engines/http1/response_writer.hpp"
#include "protocols/engines/http1/synthetic.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {

namespace {

template <class T>
using Awaitable = boost::asio::awaitable<T>;
using utils::ProxyError;

constexpr std::string_view kNetworkErrorReason = "Request rejected with network error";

// A reject in network-error mode: the client's sending side is shut instead
// of an answer, and the session ends with this reason.
struct CloseWithoutAnswer {
  std::string reason;
};
using TerminalAnswer = std::variant<shared::SyntheticResponse, CloseWithoutAnswer>;

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Awaitable<utils::Result<TerminalAnswer>> resolve_terminal_action(const rules::RuleApplyOutcome& match,
                                                                 const core::RoutingContext& routing) {
  if (!match.terminal) co_return utils::fail(ProxyError::rule_rejected("Terminal action missing"));
  const rules::TerminalAction& terminal = *match.terminal;

  if (const auto* forward = std::get_if<rules::TerminalAction::Forward>(&terminal)) {
    if (const auto* content = std::get_if<rules::ForwardAction::ReturnContent>(&forward->action)) {
      co_return shared::synthetic_content_response(content->content, content->content_type, content->status_code,
                                                   content->headers);
    }
    if (const auto* local = std::get_if<rules::ForwardAction::MapLocal>(&forward->action)) {
      shared::SyntheticResponse answer = co_await shared::build_terminal_action_response(
          local->file_path, local->content_type, local->status_code, local->missing_status_code, local->headers,
          local->base_dir, routing.body_size_limit);
      co_return answer;
    }
    co_return utils::fail(ProxyError::rule_rejected("Terminal forward action resolved to no response"));
  }
  if (const auto* reject = std::get_if<rules::TerminalAction::Reject>(&terminal)) {
    const auto* payload = std::get_if<rules::ForwardAction::Reject>(&reject->action);
    if (payload == nullptr) {
      co_return utils::fail(ProxyError::rule_rejected("Terminal reject action resolved to invalid payload"));
    }
    if (payload->mode == rules::RejectModeConfig::NetworkError) {
      CloseWithoutAnswer close;
      close.reason = payload->body.value_or(std::string(kNetworkErrorReason));
      co_return close;
    }
    co_return shared::build_reject_response(payload->status_code, payload->body);
  }
  if (std::holds_alternative<rules::TerminalAction::Offline>(terminal)) {
    co_return shared::simulated_offline_response();
  }
  co_return utils::fail(ProxyError::rule_rejected("Terminal rule resolved to no response"));
}

// The rule state a locally produced response goes through the response stage
// with: the matched rules' response-stage work, and the request as the
// breakpoints show it.
ExchangeRuleState local_answer_state(const LocalAnswerContext& context, const rules::RuleApplyOutcome* match) {
  ExchangeRuleState state =
      for_synthetic_response(core::routing_snapshot(context.routing), match, std::string(context.session_id));
  store_request_snapshot(state, context.request, context.url);
  return state;
}

Awaitable<void> report_request(const LocalAnswerContext& context) {
  std::optional<hooks::RequestBodySummary> no_summary;
  std::string url = context.url;
  co_await hooks::on_request_received(std::move(no_summary), std::move(url), context.hooks, context.session_id,
                                      context.method, context.request);
}

// The fields every completion of a local answer carries. Takes the url: it is
// the last use of it.
core::SessionCompleteInfo base_completion(LocalAnswerContext& context) {
  core::SessionCompleteInfo done;
  done.protocol = std::string(context.protocol);
  done.method = std::string(context.method);
  done.url = std::move(context.url);
  done.parent_session_id = context.parent_session_id;
  done.stream_id = context.stream_id;
  done.request_headers = context.request.headers;
  done.request_body_storage = to_body_storage(context.request.body);
  return done;
}

void fill_sent_response(core::SessionCompleteInfo& done, const Http1Response& sent) {
  done.status_code = sent.status_code;
  done.response_headers = sent.headers;
  done.set_cookies = sent.set_cookies;
  done.response_body_storage = to_body_storage(sent.body);
}

// After the answer went out (or failed to): response, timing, completion.
Awaitable<core::CompletedSessionRecord> report_answer(const LocalAnswerContext& context, const Http1Response& sent,
                                                      core::SessionCompleteInfo done) {
  std::optional<hooks::ResponseBodySummary> no_summary;
  co_await hooks::on_response_received(std::move(no_summary), context.hooks, context.session_id, sent);
  const std::uint64_t download_ms = millis_since(context.start);
  co_await context.hooks.on_response_timing(context.session_id, 0, download_ms);
  core::CompletedSessionRecord record =
      co_await hooks::on_session_completed(context.session_id, std::move(done), context.hooks);
  co_return record;
}

// Writes through the response stage of `state` onto the client, plain or TLS
// alike; the response is changed in place.
Awaitable<utils::Result<void>> send_response_to_client(utils::EngineStream& client, Http1Response& response,
                                                       const ExchangeRuleState& state) {
  auto written = co_await write_response_with_throttle(client, response, state);
  co_return written;
}

Awaitable<void> close_without_answer(const LocalAnswerContext& context) {
  auto shut = co_await context.client.shutdown_write();
  if (shut) co_return;
  const ProxyError& cause = shut.error();
  const std::string text = cause.kind() == ProxyError::Kind::Io ? cause.text() : cause.to_string();
  const ProxyError failed = ProxyError::connection_failed("Failed to shutdown stream: " + text);
  VANTREL_LOG_WARN(engine_log(), "[{}][{}][RULE] 关闭连接失败 (network error): {}", context.connection_id,
                   context.session_id, failed);
}

// Nothing is answered (a reject in network-error mode, a response cut off by
// a simulated offline network): the client's side is shut and the session
// ends with `reason`.
Awaitable<core::CompletedSessionRecord> end_without_answer(LocalAnswerContext& context, std::string reason) {
  co_await close_without_answer(context);
  core::SessionCompleteInfo done = base_completion(context);
  done.error = true;
  done.error_msg = std::move(reason);
  // An HTTP/2 stream is reset (NO_ERROR): the client's request was cancelled
  // under it. An HTTP/1 connection only closes.
  if (context.stream_id) done.response_cancelled = true;
  core::CompletedSessionRecord record =
      co_await hooks::on_session_completed(context.session_id, std::move(done), context.hooks);
  co_return record;
}

// The joined header entries as a sorted list: the response stage rewrites the
// framing fields at the end of the map, so only the entries themselves count.
std::vector<std::pair<std::string_view, std::string_view>> sorted_entries(const HeaderMap& headers) {
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  entries.reserve(headers.size());
  for (const auto& [name, value] : headers) entries.emplace_back(name, value);
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool same_response(const Http1Response& a, const Http1Response& b) {
  return a.minor_version == b.minor_version && a.status_code == b.status_code &&
         a.reason_phrase == b.reason_phrase && a.body == b.body && a.set_cookies == b.set_cookies &&
         sorted_entries(a.headers) == sorted_entries(b.headers);
}

}  // namespace

Awaitable<utils::Result<core::CompletedSessionRecord>> execute_terminal_action(LocalAnswerContext context,
                                                                                const rules::RuleApplyOutcome& match) {
  auto resolved = co_await resolve_terminal_action(match, context.routing);
  if (!resolved) co_return utils::fail(std::move(resolved).error());

  co_await report_request(context);

  if (auto* close = std::get_if<CloseWithoutAnswer>(&*resolved)) {
    auto record = co_await end_without_answer(context, std::move(close->reason));
    co_return record;
  }

  const auto& answer = std::get<shared::SyntheticResponse>(*resolved);
  Http1Response response = to_http1_response(answer);
  const ExchangeRuleState state = local_answer_state(context, &match);
  auto sent = co_await send_response_to_client(context.client, response, state);
  if (!sent && shared::is_simulated_offline_cut(sent.error())) {
    auto record = co_await end_without_answer(context, sent.error().to_string());
    co_return record;
  }
  if (!sent) {
    VANTREL_LOG_WARN(engine_log(), "[{}][{}][RULE] 发送终止响应失败: {}", context.connection_id, context.session_id,
                     sent.error());
  }

  core::SessionCompleteInfo done = base_completion(context);
  fill_sent_response(done, response);
  done.error = answer.is_error;
  done.error_msg = answer.error_message;
  core::CompletedSessionRecord record = co_await report_answer(context, response, std::move(done));
  co_return record;
}

Awaitable<core::CompletedSessionRecord> send_map_local_response(LocalAnswerContext context,
                                                                const rules::RuleApplyOutcome& match) {
  Http1Response response;
  response.status_code = 200;
  response.reason_phrase = "OK";
  response.minor_version = 1;
  response.body = Body{};

  co_await report_request(context);

  const ExchangeRuleState state = local_answer_state(context, &match);
  auto sent = co_await send_response_to_client(context.client, response, state);
  if (!sent && shared::is_simulated_offline_cut(sent.error())) {
    auto record = co_await end_without_answer(context, sent.error().to_string());
    co_return record;
  }
  if (!sent) {
    VANTREL_LOG_WARN(engine_log(), "[{}][{}][RULE] 发送MapLocal短路响应失败: {}", context.connection_id,
                     context.session_id, sent.error());
  }

  core::SessionCompleteInfo done = base_completion(context);
  fill_sent_response(done, response);
  done.error = false;
  core::CompletedSessionRecord record = co_await report_answer(context, response, std::move(done));
  co_return record;
}

Awaitable<utils::Result<core::CompletedSessionRecord>> send_websocket_refusal(LocalAnswerContext context) {
  constexpr std::string_view kRefusal = "HTTP/2 WebSocket upgrade is not supported yet";
  Http1Response response;
  response.status_code = 501;
  response.reason_phrase = std::string(status_reason_phrase(501));
  response.minor_version = 1;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.headers.emplace_back("content-length", std::to_string(kRefusal.size()));
  response.body = Body(kRefusal.begin(), kRefusal.end());

  co_await report_request(context);
  // No rule stage: the refusal goes out as it is.
  ExchangeRuleState state = for_synthetic_response(core::routing_snapshot(context.routing), nullptr,
                                                   std::string(context.session_id));
  auto sent = co_await send_response_to_client(context.client, response, state);
  if (!sent) co_return utils::fail(std::move(sent).error());
  core::SessionCompleteInfo done = base_completion(context);
  fill_sent_response(done, response);
  done.error = true;
  done.error_msg = std::string(kRefusal);
  core::CompletedSessionRecord record = co_await report_answer(context, response, std::move(done));
  co_return record;
}

Awaitable<utils::Result<std::optional<core::CompletedSessionRecord>>> send_failure_response(
    LocalAnswerContext context, std::string failure_message, const rules::RuleApplyOutcome* match,
    bool request_already_reported) {
  using Handled = std::optional<core::CompletedSessionRecord>;
  if (match == nullptr) co_return Handled{};

  const ExchangeRuleState stage_state = local_answer_state(context, match);
  // Filter rules and a pending local answer alone do not offer the failure
  // to the response stage.
  if (stage_state.outcome.breakpoints.empty() && stage_state.outcome.response_actions.empty()) {
    co_return Handled{};
  }

  const Http1Response reference = to_http1_response(shared::synthetic_error_response(failure_message));
  Http1Response candidate = reference;
  auto staged = co_await send_synthetic_response(candidate, stage_state);
  if (!staged) co_return utils::fail(std::move(staged).error());
  if (same_response(candidate, reference)) co_return Handled{};
  // A rule that changed the status but not the phrase would leave the
  // failure's own phrase ("Unknown") on the new status line.
  if (candidate.status_code != reference.status_code && candidate.reason_phrase == reference.reason_phrase) {
    candidate.reason_phrase = std::string(status_reason_phrase(candidate.status_code));
  }

  if (!request_already_reported) co_await report_request(context);

  // Only the speed limits: the stage already ran, the write must not run it
  // again.
  ExchangeRuleState sending;
  sending.outcome.throttle = match->throttle;
  sending.rate_limit_presets = context.routing.rate_limits;
  sending.body_capture = body_capture_settings(core::routing_snapshot(context.routing));
  sending.body_size_limit = context.routing.body_size_limit;
  auto sent = co_await send_response_to_client(context.client, candidate, sending);
  if (!sent) {
    VANTREL_LOG_WARN(engine_log(), "[{}][{}][RULE] 发送失败合成响应失败: {}", context.connection_id,
                     context.session_id, sent.error());
  }

  core::SessionCompleteInfo done = base_completion(context);
  fill_sent_response(done, candidate);
  if (core::breakpoint::has_response_breakpoint_abort_header(candidate.headers)) {
    done.error = true;
    done.error_msg = core::breakpoint::breakpoint_abort_response_error();
  } else if (candidate.status_code != 599) {
    // The rules turned the failure into an answer.
    done.error = false;
  } else {
    done.error = true;
    done.error_msg = std::move(failure_message);
  }
  core::CompletedSessionRecord record = co_await report_answer(context, candidate, std::move(done));
  co_return Handled{std::move(record)};
}

}  // namespace vantrel::protocols::http1
