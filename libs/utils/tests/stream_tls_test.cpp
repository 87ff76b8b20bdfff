#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/async_test.hpp"
#include "support/test_ca.hpp"
#include "support/tls_test_server.hpp"
#include "utils/io_error.hpp"
#include "utils/stream.hpp"
#include "utils/timeout.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::utils {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using test::run_until_done;

struct Drained {
  std::string data;
  Result<void> end;  // how the stream ended: cleanly, or with this error
};

asio::awaitable<Drained> read_to_end(EngineStream& s) {
  Drained out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      out.end = fail(std::move(n).error());
      break;
    }
    if (*n == 0) break;
    out.data.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

const TlsDetails& details(const EngineStream& s) {
  static const TlsDetails none;
  const TlsDetails* d = s.tls_details();
  return d != nullptr ? *d : none;
}

class TlsPairTest : public ::testing::Test {
 protected:
  TlsPairTest() : leaf(ca.issue({"localhost"}, {"127.0.0.1"})) {}

  asio::ssl::context server_ctx(std::vector<std::string> alpn = {}) {
    auto ctx = make_server_tls_context(leaf.chain_pem, leaf.key_pem, alpn);
    EXPECT_TRUE(ctx) << ctx.error();
    return std::move(*ctx);
  }
  asio::ssl::context client_ctx(const std::string& ca_pem) {
    auto ctx = make_client_tls_context(true, ca_pem);
    EXPECT_TRUE(ctx) << ctx.error();
    return std::move(*ctx);
  }

  // A TLS server and client over an in-memory duplex, handshaken.
  struct Pair {
    std::unique_ptr<TlsServerStream> server;
    std::unique_ptr<TlsClientStream> client;
    Result<void> server_handshake;
    Result<void> client_handshake;
  };
  Pair duplex_pair(std::vector<std::string> server_alpn, TlsClientOptions options) {
    auto [s, c] = make_duplex(io.get_executor());
    auto sctx = server_ctx(std::move(server_alpn));
    auto cctx = client_ctx(ca.cert_pem());
    auto server = TlsServerStream::create(std::move(s), sctx);
    auto client = TlsClientStream::create(std::move(c), cctx, options);
    EXPECT_TRUE(server && client);
    Pair p{std::move(*server), std::move(*client), {}, {}};
    auto both = [&]() -> asio::awaitable<std::tuple<Result<void>, Result<void>>> {
      co_return co_await (p.server->handshake() && p.client->handshake());
    };
    std::tie(p.server_handshake, p.client_handshake) = run_until_done(io, both());
    return p;
  }

  asio::io_context io;
  test::TestCa ca;
  test::IssuedCert leaf;
};

