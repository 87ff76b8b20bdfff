#include "shell/window_state.hpp"

#include <limits>

#include "platform/private_file.hpp"
#include "platform/text_file.hpp"
#include "utils/json/parse.hpp"
#include "utils/log.hpp"

namespace vantrel::app::shell {

namespace json = utils::json;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::window_state");
  return logger;
}

constexpr int kLargestSide = 100000;

bool read_int(const json::Value& object, const char* key, int low, int high, int& out) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return false;
  const auto value = found->get<std::int64_t>();
  if (value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

SavedWindows parse_window_states(std::string_view text) {
  SavedWindows out;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const json::Value& entry = it.value();
    if (!entry.is_object()) continue;
    SavedWindow window;
    if (!read_int(entry, "width", 1, kLargestSide, window.width) ||
        !read_int(entry, "height", 1, kLargestSide, window.height)) {
      continue;
    }
    window.has_position = read_int(entry, "x", -kLargestSide, kLargestSide, window.x) &&
                          read_int(entry, "y", -kLargestSide, kLargestSide, window.y);
    if (!window.has_position) window.x = window.y = 0;
    const auto maximized = entry.find("maximized");
    window.maximized = maximized != entry.end() && maximized->is_boolean() && maximized->get<bool>();
    out.emplace(it.key(), window);
  }
  return out;
}

std::string window_states_text(const SavedWindows& windows) {
  json::Value document = json::Value::object();
  for (const auto& [label, window] : windows) {
    json::Value entry = json::Value::object();
    entry["width"] = window.width;
    entry["height"] = window.height;
    if (window.has_position) {
      entry["x"] = window.x;
      entry["y"] = window.y;
    }
    entry["maximized"] = window.maximized;
    document[label] = std::move(entry);
  }
  std::string out;
  json::Writer(out, 2).value(document);
  out += '\n';
  return out;
}

SavedWindows read_window_states(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto text = platform::read_text_file(file);
  if (!text) {
    VANTREL_LOG_WARN(log(), "Failed to read {}: {}", file.string(), text.error());
    return {};
  }
  return parse_window_states(*text);
}

utils::Result<void> write_window_states(const std::filesystem::path& file, const SavedWindows& windows) {
  return platform::write_private_file(file, window_states_text(windows));
}

std::uint32_t window_state_flags_of(const json::Value& args) {
  if (!args.is_object()) return window_state_flags::kAll;
  const auto found = args.find("flags");
  if (found == args.end() || !found->is_number_unsigned()) return window_state_flags::kAll;
  const auto flags = found->get<std::uint64_t>();
  return flags > std::numeric_limits<std::uint32_t>::max() ? window_state_flags::kAll
                                                           : static_cast<std::uint32_t>(flags);
}

SavedWindow merged_window_state(const SavedWindow& saved, const SavedWindow& now, std::uint32_t flags) {
  SavedWindow out = saved;
  if ((flags & window_state_flags::kSize) != 0 || out.width == 0) {
    out.width = now.width;
    out.height = now.height;
  }
  if ((flags & window_state_flags::kPosition) != 0) {
    out.has_position = now.has_position;
    out.x = now.x;
    out.y = now.y;
  }
  if ((flags & window_state_flags::kMaximized) != 0) out.maximized = now.maximized;
  return out;
}

}  // namespace vantrel::app::shell
