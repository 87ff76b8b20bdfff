// What the matched rules of one request ask the protocol engines to do: the
// terminal decision, the request- and response-stage work, the modification
// lists, speed limits, breakpoints and the DNS, map-local and forward choices.
// Rule application fills one outcome per matched rule and the rule pass folds
// them into one per request. What an engine keeps beside it for the exchange
// (snapshots, capture settings, the response source) is its own record.
// Everything here is a copy: nothing refers back to the engine's rule list.
// Header maps are the engines' own container, filled in the rule map's order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/breakpoint_records.hpp"
#include "rules/forward_config.hpp"
#include "rules/proxy.hpp"
#include "rules/request_context.hpp"
#include "rules/speed_limits.hpp"
#include "utils/debug_format.hpp"
#include "utils/header_map.hpp"

namespace vantrel::rules {

// A breakpoint's hold in seconds: absent gives the default, a given value is
// held within the bounds.
inline constexpr std::uint16_t kDefaultBreakpointTimeoutSec = 60;
inline constexpr std::uint16_t kMinBreakpointTimeoutSec = 30;
inline constexpr std::uint16_t kMaxBreakpointTimeoutSec = 120;

// A breakpoint as the engines pause on it, with its defaults and bounds applied.
struct BreakpointSpec {
  std::string rule_id;
  std::optional<std::string> action_id;
  std::optional<std::string> rule_description;
  std::optional<BreakpointConditionGroup> condition;
  std::int32_t priority = 0;
  std::uint16_t timeout_sec = 0;
  BreakpointMode mode = BreakpointMode::Request;
  friend bool operator==(const BreakpointSpec&, const BreakpointSpec&) = default;
};

namespace forward_action {
struct ForwardToUrl {
  std::string url;
  bool follow_redirects = false;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> protocol;
  friend bool operator==(const ForwardToUrl&, const ForwardToUrl&) = default;
};
struct MapLocal {
  std::string file_path;
  std::optional<std::string> content_type;
  std::uint16_t status_code = 0;
  std::optional<std::uint16_t> missing_status_code;
  std::optional<utils::HeaderMap> headers;
  // The mapped directory `file_path` was joined onto (a directory mapping
  // only): the reader keeps what it serves inside it, links resolved.
  std::optional<std::string> base_dir;
  friend bool operator==(const MapLocal&, const MapLocal&) = default;
};
struct ReturnContent {
  std::string content;
  std::optional<std::string> content_type;
  std::uint16_t status_code = 0;
  std::optional<utils::HeaderMap> headers;
  friend bool operator==(const ReturnContent&, const ReturnContent&) = default;
};
struct Reject {
  std::uint16_t status_code = 0;
  std::optional<std::string> body;
  RejectModeConfig mode = RejectModeConfig::Response;
  friend bool operator==(const Reject&, const Reject&) = default;
};
struct Throttle {
  ThrottleConfig config;
  friend bool operator==(const Throttle&, const Throttle&) = default;
};
struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
}  // namespace forward_action

struct ForwardAction : std::variant<forward_action::ForwardToUrl, forward_action::MapLocal,
                                    forward_action::ReturnContent, forward_action::Reject, forward_action::Throttle,
                                    forward_action::Continue> {
  using variant::variant;
  using ForwardToUrl = forward_action::ForwardToUrl;
  using MapLocal = forward_action::MapLocal;
  using ReturnContent = forward_action::ReturnContent;
  using Reject = forward_action::Reject;
  using Throttle = forward_action::Throttle;
  using Continue = forward_action::Continue;
};

namespace terminal_action {
// Answer or forward as the action says (return-content actions come this way).
struct Forward {
  ForwardAction action;
  friend bool operator==(const Forward&, const Forward&) = default;
};
// Refuse the request; rule application puts a forward_action::Reject here.
// Any other kind is held too: the trace names it "reject".
struct Reject {
  ForwardAction action;
  friend bool operator==(const Reject&, const Reject&) = default;
};
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};
// Named in traces; rule application does not produce it.
struct Breakpoint {
  friend bool operator==(const Breakpoint&, const Breakpoint&) = default;
};
// No terminal decision: forward normally.
struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
}  // namespace terminal_action

struct TerminalAction : std::variant<terminal_action::Forward, terminal_action::Reject, terminal_action::Offline,
                                     terminal_action::Breakpoint, terminal_action::Continue> {
  using variant::variant;
  using Forward = terminal_action::Forward;
  using Reject = terminal_action::Reject;
  using Offline = terminal_action::Offline;
  using Breakpoint = terminal_action::Breakpoint;
  using Continue = terminal_action::Continue;

  // The trace name: "map_local", "reject_response", "continue", ...
  std::string_view kind_name() const noexcept;
};

namespace request_stage {
using ForwardToUrl = forward_action::ForwardToUrl;
// The upstream proxy to chain through, made from a select_upstream_proxy action.
struct UpstreamProxy {
  DownstreamConfig config;
  friend bool operator==(const UpstreamProxy&, const UpstreamProxy&) = default;
};
struct Modify {
  std::vector<ModifyRequestOperationConfig> operations;
  friend bool operator==(const Modify&, const Modify&) = default;
};
struct Delay {
  DelayMsConfig delay_ms;
  friend bool operator==(const Delay&, const Delay&) = default;
};
struct Breakpoint {
  BreakpointSpec spec;
  friend bool operator==(const Breakpoint&, const Breakpoint&) = default;
};
// The forced address; absent keeps the default resolution order.
struct Dns {
  std::optional<std::string> ip;
  friend bool operator==(const Dns&, const Dns&) = default;
};
using Throttle = forward_action::Throttle;
}  // namespace request_stage

