// The session list model: the records that carry stored sessions between the
// session store and the user interface (a list row, the list query and its
// answer, the user's marks, one session in full, statistics rows) and the
// phase of a session with its stored texts. Filters and updates are read from
// command arguments; the rest is written as command results and exports.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace vantrel::core {

namespace json = utils::json;

enum class SessionState : std::uint8_t {
  Started,
  TcpConnected,
  TlsHandshaking,
  TlsEstablished,
  DnsResolving,
  DnsResolved,
  RequestReceived,
  ResponseReceiving,
  ResponseReceived,
  Completed,
};
constexpr auto describe(json::Tag<SessionState>) {
  return json::unit_enum<SessionState>("SessionState", "started", "tcp_connected", "tls_handshaking",
                                       "tls_established", "dns_resolving", "dns_resolved", "request_received",
                                       "response_receiving", "response_received", "completed");
}

// The stored text of a phase ("tcp_connected").
std::string_view session_state_text(SessionState state);
// Exact, case-sensitive match of one of the ten texts; anything else is none.
std::optional<SessionState> parse_session_state(std::string_view text);
// What the store lists for a stored text: an unknown text reads as Completed.
SessionState session_state_or_completed(std::string_view text);

struct StatItem {
  std::string value;
  std::string label;
  std::int64_t count = 0;
  friend bool operator==(const StatItem&, const StatItem&) = default;
};
constexpr auto describe(json::Tag<StatItem>) {
  return json::record<StatItem>("StatItem", json::required("value", &StatItem::value),
                                json::required("label", &StatItem::label), json::required("count", &StatItem::count));
}

// Page and page size the session list uses when the filter leaves them out.
inline constexpr std::uint64_t kDefaultPage = 1;
inline constexpr std::uint64_t kDefaultPageSize = 200;

struct SessionFilter {
  std::optional<std::string> domain;
  std::optional<std::string> method;
  std::optional<std::uint16_t> status_code;
  // [from, to] in whole seconds since the Unix epoch.
  std::optional<std::array<std::uint64_t, 2>> time_range;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> page_size;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_order;
  std::optional<bool> is_pinned;
  std::optional<bool> is_important;
  friend bool operator==(const SessionFilter&, const SessionFilter&) = default;
};
constexpr auto describe(json::Tag<SessionFilter>) {
  using F = SessionFilter;
  return json::record<F>("SessionFilter", json::optional("domain", &F::domain), json::optional("method", &F::method),
                         json::optional("status_code", &F::status_code), json::optional("time_range", &F::time_range),
                         json::optional("page", &F::page), json::optional("page_size", &F::page_size),
                         json::optional("sort_by", &F::sort_by), json::optional("sort_order", &F::sort_order),
                         json::optional("is_pinned", &F::is_pinned), json::optional("is_important", &F::is_important));
}

struct SessionUpdate {
  std::optional<bool> is_pinned;
  std::optional<bool> is_important;
  std::optional<std::string> note;
  std::optional<std::string> colors;
  friend bool operator==(const SessionUpdate&, const SessionUpdate&) = default;
};
constexpr auto describe(json::Tag<SessionUpdate>) {
  using U = SessionUpdate;
  return json::record<U>("SessionUpdate", json::optional("is_pinned", &U::is_pinned),
                         json::optional("is_important", &U::is_important), json::optional("note", &U::note),
                         json::optional("colors", &U::colors));
}

std::expected<SessionFilter, std::string> read_session_filter(const json::Value& value);
std::expected<SessionUpdate, std::string> read_session_update(const json::Value& value);

// "SessionFilter { domain: None, method: Some(\"GET\"), ... }", for log lines.
std::string debug_text(const SessionFilter& filter);

}  // namespace vantrel::core
