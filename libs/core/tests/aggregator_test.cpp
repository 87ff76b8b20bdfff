#include "core/recorder/aggregator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

// Events are written with designated initializers that name only the fields a
// test cares about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantrel::core::hooks {
namespace {

namespace ev = session_event;
using metrics::TimingStage;
using testing_support::LogCapture;

constexpr std::string_view kTarget = "vantrel_core::layer::hooks::aggregator";

class AggregatorTest : public ::testing::Test {
 protected:
  void apply(SessionEvent event) { aggregate_session(store, event); }

  void accept(std::string conn, std::string client_addr = "127.0.0.1:50000",
              std::optional<ProcessInfo> process = std::nullopt) {
    apply(ev::ConnectionAccepted{.connection_id = std::move(conn),
                                 .client_addr = std::move(client_addr),
                                 .protocol = "TCP",
                                 .proxy_protocol = "HTTP/1.1",
                                 .timestamp = 500,
                                 .client_process_info = std::move(process)});
  }

  static ev::SessionStarted started(std::string sid, std::string conn, std::string protocol = "HTTP/1.1") {
    return ev::SessionStarted{.session_id = std::move(sid),
                              .connection_id = std::move(conn),
                              .protocol = std::move(protocol),
                              .timestamp = 1234,
                              .server_addr = "example.com:80"};
  }

  void start(std::string sid, std::string conn = "CON1") { apply(started(std::move(sid), std::move(conn))); }

  SessionData session(std::string_view sid) const {
    auto s = store.lookup_session(sid);
    EXPECT_TRUE(s) << sid;
    return s ? *s : SessionData{};
  }

  static TlsInfo tls_with_sni(std::string sni, std::uint64_t duration = 12) {
    TlsInfo tls;
    tls.sni = std::move(sni);
    tls.handshake_duration_ms = duration;
    return tls;
  }

  static RequestInfo request(std::string url, HeaderMap headers = {}) {
    RequestInfo r;
    r.method = "GET";
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  }

  static ResponseInfo response(std::uint16_t status, std::optional<bool> cancelled = std::nullopt) {
    ResponseInfo r;
    r.status_code = status;
    r.status_message = "OK";
    r.headers = {{"Content-Type", "text/html"}};
    r.body_type = "html";
    r.response_cancelled = cancelled;
    return r;
  }

