// Calls per second through the interface server with a command that does
// nothing, so what is measured is the transport and the dispatch: POSTs over
// kept-alive connections (one call at a time on each), and calls over one
// WebSocket with a window of calls in flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/command_table.hpp"
#include "shell/interface_server.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace api = vantrel::app::api;
namespace shell = vantrel::app::shell;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

vantrel::utils::Awaitable<api::CommandResult<api::Unit>> ping() { co_return api::Unit{}; }

constexpr api::CommandTable kBenchTable{api::async_command("ping", &ping)};

struct Server {
  Server() {
    auto started = shell::InterfaceServer::start(
        runtime, [](api::CommandCall call) { return kBenchTable.invoke(std::move(call)); },
        std::make_shared<api::ManagedState>());
    if (!started) std::abort();
    server = std::move(*started);
  }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), server->port()}; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  vantrel::utils::Runtime runtime;
  std::unique_ptr<shell::InterfaceServer> server;
};

Server& server() {
  static Server s;
  return s;
}

// Each benchmark thread is one client on its own kept-alive connection.
void BM_InterfacePost(benchmark::State& state) {
  Server& s = server();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(s.endpoint());
  http::request<http::string_body> req{http::verb::post, "/ipc/ping", 11};
  req.set(http::field::host, s.host());
  req.set(http::field::authorization, "Bearer " + s.server->token());
  req.set(http::field::content_type, "application/json");
  req.body() = "{}";
  req.prepare_payload();
  beast::flat_buffer buffer;
  for (auto _ : state) {
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result_int() != 200) state.SkipWithError("call refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterfacePost)->Threads(1)->Threads(4)->UseRealTime();

// One connection; each iteration keeps `window` calls in flight and reads as
// many answers.
void BM_InterfaceSocket(benchmark::State& state) {
  Server& s = server();
  const auto window = static_cast<int>(state.range(0));
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(s.endpoint());
  const std::string token = s.server->token();
  ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + token); }));
  ws.handshake(s.host(), "/ipc");
  ws.text(true);
  const std::string call = R"({"id":1,"cmd":"ping","args":{}})";
  beast::flat_buffer buffer;
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) ws.write(asio::buffer(call));
    for (int i = 0; i < window; ++i) {
      buffer.clear();
      ws.read(buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * window);
  ws.close(websocket::close_code::normal);
}
BENCHMARK(BM_InterfaceSocket)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
