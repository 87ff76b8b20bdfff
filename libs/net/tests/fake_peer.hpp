// The far end of a proxy exchange played over the in-memory duplex: it reads
// what the client sends, then answers with scripted pieces, each delivered on
// its own so split replies arrive split.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/stream.hpp"

namespace vantrel::net::testing {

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

// Plays one step: reads, then replies. Several steps chain for SOCKS5.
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
      co_await yield_once();
      co_await yield_once();
    }
    if (&step == &steps.back() && step.close_after) (void)co_await peer.shutdown_write();
  }
  log.done = true;
}

inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

}  // namespace vantrel::net::testing
