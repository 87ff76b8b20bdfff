#include "core/breakpoint/events.hpp"

#include "rules/rule_debug.hpp"
#include "utils/debug_format.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::core::breakpoint {

// ---- Command results and arguments -------------------------------------------

std::string serialize_event(const BreakpointEvent& event) { return json::to_json(event); }

std::string serialize_hit_list(std::span<const BreakpointHitEvent> hits) {
  std::string out;
  out.reserve(json::kResultBufferSize);
  json::Writer w(out);
  w.begin_array();
  for (const auto& hit : hits) json::write(w, hit);
  w.end_array();
  return out;
}

std::string serialize_runtime_config(const BreakpointRuntimeConfig& config) { return json::to_json(config); }

std::expected<BreakpointDecisionRequest, std::string> read_decision_request(const json::Value& value) {
  return json::from_value<BreakpointDecisionRequest>(value);
}

std::expected<BreakpointRuntimeConfig, std::string> read_runtime_config(const json::Value& value) {
  return json::from_value<BreakpointRuntimeConfig>(value);
}

namespace {

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto value = json::parse_for_record(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::from_value<T>(*value);
}

}  // namespace

std::expected<BreakpointDecisionRequest, std::string> read_decision_request_text(std::string_view text) {
  return read_text<BreakpointDecisionRequest>(text);
}

std::expected<BreakpointRuntimeConfig, std::string> read_runtime_config_text(std::string_view text) {
  return read_text<BreakpointRuntimeConfig>(text);
}

// ---- Debug texts --------------------------------------------------------------

std::string_view debug_name(BreakpointStage s) noexcept { return s == BreakpointStage::Request ? "Request" : "Response"; }

std::string_view debug_name(BreakpointDecisionAction a) noexcept {
  constexpr std::string_view kNames[] = {"Continue", "ContinueWithPatch", "Abort"};
  return kNames[static_cast<std::size_t>(a)];
}

void debug_fmt(utils::debug::Formatter& f, BreakpointStage s) { f.raw(debug_name(s)); }
void debug_fmt(utils::debug::Formatter& f, BreakpointDecisionAction a) { f.raw(debug_name(a)); }

namespace {

template <class R>
std::string debug_record(const R& v) {
  return utils::debug::to_string(v);
}

}  // namespace

std::string debug_text(const HeaderEntry& v) { return debug_record(v); }
std::string debug_text(const BreakpointRequestSnapshot& v) { return debug_record(v); }
std::string debug_text(const BreakpointResponseSnapshot& v) { return debug_record(v); }
std::string debug_text(const BreakpointRedirectContext& v) { return debug_record(v); }
std::string debug_text(const BreakpointPatch& v) { return debug_record(v); }
std::string debug_text(const BreakpointHitEvent& v) { return debug_record(v); }
std::string debug_text(const BreakpointSkippedEvent& v) { return debug_record(v); }
std::string debug_text(const BreakpointResolvedEvent& v) { return debug_record(v); }
std::string debug_text(const BreakpointEvent& v) { return utils::debug::to_string(v); }

void debug_event_fmt(utils::debug::Formatter& f, const BreakpointEvent& e) {
  std::visit([&](const auto& payload) { f.debug_tuple(kBreakpointEventNames[e.index()]).entry(payload).finish(); },
             static_cast<const BreakpointEvent::variant&>(e));
}

}  // namespace vantrel::core::breakpoint