  SessionDataStore store;
};

TEST_F(AggregatorTest, ConnectionAcceptedStoresARecordAndReplacesAnEarlierOne) {
  platform::ProcessInfo process;
  process.command = "curl";
  process.pid = 7;
  accept("CON1", "127.0.0.1:50000", process);
  start("SES1");
  ASSERT_TRUE(store.lookup_session("SES1"));

  accept("CON1", "127.0.0.1:50000", process);
  const auto record = store.lookup_connection("CON1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->created_at, 500u);
  EXPECT_EQ(record->proxy_protocol, "HTTP/1.1");
  EXPECT_EQ(record->client_process_info, process);
  EXPECT_TRUE(record->session_records.empty());
  EXPECT_FALSE(store.lookup_session("SES1"));
}

TEST_F(AggregatorTest, SessionStartedCreatesTheRecord) {
  accept("CON1");
  auto e = started("SES1", "CON1");
  e.method = "GET";
  e.url = "http://example.com/";
  e.stream_id = 3;
  apply(e);

  const SessionData s = session("SES1");
  EXPECT_EQ(s.session_id, "SES1");
  EXPECT_EQ(s.connection_id, "CON1");
  EXPECT_EQ(s.protocol, "HTTP/1.1");
  EXPECT_EQ(s.domain, "example.com:80");
  EXPECT_EQ(s.server_addr, (HostAddr{"example.com", 80}));
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.url, "http://example.com/");
  EXPECT_EQ(s.stream_id, 3u);
  EXPECT_EQ(s.created_at, 1234u);
  EXPECT_TRUE(s.timing_collector);
  EXPECT_FALSE(s.tls || s.dns || s.proxy || s.parent_session_id);
}

TEST_F(AggregatorTest, SessionStartedWithBlankMethodAndUrlLeavesThemAbsent) {
  accept("CON1");
  auto e = started("SES1", "CON1");
  e.method = "   ";
  e.url = "\t";
  apply(e);
  const SessionData s = session("SES1");
  EXPECT_FALSE(s.method);
  EXPECT_FALSE(s.url);
}

TEST_F(AggregatorTest, SessionForAnUnknownConnectionIsLost) {
  start("SES1", "CON9");
  apply(ev::RequestReceived{.session_id = "SES1", .request = request("http://a.test/")});
  EXPECT_FALSE(store.lookup_session("SES1"));
  EXPECT_EQ(store.connection_count(), 0u);
}

TEST_F(AggregatorTest, ChildInheritsParentFacts) {
  accept("CON1");
  apply(started("SES1", "CON1", "CONNECT"));
  apply(ev::TlsHandshakeComplete{.connection_id = "CON1", .session_connect_id = "SES1", .tls = tls_with_sni("a.test")});
  DnsResult dns{.domain = "a.test", .ip = "127.0.0.1", .duration_ms = 3};
  apply(ev::DnsResolved{.session_id = "SES1", .result = dns});
  ProxyInfo proxy{.proxy_type = "Http", .address = "127.0.0.1:3128"};
  apply(ev::ProxySelected{.session_id = "SES1", .proxy = proxy});
  apply(ev::ServerConnected{
      .session_id = "SES1", .server_addr = {"127.0.0.1", 443}, .downstream_proxy_addr = SocketAddr{"127.0.0.1", 3128}});

  LogCapture logs(std::string(kTarget) + "=debug");
  auto own = started("SES2", "CON1");
  own.parent_session_id = "SES1";
  own.server_addr = "b.test:443";
  apply(own);
  auto bare = started("SES3", "CON1");
  bare.parent_session_id = "SES1";
  bare.server_addr = "";
  apply(bare);

  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{"Session SES2 inheriting from parent SES1 | tls: true, timing: true",
                                      "Session SES3 inheriting from parent SES1 | tls: true, timing: true"}));
  const SessionData with_own = session("SES2");
  EXPECT_EQ(with_own.server_addr, (HostAddr{"b.test", 443}));
  EXPECT_EQ(with_own.domain, "b.test:443");
  const SessionData inherited = session("SES3");
  EXPECT_EQ(inherited.server_addr, (HostAddr{"127.0.0.1", 443}));
  EXPECT_EQ(inherited.domain, "");
  for (const SessionData* s : {&with_own, &inherited}) {
    EXPECT_EQ(s->tls, tls_with_sni("a.test"));
    EXPECT_EQ(s->dns, dns);
    EXPECT_EQ(s->proxy, proxy);
    EXPECT_EQ(s->downstream_proxy_addr, (HostAddr{"127.0.0.1", 3128}));
    EXPECT_EQ(s->parent_session_id, "SES1");
    // Inherited facts are copies, not the parent's timer stages.
    EXPECT_FALSE(s->timing_collector->stage(TimingStage::Tls).duration_ms);
  }
}

TEST_F(AggregatorTest, MissingParentGivesNoFactsAndNoLog) {
  accept("CON1");
  LogCapture logs(std::string(kTarget) + "=debug");
  auto e = started("SES2", "CON1");
  e.parent_session_id = "SES-gone";
  apply(e);
  EXPECT_TRUE(logs.messages(kTarget).empty());
  const SessionData s = session("SES2");
  EXPECT_FALSE(s.tls || s.dns || s.proxy || s.downstream_proxy_addr);
  EXPECT_EQ(s.parent_session_id, "SES-gone");
}

