#include "net/downstream.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/write.hpp>

#include "support/log_capture.hpp"
#include "support/async_test.hpp"
#include "support/loopback_server.hpp"
#include "support/tls_test_server.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::net {
namespace {

utils::HostPort hp(std::string_view host, std::uint16_t port) { return utils::HostPort{utils::Host::parse(host), port}; }

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = utils::ProxyError::Kind;

DownstreamConfig cfg(ProxyType type, std::string host, std::uint16_t port, std::optional<ProxyAuth> auth = std::nullopt) {
  DownstreamConfig c;
  c.proxy_type = type;
  c.host = std::move(host);
  c.port = port;
  c.auth = std::move(auth);
  c.enabled = true;
  return c;
}

DownstreamProxy make(const DownstreamConfig& c) {
  auto p = DownstreamProxy::create(c);
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

// A port with no listener: bound, then released.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Accepts and then says nothing until the client goes away.
test::LoopbackServer silent_server() {
  return test::LoopbackServer([](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    char buf[256];
    boost::system::error_code ec;
    while (!ec) co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  });
}

TEST(DownstreamProxyTest, BuildAndAddresses) {
  auto built = build_downstream_proxy(cfg(ProxyType::Http, "", 0));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "Invalid configuration: Downstream proxy host cannot be empty");
  built = build_downstream_proxy(cfg(ProxyType::Socks5, "10.0.0.1", 1, ProxyAuth{"", ""}));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "Invalid configuration: Proxy username cannot be empty");

  testing_support::LogCapture logs("debug");
  built = build_downstream_proxy(cfg(ProxyType::Socks5, "10.0.0.1", 1080, ProxyAuth{"u", "p"}));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->first, cfg(ProxyType::Socks5, "10.0.0.1", 1080, ProxyAuth{"u", "p"}));
  EXPECT_EQ(built->second.config(), built->first);
  EXPECT_EQ(built->second.tls_connector(), nullptr);
  EXPECT_TRUE(logs.contains("INFO vantrel_net::downstream: Downstream proxy initialized: type=Socks5, host=10.0.0.1:1080"))
      << logs.joined();

  struct Case {
    const char* host;
    const char* address;  // nullptr: the address error
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"[::1]", "::1"},     {"proxy.test", nullptr},
                        {"::1", nullptr},            {"[::1", nullptr},     {"01.2.3.4", nullptr},
                        {"1.2.3.4 ", nullptr},       {"[fe80::1%lo]", nullptr}};
  for (const auto& c : cases) {
    auto p = make(cfg(ProxyType::Http, c.host, 3128));
    auto addr = proxy_socket_addr(p);
    if (c.address) {
      ASSERT_TRUE(addr) << c.host;
      EXPECT_EQ(addr->address().to_string(), c.address);
      EXPECT_EQ(addr->port(), 3128);
    } else {
      ASSERT_FALSE(addr) << c.host;
      EXPECT_EQ(addr.error().to_string(), "Invalid configuration: Invalid downstream proxy address: invalid socket address syntax");
    }
  }
  // The parser must not stop at a NUL byte and take the text before it.
  for (const std::string& host : {std::string("127.0.0.1\0x", 11), std::string("[::1\0]", 6)}) {
    auto addr = proxy_socket_addr(make(cfg(ProxyType::Http, host, 3128)));
    EXPECT_FALSE(addr) << addr->address().to_string();
  }
}

TEST(DownstreamProxyTest, CircularChainCheck) {
  testing_support::LogCapture logs("debug");
  auto p = make(cfg(ProxyType::Http, "proxy.local", 3128));
  EXPECT_TRUE(check_circular_chain(p, hp("proxy.local", 3128)));
  EXPECT_TRUE(logs.contains("Circular proxy chain detected: target proxy.local:3128 is the same as downstream proxy"));
  EXPECT_FALSE(check_circular_chain(p, hp("PROXY.local", 3128)));
  EXPECT_FALSE(check_circular_chain(p, hp("proxy.local", 3129)));
  logs.clear();
  EXPECT_FALSE(check_circular_chain(p, hp("localhost", 8800)));
  EXPECT_TRUE(logs.contains("Potential circular proxy chain: target localhost:8800 points to localhost"));
  logs.clear();
  EXPECT_FALSE(check_circular_chain(p, hp("0.0.0.0", 8080)));
  EXPECT_FALSE(check_circular_chain(p, hp("127.0.0.1", 8081)));
  EXPECT_EQ(logs.lines().size(), 0u) << logs.joined();
}

