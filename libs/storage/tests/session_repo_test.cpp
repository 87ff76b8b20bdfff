#include "pool_queries.hpp"
#include "storage/session_repo.hpp"
#include "storage/connection_repo.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "support/log_capture.hpp"

namespace vantrel::storage {
namespace {

namespace fs = std::filesystem;
using core::BodyStorage;
using core::BodyType;
using core::SessionFilter;
using core::SessionRecord;
using platform::testing_support::TempDir;

namespace bs = core::body_storage;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sets a file's modification time `age` seconds into the past.
void age_file(const fs::path& p, std::int64_t age) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> body_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

SessionRecord make_record(std::string id, std::uint64_t created_ms = 1'700'000'000'000) {
  SessionRecord r;
  r.id = std::move(id);
  r.connection_id = "c1";
  r.protocol = "http";
  r.method = "GET";
  r.url = "http://example.com/";
  r.status_code = 200;
  r.state = core::SessionState::Completed;
  r.created_at = created_ms;
  return r;
}

class SessionRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "db" / "vantrel.db", PoolSettings{});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    repo_ = SessionRepository::create(pool_, cache_dir());
    exec("INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES "
         "('c1', '127.0.0.1:5000', 'http', 'active', 1), ('c2', '127.0.0.1:5001', 'http', 'active', 1)");
  }

  fs::path cache_dir() const { return dir_.path() / "body_cache"; }

  void exec(const std::string& sql) { testing_support::exec_sql(*pool_, sql); }
  std::string scalar(const std::string& sql) { return testing_support::scalar_sql(*pool_, sql); }

  std::string column(std::string_view id, std::string_view name) {
    return scalar("SELECT \"" + std::string(name) + "\" FROM sessions WHERE id = '" + std::string(id) + "'");
  }

  void save(const SessionRecord& r) {
    auto saved = repo_->store_session(r);
    ASSERT_TRUE(saved) << saved.error();
  }

  TempDir dir_;
  DbPool pool_;
  std::shared_ptr<SessionRepository> repo_;
};

// ---------------------------------------------------------------------------
// Saving

TEST_F(SessionRepoTest, MemoryBodiesStayInlineUpTo65535BytesAndGoToPrivateFilesBeyond) {
  struct Case {
    std::size_t size;
    const char* type;
  };
  const Case cases[] = {{0, "memory"}, {3, "memory"}, {65535, "memory"}, {65536, "file"}, {200000, "file"}};
  EXPECT_EQ(mode_of(cache_dir()), 0700u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = make_record("s" + std::to_string(c.size));
    r.response_body = bs::Memory{pattern_bytes(c.size)};
    save(r);
    EXPECT_EQ(column(r.id, "response_body_type"), c.type);
    if (std::string_view(c.type) == "memory") {
      EXPECT_EQ(column(r.id, "response_body").size(), (c.size + 2) / 3 * 4);
      EXPECT_EQ(column(r.id, "response_body_path"), "<null>");
    } else {
      EXPECT_EQ(column(r.id, "response_body"), "<null>");
      const std::string name = column(r.id, "response_body_path");
      EXPECT_TRUE(name.ends_with(".body")) << name;
      EXPECT_EQ(name.find('/'), std::string::npos) << name;
      EXPECT_EQ(file_bytes(cache_dir() / name), pattern_bytes(c.size));
      EXPECT_EQ(mode_of(cache_dir() / name), 0600u);
    }
    auto body = repo_->get_session_body(r.id, BodyType::Response);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, pattern_bytes(c.size));
  }
  EXPECT_EQ(column("s0", "response_body"), "");
  EXPECT_EQ(column("s65535", "response_body").size(), 87380u);
}

TEST_F(SessionRepoTest, NoneAndFileBodiesWriteNoFile) {
  auto r = make_record("s1");
  r.request_body = bs::None{};
  r.response_body = bs::File{"/var/capture/resp.bin"};
  save(r);
  EXPECT_EQ(column("s1", "request_body_type"), "none");
  EXPECT_EQ(column("s1", "request_body"), "<null>");
  EXPECT_EQ(column("s1", "request_body_path"), "<null>");
  EXPECT_EQ(column("s1", "response_body_type"), "file");
  EXPECT_EQ(column("s1", "response_body_path"), "/var/capture/resp.bin");
  EXPECT_TRUE(body_files(cache_dir()).empty());
}

TEST_F(SessionRepoTest, FirstSaveFillsDefaultsAndWholeSeconds) {
  auto r = make_record("s1", 1'700'000'000'999);
  r.completed_at = 1'700'000'005'500;
  r.state = core::SessionState::ResponseReceiving;
  save(r);
  EXPECT_EQ(column("s1", "request_headers"), "{}");
  EXPECT_EQ(column("s1", "response_headers"), "{}");
  EXPECT_EQ(column("s1", "response_set_cookies"), "[]");
  EXPECT_EQ(column("s1", "matched_rules"), "[]");
  EXPECT_EQ(column("s1", "proxy_protocol"), "http");
  EXPECT_EQ(column("s1", "state"), "response_receiving");
  EXPECT_EQ(column("s1", "created_at"), "1700000000");
  EXPECT_EQ(column("s1", "updated_at"), "1700000000");
  EXPECT_EQ(column("s1", "completed_at"), "1700000005");
  for (const char* flag : {"is_bypass", "is_pinned", "is_important"}) EXPECT_EQ(column("s1", flag), "0") << flag;
  for (const char* absent : {"note", "colors", "tls_info", "error_msg", "stream_id"}) {
    EXPECT_EQ(column("s1", absent), "<null>") << absent;
  }
}

TEST_F(SessionRepoTest, FullRecordRoundTrips) {
  auto r = make_record("s1", 1'700'000'000'000);
  r.request_headers = core::HeaderMap{{"Host", "example.com"}, {"Accept", "*/*"}};
  r.response_headers = core::HeaderMap{{"Content-Type", "text/plain"}};
  r.response_set_cookies = {"a=1", "b=2"};
  r.matched_rules = {rules::MatchedRule{"r1", "Rule one", {"domain: example.com"}, "forward"}};
  r.timing.total_ms = 42;
  r.timing.dns_ms = 3;
  r.tls_info = core::TlsInfo{};
  r.tls_info->sni = "example.com";
  r.request_body = bs::Memory{bytes_of("ping")};
  r.response_body = bs::File{"/var/capture/resp.bin"};
  r.request_body_size = 4;
  r.response_body_size = 1 << 20;
  r.stream_id = 4'000'000'000u;
  r.completed_at = 1'700'000'002'000;
  r.error = true;
  r.response_cancelled = true;
  r.request_body_truncated = true;
  r.status_message = "OK";
  r.client_ip = "127.0.0.1";
  r.client_port = "5000";
  r.downstream_proxy_ip = "10.0.0.1";
  r.downstream_proxy_port = "8080";
  r.process_id = "42";
  r.process_name = "curl";
  r.process_icon_path = "/icons/curl.png";
  r.user_agent = "curl/8";
  r.domain = "example.com";
  r.server_ip = "127.0.0.2";
  r.server_port = "80";
  r.proxy_protocol = "socks5";
  r.dns_source = "system";
  r.error_msg = "boom";
  r.parent_session_id = "p1";
  r.resource_type = "document";
  r.response_ssl_reason = "unknown";
  r.response_ssl_client_scope = "lan";
  save(r);
  auto back = repo_->get_session("s1");
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, r);
}

