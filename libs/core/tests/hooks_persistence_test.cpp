#include "core/hooks_persistence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "support/recording_connection_storage.hpp"
#include "support/fake_session_storage.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace vantrel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using RecvKind = utils::broadcast::RecvError::Kind;

session_event::TcpConnected tcp_event(std::string session_id) {
  session_event::TcpConnected e;
  e.session_id = std::move(session_id);
  e.connect_duration_ms = 12;
  return e;
}

TEST(ResolveBodyStorageTest, Table) {
  struct Case {
    std::optional<Bytes> body;
    std::optional<std::string> storage;
    BodyStorage expected;
  };
  const Case cases[] = {
      // Captured bytes win, whatever the text says.
      {Bytes{1, 2}, "memory", body_storage::Memory{{1, 2}}},
      {Bytes{1, 2}, "1700000000_abc.body", body_storage::Memory{{1, 2}}},
      {Bytes{3}, std::nullopt, body_storage::Memory{{3}}},
      // Empty bytes fall through to the text.
      {Bytes{}, "memory", body_storage::None{}},
      {Bytes{}, "abc_1.body", body_storage::File{"abc_1.body"}},
      {std::nullopt, std::nullopt, body_storage::None{}},
      {std::nullopt, "streaming", body_storage::None{}},
      {std::nullopt, "none", body_storage::None{}},
      {std::nullopt, "file", body_storage::None{}},
      // The markers are exact.
      {std::nullopt, "Memory", body_storage::File{"Memory"}},
      {std::nullopt, "/cache/x.body", body_storage::File{"/cache/x.body"}},
      {std::nullopt, "", body_storage::File{""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_body_storage(c.body, c.storage), c.expected)
        << (c.storage ? *c.storage : "<none>") << " with " << (c.body ? c.body->size() : 0) << " bytes";
  }
}

TEST(SessionEventPublishTest, NoSenderDropsTheEvent) {
  PersistenceHook hook;
  EXPECT_TRUE(hook.enabled);
  EXPECT_FALSE(hook.event_sender);
  broadcast_event(hook, tcp_event("SES1"));  // nothing to observe but the absence of a failure
}

TEST(SessionEventPublishTest, SubscribersReceiveWhatIsSentAfterSubscribing) {
  auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(kDefaultSessionEventCapacity);
  PersistenceHook hook = with_event_sender(PersistenceHook{}, std::move(tx));
  ASSERT_TRUE(hook.event_sender);

  broadcast_event(hook, tcp_event("SES1"));
  auto late = hook.event_sender->subscribe();
  broadcast_event(hook, tcp_event("SES2"));

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<session_event::TcpConnected>(**first));
  EXPECT_EQ(std::get<session_event::TcpConnected>(**first).session_id, "SES1");

  auto second = rx.try_recv();
  auto late_first = late.try_recv();
  ASSERT_TRUE(second && late_first);
  // One copy of the event, shared by every receiver.
  EXPECT_EQ(second->get(), late_first->get());
  EXPECT_EQ(session_event_type(**late_first), "TcpConnected");
}

TEST(SessionEventPublishTest, NoReceiverIsNotAFailure) {
  auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(4);
  PersistenceHook hook = with_event_sender(PersistenceHook{}, std::move(tx));
  { auto gone = std::move(rx); }
  broadcast_event(hook, tcp_event("SES1"));
  // A receiver that comes later sees only later events.
  auto rx2 = hook.event_sender->subscribe();
  EXPECT_EQ(rx2.try_recv().error().kind, RecvKind::Empty);
}

TEST(SessionEventPublishTest, ReplacingTheSenderClosesTheOldChannel) {
  auto [old_tx, old_rx] = utils::broadcast::channel<SessionEventPtr>(4);
  auto [new_tx, new_rx] = utils::broadcast::channel<SessionEventPtr>(4);
  PersistenceHook hook = with_event_sender(PersistenceHook{}, std::move(old_tx));
  hook.enabled = false;
  hook = with_event_sender(std::move(hook), std::move(new_tx));
  EXPECT_FALSE(hook.enabled);  // the other fields are kept

  EXPECT_EQ(old_rx.try_recv().error().kind, RecvKind::Closed);
  broadcast_event(hook, tcp_event("SES1"));
  EXPECT_TRUE(new_rx.try_recv());
}

