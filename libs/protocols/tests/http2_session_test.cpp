// The HTTP/2 session bridge: our server and client sessions talking over the
// in-memory duplex (bodies past the flow-control windows, a slow reader, many
// streams, interim heads, resets, GOAWAY and the end of the connection, failed
// handshakes, the idle limit), hostile header blocks sent as raw frames, and
// real clients (curl, h2load) against a small server over loopback TCP.
#include "protocols/engines/http2/session.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/test_ca.hpp"
#include "utils/stream.hpp"
#include "utils/timeout.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::protocols::http2::session_test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using utils::Awaitable;
using utils::ProxyError;
using utils::Result;

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
  return b;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The whole body, read in pieces of `piece` bytes.
Awaitable<Result<Bytes>> read_body(H2Stream& s, std::size_t piece = 16 * 1024) {
  Bytes body;
  Bytes buf(piece);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return utils::fail(std::move(n).error());
    if (*n == 0) co_return body;
    body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

H2Fields request_head(std::string path = "/", std::string method = "POST") {
  return {
      {":method", std::move(method)}, {":scheme", "http"}, {":authority", "test.local"}, {":path", std::move(path)}};
}

// Server role: every stream accepted is answered 200 with `body` (which must
// outlive the session), until no further stream comes.
Awaitable<void> answer_every_stream(std::shared_ptr<H2Session> server, const Bytes& body) {
  auto answer = [](std::shared_ptr<H2Stream> s, const Bytes& b) -> Awaitable<void> {
    const H2Fields ok{{":status", "200"}};
    if (!co_await s->send_head(ok, false)) co_return;
    (void)co_await s->write(b, true);
  };
  for (;;) {
    auto st = co_await server->accept();
    if (!st || !*st) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, answer(std::move(*st), body), asio::detached);
  }
}

const std::string* field(const H2Fields& fields, std::string_view name) {
  for (const H2Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// Our server and client sessions over one duplex, handshaken, their run()
// loops going; each run()'s result lands in its optional.
class H2PairTest : public ::testing::Test {
 protected:
  void connect(H2Limits server_limits = {}, H2Limits client_limits = {}) {
    auto [a, b] = utils::make_duplex(io_.get_executor());
    server_ = H2Session::server(std::move(a), server_limits);
    client_ = H2Session::client(std::move(b), client_limits);
    auto [s, c] = test::run_until_done(io_, both_handshakes(server_, client_));
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(c) << c.error();
    start_run(server_, server_run_);
    start_run(client_, client_run_);
    started_ = true;
  }

  static Awaitable<std::tuple<Result<void>, Result<void>>> both_handshakes(std::shared_ptr<H2Session> s,
                                                                           std::shared_ptr<H2Session> c) {
    co_return co_await (s->handshake() && c->handshake());
  }

  void start_run(std::shared_ptr<H2Session> session, std::optional<Result<void>>& out) {
    asio::co_spawn(
        io_, [session, &out]() -> Awaitable<void> { out = co_await session->run(); }, asio::detached);
  }

  // Runs the io_context until `done` holds (or fails the test after 10 s).
  template <class Pred>
  void run_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "condition not reached in time";
        return;
      }
      if (io_.stopped()) io_.restart();
      io_.run_one_for(20ms);
    }
  }

  void TearDown() override {
    if (!started_) return;
    if (client_) client_->close();
    if (server_) server_->close();
    run_until([&] { return client_run_ && server_run_; });
  }

  asio::io_context io_;
  std::shared_ptr<H2Session> server_;
  std::shared_ptr<H2Session> client_;
  std::optional<Result<void>> server_run_;
  std::optional<Result<void>> client_run_;
  bool started_ = false;
};

struct Exchange {
  H2Fields request_head;
  Bytes request_body;
  H2Fields request_trailers;
  H2Fields response_head;
  Bytes response_body;
};

// The unread body of a stream: pieces of any size in, taken out in any
// sizes, come out whole and in order across the queue's blocks; an emptied
// queue takes more, and a cleared one holds nothing.
TEST(H2RxQueueTest, BytesComeOutInArrivalOrderWhateverThePiecesAndTakes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;  // appended in this order
    std::size_t take;                 // the size of each take
  };
  const Case cases[] = {
      {"one byte", {1}, 1},
      {"a piece exactly one block", {16 * 1024}, 16 * 1024},
      {"pieces across block bounds, small takes", {1, 16383, 16385, 7, 40000}, 1000},
      {"a megabyte in DATA frames, one take larger than all", std::vector<std::size_t>(64, 16384), 2 << 20},
      {"odd pieces, takes straddling the blocks", {5000, 12000, 30000, 3}, 16 * 1024 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2RxQueue queue;
    Bytes in;
    for (std::size_t n : c.pieces) {
      const Bytes piece = pattern(n, static_cast<std::uint8_t>(in.size()));
      queue.append(piece);
      in.insert(in.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(queue.size(), in.size());
    Bytes out;
    Bytes buf(c.take);
    while (queue.size() > 0) {
      const std::size_t n = queue.take(buf);
      ASSERT_GT(n, 0u);
      EXPECT_EQ(n, std::min(c.take, in.size() - out.size()));
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(out, in);
    EXPECT_EQ(queue.take(buf), 0u);
    // Emptied, it takes more; cleared, it holds nothing.
    queue.append(bytes_of("again"));
    Bytes five(5);
    EXPECT_EQ(queue.take(five), 5u);
    EXPECT_EQ(five, bytes_of("again"));
    queue.append(pattern(20000, 1));
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.take(buf), 0u);
  }
}

TEST_F(H2PairTest, BodiesLargerThanTheWindowsGoBothWays) {
  H2Limits small;
  small.stream_window = 16 * 1024;
  small.connection_window = 65535;
  connect(small, small);
  const Bytes upload = pattern(600 * 1024, 7);
  const Bytes download = pattern(900 * 1024, 3);

  auto serve = [&]() -> Awaitable<Result<Exchange>> {
    auto st = co_await server_->accept();
    if (!st) co_return utils::fail(st.error());
    if (!*st) co_return utils::fail(ProxyError::other("no stream"));
    H2Stream& s = **st;
    Exchange got;
    got.request_head = s.request_head();
    auto body = co_await read_body(s, 5000);
    if (!body) co_return utils::fail(body.error());
    got.request_body = std::move(*body);
    got.request_trailers = s.trailers();
    const H2Fields ok{{":status", "200"}, {"content-type", "application/octet-stream"}};
    auto head = co_await s.send_head(ok, false);
    if (!head) co_return utils::fail(head.error());
    // Two writes: the first ends without END_STREAM, the second carries it.
    auto w1 = co_await s.write(std::span(download).first(300 * 1024), false);
    if (!w1) co_return utils::fail(w1.error());
    auto w2 = co_await s.write(std::span(download).subspan(300 * 1024), true);
    if (!w2) co_return utils::fail(w2.error());
    co_return got;
  };
  auto use = [&]() -> Awaitable<Result<Exchange>> {
    auto st = client_->open(request_head("/upload"), false);
    if (!st) co_return utils::fail(st.error());
    H2Stream& s = **st;
    auto w = co_await s.write(upload, false);
    if (!w) co_return utils::fail(w.error());
    const H2Fields trailers{{"x-checksum", "abc"}};
    auto t = co_await s.send_trailers(trailers);
    if (!t) co_return utils::fail(t.error());
    Exchange got;
    auto head = co_await s.read_head();
    if (!head) co_return utils::fail(head.error());
    got.response_head = std::move(*head);
    auto body = co_await read_body(s);
    if (!body) co_return utils::fail(body.error());
    got.response_body = std::move(*body);
    co_return got;
  };
  auto [served, used] = test::run_until_done(io_, [&]() -> Awaitable<std::tuple<Result<Exchange>, Result<Exchange>>> {
    co_return co_await (serve() && use());
  }());
  ASSERT_TRUE(served) << served.error();
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(served->request_head, request_head("/upload"));
  EXPECT_TRUE(served->request_body == upload) << "request body of " << served->request_body.size() << " bytes differs";
  EXPECT_EQ(served->request_trailers, (H2Fields{{"x-checksum", "abc"}}));
  ASSERT_FALSE(used->response_head.empty());
  EXPECT_EQ(used->response_head.front(), (H2Field{":status", "200"}));
  EXPECT_TRUE(used->response_body == download) << "response body of " << used->response_body.size()
                                               << " bytes differs";
}

TEST_F(H2PairTest, ASlowReaderHoldsTheSenderBack) {
  H2Limits limits;
  limits.stream_window = 32 * 1024;
  connect(limits, limits);
  const Bytes upload = pattern(1 << 20, 11);
  bool written = false;
  std::shared_ptr<H2Stream> client_stream;
  asio::co_spawn(
      io_,
      [&]() -> Awaitable<void> {
        auto st = client_->open(request_head(), false);
        if (!st) co_return;
        client_stream = *st;
        auto w = co_await client_stream->write(upload, true);
        EXPECT_TRUE(w) << w.error();
        written = true;
      },
      asio::detached);
  auto accepted = test::run_until_done(io_, server_->accept());
  ASSERT_TRUE(accepted && *accepted);
  H2Stream& s = **accepted;

  auto check = [&]() -> Awaitable<Result<Bytes>> {
    co_await sleep_for(200ms);
    // Nobody read: the sender stopped at our stream window.
    EXPECT_FALSE(written);
    EXPECT_GT(s.buffered_bytes(), 0u);
    EXPECT_LE(s.buffered_bytes(), limits.stream_window);
    Bytes got;
    Bytes buf(4096);
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n) co_return utils::fail(n.error());
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      EXPECT_LE(s.buffered_bytes(), limits.stream_window);
      if (got.size() % (128 * 1024) == 0) co_await sleep_for(5ms);
    }
    co_return got;
  };
  auto body = test::run_until_done(io_, check());
  ASSERT_TRUE(body) << body.error();
  EXPECT_TRUE(*body == upload);
  run_until([&] { return written; });
}

