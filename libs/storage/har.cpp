#include "storage/har.hpp"

#include <fmt/format.h>

#include "utils/json/writer.hpp"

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
  return std::string(kOctetStream);
}

void write_opt_string(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void write_pairs(json::Writer& w, const std::vector<HarNameValue>& pairs) {
  w.begin_array();
  for (const auto& p : pairs) {
    w.begin_object();
    w.key("name");
    w.string(p.name);
    w.key("value");
    w.string(p.value);
    w.end_object();
  }
  w.end_array();
}

void write_request(json::Writer& w, const HarRequest& r) {
  w.begin_object();
  w.key("method");
  w.string(r.method);
  w.key("url");
  w.string(r.url);
  w.key("httpVersion");
  w.string(r.http_version);
  w.key("headers");
  write_pairs(w, r.headers);
  w.key("queryString");
  write_pairs(w, r.query_string);
  w.key("headersSize");
  w.i64(r.headers_size);
  w.key("bodySize");
  w.i64(r.body_size);
  w.key("comment");
  write_opt_string(w, r.comment);
  w.end_object();
}

void write_content(json::Writer& w, const HarContent& c) {
  w.begin_object();
  w.key("size");
  w.i64(c.size);
  w.key("mimeType");
  w.string(c.mime_type);
  w.key("text");
  write_opt_string(w, c.text);
  w.key("encoding");
  write_opt_string(w, c.encoding);
  w.key("comment");
  write_opt_string(w, c.comment);
  w.end_object();
}

void write_response(json::Writer& w, const HarResponse& r) {
  w.begin_object();
  w.key("status");
  w.u64(r.status);
  w.key("statusText");
  w.string(r.status_text);
  w.key("httpVersion");
  w.string(r.http_version);
  w.key("headers");
  write_pairs(w, r.headers);
  w.key("content");
  write_content(w, r.content);
  w.key("redirectURL");
  w.string(r.redirect_url);
  w.key("headersSize");
  w.i64(r.headers_size);
  w.key("bodySize");
  w.i64(r.body_size);
  w.key("comment");
  write_opt_string(w, r.comment);
  w.end_object();
}

void write_timings(json::Writer& w, const HarTimings& t) {
  w.begin_object();
  w.key("dns");
  w.f64(t.dns);
  w.key("connect");
  w.f64(t.connect);
  w.key("ssl");
  w.f64(t.ssl);
  w.key("send");
  w.f64(t.send);
  w.key("wait");
  w.f64(t.wait);
  w.key("receive");
  w.f64(t.receive);
  w.key("blocked");
  if (t.blocked) {
    w.f64(*t.blocked);
  } else {
    w.null();
  }
  w.key("comment");
  write_opt_string(w, t.comment);
  w.end_object();
}

void write_entry(json::Writer& w, const HarEntry& e) {
  w.begin_object();
  w.key("startedDateTime");
  w.string(e.started_date_time);
  w.key("time");
  w.f64(e.time);
  w.key("request");
  write_request(w, e.request);
  w.key("response");
  write_response(w, e.response);
  w.key("cache");
  w.begin_object();
  w.end_object();
  w.key("timings");
  write_timings(w, e.timings);
  w.key("serverIPAddress");
  write_opt_string(w, e.server_ip_address);
  w.key("connection");
  write_opt_string(w, e.connection);
  w.key("comment");
  write_opt_string(w, e.comment);
  w.end_object();
}

void write_log(json::Writer& w, const HarLog& log) {
  w.begin_object();
  w.key("version");
  w.string(log.version);
  w.key("creator");
  w.begin_object();
  w.key("name");
  w.string(log.creator.name);
  w.key("version");
  w.string(log.creator.version);
  w.end_object();
  w.key("entries");
  w.begin_array();
  for (const auto& e : log.entries) write_entry(w, e);
  w.end_array();
  w.end_object();
}

}  // namespace

std::string_view har_status_text(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown";
  }
}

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
  std::vector<HarNameValue> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) out.push_back({name, value});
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
  e.time = static_cast<double>(t.total_ms);

  e.request.method = record.method;
  e.request.url = record.url;
  e.request.http_version = version;
  e.request.headers = headers_to_har(record.request_headers);
  e.request.query_string = parse_query_string(record.url);

  e.response.status = record.status_code;
  e.response.status_text = std::string(har_status_text(record.status_code));
  e.response.http_version = version;
  e.response.headers = headers_to_har(record.response_headers);
  e.response.content.mime_type = mime_type_of(record.response_headers);
  e.response.content.comment = std::string(kHarContentComment);

  e.timings.dns = static_cast<double>(t.dns_ms);
  e.timings.connect = static_cast<double>(t.tcp_ms);
  e.timings.ssl = static_cast<double>(t.tls_ms);
  e.timings.send = 0;
  e.timings.wait = static_cast<double>(t.ttfb_ms);
  e.timings.receive = static_cast<double>(t.download_ms);
  e.timings.blocked = 0.0;

  e.connection = record.connection_id;
  return e;
}

std::string har_to_pretty_json(const HarDocument& document) {
  std::string out;
  json::Writer w(out, 2);
  w.begin_object();
  w.key("log");
  write_log(w, document.log);
  w.end_object();
  return out;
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
