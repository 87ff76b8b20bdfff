// The root certificate page: the reply's exact bytes, the answer without a
// root certificate, and a client that has gone away.
#include "protocols/engines/http1/root_ca_download.hpp"

#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_reading.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using test::run_until_done;

constexpr std::string_view kTarget = "vantrel_protocols::engines::http1::handlers::download_rootca";

// Serves once on one end of a duplex, ends that end as the loop would, and
// returns everything the client end received.
std::string serve(std::optional<std::string> pem) {
  asio::io_context io;
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  run_until_done(io, download_root_ca(*engine_side, "conn-7", std::move(pem)));
  engine_side->close();
  auto got = run_until_done(io, test::read_to_end(*client));
  EXPECT_TRUE(got) << got.error();
  return got ? *got : std::string();
}

TEST(RootCaDownloadTest, ReplyIsTheCertificateAsAnAttachmentWithItsByteLength) {
  testing_support::LogCapture logs("vantrel_protocols=debug");
  // Multi-byte text shows the length is counted in bytes, not characters.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nTUlJ\xc3\xa9\n-----END CERTIFICATE-----\n";
  const std::string got = serve(pem);
  const std::string expected = fmt::format(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/x-x509-ca-cert\r\n"
      "Content-Disposition: attachment; filename=\"Vantrel-RootCA-{}.crt\"\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n{}",
      computer_name(), pem.size(), pem);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{"Connection conn-7: Serving Root CA certificate",
                                                              "Connection conn-7: Root CA certificate sent successfully"}));
}

TEST(RootCaDownloadTest, ComputerNameIsTheHostNameWhenItFitsAQuotedValue) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  const std::string host(buf);
  bool fits = true;
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    fits = fits && b >= 0x20 && b != 0x7f && c != '"' && c != '\\';
  }
  EXPECT_EQ(computer_name(), fits ? host : std::string());
}

TEST(RootCaDownloadTest, WithoutACertificateManagerTheClientIsToldItIsNotThere) {
  testing_support::LogCapture logs("vantrel_protocols=debug");
  const std::string got = serve(std::nullopt);
  const std::string body = "Certificate manager not available";
  EXPECT_EQ(got, fmt::format("HTTP/1.1 503 Service Unavailable\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: {}\r\n"
                             "Connection: close\r\n"
                             "\r\n{}",
                             body.size(), body));
  EXPECT_FALSE(logs.contains("sent successfully"));
}

TEST(RootCaDownloadTest, ClientGoneWarnsForEachFailedWriteAndNeverReportsSuccess) {
  testing_support::LogCapture logs("vantrel_protocols=debug");
  asio::io_context io;
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  client->close();
  run_until_done(io, download_root_ca(*engine_side, "conn-7", std::string("PEM")));
  const auto warnings = logs.messages(kTarget);
  ASSERT_EQ(warnings.size(), 3u) << logs.joined();
  EXPECT_TRUE(warnings[1].starts_with("Failed to send Root CA response headers: ")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with("Failed to send Root CA certificate: ")) << warnings[2];
  EXPECT_FALSE(logs.contains("sent successfully"));
}

}  // namespace
}  // namespace vantrel::protocols::http1
