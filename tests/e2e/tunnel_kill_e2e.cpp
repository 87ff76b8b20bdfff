// A kill of the proxy (SIGKILL) while tunnels are open: each tunnel's session
// row is there after the restart, as it stood once its handshake answer had
// gone out. A WebSocket through the proxy and a CONNECT tunnel the proxy does
// not decrypt (its root not trusted); a WebSocket in a tunnel and a decrypted
// HTTP/2 tunnel with one stream answered and one open (its root trusted),
// whose answered stream's row names the tunnel's row as its parent.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interception_fixture.hpp"
#include "support/origin_server.hpp"
#include "support/websocket_origin.hpp"

namespace {

using namespace vantrel::e2e;
using namespace std::chrono_literals;

constexpr std::string_view kUpgradeHeaders =
    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

class TunnelKillTest : public InterceptionTest {
 protected:
  // A WebSocket switched on `client` (`target` is the request line's), one
  // frame echoed through it.
  static void switch_and_echo(const Socket& client, const std::string& target, const std::string& host) {
    send_all(client, "GET " + target + " HTTP/1.1\r\nHost: " + host + std::string(kUpgradeHeaders));
    const std::string switched = receive_response(client);
    ASSERT_TRUE(switched.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << switched;
    send_all(client, vantrel::test::masked_frame(0x1, "hello"));
    const std::string echo = vantrel::test::unmasked_frame(0x1, "hello");
    EXPECT_EQ(receive(client, echo.size()), echo);
  }

  static void connect_tunnel(const Socket& client, const std::string& authority) {
    send_all(client, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_EQ(receive(client, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  }

  // The rows `sql` lists, once they are all there (or as they are after 10 s).
  std::string rows_once(const std::string& sql, const std::string& expected) const {
    std::string rows;
    (void)eventually(
        [&] {
          rows = query(sql);
          return rows == expected;
        },
        10s);
    return rows;
  }

  const std::vector<std::string> env_ = {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()};
};

// The root is not trusted: the CONNECT tunnel is relayed as it is.
TEST_F(TunnelKillTest, AKillWhileAWebSocketAndAConnectTunnelAreOpenLeavesTheirRowsAsAtTheirAnswers) {
  vantrel::test::WebSocketEchoOrigin websocket_origin;
  vantrel::test::OriginServer tunnel_origin;
  const std::string ws_host = "localhost:" + std::to_string(websocket_origin.port());
  const std::string tunnel_host = "localhost:" + std::to_string(tunnel_origin.port());
  Program program = start("vantrel", env_);
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();

  const Socket websocket = connect_to(port_);
  ASSERT_TRUE(websocket);
  switch_and_echo(websocket, "http://" + ws_host + "/ws", ws_host);
  const Socket tunnel = connect_to(port_);
  ASSERT_TRUE(tunnel);
  connect_tunnel(tunnel, tunnel_host);

  const std::string sql = "SELECT method, url, status_code, completed_at IS NULL FROM sessions ORDER BY method";
  const std::string expected = "CONNECT|https://" + tunnel_host + "|200|1\nGET|http://" + ws_host + "/ws|101|1";
  // Written while the tunnels are open.
  EXPECT_EQ(rows_once(sql, expected), expected) << program.report();
  program.signal(SIGKILL);
  EXPECT_EQ(program.wait_exit(5s), std::optional<int>(128 + SIGKILL));

  Program restarted = start("vantrel-restarted", env_);
  ASSERT_TRUE(restarted.logged(started_line(port_))) << restarted.report();
  EXPECT_EQ(query(sql), expected);
  expect_clean_stop(restarted, port_);
}

// The root is trusted: a tunnel whose client speaks plain HTTP inside carries
// a WebSocket (which continues the tunnel's session), and a decrypted HTTP/2
// tunnel has one stream answered while another waits.
TEST_F(TunnelKillTest, AKillWhileDecryptedTunnelsAreOpenLeavesEachTunnelsRowAndTheParentOfItsRequests) {
  vantrel::test::WebSocketEchoOrigin websocket_origin;
  origin_.add_late("/late", "late", 30s);
  const std::string ws_host = "localhost:" + std::to_string(websocket_origin.port());
  Program program = start("vantrel", env_);
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  trust_root();

  const Socket websocket = connect_to(port_);
  ASSERT_TRUE(websocket);
  connect_tunnel(websocket, ws_host);
  switch_and_echo(websocket, "/ws", ws_host);
  std::thread h2([&] {
    (void)vantrel::test::run_process({"curl", "-s", "--http2", "-Z", "--no-progress-meter", "--max-time", "20", "-x",
                                      "http://127.0.0.1:" + std::to_string(port_), "--cacert",
                                      (data_dir() / "certs" / "root_ca.crt").string(), url("/hello"), url("/late")});
  });

  const std::string sql =
      "SELECT s.url, s.status_code, coalesce(p.method || ' ' || p.url, 'no parent') FROM sessions s "
      "LEFT JOIN sessions p ON p.id = s.parent_session_id WHERE s.method = 'GET' ORDER BY s.url";
  const std::string expected = "http://" + ws_host + "/ws|101|no parent\n" + url("/hello") +
                               "|200|CONNECT https://localhost:" + std::to_string(origin_.port());
  EXPECT_EQ(rows_once(sql, expected), expected) << program.report();
  program.signal(SIGKILL);
  EXPECT_EQ(program.wait_exit(5s), std::optional<int>(128 + SIGKILL));
  h2.join();

  Program restarted = start("vantrel-restarted", env_);
  ASSERT_TRUE(restarted.logged(started_line(port_))) << restarted.report();
  EXPECT_EQ(query(sql), expected);
  // The tunnels' rows and the answered stream's, each once.
  EXPECT_EQ(query("SELECT method, count(*) FROM sessions GROUP BY method ORDER BY method"), "CONNECT|1\nGET|2");
  expect_clean_stop(restarted, port_);
}

}  // namespace