TEST(DownstreamProxyTest, HttpsConnectorPerCopy) {
  testing_support::LogCapture logs("debug");
  auto p = make(cfg(ProxyType::Https, "10.0.0.1", 443));
  ASSERT_NE(p.tls_connector(), nullptr);
  EXPECT_FALSE(logs.contains("verification disabled"));

  auto c = cfg(ProxyType::Https, "10.0.0.1", 443);
  c.tls_insecure = true;
  auto insecure = make(c);
  auto copy = insecure.clone();
  EXPECT_EQ(logs.count_containing("TLS certificate verification disabled for downstream proxy"), 2u);
  ASSERT_NE(copy.tls_connector(), nullptr);
  EXPECT_NE(copy.tls_connector(), insecure.tls_connector());
  EXPECT_EQ(copy.config(), insecure.config());
  EXPECT_EQ(make(cfg(ProxyType::Http, "10.0.0.1", 1)).clone().tls_connector(), nullptr);
}

TEST(DownstreamProxyTest, RefusedBeforeAnySocket) {
  asio::io_context io;
  auto server = silent_server();
  const auto port = server.port();

  auto self = make(cfg(ProxyType::Http, "127.0.0.1", port));
  auto r = test::run_until_done(io, connect_via_downstream_proxy(self, hp("127.0.0.1", port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::CircularProxyChain);

  auto named = make(cfg(ProxyType::Socks5, "proxy.test", port));
  r = test::run_until_done(io, connect_via_downstream_proxy(named, hp("a.test", 80)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid configuration: Invalid downstream proxy address: invalid socket address syntax");

  auto refused = make(cfg(ProxyType::Http, "127.0.0.1", closed_port()));
  r = test::run_until_done(io, connect_via_downstream_proxy(refused, hp("a.test", 80)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Downstream proxy failed: Failed to connect to proxy: Connection refused (os error 111)");
}

TEST(DownstreamProxyTest, OwnListenerIsRefused) {
  utils::ScopedProcessRegistry scope;  // the listeners this test registers go with it
  asio::io_context io;
  auto server = silent_server();
  const auto port = server.port();
  auto proxy = make(cfg(ProxyType::Http, "127.0.0.1", port));
  for (const auto& listener : {asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                               asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port),
                               asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port)}) {
    register_own_listener(listener);
    auto r = test::run_until_done(io, connect_via_downstream_proxy(proxy, hp("a.test", 80)));
    unregister_own_listener(listener);
    ASSERT_FALSE(r) << listener;
    EXPECT_EQ(r.error().kind(), Kind::CircularProxyChain) << listener;
  }
  // Another port of this host is not this proxy.
  register_own_listener({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port + 1)});
  EXPECT_FALSE(is_own_listener({asio::ip::address_v4::loopback(), port}));
  EXPECT_TRUE(is_own_listener({asio::ip::make_address("192.0.2.7"), static_cast<std::uint16_t>(port + 1)},
                              asio::ip::make_address("192.0.2.7")));
  EXPECT_FALSE(is_own_listener({asio::ip::make_address("192.0.2.7"), static_cast<std::uint16_t>(port + 1)},
                               asio::ip::make_address("192.0.2.8")));
  unregister_own_listener({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port + 1)});
}

TEST(DownstreamProxyTest, SilentProxyEndsInDownstreamTimeout) {
  asio::io_context io;
  auto server = silent_server();
  testing_support::LogCapture logs("debug");
  for (auto type : {ProxyType::Http, ProxyType::Socks5, ProxyType::Https}) {
    auto proxy = make(cfg(type, "127.0.0.1", server.port(), ProxyAuth{"u", "p"}));
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run_until_done(io, proxy.connect_with_retry(hp("a.test", 443), 300ms));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::DownstreamTimeout) << r.error().debug_string();
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
  EXPECT_EQ(logs.count_containing("ERROR vantrel_net::downstream: Downstream proxy connection failed (attempt 1): "
                                  "Downstream proxy connection timeout"),
            3u)
      << logs.joined();
}

TEST(DownstreamProxyTest, AttemptLoopWrapsTheFailure) {
  asio::io_context io;
  test::LoopbackServer refusing([](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    std::string head;
    char c;
    boost::system::error_code ec;
    while (!head.ends_with("\r\n\r\n") && !ec) {
      co_await asio::async_read(s, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      head.push_back(c);
    }
    co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 407 Auth\r\n\r\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
  });
  testing_support::LogCapture logs("debug");
  auto proxy = make(cfg(ProxyType::Http, "127.0.0.1", refusing.port(), ProxyAuth{"u", "hunter2"}));
  auto r = test::run_until_done(io, proxy.connect_with_retry(hp("a.test", 443), 5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Downstream proxy failed: Failed after 1 attempts: Downstream authentication failed");
  EXPECT_TRUE(logs.contains("Downstream proxy connection failed (attempt 1): Downstream authentication failed"));
  EXPECT_FALSE(logs.contains("hunter2"));
}

TEST(DownstreamProxyTest, HttpsProxyGetsNoCredentials) {
  asio::io_context io;
  test::TlsTestServer server;
  auto c = cfg(ProxyType::Https, "127.0.0.1", server.port(), ProxyAuth{"u", "p"});
  c.tls_insecure = true;
  auto insecure = make(c);
  auto r = test::run_until_done(io, connect_via_downstream_proxy(insecure, hp("a.test", 443)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: HTTPS proxy support requires architecture refactoring to return TLS stream");
  // The server notes the handshake on its own thread.
  for (int i = 0; i < 200 && server.handshakes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.handshakes().size(), 1u);
  EXPECT_TRUE(server.request_heads().empty());

  // Verified against the public roots, which do not hold the test CA.
  c.tls_insecure = false;
  auto verified = make(c);
  r = test::run_until_done(io, connect_via_downstream_proxy(verified, hp("a.test", 443)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::TlsHandshakeFailed);
  EXPECT_TRUE(r.error().to_string().starts_with("TLS handshake failed: Failed to establish TLS connection to proxy: "))
      << r.error();
  EXPECT_TRUE(server.request_heads().empty());

  // The server name is made after the TCP connect: a refused connect is
  // reported as such, an accepted one fails on the bracketed IPv6 name.
  asio::ip::tcp::acceptor v6_listener(io);
  boost::system::error_code ec;
  v6_listener.open(asio::ip::tcp::v6(), ec);
  if (!ec) v6_listener.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (!ec) v6_listener.listen(4, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  auto v6 = make(cfg(ProxyType::Https, "[::1]", v6_listener.local_endpoint().port()));
  r = test::run_until_done(io, connect_via_downstream_proxy(v6, hp("a.test", 443)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "TLS handshake failed: Invalid server name: invalid dns name");
  const auto v6_port = v6_listener.local_endpoint().port();
  v6_listener.close();
  auto v6_closed = make(cfg(ProxyType::Https, "[::1]", v6_port));
  r = test::run_until_done(io, connect_via_downstream_proxy(v6_closed, hp("a.test", 443)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Downstream proxy failed: Failed to connect to proxy: ")) << r.error();
}

// A self-signed RSA certificate and key in PEM, made at run time.
std::pair<std::string, std::string> rsa_cert_and_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  auto cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  auto key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

TEST(DownstreamProxyTest, InsecureHttpsProxyWithRsaKeyOverTls13) {
  // TLS 1.3 signs with RSA-PSS only: a client offering just rsa_pkcs1_sha256,
  // ecdsa_secp256r1_sha256 and ed25519 cannot complete this handshake.
  const auto [cert_pem, key_pem] = rsa_cert_and_key();
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(server_ctx.native_handle(), TLS1_3_VERSION);
  server_ctx.use_certificate_chain(asio::buffer(cert_pem));
  server_ctx.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  std::promise<int> negotiated;
  auto version = negotiated.get_future();
  test::LoopbackServer server([&](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(s), server_ctx);
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    negotiated.set_value(SSL_version(tls.native_handle()));
    char buf[256];
    while (!ec) co_await tls.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  });

  auto c = cfg(ProxyType::Https, "127.0.0.1", server.port(), ProxyAuth{"u", "p"});
  c.tls_insecure = true;
  auto proxy = make(c);
  asio::io_context io;
  auto r = test::run_until_done(io, connect_via_downstream_proxy(proxy, hp("a.test", 443)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: HTTPS proxy support requires architecture refactoring to return TLS stream");
  // The server learns of the finished handshake on its own thread.
  ASSERT_EQ(version.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(version.get(), TLS1_3_VERSION);
}

TEST(DownstreamProxyTest, WebRootsLiveInTheRegistry) {
  utils::ScopedProcessRegistry scope;
  EXPECT_FALSE(public_web_roots_loaded());
  // A verifying proxy built now has no roots yet and says so.
  auto before = make(cfg(ProxyType::Https, "10.0.0.1", 443));
  EXPECT_TRUE(before.tls_roots_pending());
  load_public_web_roots();
  EXPECT_TRUE(public_web_roots_loaded());
  EXPECT_FALSE(before.clone().tls_roots_pending());
  auto insecure = cfg(ProxyType::Https, "10.0.0.1", 443);
  insecure.tls_insecure = true;
  {
    utils::ScopedProcessRegistry inner;
    EXPECT_FALSE(make(insecure).tls_roots_pending());  // needs none
  }
}

}  // namespace
}  // namespace vantrel::net
