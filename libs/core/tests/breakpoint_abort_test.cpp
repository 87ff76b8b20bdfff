#include "core/breakpoint/abort.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::core::breakpoint {
namespace {

TEST(BreakpointAbortTest, ErrorTextsAndTheirRecognition) {
  EXPECT_EQ(breakpoint_abort_request_error(), "BP_ABORT_REQUEST|断点手动中止（request）");
  EXPECT_EQ(breakpoint_abort_response_error(), "BP_ABORT_RESPONSE|断点手动中止（response）");
  struct Case {
    std::string text;
    bool marked;
  };
  const Case cases[] = {
      {breakpoint_abort_request_error(), true},
      {breakpoint_abort_response_error(), true},
      {"upstream failed: BP_ABORT_RESPONSE and more", true},
      {"BP_ABORT_REQUEST", true},
      {"bp_abort_request|断点手动中止（request）", false},
      {"BP_ABORT_", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_breakpoint_abort_marker(c.text), c.marked) << c.text;
}

TEST(BreakpointAbortTest, MarkerHeader) {
  struct Case {
    std::vector<rules::HeaderEntry> headers;
    bool marked;
  };
  const Case cases[] = {
      {{{"X-Vantrel-Breakpoint-Abort", "Response"}}, true},
      {{{"Content-Type", "text/plain"}, {"x-vantrel-breakpoint-abort", "RESPONSE"}}, true},
      {{{"X-Vantrel-Breakpoint-Abort", "request"}}, false},
      {{{"X-Vantrel-Breakpoint-Abort", "response "}}, false},
      {{{"X-Vantrel-Breakpoint-Abort ", "response"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_response_breakpoint_abort_header(c.headers), c.marked);
    utils::HeaderMap map;
    for (const auto& h : c.headers) map.emplace_back(h.name, h.value);
    EXPECT_EQ(has_response_breakpoint_abort_header(map), c.marked);
  }
  // A repeat of the name counts field by field.
  utils::HeaderMap repeated;
  repeated.emplace_back("x-vantrel-breakpoint-abort", "other");
  repeated.emplace_back("x-vantrel-breakpoint-abort", "response");
  EXPECT_TRUE(has_response_breakpoint_abort_header(repeated));
}

TEST(BreakpointAbortTest, InsertingTheMarkerKeepsOneEntry) {
  utils::HeaderMap headers{{"Content-Length", "5"}, {"x-vantrel-breakpoint-abort", "old"}};
  insert_response_breakpoint_abort_header(headers);
  insert_response_breakpoint_abort_header(headers);
  EXPECT_EQ(headers.size(), 2u);
  ASSERT_NE(headers.find("x-vantrel-breakpoint-abort"), nullptr);
  EXPECT_EQ(*headers.find("x-vantrel-breakpoint-abort"), "response");
  utils::HeaderMap empty;
  insert_response_breakpoint_abort_header(empty);
  EXPECT_EQ(empty, (utils::HeaderMap{{"x-vantrel-breakpoint-abort", "response"}}));
  EXPECT_TRUE(has_response_breakpoint_abort_header(empty));
}

}  // namespace
}  // namespace vantrel::core::breakpoint
