#include "storage/session_row.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "storage/session_repo.hpp"
#include "storage/stored_json.hpp"
#include "utils/base64.hpp"
#include "utils/io_error.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace vantrel::storage::detail {

namespace fs = std::filesystem;

namespace {

class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  std::string text(int col) {
    if (st_.is_null(col)) note_null(col);
    return st_.column_text(col);
  }
  std::optional<std::string> optional_text(int col) const { return st_.column_optional_text(col); }
  std::int64_t integer(int col) {
    if (st_.is_null(col)) note_null(col);
    return st_.column_int64(col);
  }
  std::optional<std::int64_t> optional_integer(int col) const {
    if (st_.is_null(col)) return std::nullopt;
    return st_.column_int64(col);
  }
  bool flag(int col) { return integer(col) != 0; }

  // The first column that held a NULL where the save never leaves one.
  int null_column() const noexcept { return null_column_; }

 private:
  void note_null(int col) noexcept {
    if (null_column_ < 0) null_column_ = col;
  }
  const Statement& st_;
  int null_column_ = -1;
};

// Undecodable base64 reads as an empty body, never an error.
std::vector<std::uint8_t> decode_inline(const std::string& text) {
  auto bytes = utils::base64_decode(text);
  if (!bytes) return {};
  return std::move(*bytes);
}

std::optional<std::vector<std::uint8_t>> optional_inline(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return decode_inline(*text);
}

metrics::Timing timing_or_zero(const std::string& text) {
  auto timing = decode_timing(text);
  return timing ? *timing : metrics::Timing{};
}

std::optional<core::TlsInfo> tls_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto tls = decode_tls_info(*text);
  if (!tls) return std::nullopt;
  return std::move(*tls);
}

std::vector<rules::MatchedRule> rules_or_empty(const std::string& text) {
  auto list = decode_matched_rules(text);
  if (!list) return {};
  return std::move(*list);
}

std::vector<std::string> cookies_or_empty(const std::optional<std::string>& text) {
  if (!text) return {};
  auto list = decode_cookies(*text);
  if (!list) return {};
  return std::move(*list);
}

core::HeaderMap headers_or_empty(const std::string& text) {
  auto headers = decode_headers(text);
  if (!headers) return {};
  return std::move(*headers);
}