// Serves every stream of `server` on a coroutine of its own: the response is
// the request's path, a colon and the request body, then END_STREAM.
Awaitable<void> echo_stream(std::shared_ptr<H2Stream> s) {
  auto body = co_await read_body(*s);
  if (!body) co_return;
  const std::string* path = field(s->request_head(), ":path");
  Bytes answer = bytes_of(path ? *path + ":" : "?:");
  answer.insert(answer.end(), body->begin(), body->end());
  const H2Fields ok{{":status", "200"}};
  auto head = co_await s->send_head(ok, false);
  if (!head) co_return;
  (void)co_await s->write(answer, true);
}

Awaitable<void> echo_server(std::shared_ptr<H2Session> server) {
  for (;;) {
    auto st = co_await server->accept();
    if (!st || !*st) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*st)), asio::detached);
  }
}

TEST_F(H2PairTest, ManyConcurrentStreamsEachGetTheirOwnAnswer) {
  H2Limits limits;
  limits.stream_window = 8 * 1024;
  connect(limits, limits);
  asio::co_spawn(io_, echo_server(server_), asio::detached);
  constexpr int kStreams = 60;
  int done = 0;
  int good = 0;
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> Awaitable<void> {
          const Bytes body = pattern(static_cast<std::size_t>(i) * 1500 + 1, static_cast<std::uint8_t>(i));
          const std::string path = "/s" + std::to_string(i);
          auto st = client_->open(request_head(path), false);
          EXPECT_TRUE(st) << st.error();
          if (st) {
            auto w = co_await (*st)->write(body, true);
            auto head = co_await (*st)->read_head();
            auto got = co_await read_body(**st);
            Bytes expected = bytes_of(path + ":");
            expected.insert(expected.end(), body.begin(), body.end());
            if (w && head && got && *got == expected) ++good;
          }
          ++done;
        },
        asio::detached);
  }
  run_until([&] { return done == kStreams; });
  EXPECT_EQ(good, kStreams);
}

TEST_F(H2PairTest, ThePeersStreamLimitHoldsNewStreamsUntilOneEnds) {
  H2Limits server_limits;
  server_limits.max_concurrent_streams = 2;
  connect(server_limits);
  std::vector<std::shared_ptr<H2Stream>> open;
  for (int i = 0; i < 2; ++i) {
    auto st = client_->open(request_head("/", "GET"), true);
    ASSERT_TRUE(st) << st.error();
    open.push_back(*st);
  }
  EXPECT_FALSE(client_->can_open());
  auto third = client_->open(request_head("/", "GET"), true);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "cannot open a stream: peer's concurrent stream limit reached (2)");

  bool slot = false;
  asio::co_spawn(
      io_,
      [&]() -> Awaitable<void> {
        co_await client_->wait_open_slot();
        slot = true;
      },
      asio::detached);
  auto answer_one = [&]() -> Awaitable<Result<void>> {
    auto st = co_await server_->accept();
    if (!st || !*st) co_return utils::fail(ProxyError::other("no stream"));
    co_await sleep_for(50ms);
    EXPECT_FALSE(slot);  // both streams are still open
    const H2Fields no_content{{":status", "204"}};
    co_return co_await (*st)->send_head(no_content, true);
  };
  auto answered = test::run_until_done(io_, answer_one());
  ASSERT_TRUE(answered) << answered.error();
  run_until([&] { return slot; });
  EXPECT_TRUE(client_->can_open());
  auto head = test::run_until_done(io_, open[0]->read_head());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*field(*head, ":status"), "204");
}

TEST_F(H2PairTest, InterimHeadsComeOneByOneBeforeTheFinalHeadAndTrailers) {
  connect();
  auto serve = [&]() -> Awaitable<Result<void>> {
    auto st = co_await server_->accept();
    if (!st || !*st) co_return utils::fail(ProxyError::other("no stream"));
    H2Stream& s = **st;
    EXPECT_TRUE(s.head_ended_stream());
    const H2Fields h100{{":status", "100"}};
    const H2Fields h103{{":status", "103"}, {"link", "</style.css>; rel=preload"}};
    const H2Fields h200{{":status", "200"}, {"content-type", "text/plain"}};
    const H2Fields trailers{{"grpc-status", "0"}};
    auto r = co_await s.send_head(h100, false);
    if (r) r = co_await s.send_head(h103, false);
    if (r) r = co_await s.send_head(h200, false);
    if (r) r = co_await s.write(bytes_of("ok"), false);
    if (r) r = co_await s.send_trailers(trailers);
    co_return r;
  };
  auto use = [&]() -> Awaitable<Result<std::vector<H2Fields>>> {
    auto st = client_->open(request_head("/", "GET"), true);
    if (!st) co_return utils::fail(st.error());
    std::vector<H2Fields> heads;
    for (int i = 0; i < 3; ++i) {
      auto h = co_await (*st)->read_head();
      if (!h) co_return utils::fail(h.error());
      heads.push_back(std::move(*h));
    }
    auto body = co_await read_body(**st);
    if (!body) co_return utils::fail(body.error());
    EXPECT_EQ(*body, bytes_of("ok"));
    EXPECT_EQ((*st)->trailers(), (H2Fields{{"grpc-status", "0"}}));
    co_return heads;
  };
  auto [served, heads] = test::run_until_done(
      io_, [&]() -> Awaitable<std::tuple<Result<void>, Result<std::vector<H2Fields>>>> {
        co_return co_await (serve() && use());
      }());
  ASSERT_TRUE(served) << served.error();
  ASSERT_TRUE(heads) << heads.error();
  ASSERT_EQ(heads->size(), 3u);
  EXPECT_EQ((*heads)[0], (H2Fields{{":status", "100"}}));
  EXPECT_EQ((*heads)[1], (H2Fields{{":status", "103"}, {"link", "</style.css>; rel=preload"}}));
  EXPECT_EQ((*heads)[2], (H2Fields{{":status", "200"}, {"content-type", "text/plain"}}));
}