TEST(SessionEventPublishTest, ConcurrentPublishersLoseNothingWithinCapacity) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(kThreads * kEach);
  const PersistenceHook hook = with_event_sender(PersistenceHook{}, std::move(tx));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&hook, t] {
        for (int i = 0; i < kEach; ++i) broadcast_event(hook, tcp_event(std::to_string(t)));
      });
    }
  }
  int per_thread[kThreads] = {};
  while (auto e = rx.try_recv()) ++per_thread[std::stoi(std::get<session_event::TcpConnected>(**e).session_id)];
  for (int count : per_thread) EXPECT_EQ(count, kEach);
}

// --- The persistence writer -------------------------------------------------

using namespace std::chrono_literals;
using testing_support::FakeSessionStorage;
using testing_support::LogCapture;
using testing_support::SessionOp;
using utils::ProxyError;

constexpr std::string_view kTarget = "vantrel_core::layer::hooks::persistence";

// Holds whoever waits on it until it is opened; opening twice is harmless.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the test ends by any road, so no pool thread stays blocked.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// Sessions whose writes wait for a gate and tell when they landed.
class GatedSessionStorage : public FakeSessionStorage {
 public:
  utils::Result<void> save_session(const SessionRecord& record) const override {
    gate.wait();
    auto saved = FakeSessionStorage::save_session(record);
    landed.set_value();
    return saved;
  }
  mutable Gate gate;
  mutable std::promise<void> landed;
};

class ThrowingSessionStorage : public FakeSessionStorage {
 public:
  utils::Result<void> save_session(const SessionRecord&) const override { throw std::runtime_error("disk on fire"); }
};

using testing_support::RecordingConnectionStorage;

SessionData minimal_session(std::string id = "SES1") {
  SessionData s;
  s.session_id = std::move(id);
  s.connection_id = "CON1";
  s.protocol = "HTTP/1.1";
  s.created_at = 1'700'000'000'123;
  s.timing_collector.emplace();
  s.timing_collector->record_dns_tcp(3, 7);
  s.timing_collector->set_total(120);
  return s;
}