TEST_F(SessionRepoTest, ResaveKeepsFirstValuesAndMarksAndNullsAbsentOptionals) {
  auto first = make_record("s1", 1'000'000'000'000);
  first.request_headers = core::HeaderMap{{"X-First", "1"}};
  first.error_msg = "first error";
  first.completed_at = 1'000'000'001'000;
  first.client_ip = "127.0.0.1";
  first.status_code = 0;
  save(first);
  ASSERT_TRUE(repo_->update_session("s1", core::SessionUpdate{true, true, "note", "[\"red\"]"}));

  auto second = make_record("s1", 1'500'000'000'000);
  second.request_headers = core::HeaderMap{{"X-Second", "2"}};
  second.client_ip = "10.9.9.9";
  second.status_code = 404;
  const auto before = now_secs();
  save(second);

  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "1");
  EXPECT_EQ(column("s1", "created_at"), "1000000000");
  EXPECT_EQ(column("s1", "request_headers"), "{\"X-First\":\"1\"}");
  EXPECT_EQ(column("s1", "client_ip"), "127.0.0.1");
  EXPECT_EQ(column("s1", "status_code"), "404");
  EXPECT_EQ(column("s1", "error_msg"), "<null>");
  EXPECT_EQ(column("s1", "completed_at"), "<null>");
  EXPECT_GE(std::stoll(column("s1", "updated_at")), before);
  EXPECT_EQ(column("s1", "is_pinned"), "1");
  EXPECT_EQ(column("s1", "is_important"), "1");
  EXPECT_EQ(column("s1", "note"), "note");
  EXPECT_EQ(column("s1", "colors"), "[\"red\"]");
}

// A map that folded repeated fields keeps its fields in a column beside the
// joined map older builds read; a map without repeats leaves that column
// empty, and a later save's response takes the response's lines with it.
TEST_F(SessionRepoTest, RepeatedFieldsAreKeptAsTheyArrivedBesideTheJoinedMap) {
  using Raw = std::vector<utils::HeaderMap::RawField>;
  const auto raw = [](const core::HeaderMap& h) { return Raw(h.raw_fields().begin(), h.raw_fields().end()); };
  core::HeaderMap folded;
  folded.emplace_back("X-Dup", "one");
  folded.emplace_back("X-Other", "a");
  folded.emplace_back("x-dup", "two");
  ASSERT_TRUE(folded.fold("X-Dup", "three", ", "));
  auto r = make_record("s1");
  r.request_headers = folded;
  r.response_headers = folded;
  // Completed: a row stored while open is replaced whole by the next save.
  r.completed_at = 1'700'000'001'000;
  save(r);
  EXPECT_EQ(column("s1", "request_headers"), R"({"X-Dup":"one, three","X-Other":"a","x-dup":"two"})");
  EXPECT_EQ(column("s1", "request_header_lines"),
            R"([["X-Dup","one"],["X-Other","a"],["x-dup","two"],["X-Dup","three"]])");
  auto back = repo_->get_session("s1");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->request_headers, folded);
  EXPECT_EQ((*back)->response_headers, folded);
  EXPECT_EQ(raw((*back)->request_headers), raw(folded));
  EXPECT_EQ(raw((*back)->response_headers), raw(folded));

  // A row whose map a build that keeps no lines wrote over reads as that map.
  exec(R"(UPDATE sessions SET response_headers = '{"X-Dup":"new"}' WHERE id = 's1')");
  back = repo_->get_session("s1");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(raw((*back)->response_headers), (Raw{{"X-Dup", "new"}}));

  auto plain = make_record("s1");
  plain.request_headers = core::HeaderMap{{"X-Second", "2"}};
  plain.response_headers = core::HeaderMap{{"X-Dup", "one"}};
  save(plain);
  EXPECT_EQ(column("s1", "request_header_lines"),
            R"([["X-Dup","one"],["X-Other","a"],["x-dup","two"],["X-Dup","three"]])");
  EXPECT_EQ(column("s1", "response_header_lines"), "<null>");
  save(make_record("s2"));
  EXPECT_EQ(column("s2", "request_header_lines"), "<null>");
  EXPECT_EQ(column("s2", "response_header_lines"), "<null>");
}

TEST_F(SessionRepoTest, TimesAfter2038AreKeptWhole) {
  // 2100-01-01 and a second later, past the 32-bit range.
  auto r = make_record("late", 4'102'444'800'000);
  r.completed_at = 4'102'444'801'000;
  save(r);
  save(make_record("early", 1'000'000'000'000));
  EXPECT_EQ(column("late", "created_at"), "4102444800");
  auto back = repo_->get_session("late");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->created_at, 4'102'444'800'000u);
  EXPECT_EQ((*back)->completed_at, 4'102'444'801'000u);

  SessionFilter f;
  f.time_range = std::array<std::uint64_t, 2>{4'102'444'800, 4'102'444'800};
  auto list = repo_->list_sessions(f);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->sessions.size(), 1u);
  EXPECT_EQ(list->sessions[0].id, "late");
  EXPECT_EQ(list->sessions[0].created_at, 4'102'444'800'000u);

  // A bound beyond the signed range means "any later time".
  f.time_range = std::array<std::uint64_t, 2>{0, UINT64_MAX};
  list = repo_->list_sessions(f);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->total, 2u);
}

TEST_F(SessionRepoTest, UnknownConnectionFailsWithSqliteTextAndLeavesNoFile) {
  auto r = make_record("s1");
  r.connection_id = "nope";
  r.request_body = bs::Memory{pattern_bytes(70000)};
  auto saved = repo_->store_session(r);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), utils::ProxyError::Kind::DatabaseError);
  EXPECT_EQ(saved.error().text(), "Failed to save session: FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "0");
  EXPECT_TRUE(body_files(cache_dir()).empty());
}

TEST_F(SessionRepoTest, FailedResponseFileTakesTheRequestFileWithIt) {
  auto r = make_record("s1");
  r.request_body = bs::Memory{pattern_bytes(70000)};
  r.response_body = bs::Memory{pattern_bytes(300000)};
  // A file-size limit stands in for a full disk; the signal would end the test.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 100000;
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  auto saved = repo_->store_session(r);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), utils::ProxyError::Kind::BodyFileWriteFailed);
  EXPECT_TRUE(saved.error().text().ends_with(": File too large (os error 27)")) << saved.error();
  EXPECT_TRUE(body_files(cache_dir()).empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "0");
}

