// Streams for the reader tests: a peer that writes given pieces into an
// in-memory duplex, and a scripted stream that hands out pieces and then an
// error, for the failures a duplex cannot produce.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/bytes.hpp"
#include "support/async_test.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1::testing {

namespace asio = boost::asio;

using testing_support::bytes;
using testing_support::text;

// Writes each piece (letting the reader run between them), then half-closes
// when asked. It runs detached and may outlive the test's peer, so it shares
// the stream.
inline asio::awaitable<void> write_pieces(std::shared_ptr<utils::EngineStream> out, std::vector<std::string> pieces,
                                          bool close) {
  for (const std::string& piece : pieces) {
    auto written = co_await out->write_all(piece);
    if (!written) co_return;
    co_await asio::post(out->get_executor(), asio::use_awaitable);
  }
  if (close) co_await out->shutdown_write();
}

// One in-memory connection: the reader's end and a peer that feeds it.
struct DuplexPeer {
  explicit DuplexPeer(asio::io_context& io, std::size_t max_buffer = 64 * 1024) {
    auto [a, b] = utils::make_duplex(io.get_executor(), max_buffer);
    reader = std::move(a);
    writer = std::move(b);
  }
  void send(asio::io_context& io, std::vector<std::string> pieces, bool close = true) {
    asio::co_spawn(io, write_pieces(writer, std::move(pieces), close), asio::detached);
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

// Hands out its pieces one per read (cut to the reader's buffer), then ends
// with `end`: an error, or the end of the stream when it holds none.
class ScriptedStream final : public utils::EngineStream {
 public:
  ScriptedStream(asio::io_context& io, std::vector<std::string> pieces, std::optional<utils::ProxyError> end)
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

}  // namespace vantrel::protocols::http1::testing