std::optional<std::uint64_t> optional_u64(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::optional<std::uint64_t> optional_ms(std::optional<std::int64_t> secs) {
  if (!secs) return std::nullopt;
  return secs_to_ms(*secs);
}

std::uint16_t status_of(std::int64_t stored) { return static_cast<std::uint16_t>(stored & 0xFFFF); }

core::BodyStorage body_of(const std::string& type, std::optional<std::string>& inline_text,
                          std::optional<std::string>& path, const std::filesystem::path& body_cache_dir) {
  if (type == "memory") {
    if (!inline_text) return core::body_storage::None{};
    return core::body_storage::Memory{decode_inline(*inline_text)};
  }
  if (type == "file") {
    if (!path) return core::body_storage::None{};
    // Joining keeps an absolute stored path as it is.
    return core::body_storage::File{body_cache_dir / *path};
  }
  return core::body_storage::None{};
}

std::optional<core::ResponseSslInfo> ssl_of(const StoredRow& row, const std::string& domain) {
  const auto reason = core::parse_ssl_intercept_reason(
      row.response_ssl_reason ? std::optional<std::string_view>(*row.response_ssl_reason) : std::nullopt);
  if (!reason) return std::nullopt;
  core::ResponseSslInfo ssl;
  ssl.encrypted = true;
  ssl.reason = reason;
  if (!domain.empty()) ssl.domain = domain;
  ssl.client_ip = row.client_ip;
  ssl.client_scope = core::parse_ssl_client_scope(
      row.response_ssl_client_scope ? std::optional<std::string_view>(*row.response_ssl_client_scope)
                                    : std::nullopt);
  return ssl;
}

utils::ProxyError body_write_error(const fs::path& path, int err) {
  return utils::ProxyError::body_file_write_failed("Failed to write body to " + path.string() + ": " +
                                                   utils::errno_text(err));
}

// Writes a new private body file; its bare name.
utils::Result<std::string> write_body_file(const fs::path& dir, std::span<const std::uint8_t> bytes) {
  std::string name = utils::uuid_v4();
  name += '_';
  name += std::to_string(now_secs());
  name += ".body";
  const fs::path path = dir / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return utils::fail(body_write_error(path, errno));
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return utils::fail(body_write_error(path, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(path.c_str());
    return utils::fail(body_write_error(path, err));
  }
  return name;
}

// The three body columns of one side. A body of 64 KiB and more goes to a new
// body file, written before the database is touched.
utils::Result<void> encode_body(EncodedRow& row, const core::BodyStorage& body, const fs::path& dir, int type_col,
                                int inline_col, int path_col, std::string& inline_text, std::string& path_text) {
  if (const auto* memory = std::get_if<core::body_storage::Memory>(&body)) {
    if (memory->bytes.size() <= kMaxInlineBody) {
      inline_text = utils::base64_encode(memory->bytes);
      row.set(type_col, std::string_view("memory"));
      row.set(inline_col, std::string_view(inline_text));
      return {};
    }
    auto name = write_body_file(dir, memory->bytes);
    if (!name) return utils::fail(std::move(name.error()));
    path_text = std::move(*name);
    row.written[row.written_count++] = dir / path_text;
    row.set(type_col, std::string_view("file"));
    row.set(path_col, std::string_view(path_text));
    return {};
  }
  if (const auto* file = std::get_if<core::body_storage::File>(&body)) {
    path_text = utils::utf8_lossy(file->path.native());
    row.set(type_col, std::string_view("file"));
    row.set(path_col, std::string_view(path_text));
    return {};
  }
  row.set(type_col, std::string_view("none"));
  return {};
}

// What a later save overwrites, in this order. A column the new record leaves
// out of the insert reads as its default through `excluded`, which is NULL for
// every nullable one of these; `updated_at` takes the time of the save.
constexpr std::array<std::string_view, 27> kUpdatedColumns = {
    "status_code",        "status_message",     "state",
    "error",              "error_msg",          "response_cancelled",
    "updated_at",         "completed_at",       "response_headers",
    "response_body",      "response_body_type", "response_body_path",
    "response_body_truncated",                  "response_body_size",
    "request_body",       "request_body_type",  "request_body_path",
    "request_body_truncated",                   "request_body_size",
    "timing_json",        "tls_info",           "dns_source",
    "matched_rules",      "process_icon_path",  "response_ssl_reason",
    "response_ssl_client_scope",                "response_header_lines",
};

// What no save changes: the key, what the user set on the row, and the two
// columns the URL index follows (a row that stood in for its completion's
// already has the completion's URL and creation time).
constexpr std::array<std::string_view, 7> kNeverReplaced = {"id",   "url",   "created_at", "is_pinned",
                                                            "is_important", "note", "colors"};

// `verb` and the present columns with a parameter each.
void append_insert(std::string& sql, std::string_view verb, std::uint64_t present) {
  sql += verb;
  sql += " INTO \"sessions\" (";
  std::size_t count = 0;
  for (int col = 0; col < kSessionColumnCount; ++col) {
    if ((present & (std::uint64_t{1} << col)) == 0) continue;
    if (count++ != 0) sql += ", ";
    sql += '"';
    sql += kSessionColumns[static_cast<std::size_t>(col)];
    sql += '"';
  }
  sql += ") VALUES (";
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ')';
}

std::string build_new_row_sql(std::uint64_t present) {
  std::string sql;
  sql.reserve(1024);
  append_insert(sql, "INSERT OR IGNORE", present);
  return sql;
}

std::string build_upsert_sql(std::uint64_t present) {
  std::string sql;
  sql.reserve(2048);
  append_insert(sql, "INSERT", present);
  sql += " ON CONFLICT (\"id\") DO UPDATE SET ";
  for (std::size_t i = 0; i < kUpdatedColumns.size(); ++i) {
    if (i != 0) sql += ", ";
    sql += '"';
    sql += kUpdatedColumns[i];
    sql += "\" = ";
    if (kUpdatedColumns[i] == "updated_at") {
      sql += "CASE WHEN \"sessions\".\"completed_at\" IS NULL THEN excluded.\"updated_at\" ELSE ? END";
    } else {
      sql += "excluded.\"";
      sql += kUpdatedColumns[i];
      sql += '"';
    }
  }
  // A row stored while its session was open (a tunnel's, written at its
  // handshake answer) only stood in for the one its completion writes: that
  // save replaces it, but for what the user set on it.
  for (const std::string_view column : kSessionColumns) {
    if (std::ranges::find(kUpdatedColumns, column) != kUpdatedColumns.end()) continue;
    if (std::ranges::find(kNeverReplaced, column) != kNeverReplaced.end()) continue;
    sql += ", \"";
    sql += column;
    sql += "\" = CASE WHEN \"sessions\".\"completed_at\" IS NULL THEN excluded.\"";
    sql += column;
    sql += "\" ELSE \"sessions\".\"";
    sql += column;
    sql += "\" END";
  }
  return sql;
}

// A statement's text for each pattern of present columns, built once. Few
// patterns occur; past the cap a text is built per save instead of kept.
template <std::string (*Build)(std::uint64_t)>
class SqlByPattern {
 public:
  std::string_view get(std::uint64_t present, std::string& scratch) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = texts_.find(present); it != texts_.end()) return it->second;
    }
    std::string sql = Build(present);
    std::unique_lock lock(mutex_);
    if (auto it = texts_.find(present); it != texts_.end()) return it->second;
    if (texts_.size() >= kCap) {
      scratch = std::move(sql);
      return scratch;
    }
    // Map nodes never move, so the text stays where it is.
    return texts_.emplace(present, std::move(sql)).first->second;
  }

 private:
  static constexpr std::size_t kCap = 256;
  std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> texts_;
};


