// One place that turns operating-system, Asio and OpenSSL failures into I/O
// error text. The texts are the ones ProxyError's predicates look for, so every
// layer reports I/O failures through these functions.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "utils/error.hpp"

namespace vantrel::utils {

// A read that needed more bytes than the peer sent before closing.
inline constexpr std::string_view kEarlyEof = "early eof";
// A TLS peer closed the TCP connection without its close_notify alert.
inline constexpr std::string_view kMissingCloseNotify =
    "peer closed connection without sending TLS close_notify";

// "<system message> (os error N)" for an errno value. ECONNABORTED reads as a
// connection aborted, whatever the C library calls it.
std::string errno_text(int err);
// Text of an Asio/system/OpenSSL error code.
std::string io_error_text(const boost::system::error_code& ec);

inline ProxyError io_error(const boost::system::error_code& ec) { return ProxyError::io(io_error_text(ec)); }
inline ProxyError errno_error(int err) { return ProxyError::io(errno_text(err)); }
inline ProxyError early_eof() { return ProxyError::io(std::string(kEarlyEof)); }

}  // namespace vantrel::utils