// A reset by one side wakes what the other side waits in, with the peer's code.
struct ResetCase {
  const char* name;
  bool client_resets;
  std::uint32_t code;
  // What the other side waits in when the reset comes: a read of the body or
  // head, or a write blocked on the flow-control window.
  bool waits_in_write;
  const char* expected;
};

class H2ResetTest : public H2PairTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(H2ResetTest, WakesThePeersWaitWithTheCode) {
  const ResetCase& c = GetParam();
  H2Limits limits;
  limits.stream_window = 16 * 1024;
  connect(limits, limits);
  auto st = client_->open(request_head(), false);
  ASSERT_TRUE(st) << st.error();
  std::shared_ptr<H2Stream> client_stream = *st;
  // The request head goes out with a first body piece.
  auto first = test::run_until_done(io_, client_stream->write(bytes_of("part"), false));
  ASSERT_TRUE(first) << first.error();
  auto accepted = test::run_until_done(io_, server_->accept());
  ASSERT_TRUE(accepted && *accepted);
  std::shared_ptr<H2Stream> server_stream = *accepted;
  if (c.waits_in_write && c.client_resets) {
    auto head = test::run_until_done(io_, server_stream->send_head({{":status", "200"}}, false));
    ASSERT_TRUE(head) << head.error();
  }
  std::shared_ptr<H2Stream> resetter = c.client_resets ? client_stream : server_stream;
  std::shared_ptr<H2Stream> waiter = c.client_resets ? server_stream : client_stream;

  const Bytes big = pattern(256 * 1024, 1);
  auto wait_then_fail = [&]() -> Awaitable<std::optional<ProxyError>> {
    if (c.waits_in_write) {
      auto w = co_await waiter->write(big, true);
      if (w) co_return std::nullopt;
      co_return w.error();
    }
    if (c.client_resets) {
      auto b = co_await read_body(*waiter);
      if (b) co_return std::nullopt;
      co_return b.error();
    }
    auto h = co_await waiter->read_head();
    if (h) co_return std::nullopt;
    co_return h.error();
  };
  auto reset_later = [&]() -> Awaitable<void> {
    co_await sleep_for(50ms);
    resetter->reset(c.code);
  };
  auto error = test::run_until_done(io_, [&]() -> Awaitable<std::optional<ProxyError>> {
    co_return co_await (wait_then_fail() && reset_later());
  }());
  ASSERT_TRUE(error.has_value()) << "the wait did not fail";
  EXPECT_EQ(error->kind(), ProxyError::Kind::Http2StreamError);
  EXPECT_EQ(error->text(), c.expected);
  EXPECT_TRUE(is_cancelled_write(*error));
  EXPECT_FALSE(is_goaway(*error));
  EXPECT_EQ(waiter->peer_reset_code(), c.code);
  test::run_until_done(io_, waiter->wait_closed());
  EXPECT_TRUE(waiter->closed());
  // The resetting side's own operations fail as well, and the connection goes on.
  auto own = test::run_until_done(io_, resetter->write(bytes_of("late"), true));
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().text().starts_with("stream reset")) << own.error();
  EXPECT_FALSE(resetter->peer_reset_code());
  asio::co_spawn(io_, echo_server(server_), asio::detached);
  auto again = client_->open(request_head("/again", "GET"), true);
  ASSERT_TRUE(again) << again.error();
  auto head = test::run_until_done(io_, (*again)->read_head());
  ASSERT_TRUE(head) << head.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H2ResetTest,
    ::testing::Values(ResetCase{"ClientCancelsWhileTheServerReads", true, 8, false, "stream reset by peer: CANCEL"},
                      ResetCase{"ServerRefusesWhileTheClientWaitsForTheHead", false, 7, false,
                                "stream reset by peer: REFUSED_STREAM"},
                      ResetCase{"ClientCancelsWhileTheServerWritesPastTheWindow", true, 8, true,
                                "stream reset by peer: CANCEL"},
                      ResetCase{"ServerResetsWhileTheClientUploads", false, 2, true,
                                "stream reset by peer: INTERNAL_ERROR"}),
    [](const ::testing::TestParamInfo<ResetCase>& c) { return std::string(c.param.name); });

// The body bytes a peer sent before it reset its stream are read before the
// reset is, however soon after them the reset came: a relay passes them on
// first. Here the reset has arrived before the reader looks at all.
TEST_F(H2PairTest, BytesSentBeforeAResetAreReadBeforeIt) {
  connect();
  auto st = client_->open(request_head("/", "GET"), true);
  ASSERT_TRUE(st) << st.error();
  std::shared_ptr<H2Stream> client_stream = *st;
  auto sent = test::run_until_done(io_, [&]() -> Awaitable<Result<void>> {
    auto accepted = co_await server_->accept();
    if (!accepted || !*accepted) co_return utils::fail(ProxyError::other("no stream"));
    const H2Fields ok{{":status", "200"}};
    auto head = co_await (*accepted)->send_head(ok, false);
    if (!head) co_return head;
    const Bytes piece = bytes_of("sent before the reset");
    auto body = co_await (*accepted)->write(piece, false);
    if (!body) co_return body;
    (*accepted)->reset(2);  // INTERNAL_ERROR
    co_return Result<void>{};
  }());
  ASSERT_TRUE(sent) << sent.error();
  test::run_until_done(io_, client_stream->wait_closed());

  auto head = test::run_until_done(io_, client_stream->read_head());
  ASSERT_TRUE(head) << head.error();
  Bytes got;
  std::optional<ProxyError> ended;
  test::run_until_done(io_, [&]() -> Awaitable<void> {
    Bytes buf(4);
    for (;;) {
      auto n = co_await client_stream->read_some(buf);
      if (!n) {
        ended = n.error();
        co_return;
      }
      if (*n == 0) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }());
  EXPECT_EQ(std::string(got.begin(), got.end()), "sent before the reset");
  ASSERT_TRUE(ended.has_value()) << "the reset was taken for the body's end";
  EXPECT_EQ(ended->text(), "stream reset by peer: INTERNAL_ERROR");
}

// A stream object dropped while the stream is open resets it: CANCEL while
// our side is unfinished, NO_ERROR after a complete response (the peer then
// stops its upload but keeps the response).
TEST_F(H2PairTest, DroppingAnOpenStreamResetsIt) {
  H2Limits limits;
  limits.stream_window = 16 * 1024;
  connect(limits, limits);
  {
    auto st = client_->open(request_head("/dropped"), false);
    ASSERT_TRUE(st);
    std::shared_ptr<H2Stream> dropped = std::move(*st);
    auto accepted = test::run_until_done(io_, [&]() -> Awaitable<Result<std::shared_ptr<H2Stream>>> {
      const Bytes piece = bytes_of("x");
      auto w = co_await dropped->write(piece, false);
      if (!w) co_return utils::fail(w.error());
      co_return co_await server_->accept();
    }());
    ASSERT_TRUE(accepted && *accepted);
    dropped = nullptr;  // the client forgets its unfinished request
    auto body = test::run_until_done(io_, read_body(**accepted));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), "stream reset by peer: CANCEL");
  }

  auto st = client_->open(request_head("/upload"), false);
  ASSERT_TRUE(st);
  std::shared_ptr<H2Stream> client_stream = *st;
  std::optional<Result<void>> upload;
  asio::co_spawn(
      io_,
      [&]() -> Awaitable<void> {
        const Bytes big = pattern(512 * 1024, 5);
        upload = co_await client_stream->write(big, true);
      },
      asio::detached);
  auto answered = test::run_until_done(io_, [&]() -> Awaitable<Result<void>> {
    auto accepted = co_await server_->accept();
    if (!accepted || !*accepted) co_return utils::fail(ProxyError::other("no stream"));
    // The whole response, without reading the upload; then the stream goes.
    const H2Fields ok{{":status", "413"}};
    auto head = co_await (*accepted)->send_head(ok, false);
    if (!head) co_return head;
    const Bytes answer = bytes_of("too large");
    co_return co_await (*accepted)->write(answer, true);
  }());
  ASSERT_TRUE(answered) << answered.error();
  run_until([&] { return upload.has_value(); });
  ASSERT_FALSE(*upload);
  EXPECT_EQ(upload->error().text(), "stream reset by peer: NO_ERROR");
  EXPECT_TRUE(is_cancelled_write(upload->error()));
  auto head = test::run_until_done(io_, client_stream->read_head());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*field(*head, ":status"), "413");
  auto body = test::run_until_done(io_, read_body(*client_stream));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, bytes_of("too large"));
}

