// The HTTP/2 engine over an in-memory client connection (what the client TLS
// accept hands it, h2 agreed), with our own HTTP/2 client session playing
// the browser and a real TLS origin on loopback that speaks only HTTP/1.1:
// each stream is a session of its own under the connection's, numbered from
// 1, its request and answer carried through the conversion both ways; the
// handshake and the streams that cannot go anywhere fail cleanly.
#include "protocols/engines/http2/engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/breakpoint/manager.hpp"
#include "net/tls_alpn.hpp"
#include "net/upstream_tls.hpp"
#include "protocols/engines/http2/session.hpp"
#include "rules/forward_engine.hpp"
#include "support/breakpoint_answerer.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/program_files.hpp"
#include "support/recording_hooks.hpp"
#include "support/tls_test_server.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"
#include "utils/timeout.hpp"
#include "utils/tls_context.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http2::engine_test {
namespace {

namespace asio = boost::asio;
using testing_support::HookOp;
using testing_support::RecordingHooks;
using utils::Awaitable;
using utils::BoxedStream;
using utils::Result;
using namespace std::chrono_literals;

constexpr std::string_view kConnectSession = "connect-session";

// What the client got on one stream.
struct Answer {
  std::string status;
  H2Fields head;
  std::string body;
  std::optional<std::string> error;
};

const std::string* field(const H2Fields& fields, std::string_view name) {
  for (const H2Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// One request on the client's session: `body` sent in `pieces` writes
// (none: the head ends the stream); the final answer read whole.
Awaitable<Answer> exchange(std::shared_ptr<H2Session> client, H2Fields head, std::optional<std::string> body = {}) {
  Answer answer;
  auto opened = client->open(head, !body);
  if (!opened) {
    answer.error = opened.error().to_string();
    co_return answer;
  }
  std::shared_ptr<H2Stream> stream = std::move(*opened);
  if (body) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body->data());
    auto sent = co_await stream->write({bytes, body->size()}, true);
    if (!sent) answer.error = sent.error().to_string();
  }
  for (;;) {
    auto got = co_await stream->read_head();
    if (!got) {
      answer.error = got.error().to_string();
      co_return answer;
    }
    const std::string* status = field(*got, ":status");
    answer.status = status != nullptr ? *status : "";
    answer.head = std::move(*got);
    if (answer.status.empty() || answer.status[0] != '1') break;
  }
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) {
      answer.error = n.error().to_string();
      break;
    }
    if (*n == 0) break;
    answer.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return answer;
}