TEST_F(SessionRepoTest, UncreatableBodyCacheFailsOnlyLargeBodies) {
  const fs::path blocker = dir_.path() / "blocker";
  write_file(blocker, "x");
  const fs::path bad_dir = blocker / "body_cache";
  testing_support::LogCapture logs;
  auto repo = SessionRepository::create(pool_, bad_dir);
  const auto messages = logs.messages("vantrel_storage::session_repo");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to create body cache directory: ")) << messages[0];

  auto small = make_record("small");
  small.response_body = bs::Memory{pattern_bytes(100)};
  EXPECT_TRUE(repo->store_session(small));

  auto large = make_record("large");
  large.response_body = bs::Memory{pattern_bytes(65536)};
  auto saved = repo->store_session(large);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), utils::ProxyError::Kind::BodyFileWriteFailed);
  EXPECT_TRUE(saved.error().text().starts_with("Failed to write body to " + bad_dir.string() + "/")) << saved.error();
  EXPECT_TRUE(saved.error().text().ends_with(": Not a directory (os error 20)")) << saved.error();
  EXPECT_EQ(column("large", "id"), "<none>");
}

TEST_F(SessionRepoTest, ResaveRemovesTheBodyFileTheRowNoLongerNames) {
  auto r = make_record("s1");
  r.request_body = bs::Memory{pattern_bytes(70000)};
  r.response_body = bs::Memory{pattern_bytes(80000)};
  save(r);
  const std::string old_request = column("s1", "request_body_path");
  const std::string old_response = column("s1", "response_body_path");
  ASSERT_EQ(body_files(cache_dir()).size(), 2u);

  // The request side names its old file again, as a file body; the response gets a new one.
  r.response_body = bs::Memory{pattern_bytes(90000)};
  r.request_body = bs::File{old_request};
  save(r);
  const std::string new_response = column("s1", "response_body_path");
  EXPECT_NE(new_response, old_response);
  EXPECT_EQ(body_files(cache_dir()), (std::vector<std::string>{std::min(old_request, new_response),
                                                               std::max(old_request, new_response)}));

  r.request_body = bs::Memory{bytes_of("small")};
  r.response_body = bs::None{};
  save(r);
  EXPECT_TRUE(body_files(cache_dir()).empty());
}

TEST_F(SessionRepoTest, EightThreadsSavingAtOnceAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = make_record("t" + std::to_string(t) + "-" + std::to_string(i));
        r.response_body = bs::Memory{pattern_bytes(static_cast<std::size_t>(i * 10))};
        if (!repo_->store_session(r)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), std::to_string(kThreads * kEach));
}

// A row stored while its session was open (a tunnel's, at its handshake
// answer) is replaced by the save of its completion, but for the marks the
// user set on it, its URL and its creation time; a completed row saved again
// keeps where and what it was. The statistics follow either: the row is counted once, under the
// values it ends with.
TEST_F(SessionRepoTest, ARowStoredWhileOpenIsReplacedWholeByItsCompletionButForTheUsersMarks) {
  struct Case {
    const char* name;
    bool stored_open;
    const char* domain_after;  // the completion's
    const char* method;
    const char* domains;  // the statistics after
  };
  const Case cases[] = {
      {"open, same domain", true, "a.test:443", "GET", "a.test:443=1"},
      {"open, other domain", true, "a.test", "GET", "a.test=1"},
      {"completed", false, "a.test", "CONNECT", "a.test:443=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sessions");
    auto first = make_record("t1", 1'700'000'000'000);
    first.method = "CONNECT";
    first.url = "https://a.test:443";
    first.domain = "a.test:443";
    if (!c.stored_open) first.completed_at = 1'700'000'001'000;
    save(first);
    ASSERT_TRUE(repo_->update_session("t1", core::SessionUpdate{true, std::nullopt, "mine", std::nullopt}));
    ASSERT_TRUE(repo_->get_domain_stats());

    auto last = make_record("t1", 1'700'000'003'000);
    last.url = "https://a.test/ws";
    last.domain = c.domain_after;
    last.request_headers = core::HeaderMap{{"Host", "a.test"}};
    last.status_code = 101;
    last.completed_at = 1'700'000'009'000;
    save(last);
    // The URL and the creation time stay: the URL index follows them.
    EXPECT_EQ(column("t1", "url"), "https://a.test:443");
    EXPECT_EQ(column("t1", "created_at"), "1700000000");
    EXPECT_EQ(column("t1", "method"), c.method);
    EXPECT_EQ(column("t1", "status_code"), "101");
    EXPECT_EQ(column("t1", "request_headers"), c.stored_open ? "{\"Host\":\"a.test\"}" : "{}");
    // The completion's own at the row's replacement, the save's time otherwise.
    EXPECT_EQ(column("t1", "updated_at") == "1700000003", c.stored_open);
    EXPECT_EQ(column("t1", "is_pinned") + column("t1", "note"), "1mine");
    auto domains = repo_->get_domain_stats();
    ASSERT_TRUE(domains) << domains.error();
    std::string listed;
    for (const auto& item : *domains) listed += item.value + "=" + std::to_string(item.count);
    EXPECT_EQ(listed, c.domains);
  }
}

// ---------------------------------------------------------------------------
// Reading and listing

