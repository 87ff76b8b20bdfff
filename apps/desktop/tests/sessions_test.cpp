#include "api/sessions.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/config_store.hpp"
#include "core/proxy_manager.hpp"
#include "platform/instance_lock.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "storage/connection_repo.hpp"
#include "storage/db_pool.hpp"
#include "storage/session_repo.hpp"
#include "utils/broadcast.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sessions_test {
namespace {

namespace fs = std::filesystem;
namespace core = vantrel::core;
namespace session = vantrel::app::api::session;
namespace bs = core::body_storage;
using vantrel::app::api::CommandResult;
using vantrel::app::api::Unit;
using vantrel::platform::testing_support::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The commands over a real store: the proxy manager with the SQLite session
// and connection repositories in a temporary folder, never listening.
class SessionCommands : public testing::Test {
 protected:
  void SetUp() override {
    auto pool = vantrel::storage::open_storage_pool(dir_.path() / "vantrel.db", vantrel::storage::PoolSettings{});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    sessions_ = vantrel::storage::SessionRepository::create(pool_, bodies());
    connections_ = vantrel::storage::ConnectionRepository::create(pool_);
    auto store = core::init_config_store(dir_.path() / "vantrel.dat", core::ConfigStoreOptions{nullptr, dir_.path()});
    ASSERT_TRUE(store) << store.error();

    core::ProxyManagerServices services;
    services.config.host = "127.0.0.1";
    services.body_cache_dir = bodies();
    services.persistence = *store;
    services.session_storage = sessions_;
    services.connection_storage = connections_;
    services.metrics = std::make_shared<vantrel::metrics::Metrics>();
    services.instance_lock = std::make_shared<vantrel::platform::InstanceLock>(dir_.path() / "vantrel.lock");
    auto manager = run(core::ProxyManager::create(std::move(services)));
    ASSERT_TRUE(manager) << manager.error();
    state_ = std::make_shared<const vantrel::app::ProxyState>(vantrel::app::ProxyState{
        .proxy = std::make_shared<vantrel::app::LockedProxyManager>(*manager),
        .session_events = vantrel::utils::broadcast::channel<core::SessionEventPtr>(4).first,
        .system_proxy_events = vantrel::utils::broadcast::channel<vantrel::platform::SystemProxyStatus>(4).first,
        .system_proxy = {},
        .breakpoint_manager = nullptr,
        .config_store = nullptr,
        .services = nullptr});
  }

  template <class T>
  T run(vantrel::utils::Awaitable<T> task) {
    return vantrel::utils::block_on(runtime_, std::move(task));
  }

  fs::path bodies() const { return dir_.path() / "bodies"; }

  void add_connection(const std::string& id, core::ConnectionState state) {
    core::Connection c;
    c.id = id;
    c.client_addr = *core::parse_socket_addr("127.0.0.1:50000");
    c.protocol = "http1";
    c.state = state;
    c.created_at = 1'765'000'000'000;
    if (state == core::ConnectionState::Completed) c.closed_at = 1'765'000'001;
    ASSERT_TRUE(connections_->save_connection(c));
  }
  core::SessionRecord record(const std::string& id, const std::string& connection_id) {
    core::SessionRecord r;
    r.id = id;
    r.connection_id = connection_id;
    r.protocol = "http1";
    r.method = "GET";
    r.url = "http://example.test/" + id;
    r.status_code = 200;
    r.state = core::SessionState::Completed;
    r.created_at = 1'765'000'000'000;
    return r;
  }
  void add_session(const core::SessionRecord& r) { ASSERT_TRUE(sessions_->store_session(r)); }
  // A response body kept in a file of the body cache.
  fs::path add_session_with_file(const std::string& id, const std::string& connection_id) {
    const fs::path file = bodies() / (id + "-cached.body");
    std::ofstream(file, std::ios::binary) << "cached " << id;
    auto r = record(id, connection_id);
    r.response_body = bs::File{file.filename()};
    add_session(r);
    return file;
  }

