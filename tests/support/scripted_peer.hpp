// Scripted peers over in-memory streams, for tests that play the other end of
// a connection byte by byte: a far end that reads what the client sends and
// answers with scripted pieces, a writer that feeds a reader given pieces, and
// a stream that hands out pieces and then an error, for the failures a duplex
// cannot produce.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/bytes.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::testing_support {

// Users that take the whole namespace get the short name with it.
namespace asio = boost::asio;

// ---- A far end that reads, then replies -------------------------------------

struct Script {
  // Read until the client's bytes end with this text (or `read_bytes` arrived).
  std::string read_until;
  std::size_t read_bytes = 0;
  std::vector<std::string> replies;  // written one by one
  bool close_after = true;           // half-close after the replies
};

struct PeerLog {
  std::string received;  // every byte the client sent before the replies
  bool done = false;
};

inline boost::asio::awaitable<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Plays the steps in order: each reads, then replies, so one peer can carry a
// whole handshake (SOCKS5 greeting, then the connect request).
inline boost::asio::awaitable<void> play(utils::EngineStream& peer, std::vector<Script> steps, PeerLog& log) {
  std::vector<std::uint8_t> buf(4096);
  for (auto& step : steps) {
    std::string got;
    while ((step.read_until.empty() || !std::string_view(got).ends_with(step.read_until)) &&
           (step.read_bytes == 0 || got.size() < step.read_bytes) && (!step.read_until.empty() || step.read_bytes != 0)) {
      const std::size_t want = step.read_bytes ? std::min(buf.size(), step.read_bytes - got.size()) : 1;
      auto n = co_await peer.read_some(std::span(buf.data(), want));
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    log.received += got;
    for (const auto& r : step.replies) {
      auto w = co_await peer.write_all(r);
      if (!w) break;
      // Twice, so the reader runs between two pieces and split replies arrive split.
      co_await yield_once();
      co_await yield_once();
    }
    if (&step == &steps.back() && step.close_after) (void)co_await peer.shutdown_write();
  }
  log.done = true;
}

// A text of raw octets, for binary replies built from numbers.
inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// ---- A writer that feeds a reader -------------------------------------------

// Writes each piece (letting the reader run between them), then half-closes
// when asked. It runs detached and may outlive the test's peer, so it shares
// the stream.
inline boost::asio::awaitable<void> write_pieces(std::shared_ptr<utils::EngineStream> out,
                                                 std::vector<std::string> pieces, bool close) {
  for (const std::string& piece : pieces) {
    auto written = co_await out->write_all(piece);
    if (!written) co_return;
    co_await boost::asio::post(out->get_executor(), boost::asio::use_awaitable);
  }
  if (close) co_await out->shutdown_write();
}

// One in-memory connection: the reader's end and a peer that feeds it.
struct DuplexPeer {
  explicit DuplexPeer(boost::asio::io_context& io, std::size_t max_buffer = 64 * 1024) {
    auto [a, b] = utils::make_duplex(io.get_executor(), max_buffer);
    reader = std::move(a);
    writer = std::move(b);
  }
  void send(boost::asio::io_context& io, std::vector<std::string> pieces, bool close = true) {
    boost::asio::co_spawn(io, write_pieces(writer, std::move(pieces), close), boost::asio::detached);
  }

  utils::BoxedStream reader;
  std::shared_ptr<utils::EngineStream> writer;
};

// One byte per piece: the slowest drip a client can send.
inline std::vector<std::string> drip(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// ---- A stream that ends as scripted -----------------------------------------

// Hands out its pieces one per read (cut to the reader's buffer), then ends
// with `end`: an error, or the end of the stream when it holds none.
class ScriptedStream final : public utils::EngineStream {
 public:
  ScriptedStream(boost::asio::io_context& io, std::vector<std::string> pieces, std::optional<utils::ProxyError> end)
      : ex_(io.get_executor()), pieces_(pieces.begin(), pieces.end()), end_(std::move(end)) {}

  void close() noexcept override {}
  executor_type get_executor() override { return ex_; }
  std::size_t reads() const noexcept { return reads_; }

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (pieces_.empty()) {
      if (end_) co_return utils::fail(*end_);
      co_return 0;
    }
    std::string& front = pieces_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    co_return n;
  }
  utils::Awaitable<utils::Result<void>> do_write_all(std::span<const std::uint8_t>) override {
    co_return utils::Result<void>{};
  }
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override { co_return utils::Result<void>{}; }

 private:
  executor_type ex_;
  std::deque<std::string> pieces_;
  std::optional<utils::ProxyError> end_;
  std::size_t reads_ = 0;
};

}  // namespace vantrel::testing_support
