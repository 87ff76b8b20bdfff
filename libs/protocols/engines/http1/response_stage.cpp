#include "protocols/engines/http1/response_stage.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "protocols/engines/http1/body_relay.hpp"
#include "protocols/engines/http1/breakpoints.hpp"
#include "protocols/engines/http1/rule_modify.hpp"
#include "protocols/engines/http1/synthetic.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "rules/response_filter.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
namespace stage = rules::response_stage;

// Each extra header replaces the value of the entry of exactly its name, or
// joins the map.
void set_extra_headers(HeaderMap& headers, const utils::HeaderMap& extra) {
  for (const auto& [name, value] : extra) headers.set(name, value);
}

void set_extra_headers_unless_body_operations(Http1Response& response, const ExchangeRuleState& state) {
  if (state.extra_response_headers && !has_response_body_operations(state.outcome)) {
    set_extra_headers(response.headers, *state.extra_response_headers);
  }
}

// Nothing of the old response survives; the reason comes from the status.
Awaitable<void> replace_with_local_answer(Http1Response& response, const stage::MapLocal& answer,
                                          const ExchangeRuleState& state) {
  shared::SyntheticResponse made = co_await shared::build_terminal_action_response(
      answer.file_path, answer.content_type, answer.status_code, answer.missing_status_code, answer.headers,
      answer.base_dir, state.body_size_limit);
  Http1Response local = to_http1_response(made);
  response.status_code = local.status_code;
  response.reason_phrase = std::move(local.reason_phrase);
  response.headers = std::move(local.headers);
  response.set_cookies = std::move(local.set_cookies);
  response.body = std::move(local.body);
}

Awaitable<void> sleep_ms(std::uint32_t ms) { co_await net::ThrottleClock::steady().sleep(std::chrono::milliseconds(ms)); }

// The kinds a filter-guarded rule and the response-action list share (a
// local answer is the caller's). An offline step ends the stage: nothing
// after it runs, and the response is not sent.
template <typename Action>
Awaitable<utils::Result<void>> run_shared_action(Http1Response& response, const Action& action,
                                                 const ExchangeRuleState& state) {
  if (std::holds_alternative<stage::Offline>(action)) co_return utils::fail(shared::simulated_offline_cut());
  if (const auto* modify = std::get_if<stage::Modify>(&action)) {
    auto modified = apply_response_modifications(response, modify->operations, state.extra_response_headers);
    if (!modified) report_skipped_modifications(modified.error(), state.session_id.value_or(""));
    co_return utils::Result<void>{};
  }
  if (const auto* breakpoint = std::get_if<stage::Breakpoint>(&action)) {
    rules::BreakpointSpec spec = breakpoint->spec;
    co_await run_single_response_breakpoint(std::move(spec), response, state);
    co_return utils::Result<void>{};
  }
  if (const auto* delay = std::get_if<stage::Delay>(&action)) co_await sleep_ms(delay->delay_ms.sample_ms());
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> run_breakpoints(Http1Response& response, const ExchangeRuleState& state) {
  if (state.extra_response_headers) set_extra_headers(response.headers, *state.extra_response_headers);
  co_await evaluate_response_breakpoints(response, state);
  co_return utils::Result<void>{};
}

bool response_counts_as_remote(const ExchangeRuleState& state) noexcept {
  if (state.response_source) return *state.response_source == rules::ResponseSourceConfig::Remote;
  return !state.outcome.map_local.has_value();
}

}  // namespace

Awaitable<utils::Result<void>> apply_response_filter_rules(Http1Response& response, const ExchangeRuleState& state) {
  if (state.outcome.map_local) co_await replace_with_local_answer(response, *state.outcome.map_local, state);
  const auto source =
      response_counts_as_remote(state) ? rules::ResponseSourceConfig::Remote : rules::ResponseSourceConfig::Local;

  for (const rules::DeferredResponseRule& entry : state.outcome.deferred_response_rules) {
    if (entry.response_filter) {
      std::optional<std::span<const std::uint8_t>> body;
      if (response.body) body = std::span<const std::uint8_t>(*response.body);
      const rules::ResponseView view{
          .headers = response.headers, .body = body, .status = response.status_code, .source = source};
      const rules::ResponseFilterEvaluation evaluation = rules::evaluate_response_filter(*entry.response_filter, view);
      trace_response_filter(entry, evaluation.matched, evaluation.details, source);
      if (!evaluation.matched) continue;
    }
    for (const rules::DeferredResponseAction& action : entry.actions) {
      auto done = co_await run_shared_action(response, action, state);
      if (!done) co_return done;
    }
  }
  set_extra_headers_unless_body_operations(response, state);
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> apply_response_actions(Http1Response& response, const ExchangeRuleState& state) {
  for (const rules::ResponseStageAction& action : state.outcome.response_actions) {
    if (const auto* answer = std::get_if<stage::MapLocal>(&action)) {
      co_await replace_with_local_answer(response, *answer, state);
      continue;
    }
    auto done = co_await run_shared_action(response, action, state);
    if (!done) co_return done;
  }
  set_extra_headers_unless_body_operations(response, state);
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> send_synthetic_response(Http1Response& response, const ExchangeRuleState& state) {
  utils::Result<void> staged;
  if (state.outcome.map_local || !state.outcome.deferred_response_rules.empty()) {
    staged = co_await apply_response_filter_rules(response, state);
  } else if (!state.outcome.response_actions.empty()) {
    staged = co_await apply_response_actions(response, state);
  } else {
    staged = co_await run_breakpoints(response, state);
  }
  if (!staged) co_return staged;
  fix_response_framing_headers(response);
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> throttle_if_configured(utils::EngineStream& writer,
                                                      std::optional<net::TokenBucket>& limiter,
                                                      std::span<const std::uint8_t> block, std::string_view label) {
  while (!block.empty()) {
    const auto piece = block.first(std::min(kRelayPieceSize, block.size()));
    block = block.subspan(piece.size());
    auto written = co_await wait_for_throttle(writer, limiter, piece, label);
    if (!written) co_return written;
  }
  co_return utils::Result<void>{};
}

}  // namespace vantrel::protocols::http1
