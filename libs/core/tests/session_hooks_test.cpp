#include "core/recorder/session_hooks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/breakpoint/abort.hpp"
#include "support/recording_connection_storage.hpp"
#include "support/async_test.hpp"
#include "support/fake_session_storage.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace vantrel::core {
namespace {

namespace asio = boost::asio;
namespace ev = session_event;
using metrics::Timing;
using metrics::TimingStage;
using testing_support::FakeSessionStorage;
using testing_support::LogCapture;
using testing_support::SessionOp;

constexpr std::string_view kTarget = "vantrel_core::session_hooks";

using RecordingConnections = testing_support::RecordingConnectionStorage;
using Bytes = std::vector<std::uint8_t>;

// The icon cache of the process lookup.
struct TempFolders final : platform::Folders {
  std::filesystem::path root = std::filesystem::temp_directory_path();
  std::optional<std::filesystem::path> home_dir() const override { return root; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  std::optional<std::filesystem::path> local_cache_dir() const override { return root; }
};

bool is_recorder_id(std::string_view id, std::string_view prefix) {
  if (id.size() != 35 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + 3, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

SessionStartInfo start_info(std::string connection_id, std::optional<std::string> parent = std::nullopt,
                            std::string protocol = "HTTP") {
  SessionStartInfo info;
  info.connection_id = std::move(connection_id);
  info.protocol = std::move(protocol);
  info.parent_session_id = std::move(parent);
  info.server_addr = "example.test:80";
  info.method = "GET";
  info.url = "http://example.test/a";
  info.phase = SessionPhase::HttpRequest;
  return info;
}

// One session start on whatever thread the runtime picks: the argument lives
// in this frame.
asio::awaitable<std::string> start_child(std::shared_ptr<SessionHooks> hooks, std::string connection_id,
                                         std::string parent) {
  const Timing timing{};
  std::string id = co_await hooks->on_session_started(start_info(std::move(connection_id), std::move(parent)), timing);
  co_return id;
}

class SessionHooksTest : public ::testing::Test {
 protected:
  SessionHooksTest() {
    auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(512);
    receiver_.emplace(std::move(rx));
    hooks_ = make_hooks(tx, true);
  }

  std::shared_ptr<SessionHooks> make_hooks(std::optional<SessionEventSender> publish, bool keep_sender,
                                           std::shared_ptr<platform::ProcessLookup> lookup = nullptr) {
    PersistenceHook hook{sessions_, connections_, std::nullopt, true};
    if (publish) hook = with_event_sender(std::move(hook), *publish);
    auto persistence = std::make_shared<const PersistenceHook>(std::move(hook));
    SessionEventSender kept =
        keep_sender && publish ? *publish : utils::broadcast::channel<SessionEventPtr>(4).first;
    return SessionHooks::create(std::move(kept), std::move(persistence), metrics_, std::move(lookup));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return utils::block_on(runtime_, std::move(task));
  }

  // Everything published since the last call.
  std::vector<SessionEventPtr> drain() {
    std::vector<SessionEventPtr> out;
    while (true) {
      auto next = receiver_->try_recv();
      if (!next) break;
      out.push_back(std::move(*next));
    }
    return out;
  }
  static std::vector<std::string_view> types(const std::vector<SessionEventPtr>& events) {
    std::vector<std::string_view> out;
    for (const auto& e : events) out.push_back(session_event_type(*e));
    return out;
  }
  // A copy: the events often come from a temporary list.
  template <class E>
  static std::optional<E> find(const std::vector<SessionEventPtr>& events, std::size_t nth = 1) {
    for (const auto& e : events) {
      if (const auto* v = std::get_if<E>(e.get()); v && --nth == 0) return *v;
    }
    return std::nullopt;
  }

  std::string accept(SocketAddr client = {"127.0.0.1", 50000}) {
    ConnectionAcceptInfo info{"TCP", "HTTP/1.1", std::move(client), std::nullopt};
    std::string id = run(hooks_->on_connection_accepted(std::move(info), Timing{}));
    run(hooks_->settle_writes());
    return id;
  }
  std::string start(SessionStartInfo info) { return run(hooks_->on_session_started(std::move(info), Timing{})); }
  // The row is written behind the completion; the helper waits for it.
  CompletedSessionRecord complete(const std::string& id, SessionCompleteInfo completion = {}) {
    auto record = run(hooks_->on_session_completed(id, std::move(completion), Timing{}));
    run(hooks_->settle_writes());
    return record;
  }
  void close(const std::string& id, CloseReason reason = CloseReason{close_reason::Normal{}}) {
    run(hooks_->on_connection_closed(id, std::move(reason)));
    run(hooks_->settle_writes());
  }
  std::optional<SessionData> session(const std::string& id) { return hooks_->data_store()->lookup_session(id); }
  std::uint64_t label_count(std::string_view label) const {
    for (const auto& [name, n] : metrics_->snapshot().protocol_counts) {
      if (name == label) return n;
    }
    return 0;
  }

  std::shared_ptr<FakeSessionStorage> sessions_ = std::make_shared<FakeSessionStorage>();
  std::shared_ptr<RecordingConnections> connections_ = std::make_shared<RecordingConnections>();
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  std::optional<SessionEventReceiver> receiver_;
  std::shared_ptr<SessionHooks> hooks_;
  // Last, so it goes first: no task outlives what it uses.
  utils::Runtime runtime_{utils::RuntimeOptions{4, 4}};
};

// ---- ids and the connection hooks ------------------------------------------------

TEST(SessionIds, PrefixAndThirtyTwoUpperCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string session = new_session_id();
    const std::string connection = new_connection_id();
    EXPECT_TRUE(is_recorder_id(session, "SES")) << session;
    EXPECT_TRUE(is_recorder_id(connection, "CON")) << connection;
    EXPECT_EQ(session[15], '4') << "version nibble";
    seen.insert(session);
    seen.insert(connection);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST_F(SessionHooksTest, AcceptRecordsWritesAndPublishesTheConnection) {
  LogCapture logs;
  const std::string first = accept(SocketAddr{"::1", 5000});
  const std::string second = accept();
  EXPECT_TRUE(is_recorder_id(first, "CON"));
  EXPECT_NE(first, second);

  const auto events = drain();
  ASSERT_EQ(types(events), (std::vector<std::string_view>{"ConnectionAccepted", "ConnectionAccepted"}));
  const auto accepted = find<ev::ConnectionAccepted>(events);
  EXPECT_EQ(accepted->connection_id, first);
  EXPECT_EQ(accepted->client_addr, "[::1]:5000");
  EXPECT_EQ(accepted->protocol, "TCP");
  EXPECT_EQ(accepted->proxy_protocol, "HTTP/1.1");
  EXPECT_EQ(accepted->client_process_info, std::nullopt);

  const auto record = hooks_->data_store()->lookup_connection(first);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->client_addr, "[::1]:5000");
  EXPECT_EQ(record->created_at, accepted->timestamp);
  EXPECT_FALSE(record->closed_at);

  const auto rows = connections_->saved();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, first);
  EXPECT_EQ(rows[0].state, ConnectionState::Active);
  EXPECT_TRUE(logs.contains(fmt::format("DEBUG {}: Connection accepted: {} from [::1]:5000", kTarget, first)))
      << logs.joined();
}

TEST_F(SessionHooksTest, ClientProcessIsLookedUpOnlyForALoopbackClient) {
  TempFolders folders;
  auto lookup = std::make_shared<platform::ProcessLookup>(folders);
  auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(64);
  receiver_.emplace(std::move(rx));
  hooks_ = make_hooks(tx, true, lookup);

  asio::io_context io;
  auto [client, server] = test::tcp_pair(io);
  const SocketAddr client_end = to_socket_addr(client.local_endpoint());
  const SocketAddr proxy_end = to_socket_addr(server.local_endpoint());

  // A client on another machine: nothing is read, and the accept is whole at once.
  ConnectionAcceptInfo remote{"TCP", "HTTP/1.1", SocketAddr{"192.0.2.7", client_end.port}, proxy_end};
  const std::string remote_id = run(hooks_->on_connection_accepted(std::move(remote), Timing{}));
  EXPECT_EQ(lookup->stats().lookups, 0u);
  EXPECT_FALSE(hooks_->data_store()->lookup_connection(remote_id)->client_process_info);
  EXPECT_EQ(types(drain()), (std::vector<std::string_view>{"ConnectionAccepted"}));

  // Without the proxy's end there is no socket to look for.
  ConnectionAcceptInfo no_local{"TCP", "HTTP/1.1", client_end, std::nullopt};
  (void)run(hooks_->on_connection_accepted(std::move(no_local), Timing{}));
  EXPECT_EQ(lookup->stats().lookups, 0u);
  (void)drain();
  run(hooks_->settle_writes());
  const std::size_t rows_before = connections_->saved().size();

  // This process holds the client end of the pair. The lookup runs while the
  // connection reads its first request; the connection's row and event wait
  // for it and still go before the first session's.
  ConnectionAcceptInfo local{"TCP", "HTTP/1.1", client_end, proxy_end};
  const std::string local_id = run(hooks_->on_connection_accepted(std::move(local), Timing{}));
  const std::string sid = start(start_info(local_id));
  EXPECT_EQ(lookup->stats().lookups, 1u);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto events = drain();
  ASSERT_EQ(types(events), (std::vector<std::string_view>{"ConnectionAccepted", "SessionStarted"}));
  const auto accepted = find<ev::ConnectionAccepted>(events);
  EXPECT_EQ(accepted->connection_id, local_id);
  ASSERT_TRUE(accepted->client_process_info);
  EXPECT_EQ(accepted->client_process_info->pid, pid);
  const auto record = hooks_->data_store()->lookup_connection(local_id);
  ASSERT_TRUE(record && record->client_process_info);
  EXPECT_EQ(record->client_process_info->pid, pid);
  EXPECT_EQ(session(sid)->process_id, pid);
  (void)complete(sid);
  const auto rows = connections_->saved();
  ASSERT_EQ(rows.size(), rows_before + 1);
  EXPECT_EQ(rows.back().id, local_id);
  ASSERT_TRUE(rows.back().client_process_info);
  EXPECT_EQ(rows.back().client_process_info->pid, pid);
  EXPECT_TRUE(sessions_->written(sid));
  (void)drain();

  // A connection that closes before any session still is accepted first, with its process.
  ConnectionAcceptInfo quiet{"TCP", "HTTP/1.1", client_end, proxy_end};
  const std::string quiet_id = run(hooks_->on_connection_accepted(std::move(quiet), Timing{}));
  close(quiet_id);
  const auto closing = drain();
  ASSERT_EQ(types(closing), (std::vector<std::string_view>{"ConnectionAccepted", "ConnectionClosed"}));
  const auto quiet_accepted = find<ev::ConnectionAccepted>(closing);
  EXPECT_EQ(quiet_accepted->connection_id, quiet_id);
  ASSERT_TRUE(quiet_accepted->client_process_info);
  EXPECT_EQ(quiet_accepted->client_process_info->pid, pid);
}

// ---- the main road ------------------------------------------------------------------

TEST_F(SessionHooksTest, PlainExchangeEndsCompleteInStoreChannelAndStorage) {
  const std::string conn = accept();
  const std::string sid = start(start_info(conn, std::nullopt));
  EXPECT_TRUE(is_recorder_id(sid, "SES"));

  std::vector<rules::MatchedRule> rules{{"r1", "Rule one", {"domain: example.test"}, "forward"}};
  run(hooks_->on_rules_matched(sid, std::move(rules)));
  run(hooks_->on_upstream_timing(sid, 3, 7, DnsResult{"example.test", "127.0.0.1", 3, DnsSource::SystemResolver}));
  run(hooks_->on_server_connected(sid, SocketAddr{"127.0.0.1", 8080}, std::nullopt));

  RequestInfo request;
  request.method = "GET";
  request.url = "http://example.test/a";
  request.headers.emplace_back("User-Agent", "curl/8");
  request.http_version = "1.1";
  run(hooks_->on_request_received(sid, request));
  ResponseInfo response;
  response.status_code = 200;
  response.status_message = "OK";
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = std::vector<std::uint8_t>{'h', 'i'};
  response.body_storage = "memory";
  response.body_size = 2;
  run(hooks_->on_response_received(sid, response));
  run(hooks_->on_response_timing(sid, 5, 2));

  SessionCompleteInfo done;
  done.protocol = "HTTP/1.1";
  done.method = "GET";
  done.url = "http://example.test/a";
  done.status_code = 200;
  done.request_headers = request.headers;
  done.response_headers = response.headers;
  done.response_body_storage = BodyStorage{body_storage::Memory{{'h', 'i'}}};
  // A total of its own: the stages then fit in it whatever the clock did.
  done.duration_ms = 100;
  const CompletedSessionRecord record = complete(sid, std::move(done));

  // The engine is handed the snapshot the event and the row were made from.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->session_id, sid);
  EXPECT_EQ(record->connection_id, conn);
  EXPECT_EQ(record->protocol, "HTTP");
  EXPECT_EQ(record->method, "GET");
  EXPECT_EQ(record->url, "http://example.test/a");
  EXPECT_EQ(record->status_code, 200);
  ASSERT_TRUE(record->completed_at);
  EXPECT_GT(*record->completed_at, 0u);

  const auto events = drain();
  EXPECT_EQ(types(events), (std::vector<std::string_view>{"ConnectionAccepted", "SessionStarted", "TcpConnected",
                                                          "ServerConnected", "RequestReceived", "ResponseReceived",
                                                          "SessionCompleted"}));
  const auto completed = find<ev::SessionCompleted>(events);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->domain, "example.test");
  EXPECT_EQ(completed->status_code, 200);
  EXPECT_EQ(completed->user_agent, "curl/8");
  EXPECT_EQ(completed->client_ip, "127.0.0.1");
  EXPECT_EQ(completed->client_port, "50000");
  ASSERT_TRUE(completed->server_addr);
  EXPECT_EQ(*completed->server_addr, (HostAddr{"127.0.0.1", 8080}));
  EXPECT_EQ(completed->matched_rules.size(), 1u);
  ASSERT_TRUE(completed->dns);
  EXPECT_EQ(completed->dns->ip, "127.0.0.1");
  EXPECT_EQ(completed->timing.dns_ms, 3u);
  EXPECT_EQ(completed->timing.tcp_ms, 7u);
  EXPECT_EQ(completed->timing.ttfb_ms, 5u);
  EXPECT_EQ(completed->timing.download_ms, 2u);
  EXPECT_EQ(completed->timing.timestamp_mitm_cert_ready_ms, completed->timing.timestamp_accepted_ms);
  EXPECT_EQ(completed->timing.total_ms, 100u);
  ASSERT_TRUE(completed->timing_detail);
  EXPECT_EQ(completed->timing_detail->total_ms, 100u);
  EXPECT_EQ(completed->timestamp, record->completed_at);

  const auto stored = sessions_->written(sid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status_code, 200);
  EXPECT_EQ(stored->url, "http://example.test/a");
  EXPECT_EQ(stored->response_body, (BodyStorage{body_storage::Memory{{'h', 'i'}}}));
  // Written, it leaves the store: nothing names a plain exchange again.
  EXPECT_FALSE(session(sid));
  // Counted as a session under its protocol, not as a connection.
  EXPECT_EQ(label_count("HTTP"), 1u);
  EXPECT_EQ(metrics_->snapshot().active_connections, 0u);
  EXPECT_EQ(metrics_->snapshot().total_connections, 0u);
  EXPECT_EQ(metrics_->snapshot().total_sessions, 1u);

  close(conn);
  EXPECT_EQ(types(drain()), std::vector<std::string_view>{"ConnectionClosed"});
  EXPECT_FALSE(hooks_->data_store()->lookup_connection(conn));
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 1u);
  const auto rows = connections_->saved();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, conn);
  EXPECT_EQ(rows[1].state, ConnectionState::Completed);
  EXPECT_TRUE(rows[1].closed_at);
}

