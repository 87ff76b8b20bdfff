// The session list's answers to the session screen's own questions: search,
// facet lists, status range, resource types, matched rules, DNS sources and
// the user's marks, each alone and together with the older keys.
#include "pool_queries.hpp"
#include "storage/session_repo.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "support/json_helpers.hpp"

namespace vantrel::storage {
namespace {

using core::SessionFilter;
using core::SessionRecord;
using platform::testing_support::TempDir;
using Ids = std::vector<std::string>;

class SessionListFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "db" / "vantrel.db", PoolSettings{});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    repo_ = SessionRepository::create(pool_, dir_.path() / "body_cache");
    testing_support::exec_sql(*pool_,
                              "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES "
                              "('c1', '127.0.0.1:5000', 'http', 'active', 1)");
    struct Row {
      const char* id;
      const char* method;
      const char* protocol;
      const char* url;
      std::uint16_t status;
      const char* domain;
      const char* process;
      const char* client_ip;
      const char* resource_type;  // "" for none
      const char* dns_source;     // "" for none
      const char* rule;           // "" for none
    };
    const Row rows[] = {
        {"a", "GET", "http", "http://shop.test:8080/cart?id=1", 200, "shop.test:8080", "curl", "127.0.0.1", "json",
         "GlobalConfig", "rule-1"},
        {"b", "post", "http", "http://api.test/v1/50%_off", 404, "api.test", "firefox", "127.0.0.2", "", "", ""},
        {"c", "CONNECT", "CONNECT", "tunnel.test:443", 0, "tunnel.test:443", "curl", "127.0.0.1", "", "rule",
         "rule-2"},
        {"d", "GET", "http", "http://[::1]:9000/x", 503, "[::1]:9000", "Curl", "::1", "Image", "system_resolver", ""},
        {"e", "GET", "http", "http://shop.test/Search?q=Shoes", 301, "shop.test", "", "127.0.0.1", "html", "",
         "rule-1"},
    };
    std::uint64_t at = 100;
    for (const auto& row : rows) {
      SessionRecord r;
      r.id = row.id;
      r.connection_id = "c1";
      r.protocol = row.protocol;
      r.method = row.method;
      r.url = row.url;
      r.status_code = row.status;
      r.state = core::SessionState::Completed;
      r.created_at = (at += 10) * 1000;
      r.domain = row.domain;
      if (*row.process) r.process_name = row.process;
      r.client_ip = row.client_ip;
      if (*row.resource_type) r.resource_type = row.resource_type;
      if (*row.dns_source) r.dns_source = row.dns_source;
      if (*row.rule) r.matched_rules.push_back(rules::MatchedRule{row.rule, "R", {}, "forward"});
      auto saved = repo_->store_session(r);
      ASSERT_TRUE(saved) << saved.error();
    }
    // Marks: a kept one, a note of blanks only, a colour, a note.
    ASSERT_TRUE(repo_->update_session("a", core::SessionUpdate{std::nullopt, true, std::nullopt, std::nullopt}));
    ASSERT_TRUE(repo_->update_session("b", core::SessionUpdate{std::nullopt, std::nullopt, "   ", std::nullopt}));
    ASSERT_TRUE(repo_->update_session("c", core::SessionUpdate{std::nullopt, std::nullopt, std::nullopt, "red"}));
    ASSERT_TRUE(repo_->update_session("d", core::SessionUpdate{true, std::nullopt, "look", std::nullopt}));
  }

  std::pair<Ids, std::uint64_t> ids(const SessionFilter& f) {
    auto list = repo_->list_sessions(f);
    EXPECT_TRUE(list) << list.error();
    if (!list) return {};
    Ids out;
    for (const auto& s : list->sessions) out.push_back(s.id);
    return {out, list->total};
  }

  TempDir dir_;
  DbPool pool_;
  std::shared_ptr<SessionRepository> repo_;
};

// A filter that asks the questions `set` writes.
template <class Set>
SessionFilter with(Set set) {
  SessionFilter f;
  set(f.query.emplace());
  return f;
}