class SessionListTest : public SessionRepoTest {
 protected:
  void SetUp() override {
    SessionRepoTest::SetUp();
    struct Row {
      const char* id;
      const char* method;
      const char* url;
      std::uint16_t status;
      std::uint64_t created_secs;
      std::optional<std::uint64_t> completed_secs;
    };
    const Row rows[] = {
        {"a", "GET", "http://Example.com/index", 200, 100, 105},
        {"b", "POST", "https://api.test/v1/items?q=example", 201, 200, std::nullopt},
        {"c", "GET", "http://other.org/path_x", 0, 300, 301},
        {"d", "get", "http://other.org/pathyx", 404, 400, 402},
    };
    for (const auto& row : rows) {
      auto r = make_record(row.id, row.created_secs * 1000);
      r.method = row.method;
      r.url = row.url;
      r.status_code = row.status;
      if (row.completed_secs) r.completed_at = *row.completed_secs * 1000;
      save(r);
    }
    ASSERT_TRUE(repo_->update_session("b", core::SessionUpdate{true, std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(repo_->update_session("c", core::SessionUpdate{std::nullopt, true, std::nullopt, std::nullopt}));
  }

  // The ids of the page, in list order, and the total.
  std::pair<std::vector<std::string>, std::uint64_t> ids(const std::optional<SessionFilter>& f) {
    auto list = repo_->list_sessions(f);
    EXPECT_TRUE(list) << list.error();
    if (!list) return {};
    std::vector<std::string> out;
    for (const auto& s : list->sessions) out.push_back(s.id);
    return {out, list->total};
  }
};

TEST_F(SessionListTest, FiltersSelectExactlyTheirRows) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    SessionFilter filter;
    Ids expected;  // newest first
  };
  auto with = [](auto set) {
    SessionFilter f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"nothing", SessionFilter{}, {"d", "c", "b", "a"}},
      {"domain anywhere, any case", with([](auto& f) { f.domain = "EXAMPLE"; }), {"b", "a"}},
      {"empty domain", with([](auto& f) { f.domain = ""; }), {"d", "c", "b", "a"}},
      {"lone percent", with([](auto& f) { f.domain = "%"; }), {"d", "c", "b", "a"}},
      {"underscore is any character", with([](auto& f) { f.domain = "path_x"; }), {"d", "c"}},
      {"method exact", with([](auto& f) { f.method = "GET"; }), {"c", "a"}},
      {"method lower case", with([](auto& f) { f.method = "get"; }), {"d"}},
      {"status 0", with([](auto& f) { f.status_code = 0; }), {"c"}},
      {"time range inclusive", with([](auto& f) { f.time_range = std::array<std::uint64_t, 2>{200, 300}; }),
       {"c", "b"}},
      {"time range reversed", with([](auto& f) { f.time_range = std::array<std::uint64_t, 2>{300, 200}; }), {}},
      {"pinned", with([](auto& f) { f.is_pinned = true; }), {"b"}},
      {"not pinned", with([](auto& f) { f.is_pinned = false; }), {"d", "c", "a"}},
      {"important", with([](auto& f) { f.is_important = true; }), {"c"}},
      {"combined", with([](auto& f) {
         f.domain = "other";
         f.method = "GET";
         f.is_important = true;
       }),
       {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [got, total] = ids(c.filter);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(total, c.expected.size());
  }
  EXPECT_EQ(ids(std::nullopt), ids(SessionFilter{}));
}

TEST_F(SessionListTest, PagingCountsEveryMatchAndWrapsPageZero) {
  auto page = [&](std::optional<std::uint64_t> p, std::optional<std::uint64_t> size) {
    SessionFilter f;
    f.page = p;
    f.page_size = size;
    return repo_->list_sessions(f);
  };
  auto none = repo_->list_sessions(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->page, 1u);
  EXPECT_EQ(none->page_size, 200u);

  struct Case {
    std::optional<std::uint64_t> page, size;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {1, 2, {"d", "c"}}, {2, 2, {"b", "a"}}, {3, 2, {}}, {0, 2, {"d", "c"}}, {1, 0, {}}, {std::nullopt, 3, {"d", "c", "b"}},
      // Sizes and offsets past 63 bits: everything, or a page past the end,
      // never the first page again through wrapped arithmetic.
      {1, UINT64_MAX, {"d", "c", "b", "a"}}, {2, UINT64_MAX, {}}, {std::uint64_t{1} << 62, 4, {}},
      {UINT64_MAX, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    auto list = page(c.page, c.size);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> got;
    for (const auto& s : list->sessions) got.push_back(s.id);
    EXPECT_EQ(got, c.expected) << c.page.value_or(99) << "/" << c.size.value_or(99);
    EXPECT_EQ(list->total, 4u);
    EXPECT_EQ(list->page, c.page.value_or(1));
  }
}

TEST_F(SessionListTest, SortKeysAndDirections) {
  struct Case {
    std::optional<std::string> by, order;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"d", "c", "b", "a"}},
      {std::nullopt, "asc", {"a", "b", "c", "d"}},
      {std::nullopt, "ASC", {"a", "b", "c", "d"}},
      {std::nullopt, "Asc", {"a", "b", "c", "d"}},
      {std::nullopt, "ascending", {"d", "c", "b", "a"}},
      {std::nullopt, "", {"d", "c", "b", "a"}},
      {"CREATED_AT", "asc", {"a", "b", "c", "d"}},
      {"url", "asc", {"a", "b", "c", "d"}},
      {"status_code", "asc", {"c", "a", "b", "d"}},
      {"status_code", "desc", {"d", "b", "a", "c"}},
      {"completed_at", "asc", {"b", "a", "c", "d"}},
      {"completed_at", "desc", {"d", "c", "a", "b"}},
  };
  for (const auto& c : cases) {
    SessionFilter f;
    f.sort_by = c.by;
    f.sort_order = c.order;
    EXPECT_EQ(ids(f).first, c.expected) << c.by.value_or("-") << " " << c.order.value_or("-");
  }
}

TEST_F(SessionRepoTest, EmptyTableListsNothing) {
  auto list = repo_->list_sessions(std::nullopt);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, core::SessionListResponse{});
  auto missing = repo_->get_session("nope");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
  auto none = repo_->get_sessions("c1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(SessionRepoTest, GetSessionsListsOneConnectionOldestFirst) {
  for (auto [id, secs, conn] : {std::tuple{"x", 30, "c1"}, {"y", 10, "c1"}, {"z", 20, "c2"}, {"w", 20, "c1"}}) {
    auto r = make_record(id, static_cast<std::uint64_t>(secs) * 1000);
    r.connection_id = conn;
    save(r);
  }
  auto records = repo_->get_sessions("c1");
  ASSERT_TRUE(records) << records.error();
  std::vector<std::string> got;
  for (const auto& r : *records) got.push_back(r.id);
  EXPECT_EQ(got, (std::vector<std::string>{"y", "w", "x"}));
}

TEST_F(SessionRepoTest, UndecodableColumnsFallBackWhileBadHeadersFailTheRecord) {
  save(make_record("s1"));
  exec("UPDATE sessions SET request_headers = 'not json', timing_json = '{', matched_rules = 'x', "
       "response_set_cookies = '[1]', tls_info = 'nope', state = 'weird', "
       "request_body_type = 'memory', request_body = NULL, "
       "response_body_type = 'none', response_body = 'YWJj', "
       "response_ssl_reason = 'domain_not_enabled', domain = NULL WHERE id = 's1'");
  auto list = repo_->list_sessions(std::nullopt);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->sessions.size(), 1u);
  const auto& s = list->sessions[0];
  EXPECT_TRUE(s.request.headers.empty());
  EXPECT_EQ(s.timing, metrics::Timing{});
  EXPECT_TRUE(s.matched_rules.empty());
  EXPECT_TRUE(s.response.set_cookies.empty());
  EXPECT_FALSE(s.tls_info);
  EXPECT_EQ(s.state, "weird");
  EXPECT_EQ(s.domain, "");
  EXPECT_EQ(s.request.body_type, "memory");
  EXPECT_FALSE(s.request.body);
  EXPECT_EQ(s.response.body, bytes_of("abc"));
  EXPECT_EQ(s.response.is_streaming, false);
  ASSERT_TRUE(s.response.ssl);
  EXPECT_TRUE(s.response.ssl->encrypted);
  EXPECT_EQ(s.response.ssl->reason, core::SslInterceptReason::DomainNotEnabled);
  EXPECT_FALSE(s.response.ssl->domain);

  auto record = repo_->get_session("s1");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind(), utils::ProxyError::Kind::Internal);
  EXPECT_TRUE(record.error().text().starts_with("Failed to parse headers: ")) << record.error();
  auto records = repo_->get_sessions("c1");
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(), record.error());

  exec("UPDATE sessions SET request_headers = '{}', response_ssl_reason = 'bogus' WHERE id = 's1'");
  record = repo_->get_session("s1");
  ASSERT_TRUE(record && record->has_value()) << record.error();
  EXPECT_EQ((*record)->state, core::SessionState::Completed);
  EXPECT_EQ((*record)->timing, metrics::Timing{});
  EXPECT_EQ((*record)->request_body, BodyStorage{bs::None{}});
  EXPECT_EQ((*record)->response_body, BodyStorage{bs::None{}});
  list = repo_->list_sessions(std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->sessions[0].response.ssl);
}

