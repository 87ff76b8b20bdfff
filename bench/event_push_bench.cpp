// Live session events pushed to the interface over its WebSocket, through the
// program's own subscribe_session_events command and interface server:
//
//   BM_EventPushPaced      the core publishes 20,000 sessions/s (one
//                          SessionStarted each) to one subscriber that keeps
//                          up: received/s and lost (must be 0)
//   BM_EventPushFlat       as fast as the subscriber takes them (the publisher
//                          stays under a ring ahead): the most the path carries
//   BM_EventPushSlowReader 20,000/s to a subscriber that reads ~2,000/s: the
//                          subscription lags and the process's memory stays
//                          flat (peak RSS growth over the run)
//   BM_RawSocketPush       baseline: a bare Beast WebSocket server writing the
//                          same message text as fast as the client reads it
//
// Each runs for VANTREL_BENCH_EVENT_MS milliseconds (default 2000).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/commands.hpp"
#include "core/session_events.hpp"
#include "proxy_state.hpp"
#include "shell/interface_server.hpp"
#include "utils/broadcast.hpp"
#include "utils/json/record.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace event_push_bench {
namespace {

namespace api = vantrel::app::api;
namespace shell = vantrel::app::shell;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vantrel::core::SessionEvent;
using vantrel::core::SessionEventPtr;

constexpr std::uint64_t kSessionsPerSecond = 20000;

std::chrono::milliseconds run_time() {
  const char* env = ::getenv("VANTREL_BENCH_EVENT_MS");
  return std::chrono::milliseconds(env != nullptr ? std::stoll(env) : 2000);
}

double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = ::fopen("/proc/self/statm", "r")) {
    if (::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    ::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One session's start as the engines publish it, made fresh each time.
SessionEventPtr session_started(std::uint64_t n) {
  vantrel::core::session_event::SessionStarted e;
  e.session_id = "SES" + std::to_string(n);
  e.connection_id = "CON9F2C4B1A7E6D4F0B8C3A2E1D0F9B8A7C";
  e.protocol = "HTTPS";
  e.timestamp = 1700000000000 + n;
  e.server_addr = "93.184.216.34:443";
  e.method = "GET";
  e.url = "https://api.example.com/v2/orders/12345/items?expand=product&locale=zh-CN";
  return std::make_shared<const SessionEvent>(std::move(e));
}

struct Server {
  Server() {
    auto [tx, rx] = vantrel::utils::broadcast::channel<SessionEventPtr>(1000);
    auto [proxy_tx, proxy_rx] = vantrel::utils::broadcast::channel<vantrel::platform::SystemProxyStatus>(64);
    sessions.emplace(tx);
    managed->manage(std::make_shared<const vantrel::app::ProxyState>(
        vantrel::app::ProxyState{.proxy = nullptr,
                                 .session_events = std::move(tx),
                                 .system_proxy_events = std::move(proxy_tx),
                                 .breakpoint_manager = nullptr,
                                 .config_store = nullptr,
                                 .services = {}}));
    auto started = shell::InterfaceServer::start(runtime, api::invoke_handler, managed);
    if (!started) std::abort();
    server = std::move(*started);
  }

  vantrel::utils::Runtime runtime;
  std::shared_ptr<api::ManagedState> managed = std::make_shared<api::ManagedState>();
  std::optional<vantrel::utils::broadcast::Sender<SessionEventPtr>> sessions;
  std::unique_ptr<shell::InterfaceServer> server;
};

Server& server() {
  static Server s;
  return s;
}

// A page with one session-event subscription; it counts what it reads on a
// thread of its own until it sees the session numbered `last`.
class Subscriber {
 public:
  explicit Subscriber(Server& s, std::chrono::microseconds pause_every_10 = {})
      : ws_(io_), pause_us_(pause_every_10.count()) {
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), s.server->port()});
    const std::string token = s.server->token();
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + token); }));
    ws_.handshake("127.0.0.1:" + std::to_string(s.server->port()), "/ipc");
    ws_.text(true);
    const std::string subscribe = R"({"id":1,"cmd":"subscribe_session_events","args":{"onEvent":"__CHANNEL__:1"}})";
    ws_.write(asio::buffer(subscribe));
    beast::flat_buffer buffer;
    ws_.read(buffer);
    if (beast::buffers_to_string(buffer.data()) != R"({"id":1,"ok":null})") std::abort();
  }
  ~Subscriber() {
    if (reader_.joinable()) reader_.join();
    boost::system::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

  void start(std::uint64_t last) {
    reader_ = std::thread([this, marker = "\"SES" + std::to_string(last) + "\""] {
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return;
        received.fetch_add(1, std::memory_order_relaxed);
        const auto data = buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (text.find(marker) != std::string_view::npos) return;
        const auto pause = std::chrono::microseconds(pause_us_.load(std::memory_order_relaxed));
        if (pause.count() > 0 && received.load(std::memory_order_relaxed) % 10 == 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  void wait() { reader_.join(); }
  // Reads at full speed from now on (to drain what is left).
  void hurry() { pause_us_ = 0; }

  std::atomic<std::uint64_t> received{0};

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::atomic<std::int64_t> pause_us_;
  std::thread reader_;
};

// Publishes kSessionsPerSecond for the run time, one slot of 20 each
// millisecond; samples the RSS every 50 ms. Returns the number published.
std::uint64_t publish_paced(Server& s, std::uint64_t first, double& peak_rss) {
  const auto start = Clock::now();
  const auto end = start + run_time();
  constexpr std::uint64_t kPerSlot = kSessionsPerSecond / 1000;
  std::uint64_t n = first;
  std::uint64_t slot = 0;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    for (std::uint64_t i = 0; i < kPerSlot; ++i) (void)s.sessions->send(session_started(n++));
    if (++slot % 50 == 0) peak_rss = std::max(peak_rss, rss_mib());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(slot));
  }
  return n - first;
}

std::uint64_t g_next_session = 0;

void BM_EventPushPaced(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    Subscriber page(s);
    const std::uint64_t first = g_next_session;
    double peak = 0;
    const auto start = Clock::now();
    // The last one's number is only known after; the reader stops at the marker below.
    page.start(first + 1'000'000'000);
    std::uint64_t published = publish_paced(s, first, peak);
    (void)s.sessions->send(session_started(first + 1'000'000'000));
    ++published;
    page.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g_next_session = first + published;
    state.counters["published"] = static_cast<double>(published);
    state.counters["received_per_s"] = static_cast<double>(page.received) / seconds;
    state.counters["lost"] = static_cast<double>(published - page.received);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_EventPushPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EventPushFlat(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    Subscriber page(s);
    const std::uint64_t first = g_next_session;
    constexpr std::uint64_t kMarker = 2'000'000'000;
    page.start(first + kMarker);
    const auto start = Clock::now();
    const auto end = start + run_time();
    std::uint64_t published = 0;
    // At most 512 ahead of the reader: half the ring, so nothing is lost.
    while (Clock::now() < end) {
      if (published - page.received.load(std::memory_order_relaxed) >= 512) {
        std::this_thread::yield();
        continue;
      }
      for (int i = 0; i < 64; ++i) (void)s.sessions->send(session_started(first + published++));
    }
    (void)s.sessions->send(session_started(first + kMarker));
    ++published;
    page.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g_next_session = first + published;
    state.counters["received_per_s"] = static_cast<double>(page.received) / seconds;
    state.counters["lost"] = static_cast<double>(published - page.received);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_EventPushFlat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EventPushSlowReader(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    // 10 messages, then 5 ms: about 2,000 a second.
    Subscriber page(s, std::chrono::microseconds(5000));
    const std::uint64_t first = g_next_session;
    constexpr std::uint64_t kMarker = 3'000'000'000;
    page.start(first + kMarker);
    const double rss_before = rss_mib();
    double peak = rss_before;
    const auto start = Clock::now();
    std::uint64_t published = publish_paced(s, first, peak);
    const double rss_end = rss_mib();
    page.hurry();
    (void)s.sessions->send(session_started(first + kMarker));
    ++published;
    page.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g_next_session = first + published;
    state.counters["published"] = static_cast<double>(published);
    state.counters["received"] = static_cast<double>(page.received);
    state.counters["lost"] = static_cast<double>(published - page.received);
    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_peak_growth_mib"] = peak - rss_before;
    state.counters["rss_end_growth_mib"] = rss_end - rss_before;
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_EventPushSlowReader)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Baseline ----------------------------------------------------------------

// The text one pushed SessionStarted takes on the wire.
std::string pushed_text() {
  std::string out = R"({"channel":1,"message":)";
  vantrel::core::append_session_event_json(out, *session_started(12345678));
  out += "}";
  return out;
}

void BM_RawSocketPush(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> written{0};
    const std::string text = pushed_text();
    std::thread writer([&] {
      websocket::stream<tcp::socket> ws(acceptor.accept());
      ws.accept();
      ws.text(true);
      boost::system::error_code ec;
      while (!stop.load(std::memory_order_relaxed) && !ec) {
        ws.write(asio::buffer(text), ec);
        written.fetch_add(1, std::memory_order_relaxed);
      }
      ws.close(websocket::close_code::normal, ec);
    });
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ws.handshake("127.0.0.1", "/");
    beast::flat_buffer buffer;
    std::uint64_t received = 0;
    const auto start = Clock::now();
    const auto end = start + run_time();
    boost::system::error_code ec;
    while (Clock::now() < end) {
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) break;
      ++received;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    // Drain until the writer's close.
    while (!ec) {
      buffer.clear();
      ws.read(buffer, ec);
    }
    writer.join();
    state.counters["received_per_s"] = static_cast<double>(received) / seconds;
    state.counters["message_bytes"] = static_cast<double>(text.size());
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_RawSocketPush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace event_push_bench