TEST_F(AggregatorTest, SecondStartOfAStoredIdUpdatesIt) {
  platform::ProcessInfo process;
  process.command = "curl";
  process.pid = 99;
  accept("CON1", "127.0.0.1:40000", process);
  auto first = started("SES1", "CON1", "CONNECT");
  first.parent_session_id = "SES0";
  first.method = "CONNECT";
  apply(first);
  store.modify_session("SES1", [](SessionData& s) {
    s.client_ip = " ";
    s.client_port = 1;
    s.process_name = "kept";
    s.server_addr = HostAddr{"kept", 1};
  });

  LogCapture logs(std::string(kTarget) + "=debug");
  auto second = started("SES1", "CON1", "HTTPS");
  second.server_addr = "other:443";
  second.method = " ";
  second.url = "https://a.test/";
  second.stream_id = 5;
  second.process_icon_path = "/icons/x.png";
  apply(second);

  EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"Session SES1 already exists, updating protocol to HTTPS"});
  const SessionData s = session("SES1");
  EXPECT_EQ(s.protocol, "HTTPS");
  EXPECT_FALSE(s.parent_session_id);
  EXPECT_EQ(s.stream_id, 5u);
  EXPECT_EQ(s.method, "CONNECT");  // a blank method keeps the old one
  EXPECT_EQ(s.url, "https://a.test/");
  EXPECT_EQ(s.process_icon_path, "/icons/x.png");
  EXPECT_EQ(s.client_ip, "127.0.0.1");  // blank: refilled from the connection
  EXPECT_EQ(s.client_port, 1u);  // present: kept
  EXPECT_EQ(s.process_id, 99u);
  EXPECT_EQ(s.process_name, "kept");
  EXPECT_EQ(s.server_addr, (HostAddr{"kept", 1}));
  EXPECT_EQ(s.domain, "example.com:80");
  EXPECT_EQ(s.created_at, 1234u);
}

// Client and process facts taken from the connection record.
struct ClientCase {
  std::string client_addr;
  std::optional<std::string> process_icon;  // the connection's
  std::optional<std::string> event_icon;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> port;
  std::optional<std::string> icon;  // the session's
};

class AggregatorClientTest : public AggregatorTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(AggregatorClientTest, SplitsTheClientAddressAndPicksTheIcon) {
  const ClientCase& c = GetParam();
  platform::ProcessInfo process;
  process.command = "firefox";
  process.pid = 4242;
  process.icon_path = c.process_icon;
  accept("CON1", c.client_addr, process);
  auto e = started("SES1", "CON1");
  e.process_icon_path = c.event_icon;
  apply(e);

  const SessionData s = session("SES1");
  EXPECT_EQ(s.client_ip, c.ip);
  EXPECT_EQ(s.client_port, c.port);
  EXPECT_EQ(s.process_id, 4242u);
  EXPECT_EQ(s.process_name, "firefox");
  EXPECT_EQ(s.process_icon_path, c.icon);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AggregatorClientTest,
    ::testing::Values(ClientCase{"127.0.0.1:8080", std::nullopt, std::nullopt, "127.0.0.1", 8080, std::nullopt},
                      ClientCase{"[::1]:50000", "/c.png", std::nullopt, "::1", 50000, "/c.png"},
                      ClientCase{"[0:0:0:0:0:0:0:1]:1", "/c.png", "/e.png", "::1", 1, "/e.png"},
                      ClientCase{"not an address", "/c.png", "  ", std::nullopt, std::nullopt, "/c.png"},
                      ClientCase{"10.0.0.1:2", " ", " ", "10.0.0.1", 2, std::nullopt}));

TEST_F(AggregatorTest, ConnectionWithoutProcessLeavesProcessFieldsAbsent) {
  accept("CON1");
  start("SES1");
  const SessionData s = session("SES1");
  EXPECT_FALSE(s.process_id || s.process_name || s.process_icon_path);
  EXPECT_EQ(s.client_ip, "127.0.0.1");
}

// Domain and user agent taken from a request.
struct RequestCase {
  std::string url;
  HeaderMap headers;
  std::string domain;
  std::optional<std::string> user_agent;
};

class AggregatorRequestTest : public AggregatorTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(AggregatorRequestTest, TakesDomainAndUserAgent) {
  const RequestCase& c = GetParam();
  accept("CON1");
  start("SES1");
  store.modify_session("SES1", [](SessionData& s) { s.user_agent = "earlier"; });
  apply(ev::RequestReceived{.session_id = "SES1", .request = request(c.url, c.headers)});

  const SessionData s = session("SES1");
  EXPECT_EQ(s.domain, c.domain);
  EXPECT_EQ(s.user_agent, c.user_agent);
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.url, c.url);
  ASSERT_TRUE(s.request);
  EXPECT_EQ(s.request->headers, c.headers);
  EXPECT_EQ(s.request->url, c.url);
  EXPECT_TRUE(s.timing_collector->stage(TimingStage::Ttfb).start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AggregatorRequestTest,
    ::testing::Values(
        RequestCase{"http://Example.COM:8080/x?q=1", {{"user-agent", "lower"}, {"User-Agent", "title"}}, "example.com",
                    "lower"},
        RequestCase{"https://a.test/", {{"User-Agent", "title"}}, "a.test", "title"},
        RequestCase{"http://[::1]:8080/", {{"USER-AGENT", "caps"}}, "[::1]", "caps"},
        RequestCase{"http://[::1]:8080/", {{"user-Agent", "mixed"}}, "[::1]", "mixed"},
        RequestCase{"/only/a/path", {}, "", std::nullopt},
        RequestCase{"mailto:someone@a.test", {{"Accept", "*/*"}}, "", std::nullopt}));

