#include "protocols/engines/http1/breakpoints.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "protocols/engines/http1/logs.hpp"
#include "core/breakpoint/abort.hpp"
#include "core/breakpoint/conditions.hpp"
#include "core/breakpoint/manager.hpp"
#include "protocols/engines/http1/body_preview.hpp"
#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/request_snapshot.hpp"
#include "rules/rule_debug.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {
namespace {

using core::breakpoint::BreakpointHitContext;
using core::breakpoint::BreakpointOutcome;
using core::breakpoint::BreakpointPatch;
using core::breakpoint::BreakpointStage;
using utils::Awaitable;
namespace outcome = core::breakpoint::breakpoint_outcome;

bool applies_to(rules::BreakpointMode mode, BreakpointStage stage) noexcept {
  if (mode == rules::BreakpointMode::Both) return true;
  return stage == BreakpointStage::Request ? mode == rules::BreakpointMode::Request
                                           : mode == rules::BreakpointMode::Response;
}

BreakpointHitContext hit_context(const rules::BreakpointSpec& spec, const ExchangeRuleState& state,
                                 BreakpointStage stage) {
  return BreakpointHitContext{.rule_id = spec.rule_id,
                              .session_id = state.session_id,
                              .rule_name = spec.rule_description,
                              .action_id = spec.action_id,
                              .condition = spec.condition,
                              .redirect_context = state.redirect_context,
                              .priority = spec.priority,
                              .timeout_sec = spec.timeout_sec,
                              .stage = stage,
                              .mode = spec.mode};
}

Body to_body(const std::string& text) { return Body(text.begin(), text.end()); }

rules::BreakpointResponseSnapshot build_response_snapshot(const Http1Response& response) {
  rules::BreakpointResponseSnapshot s;
  s.status_code = response.status_code;
  s.status_message = response.reason_phrase;
  s.headers = collect_response_header_entries(response);
  std::optional<std::span<const std::uint8_t>> body;
  if (response.body) body = std::span<const std::uint8_t>(*response.body);
  static_cast<rules::BodyPreview&>(s) = build_body_preview(s.headers, body);
  s.body = s.body_text;
  return s;
}

// The interface sends back every field it showed, edited or not: only a
// value other than the request's counts as the user's change.
void apply_request_patch(Http1Request& request, BreakpointPatch& patch, RequestEdits& edits) {
  if (patch.method) request.method = std::move(*patch.method);
  if (patch.url) {
    if (*patch.url != request.target) edits.url_changed = true;
    request.target = std::move(*patch.url);
  }
  if (patch.headers) {
    HeaderMap headers = request_headers_to_map(*patch.headers);
    const std::string* host = request.headers.find_ignore_ascii_case("host");
    const std::string* edited = headers.find_ignore_ascii_case("host");
    if (edited == nullptr) {
      // A request always carries its authority: headers edited without Host
      // keep the one the request had (an h2 destination gets it as :authority).
      if (host != nullptr) headers.insert(headers.begin(), "Host", *host);
    } else if (host == nullptr || *edited != *host) {
      edits.host_set = true;
    }
    request.headers = std::move(headers);
  }
  if (patch.body) request.body = to_body(*patch.body);
}

void apply_response_patch(Http1Response& response, BreakpointPatch& patch) {
  if (patch.status_code) response.status_code = *patch.status_code;
  if (patch.status_message) response.reason_phrase = std::move(*patch.status_message);
  if (patch.headers) {
    auto [headers, cookies] = response_headers_to_map(*patch.headers);
    response.headers = std::move(headers);
    response.set_cookies = std::move(cookies);
  }
  if (patch.body) response.body = to_body(*patch.body);
}

void make_abort_response(Http1Response& response) {
  static constexpr std::string_view kBody = "aborted by breakpoint";
  response.status_code = 499;
  response.reason_phrase = "Breakpoint Aborted";
  response.headers.clear();
  core::breakpoint::insert_response_breakpoint_abort_header(response.headers);
  response.body = Body(kBody.begin(), kBody.end());
}

}  // namespace

bool has_breakpoint_for_stage(std::span<const rules::BreakpointSpec> breakpoints, BreakpointStage stage) noexcept {
  for (const auto& spec : breakpoints) {
    if (applies_to(spec.mode, stage)) return true;
  }
  return false;
}

