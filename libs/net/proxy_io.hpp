// Small pieces shared by the upstream proxy exchanges.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace vantrel::net::detail {

// The text of a stream error as it goes inside our own messages: the I/O text
// itself for Io errors, the display text otherwise.
inline std::string error_text(const utils::ProxyError& e) {
  return e.kind() == utils::ProxyError::Kind::Io ? e.text() : e.to_string();
}

}  // namespace vantrel::net::detail
