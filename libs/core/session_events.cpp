#include "core/session_events.hpp"

namespace vantrel::core {

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept {
  // duration_cast truncates, which is what the timestamps want.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t current_timestamp_ms() noexcept { return unix_ms(std::chrono::system_clock::now()); }

std::string_view session_event_type(const SessionEvent& event) noexcept {
  return json::desc_of<SessionEvent>.names[event.index()];
}

void append_session_event_json(std::string& out, const SessionEvent& event) { json::append_json(out, event); }

}  // namespace vantrel::core
