// One row of the `sessions` table as the session repository writes and reads
// it: the 55 columns in insert order; a finished session's snapshot (or a
// record as read back) encoded into an `EncodedRow` with the upsert text for
// its present columns; a row read by position into `StoredRow` and the two
// mappings out of it. The list mapping never fails; the full-record mapping
// fails only on a header column that does not decode.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/session.hpp"
#include "core/session_data.hpp"
#include "core/session_record.hpp"
#include "storage/sqlite.hpp"
#include "utils/error.hpp"

namespace vantrel::storage::detail {

// The columns in the order a save lists them; a row is read by these positions.
enum SessionColumn : int {
  kColId,
  kColConnectionId,
  kColProtocol,
  kColMethod,
  kColUrl,
  kColStatusCode,
  kColStatusMessage,
  kColRequestBody,
  kColRequestHeaders,
  kColRequestBodyPath,
  kColRequestBodyType,
  kColRequestBodyTruncated,
  kColRequestBodySize,
  kColResponseBody,
  kColResponseHeaders,
  kColResponseBodyType,
  kColResponseBodyPath,
  kColResponseBodyTruncated,
  kColResponseBodySize,
  kColResponseSetCookies,
  kColClientIp,
  kColClientPort,
  kColDownstreamProxyIp,
  kColDownstreamProxyPort,
  kColProcessId,
  kColProcessName,
  kColProcessIconPath,
  kColUserAgent,
  kColDomain,
  kColServerIp,
  kColServerPort,
  kColProxyProtocol,
  kColIsBypass,
  kColDnsSource,
  kColMatchedRules,
  kColTimingJson,
  kColCreatedAt,
  kColUpdatedAt,
  kColState,
  kColError,
  kColErrorMsg,
  kColResponseCancelled,
  kColCompletedAt,
  kColTlsInfo,
  kColParentSessionId,
  kColStreamId,
  kColResourceType,
  kColIsPinned,
  kColIsImportant,
  kColNote,
  kColColors,
  kColResponseSslReason,
  kColResponseSslClientScope,
  kColRequestHeaderLines,
  kColResponseHeaderLines,
  kSessionColumnCount,
};

inline constexpr std::array<std::string_view, kSessionColumnCount> kSessionColumns = {
    "id",
    "connection_id",
    "protocol",
    "method",
    "url",
    "status_code",
    "status_message",
    "request_body",
    "request_headers",
    "request_body_path",
    "request_body_type",
    "request_body_truncated",
    "request_body_size",
    "response_body",
    "response_headers",
    "response_body_type",
    "response_body_path",
    "response_body_truncated",
    "response_body_size",
    "response_set_cookies",
    "client_ip",
    "client_port",
    "downstream_proxy_ip",
    "downstream_proxy_port",
    "process_id",
    "process_name",
    "process_icon_path",
    "user_agent",
    "domain",
    "server_ip",
    "server_port",
    "proxy_protocol",
    "is_bypass",
    "dns_source",
    "matched_rules",
    "timing_json",
    "created_at",
    "updated_at",
    "state",
    "error",
    "error_msg",
    "response_cancelled",
    "completed_at",
    "tls_info",
    "parent_session_id",
    "stream_id",
    "resource_type",
    "is_pinned",
    "is_important",
    "note",
    "colors",
    "response_ssl_reason",
    "response_ssl_client_scope",
    "request_header_lines",
    "response_header_lines",
};

// "\"sessions\".\"id\", \"sessions\".\"connection_id\", ...": the select list of a whole row.
const std::string& session_select_list();

// Times are whole seconds, read as 64 bits.
struct StoredRow {
  std::string id;
  std::string connection_id;
  std::string protocol;
  std::string method;
  std::string url;
  std::int64_t status_code = 0;
  std::optional<std::string> status_message;
  std::optional<std::string> request_body;
  std::string request_headers;
  std::optional<std::string> request_body_path;
  std::string request_body_type;
  bool request_body_truncated = false;
  std::optional<std::int64_t> request_body_size;
  std::optional<std::string> response_body;
  std::string response_headers;
  std::string response_body_type;
  std::optional<std::string> response_body_path;
  bool response_body_truncated = false;
  std::optional<std::int64_t> response_body_size;
  std::optional<std::string> response_set_cookies;
  std::optional<std::string> client_ip;
  std::optional<std::string> client_port;
  std::optional<std::string> downstream_proxy_ip;
  std::optional<std::string> downstream_proxy_port;
  std::optional<std::string> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> process_icon_path;
  std::optional<std::string> user_agent;
  std::optional<std::string> domain;
  std::optional<std::string> server_ip;
  std::optional<std::string> server_port;
  std::optional<std::string> proxy_protocol;
  bool is_bypass = false;
  std::optional<std::string> dns_source;
  std::string matched_rules;
  std::string timing_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string state;
  bool error = false;
  std::optional<std::string> error_msg;
  bool response_cancelled = false;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> tls_info;
  std::optional<std::string> parent_session_id;
  std::optional<std::int64_t> stream_id;
  std::optional<std::string> resource_type;
  bool is_pinned = false;
  bool is_important = false;
  std::optional<std::string> note;
  std::optional<std::string> colors;
  std::optional<std::string> response_ssl_reason;
  std::optional<std::string> response_ssl_client_scope;
  std::optional<std::string> request_header_lines;
  std::optional<std::string> response_header_lines;
};

// Reads the current row of a statement that selected `session_select_list()`.
// A NULL in a column that is never NULL when saved fails with the column's name.
utils::Result<StoredRow> read_stored_row(const Statement& st);

core::SessionSummary summary_from_row(StoredRow row);
// Internal("Failed to parse headers: ...") when a header column does not decode.
utils::Result<core::SessionRecord> record_from_row(StoredRow row, const std::filesystem::path& body_cache_dir);

// Stored seconds as record milliseconds.
inline std::uint64_t secs_to_ms(std::int64_t secs) noexcept { return static_cast<std::uint64_t>(secs) * 1000u; }

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t now_secs();

struct ColumnValue {
  enum class Kind : std::uint8_t { Absent, Integer, Text };
  Kind kind = Kind::Absent;
  std::int64_t integer = 0;
  std::string_view text;
};

// One session encoded for its row. Texts are views into the session or into
// the buffers held here, so an EncodedRow stays where it was built and the
// session outlives it.
struct EncodedRow {
  EncodedRow() = default;
  EncodedRow(const EncodedRow&) = delete;
  EncodedRow& operator=(const EncodedRow&) = delete;

