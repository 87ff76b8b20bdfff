#include "core/session_events.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "utils/json/parse.hpp"

namespace vantrel::core {
namespace {

using namespace session_event;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A record with a few fields set, the rest at their defaults.
template <class T, class F>
T make(F&& set) {
  T t{};
  set(t);
  return t;
}

std::string event_json(const SessionEvent& e) {
  std::string out;
  append_session_event_json(out, e);
  return out;
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  return keys;
}

TEST(SessionEventJsonTest, EveryVariantIsAdjacentlyTagged) {
  const std::pair<SessionEvent, const char*> cases[] = {
      {ConnectionAccepted{"CON1", "127.0.0.1:5000", "TCP", "HTTP/1.1", 1, std::nullopt},
       R"({"type":"ConnectionAccepted","data":{"connection_id":"CON1","client_addr":"127.0.0.1:5000",)"
       R"("protocol":"TCP","proxy_protocol":"HTTP/1.1","timestamp":1,"client_process_info":null}})"},
      {ConnectionClosed{"CON1", close_reason::Timeout{}, "Timeout", 2},
       R"({"type":"ConnectionClosed","data":{"connection_id":"CON1","reason":"Timeout","reason_message":"Timeout",)"
       R"("timestamp":2}})"},
      {ConnectionClosed{"CON1", close_reason::Error{{"broken pipe"}}, "Error: broken pipe", 2},
       R"({"type":"ConnectionClosed","data":{"connection_id":"CON1","reason":{"Error":"broken pipe"},)"
       R"("reason_message":"Error: broken pipe","timestamp":2}})"},
      {SessionStarted{"SES1", "CON1", "HTTP/1.1", 3, "a.com:80", {}, {}, {}, {}, {}},
       R"({"type":"SessionStarted","data":{"session_id":"SES1","connection_id":"CON1","protocol":"HTTP/1.1",)"
       R"("timestamp":3,"server_addr":"a.com:80","parent_session_id":null,"stream_id":null,"method":null,)"
       R"("url":null,"process_icon_path":null}})"},
      {SessionStarted{"SES2", "CON1", "HTTP/2", 3, "a.com:443", "SES1", 0, "GET", "https://a.com/", "/i/x.png"},
       R"({"type":"SessionStarted","data":{"session_id":"SES2","connection_id":"CON1","protocol":"HTTP/2",)"
       R"("timestamp":3,"server_addr":"a.com:443","parent_session_id":"SES1","stream_id":0,"method":"GET",)"
       R"("url":"https://a.com/","process_icon_path":"/i/x.png"}})"},
      {TcpConnected{"SES1", 4, 5, 6},
       R"({"type":"TcpConnected","data":{"session_id":"SES1","connect_duration_ms":4,"dns_ms":5,"timestamp":6}})"},
      {TlsHandshakeComplete{"CON1", "SES1", TlsInfo{}, 7},
       R"({"type":"TlsHandshakeComplete","data":{"connection_id":"CON1","session_connect_id":"SES1",)"
       R"("tls":{"sni":null,"alpn":null,"handshake_duration_ms":0,"handshake_started_at_ms":null,)"
       R"("handshake_completed_at_ms":null,"handshake_without_mitm_duration_ms":0,"client":null,"server":null},)"
       R"("timestamp":7}})"},
      {TlsHandshakeFailed{"SES1", "证书无效\n\"x\"", 8},
       R"({"type":"TlsHandshakeFailed","data":{"session_id":"SES1","error":"证书无效\n\"x\"","timestamp":8}})"},
      {ProxySelected{"SES1", ProxyInfo{"Http", "10.0.0.1:3128", "basic", {}, {}, false}, 9},
       R"({"type":"ProxySelected","data":{"session_id":"SES1","proxy":{"proxy_type":"Http",)"
       R"("address":"10.0.0.1:3128","auth":"basic","config_name":null,"config_id":null,"insecure":false},)"
       R"("timestamp":9}})"},
      {DnsResolved{"SES1", DnsResult{"a.com", "::1", 1, DnsSource::GlobalConfig}, 10},
       R"({"type":"DnsResolved","data":{"session_id":"SES1","result":{"domain":"a.com","ip":"::1",)"
       R"("duration_ms":1,"source":"global_config"},"timestamp":10}})"},
      {RequestReceived{"SES1", make<RequestInfo>([](auto& r) { r.method = "GET"; r.url = "/"; }), 11},
       R"({"type":"RequestReceived","data":{"session_id":"SES1","request":{"method":"GET","url":"/","headers":{},)"
       R"("http_version":null,"body_size":null,"body_truncated":false,"content_length":null,"body_storage":null,)"
       R"("body_type":null,"body":null},"timestamp":11}})"},
      {ResponseReceived{"SES1", make<ResponseInfo>([](auto& r) { r.status_code = 204; }), 12},
       R"({"type":"ResponseReceived","data":{"session_id":"SES1","response":{"status_code":204,)"
       R"("status_message":null,"headers":{},"set_cookies":[],"http_version":null,"body_size":null,)"
       R"("body_truncated":false,"content_length":null,"body_storage":null,"body_type":null,"body":null,)"
       R"("is_streaming":null,"response_cancelled":null,"ssl":null},"timestamp":12}})"},
      {DataTransferred{"SES1", kMax, kMax - 1, kMax},
       R"({"type":"DataTransferred","data":{"session_id":"SES1","bytes_sent":18446744073709551615,)"
       R"("bytes_received":18446744073709551614,"timestamp":18446744073709551615}})"},
      {ServerConnected{"SES1", SocketAddr{"93.184.216.34", 443}, std::nullopt, 13},
       R"({"type":"ServerConnected","data":{"session_id":"SES1","server_addr":"93.184.216.34:443",)"
       R"("downstream_proxy_addr":null,"timestamp":13}})"},
  };
  for (const auto& [event, expected] : cases) {
    const std::string text = event_json(event);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(json::parse(text).has_value());
  }
}

TEST(SessionEventJsonTest, ProcessInfoAndTypeNames) {
  ConnectionAccepted a{"CON1", "[::1]:5000", "TCP", "TLS", 1,
                       ProcessInfo{"firefox", 42, "", "", "IPv4/6", "", "", "TCP", "firefox", "/c/f.png"}};
  EXPECT_EQ(event_json(a),
            R"({"type":"ConnectionAccepted","data":{"connection_id":"CON1","client_addr":"[::1]:5000",)"
            R"("protocol":"TCP","proxy_protocol":"TLS","timestamp":1,"client_process_info":{"command":"firefox",)"
            R"("pid":42,"user":"","fd":"","type":"IPv4/6","device":"","size_off":"","node":"TCP","name":"firefox",)"
            R"("icon_path":"/c/f.png"}}})");

  const SessionEvent one_of_each[] = {ConnectionAccepted{}, ConnectionClosed{},     SessionStarted{},
                                      SessionCompleted{},   TcpConnected{},         TlsHandshakeComplete{},
                                      TlsHandshakeFailed{}, ProxySelected{},        DnsResolved{},
                                      RequestReceived{},    ResponseReceived{},     DataTransferred{},
                                      ServerConnected{}};
  const char* names[] = {"ConnectionAccepted",   "ConnectionClosed",   "SessionStarted", "SessionCompleted",
                         "TcpConnected",         "TlsHandshakeComplete", "TlsHandshakeFailed", "ProxySelected",
                         "DnsResolved",          "RequestReceived",    "ResponseReceived", "DataTransferred",
                         "ServerConnected"};
  for (std::size_t i = 0; i < std::size(one_of_each); ++i) {
    EXPECT_EQ(session_event_type(one_of_each[i]), names[i]);
    auto v = json::parse(event_json(one_of_each[i]));
    ASSERT_TRUE(v);
    EXPECT_EQ(keys_of(*v), (std::vector<std::string>{"type", "data"}));
    EXPECT_EQ((*v)["type"], names[i]);
  }
}

TEST(SessionEventJsonTest, SessionCompletedWithNothingKnown) {
  SessionCompleted e;
  e.session_id = "SES1";
  e.connection_id = "CON1";
  e.protocol = "HTTP/1.1";
  e.timestamp = 9;
  EXPECT_EQ(event_json(e),
            R"({"type":"SessionCompleted","data":{"session_id":"SES1","connection_id":"CON1","protocol":"HTTP/1.1",)"
            R"("domain":null,"method":"","url":"","status_code":0,"status_message":null,)"
            R"("timing":{"timestamp_accepted_ms":0,"timestamp_mitm_cert_ready_ms":0,)"
            R"("timestamp_upstream_connect_start_ms":0,"timestamp_upstream_connected_ms":0,)"
            R"("timestamp_tls_handshake_start_ms":0,"timestamp_tls_handshake_end_ms":0,"dns_ms":0,"tcp_ms":0,)"
            R"("tls_ms":0,"ttfb_ms":0,"download_ms":0,"total_ms":0},"timing_detail":null,"error":false,)"
            R"("error_msg":null,"tls":null,"proxy":null,"request":null,"response":null,"dns":null,"timestamp":9,)"
            R"("server_addr":null,"downstream_proxy_addr":null,"user_agent":null,"client_ip":null,)"
            R"("client_port":null,"process_id":null,"process_name":null,"process_icon_path":null,)"
            R"("parent_session_id":null,"stream_id":null,"resource_type":null,"matched_rules":[]}})");
}

TEST(SessionEventJsonTest, SessionCompletedWithEverything) {
  SessionCompleted e;
  e.session_id = "SES1";
  e.connection_id = "CON1";
  e.protocol = "HTTPS";
  e.domain = "a.com";
  e.method = "POST";
  e.url = "https://a.com/x";
  e.status_code = 65535;
  e.status_message = "OK";
  e.timing.total_ms = kMax;
  e.timing_detail = share(make<metrics::StageTiming>([](auto& t) { t.total_ms = kMax; }));
  e.error = true;
  e.error_msg = "BP_ABORT_RESPONSE|断点手动中止（response）";
  e.tls = share(make<TlsInfo>([](auto& t) { t.sni = "a.com"; }));
  e.proxy = share(ProxyInfo{"Socks5", "h:1", {}, {}, {}, false});
  e.request = std::make_shared<const RequestInfo>(make<RequestInfo>([](auto& r) {
    r.method = "POST";
    r.url = "https://a.com/x";
    r.headers = {{"User-Agent", "curl/8"}};
  }));
  e.response = std::make_shared<const ResponseInfo>(make<ResponseInfo>([](auto& r) {
    r.status_code = 65535;
    r.set_cookies = {"a=1"};
  }));
  e.dns = share(DnsResult{"a.com", "1.2.3.4", 0, DnsSource::SystemResolver});
  e.timestamp = kMax;
  e.server_addr = share(HostAddr{"1.2.3.4", 443});
  e.downstream_proxy_addr = share(HostAddr{"h", std::nullopt});
  e.user_agent = "curl/8";
  e.client_ip = "127.0.0.1";
  e.client_port = "5000";
  e.process_id = "42";
  e.process_name = "curl";
  e.process_icon_path = "/i.png";
  e.parent_session_id = "SES0";
  e.stream_id = 4294967295u;
  e.resource_type = "json";
  e.matched_rules = {rules::MatchedRule{"r1", "Rule", {"path: /x"}, "forward"}};

  auto v = json::parse(event_json(e));
  ASSERT_TRUE(v);
  const json::Value& d = (*v)["data"];
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{"session_id", "connection_id", "protocol", "domain", "method", "url",
                                      "status_code", "status_message", "timing", "timing_detail", "error",
                                      "error_msg", "tls", "proxy", "request", "response", "dns", "timestamp",
                                      "server_addr", "downstream_proxy_addr", "user_agent", "client_ip",
                                      "client_port", "process_id", "process_name", "process_icon_path",
                                      "parent_session_id", "stream_id", "resource_type", "matched_rules"}));
  for (const auto& [k, value] : d.items()) EXPECT_FALSE(value.is_null()) << k;
  EXPECT_EQ(d["timestamp"].get<std::uint64_t>(), kMax);
  EXPECT_EQ(d["stream_id"].get<std::uint64_t>(), 4294967295u);
  EXPECT_EQ(d["client_port"], "5000");
  // Destinations travel as their texts.
  EXPECT_EQ(d["server_addr"], "1.2.3.4:443");
  EXPECT_EQ(d["downstream_proxy_addr"], "h");
  EXPECT_EQ(d["error_msg"], "BP_ABORT_RESPONSE|断点手动中止（response）");
  EXPECT_EQ(d["matched_rules"].dump(),
            R"([{"rule_id":"r1","rule_name":"Rule","matched_conditions":["path: /x"],"action_type":"forward"}])");
  EXPECT_EQ(d["request"]["headers"].dump(), R"({"User-Agent":"curl/8"})");
}