TEST_F(SessionHooksTest, ASubscriberFindsEachEventsEffectsInTheStore) {
  // The receiver reads the store as each event arrives, on its own task,
  // while the hooks go on: aggregation must come before publication.
  auto store = hooks_->data_store();
  auto check = [](std::shared_ptr<hooks::SessionDataStore> store,
                  SessionEventReceiver rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> missing;
    while (true) {
      auto next = co_await rx.recv();
      if (!next) co_return std::vector<std::string>{"channel ended early"};
      const SessionEvent& event = **next;
      if (const auto* e = std::get_if<ev::ConnectionAccepted>(&event)) {
        if (!store->lookup_connection(e->connection_id)) missing.push_back("connection");
      } else if (const auto* e = std::get_if<ev::SessionStarted>(&event)) {
        if (!store->lookup_session(e->session_id)) missing.push_back("session");
      } else if (const auto* e = std::get_if<ev::RequestReceived>(&event)) {
        const auto s = store->lookup_session(e->session_id);
        if (!s || !s->request) missing.push_back("request");
      } else if (const auto* e = std::get_if<ev::ResponseReceived>(&event)) {
        const auto s = store->lookup_session(e->session_id);
        if (!s || s->status_code != 204) missing.push_back("response");
        co_return missing;
      }
    }
  };
  auto checked = asio::co_spawn(runtime_.executor(), check(store, std::move(*receiver_)), asio::use_future);
  const std::string conn = accept();
  const std::string sid = start(start_info(conn));
  RequestInfo request;
  request.method = "GET";
  run(hooks_->on_request_received(sid, std::move(request)));
  ResponseInfo response;
  response.status_code = 204;
  run(hooks_->on_response_received(sid, std::move(response)));
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(checked.get(), std::vector<std::string>{});
}