TEST_F(SessionRepoTest, BodyColumnsMapByTheirTypeText) {
  save(make_record("s1"));
  exec("UPDATE sessions SET request_body_type = 'memory', request_body = '!!!', "
       "response_body_type = 'file', response_body_path = 'gone.body', response_body = NULL WHERE id = 's1'");
  auto record = repo_->get_session("s1");
  ASSERT_TRUE(record && record->has_value()) << record.error();
  EXPECT_EQ((*record)->request_body, BodyStorage{bs::Memory{}});
  EXPECT_EQ((*record)->response_body, BodyStorage{bs::File{cache_dir() / "gone.body"}});
  auto list = repo_->list_sessions(std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->sessions[0].request.body, std::vector<std::uint8_t>{});
  EXPECT_EQ(list->sessions[0].response.body_storage, "gone.body");
  EXPECT_FALSE(list->sessions[0].response.body);
}

// ---------------------------------------------------------------------------
// Updates, deletes and clears

TEST_F(SessionRepoTest, UpdateWritesOnlyThePresentMarks) {
  save(make_record("s1"));
  const std::string updated = column("s1", "updated_at");
  auto none = repo_->update_session("s1", core::SessionUpdate{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), utils::ProxyError::Kind::DatabaseError);
  EXPECT_EQ(none.error().text(), "Failed to update session: There are no changes to save. This query cannot be built");

  ASSERT_TRUE(repo_->update_session("s1", core::SessionUpdate{std::nullopt, std::nullopt, "", std::nullopt}));
  EXPECT_EQ(column("s1", "note"), "");
  EXPECT_EQ(column("s1", "colors"), "<null>");
  EXPECT_EQ(column("s1", "is_pinned"), "0");
  EXPECT_EQ(column("s1", "updated_at"), updated);
  EXPECT_TRUE(repo_->update_session("nope", core::SessionUpdate{true, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(repo_->delete_session("nope"));
}

TEST_F(SessionRepoTest, DeleteRemovesTheSessionsBodyFilesButNothingOutsideTheCache) {
  auto r = make_record("s1");
  r.request_body = bs::Memory{pattern_bytes(70000)};
  r.response_body = bs::Memory{pattern_bytes(70000)};
  save(r);
  save(make_record("s2"));
  const fs::path outside = dir_.path() / "outside.body";
  write_file(outside, "keep");
  exec("UPDATE sessions SET request_body_type = 'file', request_body_path = '../outside.body' WHERE id = 's2'");
  ASSERT_EQ(body_files(cache_dir()).size(), 2u);

  ASSERT_TRUE(repo_->delete_session("s1"));
  EXPECT_EQ(column("s1", "id"), "<none>");
  EXPECT_TRUE(body_files(cache_dir()).empty());
  ASSERT_TRUE(repo_->delete_session("s2"));
  EXPECT_EQ(file_bytes(outside), bytes_of("keep"));

  // A link in the cache goes itself; what it points at stays.
  save(make_record("s3"));
  fs::create_symlink(outside, cache_dir() / "link.body");
  exec("UPDATE sessions SET response_body_type = 'file', response_body_path = 'link.body' WHERE id = 's3'");
  ASSERT_TRUE(repo_->delete_session("s3"));
  EXPECT_TRUE(body_files(cache_dir()).empty());
  EXPECT_EQ(file_bytes(outside), bytes_of("keep"));
}

TEST_F(SessionRepoTest, UnsavedMeansNotImportantNorPinnedWithoutNoteOrColours) {
  struct Case {
    const char* id;
    const char* connection;
    bool pinned;
    bool important;
    std::optional<std::string> note, colors;
    bool unsaved;
  };
  const Case cases[] = {
      {"plain", "c1", false, false, std::nullopt, std::nullopt, true},
      {"pinned", "c2", true, false, std::nullopt, std::nullopt, false},
      {"empty-texts", "c1", false, false, "", "", true},
      {"important", "c2", false, true, std::nullopt, std::nullopt, false},
      {"blank-note", "c2", false, false, " ", std::nullopt, false},
      {"empty-array-colours", "c2", false, false, std::nullopt, "[]", false},
  };
  for (const auto& c : cases) {
    auto r = make_record(c.id);
    r.connection_id = c.connection;
    save(r);
    ASSERT_TRUE(repo_->update_session(c.id, core::SessionUpdate{c.pinned, c.important, c.note, c.colors}));
  }
  auto unsaved_conns = repo_->list_unsaved_session_connection_ids();
  ASSERT_TRUE(unsaved_conns) << unsaved_conns.error();
  EXPECT_EQ(*unsaved_conns, std::vector<std::string>{"c1"});
  auto all_conns = repo_->list_session_connection_ids();
  ASSERT_TRUE(all_conns) << all_conns.error();
  std::sort(all_conns->begin(), all_conns->end());
  EXPECT_EQ(*all_conns, (std::vector<std::string>{"c1", "c2"}));

  auto cleared = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 2u);
  for (const auto& c : cases) EXPECT_EQ(column(c.id, "id") == "<none>", c.unsaved) << c.id;
  cleared = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 0u);
}

// Many rows, each with a body file (every third with two): more ids than one
// statement binds, and more files than one thread removes.
TEST_F(SessionRepoTest, ClearUnsavedDeletesMoreIdsThanOneStatementBindsAndEveryBodyFileOfThem) {
  constexpr int kRows = 4321;
  std::string sql = "BEGIN; ";
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    const bool both = i % 3 == 0;
    write_file(cache_dir() / ("q" + n + ".body"), "q");
    if (both) write_file(cache_dir() / ("r" + n + ".body"), "r");
    sql += "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
           "request_body_type, request_body_path, response_headers, response_body_type, response_body_path, "
           "timing_json, created_at, updated_at) VALUES ('u" +
           n + "', 'c1', 'http', 'GET', 'u', 200, '{}', 'file', 'q" + n + ".body', '{}', " +
           (both ? "'file', 'r" + n + ".body'" : std::string("'none', NULL")) + ", '{}', 1, 1); ";
  }
  sql += "COMMIT;";
  exec(sql);
  auto kept = make_record("kept");
  kept.response_body = bs::Memory{pattern_bytes(70000)};
  save(kept);
  ASSERT_TRUE(repo_->update_session("kept", core::SessionUpdate{std::nullopt, true, std::nullopt, std::nullopt}));
  ASSERT_EQ(body_files(cache_dir()).size(), static_cast<std::size_t>(kRows + (kRows + 2) / 3 + 1));
  auto cleared = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM sessions"), "kept");
  EXPECT_EQ(body_files(cache_dir()).size(), 1u);
  EXPECT_EQ(column("kept", "response_body_type"), "file");
}