RequestInfo request_info(std::string method, std::string url) {
  RequestInfo r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

ResponseInfo response_info(std::uint16_t status) {
  ResponseInfo r;
  r.status_code = status;
  return r;
}

SessionRecord record_of(const SessionData& s) {
  auto r = session_record_from_data(s);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : SessionRecord{};
}

TEST(SessionRecordFromDataTest, CarriesEverySessionField) {
  SessionData s = minimal_session();
  s.domain = "example.test";
  s.method = "POST";
  s.url = "http://example.test/a?b=1";
  s.request_headers = HeaderMap{{"host", "example.test"}};
  s.request = request_info("PUT", "http://other.test/");
  s.request->body = Bytes{'h', 'i'};
  s.request->body_storage = "memory";
  s.request->body_truncated = true;
  s.request->body_size = 2;
  s.status_message = "Created";
  s.response_headers = HeaderMap{{"content-type", "application/json"}};
  s.response = response_info(201);
  s.response->body_storage = "1700000000_x.body";
  s.response->body_size = 70'000;
  s.response->body_type = "json";
  s.set_cookies = std::vector<std::string>{"a=1", "b=2"};
  s.resource_type = "not used";
  s.tls = TlsInfo{.sni = "example.test", .handshake_duration_ms = 9};
  s.dns = DnsResult{"example.test", "192.0.2.1", 3, DnsSource::GlobalConfig};
  s.proxy = ProxyInfo{.proxy_type = "Socks5", .address = "192.0.2.9:1080"};
  s.error = true;
  s.error_msg = "upstream reset";
  s.response_cancelled = true;
  s.user_agent = "curl/8";
  s.client_ip = "127.0.0.1";
  s.client_port = 50000;
  s.process_id = 42;
  s.process_name = "curl";
  s.process_icon_path = "/icons/curl.png";
  s.server_addr = "192.0.2.1:443";
  s.downstream_proxy_addr = "192.0.2.9:1080";
  s.parent_session_id = "SES0";
  s.stream_id = 3;
  s.completed_at = 1'700'000'000'999;
  s.status_code = 201;
  s.persisted = true;
  s.bytes_sent = 5;
  s.matched_rules = {rules::MatchedRule{"r1", "Rule one", {"domain: example.test"}, "forward"}};

  SessionRecord expected;
  expected.id = "SES1";
  expected.connection_id = "CON1";
  expected.protocol = "HTTP/1.1";
  expected.method = "POST";
  expected.url = "http://example.test/a?b=1";
  expected.status_code = 201;
  expected.state = SessionState::Completed;
  expected.error = true;
  expected.response_cancelled = true;
  expected.request_body_truncated = true;
  expected.created_at = 1'700'000'000'123;
  expected.completed_at = 1'700'000'000'999;
  expected.request_headers = *s.request_headers;
  expected.response_headers = *s.response_headers;
  expected.response_set_cookies = {"a=1", "b=2"};
  expected.matched_rules = s.matched_rules;
  expected.timing = s.timing_collector->to_timing();
  expected.tls_info = s.tls;
  expected.request_body = body_storage::Memory{{'h', 'i'}};
  expected.response_body = body_storage::File{"1700000000_x.body"};
  expected.request_body_size = 2;
  expected.response_body_size = 70'000;
  expected.stream_id = 3;
  expected.status_message = "Created";
  expected.client_ip = "127.0.0.1";
  expected.client_port = "50000";
  expected.downstream_proxy_ip = "192.0.2.9";
  expected.downstream_proxy_port = "1080";
  expected.process_id = "42";
  expected.process_name = "curl";
  expected.process_icon_path = "/icons/curl.png";
  expected.user_agent = "curl/8";
  expected.domain = "example.test";
  expected.server_ip = "192.0.2.1";
  expected.server_port = "443";
  expected.proxy_protocol = "Socks5";
  expected.dns_source = "global_config";
  expected.error_msg = "upstream reset";
  expected.parent_session_id = "SES0";
  expected.resource_type = "json";  // the response's class, not the session's field
  EXPECT_EQ(record_of(s), expected);
  EXPECT_EQ(expected.timing.total_ms, 120u);
}

TEST(SessionRecordFromDataTest, NoRequestNoResponseGiveEmptyTextsAndNoBodies) {
  const SessionRecord r = record_of(minimal_session());
  EXPECT_EQ(r.method, "");
  EXPECT_EQ(r.url, "");
  EXPECT_EQ(r.status_code, 0);
  EXPECT_EQ(r.state, SessionState::Completed);
  EXPECT_EQ(r.request_body, BodyStorage{body_storage::None{}});
  EXPECT_EQ(r.response_body, BodyStorage{body_storage::None{}});
  EXPECT_EQ(r.request_body_size, std::nullopt);
  EXPECT_EQ(r.response_body_size, std::nullopt);
  EXPECT_FALSE(r.request_body_truncated);
  EXPECT_FALSE(r.response_body_truncated);
  EXPECT_TRUE(r.request_headers.empty());
  EXPECT_TRUE(r.response_set_cookies.empty());
  EXPECT_EQ(r.resource_type, std::nullopt);
  EXPECT_EQ(r.proxy_protocol, std::nullopt);
  EXPECT_EQ(r.dns_source, std::nullopt);
}

TEST(SessionRecordFromDataTest, MethodAndUrlFallBackToTheRequestWhenBlank) {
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
    SessionData s = minimal_session();
    s.method = c.own;
    s.url = c.own;
    if (c.reported) s.request = request_info(*c.reported, *c.reported);
    const SessionRecord r = record_of(s);
    EXPECT_EQ(r.method, c.expected) << c.own.value_or("<none>") << " / " << c.reported.value_or("<none>");
    EXPECT_EQ(r.url, c.expected) << c.own.value_or("<none>") << " / " << c.reported.value_or("<none>");
  }
}

