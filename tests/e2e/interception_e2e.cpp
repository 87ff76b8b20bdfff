// HTTPS through `vantrel --headless` with real clients: a CONNECT tunnel to a
// TLS origin on loopback is decrypted once the proxy's root is installed in
// the user's trust folder (and only then), answered with a host certificate
// of that root, and each decrypted request recorded.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "interception_fixture.hpp"
#include "support/async_test.hpp"
#include "support/nginx_origin.hpp"
#include "support/origin_server.hpp"
#include "support/tls_test_server.hpp"
#include "support/websocket_origin.hpp"

namespace {

using namespace vantrel::e2e;
using vantrel::test::FixedResponse;

// HTTP/2 frames as a raw-frame client writes them: no HPACK table, no
// Huffman coding, every field a literal with an indexed name.
std::string h2_u32(std::uint32_t v) {
  std::string out;
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xff));
  return out;
}
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out = h2_u32(static_cast<std::uint32_t>(payload.size())).substr(1);  // 24-bit length
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  return out + h2_u32(stream) + payload;
}
// GET https://{authority}{path}: ":method GET" and ":scheme https" from the
// static table, ":authority" (index 1) and ":path" (index 4) as literals.
std::string h2_get_block(const std::string& authority, const std::string& path) {
  std::string block = "\x82\x87";
  block += '\x01';
  block += static_cast<char>(authority.size());
  block += authority;
  block += '\x04';
  block += static_cast<char>(path.size());
  block += path;
  return block;
}
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the proxy sent on a raw-frame connection: the number of frames of
// each type, the codes of its RST_STREAM frames and those of its GOAWAY.
struct H2Seen {
  std::map<int, int> frames;
  std::map<std::uint32_t, int> resets;
  std::vector<std::uint32_t> goaway_codes;
};
H2Seen read_frames(const std::string& bytes) {
  H2Seen seen;
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const std::size_t n = (std::size_t{static_cast<unsigned char>(bytes[at])} << 16) |
                          (std::size_t{static_cast<unsigned char>(bytes[at + 1])} << 8) |
                          static_cast<unsigned char>(bytes[at + 2]);
    const int type = static_cast<unsigned char>(bytes[at + 3]);
    if (at + 9 + n > bytes.size()) break;
    ++seen.frames[type];
    if (type == 3 && n == 4) ++seen.resets[u32(at + 9)];
    if (type == 7 && n >= 8) seen.goaway_codes.push_back(u32(at + 13));
    at += 9 + n;
  }
  return seen;
}

