// The windows' places kept between runs: size, position and whether each was
// maximised, by label, in ".window-state.json" in the program's data folder.
// The window front writes it when a window closes and at exit, and puts a
// window back where it was when the window is created again. Without windows
// (headless) the window-state calls answer and keep nothing:
//
//   plugin:window-state|filename                  -> ".window-state.json"
//   plugin:window-state|save_window_state {flags} -> null
//   plugin:window-state|restore_state {label, flags} -> null
//
// `flags` picks what is saved or restored: 1 the size, 2 the position, 4 the
// maximised state (the other bits are accepted and change nothing); absent,
// all of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";
inline constexpr std::string_view kWindowStatePluginPrefix = "plugin:window-state|";

namespace window_state_flags {
inline constexpr std::uint32_t kSize = 1;
inline constexpr std::uint32_t kPosition = 2;
inline constexpr std::uint32_t kMaximized = 4;
inline constexpr std::uint32_t kAll = 0x3f;
}  // namespace window_state_flags

// One window's place. The size and position are those of the window when
// not maximised, so a maximised window comes back maximised over its
// earlier place.
struct SavedWindow {
  int x = 0;
  int y = 0;
  bool has_position = false;  // a window system that tells none (Wayland)
  int width = 0;
  int height = 0;
  bool maximized = false;

  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};

using SavedWindows = std::map<std::string, SavedWindow, std::less<>>;

// The file's windows; an entry that does not read (a size of 0, a value of
// the wrong type) is left out, and a text that is no JSON object gives none.
SavedWindows parse_window_states(std::string_view text);
// {"<label>": {"width", "height", "x"?, "y"?, "maximized"}, ...}, pretty.
std::string window_states_text(const SavedWindows& windows);

// The saved windows of the file, none when it is missing or unreadable.
SavedWindows read_window_states(const std::filesystem::path& file);
// Replaces the file atomically, 0600 in a 0700 folder.
utils::Result<void> write_window_states(const std::filesystem::path& file, const SavedWindows& windows);

// The `flags` of a window-state call, kAll when it has none.
std::uint32_t window_state_flags_of(const utils::json::Value& args);

// `saved` with what `flags` picks of `now` put over it.
SavedWindow merged_window_state(const SavedWindow& saved, const SavedWindow& now, std::uint32_t flags);

}  // namespace vantrel::app::shell