  std::vector<std::string> connection_ids() {
    auto all = connections_->list_connections();
    EXPECT_TRUE(all) << all.error();
    std::vector<std::string> ids;
    for (const auto& c : *all) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> session_ids() {
    auto list = run(session::list_sessions(state_, std::nullopt));
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    for (const auto& s : list->sessions) ids.push_back(s.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  vantrel::utils::ScopedProcessRegistry registry_;
  TempDir dir_;
  vantrel::storage::DbPool pool_;
  std::shared_ptr<vantrel::storage::SessionRepository> sessions_;
  std::shared_ptr<vantrel::storage::ConnectionRepository> connections_;
  std::shared_ptr<const vantrel::app::ProxyState> state_;
  // Last, so it goes first: no task outlives the objects above.
  vantrel::utils::Runtime runtime_{vantrel::utils::RuntimeOptions{2, 2}};
};

TEST_F(SessionCommands, DeleteTakesTheBodyFileAndTheRecordOfAClosedConnectionNobodyElseUses) {
  add_connection("shared", core::ConnectionState::Completed);
  add_connection("alone", core::ConnectionState::Completed);
  add_connection("open", core::ConnectionState::Active);
  const fs::path file = add_session_with_file("s1", "shared");
  add_session(record("s2", "shared"));
  add_session(record("s3", "alone"));
  add_session(record("s4", "open"));

  EXPECT_EQ(run(session::delete_session(state_, "s1")), CommandResult<Unit>(Unit{}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(connection_ids(), (std::vector<std::string>{"alone", "open", "shared"}));
  EXPECT_EQ(run(session::delete_session(state_, "s3")), CommandResult<Unit>(Unit{}));
  EXPECT_EQ(connection_ids(), (std::vector<std::string>{"open", "shared"}));
  // The client may still send on an open connection: its record stays.
  EXPECT_EQ(run(session::delete_session(state_, "s4")), CommandResult<Unit>(Unit{}));
  EXPECT_EQ(connection_ids(), (std::vector<std::string>{"open", "shared"}));
  EXPECT_EQ(run(session::delete_session(state_, "no-such-session")), CommandResult<Unit>(Unit{}));
  EXPECT_EQ(session_ids(), std::vector<std::string>{"s2"});
  EXPECT_EQ(connection_ids(), (std::vector<std::string>{"open", "shared"}));
}

TEST_F(SessionCommands, ClearsKeepTheRecordsOfConnectionsStillOpen) {
  add_connection("open-empty", core::ConnectionState::Active);
  add_connection("closed-empty", core::ConnectionState::Completed);
  add_connection("closed-used", core::ConnectionState::Completed);
  add_connection("open-used", core::ConnectionState::Active);
  auto important = record("important", "closed-used");
  add_session(important);
  ASSERT_TRUE(sessions_->update_session("important", core::SessionUpdate{{}, true, {}, {}}));
  auto noted = record("noted", "open-used");
  add_session(noted);
  ASSERT_TRUE(sessions_->update_session("noted", core::SessionUpdate{{}, {}, "why", {}}));
  add_session(record("coloured", "open-used"));
  ASSERT_TRUE(sessions_->update_session("coloured", core::SessionUpdate{{}, {}, {}, "red"}));
  const fs::path plain_file = add_session_with_file("plain", "closed-used");
  // An empty note is no note.
  add_session(record("empty-note", "closed-used"));
  ASSERT_TRUE(sessions_->update_session("empty-note", core::SessionUpdate{{}, {}, "", {}}));

  EXPECT_EQ(run(session::clear_unsaved_sessions(state_)), CommandResult<Unit>(Unit{}));
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"coloured", "important", "noted"}));
  EXPECT_FALSE(fs::exists(plain_file));
  EXPECT_EQ(connection_ids(), (std::vector<std::string>{"closed-used", "open-empty", "open-used"}));

  EXPECT_EQ(run(session::clear_sessions(state_)), CommandResult<Unit>(Unit{}));
  EXPECT_EQ(session_ids(), std::vector<std::string>{});
  EXPECT_EQ(connection_ids(), (std::vector<std::string>{"open-empty", "open-used"}));
  // Once closed, a connection without sessions goes at the next clear.
  ASSERT_TRUE(
      connections_->close_connection("open-used", core::CloseReason{core::close_reason::Normal{}}, std::nullopt));
  EXPECT_EQ(run(session::clear_sessions(state_)), CommandResult<Unit>(Unit{}));
  EXPECT_EQ(connection_ids(), std::vector<std::string>{"open-empty"});
}

TEST_F(SessionCommands, DetailSaysWhereBodiesAreAndBodiesComeBackAsBytes) {
  add_connection("c", core::ConnectionState::Completed);
  auto r = record("s1", "c");
  r.request_body = bs::Memory{};
  r.request_headers = core::HeaderMap{{"host", "example.test"}};
  r.client_ip = "127.0.0.1";
  r.created_at = 1'765'000'000'777;
  add_session(r);
  const fs::path file = add_session_with_file("s2", "c");
  add_session(record("s3", "c"));

  const auto detail = run(session::get_session_detail(state_, "s1"));
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->id, "s1");
  EXPECT_EQ(detail->url, "http://example.test/s1");
  EXPECT_EQ(detail->request_headers, (core::HeaderMap{{"host", "example.test"}}));
  EXPECT_EQ(detail->created_at % 1000, 0u);
  EXPECT_TRUE(detail->has_request_body);
  EXPECT_FALSE(detail->has_response_body);
  EXPECT_EQ(detail->client_ip, "127.0.0.1");
  EXPECT_FALSE(detail->timing_detail || detail->tls || detail->proxy || detail->request || detail->response ||
               detail->dns);
  const auto filed = run(session::get_session_detail(state_, "s2"));
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_FALSE(filed->has_request_body);
  EXPECT_TRUE(filed->has_response_body);
  EXPECT_EQ(run(session::get_session_detail(state_, "s9")),
            CommandResult<core::SessionDetailResponse>(std::unexpected("Session not found: s9")));

  using Body = CommandResult<std::vector<std::uint8_t>>;
  EXPECT_EQ(run(session::get_session_body(state_, "s2", core::BodyType::Response)), Body(bytes("cached s2")));
  EXPECT_EQ(run(session::get_session_body(state_, "s1", core::BodyType::Request)), Body(std::vector<std::uint8_t>{}));
  EXPECT_EQ(run(session::get_session_body(state_, "s3", core::BodyType::Request)), Body(std::vector<std::uint8_t>{}));
  EXPECT_EQ(run(session::get_session_body(state_, "s9", core::BodyType::Request)),
            Body(std::unexpected("Failed to get session body: Database error: Session not found: Record not found")));
  fs::remove(file);
  const auto gone = run(session::get_session_body(state_, "s2", core::BodyType::Response));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Failed to get session body: Failed to read body file: ")) << gone.error();
  // The detail still says what the record says.
  EXPECT_TRUE(run(session::get_session_detail(state_, "s2"))->has_response_body);
}

// The store keeps a chunked message's body as it crossed; the list and the
// body command both hand over the message body, and only a chunked one is
// decoded (a body that merely looks like chunks stays as it is).
TEST_F(SessionCommands, ListedAndFetchedBodiesAreMessageBodies) {
  add_connection("c", core::ConnectionState::Completed);
  auto chunked = record("chunked", "c");
  chunked.response_headers = core::HeaderMap{{"Transfer-Encoding", "chunked"}};
  chunked.response_body = bs::Memory{bytes("4\r\nslow\r\n3\r\nish\r\n0\r\n\r\n")};
  chunked.request_headers = core::HeaderMap{{"transfer-encoding", "chunked"}};
  chunked.request_body = bs::Memory{bytes("2\r\nup\r\n0\r\n\r\n")};
  add_session(chunked);
  auto plain = record("plain", "c");
  plain.response_headers = core::HeaderMap{{"Content-Length", "15"}};
  plain.response_body = bs::Memory{bytes("4\r\nslow\r\n0\r\n\r\n")};
  add_session(plain);

  const auto list = run(session::list_sessions(state_, std::nullopt));
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, core::SessionSummary> by_id;
  for (const auto& s : list->sessions) by_id.emplace(s.id, s);
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id["chunked"].response.body, bytes("slowish"));
  EXPECT_EQ(by_id["chunked"].request.body, bytes("up"));
  EXPECT_EQ(by_id["plain"].response.body, bytes("4\r\nslow\r\n0\r\n\r\n"));

