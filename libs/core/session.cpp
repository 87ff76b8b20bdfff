#include "core/session.hpp"

#include <iterator>

#include <fmt/format.h>

#include "utils/debug_format.hpp"
#include "utils/text.hpp"

namespace vantrel::core {

void debug_fmt(utils::debug::Formatter& f, BodyType t) { f.raw(json::enum_name(t)); }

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

std::string serialize_summaries_pretty(std::span<const SessionSummary> sessions) {
  std::string out;
  json::Writer w(out, 2);
  w.begin_array();
  for (const auto& s : sessions) json::write(w, s);
  w.end_array();
  return out;
}

std::string_view export_format_name(ExportFormat format) {
  return json::desc_of<ExportFormat>.names[static_cast<std::size_t>(format)];
}

std::expected<ExportFormat, std::string> read_export_format(const json::Value& value) {
  return json::from_value<ExportFormat>(value);
}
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

std::string debug_text(const SessionQuery& q) {
  std::string out;
  utils::debug::Formatter fmt(out);
  auto s = fmt.debug_struct("SessionQuery");
  const auto asked = [&s](std::string_view name, const auto& value) {
    if (value) s.field(name, value);
  };
  asked("search", q.search);
  asked("domains", q.domains);
  asked("process_names", q.process_names);
  asked("client_ips", q.client_ips);
  asked("methods", q.methods);
  asked("status_codes", q.status_codes);
  asked("status_range", q.status_range);
  asked("resource_types", q.resource_types);
  asked("rule_ids", q.rule_ids);
  asked("dns_sources", q.dns_sources);
  asked("is_saved", q.is_saved);
  asked("has_note", q.has_note);
  asked("has_colors", q.has_colors);
  s.finish();
  return out;
}

std::string debug_text(const SessionFilter& f) {
  std::string out;
  utils::debug::Formatter fmt(out);
  auto s = fmt.debug_struct("SessionFilter");
  s.field("domain", f.domain).field("method", f.method).field("status_code", f.status_code);
  // The time range is a pair: `Some((from, to))`.
  if (f.time_range) {
    s.field("time_range", utils::debug::Raw{fmt::format("Some(({}, {}))", (*f.time_range)[0], (*f.time_range)[1])});
  } else {
    s.field("time_range", utils::debug::Raw{"None"});
  }
  s.field("page", f.page).field("page_size", f.page_size).field("sort_by", f.sort_by).field("sort_order", f.sort_order);
  s.field("is_pinned", f.is_pinned).field("is_important", f.is_important);
  // The screen's own questions only when asked: the line of a plain listing
  // stays as it was.
  if (f.query) s.field("query", utils::debug::Raw{debug_text(*f.query)});
  s.finish();
  return out;
}

}  // namespace vantrel::core
