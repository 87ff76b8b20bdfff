// The HTTP Archive (HAR 1.2) document of the session export: its records, the
// mapping of one stored session into one entry, and the indented JSON text.
// Entries describe request lines, headers, cookies, query parameters, status
// and timings; bodies are never included (a fixed content comment says where
// to get them). An absent optional member is left out: HAR readers refuse a
// null where the format names a string or a number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/session.hpp"
#include "core/session_record.hpp"
#include "core/session_storage.hpp"
#include "utils/error.hpp"
#include "utils/header_map.hpp"

namespace vantrel::storage {

inline constexpr std::string_view kHarContentComment = "Body content not included. Use get_session_body to retrieve.";

struct HarNameValue {
  std::string name;
  std::string value;
  friend bool operator==(const HarNameValue&, const HarNameValue&) = default;
};

// A cookie as the request's Cookie header or a response's Set-Cookie names it.
struct HarCookie {
  std::string name;
  std::string value;
  friend bool operator==(const HarCookie&, const HarCookie&) = default;
};

struct HarCreator {
  std::string name = "Vantrel";
  std::string version = "1.0.0";
  friend bool operator==(const HarCreator&, const HarCreator&) = default;
};

// No cache information is kept: always written {}.
struct HarCache {
  friend bool operator==(const HarCache&, const HarCache&) = default;
};

// Milliseconds. Written in this key order, which is not HAR 1.2's listing order.
// `connect` includes `ssl`, as HAR 1.2 has it.
struct HarTimings {
  double dns = 0;
  double connect = 0;
  double ssl = 0;
  double send = 0;
  double wait = 0;
  double receive = 0;
  std::optional<double> blocked;
  std::optional<std::string> comment;
  friend bool operator==(const HarTimings&, const HarTimings&) = default;
};

struct HarContent {
  std::int64_t size = -1;
  std::string mime_type;
  std::optional<std::string> text;
  std::optional<std::string> encoding;
  std::optional<std::string> comment;
  friend bool operator==(const HarContent&, const HarContent&) = default;
};

struct HarRequest {
  std::string method;
  std::string url;
  std::string http_version;
  std::vector<HarCookie> cookies;
  std::vector<HarNameValue> headers;
  std::vector<HarNameValue> query_string;
  std::int64_t headers_size = -1;
  std::int64_t body_size = -1;
  std::optional<std::string> comment;
  friend bool operator==(const HarRequest&, const HarRequest&) = default;
};

struct HarResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::string http_version;
  std::vector<HarCookie> cookies;
  std::vector<HarNameValue> headers;
  HarContent content;
  std::string redirect_url;
  std::int64_t headers_size = -1;
  std::int64_t body_size = -1;
  std::optional<std::string> comment;
  friend bool operator==(const HarResponse&, const HarResponse&) = default;
};

struct HarEntry {
  std::string started_date_time;
  // The sum of the timings that apply (ssl is within connect).
  double time = 0;
  HarRequest request;
  HarResponse response;
  HarCache cache;
  HarTimings timings;
  std::optional<std::string> server_ip_address;
  std::optional<std::string> connection;
  std::optional<std::string> comment;
  friend bool operator==(const HarEntry&, const HarEntry&) = default;
};

// A new log is version 1.2 by Vantrel 1.0.0 with no entries.
struct HarLog {
  std::string version = "1.2";
  HarCreator creator;
  std::vector<HarEntry> entries;

  void add_entry(HarEntry entry) { entries.push_back(std::move(entry)); }
  friend bool operator==(const HarLog&, const HarLog&) = default;
};

// The root: {"log": ...}.
struct HarDocument {
  HarLog log;
  friend bool operator==(const HarDocument&, const HarDocument&) = default;
};

// The reason phrase of the 57 registered codes HAR readers expect; "Unknown" otherwise.
std::string_view har_status_text(std::uint16_t status);

// The pairs after the first "?" of `url`, split at every "&" and at each piece's
// first "="; nothing is decoded and no piece is dropped (the fragment included).
std::vector<HarNameValue> parse_query_string(std::string_view url);

// One pair per field as it arrived, in order: a repeated field gives one pair
// per value, never its joined value.
std::vector<HarNameValue> headers_to_har(const utils::HeaderMap& headers);

// The cookies of every Cookie header ("a=1; b=2"), in order; a piece without
// "=" is a cookie with that name and no value, an empty piece none.
std::vector<HarCookie> request_cookies_to_har(const utils::HeaderMap& headers);
// One cookie per Set-Cookie header: the name and value before its attributes.
std::vector<HarCookie> response_cookies_to_har(const utils::HeaderMap& headers);
// The same over Set-Cookie values as the session keeps them beside its headers.
std::vector<HarCookie> response_cookies_to_har(std::span<const std::string> set_cookies);

// "YYYY-MM-DDTHH:MM:SS+00:00" of the whole second holding `created_at_ms`; the
// epoch for an instant past the year 262143. Years above 9999 get a "+".
std::string har_start_time(std::uint64_t created_at_ms);

// The entry of one stored session; reads only the request line, headers,
// status, protocol, timing, start time and connection id.
HarEntry har_entry_from_session(const core::SessionRecord& record);

// The document in the 2-space indented form, with no final newline.
std::string har_to_pretty_json(const HarDocument& document);

// The same text written entry by entry into `out`, for documents too large to
// hold: begin, then add each entry, then finish; `out` may be emptied between
// the calls (its text written out). The result equals har_to_pretty_json of
// the document with those entries.
class HarTextWriter {
 public:
  explicit HarTextWriter(std::string& out) : out_(out) {}
  void begin(const HarLog& log_without_entries = HarLog{});
  void add(const HarEntry& entry);
  void finish();
  std::size_t entries() const noexcept { return entries_; }

 private:
  std::string& out_;
  std::string tail_;
  std::string entry_text_;
  std::size_t entries_ = 0;
};

// One entry per listed session that is still stored, in listing order; the
// first storage error ends the collection. All records are fetched before the
// first entry is built.
utils::Result<HarDocument> export_sessions_to_har(const core::SessionStorage& storage,
                                                  std::span<const core::SessionSummary> listed);
// The same over the storage's first page (no filter).
utils::Result<HarDocument> export_sessions_to_har(const core::SessionStorage& storage);

}  // namespace vantrel::storage
