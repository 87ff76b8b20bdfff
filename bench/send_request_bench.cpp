// The request composer's sender to a loopback origin, through the program's
// HTTP/1 engine and beside the same GET without it, all in one run:
//   BM_SendRequestThroughProxy  send_request with the engine as its proxy (the
//                               engine records into in-memory stores and opens a
//                               destination connection per exchange)
//   BM_SendRequestDirect        send_request straight to the origin
//   BM_CurlDirect               libcurl with a fresh handle per GET, straight to
//                               the origin, on the bench thread: the floor
//   BM_CurlCommandDirect        the curl program, started per GET: what a user
//                               measures by hand
// Every call of the sender builds a client of its own and runs it on the
// blocking pool, so each figure is one fresh connection, one request and one
// answer, end to end.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "api/http_client.hpp"
#include "core/proxy_context.hpp"
#include "core/recorder/hooks_persistence.hpp"
#include "core/recorder/session_hooks.hpp"
#include "core/storage_writer.hpp"
#include "metrics/metrics.hpp"
#include "protocols/engines/http1/engine.hpp"
#include "rules/bypass.hpp"
#include "support/fake_session_storage.hpp"
#include "support/recording_connection_storage.hpp"
#include "utils/broadcast.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"
#include "bench_recorder.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace core = vantrel::core;
namespace utils = vantrel::utils;
namespace http_client = vantrel::app::api::http_client;

constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";

asio::awaitable<void> serve_origin(tcp::socket socket) {
  std::string in;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    in.append(buf, n);
    for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
      in.erase(0, end + 4);
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
}

asio::awaitable<void> serve_proxy(tcp::socket socket, std::shared_ptr<core::SessionHooks> hooks) {
  const vantrel::metrics::Timing timing{};
  const auto peer = socket.remote_endpoint();
  core::ConnectionAcceptInfo accepted{"TCP", "HTTP/1.1", core::SocketAddr{"127.0.0.1", peer.port()},
                                      core::SocketAddr{"127.0.0.1", 8080}};
  std::string id = co_await hooks->on_connection_accepted(std::move(accepted), timing);
  core::ProxyContext context;
  context.connection.connection_id = id;
  context.connection.client_addr = core::SocketAddr{"127.0.0.1", peer.port()};
  context.connection.stream = utils::make_tcp_stream(std::move(socket));
  context.routing.bypass_mode = vantrel::rules::BypassState::make();
  context.routing.downstream_mode = vantrel::rules::BypassState::make();
  context.routing.local_destinations_allowed = true;
  context.hooks.hooks = hooks;
  (void)co_await vantrel::protocols::http1::Http1Engine::handle_connection(context);
  co_await hooks->on_connection_closed(id, core::CloseReason{core::close_reason::Normal{}});
}

// A listener whose connections each run `serve` on the runtime's next io
// thread; closed (and its loop ended) when it goes.
class Listener {
 public:
  template <class Serve>
  Listener(utils::Runtime& runtime, Serve serve)
      : strand_(asio::make_strand(runtime.executor())),
        acceptor_(strand_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    auto loop = [](tcp::acceptor& acceptor, utils::Runtime& rt, Serve handler) -> asio::awaitable<void> {
      for (;;) {
        auto ex = rt.next_executor();
        auto [ec, socket] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(ex, handler(std::move(socket)), asio::detached);
      }
    };
    done_ = asio::co_spawn(strand_, loop(acceptor_, runtime, std::move(serve)), asio::use_future);
  }
  ~Listener() {
    asio::post(strand_, [this] { acceptor_.close(); });
    done_.wait();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  std::future<void> done_;
};

// The origin on a one-thread runtime of its own, as another process would be.
struct Origin {
  utils::Runtime runtime{utils::RuntimeOptions{1, 1}};
  Listener listener{runtime, [](tcp::socket s) { return serve_origin(std::move(s)); }};
  std::string url() const { return fmt::format("http://127.0.0.1:{}/x", listener.port()); }
};

void run_sender(benchmark::State& state, bool through_proxy) {
  Origin origin;
  utils::Runtime runtime(utils::RuntimeOptions{2, 4});
  std::optional<Listener> proxy;
  if (through_proxy) {
    proxy.emplace(runtime, [hooks = vantrel::bench::in_memory_recorder()](tcp::socket s) {
      return serve_proxy(std::move(s), hooks);
    });
  }
  http_client::SendRequestParams params{origin.url(), "GET", {}, {}, {}};
  if (proxy) params.proxy = fmt::format("http://127.0.0.1:{}", proxy->port());
  for (auto _ : state) {
    auto got = utils::block_on(runtime, http_client::send_request(params));
    if (!got || got->status != 200 || got->body != "hello") {
      state.SkipWithError(got ? "unexpected answer" : got.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendRequestThroughProxy(benchmark::State& state) { run_sender(state, true); }
void BM_SendRequestDirect(benchmark::State& state) { run_sender(state, false); }

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_CurlDirect(benchmark::State& state) {
  Origin origin;
  const std::string url = origin.url();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (code != CURLE_OK || status != 200) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CurlCommandDirect(benchmark::State& state) {
  Origin origin;
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", origin.url()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start curl");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SendRequestThroughProxy)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendRequestDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlCommandDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