utils::Result<void> bind_value(Statement& st, int index, const ColumnValue& v) {
  if (v.kind == ColumnValue::Kind::Integer) return st.bind(index, v.integer);
  // The encoded row outlives the statement's use: its texts are not copied.
  return st.bind_borrowed(index, v.text);
}


}  // namespace

std::int64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

namespace {

using OptText = std::optional<std::string_view>;

OptText view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

OptText view_of(std::optional<std::string_view> text) { return text; }

// The values of one row before they are encoded: views into the session saved
// or into the row's own buffers, so filling them copies nothing.
struct RowFields {
  std::string_view id, connection_id, protocol, method, url;
  std::uint16_t status_code = 0;
  core::SessionState state = core::SessionState::Completed;
  bool error = false;
  bool response_cancelled = false;
  bool request_body_truncated = false;
  bool response_body_truncated = false;
  std::uint64_t created_at = 0;  // Unix ms
  std::optional<std::uint64_t> completed_at;
  // Null: none (an empty map or list).
  const core::HeaderMap* request_headers = nullptr;
  const core::HeaderMap* response_headers = nullptr;
  const std::vector<std::string>* set_cookies = nullptr;
  const std::vector<rules::MatchedRule>* matched_rules = nullptr;
  metrics::Timing timing;
  const core::TlsInfo* tls = nullptr;
  const core::BodyStorage* request_body = nullptr;
  const core::BodyStorage* response_body = nullptr;
  std::optional<std::uint64_t> request_body_size, response_body_size;
  std::optional<std::uint32_t> stream_id;
  OptText status_message, client_ip, client_port, downstream_proxy_ip, downstream_proxy_port, process_id,
      process_name, process_icon_path, user_agent, domain, server_ip, server_port, proxy_protocol, dns_source,
      error_msg, parent_session_id, resource_type, response_ssl_reason, response_ssl_client_scope;
};

RowFields fields_of(const core::SessionRecord& r) {
  RowFields f;
  f.id = r.id;
  f.connection_id = r.connection_id;
  f.protocol = r.protocol;
  f.method = r.method;
  f.url = r.url;
  f.status_code = r.status_code;
  f.state = r.state;
  f.error = r.error;
  f.response_cancelled = r.response_cancelled;
  f.request_body_truncated = r.request_body_truncated;
  f.response_body_truncated = r.response_body_truncated;
  f.created_at = r.created_at;
  f.completed_at = r.completed_at;
  f.request_headers = &r.request_headers;
  f.response_headers = &r.response_headers;
  f.set_cookies = &r.response_set_cookies;
  f.matched_rules = &r.matched_rules;
  f.timing = r.timing;
  f.tls = r.tls_info ? &*r.tls_info : nullptr;
  f.request_body = &r.request_body;
  f.response_body = &r.response_body;
  f.request_body_size = r.request_body_size;
  f.response_body_size = r.response_body_size;
  f.stream_id = r.stream_id;
  f.status_message = view_of(r.status_message);
  f.client_ip = view_of(r.client_ip);
  f.client_port = view_of(r.client_port);
  f.downstream_proxy_ip = view_of(r.downstream_proxy_ip);
  f.downstream_proxy_port = view_of(r.downstream_proxy_port);
  f.process_id = view_of(r.process_id);
  f.process_name = view_of(r.process_name);
  f.process_icon_path = view_of(r.process_icon_path);
  f.user_agent = view_of(r.user_agent);
  f.domain = view_of(r.domain);
  f.server_ip = view_of(r.server_ip);
  f.server_port = view_of(r.server_port);
  f.proxy_protocol = view_of(r.proxy_protocol);
  f.dns_source = view_of(r.dns_source);
  f.error_msg = view_of(r.error_msg);
  f.parent_session_id = view_of(r.parent_session_id);
  f.resource_type = view_of(r.resource_type);
  f.response_ssl_reason = view_of(r.response_ssl_reason);
  f.response_ssl_client_scope = view_of(r.response_ssl_client_scope);
  return f;
}

// The session's own text unless it is blank, else the reported one unless that
// is blank too, else empty.
std::string_view own_or_reported(const std::optional<std::string>& own, const std::string* reported) {
  if (own && utils::non_blank(*own)) return *own;
  if (reported != nullptr && utils::non_blank(*reported)) return *reported;
  return {};
}

template <class N>
OptText decimal(const std::optional<N>& n, std::string& buffer) {
  if (!n) return std::nullopt;
  buffer = std::to_string(*n);
  return std::string_view(buffer);
}

// The host column: the host as it is, an IPv6 address in brackets.
std::string_view host_column(const core::HostAddr& addr, std::string& buffer) {
  if (addr.host.find(':') == std::string::npos) return addr.host;
  buffer = addr.host_text();
  return buffer;
}

void split_addr(const std::optional<core::HostAddr>& addr, OptText& host, OptText& port, std::string& host_buffer,
                std::string& port_buffer) {
  if (!addr) return;
  host = host_column(*addr, host_buffer);
  port = decimal(addr->port, port_buffer);
}

RowFields fields_of(const core::SessionData& s, EncodedRow& row) {
  const core::RequestInfo* request = s.request ? &*s.request : nullptr;
  const core::ResponseInfo* response = s.response ? &*s.response : nullptr;
  RowFields f;
  f.id = s.session_id;
  f.connection_id = s.connection_id;
  f.protocol = s.protocol;
  f.method = own_or_reported(s.method, request != nullptr ? &request->method : nullptr);
  f.url = own_or_reported(s.url, request != nullptr ? &request->url : nullptr);
  f.status_code = s.status_code ? *s.status_code : response != nullptr ? response->status_code : 0;
  f.error = s.error;
  f.response_cancelled = s.response_cancelled;
  f.created_at = s.created_at;
  f.completed_at = s.completed_at;
  if (s.set_cookies) f.set_cookies = &*s.set_cookies;
  f.matched_rules = &s.matched_rules;
  f.timing = s.timing_collector->to_timing();
  f.tls = s.tls ? &*s.tls : nullptr;
  f.request_body = &s.request_body;
  f.response_body = &s.response_body;
  if (request != nullptr) {
    f.request_headers = &request->headers;
    f.request_body_truncated = request->body_truncated;
    f.request_body_size = request->body_size;
  }
  if (response != nullptr) {
    f.response_headers = &response->headers;
    f.response_body_truncated = response->body_truncated;
    f.response_body_size = response->body_size;
    // The response's class, not the session's own field.
    f.resource_type = view_of(response->body_type);
    if (response->ssl) {
      f.response_ssl_reason = core::as_str(response->ssl->reason);
      f.response_ssl_client_scope = core::as_str(response->ssl->client_scope);
    }
  }
  f.stream_id = s.stream_id;
  f.status_message = view_of(s.status_message);
  f.client_ip = view_of(s.client_ip);
  f.client_port = decimal(s.client_port, row.client_port);
  split_addr(s.downstream_proxy_addr, f.downstream_proxy_ip, f.downstream_proxy_port, row.proxy_ip, row.proxy_port);
  f.process_id = decimal(s.process_id, row.process_id);
  f.process_name = view_of(s.process_name);
  f.process_icon_path = view_of(s.process_icon_path);
  f.user_agent = view_of(s.user_agent);
  f.domain = view_of(s.domain);
  split_addr(s.server_addr, f.server_ip, f.server_port, row.server_ip, row.server_port);
  if (s.proxy) f.proxy_protocol = std::string_view(s.proxy->proxy_type);
  if (s.dns) f.dns_source = core::as_str(s.dns->source);
  f.error_msg = view_of(s.error_msg);
  f.parent_session_id = view_of(s.parent_session_id);
  return f;
}

const core::HeaderMap& or_empty(const core::HeaderMap* headers) {
  static const core::HeaderMap empty;
  return headers != nullptr ? *headers : empty;
}

template <class T>
std::span<const T> or_empty(const std::vector<T>* list) {
  if (list == nullptr) return {};
  return *list;
}

utils::Result<void> encode_fields(EncodedRow& row, const RowFields& f, const fs::path& dir) {
  row.request_headers = encode_headers(or_empty(f.request_headers));
  row.response_headers = encode_headers(or_empty(f.response_headers));
  row.request_header_lines = encode_header_lines(or_empty(f.request_headers));
  row.response_header_lines = encode_header_lines(or_empty(f.response_headers));
  row.timing = encode_timing(f.timing);
  row.cookies = encode_cookies(or_empty(f.set_cookies));
  if (auto b = encode_body(row, *f.request_body, dir, kColRequestBodyType, kColRequestBody, kColRequestBodyPath,
                           row.request_inline, row.request_path);
      !b) {
    return b;
  }
  if (auto b = encode_body(row, *f.response_body, dir, kColResponseBodyType, kColResponseBody, kColResponseBodyPath,
                           row.response_inline, row.response_path);
      !b) {
    row.remove_written();
    return b;
  }
  row.matched_rules = encode_matched_rules(or_empty(f.matched_rules));
  if (f.tls != nullptr) row.tls_info = encode_tls_info(*f.tls);

  const auto set_optional = [&row](int col, OptText v) {
    if (v) row.set(col, *v);
  };
  // Millisecond times become whole seconds, kept in 64 bits.
  const auto created = static_cast<std::int64_t>(f.created_at / 1000);
  row.set(kColId, f.id);
  row.set(kColConnectionId, f.connection_id);
  row.set(kColProtocol, f.protocol);
  row.set(kColMethod, f.method);
  row.set(kColUrl, f.url);
  row.set(kColStatusCode, std::int64_t{f.status_code});
  set_optional(kColStatusMessage, f.status_message);
  row.set(kColRequestHeaders, std::string_view(row.request_headers));
  row.set(kColRequestBodyTruncated, f.request_body_truncated);
  if (f.request_body_size) row.set(kColRequestBodySize, static_cast<std::int64_t>(*f.request_body_size));
  row.set(kColResponseHeaders, std::string_view(row.response_headers));
  row.set(kColResponseBodyTruncated, f.response_body_truncated);
  if (f.response_body_size) row.set(kColResponseBodySize, static_cast<std::int64_t>(*f.response_body_size));
  row.set(kColResponseSetCookies, std::string_view(row.cookies));
  set_optional(kColClientIp, f.client_ip);
  set_optional(kColClientPort, f.client_port);
  set_optional(kColDownstreamProxyIp, f.downstream_proxy_ip);
  set_optional(kColDownstreamProxyPort, f.downstream_proxy_port);
  set_optional(kColProcessId, f.process_id);
  set_optional(kColProcessName, f.process_name);
  set_optional(kColProcessIconPath, f.process_icon_path);
  set_optional(kColUserAgent, f.user_agent);
  set_optional(kColDomain, f.domain);
  set_optional(kColServerIp, f.server_ip);
  set_optional(kColServerPort, f.server_port);
  set_optional(kColProxyProtocol, f.proxy_protocol);
  row.set(kColIsBypass, false);
  set_optional(kColDnsSource, f.dns_source);
  row.set(kColMatchedRules, std::string_view(row.matched_rules));
  row.set(kColTimingJson, std::string_view(row.timing));
  row.set(kColCreatedAt, created);
  row.set(kColUpdatedAt, created);
  row.set(kColState, core::session_state_text(f.state));
  row.set(kColError, f.error);
  set_optional(kColErrorMsg, f.error_msg);
  row.set(kColResponseCancelled, f.response_cancelled);
  if (f.completed_at) row.set(kColCompletedAt, static_cast<std::int64_t>(*f.completed_at / 1000));
  if (f.tls != nullptr) row.set(kColTlsInfo, std::string_view(row.tls_info));
  set_optional(kColParentSessionId, f.parent_session_id);
  if (f.stream_id) row.set(kColStreamId, std::int64_t{*f.stream_id});
  set_optional(kColResourceType, f.resource_type);
  row.set(kColIsPinned, false);
  row.set(kColIsImportant, false);
  set_optional(kColResponseSslReason, f.response_ssl_reason);
  set_optional(kColResponseSslClientScope, f.response_ssl_client_scope);
  if (!row.request_header_lines.empty()) row.set(kColRequestHeaderLines, std::string_view(row.request_header_lines));
  if (!row.response_header_lines.empty()) {
    row.set(kColResponseHeaderLines, std::string_view(row.response_header_lines));
  }
  return {};
}

constexpr std::string_view kMissingTimingCollector =
    "SessionData must have timing_collector - this is a programming error";

}  // namespace

