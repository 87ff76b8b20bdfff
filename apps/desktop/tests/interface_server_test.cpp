// The interface server over loopback, with plain Beast clients: who is let
// in (token, Host, Origin), what a call over POST and over the WebSocket
// answers, and what neither a refused call nor a vanished client leaves
// behind.
#include "shell/interface_server.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/command_table.hpp"
#include "api/commands.hpp"
#include "shell/content_policy.hpp"
#include "shell/embedded_files.hpp"
#include "shell/icon_files.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "support/eventually.hpp"
#include "utils/json/parse.hpp"
#include "http_reply.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace api = vantrel::app::api;
namespace shell = vantrel::app::shell;
namespace platform = vantrel::platform;
namespace json = vantrel::utils::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vantrel::utils::Awaitable;

std::atomic<int> g_started{0};
std::atomic<int> g_finished{0};

Awaitable<api::CommandResult<json::Value>> echo_value(json::Value value) {
  ++g_started;
  ++g_finished;
  co_return value;
}

Awaitable<api::CommandResult<std::uint32_t>> sleep_for(std::uint32_t ms) {
  ++g_started;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  ++g_finished;
  co_return ms;
}

// A body of `n` bytes counting 0-255 from the start.
Awaitable<api::CommandResult<std::vector<std::uint8_t>>> body_of(std::uint32_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 256);
  co_return out;
}

constexpr api::CommandTable kServerTable{
    api::async_command("echo", &echo_value, api::Required<json::Value>{"value"}),
    api::async_command("body", &body_of, api::Required<std::uint32_t>{"n"}),
    api::async_command("sleep", &sleep_for, api::Required<std::uint32_t>{"ms"}),
};

using vantrel::testing_support::eventually;

using Headers = std::map<std::string, std::string>;

// The text with every nonce drawn for it blanked: two servings of one page
// are then equal.
std::string without_nonces(std::string text) {
  for (const std::string_view mark : {std::string_view("nonce=\""), std::string_view("'nonce-")}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      const std::size_t digits = at + mark.size();
      std::size_t end = digits;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      text.erase(digits, end - digits);
    }
  }
  return text;
}

struct Reply {
  unsigned status = 0;
  std::string body;
  http::response<http::string_body> message;
};

class InterfaceServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = shell::InterfaceServer::start(
        runtime_, [](api::CommandCall call) { return kServerTable.invoke(std::move(call)); }, managed_, options());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    port_ = std::to_string(server_->port());
  }
  void TearDown() override { server_.reset(); }
  virtual shell::InterfaceServerOptions options() const { return {}; }

  std::string host() const { return "127.0.0.1:" + port_; }
  std::string bearer() const { return "Bearer " + server_->token(); }

  // Headers with an empty value are left out; "Host" defaults to the server's.
  http::request<http::string_body> request(http::verb method, std::string target, std::string body,
                                           const Headers& headers) const {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host());
    for (const auto& [name, value] : headers) {
      if (value.empty()) {
        req.erase(name);
      } else {
        req.set(name, value);
      }
    }
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
  }

  Reply send(const http::request<http::string_body>& req, const tcp::endpoint& to) const {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(to);
    http::write(socket, req);
    beast::flat_buffer buffer;
    Reply reply;
    boost::system::error_code ec;
    vantrel::test_http::read_reply(socket, buffer, reply.message, ec);
    EXPECT_FALSE(ec) << ec.message();
    reply.status = reply.message.result_int();
    reply.body = reply.message.body();
    return reply;
  }
  Reply send(const http::request<http::string_body>& req) const { return send(req, v4()); }

  Reply post(const std::string& command, std::string body, Headers headers = {}) const {
    headers.try_emplace("Authorization", bearer());
    return send(request(http::verb::post, "/ipc/" + command, std::move(body), headers));
  }

  tcp::endpoint v4() const { return {asio::ip::address_v4::loopback(), server_->port()}; }

  vantrel::utils::Runtime runtime_{vantrel::utils::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<api::ManagedState> managed_ = std::make_shared<api::ManagedState>();
  std::unique_ptr<shell::InterfaceServer> server_;
  std::string port_;
};

TEST_F(InterfaceServerTest, TheTokenIsFreshAndTheServerListensOnLoopbackOnly) {
  EXPECT_EQ(server_->token().size(), 64u);
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = shell::make_interface_token();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, server_->token());
  EXPECT_EQ(server_->url(), "http://127.0.0.1:" + port_ + "/");
  if (server_->listens_on_ipv6()) {
    const Reply reply = send(request(http::verb::post, "/ipc/echo", R"({"value":6})",
                                     {{"Host", "[::1]:" + port_}, {"Authorization", bearer()}}),
                             tcp::endpoint(asio::ip::address_v6::loopback(), server_->port()));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "6");
  }
}

struct Refusal {
  std::string what;
  http::verb method;
  std::string target;
  Headers headers;
  unsigned status;
};

