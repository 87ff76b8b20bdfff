// Small pieces shared by the upstream proxy exchanges.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::net::detail {

// The text of a stream error as it goes inside our own messages: the I/O text
// itself for Io errors, the display text otherwise.
inline std::string error_text(const utils::ProxyError& e) {
  return e.kind() == utils::ProxyError::Kind::Io ? e.text() : e.to_string();
}

// Asio parses addresses through a C string, so "1.2.3.4\0x" would read as
// 1.2.3.4: a text with a NUL byte is never an address literal.
inline bool may_be_address(std::string_view text) noexcept { return text.find('\0') == std::string_view::npos; }

}  // namespace vantrel::net::detail
