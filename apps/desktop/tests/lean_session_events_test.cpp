// The lean form of the session events: what a page that asked for it gets of
// one exchange, event by event, beside the full form of the same events.
#include "api/lean_session_events.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lean_session_events_test {
namespace {

namespace api = vantrel::app::api;
namespace ev = vantrel::core::session_event;
using vantrel::core::RequestInfo;
using vantrel::core::ResponseInfo;
using vantrel::core::SessionEvent;
using vantrel::core::SessionEventPtr;

template <class E>
SessionEventPtr event(E e) {
  return std::make_shared<const SessionEvent>(std::move(e));
}

ev::SessionStarted started(const std::string& id) {
  ev::SessionStarted e;
  e.session_id = id;
  e.connection_id = "C1";
  e.protocol = "HTTP";
  e.timestamp = 1000;
  e.server_addr = "127.0.0.1:8080";
  e.method = "GET";
  e.url = "http://127.0.0.1:8080/a";
  return e;
}

RequestInfo request() {
  RequestInfo r;
  r.method = "GET";
  r.url = "http://127.0.0.1:8080/a";
  r.headers.emplace_back("Host", "127.0.0.1:8080");
  r.http_version = "1.1";
  r.body_size = 0;
  return r;
}

ResponseInfo response() {
  ResponseInfo r;
  r.status_code = 200;
  r.status_message = "OK";
  r.headers.emplace_back("Content-Length", "4");
  r.http_version = "1.1";
  r.body_size = 4;
  r.body_storage = "memory";
  r.body_type = "text";
  r.body = std::vector<std::uint8_t>{'a', 'b', 'c', 'd'};
  r.is_streaming = true;
  return r;
}

ev::SessionCompleted completed(const std::string& id) {
  ev::SessionCompleted e;
  e.session_id = id;
  e.connection_id = "C1";
  e.protocol = "HTTP";
  e.domain = "127.0.0.1";
  e.method = "GET";
  e.url = "http://127.0.0.1:8080/a";
  e.status_code = 200;
  e.status_message = "OK";
  e.timing.timestamp_accepted_ms = 999;
  e.timing.ttfb_ms = 3;
  e.timing.total_ms = 5;
  vantrel::metrics::StageTiming detail;
  detail.total_ms = 5;
  e.timing_detail = ev::share(detail);
  auto req = request();
  req.body_storage = "none";
  e.request = ev::share(std::move(req));
  auto res = response();
  res.is_streaming = false;
  e.response = ev::share(std::move(res));
  e.timestamp = 1005;
  e.user_agent = "curl/8";
  e.resource_type = "text";
  e.client_ip = "127.0.0.1";
  return e;
}

std::string lean(api::events::LeanSessionEvents& form, const SessionEventPtr& e) {
  std::string out;
  form.append(out, e);
  return out;
}

TEST(LeanSessionEvents, AnExchangeAfterItsStagesCompletesWithWhatChangedOnlyAndNoBody) {
  api::events::LeanSessionEvents form;
  const struct {
    SessionEventPtr event;
    std::string text;
  } cases[] = {
      {event(started("S1")),
       R"({"type":"SessionStarted","data":{"session_id":"S1","connection_id":"C1","protocol":"HTTP",)"
       R"("timestamp":1000,"server_addr":"127.0.0.1:8080","method":"GET","url":"http://127.0.0.1:8080/a"}})"},
      // The stages' 0 counts and instants are the page's defaults.
      {event(ev::TcpConnected{.session_id = "S1", .connect_duration_ms = 0, .dns_ms = 2, .timestamp = 1001}),
       R"({"type":"TcpConnected","data":{"session_id":"S1","dns_ms":2}})"},
      {event(ev::RequestReceived{.session_id = "S1", .request = request(), .timestamp = 1002}),
       R"({"type":"RequestReceived","data":{"session_id":"S1","request":{"method":"GET",)"
       R"("url":"http://127.0.0.1:8080/a","headers":{"Host":"127.0.0.1:8080"},"http_version":"1.1",)"
       R"("body_size":0}}})"},
      {event(ev::ResponseReceived{.session_id = "S1", .response = response(), .timestamp = 1003}),
       R"({"type":"ResponseReceived","data":{"session_id":"S1","response":{"status_code":200,)"
       R"("status_message":"OK","headers":{"Content-Length":"4"},"http_version":"1.1","body_size":4,)"
       R"("body_storage":"memory","body_type":"text","is_streaming":true}}})"},
      {event(completed("S1")),
       R"({"type":"SessionCompleted","data":{"session_id":"S1","domain":"127.0.0.1",)"
       R"("timing":{"ttfb_ms":3,"total_ms":5},"timestamp":1005,"client_ip":"127.0.0.1",)"
       R"("request_changes":{"body_storage":"none"},"response_changes":{"is_streaming":false}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(lean(form, c.event), c.text);
  EXPECT_EQ(form.sessions(), 0u);

  // The full form of the same completion still carries all of it.
  std::string full;
  vantrel::core::append_session_event_json(full, *event(completed("S1")));
  EXPECT_NE(full.find(R"("body":[97,98,99,100])"), std::string::npos) << full;
  EXPECT_NE(full.find(R"("headers":{"Host":"127.0.0.1:8080"})"), std::string::npos) << full;
}

TEST(LeanSessionEvents, ACompletionSaysAgainWhatItsStagesDidNotSayOrSaidOtherwise) {
  api::events::LeanSessionEvents form;
  // No stage was pushed on this subscription: the records come whole, without their bodies.
  EXPECT_EQ(lean(form, event(completed("S2"))),
            R"({"type":"SessionCompleted","data":{"session_id":"S2","connection_id":"C1","protocol":"HTTP",)"
            R"("domain":"127.0.0.1","method":"GET","url":"http://127.0.0.1:8080/a","status_code":200,)"
            R"("status_message":"OK","timing":{"ttfb_ms":3,"total_ms":5},"request":{"method":"GET",)"
            R"("url":"http://127.0.0.1:8080/a","headers":{"Host":"127.0.0.1:8080"},"http_version":"1.1",)"
            R"("body_size":0,"body_storage":"none"},"response":{"status_code":200,"status_message":"OK",)"
            R"("headers":{"Content-Length":"4"},"http_version":"1.1","body_size":4,"body_storage":"memory",)"
            R"("body_type":"text","is_streaming":false},"timestamp":1005,"client_ip":"127.0.0.1"}})");

  // Heads, status and URL that changed after their stage come again; a
  // member that went away comes as null.
  (void)lean(form, event(started("S3")));
  (void)lean(form, event(ev::ResponseReceived{.session_id = "S3", .response = response()}));
  auto done = completed("S3");
  done.url = "http://127.0.0.1:8080/b";
  done.status_code = 304;
  auto res = response();
  res.status_code = 304;
  res.headers.emplace_back("ETag", "x");
  res.body_type.reset();
  done.response = ev::share(std::move(res));
  EXPECT_EQ(lean(form, event(done)),
            R"({"type":"SessionCompleted","data":{"session_id":"S3","domain":"127.0.0.1",)"
            R"("url":"http://127.0.0.1:8080/b","status_code":304,"timing":{"ttfb_ms":3,"total_ms":5},)"
            R"("request":{"method":"GET","url":"http://127.0.0.1:8080/a","headers":{"Host":"127.0.0.1:8080"},)"
            R"("http_version":"1.1","body_size":0,"body_storage":"none"},"timestamp":1005,"client_ip":"127.0.0.1",)"
            R"("response_changes":{"status_code":304,"headers":{"Content-Length":"4","ETag":"x"},"body_type":null}}})");
}

// Each kind of stage leaves out its own members, and only those: the
// connection's protocol behind the proxy, the close reason's text, the
// stages' instants (and a handshake's connection, which its session names).
TEST(LeanSessionEvents, EachStageLeavesOutWhatThePageDoesNotRead) {
  api::events::LeanSessionEvents form;
  vantrel::core::TlsInfo tls;
  tls.sni = "example.test";
  vantrel::core::ProxyInfo proxy;
  proxy.proxy_type = "Http";
  proxy.address = "127.0.0.1:3128";
  const struct {
    SessionEventPtr event;
    std::string text;
  } cases[] = {
      {event(ev::ConnectionAccepted{.connection_id = "C1",
                                    .client_addr = "127.0.0.1:5000",
                                    .protocol = "HTTP",
                                    .proxy_protocol = "HTTP",
                                    .timestamp = 1000}),
       R"({"type":"ConnectionAccepted","data":{"connection_id":"C1","client_addr":"127.0.0.1:5000",)"
       R"("protocol":"HTTP","timestamp":1000}})"},
      {event(ev::ConnectionClosed{"C1", vantrel::core::close_reason::Timeout{}, "Timeout", 1009}),
       R"({"type":"ConnectionClosed","data":{"connection_id":"C1","reason":"Timeout","timestamp":1009}})"},
      {event(
           ev::TlsHandshakeComplete{.connection_id = "C1", .session_connect_id = "S1", .tls = tls, .timestamp = 1001}),
       R"({"type":"TlsHandshakeComplete","data":{"session_connect_id":"S1","tls":{"sni":"example.test",)"
       R"("alpn":null,"handshake_duration_ms":0,"handshake_started_at_ms":null,"handshake_completed_at_ms":null,)"
       R"("handshake_without_mitm_duration_ms":0,"client":null,"server":null}}})"},
      {event(ev::TlsHandshakeFailed{.session_id = "S1", .error = "bad certificate", .timestamp = 1002}),
       R"({"type":"TlsHandshakeFailed","data":{"session_id":"S1","error":"bad certificate"}})"},
      {event(ev::DataTransferred{.session_id = "S1", .bytes_sent = 0, .bytes_received = 7, .timestamp = 1003}),
       R"({"type":"DataTransferred","data":{"session_id":"S1","bytes_received":7}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(lean(form, c.event), c.text);
  const std::string selected =
      lean(form, event(ev::ProxySelected{.session_id = "S1", .proxy = proxy, .timestamp = 1004}));
  EXPECT_EQ(selected.find("timestamp"), std::string::npos) << selected;
  EXPECT_NE(selected.find(R"("address":"127.0.0.1:3128")"), std::string::npos) << selected;
}

TEST(LeanSessionEvents, WhatItKeepsOfSessionsGoingIsBoundedAndDroppedWhole) {
  api::events::LeanSessionEvents form;
  const std::size_t limit = api::events::LeanSessionEvents::kMaxSessions;
  for (std::size_t i = 0; i < limit; ++i) (void)lean(form, event(started("S" + std::to_string(i))));
  EXPECT_EQ(form.sessions(), limit);
  (void)lean(form, event(ev::RequestReceived{.session_id = "S0", .request = request()}));
  EXPECT_EQ(form.sessions(), limit);
  // One more forgets them all: the first one's completion says everything.
  (void)lean(form, event(started("new")));
  EXPECT_EQ(form.sessions(), 1u);
  const std::string text = lean(form, event(completed("S0")));
  EXPECT_NE(text.find(R"("connection_id":"C1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("request":{"method":"GET")"), std::string::npos) << text;
  EXPECT_EQ(text.find("request_changes"), std::string::npos) << text;
}

}  // namespace
}  // namespace lean_session_events_test
