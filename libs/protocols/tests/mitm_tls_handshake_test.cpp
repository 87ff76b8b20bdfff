// The two handshakes of an intercepted connection over loopback: real TLS
// clients (curl, openssl s_client, our own) against the forged certificate,
// and destinations of our own behind the system's roots as the tests set them.
#include "protocols/tls/mitm_tls_handshake.hpp"

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "crypto/manager.hpp"
#include "crypto/tests/crypto_test_support.hpp"
#include "net/tls.hpp"
#include "support/async_test.hpp"
#include "support/fake_trust_store.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/program_files.hpp"
#include "support/test_ca.hpp"
#include "support/tls_test_server.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::protocols::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using crypto::testing::FakeFolders;
using crypto::testing::read_file;
using crypto::testing::TempDir;
using crypto::testing::write_file;
using net::AlpnProtocol;
using test::run_until_done;
using utils::ProxyError;

constexpr std::string_view kHandshakeTarget = "vantrel_protocols::engines::mitm_tls_handshake";

utils::BoxedStream boxed(tcp::socket socket) { return std::make_unique<utils::TcpStream>(std::move(socket)); }

// Waits for a future while the io_context keeps running the other side.
template <class T>
T await_future(asio::io_context& io, std::future<T>& f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("peer did not finish");
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return f.get();
}

class ClientSideTest : public ::testing::Test {
 protected:
  ClientSideTest() {
    folders_.home = home_.path();
    auto made = crypto::CertificateManager::create(folders_, store_);
    EXPECT_TRUE(made.has_value()) << made.error();
    manager_.emplace(std::move(*made));
    root_file_ = home_.path() / "root.pem";
    write_file(root_file_, manager_->root_ca_pem());
  }
  fs::path certs() const { return home_.path() / ".vantrel" / "certs"; }

  // Accepts one connection on a loopback listener and runs the accept over it
  // while `peer` (a program run in another thread) talks to it.
  struct Outcome {
    utils::Result<AcceptedClient> accepted;
    test::ProcessResult peer;
  };
  Outcome serve_one(const std::string& host, const std::function<test::ProcessResult(std::uint16_t)>& peer,
                    std::string_view reply = {}) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto process = std::async(std::launch::async, peer, port);
    auto task = [&]() -> asio::awaitable<utils::Result<AcceptedClient>> {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto accepted = co_await accept_client_tls(boxed(std::move(socket)), *manager_, host, "c1");
      if (accepted && !reply.empty()) {
        // Read the request head, answer it, and end the stream in order.
        std::vector<std::uint8_t> buf(4096);
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = co_await accepted->stream->read_some(buf);
          if (!n || *n == 0) break;
          head.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (void)co_await accepted->stream->write_all(reply);
        (void)co_await accepted->stream->shutdown_write();
      }
      co_return accepted;
    };
    auto accepted = run_until_done(io_, task());
    return Outcome{std::move(accepted), await_future(io_, process)};
  }

  asio::io_context io_;
  TempDir home_;
  FakeFolders folders_;
  std::shared_ptr<testing_support::FakeTrustStore> store_ = std::make_shared<testing_support::FakeTrustStore>();
  std::optional<crypto::CertificateManager> manager_;
  fs::path root_file_;
};

test::ProcessResult curl_to(std::uint16_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--noproxy", "*", "--resolve",
                                   "shop.example:" + std::to_string(port) + ":127.0.0.1", "-w", "|%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://shop.example:" + std::to_string(port) + "/");
  return test::run_process(argv);
}

