// Small pieces shared by the upstream proxy exchanges.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::net::detail {

// A failed step of an upstream proxy exchange: our words, then the stream
// error's description; the stream error's cause stays.
inline utils::ProxyError proxy_step_failed(std::string_view words, const utils::ProxyError& cause) {
  std::string text(words);
  text += cause.description();
  return utils::ProxyError::downstream_proxy_failed(std::move(text)).caused_by(cause);
}

// Asio parses addresses through a C string, so "1.2.3.4\0x" would read as
// 1.2.3.4: a text with a NUL byte is never an address literal.
inline bool may_be_address(std::string_view text) noexcept { return text.find('\0') == std::string_view::npos; }

}  // namespace vantrel::net::detail