// A table large enough to be read in parts on several connections at once
// loses exactly its unkept rows, wherever the kept ones lie, and the body
// files of those alone; the kept rows' files stay.
TEST_F(SessionRepoTest, ClearUnsavedOfATableReadInPartsKeepsExactlyTheKeptRowsAndTheirFiles) {
  constexpr int kRows = 140'000;
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
       ") INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
       "request_body_type, response_headers, response_body_type, response_body_path, timing_json, created_at, "
       "updated_at, note, is_important, colors) SELECT 'u' || i, 'c1', 'http', 'GET', 'u', 200, '{}', 'none', '{}', "
       "CASE WHEN i % 7000 = 0 OR i % 9001 = 0 THEN 'file' ELSE 'none' END, "
       "CASE WHEN i % 7000 = 0 OR i % 9001 = 0 THEN 'f' || i || '.body' END, "
       "'{}', 1, 1, CASE WHEN i % 9001 = 0 THEN 'mine' WHEN i % 5 = 0 THEN '' END, i % 33331 = 0, "
       "CASE WHEN i % 41113 = 0 THEN '[\"red\"]' END FROM n");
  std::vector<std::string> kept_ids;
  std::vector<std::string> kept_files;
  for (int i = 1; i <= kRows; ++i) {
    const bool kept = i % 9001 == 0 || i % 33331 == 0 || i % 41113 == 0;
    if (kept) kept_ids.push_back("u" + std::to_string(i));
    if (i % 7000 == 0 || i % 9001 == 0) {
      write_file(cache_dir() / ("f" + std::to_string(i) + ".body"), "x");
      if (kept) kept_files.push_back("f" + std::to_string(i) + ".body");
    }
  }
  ASSERT_FALSE(kept_files.empty());
  std::sort(kept_ids.begin(), kept_ids.end());
  std::sort(kept_files.begin(), kept_files.end());

  auto cleared = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, static_cast<std::uint64_t>(kRows) - kept_ids.size());
  std::string expected;
  for (const auto& id : kept_ids) expected += (expected.empty() ? "" : ",") + id;
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM sessions ORDER BY id)"), expected);
  EXPECT_EQ(body_files(cache_dir()), kept_files);
}

// The caller's work after the clear (the exit deletes the orphaned
// connections) runs once the rows are gone, told how many, while their body
// files are removed beside it; the clear returns once the files are gone, the
// kept row's file staying.
TEST_F(SessionRepoTest, ClearUnsavedRunsTheCallersWorkOnceTheRowsAreGoneAndEndsWithTheirFiles) {
  constexpr int kRows = 3000;
  std::string sql = "BEGIN; ";
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    write_file(cache_dir() / ("q" + n + ".body"), "q");
    sql += "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
           "request_body_type, request_body_path, response_headers, response_body_type, timing_json, created_at, "
           "updated_at) VALUES ('u" +
           n + "', 'c1', 'http', 'GET', 'u', 200, '{}', 'file', 'q" + n + ".body', '{}', 'none', '{}', 1, 1); ";
  }
  sql += "COMMIT;";
  exec(sql);
  auto kept = make_record("kept");
  kept.connection_id = "c2";
  kept.response_body = bs::Memory{pattern_bytes(70000)};
  save(kept);
  ASSERT_TRUE(repo_->update_session("kept", core::SessionUpdate{std::nullopt, std::nullopt, "mine", std::nullopt}));
  repo_->set_body_removal_budget(std::chrono::seconds(60));

  int calls = 0;
  std::string rows_then;
  auto cleared = repo_->clear_unsaved_sessions_then([&](const utils::Result<std::uint64_t>& rows) {
    ++calls;
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, static_cast<std::uint64_t>(kRows));
    rows_then = scalar("SELECT group_concat(id) FROM sessions");
  });
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rows_then, "kept");
  const auto left = body_files(cache_dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front(), column("kept", "response_body_path"));
  EXPECT_FALSE(fs::exists(cache_dir() / "unremoved-bodies.list"));

  // With nothing to delete the caller's work runs all the same.
  calls = 0;
  cleared = repo_->clear_unsaved_sessions_then([&](const utils::Result<std::uint64_t>& rows) {
    ++calls;
    EXPECT_EQ(rows.value_or(99), 0u);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cleared.value_or(99), 0u);
}

// When most rows go, the rows that stay are found through the marks' indexes,
// not by reading every row: whatever a mark holds other than the unkept value
// keeps its row, with its marks, its body files and the connection it names
// (shared with a row that goes, too), while the others go with their files
// and, after the orphan clean-up, their connections.
TEST_F(SessionRepoTest, AClearOfMostRowsKeepsEveryMarkedRowWithItsFilesAndConnection) {
  struct Kept {
    const char* id;
    const char* marks;  // the assignments that mark the row
  };
  const Kept kept[] = {
      {"important-two", "is_important = 2"},       {"important-negative", "is_important = -1"},
      {"important-text", "is_important = 'yes'"},  {"pinned-negative", "is_pinned = -3"},
      {"note-blank", "note = ' '"},                {"note-blob", "note = x'00'"},
      {"note-number", "note = 7"},                 {"colors-empty-blob", "colors = x''"},
      {"colors-empty-array", "colors = '[]'"},
  };
  constexpr int kGone = 200;
  auto insert = [&](const std::string& id, const std::string& connection, const std::string& file) {
    exec("INSERT OR IGNORE INTO connections (id, client_addr, protocol, state, created_at) VALUES ('" + connection +
         "', '127.0.0.1:1', 'http', 'closed', 1)");
    exec("INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
         "request_body_type, request_body_path, response_headers, response_body_type, timing_json, created_at, "
         "updated_at, note, colors) VALUES ('" +
         id + "', '" + connection + "', 'http', 'GET', 'u', 200, '{}', 'file', '" + file +
         "', '{}', 'none', '{}', 1, 1, '', '')");
    write_file(cache_dir() / file, "x");
  };
  std::vector<std::string> kept_ids;
  std::vector<std::string> kept_files;
  std::vector<std::string> kept_connections;
  for (int i = 0; i < kGone; ++i) {
    const std::string n = std::to_string(i);
    // Kept rows among those that go, the first sharing its connection with one that goes.
    if (i % 20 == 0 && i / 20 < static_cast<int>(std::size(kept))) {
      const Kept& k = kept[i / 20];
      insert(k.id, "k" + n, std::string(k.id) + ".body");
      exec("UPDATE sessions SET " + std::string(k.marks) + " WHERE id = '" + k.id + "'");
      kept_ids.emplace_back(k.id);
      kept_files.push_back(std::string(k.id) + ".body");
      kept_connections.push_back("k" + n);
    }
    insert("gone" + n, i == 0 ? "k0" : "g" + n, "gone" + n + ".body");
  }
  std::sort(kept_ids.begin(), kept_ids.end());
  std::sort(kept_files.begin(), kept_files.end());
  std::sort(kept_connections.begin(), kept_connections.end());
  const std::string marks = "SELECT group_concat(line, char(10)) FROM (SELECT quote(id) || quote(is_important) || "
                            "quote(is_pinned) || quote(note) || quote(colors) || quote(request_body_path) AS line "
                            "FROM sessions WHERE id NOT LIKE 'gone%' ORDER BY id)";
  const std::string marks_before = scalar(marks);
  const auto connections_before = std::stoull(scalar("SELECT count(*) FROM connections"));

  auto cleared = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, static_cast<std::uint64_t>(kGone));
  auto orphans = ConnectionRepository::create(pool_)->cleanup_orphan_connections({});
  ASSERT_TRUE(orphans) << orphans.error();

  const auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  };
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM sessions ORDER BY id)"), joined(kept_ids));
  EXPECT_EQ(scalar(marks), marks_before);
  EXPECT_EQ(body_files(cache_dir()), kept_files);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM connections ORDER BY id)"),
            joined(kept_connections));
  EXPECT_EQ(*orphans, connections_before - kept_connections.size());
  EXPECT_EQ(scalar("PRAGMA foreign_key_check"), "<none>");
}