TEST_F(InterceptionTest, OnceTheRootIsTrustedCurlGetsTheOriginsBodyDecryptedAndRecorded) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();

  // Not installed: the tunnel passes the origin's own certificate through,
  // which the proxy's root does not vouch for.
  const auto untrusted = curl("/hello");
  EXPECT_EQ(untrusted.exit_code, 60) << untrusted.out;
  EXPECT_TRUE(program.logged("reason=root_ca_not_installed")) << program.report();

  trust_root();
  const auto got = curl("/hello");
  ASSERT_EQ(got.exit_code, 0) << got.out << program.report();
  EXPECT_EQ(got.out, "decrypted hello");
  EXPECT_TRUE(program.logged("[MITM] 执行 MITM 拦截 | connect_host=localhost")) << program.report();

  // The leaf is forged for the host and chains to the root: two certificates.
  const auto shown = vantrel::test::run_process(
      {"sh", "-c",
       "echo | openssl s_client -proxy 127.0.0.1:" + std::to_string(port_) + " -connect localhost:" +
           std::to_string(origin_.port()) + " -servername localhost -showcerts -CAfile " +
           (data_dir() / "certs" / "root_ca.crt").string() + " 2>&1"});
  EXPECT_NE(shown.out.find(" 0 s:CN = localhost"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" 1 s:CN = Vantrel-Root-CA"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Verify return code: 0 (ok)"), std::string::npos) << shown.out;

  // The decrypted request is a session of its own, over HTTPS.
  std::string row;
  EXPECT_TRUE(eventually([&] {
    row = query("SELECT protocol, method, status_code FROM sessions WHERE url = '" + url("/hello") + "'");
    return !row.empty();
  }));
  EXPECT_EQ(row, "HTTPS|GET|200");

  // A client that does not trust the root refuses the forged certificate:
  // curl's own verification error, and the CONNECT session says why.
  const auto refusing = vantrel::test::run_process({"curl", "-sS", "--max-time", "20", "-x",
                                                    "http://127.0.0.1:" + std::to_string(port_), url("/hello")});
  EXPECT_EQ(refusing.exit_code, 60) << refusing.out;
  EXPECT_TRUE(program.logged("客户端拒绝 MITM 证书或未信任根证书 | domain=localhost")) << program.report();
  EXPECT_TRUE(eventually([&] {
    return query("SELECT count(*) FROM sessions WHERE method = 'CONNECT' AND error_msg = 'Certificate rejected by "
                 "client'") == "1";
  })) << query("SELECT method, url, error_msg FROM sessions");
  expect_clean_stop(program, port_);
}

// Decrypted, over HTTP/1.1 and over HTTP/2 converted for the HTTP/1.1-only
// origin, repeated lines keep their order and repetition both ways, and over
// HTTP/1.1 their names' letter case (HTTP/2 names are lower case).
TEST_F(InterceptionTest, RepeatedHeaderLinesCrossDecryptedAsTheyCame) {
  origin_.add_fixed(
      "/dup",
      FixedResponse{200, "OK", {{"X-Dup", "one"}, {"X-Other", "a"}, {"x-dup", "two"}, {"X-Dup", "three"}}, "dup"});
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();
  struct Case {
    const char* version;
    std::string lines;
  };
  const Case cases[] = {
      {"--http1.1", "X-Dup: one\r\nX-Other: a\r\nx-dup: two\r\nX-Dup: three\r\n"},
      {"--http2", "x-dup: one\r\nx-other: a\r\nx-dup: two\r\nx-dup: three\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<std::string> argv{"curl", "-sS", c.version, "-D", "-", "-o", "/dev/null", "--max-time", "20",
                                  "-x", "http://127.0.0.1:" + std::to_string(port_), "--cacert",
                                  (data_dir() / "certs" / "root_ca.crt").string()};
    for (const char* line : {"X-Dup: one", "X-Other: a", "x-dup: two", "X-Dup: three"}) {
      argv.insert(argv.end(), {"-H", line});
    }
    argv.push_back(url("/dup"));
    const auto got = vantrel::test::run_process(argv);
    ASSERT_EQ(got.exit_code, 0) << got.out << program.report();
    EXPECT_NE(got.out.find(c.lines), std::string::npos) << got.out;
    const auto heads = origin_.request_heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_NE(heads.back().find(c.lines), std::string::npos) << heads.back();
  }
  expect_clean_stop(program, port_);
}

TEST_F(InterceptionTest, ADirectTlsClientIsDecryptedOnceTrustedAndReusesOneOriginConnection) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  const std::string origin_port = std::to_string(origin_.port());
  trust_root();

  // TLS straight to the proxy port, two requests on one client connection.
  const auto got = vantrel::test::run_process(
      {"curl", "-sS", "--http1.1", "--max-time", "20", "--connect-to",
       "localhost:" + origin_port + ":127.0.0.1:" + std::to_string(port_), "--cacert",
       (data_dir() / "certs" / "root_ca.crt").string(), url("/hello"), url("/hello")});
  ASSERT_EQ(got.exit_code, 0) << got.out << program.report();
  EXPECT_EQ(got.out, "decrypted hellodecrypted hello");
  EXPECT_TRUE(program.logged("[HTTPS] ▶ 开始处理")) << program.report();
  EXPECT_TRUE(program.logged("][TLS] ✓ 客户端握手完成 | domain=localhost client_alpn=http/1.1")) << program.report();
  // The destination connection was kept for the second request.
  EXPECT_EQ(origin_.handshakes().size(), 1u);

  // Each request is an HTTPS session under the connection's own session (the
  // first one continues it), and none is left started.
  const std::string where = " FROM sessions WHERE url = '" + url("/hello") + "'";
  std::string rows;
  EXPECT_TRUE(eventually([&] {
    rows = query("SELECT protocol, method, status_code, state" + where);
    return rows == "HTTPS|GET|200|completed\nHTTPS|GET|200|completed";
  })) << rows << "\n" << query("SELECT id, parent_session_id, protocol, method, url, state FROM sessions");
  EXPECT_EQ(query("SELECT count(DISTINCT parent_session_id)" + where + " AND parent_session_id IN (SELECT id" +
                  where + ")"),
            "1");
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE state <> 'completed'"), "0");

  // A ClientHello that names no host is refused before anything is recorded.
  const std::string before = query("SELECT count(*) FROM sessions");
  const auto nameless = vantrel::test::run_process(
      {"sh", "-c",
       "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " -noservername 2>&1; echo exit=$?"});
  EXPECT_NE(nameless.out.find("exit=1"), std::string::npos) << nameless.out;
  EXPECT_TRUE(program.logged("[SNI] ✗ ClientHello 中无 SNI")) << program.report();
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), before);
  expect_clean_stop(program, port_);
}