// Body bytes that nobody will read go back to the connection window: with
// the whole window spent on a stream dropped unread, the next stream still
// gets its body through.
TEST_F(H2PairTest, AnUnreadBodyOfADroppedStreamFreesTheConnectionWindow) {
  H2Limits server_limits;
  server_limits.stream_window = 65535;
  server_limits.connection_window = 65535;
  connect(server_limits);
  asio::co_spawn(
      io_,
      [this]() -> Awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto st = co_await server_->accept();
          if (!st || !*st) co_return;
          if (i < 2) {
            // Wait for the body to be here, answer, and drop it unread.
            while ((*st)->buffered_bytes() < 60000) co_await sleep_for(2ms);
            const H2Fields ok{{":status", "204"}};
            (void)co_await (*st)->send_head(ok, true);
            continue;
          }
          co_await echo_stream(std::move(*st));
        }
      },
      asio::detached);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto st = client_->open(request_head("/s" + std::to_string(i)), false);
    ASSERT_TRUE(st) << st.error();
    const Bytes body = pattern(60000, static_cast<std::uint8_t>(i));
    auto head = test::run_until_done(io_, [&]() -> Awaitable<Result<H2Fields>> {
      auto w = co_await (*st)->write(body, true);
      if (!w && !is_cancelled_write(w.error())) co_return utils::fail(w.error());
      co_return co_await (*st)->read_head();
    }());
    ASSERT_TRUE(head) << head.error();
  }
}

// Streams nobody reads hold their own windows only: with half of 100 streams
// never read, the other half still get their whole bodies, although the
// unread ones could hold more than the connection window.
TEST_F(H2PairTest, StreamsNobodyReadsLeaveTheOthersTheirWholeBodies) {
  H2Limits client_limits;
  client_limits.stream_window = 64 * 1024;
  client_limits.connection_window = 1 << 20;  // less than 50 unread windows
  connect({}, client_limits);
  const Bytes download = pattern(256 * 1024, 5);
  asio::co_spawn(io_, answer_every_stream(server_, download), asio::detached);
  constexpr int kStreams = 100;
  std::vector<std::shared_ptr<H2Stream>> unread;
  int whole = 0;
  int done = 0;
  for (int i = 0; i < kStreams; ++i) {
    auto st = client_->open(request_head("/s" + std::to_string(i), "GET"), true);
    ASSERT_TRUE(st) << st.error();
    if (i % 2 == 1) {
      unread.push_back(std::move(*st));
      continue;
    }
    asio::co_spawn(
        io_,
        [&, s = std::move(*st)]() -> Awaitable<void> {
          auto head = co_await s->read_head();
          auto body = co_await read_body(*s);
          if (head && body && *body == download) ++whole;
          ++done;
        },
        asio::detached);
  }
  run_until([&] { return done == kStreams / 2; });
  EXPECT_EQ(whole, kStreams / 2);
}

// Streams to destinations that nobody reads, on many connections, each
// answered with more than any window: what they hold stays within the window
// budget and one floor per connection (their windows at the start alone would
// let in 64 KiB a stream). A connection opened once the budget is spent still
// gets whole bodies on the streams it reads, out of its floor; once the
// unread streams go, the budget has everything back.
TEST(H2WindowBudgetSessionTest, UnreadStreamsOnManyConnectionsHoldNoMoreThanTheBudgetAndTheirFloors) {
  asio::io_context io;
  constexpr int kConnections = 4;
  constexpr int kStreams = 16;
  const auto budget = std::make_shared<H2WindowBudget>(256 * 1024);
  const Bytes body = pattern(256 * 1024, 9);
  const auto run = [&](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return done();
  };
  std::vector<std::shared_ptr<H2Session>> sessions;
  int runs_ended = 0;
  const auto connect = [&]() -> std::shared_ptr<H2Session> {
    auto [a, b] = utils::make_duplex(io.get_executor());
    H2Limits limits;
    limits.window_budget = budget;
    auto server = H2Session::server(std::move(a));
    auto client = H2Session::client(std::move(b), limits);
    auto shaken = test::run_until_done(
        io, [](std::shared_ptr<H2Session> s, std::shared_ptr<H2Session> c)
                -> Awaitable<std::tuple<Result<void>, Result<void>>> { co_return co_await (s->handshake() && c->handshake()); }(
                server, client));
    EXPECT_TRUE(std::get<0>(shaken) && std::get<1>(shaken));
    for (const auto& session : {server, client}) {
      asio::co_spawn(
          io, [session, &runs_ended]() -> Awaitable<void> { (void)co_await session->run(); ++runs_ended; },
          asio::detached);
    }
    asio::co_spawn(io, answer_every_stream(server, body), asio::detached);
    sessions.push_back(server);
    sessions.push_back(client);
    return client;
  };

  std::vector<std::shared_ptr<H2Stream>> unread;
  for (int c = 0; c < kConnections; ++c) {
    const std::shared_ptr<H2Session> client = connect();
    for (int i = 0; i < kStreams; ++i) {
      auto st = client->open(request_head("/u" + std::to_string(i), "GET"), true);
      ASSERT_TRUE(st) << st.error();
      unread.push_back(std::move(*st));
    }
  }
  const auto held = [&] {
    std::size_t n = 0;
    for (const auto& s : unread) n += s->buffered_bytes();
    return n;
  };
  // Until nothing more comes in for a while.
  std::size_t most = 0;
  for (int quiet = 0, rounds = 0; quiet < 20 && rounds < 1000; ++rounds) {
    io.run_for(10ms);
    const std::size_t now = held();
    quiet = now == most ? quiet + 1 : 0;
    most = std::max(most, now);
  }
  const H2Limits defaults;
  EXPECT_LE(most, budget->limit() + kConnections * defaults.window_floor) << "of " << kConnections * kStreams << " streams";
  EXPECT_GE(most, budget->limit()) << "the streams were not answered";
  EXPECT_LE(budget->taken(), budget->limit());

  // A connection past the budget: its streams read whole bodies.
  const std::shared_ptr<H2Session> reading = connect();
  int whole = 0;
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    auto st = reading->open(request_head("/r" + std::to_string(i), "GET"), true);
    ASSERT_TRUE(st) << st.error();
    asio::co_spawn(
        io,
        [&, s = std::move(*st)]() -> Awaitable<void> {
          auto head = co_await s->read_head();
          auto got = co_await read_body(*s);
          if (head && got && *got == body) ++whole;
          ++done;
        },
        asio::detached);
  }
  EXPECT_TRUE(run([&] { return done == 3; }));
  EXPECT_EQ(whole, 3);

  unread.clear();
  EXPECT_TRUE(run([&] { return budget->taken() == 0; })) << budget->taken() << " bytes still taken";
  for (const auto& session : sessions) session->close();
  EXPECT_TRUE(run([&] { return runs_ended == static_cast<int>(sessions.size()); }));
}

