#include "core/session.hpp"

#include <iterator>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace vantrel::core {

std::string_view session_state_text(SessionState state) { return json::enum_name(state); }

std::optional<SessionState> parse_session_state(std::string_view text) {
  const auto& names = json::desc_of<SessionState>.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<SessionState>(i);
  }
  return std::nullopt;
}

SessionState session_state_or_completed(std::string_view text) {
  return parse_session_state(text).value_or(SessionState::Completed);
}

std::string serialize_session_list(const SessionListResponse& list) { return json::to_json(list); }
std::string serialize_session_detail(const SessionDetailResponse& detail) { return json::to_json(detail); }

std::expected<SessionFilter, std::string> read_session_filter(const json::Value& value) {
  return json::from_value<SessionFilter>(value);
}

std::expected<SessionUpdate, std::string> read_session_update(const json::Value& value) {
  return json::from_value<SessionUpdate>(value);
}

std::expected<BodyType, std::string> read_body_type(const json::Value& value) {
  return json::from_value<BodyType>(value);
}

std::string debug_text(const SessionFilter& f) {
  std::string out = "SessionFilter { domain: ";
  out += utils::fmt_option(f.domain);
  out += ", method: ";
  out += utils::fmt_option(f.method);
  out += ", status_code: ";
  out += utils::fmt_option(f.status_code);
  out += ", time_range: ";
  if (f.time_range) {
    fmt::format_to(std::back_inserter(out), "Some(({}, {}))", (*f.time_range)[0], (*f.time_range)[1]);
  } else {
    out += "None";
  }
  out += ", page: ";
  out += utils::fmt_option(f.page);
  out += ", page_size: ";
  out += utils::fmt_option(f.page_size);
  out += ", sort_by: ";
  out += utils::fmt_option(f.sort_by);
  out += ", sort_order: ";
  out += utils::fmt_option(f.sort_order);
  out += ", is_pinned: ";
  out += utils::fmt_option(f.is_pinned);
  out += ", is_important: ";
  out += utils::fmt_option(f.is_important);
  out += " }";
  return out;
}

}  // namespace vantrel::core
