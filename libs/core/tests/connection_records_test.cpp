#include "core/connection_records.hpp"

#include <gtest/gtest.h>

#include "support/json_helpers.hpp"

#include "utils/json/parse.hpp"

namespace vantrel::core {
namespace {

using testing_support::j;

TEST(SocketAddrTest, TextForms) {
  struct Case {
    const char* input;
    const char* text;  // nullptr: rejected
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.20.100.9:80", "10.20.100.9:80"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      // RFC 5952: no dotted tail for IPv4-compatible addresses, the longest
      // zero run compressed (the first of equal runs), a lone zero group kept.
      {"[::2]:1", "[::2]:1"},
      {"[::]:1", "[::]:1"},
      {"[::0.0.0.2]:1", "[::2]:1"},
      {"[::1.2.3.4]:1", "[::102:304]:1"},
      {"[1:0:0:1:0:0:0:1]:1", "[1:0:0:1::1]:1"},
      {"[1:0:0:1:0:0:1:1]:1", "[1::1:0:0:1:1]:1"},
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},
      {"[0:0:0:0:0:ffff:0:0]:1", "[::ffff:0.0.0.0]:1"},
      {"[fe80::ABCD]:1", "[fe80::abcd]:1"},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:8a", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]80", nullptr},
      {"[::1]:", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"a.test:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_addr(c.input);
    if (c.text == nullptr) {
      ASSERT_FALSE(a) << c.input;
      EXPECT_EQ(a.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(a) << c.input;
      EXPECT_EQ(a->to_string(), c.text);
    }
  }
  EXPECT_EQ(json::to_json(SocketAddr{"::1", 9}), R"("[::1]:9")");
  EXPECT_EQ(json::from_value<SocketAddr>(j(R"("[::1]:9")")).value(), (SocketAddr{"::1", 9}));
  EXPECT_EQ(json::from_value<SocketAddr>(j("9")).error(), "invalid type: integer `9`, expected socket address");
}

// What a session records of a destination named in text (an authority, a
// CONNECT target), and the text it is shown in again.
TEST(HostAddrTest, ReadsDestinationTextsAndWritesThemBack) {
  struct Case {
    const char* input;
    HostAddr addr;
    const char* text;
  };
  const Case cases[] = {
      {"example.test:443", {"example.test", 443}, "example.test:443"},
      {"192.0.2.7:80", {"192.0.2.7", 80}, "192.0.2.7:80"},
      {"[2001:db8::1]:443", {"2001:db8::1", 443}, "[2001:db8::1]:443"},
      // No port: the host alone, also in brackets.
      {"192.0.2.9", {"192.0.2.9", std::nullopt}, "192.0.2.9"},
      {"[::1]", {"::1", std::nullopt}, "[::1]"},
      {"::1", {"::1", std::nullopt}, "[::1]"},
      {"Example.TEST", {"Example.TEST", std::nullopt}, "Example.TEST"},
      // A port that is not one is not kept.
      {"host:", {"host", std::nullopt}, "host"},
      {"host:http", {"host", std::nullopt}, "host"},
      {"host:65536", {"host", std::nullopt}, "host"},
      {"[::1]x", {"::1", std::nullopt}, "[::1]"},
      {"", {"", std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const HostAddr addr = parse_host_addr(c.input);
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(addr.to_string(), c.text);
    EXPECT_EQ(json::to_json(addr), "\"" + std::string(c.text) + "\"");
  }
  EXPECT_EQ(HostAddr::of(SocketAddr{"::1", 9}).to_string(), "[::1]:9");
}

TEST(ConnectionStateTest, WireAndStoredTexts) {
  EXPECT_EQ(json::to_json(ConnectionState::Active), R"("Active")");
  EXPECT_EQ(json::to_json(ConnectionState::Completed), R"("Completed")");
  EXPECT_EQ(stored_state_text(ConnectionState::Active), "active");
  EXPECT_EQ(stored_state_text(ConnectionState::Completed), "completed");
  EXPECT_EQ(parse_stored_state("active"), ConnectionState::Active);
  EXPECT_EQ(parse_stored_state("completed"), ConnectionState::Completed);
  for (const char* other : {"Active", "Completed", "closed", "", "active "}) {
    EXPECT_FALSE(parse_stored_state(other)) << other;
  }
}

TEST(DetectedProtocolTest, DisplayNames) {
  EXPECT_EQ(display_name(DetectedProtocol::Http1), "HTTP/1.1");
  EXPECT_EQ(display_name(DetectedProtocol::Tls), "TLS");
  EXPECT_EQ(display_name(DetectedProtocol::Socks5), "SOCKS5");
  EXPECT_EQ(display_name(DetectedProtocol::Unknown), "Unknown");
}

TEST(ConnectionStatsTest, Golden) {
  EXPECT_EQ(json::to_json(ConnectionStats{}), R"({"total":0,"active":0,"completed":0,"by_protocol":{}})");
  ConnectionStats s{18446744073709551615ull, 2, 1, {{"HTTPS", 2}, {"http", 18446744073709551615ull}}};
  EXPECT_EQ(json::to_json(s),
            R"({"total":18446744073709551615,"active":2,"completed":1,)"
            R"("by_protocol":{"HTTPS":2,"http":18446744073709551615}})");
}

Connection open_connection(std::string id, SocketAddr client, std::string protocol) {
  Connection c;
  c.id = std::move(id);
  c.client_addr = std::move(client);
  c.protocol = std::move(protocol);
  c.created_at = 1700000000000;
  return c;
}

TEST(ConnectionTest, OpenAndClosedGolden) {
  Connection open = open_connection("c1", {"127.0.0.1", 50000}, "HTTP");
  open.created_at = -1;
  EXPECT_EQ(serialize_connection_list(ConnectionListResponse{{open}, 1}),
            R"({"connections":[{"id":"c1","client_addr":"127.0.0.1:50000","server_addr":null,"protocol":"HTTP",)"
            R"("state":"Active","created_at":-1,"closed_at":null,"client_process_info":null,"close_reason":null,)"
            R"("close_reason_message":null}],"total":1})");

  Connection closed = open_connection("c2", {"2001:db8::1", 443}, "HTTPS");
  closed.server_addr = SocketAddr{"93.184.216.34", 443};
  closed.state = ConnectionState::Completed;
  closed.created_at = -9223372036854775807 - 1;
  closed.closed_at = 9223372036854775807;
  closed.client_process_info = ProcessInfo{"curl", 4294967295u, "", "", "", "", "", "", "curl", std::nullopt};
  closed.close_reason = CloseReason{close_reason::Error{{"boom \"x\""}}};
  closed.close_reason_message = "Error: boom \"x\"";
  const std::string text = json::to_json(closed);
  EXPECT_EQ(text,
            R"({"id":"c2","client_addr":"[2001:db8::1]:443","server_addr":"93.184.216.34:443","protocol":"HTTPS",)"
            R"("state":"Completed","created_at":-9223372036854775808,"closed_at":9223372036854775807,)"
            R"("client_process_info":{"command":"curl","pid":4294967295,"user":"","fd":"","type":"","device":"",)"
            R"("size_off":"","node":"","name":"curl","icon_path":null},"close_reason":{"Error":"boom \"x\""},)"
            R"("close_reason_message":"Error: boom \"x\""})");
  EXPECT_EQ(json::from_value<Connection>(j(text)).value(), closed);

