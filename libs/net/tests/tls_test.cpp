// The TLS configurations, the application-protocol vocabulary and the labels
// of a finished handshake, over real handshakes on loopback.
#include "net/tls.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "net/tls_alpn.hpp"
#include "net/upstream_tls.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "support/tls_test_server.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using test::run_until_done;

// The DER of the first PEM block of a certificate or key text.
DerBytes der_of_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  DerBytes der(out, out + n);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

TlsPrivateKey der_of_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  TlsPrivateKey k{TlsPrivateKey::Form::Pkcs8, DerBytes(out, out + n)};
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return k;
}

TEST(AlpnTest, NegotiatedBytesAreReadExactly) {
  struct Case {
    std::optional<std::string> bytes;
    AlpnProtocol expected;
    std::string log;
  };
  const Case cases[] = {
      {"h2", AlpnProtocol::Http2, "DEBUG vantrel_net::alpn: ALPN negotiated: HTTP/2"},
      {"http/1.1", AlpnProtocol::Http11, "DEBUG vantrel_net::alpn: ALPN negotiated: HTTP/1.1"},
      {"H2", AlpnProtocol::None,
       "WARNING vantrel_net::alpn: Unknown ALPN protocol negotiated: [72, 50], falling back to HTTP/1.1"},
      {"h2c", AlpnProtocol::None,
       "WARNING vantrel_net::alpn: Unknown ALPN protocol negotiated: [104, 50, 99], falling back to HTTP/1.1"},
      {std::nullopt, AlpnProtocol::None,
       "DEBUG vantrel_net::alpn: No ALPN protocol negotiated, falling back to HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    testing_support::LogCapture logs("vantrel_net=debug");
    const auto negotiated = c.bytes ? std::optional<std::string_view>(*c.bytes) : std::nullopt;
    EXPECT_EQ(alpn_from_negotiated(negotiated), c.expected);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.log});
  }
}