// Whether most rows go (the table is made anew) or most stay (the rows go one
// by one), the clear leaves the same: the kept rows with every column as it
// was, the schema's own statements unchanged, the URL index finding the kept
// rows and none of the others, and later saves indexed as before.
TEST_F(SessionRepoTest, ClearingMostOrFewRowsLeavesTheKeptRowsAndTheSchemaAsTheyWere) {
  struct Case {
    const char* name;
    int unkept;
  };
  for (const Case c : {Case{"most go", 40}, Case{"most stay", 2}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sessions");
    for (int i = 0; i < 10; ++i) {
      auto r = make_record("kept" + std::to_string(i));
      r.url = "http://kept-" + std::to_string(i) + ".test/page";
      r.connection_id = i % 2 == 0 ? "c1" : "c2";
      save(r);
      ASSERT_TRUE(repo_->update_session(r.id, core::SessionUpdate{i == 0, i % 3 == 1, "n" + std::to_string(i),
                                                                  i % 3 == 2 ? std::optional<std::string>("[1]")
                                                                             : std::nullopt}));
    }
    for (int i = 0; i < c.unkept; ++i) {
      auto r = make_record("gone" + std::to_string(i));
      r.url = "http://gone-" + std::to_string(i) + ".test/page";
      save(r);
    }
    const auto listed = [&](const std::string& domain) {
      core::SessionFilter filter;
      filter.domain = domain;
      filter.page_size = 1000;
      auto list = repo_->list_sessions(filter);
      EXPECT_TRUE(list) << list.error();
      std::vector<std::string> ids;
      if (list) {
        for (const auto& session : list->sessions) ids.push_back(session.id);
      }
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    ASSERT_EQ(listed("gone-").size(), static_cast<std::size_t>(c.unkept));
    const std::string schema = "SELECT group_concat(type || ':' || name || ':' || coalesce(sql, ''), char(10)) "
                               "FROM (SELECT * FROM sqlite_master ORDER BY type, name)";
    const std::string rows = "SELECT group_concat(line, char(10)) FROM (SELECT quote(id) || quote(connection_id) || "
                             "quote(url) || quote(is_pinned) || quote(is_important) || quote(note) || quote(colors) || "
                             "quote(request_headers) || quote(timing_json) || quote(created_at) || quote(updated_at) "
                             "AS line FROM sessions WHERE id LIKE 'kept%' ORDER BY id)";
    const std::string schema_before = scalar(schema);
    const std::string kept_before = scalar(rows);

    auto cleared = repo_->clear_unsaved_sessions();
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(*cleared, static_cast<std::uint64_t>(c.unkept));
    EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "10");
    EXPECT_EQ(scalar(rows), kept_before);
    EXPECT_EQ(scalar(schema), schema_before);
    EXPECT_EQ(scalar("PRAGMA foreign_key_check"), "<none>");
    EXPECT_TRUE(listed("gone-").empty());
    EXPECT_EQ(listed("kept-"), (std::vector<std::string>{"kept0", "kept1", "kept2", "kept3", "kept4", "kept5",
                                                         "kept6", "kept7", "kept8", "kept9"}));
    auto later = make_record("later");
    later.url = "http://later.test/page";
    save(later);
    EXPECT_EQ(listed("later.test"), std::vector<std::string>{"later"});
  }
}

// After a large clear the file and its log shrink; a file that is mostly in
// use is not rewritten.
TEST_F(SessionRepoTest, TheSpaceOfClearedSessionsGoesBackToTheSystem) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
       "request_body_type, request_body, response_headers, response_body_type, timing_json, created_at, updated_at) "
       "SELECT 'u' || i, 'c1', 'http', 'GET', 'u', 200, '{}', 'memory', hex(randomblob(3000)), '{}', 'none', '{}', "
       "1, 1 FROM n");
  save(make_record("kept"));
  ASSERT_TRUE(repo_->update_session("kept", core::SessionUpdate{std::nullopt, true, std::nullopt, std::nullopt}));
  const long long before = std::stoll(scalar("PRAGMA page_count"));
  ASSERT_GT(before, 3000);

  auto cleared = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 3000u);
  // The exit only cuts the log; the free space waits for the next start.
  auto truncated = repo_->truncate_log();
  ASSERT_TRUE(truncated) << truncated.error();
  EXPECT_EQ(fs::file_size(dir_.path() / "db" / "vantrel.db-wal"), 0u);
  EXPECT_GT(std::stoll(scalar("PRAGMA freelist_count")) * 2, before);
  auto reclaimed = repo_->reclaim_space();
  ASSERT_TRUE(reclaimed) << reclaimed.error();
  EXPECT_GT(*reclaimed, 0u);
  EXPECT_LT(std::stoll(scalar("PRAGMA page_count")) * 10, before);
  EXPECT_EQ(scalar("PRAGMA freelist_count"), "0");
  EXPECT_EQ(fs::file_size(dir_.path() / "db" / "vantrel.db-wal"), 0u);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM sessions"), "kept");

  reclaimed = repo_->reclaim_space();
  ASSERT_TRUE(reclaimed) << reclaimed.error();
  EXPECT_EQ(*reclaimed, 0u);
}

// The start gives the space back while the proxy already records: saves that
// come during the rewrite wait for it and land, none refused.
TEST_F(SessionRepoTest, SavesDuringTheRewriteOfTheFileWaitForItAndLand) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
       "request_body_type, request_body, response_headers, response_body_type, timing_json, created_at, updated_at, "
       "note) SELECT 'u' || i, 'c1', 'http', 'GET', 'u', 200, '{}', 'memory', hex(randomblob(3000)), '{}', 'none', "
       "'{}', 1, 1, CASE WHEN i <= 1000 THEN 'kept' END FROM n");
  auto cleared = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(cleared) << cleared.error();
  ASSERT_EQ(*cleared, 2000u);

  constexpr int kSaves = 300;
  std::atomic<bool> go{false};
  std::vector<std::string> failures;
  std::thread saver([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kSaves; ++i) {
      if (auto saved = repo_->store_session(make_record("new" + std::to_string(i))); !saved) {
        failures.push_back(saved.error().to_string());
      }
    }
  });
  go = true;
  auto reclaimed = repo_->reclaim_space();
  saver.join();
  ASSERT_TRUE(reclaimed) << reclaimed.error();
  EXPECT_GT(*reclaimed, 0u);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), std::to_string(1000 + kSaves));
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE note = 'kept'"), "1000");
}