// Operations under a time limit: a read that timed out leaves the stream as
// it was; a write that timed out resets the stream, since nghttp2 might still
// have read the caller's bytes later.
TEST_F(H2PairTest, ACancelledReadLeavesTheStreamUsableACancelledWriteResetsIt) {
  H2Limits limits;
  limits.stream_window = 16 * 1024;
  connect(limits, limits);
  auto opened = client_->open(request_head(), false);
  ASSERT_TRUE(opened);
  std::shared_ptr<H2Stream> client_stream = *opened;
  auto accepted = test::run_until_done(io_, [&]() -> Awaitable<Result<std::shared_ptr<H2Stream>>> {
    const Bytes piece = bytes_of("x");
    auto w = co_await client_stream->write(piece, false);
    if (!w) co_return utils::fail(w.error());
    co_return co_await server_->accept();
  }());
  ASSERT_TRUE(accepted && *accepted);
  std::shared_ptr<H2Stream> server_stream = *accepted;
  Bytes buf(64);
  auto first = test::run_until_done(io_, server_stream->read_some(buf));
  ASSERT_TRUE(first && *first == 1u);
  auto timed_out = test::run_until_done(io_, utils::with_timeout(server_stream->read_some(buf), 50ms));
  EXPECT_FALSE(timed_out.has_value());
  auto rest = test::run_until_done(io_, [&]() -> Awaitable<Result<Bytes>> {
    const Bytes piece = bytes_of("yz");
    auto w = co_await client_stream->write(piece, true);
    if (!w) co_return utils::fail(w.error());
    co_return co_await read_body(*server_stream);
  }());
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, bytes_of("yz"));

  auto head = test::run_until_done(io_, server_stream->send_head({{":status", "200"}}, false));
  ASSERT_TRUE(head) << head.error();
  const Bytes big = pattern(256 * 1024, 9);
  auto stuck = test::run_until_done(io_, utils::with_timeout(server_stream->write(big, true), 100ms));
  EXPECT_FALSE(stuck.has_value());  // the client reads nothing: the window is spent
  auto response = test::run_until_done(io_, client_stream->read_head());
  ASSERT_TRUE(response) << response.error();
  auto body = test::run_until_done(io_, read_body(*client_stream));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "stream reset by peer: CANCEL");
}

TEST_F(H2PairTest, AClientsCloseSendsGoawayAndEndsTheServersAccepts) {
  connect();
  client_->close();
  auto next = test::run_until_done(io_, server_->accept());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, nullptr);
  run_until([&] { return server_run_ && client_run_; });
  EXPECT_TRUE(*server_run_) << server_run_->error();
  EXPECT_TRUE(*client_run_) << client_run_->error();
  EXPECT_TRUE(server_->goaway_received());
  EXPECT_TRUE(client_->closed());
  EXPECT_FALSE(client_->can_open());
  auto late = client_->open(request_head(), true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "cannot open a stream: session closed");
}

TEST_F(H2PairTest, AServersGoawayStopsNewStreams) {
  connect();
  server_->close();
  run_until([&] { return client_->goaway_received(); });
  EXPECT_FALSE(client_->can_open());
  test::run_until_done(io_, client_->wait_open_slot());  // returns: no slot will ever come
  auto late = client_->open(request_head(), true);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is_goaway(late.error())) << late.error();
  run_until([&] { return server_run_ && client_run_; });
  EXPECT_TRUE(*server_run_) << server_run_->error();
  EXPECT_TRUE(*client_run_) << client_run_->error();
}

// The end of the connection under an open stream tells a GOAWAY from an I/O
// failure.
TEST_F(H2PairTest, AStreamCutOffByGoawayIsToldFromOneCutOffByTheTransport) {
  connect();
  auto by_goaway = client_->open(request_head("/", "GET"), true);
  ASSERT_TRUE(by_goaway);
  auto accepted = test::run_until_done(io_, server_->accept());
  ASSERT_TRUE(accepted && *accepted);
  server_->close();
  auto failed = test::run_until_done(io_, (*by_goaway)->read_head());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_goaway(failed.error())) << failed.error();
  EXPECT_FALSE(is_connection_io(failed.error())) << failed.error();
  EXPECT_TRUE(is_cancelled_write(failed.error())) << failed.error();
  EXPECT_TRUE(failed.error().text().starts_with("connection closed: GOAWAY from peer")) << failed.error();
  auto write_after = test::run_until_done(io_, (*accepted)->send_head({{":status", "200"}}, true));
  ASSERT_FALSE(write_after);
  EXPECT_TRUE(is_cancelled_write(write_after.error())) << write_after.error();
}

TEST_F(H2PairTest, AStreamCutOffByTheTransportIsAnIoError) {
  connect();
  auto st = client_->open(request_head("/", "GET"), true);
  ASSERT_TRUE(st);
  auto accepted = test::run_until_done(io_, server_->accept());
  ASSERT_TRUE(accepted && *accepted);
  server_->transport().close();  // no GOAWAY: the connection just drops
  auto failed = test::run_until_done(io_, (*st)->read_head());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_connection_io(failed.error())) << failed.error();
  EXPECT_FALSE(is_goaway(failed.error())) << failed.error();
  EXPECT_EQ(failed.error().cause(), utils::ErrorCause::end_of_stream);
  run_until([&] { return client_run_.has_value(); });
  ASSERT_FALSE(*client_run_);
  EXPECT_TRUE(is_connection_io(client_run_->error())) << client_run_->error();
  EXPECT_FALSE(client_->can_open());

  // The stream outlives its session: its operations fail, its waits return.
  client_.reset();
  Bytes buf(16);
  auto read = test::run_until_done(io_, (*st)->read_some(buf));
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_connection_io(read.error())) << read.error();
  auto wrote = test::run_until_done(io_, (*st)->write(buf, true));
  EXPECT_FALSE(wrote);
  (*st)->reset(8);
  test::run_until_done(io_, (*st)->wait_closed());
  EXPECT_TRUE((*st)->closed());
}