TEST_F(SessionListFilterTest, EachQuestionSelectsExactlyItsRows) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    SessionFilter filter;
    Ids expected;  // newest first
  };
  const Case cases[] = {
      {"search in the URL, any case", with([](auto& q) { q.search = "search?q=shoes"; }), {"e"}},
      {"search keeps % and _ as text", with([](auto& q) { q.search = "50%_"; }), {"b"}},
      {"a lone % finds no row without one", with([](auto& q) { q.search = "%"; }), {"b"}},
      {"search in the method", with([](auto& q) { q.search = "pos"; }), {"b"}},
      {"search in the process name", with([](auto& q) { q.search = "firefox"; }), {"b"}},
      {"search in the client IP", with([](auto& q) { q.search = "::1"; }), {"d"}},
      {"domains with or without port or brackets", with([](auto& q) { q.domains = V{"shop.test", "::1"}; }),
       {"e", "d", "a"}},
      {"a domain is not a prefix", with([](auto& q) { q.domains = V{"shop"}; }), {}},
      {"an empty list asks nothing", with([](auto& q) { q.domains = V{}; }), {"e", "d", "c", "b", "a"}},
      {"process names exact", with([](auto& q) { q.process_names = V{"curl"}; }), {"c", "a"}},
      {"client IPs", with([](auto& q) { q.client_ips = V{"127.0.0.2", "::1"}; }), {"d", "b"}},
      {"methods upper-cased", with([](auto& q) { q.methods = V{"POST"}; }), {"b"}},
      {"CONNECT by protocol", with([](auto& q) { q.methods = V{"CONNECT"}; }), {"c"}},
      {"status codes", with([](auto& q) { q.status_codes = std::vector<std::uint16_t>{404, 0}; }), {"c", "b"}},
      {"status range inclusive", with([](auto& q) { q.status_range = std::array<std::uint16_t, 2>{300, 503}; }),
       {"e", "d", "b"}},
      {"resource types lower-cased", with([](auto& q) { q.resource_types = V{"image", "html"}; }), {"e", "d"}},
      {"the empty type takes rows without one", with([](auto& q) { q.resource_types = V{""}; }), {"c", "b"}},
      {"matched rule ids", with([](auto& q) { q.rule_ids = V{"rule-1"}; }), {"e", "a"}},
      {"DNS sources in either spelling", with([](auto& q) { q.dns_sources = V{"global_config", "rule", "SystemResolver"}; }),
       {"d", "c", "a"}},
      {"saved: important, a note or a colour", with([](auto& q) { q.is_saved = true; }), {"d", "c", "a"}},
      {"not saved", with([](auto& q) { q.is_saved = false; }), {"e", "b"}},
      {"a note that is not blank", with([](auto& q) { q.has_note = true; }), {"d"}},
      {"a colour", with([](auto& q) { q.has_colors = true; }), {"c"}},
      {"with the older keys", [] {
         auto f = with([](auto& q) {
           q.search = "9000";
           q.status_range = std::array<std::uint16_t, 2>{500, 599};
         });
         f.is_pinned = true;
         return f;
       }(),
       {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [got, total] = ids(c.filter);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(total, c.expected.size());
  }
}

// The type tabs find the rows the screen shows under them: scripts and style
// sheets by their response's Content-Type (their stored class is text or
// binary), a body's storage kind as no type.
TEST_F(SessionListFilterTest, TypeTabsFindScriptsAndStyleSheetsByTheirContentType) {
  using V = std::vector<std::string>;
  struct Row {
    const char* id;
    const char* resource_type;  // "" for none
    core::HeaderMap headers;
  };
  const Row rows[] = {
      {"f", "binary", {{"content-type", "application/javascript"}}},
      {"g", "text", {{"Content-Type", "text/css; charset=utf-8"}}},
      {"h", "text", {{"CONTENT-TYPE", "Text/JavaScript"}}},
      {"i", "binary", {{"x-note", "javascript, css"}, {"content-type", "application/octet-stream"}}},
      {"j", "memory", {}},
      {"k", "json", {{"content-type", "application/json"}}},
      {"l", "binary", {{"content-type", "application/x-ecmascript"}}},
  };
  std::uint64_t at = 200;
  for (const auto& row : rows) {
    SessionRecord r;
    r.id = row.id;
    r.connection_id = "c1";
    r.protocol = "http";
    r.method = "GET";
    r.url = std::string("http://types.test/") + row.id;
    r.status_code = 200;
    r.state = core::SessionState::Completed;
    r.created_at = (at += 10) * 1000;
    if (*row.resource_type) r.resource_type = row.resource_type;
    r.response_headers = row.headers;
    ASSERT_TRUE(repo_->store_session(r));
  }
  struct Case {
    const char* tab;
    V types;
    Ids expected;  // newest first
  };
  const Case cases[] = {
      {"JS", {"javascript"}, {"l", "h", "f"}},
      {"CSS", {"stylesheet"}, {"g"}},
      {"XHR", {"xhr", "json", "graphql", "xml"}, {"k", "a"}},
      {"Other",
       {"other", "binary", "archive", "report", "manifest", "unknown", "text", "form", "multipart", ""},
       {"j", "i", "c", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab);
    const auto [got, total] = ids(with([&](auto& q) { q.resource_types = c.types; }));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(total, c.expected.size());
  }
}

TEST_F(SessionListFilterTest, PagesOfAQuestionCountEveryMatch) {
  // Every row but d has "test" in its URL.
  auto f = with([](auto& q) { q.search = "test"; });
  f.page_size = 3;
  f.page = 2;
  EXPECT_EQ(ids(f), (std::pair<Ids, std::uint64_t>{{"a"}, 4}));
  f.sort_order = "asc";
  EXPECT_EQ(ids(f), (std::pair<Ids, std::uint64_t>{{"e"}, 4}));
  f.page = 3;
  EXPECT_EQ(ids(f), (std::pair<Ids, std::uint64_t>{{}, 4}));
}

TEST(SessionQueryTest, ReadsItsKeysAndLeavesTheFilterFormAsItWas) {
  using testing_support::read;
  const auto asked = read<core::SessionQuery>(
      R"({"search":"a","domains":["b"],"status_range":[400,499],"is_saved":true,"rule_ids":null,"page":3})");
  EXPECT_EQ(asked.search, "a");
  EXPECT_EQ(asked.domains, std::vector<std::string>{"b"});
  EXPECT_EQ(asked.status_range, (std::array<std::uint16_t, 2>{400, 499}));
  EXPECT_EQ(asked.is_saved, true);
  EXPECT_FALSE(asked.rule_ids);
  // The filter's ten keys, in either form, know nothing of the questions.
  const auto old = read<SessionFilter>(R"({"domain":"x","page":2,"is_pinned":true,"search":"y"})");
  EXPECT_EQ(old.domain, "x");
  EXPECT_FALSE(old.query);
  EXPECT_EQ(read<SessionFilter>(R"(["x",null,null,null,2,null,null,null,true,null])"), old);
}

}  // namespace
}  // namespace vantrel::storage
