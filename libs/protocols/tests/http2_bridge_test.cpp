// The stream a destination's h2 connection lends an exchange, as the driver
// sees it: the HTTP/1.1 request written to it becomes the stream's head and
// DATA, and the destination's answer reads back as HTTP/1.1, interim heads
// first, framed by its length or else chunked; a response that does not come
// within the deadline is a time-out.
#include "protocols/engines/http2/bridge.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "protocols/engines/http2/session.hpp"
#include "support/async_test.hpp"
#include "utils/status_reason.hpp"
#include "utils/stream.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http2::bridge_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::Awaitable;
using utils::Result;

// What the destination does with the one stream it gets.
struct Script {
  std::vector<H2Fields> heads;  // interim heads, then the final one
  std::string body;             // none: the final head ends the stream
  bool silent = false;          // answers nothing
  bool answer_early = false;    // answers before reading the body, then resets NO_ERROR
};

// What the destination saw, and what the driver read back.
struct Seen {
  H2Fields request;
  std::string request_body;
  std::string response;  // the HTTP/1.1 bytes read from the bridge
  std::optional<utils::ProxyError> error;
  bool answered_early = false;  // the body write stopped at the destination's whole answer
};

Awaitable<std::string> read_all(H2Stream& stream) {
  std::string body;
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return body;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Awaitable<Seen> exchange(std::string request, Script script, std::optional<std::chrono::milliseconds> deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto [a, b] = utils::make_duplex(executor);
  auto server = H2Session::server(std::move(a));
  auto client = H2Session::client(std::move(b));
  auto drive = [](std::shared_ptr<H2Session> s) -> Awaitable<void> {
    if (co_await s->handshake()) (void)co_await s->run();
  };
  asio::co_spawn(executor, drive(server), asio::detached);
  (void)co_await client->handshake();
  asio::co_spawn(executor, [client]() -> Awaitable<void> { (void)co_await client->run(); }, asio::detached);

  Seen seen;
  auto destination = [](std::shared_ptr<H2Session> server, Script script, Seen& seen) -> Awaitable<void> {
    auto accepted = co_await server->accept();
    if (!accepted || !*accepted) co_return;
    std::shared_ptr<H2Stream> stream = *accepted;
    seen.request = stream->request_head();
    if (!stream->head_ended_stream() && !script.answer_early) seen.request_body = co_await read_all(*stream);
    if (script.silent) {
      co_await stream->wait_closed();
      co_return;
    }
    for (std::size_t i = 0; i < script.heads.size(); ++i) {
      const bool last = i + 1 == script.heads.size();
      (void)co_await stream->send_head(script.heads[i], last && script.body.empty());
    }
    if (!script.body.empty()) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(script.body.data());
      (void)co_await stream->write({bytes, script.body.size()}, true);
    }
    if (script.answer_early) stream->reset(0);
  };
  asio::co_spawn(executor, destination(server, std::move(script), seen), asio::detached);

  DestinationStreamBridge bridge(client, executor);
  if (deadline) bridge.expires_after(*deadline);
  // The head and the body in separate writes, the head itself split: the
  // driver's writes fall anywhere.
  const std::size_t split = request.find("\r\n") + 5;
  (void)co_await bridge.write_all(std::string_view(request).substr(0, split));
  auto written = co_await bridge.write_all(std::string_view(request).substr(split));
  if (!written && written.error().cause() == utils::ErrorCause::answered_early) {
    seen.answered_early = true;
  } else if (!written) {
    seen.error = written.error();
  }
  std::array<std::uint8_t, 7> buf{};  // small reads: the framing crosses them
  while (!seen.error) {
    auto n = co_await bridge.read_some(buf);
    if (!n) {
      seen.error = n.error();
      break;
    }
    if (*n == 0) break;
    seen.response.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  bridge.close();
  client->close();
  server->close();
  co_return seen;
}

const std::string* field(const H2Fields& fields, std::string_view name) {
  for (const H2Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

class DestinationBridgeTest : public ::testing::Test {
 protected:
  Seen run(std::string request, Script script, std::optional<std::chrono::milliseconds> deadline = {}) {
    Seen seen = test::run_until_done(io_, exchange(std::move(request), std::move(script), deadline));
    // Both sessions were closed: their tasks end, and with them the last
    // holders of the sessions. Left suspended, each would keep its session
    // (through the stream it waits on) for ever.
    io_.restart();
    io_.run_for(10s);
    EXPECT_TRUE(io_.stopped()) << "a session's task is still waiting";
    return seen;
  }
  asio::io_context io_;
};

TEST_F(DestinationBridgeTest, TheRequestBecomesTheStreamsHeadAndBody) {
  const Seen seen = run(
      "POST /upload?x=1 HTTP/1.1\r\nHost: shop.example:8443\r\nConnection: keep-alive\r\nTE: gzip\r\n"
      "Transfer-Encoding: chunked\r\nX-Trace: 7\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      Script{.heads = {{{":status", "204"}}}});
  ASSERT_FALSE(seen.error) << *seen.error;
  ASSERT_NE(field(seen.request, ":method"), nullptr);
  EXPECT_EQ(*field(seen.request, ":method"), "POST");
  EXPECT_EQ(*field(seen.request, ":scheme"), "https");
  EXPECT_EQ(*field(seen.request, ":authority"), "shop.example:8443");
  EXPECT_EQ(*field(seen.request, ":path"), "/upload?x=1");
  EXPECT_EQ(*field(seen.request, "x-trace"), "7");
  // Nothing of HTTP/1.1's connection handling goes on, nor a Host beside :authority.
  for (std::string_view gone : {"host", "connection", "te", "transfer-encoding"}) {
    EXPECT_EQ(field(seen.request, gone), nullptr) << gone;
  }
  EXPECT_EQ(seen.request_body, "hello world");
  EXPECT_EQ(seen.response, "HTTP/1.1 204 No Content\r\n\r\n");
}

TEST_F(DestinationBridgeTest, TheAnswerReadsBackAsHttp11) {
  struct Case {
    const char* name;
    std::string request;
    Script script;
    std::string response;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n";
  const Case cases[] = {
      {"a length is kept",
       get,
       {.heads = {{{":status", "200"}, {"content-length", "5"}}}, .body = "hello"},
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"},
      {"no length: chunked",
       get,
       {.heads = {{{":status", "200"}, {"content-type", "text/plain"}}}, .body = "hello"},
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"interim heads come first",
       get,
       {.heads = {{{":status", "103"}, {"link", "</a.css>"}}, {{":status", "200"}, {"content-length", "2"}}},
        .body = "ok"},
       "HTTP/1.1 103 " + std::string(utils::reason_phrase(103)) +
           "\r\nlink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"},
      {"each Set-Cookie its own line",
       get,
       {.heads = {{{":status", "302"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"location", "/x"}}}},
       "HTTP/1.1 302 Found\r\nset-cookie: a=1\r\nset-cookie: b=2\r\nlocation: /x\r\ntransfer-encoding: "
       "chunked\r\n\r\n0\r\n\r\n"},
      {"HEAD has no body",
       "HEAD / HTTP/1.1\r\nHost: shop.example\r\n\r\n",
       {.heads = {{{":status", "200"}, {"content-type", "text/html"}}}},
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const Seen seen = run(c.request, c.script);
    ASSERT_FALSE(seen.error) << c.name << ": " << *seen.error;
    EXPECT_EQ(seen.response, c.response) << c.name;
  }
}

// A destination that answers an upload whole before reading it and then
// resets the stream with NO_ERROR (RFC 9113 section 8.1) ends the request:
// the body write stops without a failure and the answer reads back.
TEST_F(DestinationBridgeTest, AnAnswerBeforeTheWholeUploadStandsAndEndsTheRequest) {
  const std::string body(3 << 20, 'u');  // more than the stream window: the write waits for the destination
  const Seen seen = run("POST /upload HTTP/1.1\r\nHost: shop.example\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        Script{.heads = {{{":status", "405"}, {"content-length", "11"}}},
                               .body = "not allowed",
                               .answer_early = true});
  ASSERT_FALSE(seen.error) << *seen.error;
  EXPECT_TRUE(seen.answered_early);
  EXPECT_EQ(seen.response, "HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 11\r\n\r\nnot allowed");
}

TEST_F(DestinationBridgeTest, AnAnswerThatDoesNotComeWithinTheDeadlineIsATimeOut) {
  const auto began = std::chrono::steady_clock::now();
  const Seen seen = run("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n", Script{.silent = true}, 100ms);
  ASSERT_TRUE(seen.error);
  EXPECT_TRUE(seen.error->is_timeout()) << *seen.error;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

}  // namespace
}  // namespace vantrel::protocols::http2::bridge_test
