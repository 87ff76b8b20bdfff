// The columns of a finished session's row, bound from its snapshot: which
// field each column takes, the fallbacks of method, URL and status, the
// destinations split into host and port texts, and a snapshot without its
// timer refused.
#include "storage/session_row.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/stored_json.hpp"
#include "support/fake_session_storage.hpp"

namespace vantrel::storage::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace body = core::body_storage;

using testing_support::finished_session;

// Every column the row binds, by name: the text, or the number in decimal.
using Columns = std::map<std::string, std::string>;

Columns encode(const core::SessionData& s) {
  EncodedRow row;
  auto encoded = encode_row(row, s, "/no/such/dir");
  EXPECT_TRUE(encoded) << encoded.error();
  Columns out;
  for (int col = 0; col < kSessionColumnCount; ++col) {
    if ((row.present & (std::uint64_t{1} << col)) == 0) continue;
    const ColumnValue& v = row.values[static_cast<std::size_t>(col)];
    out[std::string(kSessionColumns[static_cast<std::size_t>(col)])] =
        v.kind == ColumnValue::Kind::Integer ? std::to_string(v.integer) : std::string(v.text);
  }
  return out;
}

std::optional<std::string> column(const Columns& columns, const std::string& name) {
  const auto it = columns.find(name);
  if (it == columns.end()) return std::nullopt;
  return it->second;
}

TEST(SessionRowFromSnapshotTest, BindsEverySessionField) {
  core::SessionData s = finished_session();
  s.domain = "example.test";
  s.method = "POST";
  s.url = "http://example.test/a?b=1";
  s.request.emplace();
  s.request->headers = core::HeaderMap{{"host", "example.test"}};
  s.request->method = "PUT";
  s.request->url = "http://other.test/";
  s.request->body_truncated = true;
  s.request->body_size = 2;
  s.request_body = body::Memory{{'h', 'i'}};
  s.status_message = "Created";
  s.response.emplace();
  s.response->headers = core::HeaderMap{{"content-type", "application/json"}};
  s.response->status_code = 201;
  s.response->body_size = 70'000;
  s.response->body_type = "json";
  s.response_body = body::File{"/cache/1700000000_x.body"};
  s.set_cookies = std::vector<std::string>{"a=1", "b=2"};
  s.resource_type = "not used";
  s.tls = core::TlsInfo{.sni = "example.test", .handshake_duration_ms = 9};
  s.dns = core::DnsResult{"example.test", "192.0.2.1", 3, core::DnsSource::GlobalConfig};
  s.proxy = core::ProxyInfo{.proxy_type = "Socks5", .address = "192.0.2.9:1080"};
  s.error = true;
  s.error_msg = "upstream reset";
  s.response_cancelled = true;
  s.user_agent = "curl/8";
  s.client_ip = "127.0.0.1";
  s.client_port = 50000;
  s.process_id = 42;
  s.process_name = "curl";
  s.process_icon_path = "/icons/curl.png";
  s.server_addr = core::HostAddr{"192.0.2.1", 443};
  s.downstream_proxy_addr = core::HostAddr{"192.0.2.9", 1080};
  s.parent_session_id = "SES0";
  s.stream_id = 3;
  s.completed_at = 1'700'000'000'999;
  s.status_code = 201;
  s.persisted = true;
  s.bytes_sent = 5;
  s.matched_rules = {rules::MatchedRule{"r1", "Rule one", {"domain: example.test"}, "forward"}};

  const Columns expected = {
      {"id", "SES1"},
      {"connection_id", "CON1"},
      {"protocol", "HTTP/1.1"},
      {"method", "POST"},
      {"url", "http://example.test/a?b=1"},
      {"status_code", "201"},
      {"status_message", "Created"},
      {"request_body", "aGk="},
      {"request_headers", encode_headers(s.request->headers)},
      {"request_body_type", "memory"},
      {"request_body_truncated", "1"},
      {"request_body_size", "2"},
      {"response_headers", encode_headers(s.response->headers)},
      {"response_body_type", "file"},
      {"response_body_path", "/cache/1700000000_x.body"},
      {"response_body_truncated", "0"},
      {"response_body_size", "70000"},
      {"response_set_cookies", encode_cookies(*s.set_cookies)},
      {"client_ip", "127.0.0.1"},
      {"client_port", "50000"},
      {"downstream_proxy_ip", "192.0.2.9"},
      {"downstream_proxy_port", "1080"},
      {"process_id", "42"},
      {"process_name", "curl"},
      {"process_icon_path", "/icons/curl.png"},
      {"user_agent", "curl/8"},
      {"domain", "example.test"},
      {"server_ip", "192.0.2.1"},
      {"server_port", "443"},
      {"proxy_protocol", "Socks5"},
      {"is_bypass", "0"},
      {"dns_source", "global_config"},
      {"matched_rules", encode_matched_rules(s.matched_rules)},
      {"timing_json", encode_timing(s.timing_collector->to_timing())},
      // Milliseconds in, whole seconds stored.
      {"created_at", "1700000000"},
      {"updated_at", "1700000000"},
      {"state", "completed"},
      {"error", "1"},
      {"error_msg", "upstream reset"},
      {"response_cancelled", "1"},
      {"completed_at", "1700000000"},
      {"tls_info", encode_tls_info(*s.tls)},
      {"parent_session_id", "SES0"},
      {"stream_id", "3"},
      // The response's class, not the session's own field.
      {"resource_type", "json"},
      {"is_pinned", "0"},
      {"is_important", "0"},
  };
  EXPECT_EQ(encode(s), expected);
}