utils::Result<void> encode_row(EncodedRow& row, const core::SessionData& session, const fs::path& dir) {
  if (!session.timing_collector) return utils::fail(utils::ProxyError::internal(std::string(kMissingTimingCollector)));
  return encode_fields(row, fields_of(session, row), dir);
}

utils::Result<void> encode_row(EncodedRow& row, const core::SessionRecord& record, const fs::path& dir) {
  return encode_fields(row, fields_of(record), dir);
}

void EncodedRow::remove_written() {
  for (std::size_t i = 0; i < written_count; ++i) (void)::unlink(written[i].c_str());
  written_count = 0;
}

std::string_view upsert_sql(std::uint64_t present, std::string& scratch) {
  static SqlByPattern<build_upsert_sql> cache;
  return cache.get(present, scratch);
}

std::string_view new_row_sql(std::uint64_t present, std::string& scratch) {
  static SqlByPattern<build_new_row_sql> cache;
  return cache.get(present, scratch);
}

utils::Result<int> bind_row(Statement& st, const EncodedRow& row) {
  int index = 1;
  for (int col = 0; col < kSessionColumnCount; ++col) {
    if ((row.present & (std::uint64_t{1} << col)) == 0) continue;
    if (auto b = bind_value(st, index++, row.values[static_cast<std::size_t>(col)]); !b) {
      return utils::fail(std::move(b.error()));
    }
  }
  return index;
}