// With nobody listening the reports are folded into the store without their
// events: the session ends up as it does for a subscriber.
TEST_F(SessionHooksTest, WithoutSubscriberOrSenderEveryHookCompletesAndTheStoreIsComplete) {
  auto [quiet_tx, quiet_rx] = utils::broadcast::channel<SessionEventPtr>(8);
  struct Case {
    const char* name;
    std::optional<SessionEventSender> sender;
  };
  // The quiet receiver goes at once: nobody listens. Then no sender at all.
  { auto gone = std::move(quiet_rx); }
  auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(64);
  Case cases[] = {{"a subscriber", tx}, {"no subscriber", quiet_tx}, {"no sender", std::nullopt}};
  std::optional<SessionData> heard;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_ = make_hooks(c.sender, true);
    const std::string conn = accept();
    const std::string sid = start(start_info(conn, std::nullopt, "CONNECT"));
    run(hooks_->on_upstream_timing(sid, 3, 7, std::nullopt));
    run(hooks_->on_tcp_connected(sid, 4, 8));
    run(hooks_->on_server_connected(sid, SocketAddr{"192.0.2.10", 443}, SocketAddr{"127.0.0.1", 3128}));
    RequestInfo request;
    request.method = "PUT";
    request.url = "https://example.test/a";
    request.headers.emplace_back("User-Agent", "curl/8");
    request.body = Bytes{'u', 'p'};
    run(hooks_->on_request_received(sid, std::move(request)));
    ResponseInfo response;
    response.status_code = 201;
    response.body_type = "text";
    run(hooks_->on_response_received(sid, std::move(response)));
    run(hooks_->on_data_transferred(sid, 100, 200));

    const auto s = session(sid);
    ASSERT_TRUE(s && s->request && s->response && s->timing_collector);
    if (!heard) {
      heard = s;
    } else {
      EXPECT_EQ(s->request, heard->request);
      EXPECT_EQ(s->response, heard->response);
      EXPECT_EQ(s->server_addr, heard->server_addr);
      EXPECT_EQ(s->downstream_proxy_addr, heard->downstream_proxy_addr);
      EXPECT_EQ(s->domain, heard->domain);
      EXPECT_EQ(s->user_agent, heard->user_agent);
      EXPECT_EQ(s->resource_type, heard->resource_type);
      EXPECT_EQ(s->status_code, heard->status_code);
      EXPECT_EQ(s->bytes_sent, heard->bytes_sent);
      EXPECT_EQ(s->bytes_received, heard->bytes_received);
      for (const TimingStage stage : {TimingStage::Dns, TimingStage::Tcp}) {
        EXPECT_EQ(s->timing_collector->stage(stage).duration_ms, heard->timing_collector->stage(stage).duration_ms);
      }
    }
    EXPECT_EQ(s->server_addr, (HostAddr{"192.0.2.10", 443}));
    EXPECT_EQ(s->response->body_size, 300u);
    EXPECT_EQ(s->timing_collector->stage(TimingStage::Tcp).duration_ms, 8u);

    const auto record = complete(sid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->method, "PUT");
    ASSERT_TRUE(sessions_->written(sid));
    EXPECT_EQ(sessions_->written(sid)->method, "PUT");
    close(conn);
    EXPECT_FALSE(hooks_->data_store()->lookup_connection(conn));
  }
}

// ---- session start ----------------------------------------------------------------

TEST_F(SessionHooksTest, TheFirstSessionWithAParentTakesItOverTheNextGetsItsOwnId) {
  LogCapture logs;
  const std::string conn = accept();
  SessionStartInfo tunnel = start_info(conn, std::nullopt, "CONNECT");
  tunnel.phase = SessionPhase::ConnectTunnel;
  tunnel.server_addr.reset();
  const std::string parent = start(std::move(tunnel));
  const auto started = find<ev::SessionStarted>(drain());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->server_addr, "");

  const std::string first = start(start_info(conn, parent, "HTTPS"));
  const std::string second = start(start_info(conn, parent, "HTTPS"));
  EXPECT_EQ(first, parent);
  EXPECT_TRUE(is_recorder_id(second, "SES"));
  EXPECT_NE(second, parent);
  EXPECT_TRUE(hooks_->data_store()->is_parent_claimed(parent));

  const auto events = drain();
  const auto taken = find<ev::SessionStarted>(events, 1);
  const auto own = find<ev::SessionStarted>(events, 2);
  ASSERT_TRUE(taken && own);
  EXPECT_EQ(taken->parent_session_id, std::nullopt);
  EXPECT_EQ(own->parent_session_id, parent);
  // The take-over updated the tunnel's session instead of making a new one.
  EXPECT_EQ(session(parent)->protocol, "HTTPS");
  EXPECT_EQ(session(second)->parent_session_id, parent);

  const std::string prefix = fmt::format("INFO {}: [Session] 创建新 session: ", kTarget);
  EXPECT_TRUE(logs.contains(fmt::format("{}{} | connection: {} | protocol: CONNECT | phase: ConnectTunnel | parent: "
                                        "None | stream_id: None",
                                        prefix, parent, conn)))
      << logs.joined();
  EXPECT_TRUE(logs.contains(fmt::format(
      "{}{} | connection: {} | protocol: HTTPS | phase: HttpRequest | parent: None | stream_id: None", prefix, first,
      conn)));
  EXPECT_TRUE(logs.contains(fmt::format(
      "{}{} | connection: {} | protocol: HTTPS | phase: HttpRequest | parent: Some(\"{}\") | stream_id: None", prefix,
      second, conn, parent)));

  // The close forgets the claimed id with the connection.
  close(conn);
  EXPECT_FALSE(hooks_->data_store()->is_parent_claimed(parent));
}

TEST_F(SessionHooksTest, ManyTasksTakingOverOneParentAtOnceLeaveExactlyOneWinner) {
  const std::string conn = accept();
  const std::string parent = start(start_info(conn, std::nullopt, "CONNECT"));
  constexpr int kTasks = 32;
  std::vector<std::future<std::string>> pending;
  for (int i = 0; i < kTasks; ++i) {
    pending.push_back(asio::co_spawn(runtime_.executor(), start_child(hooks_, conn, parent), asio::use_future));
  }
  std::set<std::string> ids;
  int winners = 0;
  for (auto& f : pending) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string id = f.get();
    if (id == parent) ++winners;
    ids.insert(id);
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(hooks_->data_store()->connection_session_ids(conn).size(), static_cast<std::size_t>(kTasks));
}