Awaitable<utils::Result<RequestEdits>> evaluate_request_breakpoints(Http1Request& request,
                                                                   const ExchangeRuleState& state) {
  RequestEdits edits;
  const std::shared_ptr<core::breakpoint::BreakpointManager> manager = core::breakpoint::global_breakpoint_manager();
  if (!manager) {
    VANTREL_LOG_WARN(helper_log(), "[Breakpoint][HTTP/1][Request] global manager not initialized");
    co_return edits;
  }
  const auto& breakpoints = state.outcome.breakpoints;
  if (breakpoints.empty()) co_return edits;
  VANTREL_LOG_INFO(helper_log(), "[Breakpoint][HTTP/1][Request] evaluating {} breakpoint(s) for session {}",
                   breakpoints.size(), utils::debug::to_string(state.session_id));

  for (const auto& spec : breakpoints) {
    // Built from the request as the earlier breakpoints left it.
    rules::BreakpointRequestSnapshot snapshot = build_request_snapshot(request, request.target);
    const bool pause = applies_to(spec.mode, BreakpointStage::Request) &&
                       (!spec.condition || core::breakpoint::evaluate_breakpoint_conditions(
                                               *spec.condition, BreakpointStage::Request, &snapshot, nullptr));
    if (!pause) {
      VANTREL_LOG_DEBUG(helper_log(),
                        "[Breakpoint][HTTP/1][Request] skip should_pause=false | session={} rule={} action={} mode={}",
                        utils::debug::to_string(state.session_id), spec.rule_id,
                        utils::debug::to_string(spec.action_id), rules::debug_name(spec.mode));
      continue;
    }
    BreakpointHitContext hit = hit_context(spec, state, BreakpointStage::Request);
    BreakpointOutcome decision = co_await manager->pause_and_wait(std::move(hit), std::move(snapshot), std::nullopt);
    if (std::holds_alternative<outcome::Abort>(decision)) {
      co_return utils::fail(utils::ProxyError::rule_action_failed(core::breakpoint::breakpoint_abort_request_error()));
    }
    if (auto* patched = std::get_if<outcome::ContinueWithPatch>(&decision)) {
      apply_request_patch(request, patched->patch, edits);
    }
  }
  co_return edits;
}

Awaitable<void> evaluate_response_breakpoints(Http1Response& response, const ExchangeRuleState& state) {
  const std::shared_ptr<core::breakpoint::BreakpointManager> manager = core::breakpoint::global_breakpoint_manager();
  if (!manager) {
    VANTREL_LOG_WARN(helper_log(), "[Breakpoint][HTTP/1][Response] global manager not initialized");
    co_return;
  }
  const auto& breakpoints = state.outcome.breakpoints;
  if (breakpoints.empty()) co_return;
  VANTREL_LOG_INFO(helper_log(), "[Breakpoint][HTTP/1][Response] evaluating {} breakpoint(s) for session {}",
                   breakpoints.size(), utils::debug::to_string(state.session_id));

  const rules::BreakpointRequestSnapshot* request = state.request_snapshot ? &*state.request_snapshot : nullptr;
  for (const auto& spec : breakpoints) {
    rules::BreakpointResponseSnapshot snapshot = build_response_snapshot(response);
    const bool pause = applies_to(spec.mode, BreakpointStage::Response) &&
                       (!spec.condition || core::breakpoint::evaluate_breakpoint_conditions(
                                               *spec.condition, BreakpointStage::Response, request, &snapshot));
    if (!pause) {
      VANTREL_LOG_DEBUG(helper_log(),
                        "[Breakpoint][HTTP/1][Response] skip should_pause=false | session={} rule={} action={} mode={}",
                        utils::debug::to_string(state.session_id), spec.rule_id,
                        utils::debug::to_string(spec.action_id), rules::debug_name(spec.mode));
      continue;
    }
    std::optional<rules::BreakpointRequestSnapshot> request_part;
    if (request != nullptr) request_part = core::breakpoint::clone_breakpoint_exchange(*request);
    BreakpointHitContext hit = hit_context(spec, state, BreakpointStage::Response);
    BreakpointOutcome decision =
        co_await manager->pause_and_wait(std::move(hit), std::move(request_part), std::move(snapshot));
    if (std::holds_alternative<outcome::Abort>(decision)) {
      // Not an error: the response itself carries the abort from here on.
      make_abort_response(response);
    } else if (auto* patched = std::get_if<outcome::ContinueWithPatch>(&decision)) {
      apply_response_patch(response, patched->patch);
    }
  }
}

Awaitable<utils::Result<RequestEdits>> run_request_breakpoint(rules::BreakpointSpec breakpoint, Http1Request& request,
                                                              const ExchangeRuleState& state) {
  ExchangeRuleState single = state;
  single.outcome.breakpoints.assign(1, std::move(breakpoint));
  auto result = co_await evaluate_request_breakpoints(request, single);
  co_return result;
}

Awaitable<void> run_single_response_breakpoint(rules::BreakpointSpec breakpoint, Http1Response& response,
                                               const ExchangeRuleState& state) {
  ExchangeRuleState single = state;
  single.outcome.breakpoints.assign(1, std::move(breakpoint));
  co_await evaluate_response_breakpoints(response, single);
}

}  // namespace vantrel::protocols::http1
