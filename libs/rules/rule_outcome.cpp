#include "rules/rule_outcome.hpp"

#include <algorithm>
#include <type_traits>

#include "rules/rule_debug.hpp"

namespace vantrel::rules {

namespace {

std::string_view forward_kind_name(const ForwardAction& action) noexcept {
  constexpr std::string_view kNames[] = {"forward_to_url",  "map_local",        "return_content",
                                         "forward_reject",  "forward_throttle", "forward_continue"};
  return kNames[action.index()];
}

// A header map of a local answer, `Some({"X-A": "1"})` or `None`.
struct HeadersDebug {
  const std::optional<utils::HeaderMap>& headers;
};

void debug_fmt(utils::debug::Formatter& f, const HeadersDebug& h) {
  if (!h.headers) {
    f.raw("None");
    return;
  }
  f.raw("Some(");
  auto map = f.debug_map();
  for (const auto& [name, value] : *h.headers) map.entry(name, value);
  map.finish();
  f.raw(")");
}

}  // namespace

bool RuleApplyOutcome::has_map_local() const noexcept {
  const auto is_local = [](const ResponseStageAction& a) {
    return std::holds_alternative<ResponseStageAction::MapLocal>(a);
  };
  return map_local.has_value() || std::any_of(response_actions.begin(), response_actions.end(), is_local);
}

void debug_fmt(utils::debug::Formatter& f, const ThrottleConfig& v) {
  f.debug_struct("ThrottleConfig")
      .field("request_kbps", v.request_kbps)
      .field("request_burst_kbps", v.request_burst_kbps)
      .field("response_kbps", v.response_kbps)
      .field("response_burst_kbps", v.response_burst_kbps)
      .finish();
}

void debug_fmt(utils::debug::Formatter& f, const ForwardAction& v) {
  std::visit(
      [&f](const auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ForwardAction::ForwardToUrl>) {
          f.debug_struct("ForwardToUrl")
              .field("url", a.url)
              .field("follow_redirects", a.follow_redirects)
              .field("timeout_ms", a.timeout_ms)
              .field("protocol", a.protocol)
              .finish();
        } else if constexpr (std::is_same_v<A, ForwardAction::MapLocal>) {
          f.debug_struct("MapLocal")
              .field("file_path", a.file_path)
              .field("content_type", a.content_type)
              .field("status_code", a.status_code)
              .field("missing_status_code", a.missing_status_code)
              .field("headers", HeadersDebug{a.headers})
              .finish();
        } else if constexpr (std::is_same_v<A, ForwardAction::ReturnContent>) {
          f.debug_struct("ReturnContent")
              .field("content", a.content)
              .field("content_type", a.content_type)
              .field("status_code", a.status_code)
              .field("headers", HeadersDebug{a.headers})
              .finish();
        } else if constexpr (std::is_same_v<A, ForwardAction::Reject>) {
          f.debug_struct("Reject")
              .field("status_code", a.status_code)
              .field("body", a.body)
              .field("mode", a.mode)
              .finish();
        } else if constexpr (std::is_same_v<A, ForwardAction::Throttle>) {
          f.debug_struct("Throttle").field("config", a.config).finish();
        } else {
          f.raw("Continue");
        }
      },
      v);
}

void debug_fmt(utils::debug::Formatter& f, const TerminalAction& v) {
  std::visit(
      [&f](const auto& t) {
        using T = std::remove_cvref_t<decltype(t)>;
        if constexpr (std::is_same_v<T, TerminalAction::Forward>) {
          f.debug_tuple("Forward").entry(t.action).finish();
        } else if constexpr (std::is_same_v<T, TerminalAction::Reject>) {
          f.debug_tuple("Reject").entry(t.action).finish();
        } else if constexpr (std::is_same_v<T, TerminalAction::Offline>) {
          f.raw("Offline");
        } else if constexpr (std::is_same_v<T, TerminalAction::Breakpoint>) {
          f.raw("Breakpoint");
        } else {
          f.raw("Continue");
        }
      },
      v);
}

std::string_view TerminalAction::kind_name() const noexcept {
  return std::visit(
      [](const auto& t) -> std::string_view {
        using T = std::remove_cvref_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Forward>) {
          return forward_kind_name(t.action);
        } else if constexpr (std::is_same_v<T, Reject>) {
          const auto* reject = std::get_if<ForwardAction::Reject>(&t.action);
          if (reject == nullptr) return "reject";
          return reject->mode == RejectModeConfig::Response ? "reject_response" : "reject_network_error";
        } else if constexpr (std::is_same_v<T, Offline>) {
          return "offline";
        } else if constexpr (std::is_same_v<T, Breakpoint>) {
          return "breakpoint";
        } else {
          return "continue";
        }
      },
      *this);
}

std::vector<ModifyRequestOperationConfig> collect_request_operations(
    std::span<const ModifyRequestOperationConfig> operations) {
  return {operations.begin(), operations.end()};
}

std::vector<ModifyResponseOperationConfig> collect_response_operations(
    std::span<const ModifyResponseOperationConfig> operations) {
  return {operations.begin(), operations.end()};
}

}  // namespace vantrel::rules
