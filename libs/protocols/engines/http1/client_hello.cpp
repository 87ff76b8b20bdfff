#include "protocols/engines/http1/client_hello.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "utils/log.hpp"
#include "utils/sni.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using utils::Awaitable;
using utils::ProxyError;
using utils::Result;

constexpr std::size_t kPeekBufferSize = 4096;
// The content type of a TLS handshake record: the first byte of a ClientHello.
constexpr std::uint8_t kHandshakeRecord = 0x16;
constexpr std::chrono::milliseconds kSniWait{800};
// Streams that cannot wait for more bytes than they hold are looked at again
// after this pause; only the time limit of the caller bounds the looking.
constexpr std::chrono::milliseconds kRepeekPause{5};

// The bytes a complete first record takes, as its header announces it; the
// bytes at hand when they are not a TLS handshake record (the parser then
// says what they are) or the header is not all there yet.
std::size_t announced_size(std::span<const std::uint8_t> bytes) noexcept {
  constexpr std::size_t kHeader = 5;
  if (bytes.empty() || bytes[0] != kHandshakeRecord) return bytes.size();
  if (bytes.size() < kHeader) return kHeader;
  const std::size_t length = (std::size_t{bytes[3]} << 8) | bytes[4];
  return std::min(kHeader + length, kPeekBufferSize);
}

