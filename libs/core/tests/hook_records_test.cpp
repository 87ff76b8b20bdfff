#include "core/recorder/hook_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "utils/json/parse.hpp"

namespace vantrel::core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A record with a few fields set, the rest at their defaults.
template <class T, class F>
T make(F&& set) {
  T t{};
  set(t);
  return t;
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

template <class T>
std::string read_result(std::string_view text) {
  auto r = json::from_value<T>(parsed(text));
  return r ? std::string("ok") : r.error();
}

TEST(HookRecordsJsonTest, RequestInfo) {
  RequestInfo empty;
  EXPECT_EQ(json::to_json(empty),
            R"({"method":"","url":"","headers":{},"http_version":null,"body_size":null,"body_truncated":false,)"
            R"("content_length":null,"body_storage":null,"body_type":null,"body":null})");

  RequestInfo full;
  full.method = "POST";
  full.url = "https://例え.jp/a?q=\"x\"";
  full.headers = {{"Host", "例え.jp"}, {"X-Quote", "a\"b\\c\td\x01"}, {"content-type", "application/json"}};
  full.http_version = "1.1";
  full.body_size = kMax;
  full.body_truncated = true;
  full.content_length = 2;
  full.body_storage = "memory";
  full.body_type = "json";
  full.body = std::vector<std::uint8_t>{0x00, 0xff, 0x7b, 0x0a};
  const std::string text = json::to_json(full);
  EXPECT_EQ(text,
            R"({"method":"POST","url":"https://例え.jp/a?q=\"x\"",)"
            R"("headers":{"Host":"例え.jp","X-Quote":"a\"b\\c\td\u0001","content-type":"application/json"},)"
            R"("http_version":"1.1","body_size":18446744073709551615,"body_truncated":true,"content_length":2,)"
            R"("body_storage":"memory","body_type":"json","body":[0,255,123,10]})");
  EXPECT_EQ(json::from_value<RequestInfo>(parsed(text)).value(), full);

  full.body = std::vector<std::uint8_t>{};
  EXPECT_NE(json::to_json(full).find(R"("body":[]})"), std::string::npos);
}

TEST(HookRecordsJsonTest, ResponseInfoWithSslAndCookies) {
  ResponseInfo empty;
  EXPECT_EQ(json::to_json(empty),
            R"({"status_code":0,"status_message":null,"headers":{},"set_cookies":[],"http_version":null,)"
            R"("body_size":null,"body_truncated":false,"content_length":null,"body_storage":null,"body_type":null,)"
            R"("body":null,"is_streaming":null,"response_cancelled":null,"ssl":null})");

  // The reply an undecrypted CONNECT tunnel gets.
  ResponseInfo tunnel;
  tunnel.status_code = 200;
  tunnel.status_message = "Connection Established";
  tunnel.set_cookies = {"a=1", "b=2; Path=/", "c=3"};
  tunnel.http_version = "1.1";
  tunnel.body_size = 0;
  tunnel.content_length = 0;
  tunnel.body_storage = "none";
  tunnel.response_cancelled = false;
  tunnel.ssl = ResponseSslInfo{true, SslInterceptReason::DomainNotEnabled, "a.com", "192.168.1.20", SslClientScope::Lan};
  const std::string text = json::to_json(tunnel);
  EXPECT_EQ(text,
            R"({"status_code":200,"status_message":"Connection Established","headers":{},)"
            R"("set_cookies":["a=1","b=2; Path=/","c=3"],"http_version":"1.1","body_size":0,"body_truncated":false,)"
            R"("content_length":0,"body_storage":"none","body_type":null,"body":null,"is_streaming":null,)"
            R"("response_cancelled":false,"ssl":{"encrypted":true,"reason":"domain_not_enabled","domain":"a.com",)"
            R"("client_ip":"192.168.1.20","client_scope":"lan"}})");
  EXPECT_EQ(json::from_value<ResponseInfo>(parsed(text)).value(), tunnel);

  EXPECT_EQ(json::to_json(ResponseSslInfo{}),
            R"({"encrypted":false,"reason":null,"domain":null,"client_ip":null,"client_scope":null})");
}