TEST_F(SessionHooksTest, SessionStartTakesTheIconOfTheConnectionsProcess) {
  const std::string conn = accept();
  ProcessInfo process;
  process.pid = 42;
  process.command = "curl";
  process.icon_path = "/icons/curl.png";
  hooks_->data_store()->modify_connection(conn, [&process](hooks::ConnectionData& c) { c.client_process_info = process; });
  const std::string sid = start(start_info(conn));
  const auto started = find<ev::SessionStarted>(drain());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->process_icon_path, "/icons/curl.png");
  EXPECT_EQ(session(sid)->process_icon_path, "/icons/curl.png");

  // An unknown connection still starts a session (it just has nowhere to live).
  const std::string orphan = start(start_info("CONunknown"));
  EXPECT_TRUE(is_recorder_id(orphan, "SES"));
  const auto lost = find<ev::SessionStarted>(drain());
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->process_icon_path, std::nullopt);
}

// ---- progress hooks ---------------------------------------------------------------

TEST_F(SessionHooksTest, TheFiveLocalHooksPublishNothingAndChangeOnlyTheSession) {
  LogCapture logs;
  const std::string conn = accept();
  const std::string sid = start(start_info(conn));
  (void)drain();

  run(hooks_->on_tls_handshake_start(sid));
  run(hooks_->on_mitm_cert_ready(sid));
  run(hooks_->on_response_timing(sid, 40, 60));
  run(hooks_->on_alpn_changed(sid, "h2"));
  std::vector<rules::MatchedRule> first{{"a", std::nullopt, {}, "forward"}};
  std::vector<rules::MatchedRule> second{{"b", "Rule B", {"domain: example.test"}, "block"}};
  run(hooks_->on_rules_matched(sid, std::move(first)));
  run(hooks_->on_rules_matched(sid, std::move(second)));
  EXPECT_TRUE(drain().empty());

  const auto s = session(sid);
  ASSERT_TRUE(s && s->timing_collector);
  EXPECT_EQ(s->timing_collector->stage(TimingStage::Ttfb).duration_ms, 40u);
  EXPECT_EQ(s->timing_collector->stage(TimingStage::Download).duration_ms, 60u);
  TlsInfo alpn_only;
  alpn_only.alpn = "h2";
  EXPECT_EQ(s->tls, alpn_only);
  ASSERT_EQ(s->matched_rules.size(), 1u);
  EXPECT_EQ(s->matched_rules[0].rule_id, "b");

  const std::vector<std::string> expected = {
      fmt::format("[Timing] Session {} TLS handshake start", sid),
      fmt::format("[Timing] Session {} MITM cert ready", sid),
      fmt::format("[Timing] Session {} response timing: ttfb=40ms download=60ms", sid),
      fmt::format("[Hooks] ALPN协议转换: {} ALPN negotiated change: h2", sid),
      fmt::format("[Hooks] Rules matched for session {}: [MatchedRule {{ rule_id: \"a\", rule_name: None, "
                  "matched_conditions: [], action_type: \"forward\" }}]",
                  sid),
      fmt::format("[Hooks] Rules matched for session {}: [MatchedRule {{ rule_id: \"b\", rule_name: Some(\"Rule B\"), "
                  "matched_conditions: [\"domain: example.test\"], action_type: \"block\" }}]",
                  sid),
  };
  const auto messages = logs.messages(kTarget);
  for (const auto& line : expected) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line << "\n" << logs.joined();
  }

  // An ALPN change on a session with a TLS record only replaces its ALPN.
  run(hooks_->on_alpn_changed(sid, "http/1.1"));
  EXPECT_EQ(session(sid)->tls->alpn, "http/1.1");
}

TEST_F(SessionHooksTest, UpstreamTimingPublishesTcpConnectedThenStoresTheTimesAndTheAnswer) {
  LogCapture logs;
  const std::string conn = accept();
  const std::string sid = start(start_info(conn));
  (void)drain();
  const DnsResult answer{"example.test", "192.0.2.1", 12, DnsSource::Rule};
  run(hooks_->on_upstream_timing(sid, 12, 30, answer));
  run(hooks_->on_tcp_connected(sid, 12, 30));
  const auto events = drain();
  ASSERT_EQ(types(events), (std::vector<std::string_view>{"TcpConnected", "TcpConnected"}));
  for (std::size_t n : {1u, 2u}) {
    const auto tcp = find<ev::TcpConnected>(events, n);
    EXPECT_EQ(tcp->dns_ms, 12u);
    EXPECT_EQ(tcp->connect_duration_ms, 30u);
  }
  EXPECT_EQ(session(sid)->dns, answer);
  EXPECT_EQ(session(sid)->timing_collector->stage(TimingStage::Dns).duration_ms, 12u);
  EXPECT_EQ(session(sid)->timing_collector->stage(TimingStage::Tcp).duration_ms, 30u);
  EXPECT_TRUE(logs.contains(fmt::format("INFO {}: [Timing] Session {} upstream timing: dns=12ms tcp=30ms", kTarget, sid)));

  // No answer this time: the earlier one stays.
  run(hooks_->on_upstream_timing(sid, 1, 2, std::nullopt));
  EXPECT_EQ(session(sid)->dns, answer);
}

TEST_F(SessionHooksTest, DataTransferredAddsToTheTotalsEvenForAnUnknownSession) {
  run(hooks_->on_data_transferred("SESunknown", 100, 2000));
  const auto events = drain();
  ASSERT_EQ(types(events), std::vector<std::string_view>{"DataTransferred"});
  EXPECT_EQ(find<ev::DataTransferred>(events)->bytes_received, 2000u);
  const auto totals = metrics_->snapshot();
  EXPECT_EQ(totals.total_bytes_sent, 100u);
  EXPECT_EQ(totals.total_bytes_received, 2000u);
}

TEST_F(SessionHooksTest, ServerConnectedWritesAddressesInTheirUsualForm) {
  struct Case {
    SocketAddr server;
    std::optional<SocketAddr> proxy;
    const char* server_text;
    std::optional<std::string> proxy_text;
    const char* proxy_log;
  };
  const Case cases[] = {
      {{"2001:db8::1", 443}, std::nullopt, "[2001:db8::1]:443", std::nullopt, "None"},
      {{"192.0.2.10", 80}, SocketAddr{"127.0.0.1", 3128}, "192.0.2.10:80", "127.0.0.1:3128", "Some(127.0.0.1:3128)"},
  };
  const std::string conn = accept();
  const std::string sid = start(start_info(conn));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_text);
    (void)drain();
    LogCapture logs;
    SocketAddr server = c.server;
    std::optional<SocketAddr> proxy = c.proxy;
    run(hooks_->on_server_connected(sid, std::move(server), std::move(proxy)));
    const auto events = drain();
    const auto connected = find<ev::ServerConnected>(events);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->server_addr, c.server);
    EXPECT_EQ(connected->downstream_proxy_addr, c.proxy);
    ASSERT_TRUE(session(sid)->server_addr);
    EXPECT_EQ(session(sid)->server_addr->to_string(), c.server_text);
    EXPECT_EQ(session(sid)->downstream_proxy_addr.transform([](const HostAddr& a) { return a.to_string(); }),
              c.proxy_text);
    EXPECT_TRUE(logs.contains(fmt::format("DEBUG {}: [Connection] Session {} server connected: server={}, "
                                          "downstream_proxy={}",
                                          kTarget, sid, c.server_text, c.proxy_log)))
        << logs.joined();
  }
}