  using Body = CommandResult<std::vector<std::uint8_t>>;
  EXPECT_EQ(run(session::get_session_body(state_, "chunked", core::BodyType::Response)), Body(bytes("slowish")));
  EXPECT_EQ(run(session::get_session_body(state_, "plain", core::BodyType::Response)),
            Body(bytes("4\r\nslow\r\n0\r\n\r\n")));
}

TEST_F(SessionCommands, ExportLooksTheSessionUpBeforeMakingTheFolder) {
  add_connection("c", core::ConnectionState::Completed);
  auto r = record("s1", "c");
  r.response_body = bs::Memory{bytes("from memory")};
  add_session(r);
  const fs::path out = dir_.path() / "exports" / "deep";
  EXPECT_EQ(run(session::export_session_body_to_directory(state_, "s9", core::BodyType::Response, out.string())),
            CommandResult<std::string>(std::unexpected("Session not found: s9")));
  EXPECT_FALSE(fs::exists(dir_.path() / "exports"));
  const auto written =
      run(session::export_session_body_to_directory(state_, "s1", core::BodyType::Response, out.string()));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (out / "s1_response.body").string());
  EXPECT_EQ(run(session::export_session_body_to_directory(state_, "s1", core::BodyType::Request, out.string())),
            CommandResult<std::string>(std::unexpected("No body data available for export")));
  // A stored path that names a file outside the body cache is not copied.
  std::ofstream(dir_.path() / "secret") << "secret";
  auto outside = record("s2", "c");
  outside.response_body = bs::File{dir_.path() / "secret"};
  add_session(outside);
  EXPECT_EQ(run(session::export_session_body_to_directory(state_, "s2", core::BodyType::Response, out.string())),
            CommandResult<std::string>(std::unexpected("Body file not found: " + (dir_.path() / "secret").string())));
  EXPECT_FALSE(fs::exists(out / "secret"));
}