TEST_F(InterfaceServerTest, ARequestWithoutTheRightTokenHostOrOriginIsRefusedAndRunsNothing) {
  const std::string evil = "http://evil.example";
  const std::vector<Refusal> cases = {
      {"no token", http::verb::post, "/ipc/echo", {}, 401},
      {"wrong token", http::verb::post, "/ipc/echo", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token without scheme", http::verb::post, "/ipc/echo", {{"Authorization", server_->token()}}, 401},
      {"token prefix", http::verb::post, "/ipc/echo", {{"Authorization", bearer().substr(0, 40)}}, 401},
      {"token in the query", http::verb::post, "/ipc/echo?token=" + server_->token(), {}, 401},
      {"foreign host", http::verb::post, "/ipc/echo", {{"Authorization", bearer()}, {"Host", "evil.example:" + port_}},
       403},
      {"own name, other port", http::verb::post, "/ipc/echo", {{"Authorization", bearer()}, {"Host", "127.0.0.1:1"}},
       403},
      {"host without port", http::verb::post, "/ipc/echo", {{"Authorization", bearer()}, {"Host", "localhost"}}, 403},
      {"no host", http::verb::post, "/ipc/echo", {{"Authorization", bearer()}, {"Host", ""}}, 403},
      {"foreign origin", http::verb::post, "/ipc/echo", {{"Authorization", bearer()}, {"Origin", evil}}, 403},
      {"opaque origin", http::verb::post, "/ipc/echo", {{"Authorization", bearer()}, {"Origin", "null"}}, 403},
      {"origin of another port", http::verb::post, "/ipc/echo",
       {{"Authorization", bearer()}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"cross-site form", http::verb::post, "/ipc/echo",
       {{"Origin", evil}, {"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {"page from a rebinding name", http::verb::get, "/", {{"Host", "evil.example:80"}}, 403},
      {"other method", http::verb::put, "/ipc/echo", {{"Authorization", bearer()}}, 405},
  };
  for (const Refusal& c : cases) {
    const int started = g_started;
    const Reply reply = send(request(c.method, c.target, R"({"value":1})", c.headers));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.message.count("Access-Control-Allow-Origin"), 0u) << c.what;
    EXPECT_EQ(g_started, started) << c.what;
  }
  // The same call with what it lacked.
  for (const Headers& good : std::vector<Headers>{{},
                                                  {{"Origin", "http://localhost:" + port_}},
                                                  {{"Origin", "http://127.0.0.1:" + port_}, {"Host", "localhost:" + port_}},
                                                  {{"Authorization", "bearer " + server_->token()}}}) {
    const Reply reply = post("echo", R"({"value":1})", good);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, "1");
  }
}

TEST_F(InterfaceServerTest, APostAnswersTheResultOrTheErrorAsJson) {
  const Reply ok = post("echo", R"({"value":{"b":[1,"é"],"a":null},"extra":true})");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"b":[1,"é"],"a":null})");
  EXPECT_EQ(ok.message[http::field::content_type], "application/json");
  EXPECT_EQ(ok.message.count(http::field::access_control_allow_origin), 0u);

  // A body comes as the list of its byte values.
  EXPECT_EQ(post("body", R"({"n":0})").body, "[]");
  EXPECT_EQ(post("body", R"({"n":3})").body, "[0,1,2]");
  std::string counted = "[";
  for (int i = 0; i < 300; ++i) counted += (i > 0 ? "," : "") + std::to_string(i % 256);
  EXPECT_EQ(post("body", R"({"n":300})").body, counted + "]");

  const Reply unknown = post("Echo", "{}");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"("Command Echo not found")");
  // The name as sent, a blank included.
  EXPECT_EQ(post("ec%20ho", "{}").body, R"("Command ec ho not found")");

  const Reply missing = post("sleep", R"({"MS":5})");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, R"("invalid args `ms` for command `sleep`: command sleep missing required key ms")");
  EXPECT_EQ(post("sleep", R"({"ms":-5})").body,
            R"("invalid args `ms` for command `sleep`: invalid value: integer `-5`, expected u32")");
  // No body is no arguments; raw bytes are a bytes payload.
  EXPECT_EQ(post("sleep", "").body,
            R"("invalid args `ms` for command `sleep`: command sleep missing required key ms")");
  EXPECT_EQ(post("sleep", "\x01\x02", {{"Content-Type", "application/octet-stream"}}).body,
            R"("invalid args `ms` for command `sleep`: command sleep expected a value for key ms but the IPC call )"
            R"(used a bytes payload")");
  const Reply not_json = post("echo", "{value:1}");
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_TRUE(not_json.body.starts_with("\"Invalid JSON arguments: ")) << not_json.body;
}

