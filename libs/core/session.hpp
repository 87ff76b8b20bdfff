// The session list model: the records that carry stored sessions between the
// session store and the user interface (a list row, the list query and its
// answer, the user's marks, one session in full, statistics rows, the choice of
// body to fetch) and the phase of a session with its stored texts. Filters,
// updates and the body choice are read from command arguments; the rest is
// written as command results and exports (result_lists.hpp writes the lists).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/recorder/hook_records.hpp"
#include "metrics/timing.hpp"
#include "rules/matched_rule.hpp"
#include "utils/json/record.hpp"

namespace vantrel::utils::debug {
class Formatter;
}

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

// The session screen's own questions about the capture, each optional and
// ANDed with the rest and with the filter; a list matches any of its values,
// an empty list asks nothing.
struct SessionQuery {
  // Case-blind substring of the URL, method, process name, client IP or domain.
  std::optional<std::string> search;
  // The stored domain with or without a port (an IPv6 address with or without
  // brackets).
  std::optional<std::vector<std::string>> domains;
  std::optional<std::vector<std::string>> process_names;
  std::optional<std::vector<std::string>> client_ips;
  // Upper-cased; "CONNECT" also takes the CONNECT protocol.
  std::optional<std::vector<std::string>> methods;
  std::optional<std::vector<std::uint16_t>> status_codes;
  // [min, max] inclusive.
  std::optional<std::array<std::uint16_t, 2>> status_range;
  // Lower-cased; "" takes the sessions without a type.
  std::optional<std::vector<std::string>> resource_types;
  std::optional<std::vector<std::string>> rule_ids;
  std::optional<std::vector<std::string>> dns_sources;
  // Kept by the user: marked important, or given a note or a colour.
  std::optional<bool> is_saved;
  std::optional<bool> has_note;
  std::optional<bool> has_colors;
  friend bool operator==(const SessionQuery&, const SessionQuery&) = default;
};
constexpr auto describe(json::Tag<SessionQuery>) {
  using Q = SessionQuery;
  return json::record<Q>("SessionQuery", json::optional("search", &Q::search), json::optional("domains", &Q::domains),
                         json::optional("process_names", &Q::process_names),
                         json::optional("client_ips", &Q::client_ips), json::optional("methods", &Q::methods),
                         json::optional("status_codes", &Q::status_codes),
                         json::optional("status_range", &Q::status_range),
                         json::optional("resource_types", &Q::resource_types),
                         json::optional("rule_ids", &Q::rule_ids), json::optional("dns_sources", &Q::dns_sources),
                         json::optional("is_saved", &Q::is_saved), json::optional("has_note", &Q::has_note),
                         json::optional("has_colors", &Q::has_colors));
}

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
  // The session screen's own questions; not part of the filter's JSON form
  // (the command takes them as an argument of their own).
  std::optional<SessionQuery> query;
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

// Which body of a session to fetch ("Body type for retrieval (request or response)").
enum class BodyType : std::uint8_t { Request, Response };
constexpr auto describe(json::Tag<BodyType>) { return json::unit_enum<BodyType>("BodyType", "Request", "Response"); }
// Log lines print it as its name ("Request", "Response").
void debug_fmt(utils::debug::Formatter& f, BodyType t);

// One row of the session list.
struct SessionSummary {
  std::string id;
  std::string connection_id;
  std::string protocol;
  std::string method;
  std::string url;
  std::string domain;
  std::uint16_t status_code = 0;
  // One of the texts of SessionState.
  std::string state;
  std::string proxy_protocol;
  bool error = false;
  std::optional<std::string> error_msg;
  // Milliseconds since the Unix epoch (the store keeps whole seconds).
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  metrics::Timing timing;
  std::optional<std::string> client_ip;
  std::optional<std::string> client_port;
  std::optional<std::string> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> process_icon_path;
  std::optional<std::string> downstream_proxy_ip;
  std::optional<std::string> downstream_proxy_port;
  std::optional<std::string> server_ip;
  std::optional<std::string> server_port;
  bool is_bypass = false;
  std::optional<std::string> dns_source;
  std::vector<rules::MatchedRule> matched_rules;
  std::optional<std::string> user_agent;
  std::optional<TlsInfo> tls_info;
  RequestInfo request;
  ResponseInfo response;
  std::optional<std::string> resource_type;
  bool is_pinned = false;
  bool is_important = false;
  std::optional<std::string> note;
  std::optional<std::string> colors;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};