  std::array<ColumnValue, kSessionColumnCount> values{};
  std::uint64_t present = 0;  // bit i: column i is in the insert
  std::string request_headers, response_headers, timing, cookies, matched_rules, tls_info;
  std::string request_header_lines, response_header_lines;
  std::string request_inline, response_inline;
  std::string request_path, response_path;
  // The texts of a snapshot's typed fields: its numbers in decimal, its
  // addresses split into host and port.
  std::string client_port, process_id, server_ip, server_port, proxy_ip, proxy_port;
  // Body files this save wrote, removed again when it fails.
  std::array<std::filesystem::path, 2> written;
  std::size_t written_count = 0;

  void set(int col, std::int64_t v) {
    values[static_cast<std::size_t>(col)] = ColumnValue{ColumnValue::Kind::Integer, v, {}};
    present |= std::uint64_t{1} << col;
  }
  void set(int col, bool v) { set(col, std::int64_t{v ? 1 : 0}); }
  void set(int col, std::string_view v) {
    values[static_cast<std::size_t>(col)] = ColumnValue{ColumnValue::Kind::Text, 0, v};
    present |= std::uint64_t{1} << col;
  }
  void remove_written();
  // The memory its texts hold.
  std::size_t text_bytes() const noexcept {
    std::size_t n = 0;
    for (const std::string* t : {&request_headers, &response_headers, &timing, &cookies, &matched_rules, &tls_info,
                                 &request_inline, &response_inline}) {
      n += t->capacity();
    }
    return n;
  }
};

// Fills `row` from a finished session's snapshot (or a record as read back).
// A body of 64 KiB and more held in memory goes to a new body file in
// `body_cache_dir` first; nothing is left written on failure. A snapshot
// without its timing collector fails with Internal.
utils::Result<void> encode_row(EncodedRow& row, const core::SessionData& session,
                               const std::filesystem::path& body_cache_dir);
utils::Result<void> encode_row(EncodedRow& row, const core::SessionRecord& record,
                               const std::filesystem::path& body_cache_dir);

// The insert-or-update text for the present columns, built once per pattern;
// its last parameter is `updated_at`. `scratch` holds a text that is not kept.
std::string_view upsert_sql(std::uint64_t present, std::string& scratch);

// The insert of a row that is not there yet, for the same columns as
// upsert_sql and without its last parameter: a row whose id is taken, or that
// breaks a NOT NULL constraint, is left out (no change), and the upsert then
// updates it or fails with SQLite's own words.
std::string_view new_row_sql(std::uint64_t present, std::string& scratch);

// Binds the present columns from parameter 1 on; the next free parameter.
// The texts are bound where they are: `row` must outlive the statement's use.
utils::Result<int> bind_row(Statement& st, const EncodedRow& row);

}  // namespace vantrel::storage::detail