class Http2EngineTest : public ::testing::Test {
 protected:
  Http2EngineTest() {
    origin.add_fixed("/a", test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "alpha"});
    origin.add_fixed("/b", test::FixedResponse{201, "Created", {{"Set-Cookie", "x=1"}, {"Set-Cookie", "y=2"}}, "beta"});
    origin.add_chunked("/chunks", {"one,", "two,", "three"});
    origin.add_echo("/echo");
    // A head of 40 fields of 1,000 bytes: past 8 KiB, within the 64 KiB announced.
    test::FixedResponse many{200, "OK", {}, "many"};
    for (int i = 0; i < 40; ++i) many.headers.emplace_back("X-Field-" + std::to_string(i), std::string(980, 'm'));
    origin.add_fixed("/big-head", many);
    auto ctx = utils::make_client_tls_context(true, origin.ca_pem());
    EXPECT_TRUE(ctx.has_value());
    client_ctx.emplace(std::move(*ctx));
  }

  // TLS towards the origin, trusting its test CA; it agrees on http/1.1 only.
  exchange::SecureDestination secure() {
    return [this](BoxedStream tcp, std::string name) -> Awaitable<Result<exchange::SecuredDestination>> {
      auto tls = co_await net::connect_upstream_tls(std::move(tcp), std::move(name), net::UpstreamAlpn::Http11, 10s,
                                                    &*client_ctx);
      if (!tls) co_return utils::fail(std::move(tls).error());
      exchange::SecuredDestination done;
      done.alpn = net::AlpnProtocol::Http11;
      done.stream = std::move(*tls);
      co_return done;
    };
  }

  core::ProxyContext context() {
    core::ProxyContext c;
    c.hooks.body_cache_dir = std::make_shared<const std::filesystem::path>(folders.root / "body_cache");
    c.connection.connection_id = "conn-9";
    c.routing.local_destinations_allowed = true;
    c.hooks.hooks = hooks;
    c.connection.descriptors = descriptors;
    if (!forward_rules.empty()) c.routing.forward_engine = std::make_shared<rules::ForwardEngine>(forward_rules);
    c.routing.request_body_threshold_bytes = capture_limit;
    c.routing.response_body_threshold_bytes = capture_limit;
    return c;
  }
  std::vector<rules::ForwardRuleConfig> forward_rules;  // matched against every stream
  std::shared_ptr<utils::DescriptorBudget> descriptors;  // none: no bound
  std::uint64_t capture_limit = 0;                       // bytes of each body captured

  H2Fields get(std::string path, std::string method = "GET") const {
    return {{":method", std::move(method)},
            {":scheme", "https"},
            {":authority", fmt::format("localhost:{}", origin.port())},
            {":path", std::move(path)}};
  }

  // Serves one client connection; `client` plays the browser over it and
  // returns what it got, after which it closes its session.
  template <class Client>
  std::pair<Result<core::CompletedSessions>, std::vector<Answer>> serve(Client client) {
    auto [client_end, served] = utils::make_duplex(runtime.executor());
    auto task = [this, client](BoxedStream client_end,
                               BoxedStream served) -> Awaitable<std::pair<Result<core::CompletedSessions>,
                                                                          std::vector<Answer>>> {
      const auto executor = co_await asio::this_coro::executor;
      std::optional<Result<core::CompletedSessions>> ended;
      core::ProxyContext c = context();
      http1::MitmTunnel tunnel{.client = std::move(served),
                               .client_tls = core::TlsConnectionInfo{"TLSv1_3", "TLS13_AES_128_GCM_SHA256", "h2", {}},
                               .client_handshake_ms = 2,
                               .tunnel_host = "localhost",
                               .default_port = origin.port(),
                               .connect_session_id = std::string(kConnectSession),
                               .secure = destination ? destination : secure(),
                               .head_limit = head_limit};
      auto serving = [](core::ProxyContext& c, http1::MitmTunnel tunnel,
                        std::optional<Result<core::CompletedSessions>>& out) -> Awaitable<void> {
        out = co_await serve_client(c, std::move(tunnel));
      };
      asio::co_spawn(executor, serving(c, std::move(tunnel), ended), asio::detached);
      std::vector<Answer> answers = co_await client(std::move(client_end));
      asio::steady_timer wait(executor);
      while (!ended) {
        wait.expires_after(5ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      co_return std::pair(std::move(*ended), std::move(answers));
    };
    return utils::block_on(runtime, task(std::move(client_end), std::move(served)));
  }

  // A browser that sends `requests` at once on one connection.
  auto browser(std::vector<std::pair<H2Fields, std::optional<std::string>>> requests) {
    return [requests](BoxedStream transport) -> Awaitable<std::vector<Answer>> {
      std::shared_ptr<H2Session> session = H2Session::client(std::move(transport));
      std::vector<Answer> answers;
      auto shaken = co_await session->handshake();
      if (!shaken) co_return answers;
      const auto executor = co_await asio::this_coro::executor;
      auto driving = [](std::shared_ptr<H2Session> s) -> Awaitable<void> { (void)co_await s->run(); };
      asio::co_spawn(executor, driving(session), asio::detached);
      std::vector<std::optional<Answer>> got(requests.size());
      for (std::size_t i = 0; i < requests.size(); ++i) {
        auto one = [](std::shared_ptr<H2Session> s, H2Fields head, std::optional<std::string> body,
                      std::optional<Answer>& out) -> Awaitable<void> {
          out = co_await exchange(std::move(s), std::move(head), std::move(body));
        };
        asio::co_spawn(executor, one(session, requests[i].first, requests[i].second, got[i]), asio::detached);
      }
      asio::steady_timer wait(executor);
      for (auto& answer : got) {
        while (!answer) {
          wait.expires_after(5ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        answers.push_back(std::move(*answer));
      }
      session->close();
      co_return answers;
    };
  }

  testing_support::ProgramFolders folders{"http2-engine-test"};
  test::TlsTestServer origin{{.alpn = {"http/1.1"}}};
  std::optional<asio::ssl::context> client_ctx;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  utils::Runtime runtime{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  // How long the connection may idle, and a request body pause.
  std::chrono::milliseconds head_limit{http1::kRequestHeadDeadline};

  // An h2 destination played by our own server session over an in-memory
  // connection, in place of the TLS origin (the TCP connection made to it is
  // closed unused): each stream goes to `answer` with its number, counted
  // from 0 over every connection. `answer` captures nothing: it runs after
  // the call that made it.
  using Answerer = Awaitable<void> (*)(std::shared_ptr<H2Stream> stream, int number);
  exchange::SecureDestination h2_origin(Answerer answer) {
    return [this, answer](BoxedStream tcp, std::string) -> Awaitable<Result<exchange::SecuredDestination>> {
      tcp->close();
      ++h2_connections;
      const auto executor = co_await asio::this_coro::executor;
      auto [ours, theirs] = utils::make_duplex(executor);
      std::shared_ptr<H2Session> server = H2Session::server(std::move(theirs));
      auto serve_streams = [](std::shared_ptr<H2Session> server, Answerer answer, int& streams) -> Awaitable<void> {
        if (!co_await server->handshake()) co_return;
        const auto executor = co_await asio::this_coro::executor;
        auto driving = [](std::shared_ptr<H2Session> s) -> Awaitable<void> { (void)co_await s->run(); };
        asio::co_spawn(executor, driving(server), asio::detached);
        for (;;) {
          auto st = co_await server->accept();
          if (!st || !*st) co_return;
          asio::co_spawn(executor, answer(std::move(*st), streams++), asio::detached);
        }
      };
      asio::co_spawn(executor, serve_streams(server, answer, h2_streams), asio::detached);
      exchange::SecuredDestination done;
      done.alpn = net::AlpnProtocol::Http2;
      done.stream = std::move(ours);
      co_return done;
    };
  }
  exchange::SecureDestination destination;  // none: the TLS origin
  int h2_connections = 0;
  int h2_streams = 0;
};

Awaitable<void> send_text(H2Stream& stream, std::string_view text, bool end) {
  (void)co_await stream.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, end);
}

TEST_F(Http2EngineTest, EachStreamIsASessionOfItsOwnNumberedFromOneUnderTheConnections) {
  testing_support::LogCapture logs;
  auto [ended, answers] = serve(browser({{get("/a"), std::nullopt}, {get("/b"), std::nullopt},
                                         {get("/chunks"), std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->size(), 3u);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].status, "200");
  EXPECT_EQ(answers[0].body, "alpha");
  EXPECT_EQ(answers[1].status, "201");
  EXPECT_EQ(answers[1].body, "beta");
  EXPECT_EQ(answers[2].body, "one,two,three");
  // HTTP/2 has no hop-by-hop fields; each Set-Cookie stays a field of its own.
  EXPECT_EQ(field(answers[2].head, "transfer-encoding"), nullptr);
  std::size_t cookies = 0;
  for (const H2Field& f : answers[1].head) cookies += f.name == "set-cookie";
  EXPECT_EQ(cookies, 2u);

  std::vector<std::uint32_t> numbers;
  for (const auto& call : hooks->calls()) {
    if (call.op != HookOp::SessionStarted) continue;
    EXPECT_EQ(call.session->protocol, "HTTP/2");
    EXPECT_EQ(call.session->parent_session_id, std::string(kConnectSession));
    numbers.push_back(call.session->stream_id.value_or(0));
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 3u);
  // The records are what crossed on the client's streams: no chunked framing,
  // which only the conversion used, and each stream's number.
  for (const auto& call : hooks->calls()) {
    if (call.op != HookOp::SessionCompleted || !call.completion) continue;
    ASSERT_TRUE(call.completion->response_headers.has_value());
    const std::string url = call.completion->url.value_or("");
    EXPECT_FALSE(call.completion->response_headers->contains("transfer-encoding")) << url;
    EXPECT_TRUE(call.completion->stream_id.has_value()) << url;
    if (url.ends_with("/chunks")) {
      EXPECT_EQ(call.completion->response_body_size, std::optional<std::uint64_t>(13));
    }
  }
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done);
  // The origin spoke only HTTP/1.1: the streams were converted.
  EXPECT_EQ(done->completion->protocol, "HTTP/2->HTTP/1.1 (converted)");
  const auto request = hooks->find(HookOp::RequestReceived);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request->http_version, std::string("2"));
  // The client's TLS is reported once for the connection.
  EXPECT_EQ(hooks->count(HookOp::TlsHandshakeComplete), 1u);
  EXPECT_TRUE(logs.contains("[H2] ▶ 开始处理 (rule-first) | domain=localhost")) << logs.joined();
  EXPECT_TRUE(logs.contains("[conn-9][H2] ✓ 完成 (rule-first) | streams=3")) << logs.joined();
}

TEST_F(Http2EngineTest, AResponseHeadLargerThan8KiBReachesTheClient) {
  auto [ended, answers] = serve(browser({{get("/big-head"), std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, "200") << answers[0].error.value_or("");
  EXPECT_EQ(answers[0].body, "many");
  const std::string* last = field(answers[0].head, "x-field-39");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last, std::string(980, 'm'));
}

TEST_F(Http2EngineTest, RequestBodiesReachTheOriginFramedByTheirLengthOrChunked) {
  H2Fields sized = get("/echo", "POST");
  sized.push_back({"content-length", "5"});
  H2Fields unsized = get("/echo", "PUT");
  // Cookie crumbs become one Cookie field for HTTP/1.1.
  unsized.push_back({"cookie", "a=1"});
  unsized.push_back({"cookie", "b=2"});
  auto [ended, answers] = serve(browser({{sized, std::string("hello")}, {unsized, std::string("streamed body")}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, "200");
  EXPECT_NE(answers[0].body.find("POST /echo HTTP/1.1\r\n"), std::string::npos) << answers[0].body;
  EXPECT_NE(answers[0].body.find("\r\n\r\nhello"), std::string::npos) << answers[0].body;
  EXPECT_NE(answers[1].body.find("PUT /echo HTTP/1.1\r\n"), std::string::npos) << answers[1].body;
  EXPECT_NE(answers[1].body.find("cookie: a=1; b=2\r\n"), std::string::npos) << answers[1].body;
  EXPECT_NE(answers[1].body.find("transfer-encoding: chunked"), std::string::npos) << answers[1].body;
  EXPECT_NE(answers[1].body.find("streamed body"), std::string::npos) << answers[1].body;
  // The record of the stream without a length is what the client sent: no
  // chunked framing, which only the conversion added, in its head or size.
  bool seen = false;
  for (const auto& call : hooks->calls()) {
    if (call.op == HookOp::RequestReceived && call.request && call.request->method == "PUT") {
      seen = true;
      EXPECT_EQ(call.request->body_size, std::optional<std::uint64_t>(13));
      EXPECT_FALSE(call.request->headers.contains("transfer-encoding"));
    }
    if (call.op == HookOp::SessionCompleted && call.completion && call.completion->method == "PUT") {
      ASSERT_TRUE(call.completion->request_headers.has_value());
      EXPECT_FALSE(call.completion->request_headers->contains("transfer-encoding"));
    }
  }
  EXPECT_TRUE(seen);
}

// The fields of `fields` among `names`, in order.
std::vector<std::pair<std::string, std::string>> only(const H2Fields& fields,
                                                      std::initializer_list<std::string_view> names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const H2Field& f : fields) {
    if (std::find(names.begin(), names.end(), f.name) != names.end()) out.emplace_back(f.name, f.value);
  }
  return out;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// Repeated fields cross the conversion as they came, one field or line per
// value in order, both ways: the HTTP/1.1 origin gets the stream's repeats as
// lines of their own (cookie crumbs alone become one line) and the client its
// repeated lines as fields of their own.
TEST_F(Http2EngineTest, RepeatedFieldsCrossTheConversionOnePerValueInOrder) {
  const Lines dup{{"X-Dup", "one"}, {"X-Other", "a"}, {"x-dup", "two"}, {"X-Dup", "three"}};
  origin.add_fixed("/dup", test::FixedResponse{200, "OK", dup, "dup"});
  H2Fields echo = get("/echo");
  const Lines sent{{"x-dup", "one"},  {"x-other", "a"},   {"x-dup", "two"},
                   {"cookie", "c=1"}, {"x-dup", "three"}, {"cookie", "d=2"}};
  for (const auto& [name, value] : sent) echo.push_back({name, value});
  auto [ended, answers] = serve(browser({{get("/dup"), std::nullopt}, {echo, std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(only(answers[0].head, {"x-dup", "x-other"}),
            (Lines{{"x-dup", "one"}, {"x-other", "a"}, {"x-dup", "two"}, {"x-dup", "three"}}));
  EXPECT_NE(answers[1].body.find("x-dup: one\r\nx-other: a\r\nx-dup: two\r\ncookie: c=1; d=2\r\nx-dup: three\r\n"),
            std::string::npos)
      << answers[1].body;
  // The record keeps the origin's lines as it sent them.
  for (const auto& call : hooks->calls()) {
    if (call.op != HookOp::SessionCompleted || !call.completion) continue;
    if (!call.completion->url.value_or("").ends_with("/dup")) continue;
    ASSERT_TRUE(call.completion->response_headers.has_value());
    Lines raw;
    for (const auto& [name, value] : call.completion->response_headers->raw_fields()) {
      if (name != "Content-Length") raw.emplace_back(name, value);
    }
    EXPECT_EQ(raw, dup);
  }
}

// The same between an h2 client and an h2 destination, through the HTTP/1.1
// form the exchange works on: the destination gets each repeat as a field of
// its own, and its repeats reach the client so.
TEST_F(Http2EngineTest, RepeatedFieldsReachAnH2DestinationAndComeBackOnePerValueInOrder) {
  destination = h2_origin([](std::shared_ptr<H2Stream> stream, int) -> Awaitable<void> {
    // What the destination got, as "seen-" fields, then repeats of its own.
    H2Fields answer{{":status", "200"}};
    for (const H2Field& f : stream->request_head()) {
      if (f.name == "x-dup" || f.name == "x-other") answer.push_back({"seen-" + f.name, f.value});
    }
    answer.insert(answer.end(), {{"x-dup", "one"}, {"x-other", "a"}, {"x-dup", "two"}, {"content-length", "0"}});
    (void)co_await stream->send_head(answer, true);
  });
  H2Fields request = get("/a");
  request.insert(request.end(), {{"x-dup", "one"}, {"x-other", "a"}, {"x-dup", "two"}});
  auto [ended, answers] = serve(browser({{request, std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, "200") << answers[0].error.value_or("");
  const Lines expected{{"seen-x-dup", "one"}, {"seen-x-other", "a"}, {"seen-x-dup", "two"},
                       {"x-dup", "one"},      {"x-other", "a"},      {"x-dup", "two"}};
  EXPECT_EQ(only(answers[0].head, {"seen-x-dup", "seen-x-other", "x-dup", "x-other"}), expected);
}

// An upload answered with an empty body: the upload's capture file is the
// one the session names, and the empty answer, of which nothing was
// captured, leaves no file, whether the destination speaks h2 or HTTP/1.1.
TEST_F(Http2EngineTest, AnUploadAnsweredWithAnEmptyBodyLeavesNoEmptyCaptureFile) {
  origin.add_fixed("/empty", test::FixedResponse{200, "OK", {}, ""});
  const auto h2_empty = h2_origin([](std::shared_ptr<H2Stream> stream, int) -> Awaitable<void> {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) break;
    }
    const H2Fields ok{H2Field{":status", "200"}};
    (void)co_await stream->send_head(ok, true);
  });
  capture_limit = 10 * 1024 * 1024;
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2 destination" : "HTTP/1.1 destination");
    hooks = std::make_shared<RecordingHooks>();
    destination = h2 ? h2_empty : exchange::SecureDestination{};
    const std::filesystem::path cache = folders.root / "body_cache";
    std::filesystem::remove_all(cache);
    H2Fields upload = get("/empty", "POST");
    const std::string body(100'000, 'u');  // past the inline limit: a file
    upload.push_back({"content-length", std::to_string(body.size())});
    auto [ended, answers] = serve(browser({{upload, body}}));
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, "200") << answers[0].error.value_or("");
    EXPECT_EQ(answers[0].body, "");
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    ASSERT_TRUE(done->completion->request_body_storage && done->completion->response_body_storage);
    const auto* request_file = std::get_if<core::body_storage::File>(&*done->completion->request_body_storage);
    ASSERT_NE(request_file, nullptr) << core::body_storage_label(*done->completion->request_body_storage);
    EXPECT_TRUE(std::holds_alternative<core::body_storage::None>(*done->completion->response_body_storage));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(cache)) {
      files.push_back(entry.path().filename().string() + " " + std::to_string(entry.file_size()));
    }
    EXPECT_EQ(files, std::vector<std::string>{request_file->path.filename().string() + " 100000"});
  }
}

TEST_F(Http2EngineTest, AStreamTheClientResetsWhileTheDestinationIsSlowEndsAtOnceAndIsCompleted) {
  origin.add_late("/late", "too late", 3s);
  const auto began = std::chrono::steady_clock::now();
  auto [ended, answers] = serve([this](BoxedStream transport) -> Awaitable<std::vector<Answer>> {
    std::shared_ptr<H2Session> session = H2Session::client(std::move(transport));
    (void)co_await session->handshake();
    const auto executor = co_await asio::this_coro::executor;
    auto driving = [](std::shared_ptr<H2Session> s) -> Awaitable<void> { (void)co_await s->run(); };
    asio::co_spawn(executor, driving(session), asio::detached);
    auto opened = session->open(get("/late"), true);
    if (opened) {
      // The request has gone to the destination; then the client gives up on it.
      (void)co_await hooks->async_wait_for(HookOp::RequestReceived, 1);
      (*opened)->reset(8);  // CANCEL
    }
    co_await hooks->async_wait_for(HookOp::SessionCompleted, 1);
    session->close();
    co_return std::vector<Answer>{};
  });
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done);
  EXPECT_EQ(hooks->count(HookOp::SessionStarted), 1u);
}

// A client that goes away with a stream open (a tab closed mid-download) ends
// its connection as clients do: no failure of the connection is logged, and
// the stream records the client's cancelling.
TEST_F(Http2EngineTest, AClientThatGoesAwayWithAStreamOpenIsNoFailureOfTheConnection) {
  testing_support::LogCapture logs("vantrel_protocols=debug");
  origin.add_late("/late", "too late", 3s);
  auto [ended, answers] = serve([this](BoxedStream transport) -> Awaitable<std::vector<Answer>> {
    std::shared_ptr<H2Session> session = H2Session::client(std::move(transport));
    (void)co_await session->handshake();
    const auto executor = co_await asio::this_coro::executor;
    auto driving = [](std::shared_ptr<H2Session> s) -> Awaitable<void> { (void)co_await s->run(); };
    asio::co_spawn(executor, driving(session), asio::detached);
    auto opened = session->open(get("/late"), true);
    if (opened) (void)co_await hooks->async_wait_for(HookOp::RequestReceived, 1);
    // Gone without a GOAWAY: the transport just ends.
    session->transport().close();
    co_await hooks->async_wait_for(HookOp::SessionCompleted, 1);
    co_return std::vector<Answer>{};
  });
  ASSERT_TRUE(ended) << ended.error();
  for (const std::string& line : logs.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
  EXPECT_TRUE(logs.contains("[conn-9][H2] ✓ 完成 (rule-first) | streams=")) << logs.joined();
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->response_cancelled, std::optional<bool>(true));
}

// A stream whose request body stops coming is ended at the limit and
// recorded as failed; without it the stream and the destination's
// connection stayed open for ever.
TEST_F(Http2EngineTest, AStreamWhoseRequestBodyStopsComingEndsAtTheIdleLimit) {
  head_limit = 200ms;
  const auto began = std::chrono::steady_clock::now();
  auto [ended, answers] = serve([this](BoxedStream transport) -> Awaitable<std::vector<Answer>> {
    std::shared_ptr<H2Session> session = H2Session::client(std::move(transport));
    (void)co_await session->handshake();
    const auto executor = co_await asio::this_coro::executor;
    auto driving = [](std::shared_ptr<H2Session> s) -> Awaitable<void> { (void)co_await s->run(); };
    asio::co_spawn(executor, driving(session), asio::detached);
    H2Fields head = get("/echo", "POST");
    head.push_back({"content-length", "10"});
    std::vector<Answer> answers(1);
    auto opened = session->open(head, false);
    if (opened) {
      const std::string part = "abc";
      (void)co_await (*opened)->write({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}, false);
      // Nothing more of the body comes; the stream must still end.
      auto got = co_await utils::with_timeout((*opened)->read_head(), 10s);
      if (!got) answers[0].error = "no answer";
      else if (!*got) answers[0].error = got->error().to_string();
      else if (const std::string* status = field(**got, ":status")) answers[0].status = *status;
    }
    co_await hooks->async_wait_for(HookOp::SessionCompleted, 1);
    session->close();
    co_return answers;
  });
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].error, std::optional<std::string>("no answer"));
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->completion->error);
}

// An h2 destination that refuses a stream unprocessed (REFUSED_STREAM) has
// the request sent to it once more, and the client gets the answer.
TEST_F(Http2EngineTest, AStreamTheDestinationRefusedUnprocessedIsSentOnceMore) {
  testing_support::LogCapture logs;
  destination = h2_origin([](std::shared_ptr<H2Stream> stream, int number) -> Awaitable<void> {
    if (number == 0) {
      stream->reset(7);  // REFUSED_STREAM
      co_return;
    }
    const H2Fields ok{{":status", "200"}, {"content-length", "5"}};
    if (co_await stream->send_head(ok, false)) co_await send_text(*stream, "again", true);
  });
  auto [ended, answers] = serve(browser({{get("/a"), std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, "200") << answers[0].error.value_or("");
  EXPECT_EQ(answers[0].body, "again");
  EXPECT_EQ(h2_streams, 2);
  EXPECT_TRUE(logs.contains("[RETRY] 上游未处理该请求，重连后重试一次请求")) << logs.joined();
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->completion->status_code, std::optional<std::uint16_t>(200));
}

// A destination whose GOAWAY says it processed none of its streams (last
// stream 0) refused the one it was sent: the request goes once more, on a new
// connection, and the client gets that answer.
TEST_F(Http2EngineTest, AStreamTheDestinationsGoawayLeftUnprocessedIsSentOnceMoreOnANewConnection) {
  testing_support::LogCapture logs;
  const exchange::SecureDestination answering =
      h2_origin([](std::shared_ptr<H2Stream> stream, int) -> Awaitable<void> {
        const H2Fields ok{{":status", "200"}, {"content-length", "5"}};
        if (co_await stream->send_head(ok, false)) co_await send_text(*stream, "again", true);
      });
  // The first connection is a peer that sends its SETTINGS, waits for the
  // first request head and answers it with GOAWAY(NO_ERROR, last stream 0).
  int goaways = 0;
  destination = [this, answering, &goaways](BoxedStream tcp, std::string name)
      -> Awaitable<Result<exchange::SecuredDestination>> {
    if (goaways > 0) co_return co_await answering(std::move(tcp), std::move(name));
    ++goaways;
    tcp->close();
    const auto executor = co_await asio::this_coro::executor;
    auto [ours, theirs] = utils::make_duplex(executor);
    auto peer = [](BoxedStream raw) -> Awaitable<void> {
      static constexpr std::array<std::uint8_t, 9> settings{0, 0, 0, 4, 0, 0, 0, 0, 0};
      if (!co_await raw->write_all(std::span<const std::uint8_t>(settings))) co_return;
      std::vector<std::uint8_t> in;
      std::size_t at = 24;  // past the client's preface
      std::array<std::uint8_t, 4096> buf{};
      for (bool head = false; !head;) {
        auto n = co_await raw->read_some(buf);
        if (!n || *n == 0) co_return;
        in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        while (!head && in.size() >= at + 9) {
          head = in[at + 3] == 1;  // HEADERS
          at += 9 + ((std::size_t{in[at]} << 16) | (std::size_t{in[at + 1]} << 8) | in[at + 2]);
        }
      }
      static constexpr std::array<std::uint8_t, 17> goaway{0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      (void)co_await raw->write_all(std::span<const std::uint8_t>(goaway));
      for (;;) {
        auto n = co_await raw->read_some(buf);
        if (!n || *n == 0) break;
      }
      raw->close();
    };
    asio::co_spawn(executor, peer(std::move(theirs)), asio::detached);
    exchange::SecuredDestination done;
    done.alpn = net::AlpnProtocol::Http2;
    done.stream = std::move(ours);
    co_return done;
  };
  auto [ended, answers] = serve(browser({{get("/a"), std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, "200") << answers[0].error.value_or("");
  EXPECT_EQ(answers[0].body, "again");
  EXPECT_EQ(goaways, 1);
  EXPECT_EQ(h2_streams, 1);
  EXPECT_TRUE(logs.contains("[RETRY] 上游未处理该请求，重连后重试一次请求")) << logs.joined();
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->completion->status_code, std::optional<std::uint16_t>(200));
  EXPECT_NE(done->completion->error, std::optional<bool>(true));
}

// A destination that resets its stream mid-answer failed; the client did not
// cancel: the record is the destination's failure, not a 499.
TEST_F(Http2EngineTest, ADestinationsResetIsRecordedAsItsFailureNotTheClients) {
  destination = h2_origin([](std::shared_ptr<H2Stream> stream, int) -> Awaitable<void> {
    const H2Fields ok{{":status", "200"}};
    if (!co_await stream->send_head(ok, false)) co_return;
    co_await send_text(*stream, "part", false);
    stream->reset(2);  // INTERNAL_ERROR
  });
  auto [ended, answers] = serve(browser({{get("/a"), std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].error.has_value());
  EXPECT_EQ(h2_streams, 1);  // a stream the destination began answering is never sent again
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->completion->error);
  EXPECT_NE(done->completion->status_code, std::optional<std::uint16_t>(499));
  EXPECT_NE(done->completion->response_cancelled, std::optional<bool>(true));
}

// The URL edited at a request breakpoint takes the stream to the host it
// names: the destination connection is made there, and the stream on it
// carries the new :authority, :scheme and :path.
TEST_F(Http2EngineTest, AUrlEditedAtARequestBreakpointTakesTheStreamToTheHostItNames) {
  test::TlsTestServer other{{.alpn = {"h2"}}};  // only dialled: the h2 destination below answers for it
  forward_rules.push_back(testing_support::read<rules::ForwardRuleConfig>(
      R"({"id":"bp","description":"d","enabled":true,"match":{"domain":{"type":"exact","value":"localhost"}},)"
      R"("actions":[{"type":"breakpoint","mode":"request","timeoutSec":10}]})"));
  auto manager = std::make_shared<core::breakpoint::BreakpointManager>(5);
  ASSERT_TRUE(core::breakpoint::set_global_breakpoint_manager(manager));
  const std::string moved = fmt::format("https://localhost:{}/changed/path?x=9", other.port());
  core::breakpoint::BreakpointPatch patch;
  patch.method = "POST";
  patch.url = moved;
  // Host as it was shown: the interface sends every field back.
  patch.headers = std::vector<rules::HeaderEntry>{{"host", fmt::format("localhost:{}", origin.port())}};
  testing_support::answer_breakpoint_holds(runtime.executor(), manager,
                                           {{core::breakpoint::BreakpointDecisionAction::ContinueWithPatch, patch}});
  static std::vector<H2Fields> heads;  // what the destination's streams carried
  heads.clear();
  const exchange::SecureDestination answering =
      h2_origin([](std::shared_ptr<H2Stream> stream, int) -> Awaitable<void> {
        heads.push_back(stream->request_head());
        const H2Fields ok{{":status", "200"}, {"content-length", "5"}};
        if (co_await stream->send_head(ok, false)) co_await send_text(*stream, "moved", true);
      });
  std::vector<std::uint16_t> dialled;
  destination = [answering, &dialled](BoxedStream tcp, std::string name)
      -> Awaitable<Result<exchange::SecuredDestination>> {
    boost::system::error_code ec;
    if (auto* socket = tcp->tcp_socket()) dialled.push_back(socket->remote_endpoint(ec).port());
    co_return co_await answering(std::move(tcp), std::move(name));
  };
  auto [ended, answers] = serve(browser({{get("/bpreq/two?a=1"), std::nullopt}}));

  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, "200") << answers[0].error.value_or("");
  EXPECT_EQ(answers[0].body, "moved");
  EXPECT_EQ(dialled, (std::vector<std::uint16_t>{other.port()}));
  ASSERT_EQ(heads.size(), 1u);
  const auto pseudo = [&](std::string_view name) {
    const std::string* value = field(heads[0], name);
    return value != nullptr ? *value : std::string("<none>");
  };
  EXPECT_EQ(pseudo(":method"), "POST");
  EXPECT_EQ(pseudo(":scheme"), "https");
  EXPECT_EQ(pseudo(":authority"), fmt::format("localhost:{}", other.port()));
  EXPECT_EQ(pseudo(":path"), "/changed/path?x=9");
  EXPECT_EQ(field(heads[0], "host"), nullptr);
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->url, moved);
  EXPECT_EQ(done->completion->server_addr, fmt::format("localhost:{}", other.port()));
}

// A network-error reject answers nothing: the stream is reset with NO_ERROR
// and the session records the client's request as cancelled under it.
TEST_F(Http2EngineTest, ANetworkErrorRejectResetsTheStreamWithNoError) {
  forward_rules.push_back(testing_support::read<rules::ForwardRuleConfig>(
      R"({"id":"r","description":"d","enabled":true,"match":{"domain":{"type":"exact","value":"localhost"}},)"
      R"("actions":[{"type":"reject","mode":"network_error","status":403}]})"));
  auto [ended, answers] = serve(browser({{get("/a"), std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].error.has_value());
  EXPECT_NE(answers[0].error->find("stream reset by peer: NO_ERROR"), std::string::npos) << *answers[0].error;
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->completion->response_cancelled, std::optional<bool>(true));
  EXPECT_EQ(done->completion->stream_id, std::optional<std::uint32_t>(1));
}

// Streams of a client connection that the client stops reading must not stall
// the others on the destination connection they share: with half of 100
// streams never read, each holding what it was sent (past the 16 MiB
// connection window taken together), the other half get their whole bodies,
// as fast as when every stream is read (the baseline of the same test; the
// bound leaves a loaded machine room, a stall takes the whole time limit).
TEST_F(Http2EngineTest, StreamsTheClientNeverReadsLeaveTheOthersOnTheSharedDestinationTheirBodies) {
  static constexpr int kStreams = 100;
  static constexpr std::size_t kBody = 1 << 20;
  destination = h2_origin([](std::shared_ptr<H2Stream> stream, int) -> Awaitable<void> {
    static const std::string body(kBody, 'b');
    const H2Fields ok{{":status", "200"}, {"content-length", std::to_string(kBody)}};
    if (!co_await stream->send_head(ok, false)) co_return;
    // A stall ends here, resetting the stream, rather than holding the test.
    // 100 MB through a sanitized build on a loaded machine takes a while: the
    // limit is far past that.
    (void)co_await utils::with_timeout(send_text(*stream, body, true), 120s);
  });
  // The time the even streams took to be read whole, with the odd ones read
  // too (false) or never read (true).
  std::array<std::chrono::steady_clock::duration, 2> took{};
  for (const bool leave_odd_unread : {false, true}) {
    SCOPED_TRACE(leave_odd_unread ? "odd streams never read" : "every stream read");
    h2_connections = 0;
    h2_streams = 0;
    int whole = 0;
    int read = 0;
    const auto began = std::chrono::steady_clock::now();
    auto [ended, answers] = serve([&](BoxedStream transport) -> Awaitable<std::vector<Answer>> {
      H2Limits limits;
      limits.stream_window = 64 * 1024;  // the unread streams stop the proxy soon
      std::shared_ptr<H2Session> session = H2Session::client(std::move(transport), limits);
      if (!co_await session->handshake()) co_return std::vector<Answer>{};
      const auto executor = co_await asio::this_coro::executor;
      auto driving = [](std::shared_ptr<H2Session> s) -> Awaitable<void> { (void)co_await s->run(); };
      asio::co_spawn(executor, driving(session), asio::detached);
      asio::steady_timer all_read(executor, asio::steady_timer::time_point::max());
      std::vector<std::shared_ptr<H2Stream>> unread;
      for (int i = 0; i < kStreams; ++i) {
        auto opened = session->open(get("/s" + std::to_string(i)), true);
        if (!opened) break;
        const bool even = i % 2 == 0;
        if (!even && leave_odd_unread) {
          unread.push_back(std::move(*opened));
          continue;
        }
        auto reading = [](std::shared_ptr<H2Stream> s, bool counted, int& complete, int& done,
                          asio::steady_timer& all_done) -> Awaitable<void> {
          std::size_t got = 0;
          if (co_await s->read_head()) {
            std::array<std::uint8_t, 16 * 1024> buf{};
            for (;;) {
              auto n = co_await s->read_some(buf);
              if (!n || *n == 0) break;
              got += *n;
            }
          }
          if (!counted) co_return;
          complete += got == kBody;
          if (++done == kStreams / 2) all_done.cancel();
        };
        asio::co_spawn(executor, reading(std::move(*opened), even, whole, read, all_read), asio::detached);
      }
      auto wait_all = [](asio::steady_timer& t) -> Awaitable<void> {
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      };
      (void)co_await utils::with_timeout(wait_all(all_read), 150s);
      took[leave_odd_unread ? 1 : 0] = std::chrono::steady_clock::now() - began;
      session->close();
      co_return std::vector<Answer>{};
    });
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(read, kStreams / 2);
    EXPECT_EQ(whole, kStreams / 2);
    EXPECT_EQ(h2_connections, 1);
    EXPECT_EQ(h2_streams, kStreams);
  }
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_LT(took[1], 3 * took[0] + 2s) << "every stream read: " << ms(took[0]) << " ms, odd ones never read: "
                                       << ms(took[1]) << " ms";
}

// Each stream to an HTTP/1.1 destination takes a connection (and a capture
// file) of its own: past the descriptor budget a stream is refused
// unprocessed, and the half of the budget kept for new clients stays free.
TEST_F(Http2EngineTest, StreamsPastTheDescriptorBudgetAreRefusedUnprocessedAndTheOthersServed) {
  testing_support::LogCapture logs;
  origin.add_late("/late", "late", 300ms);
  // 12 descriptors: 6 kept for new clients, 2 the connection's own (taken
  // as the accept loop takes them), room for two streams beside its first.
  descriptors = std::make_shared<utils::DescriptorBudget>(12);
  descriptors->take(2);
  std::vector<std::pair<H2Fields, std::optional<std::string>>> requests(5, {get("/late"), std::nullopt});
  auto [ended, answers] = serve(browser(requests));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 5u);
  int served = 0;
  int refused = 0;
  for (const Answer& a : answers) {
    if (!a.error && a.body == "late") ++served;
    if (a.error && a.error->find("stream reset by peer: REFUSED_STREAM") != std::string::npos) ++refused;
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(origin.handshakes().size(), 3u) << "a refused stream never reaches the destination";
  EXPECT_EQ(descriptors->in_use(), 2u) << "the streams gave theirs back";
  // The refusal is told once for the connection, and how many at its end.
  EXPECT_EQ(logs.count_containing("文件描述符预算已满，拒绝新流"), 1u) << logs.joined();
  EXPECT_EQ(logs.count_containing("文件描述符预算已满，共拒绝 2 个新流"), 1u) << logs.joined();
}

// A client that opens many streams and reads none: what the proxy holds of
// their bodies stays within the allowance and the destination connection's
// window, whatever the streams' own windows add up to (64 x 1 MiB here).
TEST_F(Http2EngineTest, StreamsNobodyReadsHoldNoMoreThanTheAllowanceAndTheConnectionWindow) {
  static constexpr int kStreams = 64;
  static constexpr std::size_t kBody = 1 << 20;
  destination = h2_origin([](std::shared_ptr<H2Stream> stream, int) -> Awaitable<void> {
    static const std::string body(kBody, 'u');
    const H2Fields ok{{":status", "200"}, {"content-length", std::to_string(kBody)}};
    if (!co_await stream->send_head(ok, false)) co_return;
    (void)co_await utils::with_timeout(send_text(*stream, body, true), 20s);
  });
  const std::shared_ptr<H2UnreadBudget> proxy = process_unread_budget();
  const std::size_t before = proxy->held();
  std::size_t most = 0;
  auto [ended, answers] = serve([&](BoxedStream transport) -> Awaitable<std::vector<Answer>> {
    H2Limits limits;
    // The client's own unread bytes are not the proxy's; it takes little of
    // each stream, so the proxy's relays stop and the rest is the proxy's.
    limits.unread_budget = std::make_shared<H2UnreadBudget>(std::size_t{1} << 30);
    limits.stream_window = 64 * 1024;
    std::shared_ptr<H2Session> session = H2Session::client(std::move(transport), limits);
    if (!co_await session->handshake()) co_return std::vector<Answer>{};
    const auto executor = co_await asio::this_coro::executor;
    auto driving = [](std::shared_ptr<H2Session> s) -> Awaitable<void> { (void)co_await s->run(); };
    asio::co_spawn(executor, driving(session), asio::detached);
    std::vector<std::shared_ptr<H2Stream>> unread;
    for (int i = 0; i < kStreams; ++i) {
      auto opened = session->open(get("/u" + std::to_string(i)), true);
      if (opened) unread.push_back(std::move(*opened));
    }
    // Until nothing more comes in for a while.
    asio::steady_timer tick(executor);
    std::size_t last = 0;
    for (int quiet = 0, rounds = 0; quiet < 20 && rounds < 1000; ++rounds) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
      const std::size_t now = proxy->held() - before;
      most = std::max(most, now);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    session->close();
    co_return std::vector<Answer>{};
  });
  ASSERT_TRUE(ended) << ended.error();
  const H2Limits defaults;
  EXPECT_GT(most, 0u) << "the destination sent nothing";
  EXPECT_LE(most, defaults.unread_allowance + defaults.connection_window)
      << "held " << most << " bytes of " << kStreams * kBody;
  EXPECT_EQ(proxy->held(), before) << "what the streams held is given back";
}

TEST_F(Http2EngineTest, AStreamThatCannotBeCarriedIsResetAndTheOthersAreServed) {
  testing_support::LogCapture logs;
  // CONNECT names no path: there is nothing to send on.
  H2Fields tunnel = {{":method", "CONNECT"}, {":authority", "elsewhere.example:443"}};
  auto [ended, answers] = serve(browser({{tunnel, std::nullopt}, {get("/a"), std::nullopt}}));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].error.has_value());
  EXPECT_NE(answers[0].error->find("stream reset by peer: PROTOCOL_ERROR"), std::string::npos) << *answers[0].error;
  EXPECT_EQ(answers[1].body, "alpha");
  EXPECT_EQ(hooks->count(HookOp::SessionStarted), 1u);
  EXPECT_TRUE(logs.contains("[conn-9][STREAM-1] ✗ 处理失败 | error=Invalid HTTP request: CONNECT method not "
                            "supported over HTTP/2 stream"))
      << logs.joined();
  EXPECT_TRUE(logs.contains("[conn-9][H2] ✓ 完成 (rule-first) | streams=1")) << logs.joined();
}

TEST_F(Http2EngineTest, AClientThatIsNotSpeakingHttp2FailsTheHandshakeAndNothingIsRecorded) {
  auto [ended, answers] = serve([](BoxedStream transport) -> Awaitable<std::vector<Answer>> {
    (void)co_await transport->write_all(std::string_view("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    (void)co_await transport->shutdown_write();
    std::array<std::uint8_t, 512> buf{};
    while (true) {
      auto n = co_await transport->read_some(buf);
      if (!n || *n == 0) break;
    }
    co_return std::vector<Answer>{};
  });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), utils::ProxyError::Kind::Http2FrameError);
  EXPECT_TRUE(ended.error().text().starts_with("Client HTTP/2 handshake failed: ")) << ended.error();
  EXPECT_TRUE(hooks->calls().empty());
}

TEST_F(Http2EngineTest, AClientThatOpensNoStreamEndsTheConnectionWithNone) {
  testing_support::LogCapture logs("vantrel_protocols=debug");
  auto [ended, answers] = serve(browser({}));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->size(), 0u);
  EXPECT_TRUE(logs.contains("[conn-9][H2] 无更多流，关闭连接")) << logs.joined();
  EXPECT_TRUE(logs.contains("[conn-9][H2] ✓ 完成 (rule-first) | streams=0")) << logs.joined();
  EXPECT_TRUE(hooks->calls().empty());
}

}  // namespace
}  // namespace vantrel::protocols::http2::engine_test