TEST_F(SessionHooksTest, TlsFailureWarnsAndMarksTheSession) {
  LogCapture logs;
  const std::string conn = accept();
  const std::string sid = start(start_info(conn));
  run(hooks_->on_tls_handshake_failed(sid, "unknown ca"));
  EXPECT_TRUE(logs.contains(fmt::format("WARNING {}: TLS handshake failed for session {}: unknown ca", kTarget, sid)));
  EXPECT_TRUE(session(sid)->error);
  EXPECT_EQ(session(sid)->error_msg, "unknown ca");
  EXPECT_TRUE(find<ev::TlsHandshakeFailed>(drain()));
}

// ---- completion ---------------------------------------------------------------------

// A session as the aggregator leaves it after its start.
SessionData started_session() {
  SessionData s;
  s.session_id = "SES1";
  s.connection_id = "CON1";
  s.protocol = "HTTP";
  s.timing_collector.emplace();
  return s;
}

TEST(ApplyCompletion, MergesInTheDocumentedOrder) {
  struct Case {
    const char* name;
    std::function<void(SessionData&)> before;
    std::function<void(SessionCompleteInfo&)> completion;
    std::function<void(const SessionData&)> check;
  };
  const std::string abort_text = breakpoint::breakpoint_abort_response_error();
  const Case cases[] = {
      {"blank method falls to the request's",
       [](SessionData& s) {
         s.request.emplace();
         s.request->method = "POST";
       },
       [](SessionCompleteInfo& c) { c.method = "  \t"; },
       [](const SessionData& s) { EXPECT_EQ(s.method, "POST"); }},
      {"all method candidates blank keep the session's",
       [](SessionData& s) { s.method = " "; }, [](SessionCompleteInfo& c) { c.method = ""; },
       [](const SessionData& s) {
         EXPECT_EQ(s.method, " ");
         // The request record is made and takes the session's (blank) method.
         EXPECT_EQ(s.request->method, " ");
       }},
      {"domain from the URL without its port", [](SessionData&) {},
       [](SessionCompleteInfo& c) { c.url = "https://api.example.test:8443/v1?q=1"; },
       [](const SessionData& s) {
         EXPECT_EQ(s.domain, "api.example.test");
         EXPECT_EQ(s.request->url, "https://api.example.test:8443/v1?q=1");
       }},
      {"a non-blank domain stays", [](SessionData& s) { s.domain = "kept.test"; },
       [](SessionCompleteInfo& c) { c.url = "http://other.test/"; },
       [](const SessionData& s) { EXPECT_EQ(s.domain, "kept.test"); }},
      {"a response record with status 0 wins over the abort status",
       [](SessionData& s) { s.response.emplace(); },
       [](SessionCompleteInfo& c) { c.error_msg = "BP_ABORT_REQUEST|x"; },
       [](const SessionData& s) {
         EXPECT_EQ(s.status_code, 0);
         EXPECT_TRUE(s.error);
       }},
      {"an aborted request without any status gets 499",
       [](SessionData& s) { s.error_msg = "BP_ABORT_REQUEST|断点手动中止（request）"; }, [](SessionCompleteInfo&) {},
       [](const SessionData& s) {
         EXPECT_EQ(s.status_code, 499);
         EXPECT_TRUE(s.error);
         EXPECT_EQ(s.error_msg, "BP_ABORT_REQUEST|断点手动中止（request）");
         EXPECT_FALSE(s.response_cancelled);
         EXPECT_EQ(s.response->status_code, 499);
       }},
      {"the abort header marks the session aborted with the response text",
       [](SessionData& s) {
         s.response.emplace();
         s.response->status_code = 499;
         s.response->headers.emplace_back("X-Vantrel-Breakpoint-Abort", "RESPONSE");
       },
       [](SessionCompleteInfo& c) { c.error_msg = "relay ended"; },
       [&abort_text](const SessionData& s) {
         EXPECT_TRUE(s.error);
         EXPECT_EQ(s.error_msg, abort_text);
         EXPECT_TRUE(s.response_cancelled);
         EXPECT_EQ(s.response->response_cancelled, true);
         EXPECT_EQ(s.status_code, 499);
       }},
      {"the abort header keeps a marker text of the completion",
       [](SessionData& s) {
         s.response.emplace();
         s.response->headers.emplace_back("x-vantrel-breakpoint-abort", "response");
       },
       [](SessionCompleteInfo& c) { c.error_msg = "BP_ABORT_RESPONSE|own text"; },
       [](const SessionData& s) { EXPECT_EQ(s.error_msg, "BP_ABORT_RESPONSE|own text"); }},
      {"error false clears an earlier error", [](SessionData& s) { s.error = true; },
       [](SessionCompleteInfo& c) { c.error = false; }, [](const SessionData& s) { EXPECT_FALSE(s.error); }},
      {"parent, stream and resource type follow the completion",
       [](SessionData& s) {
         s.parent_session_id = "SESparent";
         s.stream_id = 3;
         s.resource_type = "json";
         s.client_ip = "127.0.0.1";
       },
       [](SessionCompleteInfo& c) { c.client_ip = ""; },
       [](const SessionData& s) {
         EXPECT_EQ(s.parent_session_id, std::nullopt);
         EXPECT_EQ(s.stream_id, std::nullopt);
         EXPECT_EQ(s.resource_type, std::nullopt);
         EXPECT_EQ(s.client_ip, "");
         EXPECT_EQ(s.completed_at, 1000u);
       }},
      {"headers, cookies, message and bodies reach both records", [](SessionData&) {},
       [](SessionCompleteInfo& c) {
         c.request_headers.emplace();
         c.request_headers->emplace_back("Accept", "*/*");
         c.response_headers.emplace();
         c.response_headers->emplace_back("Server", "t");
         c.status_message = "";
         c.set_cookies = std::vector<std::string>{"a=1"};
         c.request_body_storage = BodyStorage{body_storage::None{}};
         c.response_body_storage = BodyStorage{body_storage::File{"/cache/x.body"}};
         c.response_body_size = 9;
       },
       [](const SessionData& s) {
         EXPECT_EQ(s.request->headers, (HeaderMap{{"Accept", "*/*"}}));
         EXPECT_EQ(s.response->headers, (HeaderMap{{"Server", "t"}}));
         EXPECT_EQ(s.status_message, "");
         EXPECT_EQ(s.response->status_message, "");
         EXPECT_EQ(s.set_cookies, std::vector<std::string>{"a=1"});
         EXPECT_EQ(s.response->set_cookies, std::vector<std::string>{"a=1"});
         EXPECT_EQ(s.request->body_storage, "none");
         EXPECT_EQ(s.response->body_storage, "/cache/x.body");
         EXPECT_EQ(s.request_body, BodyStorage{});
         EXPECT_EQ(s.response_body, (BodyStorage{body_storage::File{"/cache/x.body"}}));
         EXPECT_EQ(s.response->body_size, 9u);
       }},
      {"the engine's account of a body is where it lies, an empty one in memory none",
       [](SessionData& s) {
         s.request.emplace();
         s.request->body = Bytes{'u', 'p'};
         s.request->body_storage = "memory";
       },
       [](SessionCompleteInfo& c) {
         c.request_body_storage = BodyStorage{body_storage::Memory{{'u', 'p'}}};
         c.response_body_storage = BodyStorage{body_storage::Memory{}};
       },
       [](const SessionData& s) {
         EXPECT_EQ(s.request_body, (BodyStorage{body_storage::Memory{{'u', 'p'}}}));
         EXPECT_EQ(s.request->body_storage, "memory");
         // The live event still shows the reported bytes.
         EXPECT_EQ(s.request->body, (Bytes{'u', 'p'}));
         EXPECT_EQ(s.response_body, BodyStorage{});
         EXPECT_EQ(s.response->body_storage, "memory");
       }},
      {"without an account the report stands",
       [](SessionData& s) {
         s.request.emplace();
         s.request->body = Bytes{'u', 'p'};
         s.request->body_storage = "memory";
         s.response.emplace();
         s.response->body_storage = "1700000000_x.body";
       },
       [](SessionCompleteInfo&) {},
       [](const SessionData& s) {
         EXPECT_EQ(s.request_body, (BodyStorage{body_storage::Memory{{'u', 'p'}}}));
         EXPECT_EQ(s.request->body, (Bytes{'u', 'p'}));
         EXPECT_EQ(s.response_body, (BodyStorage{body_storage::File{"1700000000_x.body"}}));
         EXPECT_EQ(s.response->body_storage, "1700000000_x.body");
       }},
      {"destinations are read from their texts",
       [](SessionData& s) { s.server_addr = HostAddr{"192.0.2.1", 443}; },
       [](SessionCompleteInfo& c) {
         c.server_addr = "example.test:8443";
         c.downstream_proxy_addr = "[::1]:3128";
       },
       [](const SessionData& s) {
         EXPECT_EQ(s.server_addr, (HostAddr{"example.test", 8443}));
         EXPECT_EQ(s.downstream_proxy_addr, (HostAddr{"::1", 3128}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s = started_session();
    c.before(s);
    SessionCompleteInfo completion;
    c.completion(completion);
    apply_completion(s, std::move(completion), 1000, CompletionTimes{});
    c.check(s);
  }
}

TEST(ApplyCompletion, FreezesTheTimerWithTheBestTotal) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> duration_ms;
    CompletionTimes times;
    std::optional<std::uint64_t> total;  // none: the time elapsed, whatever it is
  };
  const Case cases[] = {
      {"the completion's duration", 250, {4, 0, 0, 90}, 250},
      {"a zero duration falls to the timing's total", 0, {4, 0, 0, 90}, 90},
      {"neither: the time elapsed", 0, {4, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s = started_session();
    SessionCompleteInfo completion;
    completion.duration_ms = c.duration_ms;
    apply_completion(s, std::move(completion), 1000, c.times);
    ASSERT_TRUE(s.timing_detail);
    EXPECT_EQ(s.timing_detail->dns_ms, 4u);
    ASSERT_TRUE(s.timing_detail->total_ms);
    if (c.total) EXPECT_EQ(s.timing_detail->total_ms, *c.total);
  }
  SessionData bare;
  apply_completion(bare, SessionCompleteInfo{}, 1000, CompletionTimes{1, 2, 3, 4});
  EXPECT_EQ(bare.timing_detail, std::nullopt);
}

// A tunnel's session stays recorded once written (a later session may name
// it): a second completion is published and counted, and not written again.
// Any other written session has left the store, so a second completion finds
// nothing, as for an unknown session.
TEST_F(SessionHooksTest, ACompletedSessionIsPersistedOnceAndASecondCompletionCountsOnlyForATunnel) {
  struct Case {
    const char* protocol;
    std::size_t events;  // accepted, started and the completions
    std::uint64_t counted;
    std::size_t skip_lines;
  };
  const Case cases[] = {{"CONNECT", 4, 2, 1}, {"HTTP", 3, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::size_t saves = sessions_->calls(SessionOp::SaveSession);
    LogCapture logs;
    const std::string conn = accept();
    const std::string sid = start(start_info(conn, std::nullopt, c.protocol));
    EXPECT_TRUE(complete(sid));
    const auto again = complete(sid);
    EXPECT_EQ(static_cast<bool>(again), c.skip_lines == 1);
    EXPECT_EQ(types(drain()).size(), c.events);
    EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), saves + 1);
    EXPECT_EQ(label_count(c.protocol), c.counted);
    EXPECT_EQ(logs.count_containing(fmt::format(
                  "DEBUG {}: [Persist] on_session_completed: session {} already persisted, skipping", kTarget, sid)),
              c.skip_lines)
        << logs.joined();
  }
}

TEST_F(SessionHooksTest, AFailedWriteLeavesTheSessionUnsavedAndTheCloseWritesItAgain) {
  const std::string conn = accept();
  const std::string sid = start(start_info(conn));
  sessions_->fail_next(SessionOp::SaveSession, utils::ProxyError::database_error("Failed to save session: locked"));
  const auto record = complete(sid);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->completed_at);
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 1u);
  EXPECT_FALSE(sessions_->written(sid));
  // Whole again, and kept for the close.
  ASSERT_TRUE(session(sid));
  EXPECT_FALSE(session(sid)->persisted);
  EXPECT_TRUE(session(sid)->request);

  close(conn);
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 2u);
  ASSERT_TRUE(sessions_->written(sid));
  EXPECT_EQ(sessions_->written(sid)->completed_at, record->completed_at);
}