// A server name with a line break writes no forged line into the log and no
// control byte into a session: through a CONNECT the tunnel goes on by its
// CONNECT host, TLS opened on the port is refused.
TEST_F(InterceptionTest, AServerNameWithALineBreakForgesNoLogLineAndNoSession) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();
  const std::string forged = "evil\n ERROR forged";
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);
  const std::string origin = "localhost:" + std::to_string(origin_.port());
  struct Case {
    const char* name;
    std::vector<std::string> route;
    std::string logged;
  };
  const Case cases[] = {
      {"through a CONNECT", {"-proxy", proxy, "-connect", origin}, "[MITM] 执行 MITM 拦截 | connect_host=localhost"},
      {"TLS on the port", {"-connect", proxy},
       "error=TLS handshake failed: Invalid SNI hostname: control character at index 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name goes to openssl as an argument of its own, byte for byte.
    std::vector<std::string> argv = {"sh", "-c", "echo | openssl s_client \"$@\" 2>&1", "sh"};
    argv.insert(argv.end(), c.route.begin(), c.route.end());
    argv.insert(argv.end(), {"-servername", forged});
    (void)vantrel::test::run_process(argv);
    EXPECT_TRUE(program.logged(c.logged)) << program.report();
  }
  // The tunnel's session, under the name it was asked by.
  EXPECT_EQ(await_count("SELECT count(*) FROM sessions WHERE method = 'CONNECT'", 1), 1);
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE instr(url, char(10)) > 0 OR instr(domain, char(10)) > 0"),
            "0");
  expect_clean_stop(program, port_);
  std::vector<std::string> logs = {program.output()};
  for (const auto& file : fs::directory_iterator(data_dir() / "logs")) logs.push_back(read_file(file.path()));
  for (const std::string& log : logs) EXPECT_EQ(log.find("\n ERROR forged"), std::string::npos) << log;
}

// An origin that ends its close-delimited answer with a bare FIN, no
// close_notify: the close is the body's end, the client gets all of it and the
// record is the origin's 200.
TEST_F(InterceptionTest, ACloseDelimitedBodyEndsAtAnOriginsCloseWithoutCloseNotify) {
  vantrel::test::TlsTestServer rude({.alpn = {"http/1.1"}, .close_without_close_notify = true});
  const std::string body(30000, 'r');
  rude.add_close_delimited("/until-close", body);
  std::ofstream(root_ / "origin-ca.pem") << origin_.ca_pem() << rude.ca_pem();
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();

  const std::string target = "https://localhost:" + std::to_string(rude.port()) + "/until-close";
  const auto got = vantrel::test::run_process({"curl", "-sS", "--http1.1", "--max-time", "20", "-x",
                                               "http://127.0.0.1:" + std::to_string(port_), "--cacert",
                                               (data_dir() / "certs" / "root_ca.crt").string(), target});
  ASSERT_EQ(got.exit_code, 0) << got.out << program.report();
  EXPECT_EQ(got.out, body);
  std::string row;
  EXPECT_TRUE(eventually([&] {
    row = query("SELECT status_code, error, coalesce(error_msg, ''), response_body_size FROM sessions WHERE url = '" +
                target + "' AND state = 'completed'");
    return !row.empty();
  })) << query("SELECT url, status_code, state, error_msg FROM sessions");
  EXPECT_EQ(row, "200|0||30000");
  expect_clean_stop(program, port_);
}

