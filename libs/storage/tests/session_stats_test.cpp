#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "storage/session_repo.hpp"

namespace vantrel::storage {
namespace {

using core::StatItem;
using platform::testing_support::TempDir;

// The columns the statistics read; none leaves the column NULL.
struct Row {
  std::string connection_id = "c";
  std::optional<std::string> domain = std::nullopt;
  std::optional<std::string> process_name = std::nullopt;
  std::optional<std::string> client_ip = std::nullopt;
  std::optional<std::string> dns_source = std::nullopt;
  std::string matched_rules = "[]";
};

std::vector<StatItem> items(std::initializer_list<std::tuple<const char*, const char*, std::int64_t>> list) {
  std::vector<StatItem> out;
  for (const auto& [value, label, count] : list) out.push_back(StatItem{value, label, count});
  return out;
}

std::string rule(std::string_view id, std::optional<std::string_view> name) {
  std::string out = R"({"rule_id":")" + std::string(id) + R"(","rule_name":)";
  out += name ? "\"" + std::string(*name) + "\"" : "null";
  return out + R"(,"matched_conditions":[],"action_type":"block"})";
}

class SessionStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "vantrel.db", PoolSettings{4, 5, true});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    repo_ = std::make_shared<SessionRepository>(pool_, dir_.path() / "body_cache");
    add_connection("c", "127.0.0.1:1");
  }

  void add_connection(const std::string& id, const std::string& client_addr) {
    auto lease = pool_->get();
    ASSERT_TRUE(lease) << lease.error();
    auto st = (*lease)->prepare(
        "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES (?, ?, 'HTTP/1.1', 'active', 1)");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->bind(1, id) && st->bind(2, client_addr));
    auto r = st->run();
    ASSERT_TRUE(r) << r.error();
  }

  void add_sessions(const Row& row, int times = 1) {
    auto lease = pool_->get();
    ASSERT_TRUE(lease) << lease.error();
    auto st = (*lease)->prepare(
        "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
        "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at, domain, "
        "process_name, client_ip, dns_source, matched_rules) VALUES (?, ?, 'HTTP/1.1', 'GET', 'http://a/', 200, "
        "'{}', 'none', '{}', 'none', '{}', 1, 1, ?, ?, ?, ?, ?)");
    ASSERT_TRUE(st) << st.error();
    for (int i = 0; i < times; ++i) {
      const std::string id = "s" + std::to_string(next_id_++);
      ASSERT_TRUE(st->bind(1, id) && st->bind(2, row.connection_id) && st->bind(3, row.domain) &&
                  st->bind(4, row.process_name) && st->bind(5, row.client_ip) && st->bind(6, row.dns_source) &&
                  st->bind(7, row.matched_rules));
      auto r = st->run();
      ASSERT_TRUE(r) << r.error();
      st->reset();
    }
  }

  void exec(const std::string& sql) {
    auto lease = pool_->get();
    ASSERT_TRUE(lease) << lease.error();
    auto r = (*lease)->exec(sql);
    ASSERT_TRUE(r) << r.error();
  }

  TempDir dir_;
  DbPool pool_;
  std::shared_ptr<SessionRepository> repo_;
  int next_id_ = 0;
};

TEST_F(SessionStatsTest, NoSessionsGiveEmptyLists) {
  using Op = utils::Result<std::vector<StatItem>> (SessionRepository::*)() const;
  for (Op op : {&SessionRepository::get_domain_stats, &SessionRepository::get_process_stats,
                &SessionRepository::get_device_stats, &SessionRepository::get_matched_rule_stats,
                &SessionRepository::get_dns_source_stats}) {
    auto list = ((*repo_).*op)();
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->empty());
  }
}

TEST_F(SessionStatsTest, SingleQueryTalliesGroupTheStoredText) {
  add_sessions({.domain = "a.com", .process_name = "   ", .dns_source = "   "}, 3);
  add_sessions({.domain = "", .process_name = "curl", .dns_source = "rule"}, 2);
  add_sessions({.domain = std::nullopt, .process_name = "", .dns_source = ""});
  add_sessions({.domain = "A.com", .dns_source = "system_resolver"});

  auto domains = repo_->get_domain_stats();
  ASSERT_TRUE(domains) << domains.error();
  EXPECT_EQ(domains->size(), 3u);
  EXPECT_EQ(domains->at(0), (StatItem{"a.com", "a.com", 3}));
  EXPECT_EQ(domains->at(1), (StatItem{"", "", 2}));
  EXPECT_EQ(domains->at(2), (StatItem{"A.com", "A.com", 1}));

  auto processes = repo_->get_process_stats();
  ASSERT_TRUE(processes) << processes.error();
  EXPECT_EQ(*processes, items({{"   ", "   ", 3}, {"curl", "curl", 2}, {"", "", 1}}));

  // Blank and empty sources are not counted.
  auto sources = repo_->get_dns_source_stats();
  ASSERT_TRUE(sources) << sources.error();
  EXPECT_EQ(*sources, items({{"rule", "rule", 2}, {"system_resolver", "system_resolver", 1}}));
}