TEST_F(SessionHooksTest, CloseWritesTheUnsavedSessionsAndSkipsTheSavedOne) {
  const std::string conn = accept();
  // A tunnel's: written, it stays recorded until the close.
  const std::string saved = start(start_info(conn, std::nullopt, "CONNECT"));
  const std::string open = start(start_info(conn));
  SessionStartInfo bare = start_info(conn);
  bare.method.reset();
  bare.url.reset();
  const std::string unnamed = start(std::move(bare));
  (void)complete(saved);
  ASSERT_EQ(sessions_->calls(SessionOp::SaveSession), 1u);
  // Never completed: its row keeps the body as reported.
  RequestInfo request;
  request.method = "GET";
  request.url = "http://example.test/a";
  request.body = Bytes{'u', 'p'};
  request.body_storage = "memory";
  run(hooks_->on_request_received(open, std::move(request)));

  LogCapture logs;
  close(conn, CloseReason{close_reason::Error{{"boom"}}});
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 3u);
  ASSERT_TRUE(sessions_->written(open));
  EXPECT_EQ(sessions_->written(open)->request_body, (BodyStorage{body_storage::Memory{{'u', 'p'}}}));
  EXPECT_TRUE(sessions_->written(unnamed));

  const auto messages = logs.messages(kTarget);
  const std::vector<std::string> expected = {
      fmt::format("Connection closed: {} (reason: Error(\"boom\"))", conn),
      fmt::format("Persisting connection {} with 3 sessions", conn),
      fmt::format("[Persist] About to persist 3 sessions for connection {}", conn),
      fmt::format("[Persist] Skipping session {} - already persisted", saved),
      fmt::format("[Persist] Persisting session {} | method=Some(\"GET\") url=Some(\"http://example.test/a\")", open),
      fmt::format("[Persist] Persisting session {} | method=None url=None", unnamed),
  };
  for (const auto& line : expected) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line << "\n" << logs.joined();
  }
  // The close was published with its reason text, and the close row carries the time.
  const auto closed = find<ev::ConnectionClosed>(drain());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason_message, "Error: boom");
  const auto rows = connections_->saved();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].closed_at);
}

// At exit the connections still open are written as closed, with the
// sessions they carried that were not written yet; the store is left empty,
// so a close reported afterwards finds nothing to write twice.
TEST_F(SessionHooksTest, AtExitOpenConnectionsAreWrittenWithTheirUnsavedSessions) {
  const std::string first = accept();
  const std::string second = accept({"::1", 50001});
  const std::string saved = start(start_info(first));
  const std::string running = start(start_info(first));
  const std::string other = start(start_info(second));
  (void)complete(saved);
  ASSERT_EQ(sessions_->calls(SessionOp::SaveSession), 1u);

  run(hooks_->persist_open_connections());
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 3u);
  EXPECT_TRUE(sessions_->written(running));
  EXPECT_TRUE(sessions_->written(other));
  EXPECT_EQ(hooks_->data_store()->connection_count(), 0u);
  std::size_t closed_rows = 0;
  for (const auto& row : connections_->saved()) closed_rows += row.closed_at.has_value();
  EXPECT_EQ(closed_rows, 2u);

  close(first);
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 3u);
}

TEST_F(SessionHooksTest, ClosingAnUnknownConnectionWarnsAndPersistsNothing) {
  const std::string conn = accept();
  close(conn);
  (void)drain();
  LogCapture logs;
  close(conn);
  EXPECT_EQ(types(drain()), std::vector<std::string_view>{"ConnectionClosed"});
  EXPECT_TRUE(logs.contains(fmt::format("WARNING {}: No aggregated data found for connection {}", kTarget, conn)));
  EXPECT_EQ(connections_->saved().size(), 2u);  // the accept and the first close
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 0u);
}

