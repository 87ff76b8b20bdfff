#include "support/websocket_origin.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vantrel::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kLargestFrame = 0xffff;
constexpr std::array<unsigned char, 4> kMask{0x37, 0xfa, 0x21, 0x3d};
constexpr std::uint8_t kClose = 0x8;

std::string frame(std::uint8_t opcode, std::string_view payload, bool masked) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char mask_bit = masked ? 0x80 : 0x00;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  if (!masked) return out.append(payload);
  out.append(reinterpret_cast<const char*>(kMask.data()), kMask.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ kMask[i % 4]));
  }
  return out;
}

// Takes `n` bytes off the front of `pending`, reading more from `s` as needed.
asio::awaitable<bool> take(tcp::socket& s, std::string& pending, std::size_t n, std::string& out) {
  while (pending.size() < n) {
    std::array<char, 4096> buf{};
    auto [ec, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    pending.append(buf.data(), got);
  }
  out = pending.substr(0, n);
  pending.erase(0, n);
  co_return true;
}

}  // namespace

std::string masked_frame(std::uint8_t opcode, std::string_view payload) { return frame(opcode, payload, true); }
std::string unmasked_frame(std::uint8_t opcode, std::string_view payload) { return frame(opcode, payload, false); }

WebSocketEchoOrigin::WebSocketEchoOrigin() : server_([this](tcp::socket s) { return serve(std::move(s)); }) {}

std::vector<std::string> WebSocketEchoOrigin::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

asio::awaitable<void> WebSocketEchoOrigin::serve(tcp::socket s) {
  std::string pending;
  std::array<char, 4096> buf{};
  std::size_t end = std::string::npos;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    auto [ec, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    pending.append(buf.data(), got);
  }
  {
    std::lock_guard lock(mutex_);
    handshakes_.push_back(pending.substr(0, end + 4));
  }
  pending.erase(0, end + 4);
  // The accept value of RFC 6455's sample key; the tests' clients send that key.
  const std::string_view switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  auto [wrote, n] = co_await asio::async_write(s, asio::buffer(switched), asio::as_tuple(asio::use_awaitable));
  if (wrote) co_return;
  for (;;) {
    std::string head;
    if (!co_await take(s, pending, 2, head)) break;
    const auto opcode = static_cast<std::uint8_t>(static_cast<unsigned char>(head[0]) & 0x0f);
    const bool masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
    std::size_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    if (length == 127) break;
    if (length == 126) {
      std::string ext;
      if (!co_await take(s, pending, 2, ext)) break;
      length = (std::size_t{static_cast<unsigned char>(ext[0])} << 8) | static_cast<unsigned char>(ext[1]);
    }
    if (length > kLargestFrame) break;
    std::string mask;
    if (masked && !co_await take(s, pending, 4, mask)) break;
    std::string payload;
    if (!co_await take(s, pending, length, payload)) break;
    for (std::size_t i = 0; masked && i < payload.size(); ++i) {
      payload[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ static_cast<unsigned char>(mask[i % 4]));
    }
    const std::string echoed = unmasked_frame(opcode, payload);
    auto [failed, sent] = co_await asio::async_write(s, asio::buffer(echoed), asio::as_tuple(asio::use_awaitable));
    if (failed || opcode == kClose) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  s.close(ignored);
}

}  // namespace vantrel::test
