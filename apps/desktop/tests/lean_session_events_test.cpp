// The lean form of the session events: what a page that asked for it gets of
// one exchange, event by event, beside the full form of the same events.
#include "api/lean_session_events.hpp"

#include <deque>
#include <memory>
#include <string>
#include <variant>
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

// The types of the events left, each with its session.
std::vector<std::string> kinds(const std::deque<SessionEventPtr>& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch) {
    std::string id;
    std::visit(
        [&id](const auto& payload) {
          if constexpr (requires { payload.session_id; }) id = payload.session_id;
        },
        static_cast<const SessionEvent::variant&>(*e));
    out.push_back(std::string(vantrel::core::session_event_type(*e)) + " " + id);
  }
  return out;
}

ev::ServerConnected server_connected(const std::string& id) {
  ev::ServerConnected e;
  e.session_id = id;
  e.server_addr = vantrel::core::SocketAddr{.ip = "127.0.0.1", .port = 8080};
  return e;
}

ev::SessionCompleted completed_at_server(const std::string& id) {
  auto e = completed(id);
  e.server_addr = ev::share(vantrel::core::HostAddr{.host = "127.0.0.1", .port = 8080});
  return e;
}

TEST(LeanSessionEvents, StagesThatTheirCompletionAmongTheSameEventsSetsAgainAreLeftOut) {
  auto without_response = completed("S3");
  without_response.response = nullptr;
  auto without_status = completed("S4");
  without_status.status_code = 0;
  auto res = response();
  res.status_code = 0;
  without_status.response = ev::share(std::move(res));
  const struct {
    const char* what;
    std::vector<SessionEventPtr> batch;
    std::vector<std::string> left;
  } cases[] = {
      {"an exchange from its start to its completion",
       {event(started("S1")), event(ev::TcpConnected{.session_id = "S1", .dns_ms = 2}),
        event(ev::RequestReceived{.session_id = "S1", .request = request()}), event(server_connected("S1")),
        event(ev::ResponseReceived{.session_id = "S1", .response = response()}),
        event(ev::DataTransferred{.session_id = "S1", .bytes_sent = 1}), event(completed_at_server("S1"))},
       {"SessionStarted S1", "DataTransferred S1", "SessionCompleted S1"}},
      {"a start of another session between the server's address and the completion",
       {event(started("S1")), event(server_connected("S1")), event(started("S2")),
        event(ev::RequestReceived{.session_id = "S1", .request = request()}), event(completed_at_server("S1"))},
       {"SessionStarted S1", "ServerConnected S1", "SessionStarted S2", "SessionCompleted S1"}},
      {"a session that started before these events",
       {event(ev::RequestReceived{.session_id = "S2", .request = request()}), event(completed("S2"))},
       {"RequestReceived S2", "SessionCompleted S2"}},
      {"a session still going",
       {event(started("S2")), event(ev::RequestReceived{.session_id = "S2", .request = request()})},
       {"SessionStarted S2", "RequestReceived S2"}},
      {"a completion without a response, or without a status",
       {event(started("S3")), event(ev::ResponseReceived{.session_id = "S3", .response = response()}),
        event(without_response), event(started("S4")),
        event(ev::ResponseReceived{.session_id = "S4", .response = response()}), event(without_status)},
       {"SessionStarted S3", "ResponseReceived S3", "SessionCompleted S3", "SessionStarted S4", "ResponseReceived S4",
        "SessionCompleted S4"}},
  };
  for (const auto& c : cases) {
    api::events::LeanSessionEvents form;
    std::deque<SessionEventPtr> batch(c.batch.begin(), c.batch.end());
    form.drop_covered_stages(batch);
    EXPECT_EQ(kinds(batch), c.left) << c.what;
  }

  // So many sessions started after it that the page may no longer hold its
  // row: its stages stay.
  api::events::LeanSessionEvents form;
  std::deque<SessionEventPtr> batch{event(started("S0")),
                                    event(ev::RequestReceived{.session_id = "S0", .request = request()})};
  for (std::size_t i = 0; i < api::events::LeanSessionEvents::kPageRows; ++i) {
    batch.push_back(event(started("N" + std::to_string(i))));
  }
  batch.push_back(event(completed("S0")));
  form.drop_covered_stages(batch);
  EXPECT_EQ(kinds(batch)[1], "RequestReceived S0");

  // Written after its start alone, the completion says its request and
  // response whole.
  std::deque<SessionEventPtr> exchange{event(started("S1")),
                                       event(ev::RequestReceived{.session_id = "S1", .request = request()}),
                                       event(ev::ResponseReceived{.session_id = "S1", .response = response()}),
                                       event(completed("S1"))};
  form.drop_covered_stages(exchange);
  ASSERT_EQ(exchange.size(), 2u);
  (void)lean(form, exchange[0]);
  EXPECT_EQ(lean(form, exchange[1]),
            R"({"type":"SessionCompleted","data":{"session_id":"S1","domain":"127.0.0.1","status_code":200,)"
            R"("status_message":"OK","timing":{"ttfb_ms":3,"total_ms":5},"request":{"method":"GET",)"
            R"("url":"http://127.0.0.1:8080/a","headers":{"Host":"127.0.0.1:8080"},"http_version":"1.1",)"
            R"("body_size":0,"body_storage":"none"},"response":{"status_code":200,"status_message":"OK",)"
            R"("headers":{"Content-Length":"4"},"http_version":"1.1","body_size":4,"body_storage":"memory",)"
            R"("body_type":"text","is_streaming":false},"timestamp":1005,"client_ip":"127.0.0.1"}})");
}

}  // namespace
}  // namespace lean_session_events_test