TEST(SessionRecordFromDataTest, StatusComesFromTheSessionThenTheResponse) {
  struct Case {
    std::optional<std::uint16_t> own;
    std::optional<std::uint16_t> response;
    std::uint16_t expected;
  };
  const Case cases[] = {{404, 200, 404}, {std::nullopt, 200, 200}, {502, std::nullopt, 502},
                        {std::nullopt, std::nullopt, 0}};
  for (const Case& c : cases) {
    SessionData s = minimal_session();
    s.status_code = c.own;
    if (c.response) s.response = response_info(*c.response);
    EXPECT_EQ(record_of(s).status_code, c.expected) << c.own.value_or(0) << " / " << c.response.value_or(0);
  }
}

TEST(SessionRecordFromDataTest, AddressesSplitAtTheLastColon) {
  struct Case {
    std::optional<std::string> addr;
    std::optional<std::string> host;
    std::optional<std::string> port;
  };
  const Case cases[] = {
      {"192.0.2.7:443", "192.0.2.7", "443"},
      {"[2001:db8::1]:443", "[2001:db8::1]", "443"},
      {"192.0.2.9", "192.0.2.9", std::nullopt},
      {"host:", "host", ""},
      {"::1", ":", "1"},  // unchecked: whatever the last colon leaves
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SessionData s = minimal_session();
    s.server_addr = c.addr;
    s.downstream_proxy_addr = c.addr;
    const SessionRecord r = record_of(s);
    EXPECT_EQ(r.server_ip, c.host) << c.addr.value_or("<none>");
    EXPECT_EQ(r.server_port, c.port) << c.addr.value_or("<none>");
    EXPECT_EQ(r.downstream_proxy_ip, c.host) << c.addr.value_or("<none>");
    EXPECT_EQ(r.downstream_proxy_port, c.port) << c.addr.value_or("<none>");
  }
}

TEST(SessionRecordFromDataTest, UndecryptedTunnelReasonAndScope) {
  SessionData s = minimal_session();
  s.response = response_info(200);
  EXPECT_EQ(record_of(s).response_ssl_reason, std::nullopt);
  EXPECT_EQ(record_of(s).response_ssl_client_scope, std::nullopt);

  s.response->ssl = ResponseSslInfo{true, SslInterceptReason::RootCaNotTrusted, "a.test", "192.168.1.5",
                                    SslClientScope::Lan};
  SessionRecord r = record_of(s);
  EXPECT_EQ(r.response_ssl_reason, "root_ca_not_trusted");
  EXPECT_EQ(r.response_ssl_client_scope, "lan");

  s.response->ssl->reason.reset();
  r = record_of(s);
  EXPECT_EQ(r.response_ssl_reason, std::nullopt);
  EXPECT_EQ(r.response_ssl_client_scope, "lan");
}

TEST(SessionRecordFromDataTest, LeavesTheSessionUnchanged) {
  SessionData s = minimal_session();
  s.request = request_info("GET", "http://a.test/");
  s.request->body = Bytes{1, 2, 3};
  const SessionData before = s;
  (void)record_of(s);
  EXPECT_EQ(s.request, before.request);
  EXPECT_EQ(s.session_id, before.session_id);
}