TEST_F(SessionRepoTest, ClearsRemoveTheFilesTheirRowsName) {
  auto both = make_record("both");
  both.request_body = bs::Memory{pattern_bytes(70000)};
  both.response_body = bs::Memory{pattern_bytes(70000)};
  save(both);
  for (const char* id : {"upper", "plural", "null-path", "missing"}) save(make_record(id));
  write_file(cache_dir() / "upper.body", "u");
  write_file(cache_dir() / "plural.body", "p");
  exec("UPDATE sessions SET request_body_type = 'File', request_body_path = 'upper.body' WHERE id = 'upper'");
  exec("UPDATE sessions SET request_body_type = 'files', request_body_path = 'plural.body' WHERE id = 'plural'");
  exec("UPDATE sessions SET request_body_type = 'file', request_body_path = NULL WHERE id = 'null-path'");
  exec("UPDATE sessions SET response_body_type = 'file', response_body_path = 'gone.body' WHERE id = 'missing'");
  ASSERT_TRUE(repo_->update_session("both", core::SessionUpdate{std::nullopt, true, std::nullopt, std::nullopt}));

  // The important row survives the unsaved clear with its files.
  auto unsaved = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(unsaved) << unsaved.error();
  EXPECT_EQ(*unsaved, 4u);
  EXPECT_EQ(body_files(cache_dir()).size(), 4u);

  auto all = repo_->clear_all_session_records();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, 1u);
  EXPECT_EQ(body_files(cache_dir()), (std::vector<std::string>{"plural.body", "upper.body"}));
  all = repo_->clear_all_session_records();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 0u);

  auto again = make_record("again");
  again.response_body = bs::Memory{pattern_bytes(70000)};
  save(again);
  ASSERT_TRUE(repo_->clear_sessions());
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "0");
  EXPECT_EQ(body_files(cache_dir()).size(), 2u);
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(SessionRepoTest, BodyReadsFollowTheStoredType) {
  save(make_record("s1"));
  write_file(cache_dir() / "inside.body", "from file");
  const fs::path outside = dir_.path() / "secret.txt";
  write_file(outside, "secret");
  fs::create_symlink(outside, cache_dir() / "escape.body");
  const std::string inside_abs = (cache_dir() / "inside.body").string();
  const struct {
    const char* name;
    std::string set;     // assignments to the request side's columns
    std::string result;  // the bytes, or the error text
    bool fails;
  } cases[] = {
      {"inline", "request_body_type = 'memory', request_body = 'YWJj'", "abc", false},
      {"inline null", "request_body_type = 'memory', request_body = NULL", "", false},
      {"inline not base64", "request_body_type = 'memory', request_body = 'YWJ'", "", false},
      {"none", "request_body_type = 'none', request_body_path = 'inside.body'", "", false},
      {"type in other case", "request_body_type = 'File', request_body_path = 'inside.body'", "", false},
      {"file with null path", "request_body_type = 'file', request_body_path = NULL", "", false},
      {"relative file", "request_body_type = 'file', request_body_path = 'inside.body'", "from file", false},
      {"absolute file inside", "request_body_type = 'file', request_body_path = '" + inside_abs + "'", "from file",
       false},
      {"missing file", "request_body_type = 'file', request_body_path = 'gone.body'",
       "Failed to read body file " + (cache_dir() / "gone.body").string() + ": No such file or directory (os error 2)",
       true},
      {"climbing out", "request_body_type = 'file', request_body_path = '../secret.txt'",
       "Failed to read body file " + (cache_dir() / "../secret.txt").string() + ": path is outside the body cache",
       true},
      {"absolute outside", "request_body_type = 'file', request_body_path = '" + outside.string() + "'",
       "Failed to read body file " + outside.string() + ": path is outside the body cache", true},
      {"link leading out", "request_body_type = 'file', request_body_path = 'escape.body'",
       "Failed to read body file " + (cache_dir() / "escape.body").string() + ": path is outside the body cache",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE sessions SET " + c.set + " WHERE id = 's1'");
    auto body = repo_->get_session_body("s1", BodyType::Request);
    if (c.fails) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind(), utils::ProxyError::Kind::BodyFileReadFailed);
      EXPECT_EQ(body.error().text(), c.result);
    } else {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, bytes_of(c.result));
    }
  }
  auto unknown = repo_->get_session_body("nope", BodyType::Response);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), utils::ProxyError::Kind::DatabaseError);
  EXPECT_EQ(unknown.error().text(), "Session not found: Record not found");
}

TEST_F(SessionRepoTest, CleanupByAgeRemovesOnlyOldBodyFiles) {
  const fs::path dir = cache_dir();
  for (const char* name : {"old.body", "recent.body", "second-ago.body", "notes.txt", "x.BODY"}) {
    write_file(dir / name, "x");
  }
  fs::create_directory(dir / "dir.body");
  fs::create_symlink(dir / "old.body", dir / "link.body");
  for (const char* name : {"old.body", "notes.txt", "x.BODY", "dir.body"}) age_file(dir / name, 1000);
  age_file(dir / "second-ago.body", 2);
  age_file(dir / "recent.body", -100);
  age_file(dir / "link.body", 1000);

  EXPECT_EQ(repo_->cleanup_body_cache(500), 1u);
  EXPECT_EQ(body_files(dir), (std::vector<std::string>{"dir.body", "link.body", "notes.txt", "recent.body",
                                                       "second-ago.body", "x.BODY"}));
  EXPECT_EQ(repo_->cleanup_body_cache(0), 1u);  // the file from an earlier second
  EXPECT_TRUE(fs::exists(dir / "recent.body"));

  repo_->clear_body_cache();
  EXPECT_EQ(body_files(dir), (std::vector<std::string>{"dir.body", "link.body", "notes.txt", "x.BODY"}));

  auto missing = SessionRepository(pool_, dir_.path() / "no-such-dir");
  EXPECT_EQ(missing.cleanup_body_cache(0), 0u);
  missing.clear_body_cache();
}

TEST_F(SessionRepoTest, StartUpSweepsOldBodyFilesNoRowNames) {
  auto r = make_record("s1");
  r.response_body = bs::Memory{pattern_bytes(70000)};
  save(r);
  const std::string named = column("s1", "response_body_path");
  auto f = make_record("s2");
  f.request_body = bs::File{cache_dir() / "captured.body"};
  save(f);
  for (const char* name : {"orphan.body", "captured.body", "fresh-orphan.body", "notes.txt"}) {
    write_file(cache_dir() / name, "x");
  }
  for (const std::string& name :
       {named, std::string("orphan.body"), std::string("captured.body"), std::string("notes.txt")}) {
    age_file(cache_dir() / name, 2 * 24 * 3600);
  }
  auto restarted = SessionRepository::create(pool_, cache_dir());
  auto expected = std::vector<std::string>{"captured.body", "fresh-orphan.body", "notes.txt", named};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(body_files(cache_dir()), expected);
  age_file(cache_dir() / "fresh-orphan.body", 10);
  EXPECT_EQ(restarted->sweep_orphan_body_files(std::chrono::seconds(5)), 1u);
  EXPECT_FALSE(fs::exists(cache_dir() / "fresh-orphan.body"));
}

}  // namespace
}  // namespace vantrel::storage
