// Cost of tokenizing one browser request head: ours against Boost.Beast's
// request parser on the same bytes, in the same run. Beast gets a fresh parser
// per head, as a connection would for each request; ours fills stack slots.
// And the whole head read (request built, framing decided) over an in-memory
// stream of pipelined heads through the connection's one read buffer.
// Time is per head; bytes_per_second counts head bytes.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <string_view>

#include "protocols/engines/http1/parser.hpp"
#include "utils/http1_tokenizer.hpp"
#include "utils/stream.hpp"

namespace {

namespace http = boost::beast::http;
namespace http1 = vantrel::utils::http1;

// What a desktop Chrome sends for a page load, cookies included.
constexpr std::string_view kHead =
    "GET /docs/guide/getting-started?ref=nav&lang=en HTTP/1.1\r\n"
    "Host: www.example.test\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"126\", \"Not.A/Brand\";v=\"24\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Referer: https://www.example.test/docs/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9,de;q=0.8\r\n"
    "Cookie: _ga=GA1.1.1234567890.1718000000; session_id=9f8e7d6c5b4a39281706f5e4d3c2b1a0; "
    "theme=dark; _gid=GA1.2.987654321.1718100000\r\n"
    "\r\n";

void report(benchmark::State& state) {
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kHead.size()));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["head_bytes"] = double(kHead.size());
}

void BM_ParseRequestHead_vantrel(benchmark::State& state) {
  for (auto _ : state) {
    http1::HeaderSlots slots;
    http1::RequestHead head(slots);
    const http1::ParseResult r = http1::parse_request(kHead, head);
    if (!r.is_complete()) {
      state.SkipWithError("head not complete");
      break;
    }
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(head);
  }
  report(state);
}

void BM_ParseRequestHead_beast(benchmark::State& state) {
  for (auto _ : state) {
    http::request_parser<http::empty_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(kHead.data(), kHead.size()), ec);
    if (ec || !parser.is_header_done() || used != kHead.size()) {
      state.SkipWithError("head not complete");
      break;
    }
    benchmark::DoNotOptimize(parser.get());
  }
  report(state);
}

// Serves the same head again and again, as a client pipelining requests would.
class RepeatingStream final : public vantrel::utils::EngineStream {
 public:
  explicit RepeatingStream(boost::asio::io_context& io) : ex_(io.get_executor()) {}
  void close() noexcept override {}
  executor_type get_executor() override { return ex_; }

 protected:
  vantrel::utils::Awaitable<vantrel::utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    std::size_t n = 0;
    while (n < buf.size()) {
      const std::size_t take = std::min(buf.size() - n, kHead.size() - at_);
      std::copy_n(kHead.data() + at_, take, buf.data() + n);
      n += take;
      at_ = (at_ + take) % kHead.size();
    }
    co_return n;
  }
  vantrel::utils::Awaitable<vantrel::utils::Result<void>> do_write_all(std::span<const std::uint8_t>) override {
    co_return vantrel::utils::Result<void>{};
  }
  vantrel::utils::Awaitable<vantrel::utils::Result<void>> do_shutdown_write() override {
    co_return vantrel::utils::Result<void>{};
  }

 private:
  executor_type ex_;
  std::size_t at_ = 0;
};

boost::asio::awaitable<void> read_heads(benchmark::State& state, RepeatingStream& stream) {
  vantrel::utils::ReadBuffer buffer;
  for (auto _ : state) {
    auto request = co_await vantrel::protocols::http1::read_http1_request_head(stream, buffer);
    if (!request) {
      state.SkipWithError("head not read");
      break;
    }
    benchmark::DoNotOptimize(request->headers.size());
  }
}

void BM_ReadRequestHead(benchmark::State& state) {
  boost::asio::io_context io;
  RepeatingStream stream(io);
  boost::asio::co_spawn(io, read_heads(state, stream), boost::asio::detached);
  io.run();
  report(state);
}

BENCHMARK(BM_ParseRequestHead_vantrel)->Name("BM_ParseRequestHead/vantrel");
BENCHMARK(BM_ParseRequestHead_beast)->Name("BM_ParseRequestHead/beast");
BENCHMARK(BM_ReadRequestHead);

}  // namespace