TEST(HookRecordsJsonTest, InvalidUtf8IsReplacedNotThrown) {
  RequestInfo r;
  r.headers = {{"X-Bad\xc3", "ok\xff\xfe end"}, {"X-Cut", "\xe2\x82"}};
  EXPECT_EQ(json::to_json(r.headers), "{\"X-Bad\xEF\xBF\xBD\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end\",\"X-Cut\":\"\xEF\xBF\xBD\"}");
  EXPECT_TRUE(json::parse(json::to_json(r)).has_value());
}

TEST(HookRecordsJsonTest, TlsDnsProxyAndProcess) {
  TlsInfo client_only;
  client_only.sni = "a.com";
  client_only.alpn = "h2";
  client_only.handshake_duration_ms = 12;
  client_only.client = TlsConnectionInfo{"TLSv1_3", "TLS13_AES_128_GCM_SHA256", "h2", {}};
  EXPECT_EQ(json::to_json(client_only),
            R"({"sni":"a.com","alpn":"h2","handshake_duration_ms":12,"handshake_started_at_ms":null,)"
            R"("handshake_completed_at_ms":null,"handshake_without_mitm_duration_ms":0,)"
            R"("client":{"version":"TLSv1_3","cipher":"TLS13_AES_128_GCM_SHA256","alpn":"h2","peer_certificates":[]},)"
            R"("server":null})");

  EXPECT_EQ(json::to_json(DnsResult{"a.com", "192.0.2.1", 3, DnsSource::Rule}),
            R"({"domain":"a.com","ip":"192.0.2.1","duration_ms":3,"source":"rule"})");

  EXPECT_EQ(json::to_json(ProxyInfo{"Socks5", "10.0.0.1:1080", std::nullopt, std::nullopt, std::nullopt, false}),
            R"({"proxy_type":"Socks5","address":"10.0.0.1:1080","auth":null,"config_name":null,"config_id":null,)"
            R"("insecure":false})");
  EXPECT_EQ(json::to_json(ProxyInfo{"Http", "10.0.0.1:8080", "basic", "office", "d1", true}),
            R"({"proxy_type":"Http","address":"10.0.0.1:8080","auth":"basic","config_name":"office",)"
            R"("config_id":"d1","insecure":true})");

  const ProcessInfo process{"curl", 4294967295u, "", "", "IPv4/6", "", "", "TCP", "curl", std::nullopt};
  const std::string ptext = json::to_json(process);
  EXPECT_EQ(ptext,
            R"({"command":"curl","pid":4294967295,"user":"","fd":"","type":"IPv4/6","device":"","size_off":"",)"
            R"("node":"TCP","name":"curl","icon_path":null})");
  EXPECT_EQ(json::from_value<ProcessInfo>(parsed(ptext)).value(), process);
}

