#include "utils/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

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