TEST_F(TlsPairTest, AlpnIsChosenByTheServersOrder) {
  struct Case {
    std::vector<std::string> server;
    std::vector<std::string> client;
    std::optional<std::string> agreed;
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {{"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, {}, std::nullopt},
      {{}, {"h2"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.client));
    Pair p = duplex_pair(c.server, {"localhost", c.client});
    ASSERT_TRUE(p.server_handshake) << p.server_handshake.error();
    ASSERT_TRUE(p.client_handshake) << p.client_handshake.error();
    EXPECT_EQ(details(*p.server).alpn, c.agreed);
    EXPECT_EQ(details(*p.client).alpn, c.agreed);
  }
}

TEST_F(TlsPairTest, AClientOfferingNoListedProtocolIsRefused) {
  Pair p = duplex_pair({"h2", "http/1.1"}, {"localhost", {"h3"}});
  ASSERT_FALSE(p.server_handshake);
  ASSERT_FALSE(p.client_handshake);
  EXPECT_EQ(p.client_handshake.error().kind(), ProxyError::Kind::TlsHandshakeFailed);
  EXPECT_NE(p.client_handshake.error().text().find("no application protocol"), std::string::npos)
      << p.client_handshake.error();
}

TEST_F(TlsPairTest, DetailsAreEmptyBeforeAndFilledAfterTheHandshake) {
  auto [s, c] = make_duplex(io.get_executor());
  auto sctx = server_ctx();
  auto server = TlsServerStream::create(std::move(s), sctx);
  ASSERT_TRUE(server);
  const TlsDetails* before = (*server)->tls_details();
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(before->version || before->cipher || before->alpn || before->sni);
  EXPECT_EQ((*server)->tcp_socket(), nullptr);

  Pair p = duplex_pair({}, {"localhost", {}});
  ASSERT_TRUE(p.client_handshake);
  const TlsDetails& d = details(*p.server);
  EXPECT_EQ(d.sni, "localhost");
  EXPECT_EQ(d.version, "TLSv1.3");
  ASSERT_TRUE(d.cipher);
  EXPECT_TRUE(d.cipher->starts_with("TLS_")) << *d.cipher;
  EXPECT_EQ(details(*p.client).sni, "localhost");
  EXPECT_EQ(details(*p.client).cipher, d.cipher);
}

TEST_F(TlsPairTest, ShutdownWriteSendsCloseNotifyAndTheOtherDirectionGoesOn) {
  Pair p = duplex_pair({}, {"localhost", {}});
  ASSERT_TRUE(p.client_handshake);
  ASSERT_TRUE(run_until_done(io, p.client->write_all("last words")));
  ASSERT_TRUE(run_until_done(io, p.client->shutdown_write()));

  auto [got, end] = run_until_done(io, read_to_end(*p.server));
  EXPECT_EQ(got, "last words");
  EXPECT_TRUE(end) << end.error();  // a clean end: close_notify arrived

  ASSERT_TRUE(run_until_done(io, p.server->write_all("answer after half-close")));
  ASSERT_TRUE(run_until_done(io, p.server->shutdown_write()));
  auto [reply, reply_end] = run_until_done(io, read_to_end(*p.client));
  EXPECT_EQ(reply, "answer after half-close");
  EXPECT_TRUE(reply_end) << reply_end.error();
}

// TLS inside a TLS tunnel, the inner server over a prefixed stream that puts
// back the record header a protocol detection read: both ends handshaken.
struct Nested {
  std::unique_ptr<TlsServerStream> server;
  std::unique_ptr<TlsClientStream> client;
};

asio::awaitable<Result<std::unique_ptr<TlsServerStream>>> accept_after_peek(BoxedStream outer,
                                                                            asio::ssl::context* ctx) {
  std::uint8_t record_header[5];
  if (auto r = co_await outer->read_exact(record_header); !r) co_return fail(std::move(r).error());
  if (record_header[0] != 0x16) co_return fail(ProxyError::internal("not a TLS handshake record"));
  auto prefixed = std::make_unique<PrefixedStream>(std::span<const std::uint8_t>(record_header), std::move(outer));
  auto tls = TlsServerStream::create(std::move(prefixed), *ctx);
  if (!tls) co_return fail(std::move(tls).error());
  auto hs = co_await (*tls)->handshake();
  if (!hs) co_return fail(std::move(hs).error());
  co_return std::move(*tls);
}

asio::awaitable<Result<void>> client_handshake(TlsClientStream* tls) { co_return co_await tls->handshake(); }

TEST_F(TlsPairTest, TlsRunsInsideATlsTunnelAndOverAPrefixedStream) {
  Pair outer = duplex_pair({}, {"localhost", {}});
  ASSERT_TRUE(outer.server_handshake && outer.client_handshake);
  auto sctx = server_ctx({"http/1.1"});
  auto cctx = client_ctx(ca.cert_pem());
  auto inner_client = TlsClientStream::create(std::move(outer.client), cctx, {"localhost", {"http/1.1"}});
  ASSERT_TRUE(inner_client) << inner_client.error();
  auto both = [](BoxedStream server, asio::ssl::context* ctx, TlsClientStream* client)
      -> asio::awaitable<std::tuple<Result<std::unique_ptr<TlsServerStream>>, Result<void>>> {
    co_return co_await (accept_after_peek(std::move(server), ctx) && client_handshake(client));
  };
  auto [server, client_hs] = run_until_done(io, both(std::move(outer.server), &sctx, inner_client->get()));
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(client_hs) << client_hs.error();
  TlsServerStream& inner_server = **server;
  TlsClientStream& inner = **inner_client;
  EXPECT_EQ(details(inner_server).sni, "localhost");
  EXPECT_EQ(details(inner).alpn, "http/1.1");

  // A read of the inner stream honours a time limit (it ends, cancelled), and
  // the stream goes on after it.
  auto limited = [](TlsClientStream* tls) -> asio::awaitable<std::string> {
    std::uint8_t b[4];
    auto r = co_await with_timeout(tls->read_some(b), std::chrono::milliseconds(20));
    if (!r) co_return "timed out";
    if (!*r) co_return r->error().to_string();
    co_return "read " + std::to_string(**r);
  };
  const std::string limited_read = run_until_done(io, limited(&inner));
  EXPECT_TRUE(limited_read == "timed out" || limited_read.find("Operation canceled") != std::string::npos)
      << limited_read;

  ASSERT_TRUE(run_until_done(io, inner.write_all("ping")));
  ASSERT_TRUE(run_until_done(io, inner.shutdown_write()));
  auto [got, end] = run_until_done(io, read_to_end(inner_server));
  EXPECT_EQ(got, "ping");
  EXPECT_TRUE(end) << end.error();
  ASSERT_TRUE(run_until_done(io, inner_server.write_all("pong")));
  ASSERT_TRUE(run_until_done(io, inner_server.shutdown_write()));
  auto [reply, reply_end] = run_until_done(io, read_to_end(inner));
  EXPECT_EQ(reply, "pong");
  EXPECT_TRUE(reply_end) << reply_end.error();
}

TEST_F(TlsPairTest, AFailureBelowTheInnerTlsKeepsItsOwnText) {
  Pair outer = duplex_pair({}, {"localhost", {}});
  ASSERT_TRUE(outer.server_handshake && outer.client_handshake);
  auto cctx = client_ctx(ca.cert_pem());
  auto inner = TlsClientStream::create(std::move(outer.client), cctx, {"localhost", {}});
  ASSERT_TRUE(inner);
  // The tunnel's far end is gone: the inner handshake reports what the tunnel said.
  outer.server->close();
  auto hs = run_until_done(io, client_handshake(inner->get()));
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error(), ProxyError::tls_handshake_failed(errno_error(EPIPE).text()).with_cause(ErrorCause::broken_pipe));
}

TEST_F(TlsPairTest, TheDeadlineOfTheStreamBelowBoundsHandshakeAndReads) {
  using namespace std::chrono_literals;
  // Over TCP: a server that never answers leaves the handshake to the deadline.
  auto [c, s] = test::tcp_pair(io);
  auto cctx = client_ctx(ca.cert_pem());
  auto client = TlsClientStream::create(make_tcp_stream(std::move(c)), cctx, {"localhost", {}});
  ASSERT_TRUE(client);
  (*client)->expires_after(30ms);
  auto hs = run_until_done(io, client_handshake(client->get()));
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().kind(), ProxyError::Kind::TlsHandshakeFailed);
  EXPECT_TRUE(hs.error().is_timeout()) << hs.error();
  EXPECT_EQ(hs.error().text(), "Connection timed out (os error 110)");

  // Over the duplex, after the handshake: a silent peer times the read out,
  // and the TLS stream reads on once the deadline is lifted.
  Pair p = duplex_pair({}, {"localhost", {}});
  ASSERT_TRUE(p.server_handshake && p.client_handshake);
  p.client->expires_after(20ms);
  std::uint8_t buf[16];
  auto r = run_until_done(io, p.client->read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), deadline_passed());
  p.client->expires_never();
  ASSERT_TRUE(run_until_done(io, p.server->write_all("after")));
  auto n = run_until_done(io, p.client->read_some(buf));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "after");
}

