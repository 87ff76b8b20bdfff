#include "utils/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vantrel::utils {

std::string errno_text(int err) {
  std::string message;
  switch (err) {
    // glibc says "Software caused connection abort", which no reader of the
    // text would recognise as a peer going away.
    case ECONNABORTED: message = "Connection aborted"; break;
    default: {
      char buf[256];
      message = ::strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
    }
  }
  return fmt::format("{} (os error {})", message, err);
}

ErrorCause errno_cause(int err) noexcept {
  switch (err) {
    case 0: return ErrorCause::none;
    case ECONNRESET: return ErrorCause::reset;
    case ECONNABORTED: return ErrorCause::aborted;
    case EPIPE: return ErrorCause::broken_pipe;
    case ECANCELED: return ErrorCause::cancelled;
    case ECONNREFUSED: return ErrorCause::refused;
    case ENETUNREACH: return ErrorCause::network_unreachable;
    case EHOSTUNREACH: return ErrorCause::host_unreachable;
    default: return ErrorCause::other_io;
  }
}

ErrorCause io_error_cause(const boost::system::error_code& ec) noexcept {
  if (!ec) return ErrorCause::none;
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) {
    return errno_cause(ec.value());
  }
  if (ec == boost::asio::error::eof) return ErrorCause::end_of_stream;
  if (ec == boost::asio::ssl::error::stream_truncated) return ErrorCause::missing_close_notify;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (cat == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return ErrorCause::missing_close_notify;
  }
#endif
  return ErrorCause::other_io;
}

std::string io_error_text(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) {
    return errno_text(ec.value());
  }
  if (ec == boost::asio::error::eof) return std::string(kEarlyEof);
  if (ec == boost::asio::ssl::error::stream_truncated) return std::string(kMissingCloseNotify);
  if (cat == boost::asio::error::get_ssl_category()) {
    // OpenSSL packs library and reason into the value; its reason string is the
    // useful part ("certificate verify failed").
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  return ec.message();
}

}  // namespace vantrel::utils
