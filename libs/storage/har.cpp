#include "storage/har.hpp"

#include <fmt/format.h>

#include "utils/json/float_codec.hpp"
#include "utils/json/record.hpp"
#include "utils/status_reason.hpp"

namespace vantrel::storage {
namespace {

namespace json = utils::json;

constexpr std::string_view kOctetStream = "application/octet-stream";

// The last calendar year the start time can name; later instants read as the epoch.
constexpr std::int64_t kLastYear = 262143;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string http_version_of(std::string_view protocol) {
  if (protocol == "http2" || protocol == "HTTP/2") return "HTTP/2";
  return "HTTP/1.1";
}

std::string mime_type_of(const utils::HeaderMap& headers) {
  if (headers.empty()) return std::string(kOctetStream);
  if (const auto* v = headers.find("content-type")) return *v;
  if (const auto* v = headers.find("Content-Type")) return *v;
  // Any other spelling ("Content-type") names the same field.
  if (const auto* v = headers.find_ignore_ascii_case("content-type")) return *v;
  return std::string(kOctetStream);
}

}  // namespace

// The records as the document writes them: every member in this order, an
// absent optional as null.
constexpr auto describe(json::Tag<HarNameValue>) {
  using R = HarNameValue;
  return json::record<R>("HarNameValue", json::required("name", &R::name), json::required("value", &R::value));
}

constexpr auto describe(json::Tag<HarCookie>) {
  using R = HarCookie;
  return json::record<R>("HarCookie", json::required("name", &R::name), json::required("value", &R::value));
}

constexpr auto describe(json::Tag<HarCreator>) {
  using R = HarCreator;
  return json::record<R>("HarCreator", json::required("name", &R::name), json::required("version", &R::version));
}

constexpr auto describe(json::Tag<HarCache>) { return json::record<HarCache>("HarCache"); }

constexpr auto describe(json::Tag<HarTimings>) {
  using R = HarTimings;
  return json::record<R>("HarTimings", json::required("dns", &R::dns), json::required("connect", &R::connect),
                         json::required("ssl", &R::ssl), json::required("send", &R::send),
                         json::required("wait", &R::wait), json::required("receive", &R::receive),
                         json::optional("blocked", &R::blocked).omit_none(),
                         json::optional("comment", &R::comment).omit_none());
}

constexpr auto describe(json::Tag<HarContent>) {
  using R = HarContent;
  return json::record<R>("HarContent", json::required("size", &R::size), json::required("mimeType", &R::mime_type),
                         json::optional("text", &R::text).omit_none(),
                         json::optional("encoding", &R::encoding).omit_none(),
                         json::optional("comment", &R::comment).omit_none());
}

constexpr auto describe(json::Tag<HarRequest>) {
  using R = HarRequest;
  return json::record<R>("HarRequest", json::required("method", &R::method), json::required("url", &R::url),
                         json::required("httpVersion", &R::http_version), json::required("cookies", &R::cookies),
                         json::required("headers", &R::headers), json::required("queryString", &R::query_string),
                         json::required("headersSize", &R::headers_size), json::required("bodySize", &R::body_size),
                         json::optional("comment", &R::comment).omit_none());
}

constexpr auto describe(json::Tag<HarResponse>) {
  using R = HarResponse;
  return json::record<R>("HarResponse", json::required("status", &R::status),
                         json::required("statusText", &R::status_text),
                         json::required("httpVersion", &R::http_version), json::required("cookies", &R::cookies),
                         json::required("headers", &R::headers), json::required("content", &R::content),
                         json::required("redirectURL", &R::redirect_url),
                         json::required("headersSize", &R::headers_size), json::required("bodySize", &R::body_size),
                         json::optional("comment", &R::comment).omit_none());
}

constexpr auto describe(json::Tag<HarEntry>) {
  using R = HarEntry;
  return json::record<R>("HarEntry", json::required("startedDateTime", &R::started_date_time),
                         json::required("time", &R::time), json::required("request", &R::request),
                         json::required("response", &R::response), json::required("cache", &R::cache),
                         json::required("timings", &R::timings),
                         json::optional("serverIPAddress", &R::server_ip_address).omit_none(),
                         json::optional("connection", &R::connection).omit_none(),
                         json::optional("comment", &R::comment).omit_none());
}

constexpr auto describe(json::Tag<HarLog>) {
  using R = HarLog;
  return json::record<R>("HarLog", json::required("version", &R::version), json::required("creator", &R::creator),
                         json::required("entries", &R::entries));
}

constexpr auto describe(json::Tag<HarDocument>) {
  return json::record<HarDocument>("HarDocument", json::required("log", &HarDocument::log));
}

std::string_view har_status_text(std::uint16_t status) { return utils::reason_phrase(status); }

std::vector<HarNameValue> parse_query_string(std::string_view url) {
  std::vector<HarNameValue> out;
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = url.substr(q + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.push_back({std::string(piece), {}});
    } else {
      out.push_back({std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<HarNameValue> headers_to_har(const utils::HeaderMap& headers) {
  const auto lines = headers.raw_fields();
  std::vector<HarNameValue> out;
  out.reserve(lines.size());
  for (const auto& [name, value] : lines) out.push_back({std::string(name), std::string(value)});
  return out;
}

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HarCookie cookie_of(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return {std::string(trim_blanks(piece)), {}};
  return {std::string(trim_blanks(piece.substr(0, eq))), std::string(trim_blanks(piece.substr(eq + 1)))};
}

bool is_named(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != wanted[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<HarCookie> request_cookies_to_har(const utils::HeaderMap& headers) {
  std::vector<HarCookie> out;
  for (const auto& [name, value] : headers) {
    if (!is_named(name, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view piece = trim_blanks(rest.substr(0, semi));
      if (!piece.empty()) out.push_back(cookie_of(piece));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return out;
}

namespace {

void add_set_cookie(std::vector<HarCookie>& out, std::string_view value) {
  const std::string_view pair = trim_blanks(value.substr(0, value.find(';')));
  if (!pair.empty()) out.push_back(cookie_of(pair));
}

}  // namespace

std::vector<HarCookie> response_cookies_to_har(const utils::HeaderMap& headers) {
  std::vector<HarCookie> out;
  for (const auto& [name, value] : headers) {
    if (is_named(name, "set-cookie")) add_set_cookie(out, value);
  }
  return out;
}

std::vector<HarCookie> response_cookies_to_har(std::span<const std::string> set_cookies) {
  std::vector<HarCookie> out;
  for (const auto& value : set_cookies) add_set_cookie(out, value);
  return out;
}

std::string har_start_time(std::uint64_t created_at_ms) {
  const std::uint64_t secs = created_at_ms / 1000;
  const auto days = static_cast<std::int64_t>(secs / 86400);
  const std::uint64_t in_day = secs % 86400;
  CivilDate date = civil_from_days(days);
  unsigned hh = static_cast<unsigned>(in_day / 3600);
  unsigned mm = static_cast<unsigned>(in_day / 60 % 60);
  unsigned ss = static_cast<unsigned>(in_day % 60);
  if (date.year > kLastYear) {
    date = {1970, 1, 1};
    hh = mm = ss = 0;
  }
  if (date.year > 9999) {
    return fmt::format("+{:05}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", date.year, date.month, date.day, hh, mm, ss);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", date.year, date.month, date.day, hh, mm, ss);
}

HarEntry har_entry_from_session(const core::SessionRecord& record) {
  const std::string version = http_version_of(record.protocol);
  const auto& t = record.timing;
  HarEntry e;
  e.started_date_time = har_start_time(record.created_at);

  e.request.method = record.method;
  e.request.url = record.url;
  e.request.http_version = version;
  e.request.cookies = request_cookies_to_har(record.request_headers);
  e.request.headers = headers_to_har(record.request_headers);
  e.request.query_string = parse_query_string(record.url);

  e.response.status = record.status_code;
  e.response.status_text = std::string(har_status_text(record.status_code));
  e.response.http_version = version;
  // The session keeps its Set-Cookie values apart from the other headers.
  e.response.cookies = record.response_set_cookies.empty() ? response_cookies_to_har(record.response_headers)
                                                           : response_cookies_to_har(record.response_set_cookies);
  e.response.headers = headers_to_har(record.response_headers);
  e.response.content.mime_type = mime_type_of(record.response_headers);
  e.response.content.comment = std::string(kHarContentComment);

  e.timings.dns = static_cast<double>(t.dns_ms);
  // HAR counts the TLS handshake inside the connection time as well.
  e.timings.connect = static_cast<double>(t.tcp_ms) + static_cast<double>(t.tls_ms);
  e.timings.ssl = static_cast<double>(t.tls_ms);
  e.timings.send = 0;
  e.timings.wait = static_cast<double>(t.ttfb_ms);
  e.timings.receive = static_cast<double>(t.download_ms);
  e.timings.blocked = 0.0;
  // A reader checks the entry's time against its phases: their sum.
  e.time = *e.timings.blocked + e.timings.dns + e.timings.connect + e.timings.send + e.timings.wait +
           e.timings.receive;

  e.connection = record.connection_id;
  return e;
}

std::string har_to_pretty_json(const HarDocument& document) { return json::to_json_pretty(document); }

namespace {

// The entries' array sits at this depth of the document's indented text.
constexpr std::string_view kEntryIndent = "      ";
constexpr std::string_view kEmptyEntries = "\"entries\": []";

}  // namespace

void HarTextWriter::begin(const HarLog& log_without_entries) {
  HarDocument shell{log_without_entries};
  shell.log.entries.clear();
  const std::string text = har_to_pretty_json(shell);
  // The entries are the log's last member: everything up to its "[" is the
  // head, what follows its "]" the tail.
  const std::size_t at = text.rfind(kEmptyEntries);
  const std::size_t close = at + kEmptyEntries.size() - 1;
  out_.append(text, 0, close);
  tail_ = text.substr(close + 1);
  entries_ = 0;
}

void HarTextWriter::add(const HarEntry& entry) {
  entry_text_ = json::to_json_pretty(entry);
  out_ += entries_ == 0 ? "\n" : ",\n";
  out_ += kEntryIndent;
  // A JSON text holds a line break only between its tokens, never inside a string.
  std::size_t from = 0;
  for (std::size_t nl = entry_text_.find('\n'); nl != std::string::npos; nl = entry_text_.find('\n', from)) {
    out_.append(entry_text_, from, nl + 1 - from);
    out_ += kEntryIndent;
    from = nl + 1;
  }
  out_.append(entry_text_, from);
  ++entries_;
}

void HarTextWriter::finish() {
  if (entries_ > 0) {
    out_ += "\n    ";
  }
  out_ += ']';
  out_ += tail_;
}

utils::Result<HarDocument> export_sessions_to_har(const core::SessionStorage& storage,
                                                  std::span<const core::SessionSummary> listed) {
  std::vector<core::SessionRecord> records;
  records.reserve(listed.size());
  for (const auto& summary : listed) {
    auto found = storage.get_session(summary.id);
    if (!found) return std::unexpected(std::move(found.error()));
    // Deleted since the listing: left out without a word.
    if (*found) records.push_back(std::move(**found));
  }
  HarDocument doc;
  doc.log.entries.reserve(records.size());
  for (const auto& r : records) doc.log.add_entry(har_entry_from_session(r));
  return doc;
}

utils::Result<HarDocument> export_sessions_to_har(const core::SessionStorage& storage) {
  auto listing = storage.list_sessions(std::nullopt);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return export_sessions_to_har(storage, listing->sessions);
}

}  // namespace vantrel::storage