TEST_F(TlsPairTest, AGatherWriteArrivesWhole) {
  Pair p = duplex_pair({}, {"localhost", {}});
  ASSERT_TRUE(p.server_handshake && p.client_handshake);
  const std::string head = "GET / HTTP/1.1\r\n\r\n";
  const std::string big(40'000, 'q');
  for (const std::string* body : {&head, &big}) {
    const std::array<asio::const_buffer, 3> pieces = {asio::buffer(head), asio::buffer(*body),
                                                      asio::buffer(std::string_view("!"))};
    ASSERT_TRUE(run_until_done(io, p.client->write_all(std::span<const asio::const_buffer>(pieces))));
  }
  ASSERT_TRUE(run_until_done(io, p.client->shutdown_write()));
  auto drained = run_until_done(io, read_to_end(*p.server));
  EXPECT_TRUE(drained.end);
  EXPECT_TRUE(drained.data == head + head + "!" + head + big + "!");
}

TEST_F(TlsPairTest, VerificationNeedsAServerName) {
  auto [s, c] = make_duplex(io.get_executor());
  auto cctx = client_ctx(ca.cert_pem());
  auto client = TlsClientStream::create(std::move(c), cctx, {});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ProxyError::Kind::TlsHandshakeFailed);
}

TEST_F(TlsPairTest, ConcurrentReaderAndWriterOnAMultiThreadedContext) {
  auto [c, s] = test::tcp_pair(io);
  auto sctx = server_ctx();
  auto cctx = client_ctx(ca.cert_pem());
  // One side over a raw socket, the other over a boxed TcpStream.
  auto server = TlsServerStream::create(make_tcp_stream(std::move(s)), sctx);
  auto client = TlsClientStream::create(std::move(c), cctx, {"localhost", {}});
  ASSERT_TRUE(server && client);
  EngineStream& srv = **server;
  EngineStream& cli = **client;
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);

  // The server echoes everything back; the client writes and reads at the same
  // time from two coroutines that may run on different threads.
  auto echo = [&]() -> asio::awaitable<bool> {
    const auto handshake = co_await (*server)->handshake();
    if (!handshake) co_return false;
    std::uint8_t buf[16 * 1024];
    for (;;) {
      auto n = co_await srv.read_some(buf);
      if (!n) co_return false;
      if (*n == 0) {
        const auto closed = co_await srv.shutdown_write();
        co_return closed.has_value();
      }
      const auto written = co_await srv.write_all(std::span<const std::uint8_t>(buf, *n));
      if (!written) co_return false;
    }
  };
  auto writer = [&]() -> asio::awaitable<bool> {
    for (std::size_t off = 0; off < payload.size(); off += 5000) {
      const auto written = co_await cli.write_all(std::string_view(payload).substr(off, 5000));
      if (!written) co_return false;
    }
    const auto closed = co_await cli.shutdown_write();
    co_return closed.has_value();
  };
  auto client_side = [&]() -> asio::awaitable<std::string> {
    const auto handshake = co_await (*client)->handshake();
    if (!handshake) co_return std::string();
    auto [ok, got] = co_await (writer() && read_to_end(cli));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got.end);
    co_return got.data;
  };
  auto echoed = asio::co_spawn(io, echo(), asio::use_future);
  auto received = asio::co_spawn(io, client_side(), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  const bool done = received.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                    echoed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!done) io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(echoed.get());
  EXPECT_TRUE(received.get() == payload);
}