TEST_F(H2PairTest, AnIdleConnectionIsClosedButNotOneWithAStreamOpen) {
  H2Limits limits;
  limits.idle_timeout = 150ms;
  connect(limits);
  auto st = client_->open(request_head("/", "GET"), true);
  ASSERT_TRUE(st);
  auto slow_answer = [&]() -> Awaitable<Result<void>> {
    auto s = co_await server_->accept();
    if (!s || !*s) co_return utils::fail(ProxyError::other("no stream"));
    co_await sleep_for(400ms);  // well past the idle limit, with the stream open
    const H2Fields no_content{{":status", "204"}};
    co_return co_await (*s)->send_head(no_content, true);
  };
  auto answered = test::run_until_done(io_, slow_answer());
  ASSERT_TRUE(answered) << answered.error();
  auto head = test::run_until_done(io_, (*st)->read_head());
  ASSERT_TRUE(head) << head.error();
  const auto idle_from = std::chrono::steady_clock::now();
  run_until([&] { return server_run_.has_value(); });
  const auto took = std::chrono::steady_clock::now() - idle_from;
  EXPECT_TRUE(*server_run_) << server_run_->error();
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 3s);
  run_until([&] { return client_run_.has_value(); });
  EXPECT_TRUE(client_->goaway_received());
}

// --- handshakes against a peer that does not speak HTTP/2 --------------------

struct H2RawPeerTest : ::testing::Test {
  // Our server over a duplex whose other end, `raw`, the test writes frames
  // to by hand; the server's handshake and run() go on in the background and
  // their outcome lands in `ran`.
  std::shared_ptr<H2Session> serve_raw(H2Limits limits = {}) {
    auto [ours, peer] = utils::make_duplex(io_.get_executor());
    raw = std::move(peer);
    auto session = H2Session::server(std::move(ours), limits);
    asio::co_spawn(
        io_,
        [session, this]() -> Awaitable<void> {
          auto h = co_await session->handshake();
          if (!h) {
            ran = h;
            co_return;
          }
          ran = co_await session->run();
        },
        asio::detached);
    return session;
  }
  void run_until_ran(const std::optional<Result<void>>& ran) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ran.has_value() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(20ms);
    }
    EXPECT_TRUE(ran.has_value()) << "run() did not end";
  }
  asio::io_context io_;
  utils::BoxedStream raw;
  std::optional<Result<void>> ran;
};

TEST_F(H2RawPeerTest, AHandshakeRefusesAPeerThatSendsSomethingElse) {
  struct Case {
    bool server;
    std::string garbage;
  };
  const Case cases[] = {
      {true, "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"},
      {false, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.garbage);
    auto [ours, raw] = utils::make_duplex(io_.get_executor());
    auto session = c.server ? H2Session::server(std::move(ours)) : H2Session::client(std::move(ours));
    auto peer = [&]() -> Awaitable<void> { (void)co_await raw->write_all(c.garbage); };
    asio::co_spawn(io_, peer(), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    auto r = test::run_until_done(io_, session->handshake());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProxyError::Kind::Http2FrameError);
    EXPECT_TRUE(r.error().text().starts_with("handshake failed: ")) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // at once, not at the time limit
  }
}

TEST_F(H2RawPeerTest, AHandshakeThatNeverComesTimesOut) {
  auto [ours, raw] = utils::make_duplex(io_.get_executor());
  H2Limits limits;
  limits.handshake_timeout = 150ms;
  auto session = H2Session::server(std::move(ours), limits);
  const auto started = std::chrono::steady_clock::now();
  auto r = test::run_until_done(io_, session->handshake());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "handshake timed out");
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 3s);
}

// --- hostile header blocks as raw frames ----------------------------------------

constexpr std::string_view kClientMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto len = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(len >> 16);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

// An HPACK string: 7-bit prefixed length, no Huffman coding.
std::string hpack_string(std::string_view s) {
  std::string out;
  std::size_t n = s.size();
  if (n < 127) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    n -= 127;
    while (n >= 128) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    out += static_cast<char>(n);
  }
  return out + std::string(s);
}

// A literal header field without indexing, with a new name.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_string(name) + hpack_string(value);
}

// GET http://a/ from the static table: :method GET, :scheme http, :path /, :authority a.
const std::string kSmallRequest = std::string("\x82\x86\x84\x01\x01" "a", 6);

struct RawFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

Awaitable<Result<RawFrame>> read_frame(utils::EngineStream& s) {
  std::array<std::uint8_t, 9> h{};
  auto r = co_await s.read_exact(h);
  if (!r) co_return utils::fail(r.error());
  RawFrame f;
  const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
  f.type = h[3];
  f.flags = h[4];
  f.stream = ((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8];
  std::vector<std::uint8_t> payload(len);
  if (len > 0) {
    auto p = co_await s.read_exact(payload);
    if (!p) co_return utils::fail(p.error());
  }
  f.payload.assign(payload.begin(), payload.end());
  co_return f;
}

// Reads frames until one of `type` (on `stream`, when given) arrives.
Awaitable<Result<RawFrame>> read_until(utils::EngineStream& s, std::uint8_t type, std::optional<std::uint32_t> stream) {
  for (;;) {
    auto f = co_await read_frame(s);
    if (!f) co_return f;
    if (f->type == type && (!stream || f->stream == *stream)) co_return f;
  }
}

TEST_F(H2RawPeerTest, AnOversizedHeaderBlockIsRefusedAndTheConnectionGoesOn) {
  H2Limits limits;
  limits.max_header_list_size = 4096;
  auto session = serve_raw(limits);

  // Five 1000-byte fields in a HEADERS and two CONTINUATION frames: 5 KB.
  std::string block = kSmallRequest;
  for (int i = 0; i < 5; ++i) block += literal("x-big-" + std::to_string(i), std::string(1000, 'v'));
  std::string bytes(kClientMagic);
  bytes += frame(kSettings, 0, 0, "");
  bytes += frame(kHeaders, kEndStream, 1, block.substr(0, 2000));
  bytes += frame(kContinuation, 0, 1, block.substr(2000, 2000));
  bytes += frame(kContinuation, kEndHeaders, 1, block.substr(4000));
  auto refused = test::run_until_done(io_, [&]() -> Awaitable<Result<RawFrame>> {
    auto w = co_await raw->write_all(bytes);
    if (!w) co_return utils::fail(w.error());
    co_return co_await read_until(*raw, kRstStream, 1);
  }());
  ASSERT_TRUE(refused) << refused.error();

  // The next request on the same connection is served.
  auto next = test::run_until_done(io_, [&]() -> Awaitable<Result<std::shared_ptr<H2Stream>>> {
    auto w = co_await raw->write_all(frame(kHeaders, kEndStream | kEndHeaders, 3, kSmallRequest));
    if (!w) co_return utils::fail(w.error());
    co_return co_await session->accept();
  }());
  ASSERT_TRUE(next) << next.error();
  ASSERT_NE(*next, nullptr);
  EXPECT_EQ((*next)->id(), 3);
  EXPECT_EQ(*field((*next)->request_head(), ":path"), "/");
  EXPECT_FALSE(ran.has_value());
  session->close();
  run_until_ran(ran);
}

// Reads the server's first frames up to its acknowledgement of our SETTINGS,
// acknowledging each SETTINGS frame of its own on the way, as a client does.
Awaitable<Result<void>> acknowledge_settings(utils::EngineStream& raw) {
  for (;;) {
    auto f = co_await read_frame(raw);
    if (!f) co_return utils::fail(f.error());
    if (f->type != kSettings) continue;
    if ((f->flags & 0x1) != 0) co_return Result<void>{};
    auto w = co_await raw.write_all(frame(kSettings, 0x1, 0, ""));
    if (!w) co_return w;
  }
}

// Streams past our limit are refused one by one, whether the client opened
// them before acknowledging our SETTINGS or after; the streams within it and
// the connection go on.
TEST_F(H2RawPeerTest, StreamsPastOurLimitAreRefused) {
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "after the acknowledgement" : "never acknowledged");
    ran.reset();
    H2Limits limits;
    limits.max_concurrent_streams = 2;
    auto session = serve_raw(limits);
    std::string bytes;
    for (std::uint32_t id : {1u, 3u, 5u}) bytes += frame(kHeaders, kEndHeaders, id, kSmallRequest);  // bodies follow
    auto refused = test::run_until_done(io_, [&]() -> Awaitable<Result<RawFrame>> {
      auto w = co_await raw->write_all(std::string(kClientMagic) + frame(kSettings, 0, 0, ""));
      if (w && acknowledged) w = co_await acknowledge_settings(*raw);
      if (w) w = co_await raw->write_all(bytes);
      if (!w) co_return utils::fail(w.error());
      for (;;) {
        auto f = co_await read_frame(*raw);
        if (!f || f->type == kRstStream || f->type == kGoaway) co_return f;
      }
    }());
    ASSERT_TRUE(refused) << refused.error();
    ASSERT_EQ(refused->type, kRstStream) << "the connection was given up";
    EXPECT_EQ(refused->stream, 5u);
    ASSERT_EQ(refused->payload.size(), 4u);
    EXPECT_EQ(static_cast<std::uint8_t>(refused->payload[3]), 7);  // REFUSED_STREAM
    for (std::int32_t expected : {1, 3}) {
      auto st = test::run_until_done(io_, session->accept());
      ASSERT_TRUE(st && *st);
      EXPECT_EQ((*st)->id(), expected);
      EXPECT_FALSE((*st)->head_ended_stream());
    }
    EXPECT_FALSE(ran.has_value());
    session->close();
    run_until_ran(ran);
  }
}

