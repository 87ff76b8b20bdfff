// Cost of tokenizing one browser request head: ours against Boost.Beast's
// request parser on the same bytes, in the same run. Beast gets a fresh parser
// per head, as a connection would for each request; ours fills stack slots.
// Time is per head; bytes_per_second counts head bytes.
#include <benchmark/benchmark.h>

#include <boost/beast/http.hpp>
#include <string_view>

#include "utils/http1_tokenizer.hpp"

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

BENCHMARK(BM_ParseRequestHead_vantrel)->Name("BM_ParseRequestHead/vantrel");
BENCHMARK(BM_ParseRequestHead_beast)->Name("BM_ParseRequestHead/beast");

}  // namespace