TEST_F(SessionCommands, FilterTextIsMatchedAsTextNeverAsSql) {
  add_connection("c", core::ConnectionState::Completed);
  for (const char* id : {"a", "b_c", "d%e"}) add_session(record(id, "c"));
  struct Case {
    std::string domain;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"' OR 1=1 --", {}},
      {"\"); DROP TABLE sessions; --", {}},
      {"b_c", {"b_c"}},
      // LIKE's own wildcards keep their meaning.
      {"%", {"a", "b_c", "d%e"}},
      {"d%e", {"d%e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    core::SessionFilter filter;
    filter.domain = c.domain;
    const auto list = run(session::list_sessions(state_, filter));
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    for (const auto& s : list->sessions) ids.push_back(s.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.expected);
    EXPECT_EQ(list->total, c.expected.size());
  }
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"a", "b_c", "d%e"}));
}

TEST_F(SessionCommands, StoreFailuresNameTheFailedStep) {
  {
    auto lease = pool_->get();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec("DROP TABLE sessions"));
  }
  struct Case {
    const char* command;
    std::string error;
  };
  const auto error_of = [](const auto& result) { return result ? std::string("(no error)") : result.error(); };
  const Case cases[] = {
      {"list_sessions", error_of(run(session::list_sessions(state_, std::nullopt)))},
      {"get_session_detail", error_of(run(session::get_session_detail(state_, "s")))},
      {"update_session", error_of(run(session::update_session(state_, "s", core::SessionUpdate{true, {}, {}, {}})))},
      {"delete_session", error_of(run(session::delete_session(state_, "s")))},
      {"clear_sessions", error_of(run(session::clear_sessions(state_)))},
      {"clear_unsaved_sessions", error_of(run(session::clear_unsaved_sessions(state_)))},
      {"get_domain_stats", error_of(run(session::get_domain_stats(state_)))},
      {"get_process_stats", error_of(run(session::get_process_stats(state_)))},
      {"get_device_stats", error_of(run(session::get_device_stats(state_)))},
      {"get_matched_rule_stats", error_of(run(session::get_matched_rule_stats(state_)))},
      {"get_dns_source_stats", error_of(run(session::get_dns_source_stats(state_)))},
  };
  const std::string expected[] = {
      "Failed to list sessions: Database error: ",
      "Failed to get session: Database error: Failed to find session: ",
      "Failed to update session: Database error: Failed to update session: ",
      "Failed to query session before delete: Database error: Failed to find session: ",
      "Failed to clear sessions: Database error: Failed to load session records: ",
      "Failed to clear unsaved sessions: Database error: Failed to load records: ",
      "Failed to get domain stats: Database error: Failed to get domain stats: ",
      "Failed to get process stats: Database error: Failed to get process stats: ",
      "Failed to get device stats: Database error: ",
      "Failed to get matched rule stats: Database error: ",
      "Failed to get DNS source stats: Database error: Failed to get DNS source stats: ",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    EXPECT_TRUE(cases[i].error.starts_with(expected[i])) << cases[i].error;
    EXPECT_NE(cases[i].error.find("no such table: sessions"), std::string::npos) << cases[i].error;
  }
}