struct RequestStageAction
    : std::variant<request_stage::ForwardToUrl, request_stage::UpstreamProxy, request_stage::Modify,
                   request_stage::Delay, request_stage::Breakpoint, request_stage::Dns, request_stage::Throttle> {
  using variant::variant;
  using ForwardToUrl = request_stage::ForwardToUrl;
  using UpstreamProxy = request_stage::UpstreamProxy;
  using Modify = request_stage::Modify;
  using Delay = request_stage::Delay;
  using Breakpoint = request_stage::Breakpoint;
  using Dns = request_stage::Dns;
  using Throttle = request_stage::Throttle;
};

namespace response_stage {
// A local answer from a file or folder, produced at the response stage.
struct MapLocal {
  std::string file_path;
  std::optional<std::string> content_type;
  std::optional<utils::HeaderMap> headers;
  std::optional<std::uint16_t> missing_status_code;
  std::uint16_t status_code = 0;
  // As forward_action::MapLocal::base_dir.
  std::optional<std::string> base_dir;
  friend bool operator==(const MapLocal&, const MapLocal&) = default;
};
struct Modify {
  std::vector<ModifyResponseOperationConfig> operations;
  friend bool operator==(const Modify&, const Modify&) = default;
};
struct Breakpoint {
  BreakpointSpec spec;
  friend bool operator==(const Breakpoint&, const Breakpoint&) = default;
};
struct Delay {
  DelayMsConfig delay_ms;
  friend bool operator==(const Delay&, const Delay&) = default;
};
// A simulated offline network once the destination answered: the response
// never reaches the client, its connection (or stream) is cut instead.
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};
}  // namespace response_stage

struct ResponseStageAction : std::variant<response_stage::MapLocal, response_stage::Modify,
                                          response_stage::Breakpoint, response_stage::Delay, response_stage::Offline> {
  using variant::variant;
  using MapLocal = response_stage::MapLocal;
  using Modify = response_stage::Modify;
  using Breakpoint = response_stage::Breakpoint;
  using Delay = response_stage::Delay;
  using Offline = response_stage::Offline;
};

// The response-stage work a response filter can guard: every kind but the
// local answer, which replaces the response the filter would look at.
struct DeferredResponseAction : std::variant<response_stage::Modify, response_stage::Breakpoint,
                                             response_stage::Delay, response_stage::Offline> {
  using variant::variant;
  using Modify = response_stage::Modify;
  using Breakpoint = response_stage::Breakpoint;
  using Delay = response_stage::Delay;
  using Offline = response_stage::Offline;
};

// Response-stage work of a rule whose response filter decides, once the
// response is known, whether `actions` run (always, when there is no filter).
struct DeferredResponseRule {
  std::string rule_id;
  std::vector<DeferredResponseAction> actions;
  std::string rule_description;
  std::optional<ResponseFilterConfig> response_filter;
  friend bool operator==(const DeferredResponseRule&, const DeferredResponseRule&) = default;
};

// Starts empty: every list empty, every optional absent.
struct RuleApplyOutcome {
  // Bandwidth limits of throttle-mode rate limits.
  std::optional<ThrottleConfig> throttle;
  // Absent only before a rule was applied; an applied rule with no terminal
  // action leaves Continue.
  std::optional<TerminalAction> terminal;
  // One inner list per applied modify action, its operations in order.
  std::vector<std::vector<ModifyRequestOperationConfig>> request_modifications;
  std::vector<std::vector<ModifyResponseOperationConfig>> response_modifications;
  // Every breakpoint action of the matched rules, whatever its mode.
  std::vector<BreakpointSpec> breakpoints;
  std::vector<RequestStageAction> request_actions;
  // Response-stage work that runs for every response, in pipeline order.
  std::vector<ResponseStageAction> response_actions;
  std::vector<DeferredResponseRule> deferred_response_rules;
  // The address a dns_resolve action forces for the destination host.
  std::optional<std::string> dns_override;
  // The local answer the response stage produces in place of the upstream
  // response (the HTTP/1 layer's pending response action).
  std::optional<response_stage::MapLocal> map_local;
  // The service the request goes to instead.
  std::optional<forward_action::ForwardToUrl> forward_to_url;

  // Whether a local file or directory answers the request: `map_local` is set,
  // or a MapLocal sits among the response-stage work.
  bool has_map_local() const noexcept;

  friend bool operator==(const RuleApplyOutcome&, const RuleApplyOutcome&) = default;
};

// The debug notation of log lines, fields in declaration order (a local
// answer's base_dir is left out): `Forward(ReturnContent { content: "hi",
// content_type: None, status_code: 200, headers: None })`, `Reject(Reject {
// status_code: 403, body: None, mode: Response })`, `Offline`, `Continue`.
void debug_fmt(utils::debug::Formatter& f, const ThrottleConfig& v);
void debug_fmt(utils::debug::Formatter& f, const ForwardAction& v);
void debug_fmt(utils::debug::Formatter& f, const TerminalAction& v);

// Copies of a modify action's operations, in order (the form the modification
// lists and Modify stage actions hold).
std::vector<ModifyRequestOperationConfig> collect_request_operations(
    std::span<const ModifyRequestOperationConfig> operations);
std::vector<ModifyResponseOperationConfig> collect_response_operations(
    std::span<const ModifyResponseOperationConfig> operations);

}  // namespace vantrel::rules