TEST_F(H2RawPeerTest, AContinuationFloodEndsTheConnection) {
  auto session = serve_raw();
  // An endless header block: CONTINUATION frames that never end it, 4 MB in all.
  std::string head(kClientMagic);
  head += frame(kSettings, 0, 0, "");
  head += frame(kHeaders, kEndStream, 1, kSmallRequest);
  const std::string piece = frame(kContinuation, 0, 1, literal("x-a", "b"));
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += piece;
  bool all_written = true;
  auto attack = [&]() -> Awaitable<void> {
    auto w = co_await raw->write_all(head);
    for (int round = 0; w && round < 300; ++round) w = co_await raw->write_all(flood);
    all_written = w.has_value();
  };
  auto accepted = test::run_until_done(io_, [&]() -> Awaitable<Result<std::shared_ptr<H2Stream>>> {
    co_return co_await (attack() && session->accept());
  }());
  EXPECT_FALSE(all_written) << "the server kept reading the flood";
  run_until_ran(ran);
  ASSERT_TRUE(ran.has_value());
  ASSERT_FALSE(*ran);
  EXPECT_EQ(ran->error().kind(), ProxyError::Kind::Http2FrameError);
  EXPECT_TRUE(ran->error().text().starts_with("protocol error")) << ran->error();
  // No stream came out of it.
  EXPECT_FALSE(accepted.has_value() && *accepted != nullptr);
}

// nghttp2 gives up on a header block of more than 8 CONTINUATION frames; the
// peer is told why with a GOAWAY (ENHANCE_YOUR_CALM), not left with a bare
// close. The GOAWAY names the last stream whose request was taken in, never
// the one whose header block never ended: the peer may retry that one.
TEST_F(H2RawPeerTest, MoreThanEightContinuationsEndTheConnectionWithAGoaway) {
  struct Case {
    const char* name;
    bool request_before;  // a whole request on stream 1 first; the flood on stream 3
    std::uint32_t last_stream;
  };
  for (const Case& c : {Case{"flood first", false, 0}, Case{"flood after a request", true, 1}}) {
    SCOPED_TRACE(c.name);
    ran.reset();
    auto session = serve_raw();
    std::string bytes(kClientMagic);
    bytes += frame(kSettings, 0, 0, "");
    if (c.request_before) bytes += frame(kHeaders, kEndStream | kEndHeaders, 1, kSmallRequest);
    const std::uint32_t flooded = c.request_before ? 3 : 1;
    bytes += frame(kHeaders, kEndStream, flooded, kSmallRequest);
    for (int i = 0; i < 9; ++i) bytes += frame(kContinuation, i == 8 ? kEndHeaders : 0, flooded, literal("x-a", "b"));
    auto goaway = test::run_until_done(io_, [&]() -> Awaitable<Result<RawFrame>> {
      auto w = co_await raw->write_all(bytes);
      if (!w) co_return utils::fail(w.error());
      co_return co_await read_until(*raw, kGoaway, 0);
    }());
    ASSERT_TRUE(goaway) << goaway.error();
    ASSERT_EQ(goaway->payload.size(), 8u);
    const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(goaway->payload[i])}; };
    EXPECT_EQ((byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3)) & 0x7fffffffu, c.last_stream);
    EXPECT_EQ(byte(7), 0xbu);  // ENHANCE_YOUR_CALM
    run_until_ran(ran);
    ASSERT_TRUE(ran.has_value());
    EXPECT_FALSE(*ran);
  }
}

// A client that goes away with no stream open has ended the connection, in
// whatever way its transport tells it (here an RST after a FIN-less close):
// no stream is lost, so accept() ends without a failure and run() succeeds.
TEST(H2PeerEndTest, APeerGoingAwayWithNoStreamOpenEndsTheConnectionInOrder) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    asio::io_context io;
    auto [client_socket, server_socket] = test::tcp_pair(io);
    auto server = H2Session::server(utils::make_tcp_stream(std::move(server_socket)));
    utils::BoxedStream client = utils::make_tcp_stream(std::move(client_socket));
    struct Served {
      Result<void> ran;
      Result<std::shared_ptr<H2Stream>> accepted;
    };
    auto serve = [](std::shared_ptr<H2Session> server) -> Awaitable<Served> {
      auto shaken = co_await server->handshake();
      if (!shaken) co_return Served{shaken, nullptr};
      auto [ran, accepted] = co_await (server->run() && server->accept());
      co_return Served{std::move(ran), std::move(accepted)};
    };
    auto leave = [reset](utils::EngineStream& client) -> Awaitable<void> {
      (void)co_await client.write_all(std::string(kClientMagic) + frame(kSettings, 0, 0, ""));
      (void)co_await read_until(client, kSettings, 0);
      if (reset) client.tcp_socket()->set_option(asio::socket_base::linger(true, 0));
      client.close();
    };
    auto [ran, accepted] = test::run_until_done(io, [&]() -> Awaitable<Served> {
      co_return co_await (serve(server) && leave(*client));
    }());
    EXPECT_TRUE(ran) << ran.error();
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(*accepted, nullptr);
  }
}

// --- real clients over loopback TCP -----------------------------------------