TEST_F(InterfaceServerTest, ARepeatedKeyRefusesTheCallWhereverItIs) {
  const int started = g_started;
  // Top level, inside a value, and after an unrelated key: never the last one wins.
  const struct {
    const char* body;
    const char* answer;
  } cases[] = {
      {R"({"ms":1,"ms":2})", R"("Invalid JSON arguments: duplicate field `ms`")"},
      {R"({"value":{"a":1,"b":2,"a":3}})", R"("Invalid JSON arguments: duplicate field `a`")"},
      {R"({"value":[{"a":1},{"a":2,"a":2}]})", R"("Invalid JSON arguments: duplicate field `a`")"},
  };
  for (const auto& c : cases) {
    const Reply reply = post(std::string_view(c.body).find("ms") != std::string_view::npos ? "sleep" : "echo", c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  EXPECT_EQ(g_started, started) << "no command ran";
  // The same key in sibling objects is no repeat.
  EXPECT_EQ(post("echo", R"({"value":[{"a":1},{"a":2}]})").body, R"([{"a":1},{"a":2}])");
}

TEST_F(InterfaceServerTest, ThePageCarriesThePolicyAndTheCommandPathsAreNotFound) {
  const Reply page = send(request(http::verb::get, "/", "", {{"Authorization", bearer()}}));
  EXPECT_EQ(page.status, 200u);
  // The entry page of the file table: the built interface's.
  const auto entry = shell::resolve_interface_file(shell::embedded_files(), "/");
  ASSERT_TRUE(entry);
  EXPECT_EQ(without_nonces(std::string(page.message["Content-Security-Policy"])), without_nonces(entry->policy));
  EXPECT_EQ(page.message[http::field::content_type], "text/html");
  EXPECT_EQ(without_nonces(page.body), without_nonces(entry->body));
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos) << page.body;
  // A path naming no file is answered with the entry page.
  EXPECT_EQ(without_nonces(send(request(http::verb::get, "/other.js", "", {{"Authorization", bearer()}})).body),
            without_nonces(page.body));
  EXPECT_EQ(send(request(http::verb::get, "/ipc/echo", "", {{"Authorization", bearer()}})).status, 404u);
}

// A built script of the program's table, named by its hash.
const shell::EmbeddedFile& some_built_script() {
  for (const shell::EmbeddedFile& file : shell::embedded_files().files()) {
    if (file.compressed && file.key.ends_with(".js") && shell::is_content_addressed(file.key)) return file;
  }
  throw std::runtime_error("no built script in the file table");
}

// A built asset named by its hash may be kept by the window; the pages, and
// whatever answers a path that names no file, never are.
TEST_F(InterfaceServerTest, OnlyABuiltAssetNamedByItsHashMayBeKept) {
  const shell::EmbeddedFile& script = some_built_script();
  const Reply kept = send(request(http::verb::get, std::string(script.key), "", {}));
  EXPECT_EQ(kept.status, 200u);
  EXPECT_EQ(kept.message[http::field::content_type], "text/javascript");
  EXPECT_EQ(kept.body, *shell::expand(script));
  EXPECT_EQ(kept.message[http::field::cache_control], "max-age=31536000, immutable");
  for (const std::string_view path : {"/", "/index.html", "/assets/missing-DJ-WxadQ.js", "/success.html", "/favicon.ico"}) {
    const Reply other = send(request(http::verb::get, std::string(path), "", {}));
    EXPECT_EQ(other.status, 200u) << path;
    EXPECT_EQ(other.message[http::field::cache_control], "no-store") << path;
  }
}

struct Coding {
  std::vector<std::string> accept_encoding;  // one field each
  bool brotli = false;
};

// A built file goes as stored to a client that takes brotli, and expanded to
// any other; a page is always written out, its policy in it.
TEST_F(InterfaceServerTest, ABuiltFileGoesAsStoredToAClientThatTakesBrotli) {
  const shell::EmbeddedFile& script = some_built_script();
  const std::string expanded = *shell::expand(script);
  const std::vector<Coding> cases = {
      {{}, false},
      {{"gzip, deflate, br, zstd"}, true},
      {{"BR"}, true},
      {{"gzip;q=1.0, br;q=0.1"}, true},
      {{"br ; q=0.5"}, true},
      {{"br;q=0"}, false},
      {{"br; q=0.000"}, false},
      {{"gzip, deflate"}, false},
      {{"identity"}, false},
      {{"brotli"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"br;q=0, *"}, false},
      {{"gzip", "br"}, true},
  };
  for (const Coding& c : cases) {
    const std::string name = c.accept_encoding.empty() ? "(none)" : c.accept_encoding.front();
    http::request<http::string_body> req{http::verb::get, std::string(script.key), 11};
    req.set(http::field::host, host());
    for (const std::string& value : c.accept_encoding) req.insert(http::field::accept_encoding, value);
    const Reply reply = send(req);
    EXPECT_EQ(reply.status, 200u) << name;
    EXPECT_EQ(reply.message[http::field::content_type], "text/javascript") << name;
    EXPECT_EQ(reply.message[http::field::cache_control], "max-age=31536000, immutable") << name;
    EXPECT_EQ(reply.message[http::field::vary], "Accept-Encoding") << name;
    if (c.brotli) {
      EXPECT_EQ(reply.message[http::field::content_encoding], "br") << name;
      EXPECT_EQ(reply.body, script.stored) << name;
      EXPECT_EQ(shell::expand({script.key, reply.body, true, script.size}), expanded) << name;
    } else {
      EXPECT_EQ(reply.message.count(http::field::content_encoding), 0u) << name;
      EXPECT_EQ(reply.body, expanded) << name;
    }
  }
  const Reply page = send(request(http::verb::get, "/", "", {{"Accept-Encoding", "br"}}));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.message.count(http::field::content_encoding), 0u);
  EXPECT_FALSE(page.message["Content-Security-Policy"].empty());
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos) << page.body;
}

TEST_F(InterfaceServerTest, ABodyOverTheLimitIsRefusedBeforeItIsSent) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(v4());
  // The head alone: the answer comes without a byte of the 10 MiB.
  const std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: " + bearer() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 10485760\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  vantrel::test_http::read_reply(socket, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_FALSE(res.keep_alive());
}

TEST(InterfaceServerLimit, AChunkedBodyOrAMessageOverTheLimitIsRefused) {
  vantrel::utils::Runtime runtime(vantrel::utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  auto started = shell::InterfaceServer::start(
      runtime, [](api::CommandCall call) { return kServerTable.invoke(std::move(call)); },
      std::make_shared<api::ManagedState>(), shell::InterfaceServerOptions{.body_limit = 1024});
  ASSERT_TRUE(started) << started.error();
  const auto& server = *started;
  const tcp::endpoint to(asio::ip::address_v4::loopback(), server->port());
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  const int runs = g_started;
  asio::io_context io;
  {
    tcp::socket socket(io);
    socket.connect(to);
    http::request<http::string_body> req{http::verb::post, "/ipc/echo", 11};
    req.set(http::field::host, host);
    req.set(http::field::authorization, "Bearer " + server->token());
    req.body() = R"({"value":")" + std::string(2000, 'x') + R"("})";
    req.chunked(true);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    vantrel::test_http::read_reply(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 413u);
  }
  {
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(to);
    const std::string token = server->token();
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + token); }));
    ws.handshake(host, "/ipc");
    ws.text(true);
    ws.write(asio::buffer(R"({"id":1,"cmd":"echo","args":{"value":")" + std::string(2000, 'x') + R"("}})"));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    // The server fails the connection with "too big"; the unread rest of the
    // message may turn its close into a reset before the frame is seen.
    EXPECT_TRUE(ec);
    if (ec == websocket::error::closed) {
      EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
    }
  }
  EXPECT_EQ(g_started, runs);
}