// curl trusting the root reads a reply through the forged certificate; curl
// that does not refuses it (exit 60) and the accept names that as a rejection.
TEST_F(ClientSideTest, CurlGetsThroughWithTheRootAndRefusesWithoutIt) {
  testing_support::LogCapture logs("vantrel_protocols=debug,vantrel_net=debug");
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  auto trusted = serve_one("shop.example", [&](std::uint16_t port) {
    return curl_to(port, {"--http1.1", "--cacert", root_file_.string()});
  }, reply);
  ASSERT_TRUE(trusted.accepted.has_value()) << trusted.accepted.error() << "\n" << logs.joined();
  EXPECT_EQ(trusted.accepted->alpn, AlpnProtocol::Http11);
  EXPECT_EQ(trusted.peer.exit_code, 0);
  EXPECT_EQ(trusted.peer.out, "hello|200");
  EXPECT_TRUE(fs::exists(certs() / "shop.example.crt"));
  EXPECT_TRUE(logs.contains("DEBUG vantrel_protocols::engines::mitm_tls_handshake: [c1][TLS-C] ✓ 客户端握手完成 | alpn=http/1.1"))
      << logs.joined();

  logs.clear();
  auto refused = serve_one("shop.example", [&](std::uint16_t port) { return curl_to(port, {}); });
  EXPECT_EQ(refused.peer.exit_code, 60);
  ASSERT_FALSE(refused.accepted.has_value());
  EXPECT_EQ(refused.accepted.error().kind(), ProxyError::Kind::CertificateRejected);
  EXPECT_EQ(refused.accepted.error().to_string(), "Certificate rejected by client");
  EXPECT_TRUE(logs.contains(
      "WARNING vantrel_net::tls: TLS accept failed because the client did not trust the MITM certificate: tlsv1 alert unknown ca"))
      << logs.joined();
  EXPECT_TRUE(logs.contains("WARNING vantrel_protocols::engines::mitm_tls_handshake: [c1][TLS-C] 客户端拒绝 MITM 证书或未信任根证书 | "
                            "domain=shop.example error=TLS handshake failed: Client TLS handshake failed: tlsv1 alert unknown ca "
                            "hint=确认根证书信任；若为证书固定应用，请配置 bypass"))
      << logs.joined();
}