TEST_F(TlsPairTest, ServerContextsRefuseBadMaterial) {
  const test::IssuedCert other = ca.issue({"other.test"});
  struct Case {
    const char* name;
    std::string chain;
    std::string key;
    std::vector<std::string> alpn;
  };
  const Case cases[] = {
      {"key of another certificate", leaf.chain_pem, other.key_pem, {}},
      {"no certificate", "", leaf.key_pem, {}},
      {"no key", leaf.chain_pem, "", {}},
      {"empty ALPN name", leaf.chain_pem, leaf.key_pem, {"h2", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = make_server_tls_context(c.chain, c.key, c.alpn);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind(), ProxyError::Kind::TlsHandshakeFailed);
  }
}

TEST_F(TlsPairTest, ThePolicyRefusesTlsBelow12) {
  auto [s, c] = make_duplex(io.get_executor());
  auto sctx = server_ctx();
  auto cctx = client_ctx(ca.cert_pem());
  SSL_CTX_set_min_proto_version(cctx.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(cctx.native_handle(), TLS1_1_VERSION);
  auto server = TlsServerStream::create(std::move(s), sctx);
  auto client = TlsClientStream::create(std::move(c), cctx, {"localhost", {}});
  ASSERT_TRUE(server && client);
  auto both = [&]() -> asio::awaitable<std::tuple<Result<void>, Result<void>>> {
    co_return co_await ((*server)->handshake() && (*client)->handshake());
  };
  auto [server_hs, client_hs] = run_until_done(io, both());
  EXPECT_FALSE(server_hs);
  EXPECT_FALSE(client_hs);
}

// Against the loopback TLS origin.
class TlsOriginTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<TlsClientStream>> connect(test::TlsTestServer& server, const std::string& ca_pem,
                                                   TlsClientOptions options) {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), server.port()});
    auto ctx = make_client_tls_context(true, ca_pem);
    if (!ctx) return fail(ctx.error());
    auto stream = TlsClientStream::create(std::move(socket), *ctx, options);
    if (!stream) return stream;
    if (auto hs = run_until_done(io, (*stream)->handshake()); !hs) return fail(hs.error());
    return stream;
  }

  asio::io_context io;
};

