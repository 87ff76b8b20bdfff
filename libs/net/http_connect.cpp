#include "net/http_connect.hpp"

#include <algorithm>
#include <array>

#include "net/proxy_io.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace vantrel::net {

using utils::ProxyError;

std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> b) noexcept {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\r' && i + 3 < b.size() && b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n') return i + 4;
    if (b[i] == '\n' && i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
  }
  return std::nullopt;
}

std::string build_connect_request(const utils::HostPort& target, const std::optional<rules::ProxyAuth>& auth) {
  const std::string authority = target.authority();
  std::string out;
  out.reserve(64 + 2 * authority.size());
  out += "CONNECT ";
  out += authority;
  out += " HTTP/1.1\r\nHost: ";
  out += authority;
  out += "\r\n";
  if (auth) {
    out += "Proxy-Authorization: Basic ";
    out += utils::base64_encode(auth->username + ":" + auth->password);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

utils::Result<void> judge_connect_status(std::string_view line) {
  // HTTP/<version> SP 3DIGIT [SP reason]
  std::optional<int> code;
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp > 5 && line.size() >= sp + 4) {
      const auto digits = line.substr(sp + 1, 3);
      const bool ends = line.size() == sp + 4 || line[sp + 4] == ' ';
      if (ends && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
      }
    }
  }
  if (code && *code >= 200 && *code <= 299) return {};
  if (code && *code == 407) return utils::fail(ProxyError::downstream_auth_failed());
  return utils::fail(ProxyError::downstream_proxy_failed(fmt::format("CONNECT request failed: {}", utils::trim(line))));
}

namespace {

utils::Result<void> read_failed(const ProxyError& e) {
  return utils::fail(detail::proxy_step_failed("Failed to read CONNECT response: ", e));
}

utils::Result<void> closed() {
  return utils::fail(ProxyError::downstream_proxy_failed("Connection closed while reading CONNECT response"));
}

utils::Result<void> too_large() {
  return utils::fail(ProxyError::downstream_proxy_failed("CONNECT response too large"));
}

// Reads the head into buf and returns its length. Streams that can peek are
// read in as few pieces as arrive; the others one byte at a time.
utils::Awaitable<utils::Result<std::size_t>> read_reply_head(utils::EngineStream& stream,
                                                             std::array<std::uint8_t, kMaxConnectReplyHead + 1>& buf) {
  std::size_t len = 0;
  bool can_peek = true;
  while (true) {
    const std::span<std::uint8_t> room(buf.data() + len, buf.size() - len);
    std::size_t n = 0;
    if (can_peek) {
      auto peeked = co_await stream.peek(room);
      if (!peeked && len == 0 && stream.tls_details() != nullptr) {
        can_peek = false;  // TLS streams cannot peek
        continue;
      }
      if (!peeked) co_return std::unexpected(read_failed(peeked.error()).error());
      n = *peeked;
    } else {
      auto got = co_await stream.read_some(room.first(1));
      if (!got) co_return std::unexpected(read_failed(got.error()).error());
      n = *got;
    }
    if (n == 0) co_return std::unexpected(closed().error());

    const std::size_t from = len >= 3 ? len - 3 : 0;
    const auto end = find_head_end(std::span<const std::uint8_t>(buf.data() + from, len + n - from));
    const std::size_t take = end ? from + *end - len : n;
    if (can_peek) {
      // Consume exactly what belongs to the head; the rest stays for the tunnel.
      auto consumed = co_await stream.read_exact(std::span<std::uint8_t>(buf.data() + len, take));
      if (!consumed) co_return std::unexpected(read_failed(consumed.error()).error());
    }
    len += take;
    if (end) co_return len;
    if (len > kMaxConnectReplyHead) co_return std::unexpected(too_large().error());
  }
}

}  // namespace

utils::Awaitable<utils::Result<void>> send_http_connect(utils::EngineStream& stream,
                                                        const std::optional<rules::ProxyAuth>& auth,
                                                        const utils::HostPort& target) {
  const std::string_view target_host = target.host.text();
  // The host goes into the request line and a header: a CR, LF, space or other
  // control byte would let the target text write headers of its own.
  if (std::any_of(target_host.begin(), target_host.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
      })) {
    co_return utils::fail(
        ProxyError::downstream_proxy_failed("Invalid CONNECT target host: " + utils::debug_quote(target_host)));
  }
  const std::string request = build_connect_request(target, auth);
  auto written = co_await stream.write_all(request);
  if (!written) {
    co_return utils::fail(
        detail::proxy_step_failed("Failed to send CONNECT request: ", written.error()));
  }
  auto flushed = co_await stream.flush();
  if (!flushed) {
    co_return utils::fail(
        detail::proxy_step_failed("Failed to flush CONNECT request: ", flushed.error()));
  }

  std::array<std::uint8_t, kMaxConnectReplyHead + 1> buf;
  auto head_len = co_await read_reply_head(stream, buf);
  if (!head_len) co_return utils::fail(std::move(head_len.error()));

  const std::string head = utils::utf8_lossy(std::string_view(reinterpret_cast<const char*>(buf.data()), *head_len));
  std::string_view status_line = head;
  if (auto lf = status_line.find('\n'); lf != std::string_view::npos) status_line = status_line.substr(0, lf);
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  co_return judge_connect_status(status_line);
}

}  // namespace vantrel::net