TEST_F(AggregatorTest, ResponseTakesParentTlsOnlyWhenItHasNone) {
  accept("CON1");
  apply(started("SES1", "CON1", "CONNECT"));
  start("SES2");
  start("SES3");
  store.modify_session("SES2", [](SessionData& s) { s.parent_session_id = "SES1"; });
  store.modify_session("SES3", [](SessionData& s) {
    s.parent_session_id = "SES1";
    s.tls = tls_with_sni("own");
  });
  // The parent's TLS arrives after the children started.
  apply(ev::TlsHandshakeComplete{.connection_id = "CON1", .session_connect_id = "SES1", .tls = tls_with_sni("parent")});

  apply(ev::ResponseReceived{.session_id = "SES2", .response = response(200)});
  apply(ev::ResponseReceived{.session_id = "SES3", .response = response(200)});
  EXPECT_EQ(session("SES2").tls, tls_with_sni("parent"));
  EXPECT_EQ(session("SES3").tls, tls_with_sni("own"));
}

TEST_F(AggregatorTest, ResponseFillsTheSessionAndCancelledIsSticky) {
  accept("CON1");
  start("SES1");
  apply(ev::RequestReceived{.session_id = "SES1", .request = request("http://a.test/")});
  apply(ev::ResponseReceived{.session_id = "SES1", .response = response(200, true)});
  SessionData s = session("SES1");
  EXPECT_TRUE(s.response_cancelled);
  EXPECT_EQ(s.status_code, 200);
  EXPECT_EQ(s.status_message, "OK");
  EXPECT_EQ(s.resource_type, "html");
  EXPECT_EQ(s.response, response(200, true));
  EXPECT_EQ(s.response->headers, (HeaderMap{{"Content-Type", "text/html"}}));
  EXPECT_FALSE(s.tls);
  EXPECT_TRUE(s.timing_collector->stage(TimingStage::Ttfb).duration_ms);
  EXPECT_TRUE(s.timing_collector->stage(TimingStage::Download).start);

  for (const std::optional<bool> cancelled : {std::optional<bool>(false), std::optional<bool>()}) {
    auto later = response(304, cancelled);
    later.status_message.reset();
    later.body_type.reset();
    apply(ev::ResponseReceived{.session_id = "SES1", .response = later});
    s = session("SES1");
    EXPECT_TRUE(s.response_cancelled);
    EXPECT_EQ(s.status_code, 304);
    EXPECT_FALSE(s.status_message);
    EXPECT_FALSE(s.resource_type);
  }
}

// An event nobody else reads is folded in by taking its payload: the store
// ends the same as when it folds in a copy.
TEST_F(AggregatorTest, AnEventTakenWholeLeavesTheSameSessionAsOneCopied) {
  accept("CON1");
  start("SES1");
  start("SES2");
  const RequestInfo sent = request("http://a.test:8080/x?q=1", HeaderMap{{"user-Agent", "curl/8"}, {"Accept", "*/*"}});
  const ResponseInfo answered = response(201, true);
  for (const char* sid : {"SES1", "SES2"}) {
    SessionEvent req = ev::RequestReceived{.session_id = sid, .request = sent};
    SessionEvent resp = ev::ResponseReceived{.session_id = sid, .response = answered};
    if (std::string_view(sid) == "SES1") {
      aggregate_session(store, req);
      aggregate_session(store, resp);
    } else {
      aggregate_session(store, std::move(req));
      aggregate_session(store, std::move(resp));
    }
  }
  const SessionData copied = session("SES1");
  const SessionData taken = session("SES2");
  EXPECT_EQ(taken.request, sent);
  EXPECT_EQ(taken.response, answered);
  for (const SessionData* s : {&copied, &taken}) {
    EXPECT_EQ(s->domain, "a.test");
    EXPECT_EQ(s->user_agent, "curl/8");
    EXPECT_EQ(s->method, "GET");
    EXPECT_EQ(s->url, sent.url);
    EXPECT_EQ(s->request->headers, sent.headers);
    EXPECT_EQ(s->response->headers, answered.headers);
    EXPECT_EQ(s->status_code, 201);
    EXPECT_TRUE(s->response_cancelled);
  }
  EXPECT_EQ(copied.request, taken.request);
  EXPECT_EQ(copied.response, taken.response);
}