TEST_F(SessionStatsTest, DomainTallyKeepsTheHundredLargest) {
  for (int i = 0; i < 150; ++i) add_sessions({.domain = "d" + std::to_string(i) + ".test"}, i < 100 ? 2 : 1);
  add_sessions({.domain = "top.test"}, 5);
  auto domains = repo_->get_domain_stats();
  ASSERT_TRUE(domains) << domains.error();
  ASSERT_EQ(domains->size(), 100u);
  EXPECT_EQ(domains->front(), (StatItem{"top.test", "top.test", 5}));
  for (std::size_t i = 1; i < domains->size(); ++i) EXPECT_EQ(domains->at(i).count, 2) << i;
}

TEST_F(SessionStatsTest, DevicesMergeClientIpsWithConnectionAddresses) {
  add_connection("p1", "192.168.1.7:50001");
  add_connection("p2", " 192.168.1.7:50002\t");
  add_connection("v6", "[2001:DB8:0:0:1:0:0:1]:443");
  add_connection("bare", "::2");
  add_connection("mapped", "[::ffff:10.0.0.2]:80");
  add_connection("host", "localhost:80");
  add_connection("junk", "not an address");
  add_sessions({.connection_id = "p1"});
  add_sessions({.connection_id = "p2", .client_ip = ""});
  add_sessions({.client_ip = "192.168.1.7"}, 3);
  add_sessions({.connection_id = "v6"});
  add_sessions({.connection_id = "bare"});
  add_sessions({.connection_id = "mapped"});
  add_sessions({.connection_id = "host"});
  add_sessions({.connection_id = "junk"});
  // Blank client IPs count in neither half; an IP stored in another notation stays apart.
  add_sessions({.connection_id = "p1", .client_ip = "  "});
  add_sessions({.client_ip = " 10.0.0.2"});
  add_sessions({.client_ip = "10.0.0.2"});
  add_sessions({.client_ip = "10.0.0.10"}, 2);

  auto devices = repo_->get_device_stats();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(*devices, items({{"192.168.1.7", "192.168.1.7", 5},
                             {"10.0.0.10", "10.0.0.10", 2},
                             {" 10.0.0.2", " 10.0.0.2", 1},
                             {"10.0.0.2", "10.0.0.2", 1},
                             {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1", 1},
                             {"::2", "::2", 1},
                             {"::ffff:10.0.0.2", "::ffff:10.0.0.2", 1}}));
}

TEST_F(SessionStatsTest, ASessionWhoseConnectionRowIsMissingIsNotCounted) {
  {
    // Foreign keys are off on this one pooled connection while the row goes in.
    auto lease = pool_->get();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE((*lease)->exec(
        "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
        "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at) VALUES "
        "('lost', 'gone', 'HTTP/1.1', 'GET', 'http://a/', 200, '{}', 'none', '{}', 'none', '{}', 1, 1)"));
    ASSERT_TRUE((*lease)->exec("PRAGMA foreign_keys = ON"));
  }
  add_sessions({.client_ip = "10.1.1.1"});
  auto devices = repo_->get_device_stats();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(*devices, items({{"10.1.1.1", "10.1.1.1", 1}}));
}

TEST_F(SessionStatsTest, DeviceTallyCutsAtAHundred) {
  for (int i = 0; i < 120; ++i) add_sessions({.client_ip = "10.0.1." + std::to_string(i)}, i == 119 ? 2 : 1);
  auto devices = repo_->get_device_stats();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 100u);
  EXPECT_EQ(devices->front(), (StatItem{"10.0.1.119", "10.0.1.119", 2}));
  // Then the ones by label, byte by byte: 10.0.1.0, 10.0.1.1, 10.0.1.10, 10.0.1.100, ...
  EXPECT_EQ(devices->at(1).label, "10.0.1.0");
  EXPECT_EQ(devices->at(2).label, "10.0.1.1");
  EXPECT_EQ(devices->at(3).label, "10.0.1.10");
  EXPECT_EQ(devices->at(4).label, "10.0.1.100");
}

TEST_F(SessionStatsTest, MatchedRulesCountEachSessionOncePerRule) {
  add_sessions({.matched_rules = "[" + rule("r1", std::nullopt) + "," + rule(" r1 ", "ignored") + "]"});
  add_sessions({.matched_rules = "[" + rule("r1", " Block ads ") + "," + rule("r2", "Second") + "]"});
  add_sessions({.matched_rules = "[" + rule("r1", "Renamed") + "," + rule("  ", "blank id") + "]"});
  add_sessions({.matched_rules = "not json"});
  add_sessions({.matched_rules = R"([{"rule_id":"r9","matched_conditions":null,"action_type":"x"}])"});
  add_sessions({.matched_rules = "[" + rule("r3", std::nullopt) + "]"}, 2);
  add_sessions({.matched_rules = "[" + rule("a-rule", "Second") + "]"});
  add_sessions({.matched_rules = "[" + rule("\xc3\xa9t\xc3\xa9", std::nullopt) + "]"});

  auto stats = repo_->get_matched_rule_stats();
  ASSERT_TRUE(stats) << stats.error();
  // The first session's repeat of r1 (after trimming) is not counted, and its name
  // "ignored" comes with that repeat; r1 takes the first name seen later.
  EXPECT_EQ(*stats, items({{"r1", "Block ads", 3},
                           {"r3", "r3", 2},
                           {"a-rule", "Second", 1},
                           {"r2", "Second", 1},
                           {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 1}}));
}