// While it lives, the socket reports readable only once `bytes` are queued,
// so one readiness wait covers the rest of a ClientHello split over segments.
class ReceiveLowWater {
 public:
  ReceiveLowWater(asio::ip::tcp::socket& socket, std::size_t bytes) : socket_(socket) {
    const int value = static_cast<int>(bytes);
    set_ = ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
  }
  ~ReceiveLowWater() {
    if (!set_) return;
    const int one = 1;
    (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  ReceiveLowWater(const ReceiveLowWater&) = delete;
  ReceiveLowWater& operator=(const ReceiveLowWater&) = delete;
  bool set() const noexcept { return set_; }

 private:
  asio::ip::tcp::socket& socket_;
  bool set_ = false;
};

// A plain TCP client whose peeks reach the socket itself: a stream with bytes
// put back in front peeks those alone, so the socket says nothing of them.
utils::TcpStream* waitable_stream(utils::EngineStream& client) { return client.plain_tcp(); }

// All `want` bytes wait in the receive queue, or the peer ended or broke the
// connection. Never blocks.
bool queued_or_ended(asio::ip::tcp::socket& socket, std::size_t want) {
  pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  boost::system::error_code ec;
  const std::size_t queued = socket.available(ec);
  return ec || queued >= want;
}

// A pause before looking again.
Awaitable<void> pause_briefly(const utils::EngineStream::executor_type& executor) {
  boost::system::error_code ec;
  asio::steady_timer pause(executor, kRepeekPause);
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits until `want` bytes may be there. True when the socket itself said
// so (they are there, or the peer ended or failed, which the next peek
// shows); false after a plain pause on a stream that cannot tell, whose next
// peek then meets the deadline if it passed. A readiness is believed only
// once the receive queue holds the bytes: a wake-up may come with fewer (one
// left from the bytes already there), and the record would be cut short.
Awaitable<Result<bool>> wait_for_bytes(utils::EngineStream& client, std::size_t want) {
  if (utils::TcpStream* tcp = waitable_stream(client)) {
    ReceiveLowWater low_water(tcp->socket(), want);
    if (low_water.set()) {
      for (bool woke_early = false; !queued_or_ended(tcp->socket(), want); woke_early = true) {
        // A wake-up that brought too little is not taken at once again.
        if (woke_early) co_await pause_briefly(client.get_executor());
        auto readable = co_await tcp->wait_readable();
        if (!readable && readable.error().is_timeout()) co_return utils::fail(std::move(readable).error());
        if (!readable) break;  // the next peek tells what failed
      }
      co_return true;
    }
  }
  co_await pause_briefly(client.get_executor());
  co_return false;
}

// The peek's own lines carry the module the system's log filters name for it.
const std::shared_ptr<spdlog::logger>& sni_log() {
  static const auto log = utils::log::logger("vantrel_core::utils::sni");
  return log;
}

ProxyError peek_failed(const ProxyError& cause) {
  return ProxyError::tls_handshake_failed(fmt::format("Failed to peek ClientHello: {}", cause.text())).caused_by(cause);
}

// One peek: what is there at once, else the first bytes to arrive.
Awaitable<Result<std::size_t>> peek_bytes(utils::EngineStream& client, std::span<std::uint8_t> buf) {
  if (auto ready = client.try_peek(buf)) co_return std::move(*ready);
  auto peeked = co_await client.peek(buf);
  co_return peeked;
}

// The first record's bytes, peeked into `buf` (its size at most): how many
// there are. Looks again until all the bytes its header announces are there;
// bytes that open no handshake record are taken as they came.
Awaitable<Result<std::size_t>> peek_first_record(utils::EngineStream& client, std::span<std::uint8_t> buf) {
  // The count the socket last said was there; a first segment shorter than
  // the record header only tells how much to wait for next.
  std::size_t socket_said_ready = 0;
  for (;;) {
    auto peeked = co_await peek_bytes(client, buf);
    if (!peeked) co_return utils::fail(peek_failed(peeked.error()));
    const std::size_t have = *peeked;
    const std::size_t want = announced_size(buf.first(have));
    // Still short after the socket said all of them were there: the peer ended.
    if (have == 0 || have >= want || socket_said_ready >= want) co_return have;
    auto waited = co_await wait_for_bytes(client, want);
    if (!waited) co_return utils::fail(peek_failed(waited.error()));
    socket_said_ready = *waited ? want : 0;
  }
}

Result<std::optional<std::string>> parse_peeked(std::span<const std::uint8_t> bytes) {
  auto parsed = utils::parse_sni_from_client_hello(bytes);
  if (!parsed) return utils::fail(std::move(parsed).error());
  if (*parsed) {
    VANTREL_LOG_DEBUG(sni_log(), "SNI extracted: {}", **parsed);
  } else {
    VANTREL_LOG_DEBUG(sni_log(), "No SNI found in ClientHello");
  }
  return std::move(*parsed);
}

}  // namespace

Awaitable<Result<std::optional<std::string>>> peek_client_hello_sni(utils::EngineStream& client) {
  std::array<std::uint8_t, kPeekBufferSize> buf{};
  auto have = co_await peek_first_record(client, buf);
  if (!have) co_return utils::fail(std::move(have).error());
  co_return parse_peeked(std::span<const std::uint8_t>(buf.data(), *have));
}

Awaitable<ClientHelloLook> wait_for_client_hello_sni(utils::EngineStream& client, std::string_view connect_host,
                                                     std::string_view connection_id) {
  std::array<std::uint8_t, kPeekBufferSize> buf{};
  client.expires_after(kSniWait);
  auto have = co_await peek_first_record(client, buf);
  client.expires_never();
  const auto fallback = [&connect_host](bool plain = false) {
    return ClientHelloLook{.server_name = std::string(connect_host), .plain = plain};
  };
  if (!have && have.error().is_timeout()) {
    VANTREL_LOG_DEBUG(engine_log(), "[{}][MITM] 等待 ClientHello SNI 超时，回退 CONNECT host | connect_host={}",
                      connection_id, connect_host);
    co_return fallback();
  }
  // The same look tells a client that speaks no TLS at all (the caller says
  // so); its bytes stay for the HTTP reader.
  if (have && *have != 0 && buf[0] != kHandshakeRecord) co_return fallback(true);
  auto outcome = have ? parse_peeked(std::span<const std::uint8_t>(buf.data(), *have))
                      : Result<std::optional<std::string>>(utils::fail(std::move(have).error()));
  if (!outcome) {
    VANTREL_LOG_DEBUG(engine_log(),
                      "[{}][MITM] 读取 ClientHello SNI 失败，回退 CONNECT host | connect_host={} error={}",
                      connection_id, connect_host, outcome.error().to_string());
    co_return fallback();
  }
  const std::optional<std::string>& sni = *outcome;
  if (!sni) co_return fallback();
  const std::string_view name = utils::trim(*sni);
  if (name.empty()) co_return fallback();
  co_return ClientHelloLook{.server_name = utils::ascii_lowercase(name), .plain = false};
}

}  // namespace vantrel::protocols::http1