const std::string& session_select_list() {
  static const std::string list = [] {
    std::string out;
    for (std::size_t i = 0; i < kSessionColumns.size(); ++i) {
      if (i != 0) out += ", ";
      out += "\"sessions\".\"";
      out += kSessionColumns[i];
      out += '"';
    }
    return out;
  }();
  return list;
}

utils::Result<StoredRow> read_stored_row(const Statement& st) {
  RowReader r(st);
  StoredRow row;
  row.id = r.text(kColId);
  row.connection_id = r.text(kColConnectionId);
  row.protocol = r.text(kColProtocol);
  row.method = r.text(kColMethod);
  row.url = r.text(kColUrl);
  row.status_code = r.integer(kColStatusCode);
  row.status_message = r.optional_text(kColStatusMessage);
  row.request_body = r.optional_text(kColRequestBody);
  row.request_headers = r.text(kColRequestHeaders);
  row.request_body_path = r.optional_text(kColRequestBodyPath);
  row.request_body_type = r.text(kColRequestBodyType);
  row.request_body_truncated = r.flag(kColRequestBodyTruncated);
  row.request_body_size = r.optional_integer(kColRequestBodySize);
  row.response_body = r.optional_text(kColResponseBody);
  row.response_headers = r.text(kColResponseHeaders);
  row.response_body_type = r.text(kColResponseBodyType);
  row.response_body_path = r.optional_text(kColResponseBodyPath);
  row.response_body_truncated = r.flag(kColResponseBodyTruncated);
  row.response_body_size = r.optional_integer(kColResponseBodySize);
  row.response_set_cookies = r.optional_text(kColResponseSetCookies);
  row.client_ip = r.optional_text(kColClientIp);
  row.client_port = r.optional_text(kColClientPort);
  row.downstream_proxy_ip = r.optional_text(kColDownstreamProxyIp);
  row.downstream_proxy_port = r.optional_text(kColDownstreamProxyPort);
  row.process_id = r.optional_text(kColProcessId);
  row.process_name = r.optional_text(kColProcessName);
  row.process_icon_path = r.optional_text(kColProcessIconPath);
  row.user_agent = r.optional_text(kColUserAgent);
  row.domain = r.optional_text(kColDomain);
  row.server_ip = r.optional_text(kColServerIp);
  row.server_port = r.optional_text(kColServerPort);
  row.proxy_protocol = r.optional_text(kColProxyProtocol);
  row.is_bypass = r.flag(kColIsBypass);
  row.dns_source = r.optional_text(kColDnsSource);
  row.matched_rules = r.text(kColMatchedRules);
  row.timing_json = r.text(kColTimingJson);
  row.created_at = r.integer(kColCreatedAt);
  row.updated_at = r.integer(kColUpdatedAt);
  row.state = r.text(kColState);
  row.error = r.flag(kColError);
  row.error_msg = r.optional_text(kColErrorMsg);
  row.response_cancelled = r.flag(kColResponseCancelled);
  row.completed_at = r.optional_integer(kColCompletedAt);
  row.tls_info = r.optional_text(kColTlsInfo);
  row.parent_session_id = r.optional_text(kColParentSessionId);
  row.stream_id = r.optional_integer(kColStreamId);
  row.resource_type = r.optional_text(kColResourceType);
  row.is_pinned = r.flag(kColIsPinned);
  row.is_important = r.flag(kColIsImportant);
  row.note = r.optional_text(kColNote);
  row.colors = r.optional_text(kColColors);
  row.response_ssl_reason = r.optional_text(kColResponseSslReason);
  row.response_ssl_client_scope = r.optional_text(kColResponseSslClientScope);
  row.request_header_lines = r.optional_text(kColRequestHeaderLines);
  row.response_header_lines = r.optional_text(kColResponseHeaderLines);
  if (r.null_column() >= 0) {
    std::string message = "unexpected NULL in column \"";
    message += kSessionColumns[static_cast<std::size_t>(r.null_column())];
    message += '"';
    return utils::fail(utils::ProxyError::database_error(std::move(message)));
  }
  return row;
}

