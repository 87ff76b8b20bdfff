// A small load client for what wrk cannot send through a proxy: each of its
// connections reaches the target through the proxy (`--via connect`: a CONNECT
// tunnel; `--via socks5`: a SOCKS5 CONNECT; `--via direct`: TLS opened on the
// proxy's port itself, the target's name as its server name), runs TLS
// (verifying the server against a CA file: the proxy's root when it
// intercepts) unless `--plain`, then sends keep-alive GETs of one path for the
// whole run, one at a time. Prints the requests per second and the failed
// connections. With --reconnect a connection that fails is counted and opened
// again until the run ends (a proxy restarted under the load). SIGINT ends the
// run early, with its figures printed.
//   vantrel_tls_load --proxy 127.0.0.1:8080 --target localhost:8443 --path /1k.bin
//                    --ca root.crt [--via connect|socks5|direct] [--plain]
//                    [--connections 32] [--seconds 10] [--threads 2] [--reconnect]
// Without --proxy it connects to the target directly.
#include <atomic>
#include <charconv>
#include <csignal>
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
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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
  std::string via = "connect";
  bool plain = false;
  bool reconnect = false;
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
template <class Stream>
asio::awaitable<bool> read_response(Stream& tls, asio::streambuf& in) {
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

// Keep-alive GETs until the end of the run; false when one failed.
template <class Stream>
asio::awaitable<bool> send_requests(Stream& stream, asio::streambuf& in, const std::string& request,
                                    Clock::time_point end, Totals& totals) {
  while (Clock::now() < end) {
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
    if (wec) co_return false;
    const bool answered = co_await read_response(stream, in);
    if (!answered) co_return false;
    ++totals.requests;
  }
  co_return true;
}

// The SOCKS5 greeting (no authentication) and a CONNECT to the target by
// name; true once the proxy answered "succeeded".
asio::awaitable<bool> socks5_connect(tcp::socket& socket, const std::string& host, const std::string& port) {
  const unsigned char greeting[] = {0x05, 0x01, 0x00};
  auto [gec, gn] = co_await asio::async_write(socket, asio::buffer(greeting), kTuple);
  unsigned char choice[2] = {};
  auto [cec, cn] = co_await asio::async_read(socket, asio::buffer(choice), kTuple);
  if (gec || cec || choice[0] != 0x05 || choice[1] != 0x00 || host.size() > 255) co_return false;
  std::string request = {'\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())};
  request += host;
  const int number = std::atoi(port.c_str());
  request.push_back(static_cast<char>((number >> 8) & 0xff));
  request.push_back(static_cast<char>(number & 0xff));
  auto [rec, rn] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  unsigned char reply[4] = {};
  auto [aec, an] = co_await asio::async_read(socket, asio::buffer(reply), kTuple);
  if (rec || aec || reply[0] != 0x05 || reply[1] != 0x00) co_return false;
  // The bound address that follows: IPv4, IPv6 or a name, and a port.
  std::size_t rest = reply[3] == 0x01 ? 4 + 2 : reply[3] == 0x04 ? 16 + 2 : 0;
  if (reply[3] == 0x03) {
    unsigned char length = 0;
    auto [lec, ln] = co_await asio::async_read(socket, asio::buffer(&length, 1), kTuple);
    if (lec) co_return false;
    rest = std::size_t{length} + 2;
  }
  if (rest == 0) co_return false;
  std::string bound(rest, '\0');
  auto [bec, bn] = co_await asio::async_read(socket, asio::buffer(bound), kTuple);
  co_return !bec;
}

asio::awaitable<void> run_once(const Options& o, asio::ssl::context& ctx, Clock::time_point end, Totals& totals) {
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
  const auto [host, port] = split(o.target);
  if (!o.proxy.empty() && o.via == "socks5") {
    const bool opened = co_await socks5_connect(tls.next_layer(), host, port);
    if (!opened) {
      ++totals.failed;
      co_return;
    }
  } else if (!o.proxy.empty() && o.via == "connect") {
    const std::string connect = "CONNECT " + o.target + " HTTP/1.1\r\nHost: " + o.target + "\r\n\r\n";
    auto [wec, written] = co_await asio::async_write(tls.next_layer(), asio::buffer(connect), kTuple);
    auto [ansec, answer_end] = co_await asio::async_read_until(tls.next_layer(), in, "\r\n\r\n", kTuple);
    if (wec || ansec) {
      ++totals.failed;
      co_return;
    }
    in.consume(answer_end);
  }
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.target + "\r\n\r\n";
  if (o.plain) {
    const bool ran = co_await send_requests(tls.next_layer(), in, request, end, totals);
    if (!ran) ++totals.failed;
    co_return;
  }
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    ++totals.failed;
    co_return;
  }
  const bool ran = co_await send_requests(tls, in, request, end, totals);
  if (!ran) ++totals.failed;
}

asio::awaitable<void> run_connection(const Options& o, asio::ssl::context& ctx, Clock::time_point end, Totals& totals) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const long failed = totals.failed.load();
    co_await run_once(o, ctx, end, totals);
    if (!o.reconnect || Clock::now() >= end) co_return;
    // A refused connect comes back at once: not a busy loop against a port nobody listens on.
    if (totals.failed.load() != failed) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
    }
  }
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--plain" || name == "--reconnect") {
      (name == "--plain" ? o.plain : o.reconnect) = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[i + 1];
    if (name == "--proxy") o.proxy = value;
    else if (name == "--target") o.target = value;
    else if (name == "--path") o.path = value;
    else if (name == "--ca") o.ca = value;
    else if (name == "--via") o.via = value;
    else if (name == "--connections") o.connections = std::atoi(value.c_str());
    else if (name == "--seconds") o.seconds = std::atoi(value.c_str());
    else if (name == "--threads") o.threads = std::atoi(value.c_str());
    else return false;
  }
  const bool known_way = o.via == "connect" || o.via == "socks5" || o.via == "direct";
  return known_way && !o.target.empty() && (o.plain || !o.ca.empty()) && o.connections > 0 && o.seconds > 0 &&
         o.threads > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--proxy host:port] --target host:port --path /p --ca file "
                 "[--via connect|socks5|direct] [--plain] [--connections n] [--seconds s] [--threads t] [--reconnect]\n",
                 argv[0]);
    return 2;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  if (!o.ca.empty()) ctx.load_verify_file(o.ca, ec);
  if (ec) {
    std::fprintf(stderr, "cannot read %s: %s\n", o.ca.c_str(), ec.message().c_str());
    return 2;
  }
  asio::io_context io(o.threads);
  Totals totals;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  for (int i = 0; i < o.connections; ++i) asio::co_spawn(io, run_connection(o, ctx, end, totals), asio::detached);
  asio::signal_set interrupt(io, SIGINT);
  interrupt.async_wait([&io](const boost::system::error_code& error, int) {
    if (!error) io.stop();
  });
  // The connections' ends leave the signal's wait as the only work: it goes too.
  asio::steady_timer ender(io, end + std::chrono::seconds(1));
  ender.async_wait([&interrupt](const boost::system::error_code&) { interrupt.cancel(); });
  std::vector<std::thread> threads;
  for (int i = 1; i < o.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("requests %ld\nfailed %ld\nrps %.1f\n", totals.requests.load(), totals.failed.load(),
              static_cast<double>(totals.requests.load()) / elapsed);
  return 0;
}