// What openssl shows of the forged leaf: the two-certificate chain, verified
// strictly against the root, for the name the client asked for.
TEST_F(ClientSideTest, SClientSeesTheLeafAndTheRootAndVerifiesThem) {
  auto outcome = serve_one("Shop.Example:443", [&](std::uint16_t port) {
    return test::run_process({"sh", "-c",
                              "exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                  " -servername shop.example -verify_hostname shop.example -x509_strict "
                                  "-verify_return_error -showcerts -alpn h2,http/1.1 -CAfile " + root_file_.string() +
                                  " </dev/null 2>&1"});
  });
  ASSERT_TRUE(outcome.accepted.has_value()) << outcome.accepted.error() << outcome.peer.out;
  // h2 comes first in what the proxy accepts: the HTTP/2 engine serves it.
  EXPECT_EQ(outcome.accepted->alpn, AlpnProtocol::Http2);
  const std::string& out = outcome.peer.out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  EXPECT_EQ(testing_support::count_occurrences(out, "-----BEGIN CERTIFICATE-----"), 2) << out;
  EXPECT_NE(out.find("CN = shop.example"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = Vantrel-Root-CA"), std::string::npos) << out;
}

// Our own client for the cases a command-line client cannot show: an offer of
// h3 alone, a client that goes away, one that never speaks.
TEST_F(ClientSideTest, FailuresAreSortedIntoTheirThreeClasses) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(tcp::socket)> client;
    std::chrono::milliseconds limit;
    ProxyError::Kind kind;
    std::string error;       // the whole display text, or its start when it ends in ": "
    std::string tls_line;    // the vantrel_net::tls line
  };
  const std::string root = manager_->root_ca_pem();
  auto offering_h3 = [root](tcp::socket socket) -> asio::awaitable<void> {
    auto ctx = utils::make_client_tls_context(true, root);
    auto tls = utils::TlsClientStream::create(std::move(socket), *ctx, {"shop.example", {"h3"}});
    if (tls) (void)co_await (*tls)->handshake();
  };
  auto leaving = [](tcp::socket socket) -> asio::awaitable<void> {
    socket.close();
    co_return;
  };
  std::shared_ptr<tcp::socket> kept;
  auto silent = [&kept](tcp::socket socket) -> asio::awaitable<void> {
    kept = std::make_shared<tcp::socket>(std::move(socket));
    co_return;
  };
  const Case cases[] = {
      {"only h3 offered", offering_h3, kClientHandshakeTimeLimit, ProxyError::Kind::TlsHandshakeFailed,
       "TLS handshake failed: Client TLS handshake failed: ", "ERROR vantrel_net::tls: TLS accept failed: "},
      {"closed before hello", leaving, kClientHandshakeTimeLimit, ProxyError::Kind::TlsHandshakeFailed,
       "TLS handshake failed: Client aborted handshake during MITM TLS setup: TLS handshake failed: Client TLS "
       "handshake failed: early eof",
       "WARNING vantrel_net::tls: Client closed TLS handshake early: early eof"},
      {"silent", silent, std::chrono::milliseconds(150), ProxyError::Kind::TlsHandshakeFailed,
       "TLS handshake failed: Client TLS handshake failed: ", "ERROR vantrel_net::tls: TLS accept failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs("vantrel_protocols=debug,vantrel_net=debug");
    auto [client_socket, server_socket] = test::tcp_pair(io_);
    auto peer = asio::co_spawn(io_, c.client(std::move(client_socket)), asio::use_future);
    const auto started = std::chrono::steady_clock::now();
    auto accepted = run_until_done(io_, accept_client_tls(boxed(std::move(server_socket)), *manager_, "shop.example",
                                                          "c1", c.limit));
    await_future(io_, peer);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().kind(), c.kind);
    const std::string text = accepted.error().to_string();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_TRUE(logs.contains(c.tls_line)) << logs.joined();
    // Only a refused certificate is a rejection.
    EXPECT_FALSE(logs.contains("客户端拒绝 MITM 证书")) << logs.joined();
    EXPECT_EQ(logs.contains("客户端在握手阶段主动断开"), std::string_view(c.name) == "closed before hello")
        << logs.joined();
    if (c.limit < kClientHandshakeTimeLimit) {
      EXPECT_TRUE(accepted.error().is_timeout()) << text;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    kept.reset();
  }
}

// Host texts come from the client: only a DNS name or an address makes a
// certificate and its files, and the root's own files can never be named.
TEST_F(ClientSideTest, AHostThatMakesNoCertificateFailsBeforeTheHandshake) {
  const std::string hosts[] = {std::string("bad\x01host"), "a/b", "..", "x\\y", "root_ca", "ROOT_CA:443", ""};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    auto [client_socket, server_socket] = test::tcp_pair(io_);
    auto accepted =
        run_until_done(io_, accept_client_tls(boxed(std::move(server_socket)), *manager_, host, "c1"));
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().kind(), ProxyError::Kind::CertificateGenerationFailed) << accepted.error();
    EXPECT_TRUE(accepted.error().text().starts_with("Invalid domain name: ")) << accepted.error();
    // The client's connection is closed: it reads the end at once.
    std::array<char, 16> buf{};
    boost::system::error_code ec;
    client_socket.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(certs())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"root_ca.crt", "root_ca.key"}));
}

// ---- towards the destination --------------------------------------------------

// Points OpenSSL's default roots at a bundle of the test's own while it lives.
struct RootsFromEnvironment {
  RootsFromEnvironment(const fs::path& bundle, const fs::path& empty_dir)
      : file("SSL_CERT_FILE", bundle.string()), dir("SSL_CERT_DIR", empty_dir.string()) {}
  platform::testing_support::ScopedEnv file;
  platform::testing_support::ScopedEnv dir;
};

class ServerSideTest : public ::testing::Test {
 protected:
  ServerSideTest() {
    fs::create_directories(dir_.path() / "no-certs");
    write_file(bundle(), server_.ca_pem() + plain_alpn_server_.ca_pem());
  }
  fs::path bundle() const { return dir_.path() / "bundle.pem"; }

