// The onboarding's proof that the proxy works: one GET of a URL of the user's
// choice through the proxy at a given address, made in-process by the request
// sender under a deadline, reported in the shape of a command-line transfer
// tool's run. Failures come back inside the result, never as a command error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/http_client.hpp"
#include "api/launcher_params.hpp"
#include "api/results.hpp"
#include "api/type_docs.hpp"
#include "utils/json/record.hpp"
#include "utils/stream.hpp"

namespace vantrel::app::api::launch {

struct OnboardingCurlResult {
  bool success = false;
  // 0 when a response came back.
  std::optional<std::int32_t> exit_code;
  // The response body, trimmed; none when nothing is left.
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<std::string> error;
  friend bool operator==(const OnboardingCurlResult&, const OnboardingCurlResult&) = default;
};
constexpr auto describe(json::Tag<OnboardingCurlResult>) {
  using R = OnboardingCurlResult;
  return json::record<R>("OnboardingCurlResult", json::required("success", &R::success),
                         json::required("exit_code", &R::exit_code), json::required("stdout", &R::stdout_text),
                         json::required("stderr", &R::stderr_text), json::required("error", &R::error));
}

// The deadline when the caller gives none.
inline constexpr std::uint16_t kDefaultOnboardingTimeoutSecs = 15;

utils::Awaitable<CommandResult<OnboardingCurlResult>> run_onboarding_curl(OnboardingCurlParams params);
// The same with the sender's limits and folders of the caller's choice.
utils::Awaitable<OnboardingCurlResult> run_onboarding_request(OnboardingCurlParams params,
                                                              http_client::SenderOptions options);

}  // namespace vantrel::app::api::launch

namespace vantrel::app::api {

template <>
struct TypeDocs<launch::OnboardingCurlParams> {
  static constexpr std::string_view text = "Onboarding curl execution parameters";
  static constexpr FieldDoc fields[] = {
      {"host", "Proxy host"},
      {"port", "Proxy port"},
      {"url", "URL to request"},
      {"timeout_secs", "Optional timeout in seconds"},
  };
};

template <>
struct TypeDocs<launch::OnboardingCurlResult> {
  static constexpr std::string_view text = "Result of executing onboarding curl";
};

}  // namespace vantrel::app::api