// A client that opens TLS and closes it with its close_notify before any
// request (a connection opened ahead of need) ended its tunnel normally:
// through CONNECT, and opened on the proxy's port itself.
TEST_F(InterceptionTest, ATlsClientClosingBeforeItsFirstRequestEndsItsTunnelNormally) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);
  const std::string target = "localhost:" + std::to_string(origin_.port());
  for (const std::string& way : {"-proxy " + proxy + " -connect " + target, "-connect " + proxy}) {
    SCOPED_TRACE(way);
    // Its input ends at once: the handshake, then the close_notify.
    const auto got = vantrel::test::run_process(
        {"sh", "-c", "openssl s_client -tls1_2 -servername localhost " + way + " </dev/null >/dev/null 2>&1"});
    EXPECT_EQ(got.exit_code, 0);
  }
  std::string rows;
  EXPECT_TRUE(eventually([&] {
    rows = query("SELECT url, status_code, error, coalesce(error_msg, '') FROM sessions WHERE method = 'CONNECT' AND "
                 "state = 'completed' ORDER BY url = 'https://localhost:443'");
    return std::count(rows.begin(), rows.end(), '\n') == 1;
  })) << query("SELECT url, method, state, error_msg FROM sessions");
  EXPECT_EQ(rows, "https://" + target + "|200|0|\nhttps://localhost:443|200|0|");
  expect_clean_stop(program, port_);
}

TEST_F(InterceptionTest, TlsInsideSocks5IsDecryptedOnceTrustedAndATunnelWithoutRequestsCompletesItsSession) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  const auto through_socks = [&] {
    return vantrel::test::run_process({"curl", "-sS", "--http1.1", "--max-time", "20", "--socks5-hostname",
                                       "127.0.0.1:" + std::to_string(port_), "--cacert",
                                       (data_dir() / "certs" / "root_ca.crt").string(), url("/hello")});
  };
  // Not installed: tunnelled raw to the origin on its own port, whose
  // certificate the proxy's root does not vouch for.
  const auto untrusted = through_socks();
  EXPECT_EQ(untrusted.exit_code, 60) << untrusted.out;
  EXPECT_TRUE(program.logged("TLS 未拦截，使用原始 TCP 隧道")) << program.report();
  // The tunnel is recorded, as the same traffic through CONNECT is.
  const std::string tunnel_url = "https://localhost:" + std::to_string(origin_.port());
  EXPECT_TRUE(eventually([&] {
    return query("SELECT method, url, state FROM sessions WHERE protocol = 'SOCKS5'") ==
           "CONNECT|" + tunnel_url + "|completed";
  })) << query("SELECT id, method, protocol, url, state FROM sessions");

  trust_root();
  const auto got = through_socks();
  ASSERT_EQ(got.exit_code, 0) << got.out << program.report();
  EXPECT_EQ(got.out, "decrypted hello");
  // The request continues the tunnel's session: one row, completed.
  std::string rows;
  EXPECT_TRUE(eventually([&] {
    rows = query("SELECT protocol, status_code, state FROM sessions WHERE url = '" + url("/hello") + "'");
    return rows == "HTTPS|200|completed";
  })) << rows << "\n" << query("SELECT id, parent_session_id, protocol, url, state FROM sessions");
  EXPECT_TRUE(program.logged("[MITM] 执行 MITM 拦截 | connect_host=localhost")) << program.report();

  // A client that leaves right after its handshake sent no request: the
  // tunnel's session is completed, not left started.
  const auto silent = vantrel::test::run_process(
      {"sh", "-c",
       "echo | openssl s_client -proxy 127.0.0.1:" + std::to_string(port_) + " -connect localhost:" +
           std::to_string(origin_.port()) + " -servername localhost -CAfile " +
           (data_dir() / "certs" / "root_ca.crt").string() + " >/dev/null 2>&1; echo done"});
  EXPECT_EQ(silent.out, "done\n");
  EXPECT_TRUE(eventually([&] {
    return query("SELECT count(*) FROM sessions WHERE method = 'CONNECT' AND state <> 'completed'") == "0" &&
           query("SELECT count(*) FROM sessions WHERE method = 'CONNECT' AND protocol = 'CONNECT'") == "1";
  })) << query("SELECT id, method, protocol, url, state FROM sessions");
  expect_clean_stop(program, port_);
}