TEST(AlpnTest, OffersDisplayAndWireForms) {
  EXPECT_EQ(alpn_wire_list(alpn_offer_all()), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(alpn_wire_list(alpn_offer_http11_only()), (std::vector<std::string>{"http/1.1"}));
  // None is never sent: it stands for HTTP/1.1.
  const std::vector<AlpnProtocol> none{AlpnProtocol::None};
  EXPECT_EQ(alpn_wire_list(none), (std::vector<std::string>{"http/1.1"}));
  EXPECT_EQ(alpn_display_text(AlpnProtocol::Http2), "h2");
  EXPECT_EQ(alpn_display_text(AlpnProtocol::Http11), "http/1.1");
  EXPECT_EQ(alpn_display_text(AlpnProtocol::None), "none (fallback to http/1.1)");
}

TEST(ServerTlsConfigTest, IncompleteOrMismatchedOptionsAreRefused) {
  const test::TestCa ca;
  const test::IssuedCert leaf = ca.issue({"localhost"});
  const test::IssuedCert other = ca.issue({"other.test"});
  struct Case {
    const char* name;
    ServerTlsOptions options;
    std::string expected;
  };
  Case cases[] = {
      {"nothing set", ServerTlsOptions{}, "TLS handshake failed: Private key not set"},
      {"chain without key", ServerTlsOptions{}.set_certificate_chain({der_of_cert(leaf.cert_pem)}),
       "TLS handshake failed: Private key not set"},
      {"key without chain", ServerTlsOptions{}.set_private_key(der_of_key(leaf.key_pem)),
       "TLS handshake failed: Certificate chain is empty"},
      {"another certificate's key",
       ServerTlsOptions{}.set_certificate_chain({der_of_cert(leaf.cert_pem)}).set_private_key(der_of_key(other.key_pem)),
       "TLS handshake failed: Failed to build server config: "},
      {"not a certificate",
       ServerTlsOptions{}.set_certificate_chain({DerBytes{1, 2, 3}}).set_private_key(der_of_key(leaf.key_pem)),
       "TLS handshake failed: Failed to build server config: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_server_tls_config(std::move(c.options));
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().to_string().starts_with(c.expected)) << built.error();
    // The library's reason follows the prefix.
    if (c.expected.ends_with(": ")) {
      EXPECT_GT(built.error().to_string().size(), c.expected.size());
    }
  }
}

// A verifying client over the other end of a loopback pair, offering `alpn`.
asio::awaitable<utils::Result<utils::BoxedStream>> client_handshake(asio::ip::tcp::socket socket, std::string ca_pem,
                                                                    std::vector<std::string> alpn, bool tls12) {
  auto ctx = utils::make_client_tls_context(true, ca_pem);
  if (!ctx) co_return utils::fail(ctx.error());
  if (tls12) SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  auto made = utils::TlsClientStream::create(std::move(socket), *ctx, {"localhost", std::move(alpn)});
  if (!made) co_return utils::fail(made.error());
  auto done = co_await (*made)->handshake();
  if (!done) co_return utils::fail(done.error());
  co_return utils::BoxedStream(std::move(*made));
}

TEST(ServerTlsConfigTest, TheChainAndOurAlpnOrderDecideTheHandshake) {
  const test::TestCa ca;
  const test::IssuedCert leaf = ca.issue({"localhost"});
  struct Case {
    std::vector<std::string> offered;
    std::optional<AlpnProtocol> agreed;  // none: the handshake fails
    bool tls12 = false;
    std::string version = "TLSv1_3";
    std::string cipher = "TLS13_AES_256_GCM_SHA384";
  };
  const Case cases[] = {
      {{"http/1.1", "h2"}, AlpnProtocol::Http2},
      {{"http/1.1"}, AlpnProtocol::Http11},
      {{}, AlpnProtocol::None},
      {{"h3"}, std::nullopt},
      {{"http/1.1"}, AlpnProtocol::Http11, true, "TLSv1_2", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.offered.empty() ? std::string("no ALPN") : c.offered[0]) + " " + c.version);
    testing_support::LogCapture logs("vantrel_net=debug");
    auto config = build_server_tls_config(ServerTlsOptions{}
                                              .set_certificate_chain({der_of_cert(leaf.cert_pem), der_of_cert(ca.cert_pem())})
                                              .set_private_key(der_of_key(leaf.key_pem))
                                              .set_alpn_protocols(alpn_wire_list(alpn_offer_all())));
    ASSERT_TRUE(config.has_value()) << config.error();
    asio::io_context io;
    auto [client_socket, server_socket] = test::tcp_pair(io);
    auto client = asio::co_spawn(io, client_handshake(std::move(client_socket), ca.cert_pem(), c.offered, c.tls12),
                                 asio::use_future);
    auto accepted = run_until_done(
        io, accept_tls_stream(*config, std::make_unique<utils::TcpStream>(std::move(server_socket)),
                              std::chrono::seconds(10)));
    while (client.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
    auto client_end = client.get();
    if (!c.agreed) {
      ASSERT_FALSE(accepted.has_value());
      EXPECT_TRUE(accepted.error().to_string().starts_with("TLS handshake failed: Client TLS handshake failed: "))
          << accepted.error();
      EXPECT_TRUE(logs.contains("ERROR vantrel_net::tls: TLS accept failed: ")) << logs.joined();
      continue;
    }
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    ASSERT_TRUE(client_end.has_value()) << client_end.error();
    EXPECT_EQ(alpn_from_connection(**accepted), *c.agreed);
    EXPECT_EQ(tls_version_label(**accepted), c.version);
    EXPECT_EQ(tls_cipher_suite_label(**accepted), c.cipher);
    EXPECT_EQ(logs.messages("vantrel_net::tls"),
              (std::vector<std::string>{"Accepting TLS connection", "TLS connection accepted successfully"}));
  }
}

TEST(TlsLabelsTest, AStreamWithoutAFinishedHandshakeHasNoLabels) {
  asio::io_context io;
  auto [a, b] = test::tcp_pair(io);
  const utils::TcpStream plain(std::move(a));
  EXPECT_EQ(tls_version_label(plain), std::nullopt);
  EXPECT_EQ(tls_cipher_suite_label(plain), std::nullopt);
  EXPECT_EQ(alpn_from_connection(plain), AlpnProtocol::None);
}

// The proxy's own https requests read the system's roots the same way as the
// destination side of interception: the environment's bundle counts.
TEST(UpstreamTlsTest, TheSystemRootsFollowTheEnvironment) {
  const test::TlsTestServer server;
  const test::TestCa stranger("another CA");
  const auto dir = std::filesystem::temp_directory_path() / ("vantrel-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "empty");
  std::ofstream(dir / "server.pem") << server.ca_pem();
  std::ofstream(dir / "stranger.pem") << stranger.cert_pem();
  const platform::testing_support::ScopedEnv no_dir("SSL_CERT_DIR", (dir / "empty").string());
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    const platform::testing_support::ScopedEnv bundle("SSL_CERT_FILE", (dir / (trusted ? "server.pem" : "stranger.pem")).string());
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), server.port()});
    auto tls = run_until_done(io, connect_upstream_tls(std::make_unique<utils::TcpStream>(std::move(socket)), "localhost",
                                                       UpstreamAlpn::Http11, std::chrono::seconds(10)));
    EXPECT_EQ(tls.has_value(), trusted) << (tls ? std::string() : tls.error().to_string());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::net
