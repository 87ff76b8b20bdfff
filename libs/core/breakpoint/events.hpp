// The breakpoint records that cross the boundary to the user interface: the
// event stream (hit, skipped, resolved), the snapshots of the paused message,
// the user's decision with its edits, and the runtime settings. Events, the
// pending-hit list and the settings are written as JSON; the decision and the
// settings are read from command arguments. Each record also has a debug text
// for log lines.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/breakpoint_records.hpp"
#include "utils/debug_format.hpp"
#include "utils/json/record.hpp"

namespace vantrel::core::breakpoint {

namespace json = utils::json;

enum class BreakpointStage : std::uint8_t { Request, Response };
constexpr auto describe(json::Tag<BreakpointStage>) {
  return json::unit_enum<BreakpointStage>("BreakpointStage", "request", "response");
}

struct BreakpointRuntimeConfig {
  std::uint64_t max_pending = 0;
  friend bool operator==(const BreakpointRuntimeConfig&, const BreakpointRuntimeConfig&) = default;
};
constexpr auto describe(json::Tag<BreakpointRuntimeConfig>) {
  return json::record<BreakpointRuntimeConfig>(
      "BreakpointRuntimeConfig", json::required<json::UsizeCodec>("max_pending", &BreakpointRuntimeConfig::max_pending));
}

// The snapshot records belong to the rule model, which carries them in the
// rule outcome; they are named here as the breakpoint service's own.
using rules::BodyPreviewKind;
using rules::BreakpointRedirectContext;
using rules::BreakpointRequestSnapshot;
using rules::BreakpointResponseSnapshot;
using rules::HeaderEntry;

struct BreakpointPatch {
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> status_message;
  std::optional<std::vector<HeaderEntry>> headers;
  std::optional<std::string> body;
  friend bool operator==(const BreakpointPatch&, const BreakpointPatch&) = default;
};
constexpr auto describe(json::Tag<BreakpointPatch>) {
  using P = BreakpointPatch;
  return json::record<P>("BreakpointPatch", json::optional("method", &P::method), json::optional("url", &P::url),
                         json::optional("status_code", &P::status_code),
                         json::optional("status_message", &P::status_message), json::optional("headers", &P::headers),
                         json::optional("body", &P::body));
}

enum class BreakpointDecisionAction : std::uint8_t { Continue, ContinueWithPatch, Abort };
constexpr auto describe(json::Tag<BreakpointDecisionAction>) {
  return json::unit_enum<BreakpointDecisionAction>("BreakpointDecisionAction", "continue", "continue_with_patch",
                                                   "abort");
}

struct BreakpointDecisionRequest {
  std::string hit_id;
  BreakpointDecisionAction action = BreakpointDecisionAction::Continue;
  std::optional<BreakpointPatch> patch;
  friend bool operator==(const BreakpointDecisionRequest&, const BreakpointDecisionRequest&) = default;
};
constexpr auto describe(json::Tag<BreakpointDecisionRequest>) {
  using D = BreakpointDecisionRequest;
  return json::record<D>("BreakpointDecisionRequest", json::required("hit_id", &D::hit_id),
                         json::required("action", &D::action), json::optional("patch", &D::patch));
}

struct BreakpointHitEvent {
  std::string hit_id;
  std::optional<std::string> session_id;
  std::string rule_id;
  std::optional<std::string> rule_name;
  std::optional<std::string> action_id;
  BreakpointStage stage = BreakpointStage::Request;
  std::int32_t priority = 0;
  std::uint16_t timeout_sec = 0;
  std::optional<BreakpointRequestSnapshot> request;
  std::optional<BreakpointResponseSnapshot> response;
  std::optional<BreakpointRedirectContext> redirect_context;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const BreakpointHitEvent&, const BreakpointHitEvent&) = default;
};
constexpr auto describe(json::Tag<BreakpointHitEvent>) {
  using H = BreakpointHitEvent;
  return json::record<H>("BreakpointHitEvent", json::required("hit_id", &H::hit_id),
                         json::optional("session_id", &H::session_id), json::required("rule_id", &H::rule_id),
                         json::optional("rule_name", &H::rule_name), json::optional("action_id", &H::action_id),
                         json::required("stage", &H::stage), json::required("priority", &H::priority),
                         json::required("timeout_sec", &H::timeout_sec), json::optional("request", &H::request),
                         json::optional("response", &H::response),
                         json::optional("redirect_context", &H::redirect_context),
                         json::required("timestamp_ms", &H::timestamp_ms));
}

struct BreakpointSkippedEvent {
  std::optional<std::string> session_id;
  std::string rule_id;
  std::optional<std::string> action_id;
  BreakpointStage stage = BreakpointStage::Request;
  std::string reason;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const BreakpointSkippedEvent&, const BreakpointSkippedEvent&) = default;
};
constexpr auto describe(json::Tag<BreakpointSkippedEvent>) {
  using S = BreakpointSkippedEvent;
  return json::record<S>("BreakpointSkippedEvent", json::optional("session_id", &S::session_id),
                         json::required("rule_id", &S::rule_id), json::optional("action_id", &S::action_id),
                         json::required("stage", &S::stage), json::required("reason", &S::reason),
                         json::required("timestamp_ms", &S::timestamp_ms));
}