// Plain HTTP through an intercepting CONNECT: curl -p tunnels http:// URLs,
// and a browser tunnels its ws:// connections when it uses a proxy. The
// requests are served as http ones, never answered with a handshake.
class PlainTunnelTest : public InterceptionTest {
 protected:
  void SetUp() override {
    InterceptionTest::SetUp();
    // 127.0.0.1 is intercepted like any other host.
    store_settings(true, "127.0.0.1", false);
  }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
};

TEST_F(PlainTunnelTest, CurlTunnellingPlainHttpGetsTheOriginsAnswerRecordedAsAnHttpRequest) {
  vantrel::test::OriginServer origin;
  origin.add_fixed("/json", FixedResponse{200, "OK", {{"Content-Type", "application/json"}}, "{\"ok\":true}"});
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());

  const auto got = vantrel::test::run_process(
      {"curl", "-sS", "--noproxy", "", "--max-time", "20", "-p", "-x", proxy(), "http://" + authority + "/json"});

  ASSERT_EQ(got.exit_code, 0) << got.out << program.report();
  EXPECT_EQ(got.out, "{\"ok\":true}");
  const auto heads = origin.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /json HTTP/1.1\r\nHost: " + authority + "\r\n")) << heads[0];
  // The request continues the CONNECT session: one row, and nothing of TLS.
  std::string rows;
  EXPECT_TRUE(eventually([&] {
    rows = query("SELECT protocol, method, url, status_code, error, state FROM sessions");
    return rows.ends_with("|completed");
  })) << rows;
  EXPECT_EQ(rows, "HTTP|GET|http://" + authority + "/json|200|0|completed");
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE tls_info IS NOT NULL OR error_msg LIKE '%TLS%'"), "0");
  expect_clean_stop(program, port_);
}