TEST(SessionRecordFromDataTest, NoTimingCollectorIsAProgrammingError) {
  SessionData s = minimal_session();
  s.timing_collector.reset();
  auto r = session_record_from_data(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SessionData must have timing_collector - this is a programming error");
}

hooks::ConnectionData connection_data(std::string client_addr) {
  ProcessInfo process;
  process.command = "curl";
  process.pid = 77;
  process.name = "curl";
  hooks::ConnectionData data;
  data.id = "CON9";
  data.client_addr = std::move(client_addr);
  data.protocol = "TCP";
  data.proxy_protocol = "HTTP/1.1";
  data.created_at = 1'700'000'000'555;
  data.client_process_info = std::move(process);
  return data;
}

TEST(ConnectionFromDataTest, OpenAndClosedRecords) {
  hooks::ConnectionData data = connection_data("[::1]:5000");
  Connection open = connection_from_data(data);
  EXPECT_EQ(open.id, "CON9");
  EXPECT_EQ(open.client_addr, (SocketAddr{"::1", 5000}));
  EXPECT_EQ(open.server_addr, std::nullopt);
  EXPECT_EQ(open.protocol, "TCP");
  EXPECT_EQ(open.state, ConnectionState::Active);
  EXPECT_EQ(open.created_at, 1'700'000'000'555);
  EXPECT_EQ(open.closed_at, std::nullopt);
  EXPECT_EQ(open.client_process_info, data.client_process_info);

  data.closed_at = 1'700'000'009'001;
  data.close_reason = close_reason::Error{{"broken pipe"}};
  data.close_reason_message = "broken pipe";
  Connection closed = connection_from_data(data);
  EXPECT_EQ(closed.state, ConnectionState::Completed);
  EXPECT_EQ(closed.closed_at, 1'700'000'009'001);
  EXPECT_EQ(closed.close_reason, data.close_reason);
  EXPECT_EQ(closed.close_reason_message, "broken pipe");

  EXPECT_EQ(connection_from_data(connection_data("not an address")).client_addr, (SocketAddr{"0.0.0.0", 0}));
}

class PersistTest : public ::testing::Test {
 protected:
  PersistTest() {
    hook_.session_storage = sessions_;
    hook_.connection_storage = connections_;
  }

  bool persist(const SessionData& s, std::chrono::milliseconds limit = kPersistWaitLimit) {
    return utils::block_on(runtime_, persist_session(hook_, s, limit));
  }
  bool persist(const hooks::ConnectionData& c, std::chrono::milliseconds limit = kPersistWaitLimit) {
    return utils::block_on(runtime_, persist_connection(hook_, c, limit));
  }
  std::vector<std::string> lines() const { return logs_.messages(kTarget); }

  LogCapture logs_;
  std::shared_ptr<FakeSessionStorage> sessions_ = std::make_shared<FakeSessionStorage>();
  std::shared_ptr<RecordingConnectionStorage> connections_ = std::make_shared<RecordingConnectionStorage>();
  PersistenceHook hook_;
  utils::Runtime runtime_{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 2}};
};

TEST_F(PersistTest, WritesTheRecordAndSaysSo) {
  const SessionData s = minimal_session();
  EXPECT_TRUE(persist(s));
  EXPECT_EQ(sessions_->record("SES1"), record_of(s));
  EXPECT_TRUE(connections_->saved().empty());
  EXPECT_TRUE(lines().empty()) << logs_.joined();
}

TEST_F(PersistTest, ADisabledWriterSkipsSessionsButNotConnections) {
  hook_.enabled = false;
  EXPECT_FALSE(persist(minimal_session()));
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 0u);
  EXPECT_TRUE(persist(connection_data("127.0.0.1:5000")));
  EXPECT_EQ(connections_->saved().size(), 1u);
  EXPECT_TRUE(lines().empty()) << logs_.joined();
}

TEST_F(PersistTest, NoTimingCollectorWritesNothingAndSaysWhy) {
  SessionData s = minimal_session();
  s.timing_collector.reset();
  EXPECT_FALSE(persist(s));
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 0u);
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{
                               "ERROR vantrel_core::layer::hooks::persistence: SessionData must have timing_collector "
                               "- this is a programming error"}));
}