TEST_F(AggregatorTest, DataTransferredOnATunnelKeepsAResponseRecord) {
  accept("CON1");
  apply(started("SES1", "CON1", "CONNECT"));
  auto by_method = started("SES2", "CON1", "HTTP/1.1");
  by_method.method = "connect";
  apply(by_method);
  start("SES3");
  store.modify_session("SES3", [](SessionData& s) { s.method = "CONNECTX"; });

  for (const char* sid : {"SES1", "SES2", "SES3"}) {
    for (int i = 0; i < 2; ++i) {
      apply(ev::DataTransferred{.session_id = sid, .bytes_sent = 100, .bytes_received = 200});
    }
  }
  for (const char* sid : {"SES1", "SES2"}) {
    const SessionData s = session(sid);
    EXPECT_EQ(s.bytes_sent, 200u);
    EXPECT_EQ(s.bytes_received, 400u);
    ResponseInfo expected;
    expected.body_size = 600;
    EXPECT_EQ(s.response, expected) << sid;
  }
  const SessionData other = session("SES3");
  EXPECT_EQ(other.bytes_sent, 200u);
  EXPECT_EQ(other.bytes_received, 400u);
  EXPECT_FALSE(other.response);
}

TEST_F(AggregatorTest, DataTransferredKeepsAnExistingTunnelResponse) {
  accept("CON1");
  apply(started("SES1", "CON1", "CONNECT"));
  apply(ev::ResponseReceived{.session_id = "SES1", .response = response(200)});
  apply(ev::DataTransferred{.session_id = "SES1", .bytes_sent = 1, .bytes_received = 2});
  const SessionData s = session("SES1");
  ASSERT_TRUE(s.response);
  EXPECT_EQ(s.response->status_code, 200);
  EXPECT_EQ(s.response->body_size, 3u);
}