TEST_F(SessionHooksTest, CompletingAnUnknownSessionReturnsNothing) {
  EXPECT_EQ(complete("SESnowhere"), nullptr);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 0u);
  EXPECT_TRUE(metrics_->snapshot().protocol_counts.empty());
}

TEST_F(SessionHooksTest, ASessionWithoutTimerPublishesZeroTimingAndStaysUnsaved) {
  const std::string conn = accept();
  SessionData bare;
  bare.session_id = "SESbare";
  bare.connection_id = conn;
  bare.protocol = "HTTP";
  hooks_->data_store()->insert_session(conn, "SESbare", std::move(bare));
  (void)drain();
  (void)complete("SESbare");
  const auto completed = find<ev::SessionCompleted>(drain());
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->timing, Timing{});
  EXPECT_EQ(completed->timing_detail, nullptr);
  // The writer refuses a session without its timer: nothing is marked saved.
  EXPECT_FALSE(session("SESbare")->persisted);
}

// A writer that writes each row into the fakes as it is queued, in order, or,
// while `full`, takes nothing and keeps the wake it is given.
class InlineWriter final : public StorageWriter {
 public:
  InlineWriter(std::shared_ptr<FakeSessionStorage> sessions, std::shared_ptr<RecordingConnections> connections)
      : sessions_(std::move(sessions)), connections_(std::move(connections)) {}

  bool queue_session(std::shared_ptr<const SessionData>& session, WriteOutcome& done, WriterWake& room) override {
    if (!take(room)) return false;
    done(sessions_->save_session(*session));
    session.reset();
    return true;
  }
  bool queue_connection(Connection& connection, WriteOutcome& done, WriterWake& room) override {
    if (!take(room)) return false;
    done(connections_->save_connection(connection));
    return true;
  }
  void queue_flush(WriterWake done) override { done(); }

  void fill() {
    std::lock_guard lock(mutex_);
    full_ = true;
  }
  // Makes room and wakes whoever waits for it.
  void drain() {
    std::vector<WriterWake> woken;
    {
      std::lock_guard lock(mutex_);
      full_ = false;
      woken.swap(waiting_);
    }
    for (auto& wake : woken) wake();
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  bool take(WriterWake& room) {
    std::lock_guard lock(mutex_);
    if (!full_) return true;
    if (room) waiting_.push_back(std::move(room));
    return false;
  }

  std::shared_ptr<FakeSessionStorage> sessions_;
  std::shared_ptr<RecordingConnections> connections_;
  std::mutex mutex_;
  bool full_ = false;
  std::vector<WriterWake> waiting_;
};

class SessionHooksWriterTest : public SessionHooksTest {
 protected:
  SessionHooksWriterTest() {
    auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(512);
    receiver_.emplace(std::move(rx));
    PersistenceHook hook = with_event_sender(PersistenceHook{sessions_, connections_, std::nullopt, true, writer_}, tx);
    hooks_ = SessionHooks::create(tx, std::make_shared<const PersistenceHook>(std::move(hook)), metrics_);
  }
  std::shared_ptr<InlineWriter> writer_ = std::make_shared<InlineWriter>(sessions_, connections_);
};

// A tunnel's row is written as it stands once its handshake answer is out,
// and the session stays unwritten: its completion writes the row again,
// whole, and a tunnel that is never completed is written again at the close.
TEST_F(SessionHooksWriterTest, AnAnsweredTunnelIsWrittenAsItStandsAndAgainWhenItEnds) {
  const std::string conn = accept();
  const std::string relayed = start(start_info(conn, std::nullopt, "CONNECT"));
  const std::string decrypted = start(start_info(conn, std::nullopt, "CONNECT"));
  ResponseInfo established;
  established.status_code = 200;
  established.status_message = "Connection Established";
  run(hooks_->on_response_received(relayed, std::move(established)));
  run(hooks_->on_session_answered(relayed));
  run(hooks_->on_session_answered(decrypted));
  run(hooks_->settle_writes());
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 2u);
  ASSERT_TRUE(sessions_->written(relayed));
  EXPECT_EQ(sessions_->written(relayed)->status_code, std::optional<std::uint16_t>(200));
  EXPECT_FALSE(sessions_->written(relayed)->completed_at);
  ASSERT_TRUE(sessions_->written(decrypted));
  EXPECT_FALSE(sessions_->written(decrypted)->status_code);
  EXPECT_FALSE(session(relayed)->persisted);

  SessionCompleteInfo done;
  done.status_code = 200;
  done.response_body_size = 42;
  (void)complete(relayed, std::move(done));
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 3u);
  EXPECT_TRUE(sessions_->written(relayed)->completed_at);
  EXPECT_EQ(sessions_->written(relayed)->response->body_size, std::optional<std::uint64_t>(42));
  // Once completed, nothing is written for it again.
  run(hooks_->on_session_answered(relayed));
  close(conn);
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 4u);
  EXPECT_TRUE(sessions_->written(decrypted));
}

// The close of a `Connection: close` exchange follows its completion at once:
// the session is handed to the writer once, by the completion.
TEST_F(SessionHooksWriterTest, ASessionClosedRightAfterItsCompletionIsWrittenOnce) {
  for (int i = 0; i < 50; ++i) {
    const std::string conn = accept();
    const std::string sid = start(start_info(conn));
    run(hooks_->on_session_completed(sid, SessionCompleteInfo{}, Timing{}));
    run(hooks_->on_connection_closed(conn, CloseReason{close_reason::Normal{}}));
  }
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 50u);
  EXPECT_EQ(sessions_->size(), 50u);
}

// With the writer the finished exchange moves out of the store into the one
// snapshot the event and the row are made from: both carry it whole, while the
// store keeps a tunnel's session as written, with what later sessions inherit.
TEST_F(SessionHooksWriterTest, TheFinishedExchangeLeavesTheStoreForTheEventAndTheRow) {
  const std::string conn = accept();
  const std::string sid = start(start_info(conn, std::nullopt, "CONNECT"));
  run(hooks_->on_server_connected(sid, SocketAddr{"127.0.0.1", 8080}, std::nullopt));
  RequestInfo request;
  request.method = "POST";
  request.url = "http://example.test/a";
  request.headers.emplace_back("User-Agent", "curl/8");
  request.body = std::vector<std::uint8_t>{'u', 'p'};
  request.body_storage = "memory";
  run(hooks_->on_request_received(sid, request));
  ResponseInfo response;
  response.status_code = 201;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = std::vector<std::uint8_t>{'h', 'i'};
  response.body_storage = "memory";
  run(hooks_->on_response_received(sid, response));
  std::vector<rules::MatchedRule> rules{{"r1", "Rule one", {"domain: example.test"}, "forward"}};
  run(hooks_->on_rules_matched(sid, std::move(rules)));
  (void)drain();

  SessionCompleteInfo done;
  done.set_cookies = std::vector<std::string>{"a=1"};
  (void)complete(sid, std::move(done));

  const auto completed = find<ev::SessionCompleted>(drain());
  ASSERT_TRUE(completed);
  ASSERT_TRUE(completed->request && completed->response);
  EXPECT_EQ(completed->request->headers, request.headers);
  EXPECT_EQ(completed->response->body, response.body);
  EXPECT_EQ(completed->response->set_cookies, (std::vector<std::string>{"a=1"}));
  EXPECT_EQ(completed->matched_rules.size(), 1u);
  // Both parts are held by one owner, the finished session's snapshot, not copied out of it.
  EXPECT_FALSE(completed->request.owner_before(completed->response));
  EXPECT_FALSE(completed->response.owner_before(completed->request));

  // The row's session: the snapshot itself, the bodies as reported.
  const auto row = sessions_->written(sid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->request_body, (BodyStorage{body_storage::Memory{{'u', 'p'}}}));
  EXPECT_EQ(row->response_body, (BodyStorage{body_storage::Memory{{'h', 'i'}}}));
  EXPECT_EQ(row->user_agent, "curl/8");
  EXPECT_EQ(row->set_cookies, (std::vector<std::string>{"a=1"}));
  EXPECT_EQ(row->matched_rules.size(), 1u);
  EXPECT_EQ(row->server_addr, (HostAddr{"127.0.0.1", 8080}));

  const auto kept = session(sid);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->persisted);
  EXPECT_FALSE(kept->request || kept->response || kept->set_cookies);
  EXPECT_TRUE(kept->matched_rules.empty());
  EXPECT_EQ(kept->server_addr, (HostAddr{"127.0.0.1", 8080}));
  EXPECT_EQ(kept->response_body, BodyStorage{});
  EXPECT_EQ(kept->status_code, 201);
  EXPECT_TRUE(kept->timing_collector);

  close(conn);
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 1u);
}

