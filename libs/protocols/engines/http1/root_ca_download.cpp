#include "protocols/engines/http1/root_ca_download.hpp"

#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

const std::shared_ptr<spdlog::logger>& download_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::http1::handlers::download_rootca");
  return log;
}

// Without a certificate manager there is nothing to install: the client is
// told so plainly instead of being handed an empty file.
constexpr std::string_view kNoRootBody = "Certificate manager not available";

// The name goes inside a quoted header value, so every byte that could end
// the quote or the line, or that the header check refuses, is ruled out.
bool fits_quoted_value(std::string_view name) noexcept {
  if (!utils::is_valid_utf8(name)) return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string certificate_head(std::size_t length) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/x-x509-ca-cert\r\n"
      "Content-Disposition: attachment; filename=\"Vantrel-RootCA-{}.crt\"\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n",
      computer_name(), length);
}

std::string missing_root_head() {
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n",
      kNoRootBody.size());
}

}  // namespace

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  if (!fits_quoted_value(name)) return {};
  return name;
}

boost::asio::awaitable<void> download_root_ca(utils::EngineStream& client, std::string_view connection_id,
                                              std::optional<std::string> root_ca_pem) {
  VANTREL_LOG_DEBUG(download_log(), "Connection {}: Serving Root CA certificate", connection_id);

  const bool have_root = root_ca_pem.has_value();
  const std::string_view body = have_root ? std::string_view(*root_ca_pem) : kNoRootBody;
  const std::string head = have_root ? certificate_head(body.size()) : missing_root_head();

  // The body goes out even when the head failed: the write itself then tells
  // whether the client is still there.
  auto head_sent = co_await client.write_all(head);
  if (!head_sent) {
    VANTREL_LOG_WARN(download_log(), "Failed to send Root CA response headers: {}", head_sent.error().text());
  }
  auto body_sent = co_await client.write_all(body);
  if (!body_sent) {
    VANTREL_LOG_WARN(download_log(), "Failed to send Root CA certificate: {}", body_sent.error().text());
  } else if (have_root) {
    VANTREL_LOG_INFO(download_log(), "Connection {}: Root CA certificate sent successfully", connection_id);
  }
}

}  // namespace vantrel::protocols::http1
