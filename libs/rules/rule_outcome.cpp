#include "rules/rule_outcome.hpp"

#include <type_traits>

namespace vantrel::rules {

namespace {

std::string_view forward_kind_name(const ForwardAction& action) noexcept {
  constexpr std::string_view kNames[] = {"forward_to_url",  "map_local",        "return_content",
                                         "forward_reject",  "forward_throttle", "forward_continue"};
  return kNames[action.index()];
}

}  // namespace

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