  utils::Result<ConnectedServer> connect(std::uint16_t port, std::string name, std::optional<AlpnProtocol> client,
                                         std::chrono::milliseconds limit = kUpstreamHandshakeTimeLimit) {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return run_until_done(io_, connect_upstream_tls(boxed(std::move(socket)), std::move(name), client, "c9", limit));
  }

  asio::io_context io_;
  TempDir dir_;
  test::TlsTestServer server_{test::TlsTestServerOptions{.alpn = {"h2", "http/1.1"}}};
  test::TlsTestServer plain_alpn_server_{};
};

TEST_F(ServerSideTest, TheSystemRootsOfTheEnvironmentVerifyTheNameOrAddress) {
  const RootsFromEnvironment roots(bundle(), dir_.path() / "no-certs");
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string server_name;
    std::optional<AlpnProtocol> client;
    AlpnProtocol agreed;
    std::optional<std::string> sni_seen;
  };
  const Case cases[] = {
      {"no client side: both offered", server_.port(), "localhost", std::nullopt, AlpnProtocol::Http2, "localhost"},
      {"client on h2", server_.port(), "localhost", AlpnProtocol::Http2, AlpnProtocol::Http2, "localhost"},
      {"client on http/1.1", server_.port(), "localhost", AlpnProtocol::Http11, AlpnProtocol::Http11, "localhost"},
      {"address: no SNI", server_.port(), "127.0.0.1", std::nullopt, AlpnProtocol::Http2, std::nullopt},
      {"server without ALPN", plain_alpn_server_.port(), "localhost", std::nullopt, AlpnProtocol::None, "localhost"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs("vantrel_protocols=debug,vantrel_net=debug");
    auto connected = connect(c.port, c.server_name, c.client);
    ASSERT_TRUE(connected.has_value()) << connected.error() << "\n" << logs.joined();
    EXPECT_EQ(connected->alpn, c.agreed);
    EXPECT_EQ(net::tls_version_label(*connected->stream), "TLSv1_3");
    EXPECT_TRUE(net::tls_cipher_suite_label(*connected->stream).value_or("").starts_with("TLS13_"));
    EXPECT_TRUE(logs.contains(fmt::format("[c9][TLS-S] ✓ 服务器握手完成 | alpn={} duration={}ms",
                                          net::alpn_display_text(c.agreed), connected->handshake_ms)))
        << logs.joined();
    if (c.port == server_.port()) {
      // The server records its side once it has read our Finished; an answer
      // to a request comes after that.
      ASSERT_TRUE(run_until_done(io_, connected->stream->write_all(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n"))));
      std::array<std::uint8_t, 64> answer{};
      ASSERT_TRUE(run_until_done(io_, connected->stream->read_some(answer)));
      const auto handshakes = server_.handshakes();
      ASSERT_EQ(handshakes.size(), ++seen);
      EXPECT_EQ(handshakes.back().sni, c.sni_seen);
    }
    connected->stream->close();
  }
}

// A server of the test's own: a TLS server over `ctx`, or one that reads the
// hello and closes, or one that never answers.
enum class Misbehaviour { CloseAfterHello, Silent };

asio::awaitable<void> misbehave(Misbehaviour how, tcp::socket socket) {
  std::array<std::uint8_t, 4096> buf{};
  boost::system::error_code ec;
  co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (how == Misbehaviour::CloseAfterHello) {
    socket.close();
    co_return;
  }
  // Silent: wait for the client to give up.
  co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

TEST_F(ServerSideTest, UntrustedExpiredMisnamedAndMisbehavingDestinationsFail) {
  // An expired leaf of the same trusted CA.
  const test::IssuedCert fresh = server_.ca().issue({"localhost"});
  auto ca_key = crypto::testing::read_key(server_.ca().key_pem());
  auto leaf = crypto::testing::read_cert(fresh.cert_pem);
  auto expired = crypto::testing::resigned(leaf.get(), ca_key.get(), -2 * 86400, -86400);
  auto expired_ctx = utils::make_server_tls_context(crypto::testing::to_pem(expired.get()) + server_.ca_pem(),
                                                    fresh.key_pem);
  ASSERT_TRUE(expired_ctx.has_value()) << expired_ctx.error();
  test::LoopbackServer expired_server([&](tcp::socket socket) -> asio::awaitable<void> {
    auto tls = utils::TlsServerStream::create(std::move(socket), *expired_ctx);
    if (tls) (void)co_await (*tls)->handshake();
  });
  test::LoopbackServer closing([](tcp::socket s) { return misbehave(Misbehaviour::CloseAfterHello, std::move(s)); });
  test::LoopbackServer silent([](tcp::socket s) { return misbehave(Misbehaviour::Silent, std::move(s)); });
  const test::TestCa stranger("another CA");
  write_file(dir_.path() / "stranger.pem", stranger.cert_pem());

  struct Case {
    const char* name;
    fs::path bundle;
    std::uint16_t port;
    std::string server_name;
    std::chrono::milliseconds limit;
    std::string error;  // the start of the display text
    std::string log;    // a line that must be there
  };
  const std::string failed = "TLS handshake failed: Upstream TLS handshake failed: ";
  const Case cases[] = {
      {"roots without the issuer", dir_.path() / "stranger.pem", server_.port(), "localhost",
       kUpstreamHandshakeTimeLimit, failed + "certificate verify failed",
       "ERROR vantrel_net::tls: TLS handshake failed | server_name=localhost error=certificate verify failed"},
      // No roots at all is a warning, and then nothing verifies.
      {"no bundle", dir_.path() / "missing.pem", server_.port(), "localhost", kUpstreamHandshakeTimeLimit,
       failed + "certificate verify failed",
       "WARNING vantrel_net::tls: Failed to load native certificates: " + (dir_.path() / "missing.pem").string() +
           ": No such file or directory"},
      {"name not in the certificate", bundle(), server_.port(), "other.test", kUpstreamHandshakeTimeLimit,
       failed + "certificate verify failed", "server_name=other.test"},
      {"expired", bundle(), expired_server.port(), "localhost", kUpstreamHandshakeTimeLimit,
       failed + "certificate verify failed (certificate has expired)", "certificate has expired"},
      // A close with the hello unread may reach the client as a reset.
      {"closed after the hello", bundle(), closing.port(), "localhost", kUpstreamHandshakeTimeLimit, failed,
       "[c9][TLS-S] 上游在 TLS 握手阶段断开 | domain=localhost error=" + failed},
      {"never answers", bundle(), silent.port(), "localhost", std::chrono::milliseconds(150), failed,
       "ERROR vantrel_net::tls: TLS handshake failed | server_name=localhost"},
      {"brackets", bundle(), server_.port(), "[::1]", kUpstreamHandshakeTimeLimit,
       "TLS handshake failed: Invalid server name: invalid dns name", "Starting TLS handshake with [::1]"},
      {"a port", bundle(), server_.port(), "localhost:443", kUpstreamHandshakeTimeLimit,
       "TLS handshake failed: Invalid server name: invalid dns name", "Starting TLS handshake with localhost:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RootsFromEnvironment roots(c.bundle, dir_.path() / "no-certs");
    testing_support::LogCapture logs("vantrel_protocols=debug,vantrel_net=debug");
    auto connected = connect(c.port, c.server_name, AlpnProtocol::Http11, c.limit);
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().kind(), ProxyError::Kind::TlsHandshakeFailed);
    EXPECT_TRUE(connected.error().to_string().starts_with(c.error)) << connected.error();
    EXPECT_TRUE(logs.contains(c.log)) << logs.joined();
    if (c.limit < kUpstreamHandshakeTimeLimit) EXPECT_TRUE(connected.error().is_timeout()) << connected.error();
  }
}

}  // namespace
}  // namespace vantrel::protocols::tls
