// One place that turns operating-system, Asio and OpenSSL failures into I/O
// error text. The texts are the ones ProxyError's predicates look for, so every
// layer reports I/O failures through these functions.
#pragma once

#include <cerrno>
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

// The cause an errno value or an Asio/system/OpenSSL error code stands for.
ErrorCause errno_cause(int err) noexcept;
ErrorCause io_error_cause(const boost::system::error_code& ec) noexcept;

// "<system message> (os error N)" for an errno value. ECONNABORTED reads as a
// connection aborted, whatever the C library calls it.
std::string errno_text(int err);
// Text of an Asio/system/OpenSSL error code.
std::string io_error_text(const boost::system::error_code& ec);

// The one conversion of I/O failures into errors: Io with the text above and
// the matching cause.
inline ProxyError io_error(const boost::system::error_code& ec) {
  return ProxyError::io(io_error_text(ec)).with_cause(io_error_cause(ec));
}
inline ProxyError errno_error(int err) { return ProxyError::io(errno_text(err)).with_cause(errno_cause(err)); }
inline ProxyError early_eof() { return ProxyError::io(std::string(kEarlyEof)).with_cause(ErrorCause::end_of_stream); }
// What a stream operation ends with when the stream's deadline passed: it
// reads like ETIMEDOUT, and its cause tells it from the kernel's.
inline ProxyError deadline_passed() { return ProxyError::io(errno_text(ETIMEDOUT)).with_cause(ErrorCause::timed_out); }

}  // namespace vantrel::utils