  closed.close_reason = CloseReason{close_reason::ClientDisconnect{}};
  EXPECT_NE(json::to_json(closed).find(R"("close_reason":"ClientDisconnect",)"), std::string::npos);
  EXPECT_EQ(serialize_connection_list({}), R"({"connections":[],"total":0})");
}

TEST(ConnectionTest, ListingWithFilters) {
  std::vector<Connection> stored;
  for (int i = 0; i < 5; ++i) {
    stored.push_back(open_connection("c" + std::to_string(i), {"192.168.1." + std::to_string(10 + i), 4000},
                                     i % 2 == 0 ? "HTTPS" : "HTTP"));
  }
  stored[1].state = ConnectionState::Completed;
  stored[4].client_addr = SocketAddr{"10.192.168.2", 1};
  const auto ids = [](const ConnectionListResponse& r) {
    std::string out;
    for (const auto& c : r.connections) out += c.id + " ";
    return out + "/ " + std::to_string(r.total);
  };
  struct Case {
    ConnectionFilter filter;
    const char* result;
  };
  const Case cases[] = {
      {{}, "c0 c1 c2 c3 c4 / 5"},
      {{"Active", {}, {}, {}, {}}, "/ 0"},
      {{"active", {}, {}, {}, {}}, "c0 c2 c3 c4 / 4"},
      {{"completed", {}, {}, {}, {}}, "c1 / 1"},
      {{{}, "https", {}, {}, {}}, "c0 c2 c4 / 3"},
      {{{}, "HTTP", {}, {}, {}}, "c1 c3 / 2"},
      {{{}, {}, "192.168", {}, {}}, "c0 c1 c2 c3 c4 / 5"},
      {{{}, {}, "168.1.1", {}, {}}, "c0 c1 c2 c3 / 4"},
      {{{}, {}, ":4000", {}, {}}, "c0 c1 c2 c3 / 4"},
      {{{}, {}, "", {}, {}}, "c0 c1 c2 c3 c4 / 5"},
      {{{}, {}, {}, {}, 10}, "/ 5"},
      {{{}, {}, {}, 0, {}}, "/ 5"},
      {{{}, {}, {}, 2, 1}, "c1 c2 / 5"},
      {{"active", "https", {}, 1, 1}, "c2 / 3"},
      {{{}, {}, {}, 18446744073709551615ull, 18446744073709551615ull}, "/ 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(list_connections(stored, c.filter)), c.result) << debug_text(c.filter);
  }
  EXPECT_EQ(ids(list_connections({}, {})), "/ 0");
}

TEST(ConnectionTest, Counting) {
  EXPECT_EQ(serialize_connection_stats(count_connections({})), R"({"total":0,"active":0,"completed":0,"by_protocol":{}})");
  std::vector<Connection> stored{open_connection("a", {"127.0.0.1", 1}, "HTTPS"),
                                 open_connection("b", {"127.0.0.1", 2}, "HTTPS"),
                                 open_connection("c", {"127.0.0.1", 3}, "https")};
  stored[2].state = ConnectionState::Completed;
  const auto stats = count_connections(stored);
  EXPECT_EQ(stats, (ConnectionStats{3, 2, 1, {{"HTTPS", 2}, {"https", 1}}}));
}

TEST(ConnectionFilterTest, DebugText) {
  EXPECT_EQ(debug_text(ConnectionFilter{}),
            "ConnectionFilter { state: None, protocol: None, client_addr: None, limit: None, offset: None }");
  EXPECT_EQ(debug_text(ConnectionFilter{"active", "h\"s", std::nullopt, 0, 18446744073709551615ull}),
            "ConnectionFilter { state: Some(\"active\"), protocol: Some(\"h\\\"s\"), client_addr: None, "
            "limit: Some(0), offset: Some(18446744073709551615) }");
}

TEST(ConnectionRecordsTest, SocketEndsKeepTheirAddressForm) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(to_socket_addr(tcp::endpoint(make_address("::1"), 5000)), (SocketAddr{"::1", 5000}));
  EXPECT_EQ(to_socket_addr(tcp::endpoint(make_address("192.0.2.7"), 443)).to_string(), "192.0.2.7:443");
  EXPECT_EQ(to_socket_addr(tcp::endpoint(make_address("10.20.100.0"), 1)).to_string(), "10.20.100.0:1");
  EXPECT_EQ(to_socket_addr(tcp::endpoint(make_address("::ffff:127.0.0.1"), 80)).to_string(), "[::ffff:127.0.0.1]:80");
}

}  // namespace
}  // namespace vantrel::core