// No retry of any kind: the writer lands a connection's row before its
// sessions, so a refusal is logged as it came.
TEST_F(PersistTest, AFailedWriteIsLoggedOnceWithItsErrorAndNotRetried) {
  struct Case {
    ProxyError failure;
    std::string logged;
  };
  const Case cases[] = {
      {ProxyError::database_error("Failed to save session: FOREIGN KEY constraint failed"),
       "Failed to persist session SES1: Database error: Failed to save session: FOREIGN KEY constraint failed"},
      {ProxyError::internal("Failed to serialize timing: bad"),
       "Failed to persist session SES1: Internal error: Failed to serialize timing: bad"},
  };
  for (const Case& c : cases) {
    sessions_ = std::make_shared<FakeSessionStorage>();
    hook_.session_storage = sessions_;
    logs_.clear();
    sessions_->fail_next(SessionOp::SaveSession, c.failure);
    EXPECT_FALSE(persist(minimal_session())) << c.logged;
    EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 1u) << c.logged;
    EXPECT_TRUE(connections_->saved().empty()) << c.logged;
    EXPECT_EQ(lines(), std::vector<std::string>{c.logged}) << logs_.joined();
    EXPECT_EQ(logs_.count_containing("ERROR "), 1u) << logs_.joined();
  }
}

TEST_F(PersistTest, ATimedOutWriteOwnsWhatItWritesAndLandsLater) {
  auto gated = std::make_shared<GatedSessionStorage>();
  OpenOnExit release{gated->gate};
  auto landed = gated->landed.get_future();
  SessionRecord expected;
  {
    PersistenceHook hook;
    hook.session_storage = gated;
    hook.connection_storage = connections_;
    SessionData s = minimal_session();
    s.request = request_info("GET", "http://a.test/");
    s.request->body = Bytes(1000, 7);
    expected = record_of(s);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(utils::block_on(runtime_, persist_session(hook, s, 50ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  // The caller and everything it passed are gone; the job still holds its own.
  EXPECT_EQ(lines(), (std::vector<std::string>{"Persist session SES1 timed out after 50ms"}));
  EXPECT_EQ(gated->size(), 0u);
  gated->gate.open();
  ASSERT_EQ(landed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gated->record("SES1"), expected);
  EXPECT_EQ(lines().size(), 1u) << logs_.joined();
}

TEST_F(PersistTest, AJobThatThrowsIsAJoinError) {
  hook_.session_storage = std::make_shared<ThrowingSessionStorage>();
  EXPECT_FALSE(persist(minimal_session()));
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{
                               "ERROR vantrel_core::layer::hooks::persistence: Persist session SES1 join error: disk on fire"}));
}

TEST_F(PersistTest, ConnectionWritesCarryTheCloseAndReportFailures) {
  hooks::ConnectionData data = connection_data("127.0.0.1:5000");
  data.closed_at = 1'700'000'002'000;
  data.close_reason = close_reason::Timeout{};
  EXPECT_TRUE(persist(data));
  ASSERT_EQ(connections_->saved().size(), 1u);
  EXPECT_EQ(connections_->saved()[0], connection_from_data(data));
  EXPECT_TRUE(lines().empty()) << logs_.joined();

  connections_->fail_next(ProxyError::database_error("Failed to save connection: database is locked"));
  EXPECT_FALSE(persist(data));
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{"ERROR vantrel_core::layer::hooks::persistence: Failed to "
                                                     "persist connection CON9: Database error: Failed to save "
                                                     "connection: database is locked"}));
}

TEST_F(PersistTest, AConnectionWriteThatOutlivesItsLimit) {
  Gate gate;
  OpenOnExit release{gate};
  connections_->before_write = [&gate] { gate.wait(); };
  EXPECT_FALSE(persist(connection_data("127.0.0.1:5000"), 30ms));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Persist connection CON9 timed out after 30ms"}));
  gate.open();
  // The late write still lands; it is the job's own copy.
  EXPECT_TRUE(connections_->wait_saved(1, 10s));
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace vantrel::core
