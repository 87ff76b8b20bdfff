// A small load client for HTTPS through a proxy, which wrk cannot do: each of
// its connections sends CONNECT to the proxy, runs TLS inside the tunnel
// (verifying the server against a CA file: the proxy's root when it
// intercepts), then sends keep-alive GETs of one path for the whole run, one
// at a time. Prints the requests per second and the failed connections.
//   vantrel_tls_load --proxy 127.0.0.1:8080 --target localhost:8443 --path /1k.bin
//                    --ca root.crt [--connections 32] [--seconds 10] [--threads 2]
// Without --proxy it connects to the target directly.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string proxy;  // host:port; empty: direct
  std::string target;
  std::string path = "/";
  std::string ca;
  int connections = 32;
  int seconds = 10;
  int threads = 2;
};

struct Totals {
  std::atomic<long> requests{0};
  std::atomic<long> failed{0};
};

std::pair<std::string, std::string> split(const std::string& hostport) {
  const auto colon = hostport.rfind(':');
  return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

// Reads one response whose body has a Content-Length; false on anything else.
asio::awaitable<bool> read_response(asio::ssl::stream<tcp::socket>& tls, asio::streambuf& in) {
  auto [ec, head_end] = co_await asio::async_read_until(tls, in, "\r\n\r\n", kTuple);
  if (ec) co_return false;
  const std::string_view data(static_cast<const char*>(in.data().data()), in.size());
  const std::string_view head = data.substr(0, head_end);
  if (!head.starts_with("HTTP/1.1 200")) co_return false;
  std::size_t length = 0;
  for (const std::string_view name : {"Content-Length: ", "content-length: "}) {
    const auto at = head.find(name);
    if (at == std::string_view::npos) continue;
    const char* from = head.data() + at + name.size();
    std::from_chars(from, head.data() + head.size(), length);
  }
  in.consume(head_end);
  while (in.size() < length) {
    auto [read_ec, n] = co_await tls.async_read_some(in.prepare(length - in.size()), kTuple);
    if (read_ec) co_return false;
    in.commit(n);
  }
  in.consume(length);
  co_return true;
}

asio::awaitable<void> run_connection(const Options& o, asio::ssl::context& ctx, Clock::time_point end, Totals& totals) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const auto [first_host, first_port] = split(o.proxy.empty() ? o.target : o.proxy);
  auto [rec, endpoints] = co_await resolver.async_resolve(first_host, first_port, kTuple);
  if (rec) {
    ++totals.failed;
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(ex, ctx);
  auto [cec, endpoint] = co_await asio::async_connect(tls.next_layer(), endpoints, kTuple);
  if (cec) {
    ++totals.failed;
    co_return;
  }
  tls.next_layer().set_option(tcp::no_delay(true));
  asio::streambuf in;
  if (!o.proxy.empty()) {
    const std::string connect = "CONNECT " + o.target + " HTTP/1.1\r\nHost: " + o.target + "\r\n\r\n";
    auto [wec, written] = co_await asio::async_write(tls.next_layer(), asio::buffer(connect), kTuple);
    auto [ansec, answer_end] = co_await asio::async_read_until(tls.next_layer(), in, "\r\n\r\n", kTuple);
    if (wec || ansec) {
      ++totals.failed;
      co_return;
    }
    in.consume(answer_end);
  }
  const auto [host, port] = split(o.target);
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    ++totals.failed;
    co_return;
  }
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.target + "\r\n\r\n";
  while (Clock::now() < end) {
    auto [wec, written] = co_await asio::async_write(tls, asio::buffer(request), kTuple);
    if (wec || !co_await read_response(tls, in)) {
      ++totals.failed;
      co_return;
    }
    ++totals.requests;
  }
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--proxy") o.proxy = value;
    else if (name == "--target") o.target = value;
    else if (name == "--path") o.path = value;
    else if (name == "--ca") o.ca = value;
    else if (name == "--connections") o.connections = std::atoi(value.c_str());
    else if (name == "--seconds") o.seconds = std::atoi(value.c_str());
    else if (name == "--threads") o.threads = std::atoi(value.c_str());
    else return false;
  }
  return !o.target.empty() && !o.ca.empty() && o.connections > 0 && o.seconds > 0 && o.threads > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--proxy host:port] --target host:port --path /p --ca file "
                 "[--connections n] [--seconds s] [--threads t]\n",
                 argv[0]);
    return 2;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  ctx.load_verify_file(o.ca, ec);
  if (ec) {
    std::fprintf(stderr, "cannot read %s: %s\n", o.ca.c_str(), ec.message().c_str());
    return 2;
  }
  asio::io_context io(o.threads);
  Totals totals;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  for (int i = 0; i < o.connections; ++i) asio::co_spawn(io, run_connection(o, ctx, end, totals), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 1; i < o.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("requests %ld\nfailed %ld\nrps %.1f\n", totals.requests.load(), totals.failed.load(),
              static_cast<double>(totals.requests.load()) / elapsed);
  return 0;
}