TEST_F(SessionHooksWriterTest, AFailedWriteIsLoggedAndNotWrittenAgainAtTheClose) {
  LogCapture logs;
  const std::string conn = accept();
  const std::string sid = start(start_info(conn));
  sessions_->fail_next(SessionOp::SaveSession, utils::ProxyError::database_error("Failed to save session: full"));
  (void)complete(sid);
  close(conn);
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 1u);
  EXPECT_TRUE(logs.contains(fmt::format("ERROR vantrel_core::layer::hooks::persistence: Failed to persist session "
                                        "{}: Database error: Failed to save session: full",
                                        sid)))
      << logs.joined();
}

// A full writer queue holds the completion back (the connection's next
// request waits), never a thread; the row goes once there is room.
TEST_F(SessionHooksWriterTest, AFullWriterQueueHoldsTheCompletionUntilThereIsRoom) {
  const std::string conn = accept();
  const std::string sid = start(start_info(conn));
  writer_->fill();
  // Named: the completion reads them after this statement, on the runtime.
  const Timing timing{};
  auto completion =
      asio::co_spawn(runtime_.executor(), hooks_->on_session_completed(sid, SessionCompleteInfo{}, timing),
                     asio::use_future);
  // Bounded: the completion reaches the writer at once and parks there.
  for (int i = 0; i < 10'000 && writer_->waiting() == 0; ++i) std::this_thread::yield();
  ASSERT_EQ(writer_->waiting(), 1u);
  EXPECT_EQ(completion.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 0u);
  writer_->drain();
  EXPECT_EQ(completion.get()->session_id, sid);
  EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), 1u);
  EXPECT_FALSE(session(sid));
}

// A connection kept alive for thousands of exchanges keeps no record of the
// ones already written: only a tunnel's session, which its later sessions
// name as their parent and inherit from, stays until the close.
TEST_F(SessionHooksWriterTest, ALongKeepAliveConnectionsRecordStaysBounded) {
  struct Case {
    const char* name;
    bool tunnel;
    bool writes;
    std::size_t kept;
  };
  const Case cases[] = {{"plain requests", false, true, 0},
                        {"requests inside an intercepted tunnel", true, true, 1},
                        {"plain requests with writes off", false, false, 0}};
  constexpr int kExchanges = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.writes) {
      PersistenceHook hook{sessions_, connections_, std::nullopt, false, writer_};
      hooks_ = SessionHooks::create(*hooks_->persistence()->event_sender,
                                    std::make_shared<const PersistenceHook>(std::move(hook)), metrics_);
    }
    const std::size_t saves = sessions_->calls(SessionOp::SaveSession);
    const std::string conn = accept();
    std::optional<std::string> parent;
    if (c.tunnel) {
      parent = start(start_info(conn, std::nullopt, "CONNECT"));
      TlsInfo tls;
      tls.sni = "example.test";
      run(hooks_->on_tls_handshake_complete(conn, *parent, std::move(tls)));
    }
    std::string last;
    for (int i = 0; i < kExchanges; ++i) {
      last = start(start_info(conn, parent, c.tunnel ? "HTTPS" : "HTTP"));
      RequestInfo request;
      request.method = "POST";
      request.url = "http://example.test/a";
      request.body = Bytes(512, 'x');
      request.body_storage = "memory";
      run(hooks_->on_request_received(last, std::move(request)));
      ResponseInfo response;
      response.status_code = 200;
      response.body = Bytes(1024, 'y');
      response.body_storage = "memory";
      run(hooks_->on_response_received(last, std::move(response)));
      SessionCompleteInfo done;
      done.status_code = 200;
      run(hooks_->on_session_completed(last, std::move(done), Timing{}));
      ASSERT_LE(hooks_->data_store()->connection_session_ids(conn).size(), c.kept);
    }
    (void)drain();
    if (!c.writes) {
      EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), saves);
      close(conn);
      continue;
    }
    EXPECT_EQ(sessions_->calls(SessionOp::SaveSession), saves + kExchanges);
    const auto row = sessions_->written(last);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->response_body, (BodyStorage{body_storage::Memory{Bytes(1024, 'y')}}));
    // The last one still inherited from the tunnel's session.
    EXPECT_EQ(row->tls.has_value(), c.tunnel);
    close(conn);
  }
}

// At exit a connection may still be waiting for its client's process: it is
// written as closed at once, without the process, and nothing waits for the
// lookup, whose late answer changes nothing.
TEST_F(SessionHooksWriterTest, AtExitAConnectionStillLookingUpItsProcessIsWrittenWithoutIt) {
  TempFolders folders;
  auto lookup = std::make_shared<platform::ProcessLookup>(folders);
  {
    auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(64);
    receiver_.emplace(std::move(rx));
    PersistenceHook hook = with_event_sender(PersistenceHook{sessions_, connections_, std::nullopt, true, writer_}, tx);
    hooks_ = SessionHooks::create(tx, std::make_shared<const PersistenceHook>(std::move(hook)), metrics_, lookup);
  }
  // Every blocking thread is held, so the lookup stays queued behind them.
  constexpr int kBlockingThreads = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_on_exit{release};
  std::latch holding(kBlockingThreads);
  for (int i = 0; i < kBlockingThreads; ++i) {
    asio::post(runtime_.blocking_pool(), [&holding, released] {
      holding.count_down();
      released.wait();
    });
  }
  holding.wait();

  asio::io_context io;
  auto [client, server] = test::tcp_pair(io);
  ConnectionAcceptInfo local{"TCP", "HTTP/1.1", to_socket_addr(client.local_endpoint()),
                             to_socket_addr(server.local_endpoint())};
  const std::string conn = run(hooks_->on_connection_accepted(std::move(local), Timing{}));
  // The accept's row and event wait for the process.
  EXPECT_TRUE(connections_->saved().empty());
  EXPECT_TRUE(drain().empty());

  run(hooks_->persist_open_connections());
  const auto rows = connections_->saved();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, conn);
  EXPECT_TRUE(rows[0].closed_at);
  EXPECT_EQ(rows[0].state, ConnectionState::Completed);
  EXPECT_FALSE(rows[0].client_process_info);
  EXPECT_EQ(hooks_->data_store()->connection_count(), 0u);
  EXPECT_EQ(lookup->stats().lookups, 0u);
  // A close reported afterwards finds nothing to write again.
  close(conn);
  EXPECT_EQ(connections_->saved().size(), 1u);
}

// Info lines carry the path, never the query or the user-info.
TEST_F(SessionHooksWriterTest, ThePersistLineShowsTheUrlWithoutQueryOrUserInfo) {
  const std::string conn = accept();
  SessionStartInfo info = start_info(conn);
  info.url = "http://user:secret@example.test/a/b?token=abc#frag";
  const std::string sid = start(std::move(info));
  LogCapture logs;
  close(conn);
  EXPECT_TRUE(logs.contains(fmt::format(
      "INFO {}: [Persist] Persisting session {} | method=Some(\"GET\") url=Some(\"http://example.test/a/b\")", kTarget,
      sid)))
      << logs.joined();
  EXPECT_EQ(logs.count_containing("secret"), 0u);
  EXPECT_EQ(logs.count_containing("token"), 0u);
  ASSERT_TRUE(sessions_->written(sid));
  EXPECT_EQ(sessions_->written(sid)->url, "http://user:secret@example.test/a/b?token=abc#frag");
}

}  // namespace
}  // namespace vantrel::core