TEST_F(AggregatorTest, ConnectionClosedWithAnErrorFailsTheOtherSessions) {
  accept("CON1");
  start("SES1");
  start("SES2");
  apply(ev::TlsHandshakeFailed{.session_id = "SES1", .error = "handshake failed"});

  apply(ev::ConnectionClosed{.connection_id = "CON1",
                             .reason = close_reason::Error{{"reset by peer"}},
                             .reason_message = "Error: reset by peer"});

  const auto record = store.lookup_connection("CON1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->close_reason, CloseReason(close_reason::Error{{"reset by peer"}}));
  EXPECT_EQ(record->close_reason_message, "Error: reset by peer");
  EXPECT_FALSE(record->closed_at);
  EXPECT_TRUE(session("SES1").error);
  EXPECT_EQ(session("SES1").error_msg, "handshake failed");
  EXPECT_TRUE(session("SES2").error);
  EXPECT_EQ(session("SES2").error_msg, "reset by peer");
}

TEST_F(AggregatorTest, ConnectionClosedWithoutAnErrorChangesNoSession) {
  accept("CON1");
  start("SES1");
  apply(ev::ConnectionClosed{.connection_id = "CON1", .reason = close_reason::Timeout{}, .reason_message = "Timeout"});
  const auto record = store.lookup_connection("CON1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->close_reason, CloseReason(close_reason::Timeout{}));
  EXPECT_FALSE(session("SES1").error);
  EXPECT_FALSE(session("SES1").error_msg);
  // An unknown connection is ignored.
  apply(ev::ConnectionClosed{.connection_id = "CON9", .reason = close_reason::Normal{}, .reason_message = "Normal"});
  EXPECT_FALSE(store.lookup_connection("CON9"));
}

TEST_F(AggregatorTest, TlsHandshakeCompleteGoesToTheNamedSession) {
  accept("CON1");
  start("SES1");
  // The connection id is not what picks the session.
  apply(ev::TlsHandshakeComplete{.connection_id = "CON1", .session_connect_id = "SES9", .tls = tls_with_sni("x")});
  EXPECT_FALSE(session("SES1").tls);
  EXPECT_FALSE(store.lookup_session("SES9"));

  apply(ev::TlsHandshakeComplete{.connection_id = "CON-other", .session_connect_id = "SES1", .tls = tls_with_sni("a", 40)});
  apply(ev::TlsHandshakeComplete{.connection_id = "CON1", .session_connect_id = "SES1", .tls = tls_with_sni("b", 7)});
  const SessionData s = session("SES1");
  EXPECT_EQ(s.tls, tls_with_sni("b", 7));
  EXPECT_EQ(s.timing_collector->stage(TimingStage::Tls).duration_ms, 7u);
}

TEST_F(AggregatorTest, ProgressEventsFillTheSession) {
  accept("CON1");
  start("SES1");
  apply(ev::TcpConnected{.session_id = "SES1", .connect_duration_ms = 9, .dns_ms = 4});
  SessionData s = session("SES1");
  EXPECT_EQ(s.timing_collector->stage(TimingStage::Dns).duration_ms, 4u);
  EXPECT_EQ(s.timing_collector->stage(TimingStage::Tcp).duration_ms, 9u);

  DnsResult dns{.domain = "a.test", .ip = "::1", .duration_ms = 6, .source = DnsSource::Rule};
  apply(ev::DnsResolved{.session_id = "SES1", .result = dns});
  ProxyInfo proxy{.proxy_type = "Socks5", .address = "127.0.0.1:1080"};
  apply(ev::ProxySelected{.session_id = "SES1", .proxy = proxy});
  apply(ev::ServerConnected{
      .session_id = "SES1", .server_addr = {"1.2.3.4", 80}, .downstream_proxy_addr = SocketAddr{"192.0.2.9", 1}});
  apply(ev::ServerConnected{.session_id = "SES1", .server_addr = {"5.6.7.8", 80}});
  apply(ev::TlsHandshakeFailed{.session_id = "SES1", .error = "first"});
  apply(ev::TlsHandshakeFailed{.session_id = "SES1", .error = "second"});

  s = session("SES1");
  EXPECT_EQ(s.dns, dns);
  EXPECT_EQ(s.timing_collector->stage(TimingStage::Dns).duration_ms, 6u);
  EXPECT_EQ(s.proxy, proxy);
  EXPECT_EQ(s.server_addr, (HostAddr{"5.6.7.8", 80}));
  EXPECT_FALSE(s.downstream_proxy_addr);  // an absent value clears it
  EXPECT_TRUE(s.error);
  EXPECT_EQ(s.error_msg, "second");
}

TEST_F(AggregatorTest, EventsForUnknownSessionsAndSessionCompletedChangeNothing) {
  accept("CON1");
  start("SES1");
  const auto before = store.lookup_connection("CON1");
  ASSERT_TRUE(before);
  const std::vector<SessionEvent> events = {
      ev::SessionCompleted{.session_id = "SES1", .connection_id = "CON1", .protocol = "h2", .status_code = 500},
      ev::TcpConnected{.session_id = "SES9", .connect_duration_ms = 1},
      ev::TlsHandshakeFailed{.session_id = "SES9", .error = "x"},
      ev::ProxySelected{.session_id = "SES9"},
      ev::DnsResolved{.session_id = "SES9"},
      ev::RequestReceived{.session_id = "SES9", .request = request("http://a.test/")},
      ev::ResponseReceived{.session_id = "SES9", .response = response(200)},
      ev::DataTransferred{.session_id = "SES9", .bytes_sent = 1},
      ev::ServerConnected{.session_id = "SES9", .server_addr = {"192.0.2.1", 1}},
  };
  for (const auto& e : events) aggregate_session(store, e);
  const auto after = store.lookup_connection("CON1");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->session_records.size(), 1u);
  const SessionData& s = after->session_records.at("SES1");
  EXPECT_EQ(s.protocol, "HTTP/1.1");
  EXPECT_FALSE(s.status_code || s.error || s.request || s.response);
  EXPECT_EQ(store.connection_count(), 1u);
}

}  // namespace
}  // namespace vantrel::core::hooks