TEST_F(TlsOriginTest, VerifiedRequestAgainstTheTestCa) {
  test::TlsTestServer server({.alpn = {"http/1.1"}});
  server.add_fixed("/hello", {200, "OK", {}, "hi"});
  auto stream = connect(server, server.ca_pem(), {"localhost", {"h2", "http/1.1"}});
  ASSERT_TRUE(stream) << stream.error();
  auto& s = **stream;
  EXPECT_EQ(details(s).alpn, "http/1.1");
  ASSERT_TRUE(run_until_done(io, s.write_all("GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
  auto [got, end] = run_until_done(io, read_to_end(s));
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(end) << "the server closes with close_notify: " << end.error();
  ASSERT_EQ(server.handshakes().size(), 1u);
  EXPECT_EQ(server.handshakes()[0].sni, "localhost");
}

TEST_F(TlsOriginTest, AnAddressIsVerifiedWithoutSni) {
  test::TlsTestServer server;
  auto stream = connect(server, server.ca_pem(), {"127.0.0.1", {}});
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_FALSE(details(**stream).sni);
  (*stream)->close();
}

TEST_F(TlsOriginTest, UntrustedOrMismatchedCertificatesFailTheHandshake) {
  test::TlsTestServer server;
  const test::TestCa other("another CA");
  struct Case {
    const char* name;
    std::string ca_pem;
    std::string server_name;
    const char* detail;
  };
  const Case cases[] = {
      {"wrong CA", other.cert_pem(), "localhost", "self-signed certificate in certificate chain"},
      {"wrong name", server.ca_pem(), "example.com", "hostname mismatch"},
      {"wrong address", server.ca_pem(), "127.0.0.2", "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = connect(server, c.ca_pem, {c.server_name, {}});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), ProxyError::Kind::TlsHandshakeFailed);
    EXPECT_NE(stream.error().text().find("certificate verify failed"), std::string::npos) << stream.error();
    EXPECT_NE(stream.error().text().find(c.detail), std::string::npos) << stream.error();
  }
}

TEST_F(TlsOriginTest, APeerThatSkipsCloseNotifyGivesTheMissingCloseNotifyError) {
  test::TlsTestServer server({{}, true});
  server.add_fixed("/", {200, "OK", {}, "body"});
  auto stream = connect(server, server.ca_pem(), {"localhost", {}});
  ASSERT_TRUE(stream) << stream.error();
  auto& s = **stream;
  ASSERT_TRUE(run_until_done(io, s.write_all("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  auto [got, end] = run_until_done(io, read_to_end(s));
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), kMissingCloseNotify);
  EXPECT_TRUE(end.error().is_missing_close_notify());
  std::uint8_t buf[8];
  auto again_read = run_until_done(io, s.read_some(buf));
  ASSERT_FALSE(again_read);
  EXPECT_EQ(again_read.error(), end.error());

  // read_exact across the cut is an error too, never a short success.
  auto again = connect(server, server.ca_pem(), {"localhost", {}});
  ASSERT_TRUE(again);
  ASSERT_TRUE(run_until_done(io, (*again)->write_all("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  std::uint8_t more[200];
  auto exact = run_until_done(io, (*again)->read_exact(more));
  ASSERT_FALSE(exact);
  EXPECT_TRUE(exact.error().is_missing_close_notify()) << exact.error();
}

TEST_F(TlsOriginTest, ClientShutdownWriteReachesTheServerAsACleanEnd) {
  test::TlsTestServer server;
  server.add_echo("/echo");
  auto stream = connect(server, server.ca_pem(), {"localhost", {}});
  ASSERT_TRUE(stream) << stream.error();
  auto& s = **stream;
  const std::string request = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_TRUE(run_until_done(io, s.write_all(request)));
  ASSERT_TRUE(run_until_done(io, s.shutdown_write()));
  // The server still answers after our close_notify, then sees our end as an
  // orderly one and closes with its own close_notify.
  auto [got, end] = run_until_done(io, read_to_end(s));
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + request)) << got;
  EXPECT_TRUE(end) << end.error();
}

}  // namespace
}  // namespace vantrel::utils