core::SessionSummary summary_from_row(StoredRow row) {
  core::SessionSummary s;
  s.connection_id = std::move(row.connection_id);
  s.protocol = std::move(row.protocol);
  s.method = row.method;
  s.url = row.url;
  s.domain = row.domain.value_or(std::string());
  s.status_code = status_of(row.status_code);
  s.state = std::move(row.state);
  s.proxy_protocol = row.proxy_protocol.value_or(std::string());
  s.error = row.error;
  s.error_msg = std::move(row.error_msg);
  s.created_at = secs_to_ms(row.created_at);
  s.completed_at = optional_ms(row.completed_at);
  s.timing = timing_or_zero(row.timing_json);
  s.client_ip = row.client_ip;
  s.client_port = std::move(row.client_port);
  s.process_id = std::move(row.process_id);
  s.process_name = std::move(row.process_name);
  s.process_icon_path = std::move(row.process_icon_path);
  s.downstream_proxy_ip = std::move(row.downstream_proxy_ip);
  s.downstream_proxy_port = std::move(row.downstream_proxy_port);
  s.server_ip = std::move(row.server_ip);
  s.server_port = std::move(row.server_port);
  s.is_bypass = row.is_bypass;
  s.dns_source = std::move(row.dns_source);
  s.matched_rules = rules_or_empty(row.matched_rules);
  s.user_agent = std::move(row.user_agent);
  s.tls_info = tls_or_none(row.tls_info);

  s.request.method = std::move(row.method);
  s.request.url = std::move(row.url);
  s.request.headers = headers_or_empty(row.request_headers);
  s.request.body_size = optional_u64(row.request_body_size);
  s.request.body_truncated = row.request_body_truncated;
  s.request.body_storage = std::move(row.request_body_path);
  s.request.body_type = std::move(row.request_body_type);
  s.request.body = optional_inline(row.request_body);

  s.response.status_code = s.status_code;
  s.response.ssl = ssl_of(row, s.domain);
  s.response.status_message = std::move(row.status_message);
  s.response.headers = headers_or_empty(row.response_headers);
  s.response.set_cookies = cookies_or_empty(row.response_set_cookies);
  s.response.body_size = optional_u64(row.response_body_size);
  s.response.body_truncated = row.response_body_truncated;
  s.response.body_storage = std::move(row.response_body_path);
  s.response.body_type = std::move(row.response_body_type);
  s.response.body = optional_inline(row.response_body);
  s.response.is_streaming = false;
  s.response.response_cancelled = row.response_cancelled;

  s.resource_type = std::move(row.resource_type);
  s.is_pinned = row.is_pinned;
  s.is_important = row.is_important;
  s.note = std::move(row.note);
  s.colors = std::move(row.colors);
  s.id = std::move(row.id);
  return s;
}