TEST(HookRecordsJsonTest, StoredRecordsReadBack) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* result;
  };
  const Case cases[] = {
      {read_result<TlsInfo>, R"({"handshake_duration_ms":5,"handshake_without_mitm_duration_ms":0})", "ok"},
      {read_result<TlsInfo>, R"({"handshake_duration_ms":5})", "missing field `handshake_without_mitm_duration_ms`"},
      {read_result<TlsInfo>, R"({"handshake_duration_ms":5,"handshake_without_mitm_duration_ms":1,"client":{}})", "ok"},
      {read_result<TlsInfo>,
       R"({"handshake_duration_ms":5,"handshake_without_mitm_duration_ms":1,"client":{"peer_certificates":null}})",
       "invalid type: null, expected a sequence"},
      {read_result<TlsConnectionInfo>, R"(["TLSv1_2",null,"http/1.1"])", "ok"},
      {read_result<TlsConnectionInfo>, R"(["TLSv1_2",null])", "invalid length 2, expected struct TlsConnectionInfo with 4 elements"},
      {read_result<ProcessInfo>, "{}", "missing field `command`"},
      {read_result<ProcessInfo>,
       R"({"command":"a","pid":1,"user":"","fd":"","type":"","device":"","size_off":"","node":"","name":"a"})", "ok"},
      {read_result<ProcessInfo>, "null", "invalid type: null, expected struct ProcessInfo"},
      {read_result<HeaderMap>, R"({"a":"1","b":null})", "invalid type: null, expected a string"},
      {read_result<HeaderMap>, "null", "invalid type: null, expected a map"},
      {read_result<DnsResult>, R"({"domain":"a","ip":"b","duration_ms":1})", "ok"},
      {read_result<DnsResult>, R"({"domain":"a","ip":"b","duration_ms":1,"source":"Rule"})",
       "unknown variant `Rule`, expected one of `system_resolver`, `global_config`, `rule`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.result) << c.input;

  const auto tls = json::from_value<TlsInfo>(parsed(cases[2].input)).value();
  ASSERT_TRUE(tls.client);
  EXPECT_TRUE(tls.client->peer_certificates.empty());
  EXPECT_FALSE(tls.server);
  EXPECT_EQ(json::from_value<HeaderMap>(parsed(R"({"a":"1","b":"2","a":"3"})")).value(),
            (HeaderMap{{"a", "3"}, {"b", "2"}}));
}

TEST(HookRecordsJsonTest, CloseReasonForms) {
  struct Case {
    CloseReason reason;
    const char* json_text;
    const char* message;
  };
  const Case cases[] = {
      {close_reason::Normal{}, R"("Normal")", "Normal"},
      {close_reason::ClientDisconnect{}, R"("ClientDisconnect")", "ClientDisconnect"},
      {close_reason::ServerDisconnect{}, R"("ServerDisconnect")", "ServerDisconnect"},
      {close_reason::Timeout{}, R"("Timeout")", "Timeout"},
      {close_reason::Error{{"reset by \"peer\""}}, R"({"Error":"reset by \"peer\""})", "Error: reset by \"peer\""},
      {close_reason::Error{{""}}, R"({"Error":""})", "Error: "},
      {close_reason::RuleRejected{}, R"("RuleRejected")", "RuleRejected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_json(c.reason), c.json_text);
    EXPECT_EQ(close_reason_message(c.reason), c.message);
    EXPECT_EQ(json::from_value<CloseReason>(parsed(c.json_text)).value(), c.reason);
  }
  EXPECT_EQ(json::from_value<CloseReason>(parsed(R"({"Normal":null})")).value(), CloseReason{close_reason::Normal{}});
  EXPECT_EQ(read_result<CloseReason>(R"("Error")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_result<CloseReason>(R"("normal")"),
            "unknown variant `normal`, expected one of `Normal`, `ClientDisconnect`, `ServerDisconnect`, `Timeout`, "
            "`Error`, `RuleRejected`");
}

TEST(HookRecordsJsonTest, BodyBytesInIndentedForm) {
  const std::vector<std::uint8_t> body{1, 200, 3};
  const std::string pretty = json::to_json_pretty(make<RequestInfo>([&](auto& r) { r.body = body; }));
  EXPECT_NE(pretty.find("\"body\": [\n    1,\n    200,\n    3\n  ]\n}"), std::string::npos) << pretty;
  // Every byte value round-trips through the compact table.
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  std::string text;
  json::Writer w(text);
  BodyBytesCodec::write(w, all);
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(BodyBytesCodec::read(parsed(text), back, {}));
  EXPECT_EQ(back, all);
}

TEST(BodyTypeTest, FromContentType) {
  struct Case {
    HeaderMap headers;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {{{"Content-Type", "Application/JSON; charset=UTF-8"}}, "json"},
      {{{"content-type", "application/json-patch+json"}}, "json"},
      {{{"content-type", "application/problem+json"}}, "binary"},
      {{{"CONTENT-TYPE", "text/xml"}}, "xml"},
      {{{"content-type", "application/xml"}}, "xml"},
      {{{"content-type", "text/html; charset=utf-8"}}, "html"},
      {{{"content-type", "text/plain"}}, "text"},
      {{{"content-type", "text/css"}}, "text"},
      {{{"content-type", "application/x-www-form-urlencoded"}}, "form"},
      {{{"content-type", "multipart/form-data; boundary=x"}}, "multipart"},
      {{{"content-type", "multipart/mixed"}}, "binary"},
      {{{"content-type", "application/octet-stream; image/png"}}, "binary"},
      {{{"content-type", "image/svg+xml"}}, "image"},
      {{{"content-type", "application/xhtml+xml"}}, "binary"},
      {{{"content-type", "video/mp4"}}, "video"},
      {{{"content-type", "audio/ogg"}}, "audio"},
      {{{"content-type", ""}}, "binary"},
      {{{"content-type", "\xff"}}, "binary"},
      {{{"Content-Type", "text/html"}, {"content-type", "application/json"}}, "json"},
      {{{"Content-type", "application/json"}}, "json"},
      {{{"cONTENT-tYPE", "text/xml"}}, "xml"},
      {{{"Content-type", "text/html"}, {"CONTENT-TYPE", "application/json"}}, "json"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_type_from_headers(c.headers), c.type) << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

TEST(BodyStorageTest, Labels) {
  EXPECT_EQ(body_storage_label(body_storage::Memory{{1, 2}}), "memory");
  EXPECT_EQ(body_storage_label(body_storage::Memory{}), "memory");
  EXPECT_EQ(body_storage_label(body_storage::File{"/cache/ab_1.body"}), "/cache/ab_1.body");
  EXPECT_EQ(body_storage_label(body_storage::File{"/cache/\xff.body"}), "/cache/\xEF\xBF\xBD.body");
  EXPECT_EQ(body_storage_label(body_storage::None{}), "none");
  EXPECT_EQ(body_storage_label(BodyStorage{}), "none");
}

TEST(EnumTextTest, ExactTextsOnly) {
  EXPECT_EQ(as_str(DnsSource::SystemResolver), "system_resolver");
  EXPECT_EQ(as_str(DnsSource::GlobalConfig), "global_config");
  EXPECT_EQ(as_str(DnsSource::Rule), "rule");

  const std::pair<SslInterceptReason, std::string_view> reasons[] = {
      {SslInterceptReason::RootCaNotInstalled, "root_ca_not_installed"},
      {SslInterceptReason::RootCaNotTrusted, "root_ca_not_trusted"},
      {SslInterceptReason::DomainNotEnabled, "domain_not_enabled"},
      {SslInterceptReason::Unknown, "unknown"},
  };
  for (const auto& [value, text] : reasons) {
    EXPECT_EQ(as_str(std::optional(value)), text);
    EXPECT_EQ(parse_ssl_intercept_reason(text), value);
  }
  EXPECT_EQ(as_str(std::optional<SslInterceptReason>{}), std::nullopt);
  EXPECT_EQ(as_str(std::optional(SslClientScope::Local)), "local");
  EXPECT_EQ(as_str(std::optional(SslClientScope::Lan)), "lan");
  EXPECT_EQ(as_str(std::optional<SslClientScope>{}), std::nullopt);
  EXPECT_EQ(parse_ssl_client_scope("lan"), SslClientScope::Lan);
  EXPECT_EQ(parse_ssl_client_scope("local"), SslClientScope::Local);

  for (std::string_view other : {"UNKNOWN", "Root_ca_not_trusted", "", " unknown"}) {
    EXPECT_EQ(parse_ssl_intercept_reason(other), std::nullopt) << other;
  }
  EXPECT_EQ(parse_ssl_intercept_reason(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_ssl_client_scope("LAN"), std::nullopt);
  EXPECT_EQ(parse_ssl_client_scope(std::nullopt), std::nullopt);
}

TEST(HookRecordsTest, SessionPhaseNames) {
  EXPECT_EQ(debug_name(SessionPhase::ConnectTunnel), "ConnectTunnel");
  EXPECT_EQ(debug_name(SessionPhase::TlsHandshake), "TlsHandshake");
  EXPECT_EQ(debug_name(SessionPhase::HttpRequest), "HttpRequest");
}

}  // namespace
}  // namespace vantrel::core