TEST_F(PlainTunnelTest, AWebSocketThroughConnectEchoesAndIsRecordedAsItsSwitch) {
  vantrel::test::WebSocketEchoOrigin origin;
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  {
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    send_all(client, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_EQ(receive(client, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    send_all(client, "GET /ws HTTP/1.1\r\nHost: " + authority +
                         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const std::string switched = receive_response(client);
    ASSERT_TRUE(switched.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << switched << program.report();
    send_all(client, vantrel::test::masked_frame(0x1, "hello"));
    const std::string echo = vantrel::test::unmasked_frame(0x1, "hello");
    EXPECT_EQ(receive(client, echo.size()), echo);
    send_all(client, vantrel::test::masked_frame(0x8, "\x03\xe8"));
    const std::string closing = vantrel::test::unmasked_frame(0x8, "\x03\xe8");
    EXPECT_EQ(receive(client, closing.size()), closing);
  }
  ASSERT_EQ(origin.handshakes().size(), 1u);
  EXPECT_TRUE(origin.handshakes()[0].starts_with("GET /ws HTTP/1.1\r\n")) << origin.handshakes()[0];
  std::string row;
  EXPECT_TRUE(eventually([&] {
    row = query("SELECT protocol, url, status_code, error FROM sessions WHERE state = 'completed'");
    return !row.empty();
  })) << query("SELECT method, url, status_code, state, error_msg FROM sessions");
  EXPECT_EQ(row, "HTTP|http://" + authority + "/ws|101|0");
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), "1");
  expect_clean_stop(program, port_);
}

TEST_F(Http2InterceptionTest, AnH2ClientReachesAnH2OriginStreamByStreamOverOneDestinationConnection) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();

  const auto one = curl_h2({nginx_url("/hello")});
  ASSERT_EQ(one.exit_code, 0) << one.out << program.report();
  EXPECT_EQ(one.out, "h2 hello 2 200\n");
  EXPECT_TRUE(program.logged("[H2] ▶ 开始处理 (rule-first) | domain=localhost")) << program.report();
  EXPECT_TRUE(program.logged("][H2] ✓ 完成 (rule-first) | streams=1")) << program.report();
  // The origin was spoken to over h2 too.
  ASSERT_EQ(nginx_->requests().size(), 1u);
  EXPECT_NE(nginx_->requests()[0].find(" HTTP/2.0 /hello"), std::string::npos) << nginx_->requests()[0];

  // The stream is an HTTP/2 session of its own with its number, a child of
  // the tunnel's CONNECT session, completed.
  std::string row;
  EXPECT_TRUE(eventually([&] {
    row = query("SELECT s.protocol, s.method, s.status_code, s.state, s.stream_id, p.method FROM sessions s JOIN "
                "sessions p ON p.id = s.parent_session_id WHERE s.url = '" + nginx_url("/hello") + "'");
    return !row.empty();
  })) << query("SELECT id, parent_session_id, protocol, method, url, state FROM sessions");
  EXPECT_EQ(row, "HTTP/2|GET|200|completed|1|CONNECT");

  // A WebSocket handshake cannot go over a stream: refused by the proxy, recorded as an error.
  const auto websocket = curl_h2({"-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", nginx_url("/ws")});
  ASSERT_EQ(websocket.exit_code, 0) << websocket.out << program.report();
  EXPECT_EQ(websocket.out, "HTTP/2 WebSocket upgrade is not supported yet 2 501\n");
  EXPECT_TRUE(eventually([&] {
    return query("SELECT status_code, error, error_msg FROM sessions WHERE url = '" + nginx_url("/ws") + "'") ==
           "501|1|HTTP/2 WebSocket upgrade is not supported yet";
  })) << query("SELECT id, protocol, method, url, status_code, error, error_msg FROM sessions");
  EXPECT_EQ(nginx_->requests().size(), 1u);

  // Three requests in parallel: one client connection, one origin connection.
  const auto three = curl_h2({nginx_url("/hello"), nginx_url("/hello"), nginx_url("/hello")}, true);
  ASSERT_EQ(three.exit_code, 0) << three.out << program.report();
  // The transfers' output interleaves.
  EXPECT_EQ(count(three.out, "h2 hello"), 3) << three.out;
  EXPECT_EQ(count(three.out, " 2 200\n"), 3) << three.out;
  EXPECT_TRUE(program.logged("][H2] ✓ 完成 (rule-first) | streams=3")) << program.report();
  EXPECT_EQ(nginx_->requests().size(), 4u);
  EXPECT_EQ(nginx_->connections(), 2u) << ::testing::PrintToString(nginx_->requests());
  EXPECT_TRUE(eventually([&] {
    return query("SELECT count(*) FROM sessions WHERE protocol = 'HTTP/2' AND state = 'completed'") == "5";
  })) << query("SELECT id, parent_session_id, protocol, method, url, state FROM sessions");
  expect_clean_stop(program, port_);
}

// nginx refuses an upload past its body limit (1 MiB) with 413 before reading
// it and resets the stream with NO_ERROR once its answer is out (RFC 9113
// section 8.1): the client gets that answer, as it does from nginx directly.
TEST_F(Http2InterceptionTest, AnH2OriginsAnswerBeforeTheWholeUploadReachesTheClient) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();
  const fs::path upload = root_ / "upload";
  std::ofstream(upload, std::ios::binary) << std::string(8 << 20, 'u');
  const auto got = curl_h2({"--data-binary", "@" + upload.string(), nginx_url("/hello")});
  ASSERT_EQ(got.exit_code, 0) << got.out << program.report();
  EXPECT_TRUE(got.out.ends_with("</html>\r\n 2 413\n")) << got.out;
  std::string row;
  EXPECT_TRUE(eventually([&] {
    row = query("SELECT method, status_code, error FROM sessions WHERE url = '" + nginx_url("/hello") +
                "' AND state = 'completed'");
    return !row.empty();
  })) << query("SELECT url, method, status_code, state, error_msg FROM sessions");
  EXPECT_EQ(row, "POST|413|0");
  expect_clean_stop(program, port_);
}

// A raw-frame client through an intercepting CONNECT (openssl s_client as the
// TLS pipe): 140 streams at once, past the 128 the proxy announces, get the
// excess refused (RST_STREAM REFUSED_STREAM) and the other 128 their answers;
// a header block in more than eight CONTINUATION frames gets a GOAWAY
// (ENHANCE_YOUR_CALM) before the connection closes.
TEST_F(Http2InterceptionTest, ARawFrameClientPastTheStreamLimitOrTheContinuationLimitIsToldSo) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();
  const std::string block = h2_get_block("localhost:" + std::to_string(nginx_->port()), "/hello");
  // Our SETTINGS, room for every answer in the connection window, the
  // streams, then GOAWAY: the proxy answers what came before it and closes.
  std::string many = std::string(kH2Preface) + h2_frame(4, 0, 0, "") + h2_frame(8, 0, 0, h2_u32(1 << 24));
  for (std::uint32_t i = 0; i < 140; ++i) many += h2_frame(1, 0x5, 2 * i + 1, block);  // END_STREAM | END_HEADERS
  many += h2_frame(7, 0, 0, h2_u32(0) + h2_u32(0));
  std::string continued = std::string(kH2Preface) + h2_frame(4, 0, 0, "") + h2_frame(1, 0x1, 1, block);
  for (int i = 0; i < 10; ++i) continued += h2_frame(9, i == 9 ? 0x4 : 0, 1, std::string("\x00\x03x-c\x01v", 7));

  const auto through_proxy = [&](const std::string& name, const std::string& frames) {
    write_file(root_ / (name + ".in"), frames);
    const auto ran = vantrel::test::run_process(
        {"sh", "-c",
         "timeout 20 openssl s_client -proxy 127.0.0.1:" + std::to_string(port_) + " -connect localhost:" +
             std::to_string(nginx_->port()) + " -servername localhost -alpn h2 -quiet -ign_eof -CAfile " +
             (data_dir() / "certs" / "root_ca.crt").string() + " < " + (root_ / (name + ".in")).string() + " > " +
             (root_ / (name + ".out")).string() + " 2>/dev/null; echo $?"});
    // s_client's own status tells an orderly close (0) from one after an error (1); 124 is the time limit's.
    EXPECT_NE(ran.out, "124\n") << name << " did not end within its time";
    return read_frames(read_file(root_ / (name + ".out")));
  };

  H2Seen past_limit = through_proxy("many", many);
  EXPECT_EQ(past_limit.frames[1], 128);  // HEADERS: an answer on each stream taken
  EXPECT_GE(past_limit.frames[0], 128);  // DATA: its body
  EXPECT_EQ(past_limit.resets, (std::map<std::uint32_t, int>{{7, 12}}));
  EXPECT_TRUE(past_limit.goaway_codes.empty() || past_limit.goaway_codes == std::vector<std::uint32_t>{0});

  H2Seen flood = through_proxy("continued", continued);
  EXPECT_EQ(flood.goaway_codes, std::vector<std::uint32_t>{11});
  EXPECT_EQ(flood.frames[1], 0);
  EXPECT_TRUE(eventually([&] {
    return query("SELECT count(*) FROM sessions WHERE protocol = 'HTTP/2' AND status_code = 200 AND url = '" +
                 nginx_url("/hello") + "'") == "128";
  })) << query("SELECT protocol, url, status_code, state FROM sessions WHERE protocol = 'HTTP/2' LIMIT 20");
  expect_clean_stop(program, port_);
}