utils::Result<core::SessionRecord> record_from_row(StoredRow row, const std::filesystem::path& body_cache_dir) {
  // Request headers first: their failure is the one reported.
  auto request_headers = decode_headers(row.request_headers);
  if (!request_headers) {
    return utils::fail(utils::ProxyError::internal("Failed to parse headers: " + request_headers.error()));
  }
  auto response_headers = decode_headers(row.response_headers);
  if (!response_headers) {
    return utils::fail(utils::ProxyError::internal("Failed to parse headers: " + response_headers.error()));
  }

  core::SessionRecord r;
  r.id = std::move(row.id);
  r.connection_id = std::move(row.connection_id);
  r.protocol = std::move(row.protocol);
  r.method = std::move(row.method);
  r.url = std::move(row.url);
  r.status_code = status_of(row.status_code);
  r.state = core::session_state_or_completed(row.state);
  r.error = row.error;
  r.response_cancelled = row.response_cancelled;
  r.request_body_truncated = row.request_body_truncated;
  r.response_body_truncated = row.response_body_truncated;
  r.created_at = secs_to_ms(row.created_at);
  r.completed_at = optional_ms(row.completed_at);
  // The lines kept beside a map that folded repeats give it back its fields.
  r.request_headers = row.request_header_lines
                          ? with_header_lines(std::move(*request_headers), *row.request_header_lines)
                          : std::move(*request_headers);
  r.response_headers = row.response_header_lines
                           ? with_header_lines(std::move(*response_headers), *row.response_header_lines)
                           : std::move(*response_headers);
  r.response_set_cookies = cookies_or_empty(row.response_set_cookies);
  r.matched_rules = rules_or_empty(row.matched_rules);
  r.timing = timing_or_zero(row.timing_json);
  r.tls_info = tls_or_none(row.tls_info);
  r.request_body = body_of(row.request_body_type, row.request_body, row.request_body_path, body_cache_dir);
  r.response_body = body_of(row.response_body_type, row.response_body, row.response_body_path, body_cache_dir);
  r.request_body_size = optional_u64(row.request_body_size);
  r.response_body_size = optional_u64(row.response_body_size);
  if (row.stream_id) r.stream_id = static_cast<std::uint32_t>(*row.stream_id);
  r.status_message = std::move(row.status_message);
  r.client_ip = std::move(row.client_ip);
  r.client_port = std::move(row.client_port);
  r.downstream_proxy_ip = std::move(row.downstream_proxy_ip);
  r.downstream_proxy_port = std::move(row.downstream_proxy_port);
  r.process_id = std::move(row.process_id);
  r.process_name = std::move(row.process_name);
  r.process_icon_path = std::move(row.process_icon_path);
  r.user_agent = std::move(row.user_agent);
  r.domain = std::move(row.domain);
  r.server_ip = std::move(row.server_ip);
  r.server_port = std::move(row.server_port);
  r.proxy_protocol = std::move(row.proxy_protocol);
  r.dns_source = std::move(row.dns_source);
  r.error_msg = std::move(row.error_msg);
  r.parent_session_id = std::move(row.parent_session_id);
  r.resource_type = std::move(row.resource_type);
  r.response_ssl_reason = std::move(row.response_ssl_reason);
  r.response_ssl_client_scope = std::move(row.response_ssl_client_scope);
  return r;
}

}  // namespace vantrel::storage::detail