TEST(SessionEventJsonTest, AppendsToReusedBuffer) {
  std::string buf = "prefix";
  append_session_event_json(buf, TcpConnected{"S", 1, 2, 3});
  EXPECT_EQ(buf, R"(prefix{"type":"TcpConnected","data":{"session_id":"S","connect_duration_ms":1,"dns_ms":2,"timestamp":3}})");
  buf.clear();
  append_session_event_json(buf, ServerConnected{"S", SocketAddr{"192.0.2.1", 1}, SocketAddr{"2001:db8::2", 2}, 4});
  EXPECT_EQ(buf, R"({"type":"ServerConnected","data":{"session_id":"S","server_addr":"192.0.2.1:1","downstream_proxy_addr":"[2001:db8::2]:2","timestamp":4}})");
}

TEST(TimestampTest, WholeMillisecondsSinceEpoch) {
  using namespace std::chrono;
  const std::pair<system_clock::duration, std::uint64_t> cases[] = {
      {milliseconds(1500), 1500},
      {nanoseconds(2'000'900'000), 2000},
      {nanoseconds(999'999), 0},
      {seconds(0), 0},
      {seconds(-1), 0},
      {nanoseconds(-1), 0},
      {milliseconds(1'700'000'000'123), 1'700'000'000'123},
  };
  for (const auto& [since_epoch, ms] : cases) {
    EXPECT_EQ(unix_ms(system_clock::time_point(since_epoch)), ms) << since_epoch.count();
  }
  const std::uint64_t now = current_timestamp_ms();
  EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace
}  // namespace vantrel::core
