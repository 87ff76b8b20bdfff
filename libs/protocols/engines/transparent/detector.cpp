#include "protocols/engines/transparent/detector.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/timeout.hpp"

namespace vantrel::protocols::transparent {

namespace {

const auto& detector_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::transparent::detector");
  return log;
}

// Each with its blank: "GET/" is not HTTP. The letters compare as ASCII in
// any case, as the HTTP/1 engine compares methods: a client that writes
// "connect " reaches the engine, which answers it, instead of being closed.
constexpr std::array<std::string_view, 9> kMethodTokens = {
    "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "PATCH ", "OPTIONS ", "CONNECT ", "TRACE ",
};

bool starts_with_method(std::span<const std::uint8_t> bytes) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::ranges::any_of(kMethodTokens, [text](std::string_view token) {
    return text.size() >= token.size() && utils::eq_ignore_ascii_case(text.substr(0, token.size()), token);
  });
}

// Shorter than a method token they begin: a client writing in small pieces
// (a terminal, a byte-at-a-time writer) has not yet said what it speaks.
bool may_become_method(std::span<const std::uint8_t> bytes) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return !text.empty() && std::ranges::any_of(kMethodTokens, [text](std::string_view token) {
    return text.size() < token.size() && utils::eq_ignore_ascii_case(token.substr(0, text.size()), text);
  });
}

namespace asio = boost::asio;

// More than `have` bytes wait in the receive queue, or the peer ended or broke
// the connection. Never blocks.
bool more_than(asio::ip::tcp::socket& socket, std::size_t have) {
  pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  boost::system::error_code ec;
  const std::size_t queued = socket.available(ec);
  return ec || queued > have;
}

// Raises the socket's receive low-water mark for as long as it lives: a
// socket holding fewer bytes than the mark is not readable, so a wait for
// readiness wakes only when more bytes came (or the peer ended).
class LowWaterMark {
 public:
  LowWaterMark(asio::ip::tcp::socket& socket, std::size_t bytes) : fd_(socket.native_handle()) {
    const int mark = static_cast<int>(bytes);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
  }
  ~LowWaterMark() {
    // Back to the default, or a later read for fewer bytes would never wake.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  LowWaterMark(const LowWaterMark&) = delete;
  LowWaterMark& operator=(const LowWaterMark&) = delete;

 private:
  int fd_;
};

// Completes once more_than(socket, have) holds. A readiness left from the
// bytes already there may wake a wait once more, hence the loop; bytes that
// came between the check and the wait being queued are caught by the check
// made once it is queued.
asio::awaitable<void> more_bytes_arrive(asio::ip::tcp::socket& socket, std::size_t have) {
  const LowWaterMark mark(socket, have + 1);
  while (!more_than(socket, have)) {
    boost::system::error_code ec;
    bool seen_already = false;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto start = [&socket, &seen_already, have](auto handler) {
      socket.async_wait(asio::socket_base::wait_read, std::move(handler));
      if (more_than(socket, have)) {
        seen_already = true;
        socket.cancel();
      }
    };
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
    // Cancelled from outside (the time limit), or the socket failed.
    if (ec && !seen_already) co_return;
  }
}

}  // namespace

DetectedProtocol classify_protocol_bytes(std::span<const std::uint8_t> bytes) noexcept {
  const auto& log = detector_log();
  if (bytes.empty()) return DetectedProtocol::Unknown;
  if (bytes[0] == 0x05) {
    VANTREL_LOG_TRACE(log, "Detected SOCKS5 protocol (version 0x05)");
    return DetectedProtocol::Socks5;
  }
  if (bytes[0] == 0x16) {
    VANTREL_LOG_TRACE(log, "Detected TLS protocol (ClientHello 0x16)");
    return DetectedProtocol::Tls;
  }
  if (bytes.size() >= 4 && starts_with_method(bytes)) {
    VANTREL_LOG_TRACE(log, "Detected HTTP/1.1 protocol (HTTP method)");
    return DetectedProtocol::Http1;
  }
  VANTREL_LOG_TRACE(log, "Unknown protocol detected, will use raw TCP tunneling");
  return DetectedProtocol::Unknown;
}

utils::Awaitable<utils::Result<DetectedProtocol>> detect_stream_protocol(utils::EngineStream& stream,
                                                                         std::chrono::milliseconds limit) {
  const auto& log = detector_log();
  const auto until = std::chrono::steady_clock::now() + limit;
  std::array<std::uint8_t, kDetectionPeekSize> buf{};
  // Most clients have sent their first bytes by now: take them without the
  // timer. The peek itself would wait for a silent client for ever.
  std::optional<utils::Result<std::size_t>> peeked = stream.try_peek(buf);
  if (!peeked) {
    stream.expires_after(limit);
    peeked = co_await stream.peek(buf);
    stream.expires_never();
  }
  if (!*peeked && peeked->error().is_timeout()) {
    VANTREL_LOG_WARN(log, "Failed to peek stream for protocol detection: no data within {} ms", limit.count());
    // Typed, so a caller can tell a silent client from one that went away.
    co_return utils::fail(utils::ProxyError::protocol_detection_failed().with_cause(utils::ErrorCause::timed_out));
  }
  if (!*peeked) {
    VANTREL_LOG_WARN(log, "Failed to peek stream for protocol detection: {}", peeked->error().description());
    co_return utils::fail(utils::ProxyError::protocol_detection_failed());
  }
  std::size_t n = std::min(**peeked, buf.size());
  if (n == 0) {
    VANTREL_LOG_WARN(log, "No data available for protocol detection");
    co_return utils::fail(utils::ProxyError::protocol_detection_failed());
  }
  // The start of a method word: wait, within the limit, for the bytes that
  // decide. Only a plain TCP stream can tell when more have come.
  while (n < buf.size() && may_become_method({buf.data(), n})) {
    utils::TcpStream* tcp = stream.plain_tcp();
    const auto left = until - std::chrono::steady_clock::now();
    if (tcp == nullptr || left <= std::chrono::steady_clock::duration::zero()) break;
    const bool arrived = co_await utils::with_timeout(more_bytes_arrive(*tcp->tcp_socket(), n), left);
    if (!arrived) break;
    const std::optional<utils::Result<std::size_t>> again = stream.try_peek(buf);
    // Ended or broken after its first bytes: those are all there is to judge.
    if (!again || !*again || **again <= n) break;
    n = std::min(**again, buf.size());
  }
  const std::span<const std::uint8_t> head(buf.data(), n);
  VANTREL_LOG_TRACE(log, "Protocol detection: peeked {} bytes: [{:02x}]", n,
                    fmt::join(head.first(std::min<std::size_t>(n, 8)), ", "));
  const DetectedProtocol protocol = classify_protocol_bytes(head);
  VANTREL_LOG_DEBUG(log, "Detected protocol: {} (from {} bytes)", core::display_name(protocol), n);
  co_return protocol;
}

}  // namespace vantrel::protocols::transparent
