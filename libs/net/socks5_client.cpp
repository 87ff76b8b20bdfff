#include "net/socks5_client.hpp"

#include <array>

#include <boost/asio/ip/address.hpp>

#include "net/proxy_io.hpp"

namespace vantrel::net {

using utils::ProxyError;

namespace {

std::unexpected<ProxyError> failed(std::string text) {
  return utils::fail(ProxyError::downstream_proxy_failed(std::move(text)));
}

std::string hex(std::uint8_t b) { return fmt::format("0x{:02x}", b); }

utils::Awaitable<utils::Result<void>> send(utils::EngineStream& stream, std::span<const std::uint8_t> bytes,
                                           std::string_view what) {
  auto written = co_await stream.write_all(bytes);
  if (!written) co_return utils::fail(detail::proxy_step_failed(fmt::format("Failed to send {}: ", what), written.error()));
  auto flushed = co_await stream.flush();
  if (!flushed) {
    co_return utils::fail(detail::proxy_step_failed(fmt::format("Failed to flush {}: ", what), flushed.error()));
  }
  co_return utils::Result<void>{};
}

}  // namespace

utils::Result<std::vector<std::uint8_t>> build_socks5_connect(const utils::HostPort& target) {
  const std::string_view host = target.host.text();
  const std::uint16_t port = target.port;
  std::vector<std::uint8_t> out = {0x05, 0x01, 0x00};
  const auto& address = target.host.address();
  if (target.host.kind() == utils::Host::Kind::Ipv4) {
    out.push_back(0x01);
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (target.host.kind() == utils::Host::Kind::Ipv6 && address.to_v6().scope_id() == 0 &&
             host.find('%') == std::string_view::npos) {
    out.push_back(0x04);
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    // The length is one byte; a longer name would be cut and misread by the proxy.
    if (host.size() > 255) return failed(fmt::format("SOCKS5 target host too long: {} bytes (at most 255)", host.size()));
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

utils::Awaitable<utils::Result<void>> read_proxy_reply(utils::EngineStream& stream, std::span<std::uint8_t> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = co_await stream.read_some(buf.subspan(have));
    if (!n) co_return utils::fail(detail::proxy_step_failed("Failed to read from stream: ", n.error()));
    if (*n == 0) co_return failed("Connection closed while reading from stream");
    have += *n;
  }
  co_return utils::Result<void>{};
}

namespace {

// RFC 1929: user name and password, each at most 255 bytes (checked before).
utils::Awaitable<utils::Result<void>> authenticate(utils::EngineStream& stream, const rules::ProxyAuth& auth) {
  std::vector<std::uint8_t> request;
  request.reserve(3 + auth.username.size() + auth.password.size());
  request.push_back(0x01);
  request.push_back(static_cast<std::uint8_t>(auth.username.size()));
  request.insert(request.end(), auth.username.begin(), auth.username.end());
  request.push_back(static_cast<std::uint8_t>(auth.password.size()));
  request.insert(request.end(), auth.password.begin(), auth.password.end());
  auto sent = co_await send(stream, request, "SOCKS5 auth request");
  if (!sent) co_return sent;
  std::array<std::uint8_t, 2> status{};
  auto read = co_await read_proxy_reply(stream, status);
  if (!read) co_return read;
  if (status[0] != 0x01) {
    co_return failed("Invalid SOCKS5 auth version in response: expected 0x01, got " + hex(status[0]));
  }
  if (status[1] != 0x00) co_return utils::fail(ProxyError::downstream_auth_failed());
  co_return utils::Result<void>{};
}

// The CONNECT reply: its first 4 bytes are checked before the rest is read.
utils::Awaitable<utils::Result<void>> read_connect_reply(utils::EngineStream& stream) {
  // 4 + at most 1 + 255 + 2 bytes.
  std::array<std::uint8_t, 262> reply{};
  auto head = co_await read_proxy_reply(stream, std::span(reply.data(), 4));
  if (!head) co_return head;
  if (reply[0] != 0x05) {
    co_return failed("Invalid SOCKS5 version in CONNECT response: expected 0x05, got " + hex(reply[0]));
  }
  if (reply[1] != 0x00) co_return failed("SOCKS5 CONNECT failed with reply code: " + hex(reply[1]));
  std::size_t have = 4;
  std::size_t total = 0;
  switch (reply[3]) {
    case 0x01: total = 10; break;
    case 0x04: total = 22; break;
    case 0x03: {
      auto len = co_await read_proxy_reply(stream, std::span(reply.data() + 4, 1));
      if (!len) co_return len;
      have = 5;
      total = static_cast<std::size_t>(reply[4]) + 7;
      break;
    }
    default: co_return failed("Unknown address type in SOCKS5 response: " + hex(reply[3]));
  }
  co_return co_await read_proxy_reply(stream, std::span(reply.data() + have, total - have));
}

}  // namespace

utils::Awaitable<utils::Result<void>> socks5_handshake(utils::EngineStream& stream,
                                                       const std::optional<rules::ProxyAuth>& auth,
                                                       const utils::HostPort& target) {
  // Everything that cannot be encoded is refused before a byte is sent.
  auto connect = build_socks5_connect(target);
  if (!connect) co_return utils::fail(std::move(connect.error()));
  if (auth && (auth->username.size() > 255 || auth->password.size() > 255)) {
    co_return failed("SOCKS5 username and password must be at most 255 bytes each");
  }

  const std::array<std::uint8_t, 4> greeting = {0x05, static_cast<std::uint8_t>(auth ? 2 : 1), 0x00, 0x02};
  auto greeted = co_await send(stream, std::span(greeting.data(), auth ? 4 : 3), "SOCKS5 greeting");
  if (!greeted) co_return greeted;

  std::array<std::uint8_t, 2> selection{};
  auto selected = co_await read_proxy_reply(stream, selection);
  if (!selected) co_return selected;
  if (selection[0] != 0x05) {
    co_return failed("Invalid SOCKS5 version in response: expected 0x05, got " + hex(selection[0]));
  }
  if (selection[1] == 0xFF) co_return utils::fail(ProxyError::downstream_auth_failed());
  if (selection[1] == 0x02 && !auth) co_return failed("Proxy requires authentication but no credentials provided");
  if (selection[1] != 0x00 && selection[1] != 0x02) {
    co_return failed("Unknown auth method selected: " + hex(selection[1]));
  }
  if (selection[1] == 0x02) {
    auto authed = co_await authenticate(stream, *auth);
    if (!authed) co_return authed;
  }

  auto sent = co_await send(stream, *connect, "SOCKS5 CONNECT");
  if (!sent) co_return sent;
  co_return co_await read_connect_reply(stream);
}

}  // namespace vantrel::net