constexpr auto describe(json::Tag<SessionSummary>) {
  using S = SessionSummary;
  return json::record<S>(
      "SessionSummary", json::required("id", &S::id), json::required("connection_id", &S::connection_id),
      json::required("protocol", &S::protocol), json::required("method", &S::method), json::required("url", &S::url),
      json::required("domain", &S::domain), json::required("status_code", &S::status_code),
      json::required("state", &S::state), json::required("proxy_protocol", &S::proxy_protocol),
      json::required("error", &S::error), json::optional("error_msg", &S::error_msg),
      json::required("created_at", &S::created_at), json::optional("completed_at", &S::completed_at),
      json::required("timing", &S::timing), json::optional("client_ip", &S::client_ip),
      json::optional("client_port", &S::client_port), json::optional("process_id", &S::process_id),
      json::optional("process_name", &S::process_name), json::optional("process_icon_path", &S::process_icon_path),
      json::optional("downstream_proxy_ip", &S::downstream_proxy_ip),
      json::optional("downstream_proxy_port", &S::downstream_proxy_port), json::optional("server_ip", &S::server_ip),
      json::optional("server_port", &S::server_port), json::required("is_bypass", &S::is_bypass),
      json::optional("dns_source", &S::dns_source), json::required("matched_rules", &S::matched_rules),
      json::optional("user_agent", &S::user_agent), json::optional("tls_info", &S::tls_info),
      json::required("request", &S::request), json::required("response", &S::response),
      json::optional("resource_type", &S::resource_type), json::required("is_pinned", &S::is_pinned),
      json::required("is_important", &S::is_important), json::optional("note", &S::note),
      json::optional("colors", &S::colors));
}

struct SessionListResponse {
  std::vector<SessionSummary> sessions;
  // Matching sessions over all pages.
  std::uint64_t total = 0;
  std::uint64_t page = kDefaultPage;
  std::uint64_t page_size = kDefaultPageSize;
  friend bool operator==(const SessionListResponse&, const SessionListResponse&) = default;
};
constexpr auto describe(json::Tag<SessionListResponse>) {
  using L = SessionListResponse;
  return json::record<L>("SessionListResponse", json::required("sessions", &L::sessions),
                         json::required("total", &L::total), json::required("page", &L::page),
                         json::required("page_size", &L::page_size));
}

// One session in full ("Response structure for session detail").
struct SessionDetailResponse {
  std::string id;
  std::string connection_id;
  std::string protocol;
  std::string method;
  std::string url;
  std::uint16_t status_code = 0;
  HeaderMap request_headers;
  HeaderMap response_headers;
  metrics::Timing timing;
  std::optional<metrics::StageTiming> timing_detail;
  std::optional<TlsInfo> tls;
  std::optional<ProxyInfo> proxy;
  std::optional<RequestInfo> request;
  std::optional<ResponseInfo> response;
  std::optional<DnsResult> dns;
  std::uint64_t created_at = 0;
  bool has_request_body = false;
  bool has_response_body = false;
  std::optional<std::string> client_ip;
  std::optional<std::string> client_port;
  std::optional<std::string> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> user_agent;
  friend bool operator==(const SessionDetailResponse&, const SessionDetailResponse&) = default;
};
constexpr auto describe(json::Tag<SessionDetailResponse>) {
  using D = SessionDetailResponse;
  return json::record<D>(
      "SessionDetailResponse", json::required("id", &D::id), json::required("connection_id", &D::connection_id),
      json::required("protocol", &D::protocol), json::required("method", &D::method), json::required("url", &D::url),
      json::required("status_code", &D::status_code), json::required("request_headers", &D::request_headers),
      json::required("response_headers", &D::response_headers), json::required("timing", &D::timing),
      json::optional("timing_detail", &D::timing_detail), json::optional("tls", &D::tls),
      json::optional("proxy", &D::proxy), json::optional("request", &D::request),
      json::optional("response", &D::response), json::optional("dns", &D::dns),
      json::required("created_at", &D::created_at), json::required("has_request_body", &D::has_request_body),
      json::required("has_response_body", &D::has_response_body), json::optional("client_ip", &D::client_ip),
      json::optional("client_port", &D::client_port), json::optional("process_id", &D::process_id),
      json::optional("process_name", &D::process_name), json::optional("user_agent", &D::user_agent));
}

// The formats of the session export ("Export format for logs").
enum class ExportFormat : std::uint8_t { Json, Har, Pcap };
constexpr auto describe(json::Tag<ExportFormat>) { return json::unit_enum<ExportFormat>("ExportFormat", "Json", "Har", "Pcap"); }
// "Json", "Har", "Pcap".
std::string_view export_format_name(ExportFormat format);
// Exactly one of the three names; anything else fails before an export runs.
std::expected<ExportFormat, std::string> read_export_format(const json::Value& value);

// Command results, compact.
std::string serialize_session_list(const SessionListResponse& list);
// The JSON export: an indented array (two spaces per level, "[]" when empty, no
// final newline) of the summaries in list order.
std::string serialize_summaries_pretty(std::span<const SessionSummary> sessions);
std::string serialize_session_detail(const SessionDetailResponse& detail);

std::expected<SessionFilter, std::string> read_session_filter(const json::Value& value);
std::expected<SessionUpdate, std::string> read_session_update(const json::Value& value);
std::expected<BodyType, std::string> read_body_type(const json::Value& value);

// "SessionFilter { domain: None, method: Some(\"GET\"), ... }", for log lines.
std::string debug_text(const SessionQuery& query);
std::string debug_text(const SessionFilter& filter);

}  // namespace vantrel::core