// The tallies are kept between calls and add only the rows saved since; the
// writes they cannot follow that way make the next call count again.
TEST_F(SessionStatsTest, TalliesFollowEveryChangeBetweenCalls) {
  const auto saved = [&](const std::string& id, const std::string& domain, const std::string& rule_id) {
    core::SessionRecord r;
    r.id = id;
    r.connection_id = "c";
    r.protocol = "http";
    r.method = "GET";
    r.url = "http://" + domain + "/";
    r.domain = domain;
    r.client_ip = "10.0.0.1";
    r.dns_source = "system_resolver";
    // Completed: a row stored while open would be replaced by the next save.
    r.completed_at = 1'700'000'001'000;
    if (!rule_id.empty()) r.matched_rules.push_back(rules::MatchedRule{rule_id, "R", {}, "forward"});
    auto stored = repo_->store_session(r);
    ASSERT_TRUE(stored) << stored.error();
  };
  const auto expect = [&](std::vector<StatItem> domains, std::vector<StatItem> rules, std::int64_t devices) {
    auto d = repo_->get_domain_stats();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, domains);
    auto r = repo_->get_matched_rule_stats();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, rules);
    auto v = repo_->get_device_stats();
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->empty() ? 0 : v->front().count, devices);
    auto s = repo_->get_dns_source_stats();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->empty() ? 0 : s->front().count, devices);
  };

  saved("1", "a.test", "r1");
  saved("2", "a.test", "");
  expect(items({{"a.test", "a.test", 2}}), items({{"r1", "R", 1}}), 2);
  // New rows, by the repository and by another connection.
  saved("3", "b.test", "r1");
  add_sessions({.domain = "b.test", .client_ip = "10.0.0.1", .dns_source = "system_resolver"});
  expect(items({{"a.test", "a.test", 2}, {"b.test", "b.test", 2}}), items({{"r1", "R", 2}}), 4);
  // A stored row saved again with another rule (its domain stays as first saved).
  saved("1", "c.test", "r2");
  expect(items({{"a.test", "a.test", 2}, {"b.test", "b.test", 2}}), items({{"r1", "R", 1}, {"r2", "R", 1}}), 4);
  // A row deleted; then marks, which no tally reads.
  ASSERT_TRUE(repo_->delete_session("3"));
  ASSERT_TRUE(repo_->update_session("2", core::SessionUpdate{true, std::nullopt, "n", "red"}));
  expect(items({{"a.test", "a.test", 2}, {"b.test", "b.test", 1}}), items({{"r2", "R", 1}}), 3);
  // Everything cleared, then a row whose rowid may be one counted before.
  ASSERT_TRUE(repo_->clear_all_session_records());
  expect({}, {}, 0);
  saved("4", "d.test", "");
  expect(items({{"d.test", "d.test", 1}}), {}, 1);
  auto unsaved = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(unsaved) << unsaved.error();
  expect({}, {}, 0);
}

TEST_F(SessionStatsTest, FailuresNameTheTally) {
  exec("ALTER TABLE sessions RENAME COLUMN domain TO domain_gone");
  exec("ALTER TABLE sessions RENAME COLUMN process_name TO process_gone");
  exec("ALTER TABLE sessions RENAME COLUMN dns_source TO dns_gone");
  exec("ALTER TABLE sessions RENAME COLUMN matched_rules TO rules_gone");
  using utils::ProxyError;
  EXPECT_EQ(repo_->get_domain_stats().error(),
            ProxyError::database_error("Failed to get domain stats: no such column: domain"));
  EXPECT_EQ(repo_->get_process_stats().error(),
            ProxyError::database_error("Failed to get process stats: no such column: process_name"));
  EXPECT_EQ(repo_->get_dns_source_stats().error(),
            ProxyError::database_error("Failed to get DNS source stats: no such column: dns_source"));
  EXPECT_EQ(repo_->get_matched_rule_stats().error(),
            ProxyError::database_error(
                "Failed to load matched rule stats source rows: no such column: sessions.matched_rules"));

  exec("ALTER TABLE connections RENAME COLUMN client_addr TO addr_gone");
  EXPECT_EQ(repo_->get_device_stats().error(),
            ProxyError::database_error(
                "Failed to load fallback client addr rows: no such column: connections.client_addr"));
  exec("ALTER TABLE sessions RENAME COLUMN client_ip TO ip_gone");
  EXPECT_EQ(repo_->get_device_stats().error(),
            ProxyError::database_error("Failed to get device stats: no such column: client_ip"));
}

}  // namespace
}  // namespace vantrel::storage
