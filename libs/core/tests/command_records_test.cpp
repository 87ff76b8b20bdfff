// The parameter records that session, connection and breakpoint commands read
// from their arguments: what reads, and what each reading yields. The error
// texts are in reader_errors_test.cpp.
#include <gtest/gtest.h>

#include "support/json_helpers.hpp"

#include "core/breakpoint/events.hpp"
#include "core/connection_records.hpp"
#include "core/session.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::core {
namespace {

using breakpoint::BreakpointDecisionAction;
using breakpoint::BreakpointDecisionRequest;
using breakpoint::BreakpointPatch;
using breakpoint::HeaderEntry;

using testing_support::j;
using testing_support::read;

TEST(CommandRecordsTest, EmptyObjectsAndNullsLeaveEveryFieldEmpty) {
  for (const char* text : {"{}", R"({"page":null,"sort_order":null})", R"({"pageSize":50,"Page":2,"foo":{"x":[1]}})",
                           "[null,null,null,null,null,null,null,null,null,null]"}) {
    EXPECT_EQ(read<SessionFilter>(text), SessionFilter{}) << text;
  }
  EXPECT_EQ(read<SessionUpdate>("{}"), SessionUpdate{});
  EXPECT_EQ(read<SessionUpdate>(R"({"note":null})"), SessionUpdate{});
  EXPECT_EQ(read<ConnectionFilter>("{}"), ConnectionFilter{});
  EXPECT_EQ(read<ConnectionFilter>("[null,null,null,null,null]"), ConnectionFilter{});
  EXPECT_EQ(read<BreakpointPatch>("{}"), BreakpointPatch{});
}

TEST(CommandRecordsTest, SessionFilterValues) {
  auto f = read<SessionFilter>(
      R"({"domain":"a.test","method":"GET","status_code":65535,"time_range":[100,200],"page":0,)"
      R"("page_size":18446744073709551615,"sort_by":"domain","sort_order":"ASC","is_pinned":false,"is_important":true})");
  EXPECT_EQ(f.domain, "a.test");
  EXPECT_EQ(f.method, "GET");
  EXPECT_EQ(f.status_code, 65535);
  EXPECT_EQ(f.time_range, (std::array<std::uint64_t, 2>{100, 200}));
  EXPECT_EQ(f.page, 0u);
  EXPECT_EQ(f.page_size, 18446744073709551615ull);
  EXPECT_EQ(f.sort_by, "domain");
  EXPECT_EQ(f.sort_order, "ASC");
  EXPECT_EQ(f.is_pinned, false);
  EXPECT_EQ(f.is_important, true);
  // The array form gives the same record by position.
  EXPECT_EQ(read<SessionFilter>(
                R"(["a.test","GET",65535,[100,200],0,18446744073709551615,"domain","ASC",false,true])"),
            f);
}

TEST(CommandRecordsTest, SessionUpdateAndConnectionFilterValues) {
  auto u = read<SessionUpdate>(R"({"note":"","colors":"red,blue","is_pinned":true})");
  EXPECT_EQ(u.note, "");
  EXPECT_EQ(u.colors, "red,blue");
  EXPECT_EQ(u.is_pinned, true);
  EXPECT_FALSE(u.is_important);

  auto c = read<ConnectionFilter>(R"({"state":"active","protocol":"https","client_addr":"","limit":0,"offset":10})");
  EXPECT_EQ(c.state, "active");
  EXPECT_EQ(c.protocol, "https");
  EXPECT_EQ(c.client_addr, "");
  EXPECT_EQ(c.limit, 0u);
  EXPECT_EQ(c.offset, 10u);
}

TEST(CommandRecordsTest, DecisionAndPatch) {
  EXPECT_EQ(read<BreakpointDecisionRequest>(R"({"hit_id":"h1","action":{"abort":null}})").action,
            BreakpointDecisionAction::Abort);
  auto d = read<BreakpointDecisionRequest>(
      R"({"hit_id":"h1","action":"continue_with_patch","patch":{"headers":[{"name":"X-A","value":"1"},)"
      R"({"name":"X-A","value":"2"}],"method":"PUT","url":"http://b.test/","status_message":"Fine"}})");
  ASSERT_TRUE(d.patch);
  EXPECT_EQ(d.patch->headers, (std::vector<HeaderEntry>{{"X-A", "1"}, {"X-A", "2"}}));
  EXPECT_EQ(d.patch->method, "PUT");
  EXPECT_EQ(d.patch->url, "http://b.test/");
  EXPECT_EQ(d.patch->status_message, "Fine");
  EXPECT_FALSE(d.patch->status_code);
  EXPECT_FALSE(d.patch->body);
  EXPECT_EQ(read<HeaderEntry>(R"(["n","v"])"), (HeaderEntry{"n", "v"}));
}

}  // namespace
}  // namespace vantrel::core