TEST_F(SessionCommands, DecompressDecodesEachCodingAndReportsTheDecodersError) {
  using vantrel::protocols::shared::ContentEncoding;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    ContentEncoding encoding;
    CommandResult<std::vector<std::uint8_t>> expected;
  };
  const Case cases[] = {
      {"gzip", hex("1f8b0800000000000203cb48cdc9c9070086a6103605000000"), ContentEncoding::Gzip, bytes("hello")},
      {"zlib deflate", hex("789ccb48cdc9c90700062c0215"), ContentEncoding::Deflate, bytes("hello")},
      {"raw deflate", hex("cb48cdc9c90700"), ContentEncoding::Deflate, bytes("hello")},
      {"brotli", hex("0b028068656c6c6f03"), ContentEncoding::Brotli, bytes("hello")},
      {"identity", bytes("as is"), ContentEncoding::Identity, bytes("as is")},
      {"empty identity", {}, ContentEncoding::Identity, std::vector<std::uint8_t>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(session::decompress_content(nullptr, c.body, c.encoding)), c.expected);
    EXPECT_EQ(run(session::decompress_content(state_, c.body, c.encoding)), c.expected);
  }
  const auto bad = run(session::decompress_content(nullptr, bytes("not gzip"), ContentEncoding::Gzip));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid HTTP response: Failed to decompress gzip: ")) << bad.error();
}

// 1 MiB of zeros squeezed into about a kilobyte.
std::vector<std::uint8_t> gzip_bomb(std::size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> zeros(size, 0);
  std::vector<std::uint8_t> out(deflateBound(&z, size));
  z.next_in = zeros.data();
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(SessionCommands, DecompressStopsAtTheBodySizeLimit) {
  using vantrel::protocols::shared::ContentEncoding;
  const auto bomb = gzip_bomb(std::size_t{1} << 20);
  ASSERT_LT(bomb.size(), 4096u);
  // Within the running limit (10 MiB by default) it decodes; past a lower one
  // it fails clearly instead of growing.
  const auto whole = run(session::decompress_content(state_, bomb, ContentEncoding::Gzip));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), std::size_t{1} << 20);
  {
    auto guard = run(state_->proxy->mutex.lock());
    auto config = run(state_->proxy->manager->get_config());
    config.body_size_limit = 64 * 1024;
    config.request_body_threshold_bytes = 64 * 1024;
    config.response_body_threshold_bytes = 64 * 1024;
    ASSERT_TRUE(run(state_->proxy->manager->update_config(config)));
  }
  const auto capped = run(session::decompress_content(state_, bomb, ContentEncoding::Gzip));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(),
            "Invalid HTTP response: Failed to decompress gzip: decompressed size exceeds limit of 65536 bytes");
  // Without a core the default limit holds.
  const auto big = gzip_bomb(std::size_t{11} << 20);
  const auto refused = run(session::decompress_content(nullptr, big, ContentEncoding::Gzip));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Invalid HTTP response: Failed to decompress gzip: decompressed size exceeds limit of 10485760 bytes");
}

}  // namespace
}  // namespace sessions_test
