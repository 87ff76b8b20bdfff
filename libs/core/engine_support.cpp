#include "core/engine_support.hpp"

#include <array>
#include <cstddef>

namespace vantrel::core {

namespace {

template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view("Unknown");
}

utils::Result<void> connect_reply_error(utils::Result<void> outcome, std::string_view prefix) {
  if (outcome) return {};
  // Only the I/O error's own description survives into the reply texts.
  std::string text(prefix);
  text += outcome.error().description();
  return utils::fail(utils::ProxyError::connection_failed(std::move(text)).caused_by(outcome.error()));
}

}  // namespace

std::string_view debug_name(SessionPhase phase) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"ConnectTunnel", "TlsHandshake", "HttpRequest"};
  return name_of(kNames, phase);
}

std::string_view debug_name(DnsSource source) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"SystemResolver", "GlobalConfig", "Rule"};
  return name_of(kNames, source);
}

utils::Result<std::string> require_reason_phrase(std::optional<std::string> phrase) {
  if (!phrase) return utils::fail(utils::ProxyError::invalid_http_response("Missing reason phrase"));
  return std::move(*phrase);
}

utils::ProxyError tcp_stream_missing() { return utils::ProxyError::internal("TCP stream missing in ProxyContext"); }

std::string reject_reason_or_default(std::optional<std::string> reason) {
  if (reason) return std::move(*reason);
  return "Request rejected with network error";
}

utils::Result<void> connect_reply_send_error(utils::Result<void> outcome) {
  return connect_reply_error(std::move(outcome), "发送 CONNECT 响应失败: ");
}

utils::Result<void> connect_reply_flush_error(utils::Result<void> outcome) {
  return connect_reply_error(std::move(outcome), "刷新 CONNECT 响应失败: ");
}

SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint) {
  return SocketAddr{endpoint.address().to_string(), endpoint.port()};
}

std::optional<std::string> to_string_opt(const std::optional<boost::asio::ip::tcp::endpoint>& addr) {
  if (!addr) return std::nullopt;
  return to_socket_addr(*addr).to_string();
}

std::optional<std::string> auth_scheme_label(const std::optional<rules::ProxyAuth>& auth) {
  if (!auth) return std::nullopt;
  return "basic";
}

}  // namespace vantrel::core
