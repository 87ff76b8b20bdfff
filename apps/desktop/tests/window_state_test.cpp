// The windows' places file: what it holds, what it skips, and how a save
// with some flags keeps the rest of an earlier entry.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "shell/window_state.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::app::shell::window_state_test {
namespace {

namespace json = utils::json;
using platform::testing_support::read_file;
using platform::testing_support::TempDir;
using platform::testing_support::write_file;

TEST(WindowState, TheFileRoundTripsAndUnreadableEntriesAreLeftOut) {
  TempDir dir;
  const auto file = dir.path() / "com.vantrel.app" / ".window-state.json";
  const SavedWindows windows = {
      {"main", {.x = 40, .y = -20, .has_position = true, .width = 1400, .height = 900, .maximized = true}},
      {"settings", {.width = 750, .height = 650}},
  };
  ASSERT_TRUE(write_window_states(file, windows));
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1400,\n"
            "    \"height\": 900,\n"
            "    \"x\": 40,\n"
            "    \"y\": -20,\n"
            "    \"maximized\": true\n"
            "  },\n"
            "  \"settings\": {\n"
            "    \"width\": 750,\n"
            "    \"height\": 650,\n"
            "    \"maximized\": false\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(read_window_states(file), windows);

  write_file(file, R"({"a":{"width":0,"height":10},"b":{"width":"800","height":600},"c":[1],
                      "d":{"width":800,"height":600,"x":1.5,"y":3,"maximized":"yes"},"e":{"width":9e99,"height":1}})");
  EXPECT_EQ(read_window_states(file), (SavedWindows{{"d", {.width = 800, .height = 600}}}));
  for (const char* text : {"", "[]", "{", "null"}) {
    write_file(file, text);
    EXPECT_EQ(read_window_states(file), SavedWindows{}) << text;
  }
  EXPECT_EQ(read_window_states(dir.path() / "missing.json"), SavedWindows{});
}

TEST(WindowState, ASaveTakesWhatItsFlagsPick) {
  namespace flags = window_state_flags;
  const SavedWindow saved{.x = 1, .y = 2, .has_position = true, .width = 1200, .height = 800, .maximized = false};
  const SavedWindow now{.x = 50, .y = 60, .has_position = true, .width = 1300, .height = 900, .maximized = true};
  EXPECT_EQ(merged_window_state(saved, now, flags::kAll), now);
  EXPECT_EQ(merged_window_state(saved, now, flags::kSize),
            (SavedWindow{.x = 1, .y = 2, .has_position = true, .width = 1300, .height = 900, .maximized = false}));
  EXPECT_EQ(merged_window_state(saved, now, flags::kPosition | flags::kMaximized),
            (SavedWindow{.x = 50, .y = 60, .has_position = true, .width = 1200, .height = 800, .maximized = true}));
  // A first entry always gets a size, whatever the flags.
  EXPECT_EQ(merged_window_state(SavedWindow{}, now, flags::kMaximized).width, 1300);

  EXPECT_EQ(window_state_flags_of(json::parse(R"({"flags":3})").value()), 3u);
  EXPECT_EQ(window_state_flags_of(json::parse(R"({})").value()), flags::kAll);
  EXPECT_EQ(window_state_flags_of(json::parse(R"({"flags":-1})").value()), flags::kAll);
}

}  // namespace
}  // namespace vantrel::app::shell::window_state_test