bool tool_available(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// A file name of this process alone: test binaries may run side by side.
std::string temp_path(std::string_view name) {
  return ::testing::TempDir() + "h2_session_" + std::to_string(::getpid()) + "_" + std::string(name);
}

// A tiny HTTP/2 server on 127.0.0.1 written with the bridge: each request is
// answered "hello from h2, N bytes received\n" once its body is read. With a
// TLS context it speaks TLS first. It runs on a thread of its own (one
// thread: the sessions' strand).
class LoopbackH2Server {
 public:
  explicit LoopbackH2Server(std::optional<asio::ssl::context> tls = std::nullopt)
      : tls_(std::move(tls)), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackH2Server() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int served() const { return served_.load(); }
  int served_over_h2_alpn() const { return alpn_h2_.load(); }

 private:
  Awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, connection(std::move(socket)), asio::detached);
    }
  }
  Awaitable<void> connection(asio::ip::tcp::socket socket) {
    utils::BoxedStream transport;
    if (tls_) {
      auto tls = utils::TlsServerStream::create(std::move(socket), *tls_);
      if (!tls) co_return;
      auto shaken = co_await (*tls)->handshake();
      if (!shaken) co_return;
      transport = std::move(*tls);
    } else {
      transport = utils::make_tcp_stream(std::move(socket));
    }
    auto session = H2Session::server(std::move(transport));
    auto h = co_await session->handshake();
    if (!h) co_return;
    asio::co_spawn(io_, streams(session), asio::detached);
    (void)co_await session->run();
  }
  Awaitable<void> streams(std::shared_ptr<H2Session> session) {
    for (;;) {
      auto st = co_await session->accept();
      if (!st || !*st) co_return;
      const utils::TlsDetails* tls = session->transport().tls_details();
      if (tls && tls->alpn == "h2") ++alpn_h2_;
      asio::co_spawn(io_, answer(std::move(*st)), asio::detached);
    }
  }
  Awaitable<void> answer(std::shared_ptr<H2Stream> s) {
    auto body = co_await read_body(*s);
    if (!body) co_return;
    const std::string text = "hello from h2, " + std::to_string(body->size()) + " bytes received\n";
    const H2Fields ok{
        {":status", "200"}, {"content-type", "text/plain"}, {"content-length", std::to_string(text.size())}};
    auto head = co_await s->send_head(ok, false);
    if (!head) co_return;
    const Bytes answer = bytes_of(text);
    auto w = co_await s->write(answer, true);
    if (w) ++served_;
  }

  asio::io_context io_;
  std::optional<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> served_{0};
  std::atomic<int> alpn_h2_{0};
};

TEST(H2RealClientTest, CurlGetsAndPostsWithPriorKnowledge) {
  if (!tool_available("curl")) GTEST_SKIP() << "curl is not installed";
  LoopbackH2Server server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hello";
  auto got = test::run_process({"curl", "-sS", "--http2-prior-knowledge", "--max-time", "10", url});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, "hello from h2, 0 bytes received\n");

  // A body well past the initial windows.
  const std::string file = temp_path("upload.bin");
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(700 * 1024, 'u');
  }
  auto posted = test::run_process({"curl", "-sS", "--http2-prior-knowledge", "--max-time", "10", "--data-binary",
                                   "@" + file, "-w", "%{http_version} %{http_code}", url});
  std::remove(file.c_str());
  EXPECT_EQ(posted.exit_code, 0);
  EXPECT_EQ(posted.out, "hello from h2, 716800 bytes received\n2 200");
}

TEST(H2RealClientTest, CurlOverTlsAgreesOnH2ByAlpn) {
  if (!tool_available("curl")) GTEST_SKIP() << "curl is not installed";
  const test::TestCa ca;
  const test::IssuedCert leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  const std::vector<std::string> alpn{"h2"};
  auto ctx = utils::make_server_tls_context(leaf.chain_pem, leaf.key_pem, alpn);
  ASSERT_TRUE(ctx) << ctx.error();
  LoopbackH2Server server(std::move(*ctx));
  const std::string ca_file = temp_path("ca.pem");
  {
    std::ofstream out(ca_file);
    out << ca.cert_pem();
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/secure";
  auto got = test::run_process(
      {"curl", "-sS", "--cacert", ca_file, "--max-time", "10", "-w", "%{http_version}", "--data-binary", "abc", url});
  std::remove(ca_file.c_str());
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, "hello from h2, 3 bytes received\n2");
  EXPECT_EQ(server.served_over_h2_alpn(), 1);
}

// Our client role over TLS (ALPN h2) against the same server, many streams
// on one connection, then an orderly close.
TEST(H2RealClientTest, OurClientOverTlsTalksToOurServer) {
  const test::TestCa ca;
  const test::IssuedCert leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  const std::vector<std::string> alpn{"h2"};
  auto server_ctx = utils::make_server_tls_context(leaf.chain_pem, leaf.key_pem, alpn);
  ASSERT_TRUE(server_ctx) << server_ctx.error();
  LoopbackH2Server server(std::move(*server_ctx));
  auto client_ctx = utils::make_client_tls_context(true, ca.cert_pem());
  ASSERT_TRUE(client_ctx) << client_ctx.error();

  asio::io_context io;
  auto result = test::run_until_done(io, [&]() -> Awaitable<Result<std::vector<std::string>>> {
    auto tcp = std::make_unique<utils::TcpStream>(io.get_executor());
    auto connected =
        co_await tcp->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    if (!connected) co_return utils::fail(connected.error());
    utils::TlsClientOptions options;
    options.server_name = "localhost";
    options.alpn = {"h2"};
    auto tls = utils::TlsClientStream::create(std::move(tcp), *client_ctx, options);
    if (!tls) co_return utils::fail(tls.error());
    auto shaken = co_await (*tls)->handshake();
    if (!shaken) co_return utils::fail(shaken.error());
    auto session = H2Session::client(std::move(*tls));
    auto h = co_await session->handshake();
    if (!h) co_return utils::fail(h.error());
    EXPECT_EQ(session->transport().tls_details()->alpn, "h2");
    std::optional<Result<void>> ran;
    asio::co_spawn(
        io, [session, &ran]() -> Awaitable<void> { ran = co_await session->run(); }, asio::detached);
    std::vector<std::shared_ptr<H2Stream>> streams;
    for (int i = 0; i < 20; ++i) {
      auto st = session->open(request_head("/" + std::to_string(i)), false);
      if (!st) co_return utils::fail(st.error());
      streams.push_back(*st);
    }
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const Bytes body = pattern(i * 1000, 1);
      auto w = co_await streams[i]->write(body, true);
      if (!w) co_return utils::fail(w.error());
    }
    for (auto& st : streams) {
      auto head = co_await st->read_head();
      if (!head) co_return utils::fail(head.error());
      auto body = co_await read_body(*st);
      if (!body) co_return utils::fail(body.error());
      answers.emplace_back(body->begin(), body->end());
    }
    session->close();
    while (!ran) co_await sleep_for(5ms);
    if (!*ran) co_return utils::fail(ran->error());
    co_return answers;
  }());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 20u);
  for (std::size_t i = 0; i < result->size(); ++i) {
    EXPECT_EQ((*result)[i], "hello from h2, " + std::to_string(i * 1000) + " bytes received\n");
  }
  EXPECT_EQ(server.served_over_h2_alpn(), 20);
}

TEST(H2RealClientTest, H2loadManyStreamsOverTwoConnections) {
  if (!tool_available("h2load")) GTEST_SKIP() << "h2load (nghttp2-client) is not installed";
  LoopbackH2Server server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto got = test::run_process({"h2load", "-n", "200", "-c", "2", "-m", "10", url});
  EXPECT_EQ(got.exit_code, 0) << got.out;
  EXPECT_NE(got.out.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << got.out;
  // The last answers are counted once their writes complete, a moment after
  // h2load may have read them.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (server.served() < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.served(), 200);
}

}  // namespace
}  // namespace vantrel::protocols::http2::session_test