TEST(SessionRowFromSnapshotTest, NoRequestNoResponseGiveEmptyTextsAndNoBodies) {
  const Columns c = encode(finished_session());
  EXPECT_EQ(column(c, "method"), "");
  EXPECT_EQ(column(c, "url"), "");
  EXPECT_EQ(column(c, "status_code"), "0");
  EXPECT_EQ(column(c, "state"), "completed");
  EXPECT_EQ(column(c, "request_body_type"), "none");
  EXPECT_EQ(column(c, "response_body_type"), "none");
  EXPECT_EQ(column(c, "request_body"), std::nullopt);
  EXPECT_EQ(column(c, "request_body_size"), std::nullopt);
  EXPECT_EQ(column(c, "response_body_size"), std::nullopt);
  EXPECT_EQ(column(c, "request_body_truncated"), "0");
  EXPECT_EQ(column(c, "request_headers"), "{}");
  EXPECT_EQ(column(c, "response_set_cookies"), "[]");
  EXPECT_EQ(column(c, "matched_rules"), "[]");
  for (const char* absent : {"resource_type", "proxy_protocol", "dns_source", "tls_info", "server_ip", "server_port",
                             "client_port", "process_id", "completed_at"}) {
    EXPECT_EQ(column(c, absent), std::nullopt) << absent;
  }
}

TEST(SessionRowFromSnapshotTest, MethodAndUrlFallBackToTheRequestWhenBlank) {
  struct Case {
    std::optional<std::string> own;
    std::optional<std::string> reported;  // none: no request record
    std::string expected;
  };
  const Case cases[] = {
      {"POST", "GET", "POST"},
      {"   ", "GET", "GET"},
      {"\t\n", "GET", "GET"},
      {std::nullopt, "GET", "GET"},
      {"", "GET", "GET"},
      {"  ", "  ", ""},
      {"  ", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
      // Nothing is trimmed from a text that is kept.
      {" PATCH ", "GET", " PATCH "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own.value_or("<none>") + " / " + c.reported.value_or("<none>"));
    core::SessionData s = finished_session();
    s.method = c.own;
    s.url = c.own;
    if (c.reported) {
      s.request.emplace();
      s.request->method = *c.reported;
      s.request->url = *c.reported;
    }
    const Columns columns = encode(s);
    EXPECT_EQ(column(columns, "method"), c.expected);
    EXPECT_EQ(column(columns, "url"), c.expected);
  }
}

TEST(SessionRowFromSnapshotTest, StatusComesFromTheSessionThenTheResponse) {
  struct Case {
    std::optional<std::uint16_t> own;
    std::optional<std::uint16_t> response;
    std::string expected;
  };
  const Case cases[] = {{404, 200, "404"}, {std::nullopt, 200, "200"}, {502, std::nullopt, "502"},
                        {std::nullopt, std::nullopt, "0"}};
  for (const Case& c : cases) {
    core::SessionData s = finished_session();
    s.status_code = c.own;
    if (c.response) {
      s.response.emplace();
      s.response->status_code = *c.response;
    }
    EXPECT_EQ(column(encode(s), "status_code"), c.expected) << c.own.value_or(0) << " / " << c.response.value_or(0);
  }
}

// An IPv6 host keeps its brackets in the host column, as the text form has it.
TEST(SessionRowFromSnapshotTest, DestinationsSplitIntoHostAndPortTexts) {
  struct Case {
    std::optional<core::HostAddr> addr;
    std::optional<std::string> host;
    std::optional<std::string> port;
  };
  const Case cases[] = {
      {core::HostAddr{"192.0.2.7", 443}, "192.0.2.7", "443"},
      {core::HostAddr{"2001:db8::1", 443}, "[2001:db8::1]", "443"},
      {core::HostAddr{"192.0.2.9", std::nullopt}, "192.0.2.9", std::nullopt},
      {core::HostAddr{"example.test", 8080}, "example.test", "8080"},
      {core::HostAddr{"::1", std::nullopt}, "[::1]", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr ? c.addr->to_string() : "<none>");
    core::SessionData s = finished_session();
    s.server_addr = c.addr;
    s.downstream_proxy_addr = c.addr;
    const Columns columns = encode(s);
    EXPECT_EQ(column(columns, "server_ip"), c.host);
    EXPECT_EQ(column(columns, "server_port"), c.port);
    EXPECT_EQ(column(columns, "downstream_proxy_ip"), c.host);
    EXPECT_EQ(column(columns, "downstream_proxy_port"), c.port);
  }
}

TEST(SessionRowFromSnapshotTest, UndecryptedTunnelReasonAndScope) {
  core::SessionData s = finished_session();
  s.response.emplace();
  s.response->status_code = 200;
  EXPECT_EQ(column(encode(s), "response_ssl_reason"), std::nullopt);
  EXPECT_EQ(column(encode(s), "response_ssl_client_scope"), std::nullopt);

  s.response->ssl = core::ResponseSslInfo{true, core::SslInterceptReason::RootCaNotTrusted, "a.test", "192.168.1.5",
                                          core::SslClientScope::Lan};
  Columns c = encode(s);
  EXPECT_EQ(column(c, "response_ssl_reason"), "root_ca_not_trusted");
  EXPECT_EQ(column(c, "response_ssl_client_scope"), "lan");

  s.response->ssl->reason.reset();
  c = encode(s);
  EXPECT_EQ(column(c, "response_ssl_reason"), std::nullopt);
  EXPECT_EQ(column(c, "response_ssl_client_scope"), "lan");
}

TEST(SessionRowFromSnapshotTest, NoTimingCollectorIsAProgrammingError) {
  core::SessionData s = finished_session();
  s.timing_collector.reset();
  EncodedRow row;
  auto encoded = encode_row(row, s, "/no/such/dir");
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().text(), "SessionData must have timing_collector - this is a programming error");
}

}  // namespace
}  // namespace vantrel::storage::detail