// h2load on TLS opened on the proxy's port (it has no proxy support), with
// windows of nothing so that it reads no body: 20 connections of 128 streams,
// each connection with a destination connection of its own to nginx, every
// stream answered with a file larger than any window. What nginx could send,
// the bytes the proxy's end acknowledged on those connections as the kernel
// counts them, is what the proxy let in and holds for streams nobody reads:
// within the process's budget (64 MiB) and each connection's small allowance
// beyond it, where a window per stream at its start would let in 160 MiB.
// Meanwhile a client that reads gets its download, and once the unread
// streams are gone the budget serves it again.
TEST_F(Http2InterceptionTest, StreamsNobodyReadsOnManyConnectionsHoldNoMoreThanTheProcesssBudget) {
  static constexpr int kConnections = 20;
  static constexpr int kStreams = 128;
  static constexpr std::size_t kFile = 1 << 20;
  const fs::path www = root_ / "www";
  fs::create_directories(www);
  std::ofstream(www / "big", std::ios::binary) << std::string(kFile, 'b');
  nginx_.reset();
  nginx_.emplace(root_ / "nginx-files", ca_,
                 vantrel::test::NginxOriginOptions{.http2 = true, .bodies = {{"/hello", "h2 hello"}}, .files = www});
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();
  const std::string nginx_port = std::to_string(nginx_->port());
  // What nginx's end of its connections had acknowledged, and how many there are.
  const auto sent_to_proxy = [&] {
    const auto ss = vantrel::test::run_process({"ss", "-tniH", "state", "established", "( sport = :" + nginx_port + " )"});
    std::pair<std::size_t, int> seen{0, 0};
    for (std::size_t at = ss.out.find("bytes_acked:"); at != std::string::npos;
         at = ss.out.find("bytes_acked:", at + 1)) {
      seen.first += std::stoull(ss.out.substr(at + 12));
      ++seen.second;
    }
    return seen;
  };
  const auto download = [&] {
    return vantrel::test::run_process({"curl", "-sS", "--http2", "--max-time", "20", "-x",
                                       "http://127.0.0.1:" + std::to_string(port_), "--cacert",
                                       (data_dir() / "certs" / "root_ca.crt").string(), "-o", "/dev/null", "-w",
                                       "%{size_download} %{http_version} %{http_code}", nginx_url("/big")});
  };
  const std::string whole = std::to_string(kFile) + " 2 200";

  vantrel::test::SpawnedProcess unread({"h2load", "-c", std::to_string(kConnections), "-m", std::to_string(kStreams),
                                        "-n", std::to_string(kConnections * kStreams), "-w", "0", "-W", "0", "-H",
                                        ":authority: localhost:" + nginx_port,
                                        "https://localhost:" + std::to_string(port_) + "/big"});
  ASSERT_TRUE(unread.running());
  // Until nothing more comes in for a while.
  std::pair<std::size_t, int> most{0, 0};
  std::size_t last = 0;
  for (int quiet = 0, rounds = 0; quiet < 10 && rounds < 300; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = sent_to_proxy();
    if (now.first > most.first) most = now;
    quiet = now.second >= kConnections && now.first == last ? quiet + 1 : 0;
    last = now.first;
  }
  EXPECT_GE(most.second, kConnections) << "destination connections";
  // The budget, each connection's allowance past it, and what TLS and the
  // frames add to the bodies.
  const std::size_t bound = (std::size_t{64} << 20) * 105 / 100 + kConnections * std::size_t{128 << 10};
  EXPECT_LE(most.first, bound) << "let in " << most.first << " bytes for " << kConnections * kStreams
                               << " streams nobody reads";
  EXPECT_GE(most.first, std::size_t{48} << 20) << "the streams were not answered";
  const auto meanwhile = download();
  EXPECT_EQ(meanwhile.out, whole) << "a client that reads, beside them";
  unread.stop();
  const auto after = download();
  EXPECT_EQ(after.out, whole) << "once the unread streams are gone";
  expect_clean_stop(program, port_);
}

TEST_F(Http2InterceptionTest, AnH2ClientReachesAnHttp11OnlyOriginThroughTheConversion) {
  Program program = start("vantrel", {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();

  const auto got = curl_h2({url("/hello")});
  ASSERT_EQ(got.exit_code, 0) << got.out << program.report();
  EXPECT_EQ(got.out, "decrypted hello 2 200\n");
  ASSERT_EQ(origin_.handshakes().size(), 1u);
  EXPECT_EQ(origin_.handshakes()[0].alpn, std::optional<std::string>("http/1.1"));
  std::string row;
  EXPECT_TRUE(eventually([&] {
    row = query("SELECT protocol, status_code, state FROM sessions WHERE url = '" + url("/hello") + "'");
    return !row.empty();
  }));
  EXPECT_EQ(row, "HTTP/2|200|completed");
  EXPECT_TRUE(program.logged("][H2] ✓ 完成 (rule-first) | streams=1")) << program.report();
  expect_clean_stop(program, port_);
}

}  // namespace
