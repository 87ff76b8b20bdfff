#pragma once
// Responses the proxy makes itself when a rule answers a request: returned
// content, local files, rejections, the simulated offline reply and the
// failure and abort replies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/header_map.hpp"

namespace vantrel::protocols::shared {

struct SyntheticResponse {
  // Sent unchanged.
  std::vector<std::uint8_t> body;
  // Written as separate Set-Cookie lines.
  std::vector<std::string> set_cookies;
  // The failure text reported with the session; absent for successful answers.
  std::optional<std::string> error_message;
  // Exact names, written in map order; the builders put the framing fields here.
  utils::HeaderMap headers;
  std::uint16_t status_code = 200;
  // A failure answer (missing local path, reject, offline, failure replies).
  bool is_error = false;

  friend bool operator==(const SyntheticResponse&, const SyntheticResponse&) = default;
};

}  // namespace vantrel::protocols::shared