TEST_F(InterfaceServerTest, AClientThatLeavesMidCallLeavesTheServerServing) {
  const int started = g_started;
  const int finished = g_finished;
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(v4());
    http::write(socket, request(http::verb::post, "/ipc/sleep", R"({"ms":100})", {{"Authorization", bearer()}}));
    ASSERT_TRUE(eventually([&] { return g_started > started; }));
  }
  // The body runs to its end; its answer goes nowhere.
  EXPECT_TRUE(eventually([&] { return g_finished > finished; }));
  EXPECT_EQ(post("sleep", R"({"ms":1})").body, "1");
}

TEST_F(InterfaceServerTest, CallsOnManyConnectionsAtOnceAreEachAnsweredWithTheirOwnResult) {
  std::vector<std::thread> clients;
  std::atomic<int> right{0};
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(v4());
      beast::flat_buffer buffer;
      for (int i = 0; i < 25; ++i) {
        const std::string ms = std::to_string(c + i % 3);
        http::write(socket, request(http::verb::post, "/ipc/sleep", R"({"ms":)" + ms + "}", {{"Authorization", bearer()}}));
        http::response<http::string_body> res;
        vantrel::test_http::read_reply(socket, buffer, res);
        if (res.result_int() == 200 && res.body() == ms) ++right;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(right, 16 * 25);
}

// ---- Limits ------------------------------------------------------------------

class InterfaceLimitsTest : public InterfaceServerTest {
 protected:
  shell::InterfaceServerOptions options() const override {
    shell::InterfaceServerOptions o;
    o.token_deadline = 300ms;
    o.max_connections = 3;
    return o;
  }

  // How long until the server closes `socket` (which sends nothing more), or
  // none when it is still open after `limit`.
  static std::optional<std::chrono::milliseconds> closed_within(tcp::socket& socket, std::chrono::milliseconds limit) {
    const auto began = std::chrono::steady_clock::now();
    timeval t{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }
  asio::io_context io_;
};

TEST_F(InterfaceLimitsTest, AConnectionThatShowsNoTokenGetsAShortDeadline) {
  // Silent from the start; a head without the token; a WebSocket upgraded
  // without it that never sends its first message.
  tcp::socket silent(io_);
  silent.connect(v4());
  tcp::socket untokened(io_);
  untokened.connect(v4());
  http::write(untokened, request(http::verb::get, "/", "", {}));
  beast::flat_buffer buffer;
  http::response<http::string_body> page;
  vantrel::test_http::read_reply(untokened, buffer, page);
  ASSERT_EQ(page.result_int(), 200u);
  websocket::stream<tcp::socket> ws(io_);
  ws.next_layer().connect(v4());
  ws.handshake(host(), "/ipc");
  const auto began = std::chrono::steady_clock::now();
  for (tcp::socket* socket : {&silent, &untokened, &ws.next_layer()}) ASSERT_TRUE(closed_within(*socket, 5000ms));
  // Closed at the deadline, not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);

  // A connection that showed the token keeps the idle limit.
  tcp::socket tokened(io_);
  tokened.connect(v4());
  http::write(tokened, request(http::verb::post, "/ipc/echo", R"({"value":1})", {{"Authorization", bearer()}}));
  http::response<http::string_body> first;
  beast::flat_buffer tokened_buffer;
  vantrel::test_http::read_reply(tokened, tokened_buffer, first);
  EXPECT_EQ(first.body(), "1");
  EXPECT_FALSE(closed_within(tokened, 900ms)) << "closed after the short deadline";
}

TEST_F(InterfaceLimitsTest, AtTheLimitNewConnectionsAreRefusedAndTheOpenOnesServed) {
  tcp::socket tokened(io_);
  tokened.connect(v4());
  beast::flat_buffer buffer;
  auto call = [&](int value) {
    http::write(tokened, request(http::verb::post, "/ipc/echo", "{\"value\":" + std::to_string(value) + "}",
                                 {{"Authorization", bearer()}}));
    http::response<http::string_body> res;
    vantrel::test_http::read_reply(tokened, buffer, res);
    return res.body();
  };
  ASSERT_EQ(call(1), "1");
  // Two more that showed the token and then sit idle (kept past the short deadline).
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(io_);
    idle.back().connect(v4());
    http::write(idle.back(), request(http::verb::post, "/ipc/echo", R"({"value":0})", {{"Authorization", bearer()}}));
    http::response<http::string_body> res;
    beast::flat_buffer b;
    vantrel::test_http::read_reply(idle.back(), b, res);
    ASSERT_EQ(res.body(), "0");
  }
  // Give the server the time to count them.
  ASSERT_TRUE(eventually([&] {
    tcp::socket probe(io_);
    probe.connect(v4());
    return closed_within(probe, 50ms).has_value();
  }));
  for (int i = 0; i < 5; ++i) {
    tcp::socket refused(io_);
    refused.connect(v4());
    const auto closed = closed_within(refused, 2000ms);
    ASSERT_TRUE(closed) << "not refused";
    EXPECT_LT(*closed, 200ms);
  }
  EXPECT_EQ(call(2), "2") << "the open connection is served on";
  // Once the idle ones are gone there is room again.
  idle.clear();
  ASSERT_TRUE(eventually([&] {
    tcp::socket next(io_);
    next.connect(v4());
    http::write(next, request(http::verb::post, "/ipc/echo", R"({"value":3})", {{"Authorization", bearer()}}));
    http::response<http::string_body> res;
    beast::flat_buffer b;
    boost::system::error_code ec;
    vantrel::test_http::read_reply(next, b, res, ec);
    return !ec && res.body() == "3";
  }));
}

// Heads that never end, at the limit: the oldest goes for a newcomer at once
// instead of holding its place until the token deadline.
class InterfaceAdmissionTest : public InterfaceLimitsTest {
 protected:
  shell::InterfaceServerOptions options() const override {
    shell::InterfaceServerOptions o = InterfaceLimitsTest::options();
    o.token_deadline = 10'000ms;
    return o;
  }
};

TEST_F(InterfaceAdmissionTest, AtTheLimitTheOldestUnfinishedHeadGoesForANewcomer) {
  auto echo = [&](tcp::socket& socket, beast::flat_buffer& buffer, int value) {
    http::write(socket, request(http::verb::post, "/ipc/echo", "{\"value\":" + std::to_string(value) + "}",
                                {{"Authorization", bearer()}}));
    http::response<http::string_body> res;
    boost::system::error_code ec;
    vantrel::test_http::read_reply(socket, buffer, res, ec);
    return ec ? std::string("failed: ") + ec.message() : res.body();
  };
  tcp::socket working(io_);
  working.connect(v4());
  beast::flat_buffer working_buffer;
  ASSERT_EQ(echo(working, working_buffer, 1), "1");
  std::vector<tcp::socket> halves;
  for (int i = 0; i < 2; ++i) {
    halves.emplace_back(io_);
    halves.back().connect(v4());
    asio::write(halves.back(), asio::buffer(std::string_view("POST /ipc/echo HTTP/1.1\r\nHost: ")));
  }
  tcp::socket newcomer(io_);
  newcomer.connect(v4());
  beast::flat_buffer newcomer_buffer;
  EXPECT_EQ(echo(newcomer, newcomer_buffer, 2), "2");
  const auto oldest = closed_within(halves[0], 1000ms);
  ASSERT_TRUE(oldest) << "the oldest unfinished head was kept";
  EXPECT_FALSE(closed_within(halves[1], 300ms)) << "the younger one went too";
  EXPECT_EQ(echo(working, working_buffer, 3), "3") << "a connection past its head is kept";
}

// ---- WebSocket ---------------------------------------------------------------

class InterfaceSocketTest : public InterfaceServerTest {
 protected:
  using Socket = websocket::stream<tcp::socket>;

  // Connected and upgraded; the handshake's answer in `res`.
  std::unique_ptr<Socket> open(const Headers& headers, http::response<http::string_body>* res = nullptr,
                               boost::system::error_code* failed = nullptr) {
    auto ws = std::make_unique<Socket>(io_);
    ws->next_layer().connect(v4());
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type answer;
    boost::system::error_code ec;
    ws->handshake(answer, host(), "/ipc", ec);
    if (res != nullptr) {
      res->result(answer.result());
      res->body() = answer.body();
    }
    if (failed != nullptr) *failed = ec;
    if (ec) return nullptr;
    ws->text(true);
    return ws;
  }

  static std::string exchange(Socket& ws, const std::string& message) {
    ws.write(asio::buffer(message));
    return read(ws);
  }
  static std::string read(Socket& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  asio::io_context io_;
};

TEST_F(InterfaceSocketTest, AForeignOriginOrAWrongTokenNeverGetsACall) {
  http::response<http::string_body> res;
  boost::system::error_code ec;
  EXPECT_EQ(open({{"Origin", "http://evil.example"}, {"Authorization", bearer()}}, &res, &ec), nullptr);
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(open({{"Authorization", "Bearer nope"}}, &res, &ec), nullptr);
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(open({{"Host", "evil.example:" + port_}}, &res, &ec), nullptr);

  // Without a token in the upgrade, the first message must carry it.
  const int started = g_started;
  for (const std::string first : {R"({"token":"wrong"})", R"({"id":1,"cmd":"echo","args":{"value":1}})", "token"}) {
    auto ws = open({{"Origin", "http://localhost:" + port_}});
    ASSERT_NE(ws, nullptr);
    ws->write(asio::buffer(first));
    beast::flat_buffer buffer;
    boost::system::error_code read_ec;
    ws->read(buffer, read_ec);
    EXPECT_EQ(read_ec, websocket::error::closed) << first;
    EXPECT_EQ(ws->reason().code, websocket::close_code::policy_error) << first;
  }
  EXPECT_EQ(g_started, started);
}

TEST_F(InterfaceSocketTest, MessagesAreAnsweredByIdWithTheResultOrTheError) {
  auto ws = open({});
  ASSERT_NE(ws, nullptr);
  ws->write(asio::buffer(R"({"token":")" + server_->token() + R"("})"));
  EXPECT_EQ(exchange(*ws, R"({"id":1,"cmd":"echo","args":{"value":[true]}})"), R"({"id":1,"ok":[true]})");
  EXPECT_EQ(exchange(*ws, R"({"id":"a","cmd":"nope","args":{}})"), R"({"id":"a","err":"Command nope not found"})");
  EXPECT_EQ(exchange(*ws, R"({"id":2,"cmd":"sleep","args":{"ms":"x"}})"),
            R"({"id":2,"err":"invalid args `ms` for command `sleep`: invalid type: string \"x\", expected u32"})");
  EXPECT_EQ(exchange(*ws, R"({"id":3,"cmd":"sleep"})"),
            R"({"id":3,"err":"invalid args `ms` for command `sleep`: command sleep missing required key ms"})");
  const std::string not_json = exchange(*ws, "hello");
  EXPECT_TRUE(not_json.starts_with(R"({"id":null,"err":"Invalid message: )")) << not_json;
  EXPECT_EQ(exchange(*ws, R"({"id":4,"args":{}})"),
            R"({"id":4,"err":"Invalid message: expected an object with `id`, `cmd` and `args`"})");
  EXPECT_EQ(exchange(*ws, "[1,2]"),
            R"({"id":null,"err":"Invalid message: expected an object with `id`, `cmd` and `args`"})");
  // A repeated member of the message or of its arguments is refused whole.
  EXPECT_EQ(exchange(*ws, R"({"id":6,"cmd":"echo","cmd":"sleep","args":{"value":1}})"),
            R"({"id":null,"err":"Invalid message: duplicate field `cmd`"})");
  EXPECT_EQ(exchange(*ws, R"({"id":7,"cmd":"sleep","args":{"ms":1,"ms":900000}})"),
            R"({"id":null,"err":"Invalid message: duplicate field `ms`"})");
  // The connection still serves after all that.
  EXPECT_EQ(exchange(*ws, R"({"id":5,"cmd":"echo","args":{"value":"end"}})"), R"({"id":5,"ok":"end"})");
}

TEST_F(InterfaceSocketTest, APageThatAsksForThemGetsLongByteListsAsBinaryFrames) {
  // 30,000 values: a text answer well past the size where binary frames start.
  std::string list = "[";
  std::string bytes;
  for (int i = 0; i < 30000; ++i) {
    if (i > 0) list += ',';
    list += std::to_string(i % 256);
    bytes += static_cast<char>(i % 256);
  }
  list += "]";
  const std::string call = R"({"id":258,"cmd":"echo","args":{"value":)" + list + "}}";

  auto binary = open({});
  ASSERT_NE(binary, nullptr);
  binary->write(asio::buffer(R"({"token":")" + server_->token() + R"(","binary":true})"));
  binary->write(asio::buffer(call));
  beast::flat_buffer buffer;
  binary->read(buffer);
  EXPECT_TRUE(binary->got_binary());
  // The id in four bytes, little endian, then the bytes themselves.
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("\x02\x01\0\0", 4) + bytes);
  // Short lists, lists of other numbers and string ids stay text.
  EXPECT_EQ(exchange(*binary, R"({"id":2,"cmd":"echo","args":{"value":[1,2]}})"), R"({"id":2,"ok":[1,2]})");
  EXPECT_FALSE(binary->got_binary());
  const std::string wide = "[256," + list.substr(1);
  EXPECT_EQ(exchange(*binary, R"({"id":3,"cmd":"echo","args":{"value":)" + wide + "}}"), R"({"id":3,"ok":)" + wide + "}");
  EXPECT_EQ(exchange(*binary, R"({"id":"s","cmd":"echo","args":{"value":)" + list + "}}"), R"({"id":"s","ok":)" + list + "}");

  // A body goes as its bytes whatever its length; under a string id as text.
  binary->write(asio::buffer(std::string(R"({"id":7,"cmd":"body","args":{"n":3}})")));
  beast::flat_buffer small;
  binary->read(small);
  EXPECT_TRUE(binary->got_binary());
  EXPECT_EQ(beast::buffers_to_string(small.data()), std::string("\x07\0\0\0\0\x01\x02", 7));
  EXPECT_EQ(exchange(*binary, R"({"id":"b","cmd":"body","args":{"n":3}})"), R"({"id":"b","ok":[0,1,2]})");

  // A page that did not ask gets the text answer.
  auto text = open({});
  ASSERT_NE(text, nullptr);
  text->write(asio::buffer(R"({"token":")" + server_->token() + R"("})"));
  EXPECT_EQ(exchange(*text, call), R"({"id":258,"ok":)" + list + "}");
  EXPECT_FALSE(text->got_binary());
  EXPECT_EQ(exchange(*text, R"({"id":8,"cmd":"body","args":{"n":3}})"), R"({"id":8,"ok":[0,1,2]})");
}

// A client frame as the socket carries it: masked with a zero key, which
// leaves the payload as it is.
std::string client_text_frame(std::string_view payload) {
  std::string frame("\x81", 1);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  frame.append(4, '\0');
  frame += payload;
  return frame;
}

TEST_F(InterfaceSocketTest, AClientThatReadsNoAnswersIsNoLongerReadUntilItDoes) {
  auto ws = open({{"Authorization", bearer()}, {"Origin", "http://127.0.0.1:" + port_}});
  ASSERT_NE(ws, nullptr);
  tcp::socket& raw = ws->next_layer();
  // Each call is answered at once with an answer as large as the call (its
  // name comes back in it); together they are far more than the sockets'
  // buffers hold.
  constexpr int kCalls = 12000;
  const std::string name(4000, 'x');
  std::atomic<int> written{0};
  std::thread writer([&] {
    boost::system::error_code ec;
    for (int i = 0; i < kCalls && !ec; ++i) {
      asio::write(raw, asio::buffer(client_text_frame(R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + name +
                                                      R"(","args":{}})")),
                  ec);
      if (!ec) ++written;
    }
  });
  // Wait until the writes make no progress for a while: the server stopped
  // reading. Without a bound it reads (and queues answers for) every call.
  int last = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (written != kCalls && std::chrono::steady_clock::now() < deadline) {
    last = written;
    std::this_thread::sleep_for(700ms);
    if (written == last) break;
  }
  EXPECT_LT(written.load(), kCalls) << "the server read every call while no answer was read";

  // Reading the answers lets every call through, each answered once.
  int answers = 0;
  std::string pending;
  std::array<char, 64 * 1024> chunk{};
  boost::system::error_code ec;
  while (answers < kCalls && !ec) {
    const std::size_t n = raw.read_some(asio::buffer(chunk), ec);
    pending.append(chunk.data(), n);
    for (;;) {
      if (pending.size() < 2) break;
      std::size_t length = static_cast<unsigned char>(pending[1]) & 0x7f;
      std::size_t head = 2;
      if (length == 126) {
        if (pending.size() < 4) break;
        length = (static_cast<std::size_t>(static_cast<unsigned char>(pending[2])) << 8) |
                 static_cast<unsigned char>(pending[3]);
        head = 4;
      } else if (length == 127) {
        if (pending.size() < 10) break;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(pending[i]);
        head = 10;
      }
      if (pending.size() < head + length) break;
      ++answers;
      pending.erase(0, head + length);
    }
  }
  writer.join();
  EXPECT_EQ(written.load(), kCalls);
  EXPECT_EQ(answers, kCalls);
}

TEST_F(InterfaceSocketTest, AThousandCallsInFlightAreEachAnsweredOnce) {
  auto ws = open({{"Authorization", bearer()}, {"Origin", "http://127.0.0.1:" + port_}});
  ASSERT_NE(ws, nullptr);
  constexpr int kCalls = 1000;
  // Later calls sleep less: answers come as the tasks end, not in call order.
  for (int i = 0; i < kCalls; ++i) {
    ws->write(asio::buffer(R"({"id":)" + std::to_string(i) + R"(,"cmd":"sleep","args":{"ms":)" +
                           std::to_string((kCalls - i) % 40) + "}}"));
  }
  std::set<int> ids;
  bool in_order = true;
  for (int i = 0; i < kCalls; ++i) {
    auto answer = json::parse(read(*ws));
    ASSERT_TRUE(answer);
    const int id = (*answer)["id"].get<int>();
    EXPECT_EQ((*answer)["ok"].get<int>(), (kCalls - id) % 40);
    in_order = in_order && id == i;
    EXPECT_TRUE(ids.insert(id).second) << "answered twice: " << id;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_FALSE(in_order);
}

TEST_F(InterfaceSocketTest, NoMoreThanTheCapOfCallsRunAtOnceAndTheRestFollowAsTheyEnd) {
  auto ws = open({{"Authorization", bearer()}, {"Origin", "http://127.0.0.1:" + port_}});
  ASSERT_NE(ws, nullptr);
  constexpr int kCap = 1024;
  constexpr int kCalls = kCap + 100;
  const int before = g_started;
  for (int i = 0; i < kCalls; ++i) {
    ws->write(asio::buffer(R"({"id":)" + std::to_string(i) + R"(,"cmd":"sleep","args":{"ms":1500}})"));
  }
  ASSERT_TRUE(eventually([&] { return g_started - before >= kCap; }));
  std::this_thread::sleep_for(150ms);
  // The socket is not read past the cap while every call still sleeps.
  EXPECT_EQ(g_started - before, kCap);
  std::set<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    auto answer = json::parse(read(*ws));
    ASSERT_TRUE(answer);
    ids.insert((*answer)["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(InterfaceSocketTest, ASocketClosedMidCallLeavesTheServerServing) {
  const int started = g_started;
  const int finished = g_finished;
  {
    auto ws = open({{"Authorization", bearer()}});
    ASSERT_NE(ws, nullptr);
    ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"sleep","args":{"ms":100}})")));
    ASSERT_TRUE(eventually([&] { return g_started > started; }));
    // Gone without a close frame.
    ws->next_layer().close();
  }
  EXPECT_TRUE(eventually([&] { return g_finished > finished; }));
  auto again = open({{"Authorization", bearer()}});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(exchange(*again, R"({"id":2,"cmd":"sleep","args":{"ms":1}})"), R"({"id":2,"ok":1})");
}

TEST_F(InterfaceSocketTest, StopEndsOpenConnections) {
  auto ws = open({{"Authorization", bearer()}});
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(exchange(*ws, R"({"id":1,"cmd":"echo","args":{"value":1}})"), R"({"id":1,"ok":1})");
  server_->stop();
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws->read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(eventually([&] {
    tcp::socket probe(io_);
    boost::system::error_code probe_ec;
    probe.connect(v4(), probe_ec);
    return static_cast<bool>(probe_ec);
  }));
}

// ---- Icon files ----------------------------------------------------------------

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Every byte but the unreserved ones as %XX, as the page's encodeURIComponent
// does for a path.
std::string query_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// Two cache folders (site icons, program icons) in a scratch folder that also
// holds files the route must never give out, each holding kSecret.
class InterfaceIconFileTest : public InterfaceServerTest {
 protected:
  static constexpr std::string_view kSecret = "SECRET-0f3a9c";

  void SetUp() override {
    // The site icons through a link to their folder: the folder is resolved
    // like the file.
    fs::create_directories(root_.path() / "real-sites");
    fs::create_directory_symlink(root_.path() / "real-sites", sites());
    fs::create_directories(programs());
    fs::create_directories(root_.path() / "outside");
    fs::create_directories(root_.path() / "programs-evil");
    write_file(root_.path() / "outside" / "secret.png", kSecret);
    write_file(root_.path() / "programs-evil" / "a.png", kSecret);
    write_file(root_.path() / "secret.png", kSecret);
    InterfaceServerTest::SetUp();
  }
  shell::InterfaceServerOptions options() const override {
    shell::InterfaceServerOptions o;
    o.icon_folders = {sites(), programs()};
    return o;
  }
  fs::path sites() const { return root_.path() / "sites"; }
  fs::path programs() const { return root_.path() / "programs"; }
  std::string key() const { return shell::icon_file_key(server_->token()); }

  Reply icon(std::string_view path, const std::string& key_param) const {
    std::string target = std::string(shell::kIconFileRoute) + "?path=" + query_escaped(path);
    if (!key_param.empty()) target += "&key=" + key_param;
    return send(request(http::verb::get, target, "", {}));
  }

  platform::testing_support::TempDir root_;
};

TEST(IconFileKeyTest, IsTheHmacOfThePurposeUnderTheToken) {
  // The page computes the same value with its own HMAC (localFile.test.ts
  // holds this pair too).
  EXPECT_EQ(shell::icon_file_key("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
            "d675defbb0fd4708592f682e5717e223b56456b29e5faebbd2d2060983739830");
}

TEST(IconCacheFoldersTest, AreTheSiteAndProgramIconCachesOfTheLocalCache) {
  platform::testing_support::FakeFolders folders;
  folders.cache = "/home/u/.cache";
  EXPECT_EQ(shell::icon_cache_folders(folders),
            (std::vector<fs::path>{"/home/u/.cache/vantrel/domain-favicons", "/home/u/.cache/vantrel/icons"}));
  folders.cache.reset();
  EXPECT_TRUE(shell::icon_cache_folders(folders).empty());
}

TEST_F(InterfaceIconFileTest, AnImageOfEitherCacheIsServedWithItsType) {
  write_file(sites() / "0a1b.png", "\x89PNG site");
  write_file(sites() / "77ff.ICO", "ico bytes");
  write_file(sites() / "9c.jpeg", "jpeg bytes");
  write_file(programs() / "5e.png", "\x89PNG program");
  fs::create_symlink(programs() / "5e.png", sites() / "alias.png");
  struct Served {
    fs::path path;
    std::string_view type;
    std::string_view body;
  };
  const std::vector<Served> cases = {
      {sites() / "0a1b.png", "image/png", "\x89PNG site"},
      {sites() / "77ff.ICO", "image/x-icon", "ico bytes"},
      {sites() / "9c.jpeg", "image/jpeg", "jpeg bytes"},
      {programs() / "5e.png", "image/png", "\x89PNG program"},
      // A ".." and a link that stay inside the caches.
      {sites() / ".." / "programs" / "5e.png", "image/png", "\x89PNG program"},
      {sites() / "alias.png", "image/png", "\x89PNG program"},
  };
  for (const Served& c : cases) {
    const Reply reply = icon(c.path.string(), key());
    EXPECT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.message[http::field::content_type], c.type) << c.path;
    EXPECT_EQ(reply.message["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(reply.message["Cross-Origin-Resource-Policy"], "same-origin");
    EXPECT_EQ(reply.message.count(http::field::access_control_allow_origin), 0u);
  }
}

TEST_F(InterfaceIconFileTest, AnythingElseIsRefusedAndNothingOfItIsSent) {
  write_file(sites() / "kept.png", kSecret);
  write_file(sites() / "notes.txt", kSecret);
  write_file(sites() / "drawing.svg", kSecret);
  write_file(sites() / "page.html", kSecret);
  write_file(sites() / "empty.png", "");
  fs::create_symlink(root_.path() / "secret.png", sites() / "out.png");
  fs::create_symlink(root_.path() / "outside", programs() / "linked");
  fs::create_directory(sites() / "folder.png");
  ASSERT_EQ(::mkfifo((sites() / "pipe.png").c_str(), 0600), 0);
  const std::string inside = (sites() / "kept.png").string();
  struct Refused {
    std::string what;
    std::string target;
    unsigned status;
  };
  const auto at = [&](const fs::path& path) {
    return std::string(shell::kIconFileRoute) + "?key=" + key() + "&path=" + query_escaped(path.string());
  };
  const std::vector<Refused> cases = {
      {"outside the caches", at(root_.path() / "outside" / "secret.png"), 404},
      {"out through ..", at(sites() / ".." / "secret.png"), 404},
      {"out through ../..", at(programs() / ".." / ".." / fs::path(root_.path()).filename() / "secret.png"), 404},
      {"a link in the cache pointing out", at(sites() / "out.png"), 404},
      {"a linked folder pointing out", at(programs() / "linked" / "secret.png"), 404},
      {"a folder that only shares the name's start", at(root_.path() / "programs-evil" / "a.png"), 404},
      {"not an image", at(sites() / "notes.txt"), 404},
      {"a vector image", at(sites() / "drawing.svg"), 404},
      {"a page", at(sites() / "page.html"), 404},
      {"an empty file", at(sites() / "empty.png"), 404},
      {"a missing file", at(sites() / "missing.png"), 404},
      {"a folder", at(sites() / "folder.png"), 404},
      {"the cache folder", at(sites()), 404},
      {"a pipe", at(sites() / "pipe.png"), 404},
      {"a relative path", at("sites/kept.png"), 404},
      {"an absolute path elsewhere", at("/etc/passwd"), 404},
      {"no path", std::string(shell::kIconFileRoute) + "?key=" + key(), 404},
      {"an empty path", std::string(shell::kIconFileRoute) + "?key=" + key() + "&path=", 404},
      {"a repeated path", at(sites() / "kept.png") + "&path=" + query_escaped(inside), 404},
      {"a NUL in the path", at(sites() / "kept.png") + "%00.png", 404},
      {"no key", std::string(shell::kIconFileRoute) + "?path=" + query_escaped(inside), 403},
      {"no query", std::string(shell::kIconFileRoute), 403},
      {"a wrong key", std::string(shell::kIconFileRoute) + "?key=" + std::string(64, '0') + "&path=" +
                          query_escaped(inside), 403},
      {"the token for the key", std::string(shell::kIconFileRoute) + "?key=" + server_->token() + "&path=" +
                                    query_escaped(inside), 403},
      {"a key's prefix", std::string(shell::kIconFileRoute) + "?key=" + key().substr(0, 32) + "&path=" +
                             query_escaped(inside), 403},
      {"a repeated key", at(sites() / "kept.png") + "&key=" + key(), 403},
  };
  for (const Refused& c : cases) {
    const Reply reply = send(request(http::verb::get, c.target, "", {}));
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << c.what;
    EXPECT_FALSE(reply.message[http::field::content_type].starts_with("image/")) << c.what;
  }
  // The token as a header does not stand in for the key: an <img> never
  // sends it, and nothing else is to use this route.
  const Reply bearer_only = send(request(http::verb::get, std::string(shell::kIconFileRoute) + "?path=" +
                                                              query_escaped(inside),
                                         "", {{"Authorization", bearer()}}));
  EXPECT_EQ(bearer_only.status, 403u);
  // The right key for the same file.
  EXPECT_EQ(icon(inside, key()).body, kSecret);
}

}  // namespace