// The reason the breakpoint service gives when too many hits are pending.
inline constexpr std::string_view kSkippedOverflow = "skipped_overflow";

struct BreakpointResolvedEvent {
  std::string hit_id;
  BreakpointStage stage = BreakpointStage::Request;
  BreakpointDecisionAction action = BreakpointDecisionAction::Continue;
  bool timeout = false;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const BreakpointResolvedEvent&, const BreakpointResolvedEvent&) = default;
};
constexpr auto describe(json::Tag<BreakpointResolvedEvent>) {
  using R = BreakpointResolvedEvent;
  return json::record<R>("BreakpointResolvedEvent", json::required("hit_id", &R::hit_id),
                         json::required("stage", &R::stage), json::required("action", &R::action),
                         json::required("timeout", &R::timeout), json::required("timestamp_ms", &R::timestamp_ms));
}

// The event stream record: {"type":"Hit"|"Skipped"|"Resolved","data":{payload}}.
// It is tagged with the tag and the payload in two members, a form the record
// engine does not describe, so its codec is written below.
struct BreakpointEvent : std::variant<BreakpointHitEvent, BreakpointSkippedEvent, BreakpointResolvedEvent> {
  using variant::variant;
};
// An object whose "type" names the variant and whose "data" holds its payload
// (in either order, other keys skipped), or an array [type, data].
constexpr auto describe(json::Tag<BreakpointEvent>) {
  return json::adjacent_union<BreakpointEvent>("BreakpointEvent", "type", "data", "Hit", "Skipped", "Resolved");
}
inline constexpr auto kBreakpointEventNames = json::desc_of<BreakpointEvent>.names;

// ---- Command results and arguments -------------------------------------------

// Compact JSON of one event, as pushed to the interface's channel.
std::string serialize_event(const BreakpointEvent& event);
// The pending hits, a JSON array in list order.
std::string serialize_hit_list(std::span<const BreakpointHitEvent> hits);
std::string serialize_runtime_config(const BreakpointRuntimeConfig& config);

std::expected<BreakpointDecisionRequest, std::string> read_decision_request(const json::Value& value);
std::expected<BreakpointRuntimeConfig, std::string> read_runtime_config(const json::Value& value);

// The same readers over the argument's JSON text, where a key given twice in
// one object is refused (a parsed tree would keep only one of them).
std::expected<BreakpointDecisionRequest, std::string> read_decision_request_text(std::string_view text);
std::expected<BreakpointRuntimeConfig, std::string> read_runtime_config_text(std::string_view text);

// ---- Debug texts for log lines ----------------------------------------------

std::string_view debug_name(BreakpointStage s) noexcept;
std::string_view debug_name(BreakpointDecisionAction a) noexcept;
void debug_fmt(utils::debug::Formatter& f, BreakpointStage s);
void debug_fmt(utils::debug::Formatter& f, BreakpointDecisionAction a);
// "Name { field: value, ... }" with every field in declaration order, strings
// quoted, an absent value as None and a present one as Some(...).

std::string debug_text(const HeaderEntry& v);
std::string debug_text(const BreakpointRequestSnapshot& v);
std::string debug_text(const BreakpointResponseSnapshot& v);
std::string debug_text(const BreakpointRedirectContext& v);
std::string debug_text(const BreakpointPatch& v);
std::string debug_text(const BreakpointHitEvent& v);
std::string debug_text(const BreakpointSkippedEvent& v);
std::string debug_text(const BreakpointResolvedEvent& v);
// The variant's name with its payload: "Hit(BreakpointHitEvent { ... })".
std::string debug_text(const BreakpointEvent& v);
void debug_event_fmt(utils::debug::Formatter& f, const BreakpointEvent& e);
// Exactly the event type: each payload converts to an event, and must keep
// printing as itself.
template <std::same_as<BreakpointEvent> E>
void debug_fmt(utils::debug::Formatter& f, const E& e) {
  debug_event_fmt(f, e);
}

}  // namespace vantrel::core::breakpoint

// Their JSON keys are their field names, so they print straight from their descriptions.
namespace vantrel::utils::debug {
template <>
inline constexpr bool print_as_record<rules::HeaderEntry> = true;
template <>
inline constexpr bool print_as_record<rules::BreakpointRequestSnapshot> = true;
template <>
inline constexpr bool print_as_record<rules::BreakpointResponseSnapshot> = true;
template <>
inline constexpr bool print_as_record<rules::BreakpointRedirectContext> = true;
template <>
inline constexpr bool print_as_record<core::breakpoint::BreakpointPatch> = true;
template <>
inline constexpr bool print_as_record<core::breakpoint::BreakpointHitEvent> = true;
template <>
inline constexpr bool print_as_record<core::breakpoint::BreakpointSkippedEvent> = true;
template <>
inline constexpr bool print_as_record<core::breakpoint::BreakpointResolvedEvent> = true;
}  // namespace vantrel::utils::debug

