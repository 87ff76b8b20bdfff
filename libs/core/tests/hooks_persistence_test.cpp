#include "core/recorder/hooks_persistence.hpp"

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
  utils::Result<void> save_session(const SessionData& session) const override {
    gate.wait();
    auto saved = FakeSessionStorage::save_session(session);
    landed.set_value();
    return saved;
  }
  mutable Gate gate;
  mutable std::promise<void> landed;
};

class ThrowingSessionStorage : public FakeSessionStorage {
 public:
  utils::Result<void> save_session(const SessionData&) const override { throw std::runtime_error("disk on fire"); }
};

using testing_support::RecordingConnectionStorage;

using testing_support::finished_session;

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
    return utils::block_on(runtime_, persist_session(hook_, std::make_shared<const SessionData>(s), limit));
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

TEST_F(PersistTest, WritesTheSessionAndSaysSo) {
  SessionData s = finished_session();
  s.response_body = body_storage::Memory{{'o', 'k'}};
  EXPECT_TRUE(persist(s));
  const auto written = sessions_->written("SES1");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->response_body, s.response_body);
  EXPECT_EQ(written->timing_collector->to_timing(), s.timing_collector->to_timing());
  EXPECT_TRUE(connections_->saved().empty());
  EXPECT_TRUE(lines().empty()) << logs_.joined();
}

TEST_F(PersistTest, ADisabledWriterSkipsSessionsButNotConnections) {
  hook_.enabled = false;
  EXPECT_FALSE(persist(finished_session()));
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 0u);
  EXPECT_TRUE(persist(connection_data("127.0.0.1:5000")));
  EXPECT_EQ(connections_->saved().size(), 1u);
  EXPECT_TRUE(lines().empty()) << logs_.joined();
}

TEST_F(PersistTest, NoTimingCollectorWritesNothingAndSaysWhy) {
  SessionData s = finished_session();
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
    EXPECT_FALSE(persist(finished_session())) << c.logged;
    EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 1u) << c.logged;
    EXPECT_TRUE(connections_->saved().empty()) << c.logged;
    EXPECT_EQ(lines(), std::vector<std::string>{c.logged}) << logs_.joined();
    EXPECT_EQ(logs_.count_containing("ERROR "), 1u) << logs_.joined();
  }
}

// A disk that stays full fails every write alike: one line for the first, the
// rest counted, and the count told when writes land again.
TEST_F(PersistTest, WritesThatFailAlikeAreToldOnceAndTheirEndSaysHowMany) {
  const ProxyError full = ProxyError::database_error("Failed to save session: database or disk is full");
  for (int i = 0; i < 5; ++i) {
    sessions_->fail_next(SessionOp::SaveSession, full);
    EXPECT_FALSE(persist(finished_session()));
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"Failed to persist session SES1: Database error: Failed to save "
                                              "session: database or disk is full"})
      << logs_.joined();
  logs_.clear();
  EXPECT_TRUE(persist(finished_session()));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"Records are written again (4 more writes had failed since the last line)"});
  logs_.clear();
  EXPECT_TRUE(persist(finished_session()));
  EXPECT_TRUE(lines().empty()) << logs_.joined();
}

TEST_F(PersistTest, ATimedOutWriteOwnsWhatItWritesAndLandsLater) {
  auto gated = std::make_shared<GatedSessionStorage>();
  OpenOnExit release{gated->gate};
  auto landed = gated->landed.get_future();
  const BodyStorage body = body_storage::Memory{Bytes(1000, 7)};
  {
    PersistenceHook hook;
    hook.session_storage = gated;
    hook.connection_storage = connections_;
    SessionData s = finished_session();
    s.request_body = body;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(utils::block_on(runtime_, persist_session(hook, std::make_shared<const SessionData>(s), 50ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  // The caller and everything it passed are gone; the job still holds the snapshot.
  EXPECT_EQ(lines(), (std::vector<std::string>{"Persist session SES1 timed out after 50ms"}));
  EXPECT_EQ(gated->size(), 0u);
  gated->gate.open();
  ASSERT_EQ(landed.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(gated->written("SES1"));
  EXPECT_EQ(gated->written("SES1")->request_body, body);
  EXPECT_EQ(lines().size(), 1u) << logs_.joined();
}

TEST_F(PersistTest, AJobThatThrowsIsAJoinError) {
  hook_.session_storage = std::make_shared<ThrowingSessionStorage>();
  EXPECT_FALSE(persist(finished_session()));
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
