#pragma once
// What the engines do to an HTTP/1 message between reading and writing it:
// header-map edits and the header lists that breakpoints show and bring back,
// the request snapshot and captured-body value, preparing a request for the
// destination (origin-form target, no hop-by-hop fields, one framing only),
// making a whole response's framing fit its body, and the rule modifications of
// requests and responses.
//
// Names tested for their meaning compare without regard to ASCII case, except
// where a function says it lower-cases by Unicode.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hook_records.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "rules/breakpoint_records.hpp"
#include "protocols/engines/shared/helpers.hpp"
#include "rules/forward_config.hpp"
#include "rules/forward_engine.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::http1 {

// ---- Header maps and snapshots ----------------------------------------------

// Removes every entry whose name, lower-cased by Unicode, equals `name`, then
// puts `name` (spelled as passed) with `value` where the first removed entry
// was, or at the end.
void set_header(HeaderMap& headers, std::string_view name, std::string_view value);

// Gives the first entry whose name equals `old_name` (Unicode lower-casing) the
// name `new_name`, keeping its value and place; every other entry named like
// `new_name` goes. No such entry: nothing changes.
void rename_header(HeaderMap& headers, std::string_view old_name, std::string_view new_name);

std::vector<rules::HeaderEntry> collect_header_entries(const HeaderMap& headers);
// The map's entries, then one "Set-Cookie" entry per element of the cookie list.
std::vector<rules::HeaderEntry> collect_response_header_entries(const Http1Response& response);

// Entries whose name is blank are skipped; a later entry of exactly the same
// name replaces an earlier one.
HeaderMap request_headers_to_map(std::span<const rules::HeaderEntry> entries);
// As above, but Set-Cookie entries (any case, blanks around the name) go to the
// returned cookie list instead of the map.
std::pair<HeaderMap, std::vector<std::string>> response_headers_to_map(std::span<const rules::HeaderEntry> entries);

// One text per Set-Cookie line to write: the cookie list, trimmed, then the
// line-feed-joined values of any set-cookie map entries, split and trimmed;
// blank lines dropped.
std::vector<std::string> collect_set_cookie_values(const Http1Response& response);

// The body fields of a breakpoint snapshot.
struct BodyPreview {
  std::optional<std::uint64_t> body_size;
  std::optional<std::string> content_type;
  std::optional<std::string> body_text;
  std::optional<std::string> body_base64;
  rules::BodyPreviewKind body_kind = rules::BodyPreviewKind::Unknown;
  friend bool operator==(const BodyPreview&, const BodyPreview&) = default;
};

// Text, Base64 of binary data, empty, or unknown when no body is given. The
// content type is the first Content-Type's media type, lower-cased.
BodyPreview build_body_preview(std::span<const rules::HeaderEntry> headers,
                               std::optional<std::span<const std::uint8_t>> body);
// A NUL anywhere, invalid UTF-8 in the first 4096 bytes, or more than 5% control
// characters there. `body` is not empty.
bool looks_binary(std::span<const std::uint8_t> body);

rules::BreakpointRequestSnapshot build_request_snapshot(const Http1Request& request, std::string_view url);

// The in-memory form with a copy of a non-empty body, else the empty form.
core::BodyStorage to_body_storage(const std::optional<Body>& body);

// ---- Upstream preparation ---------------------------------------------------

// Origin-form target, no proxy or hop-by-hop fields (a WebSocket handshake keeps
// what it needs), chunked framing kept whole and then without Content-Length,
// TE kept only as "trailers".
void prepare_request_for_upstream(Http1Request& request);

// Path and query of an absolute "http://" or "https://" target as the URL
// parser serialises them; any other target, or one that does not parse, as is.
std::string split_absolute_url(std::string_view target);

bool is_websocket_upgrade_request(const Http1Request& request);
bool is_websocket_upgrade_response(const Http1Response& response);

// Makes Content-Length and Transfer-Encoding agree with a response written
// whole: a present body gets its exact length and no Transfer-Encoding.
void fix_response_framing_headers(Http1Response& response);

// Removers: every entry with the name goes, whatever its ASCII case.
void remove_proxy_connection_header(HeaderMap& headers);
void remove_proxy_authenticate_header(HeaderMap& headers);
void remove_proxy_authorization_header(HeaderMap& headers);
void remove_keep_alive_header(HeaderMap& headers);
void remove_upgrade_header(HeaderMap& headers);
void remove_trailer_header(HeaderMap& headers);
void remove_te_header(HeaderMap& headers);
void remove_transfer_encoding_header(HeaderMap& headers);
void remove_content_length_header(HeaderMap& headers);
// Transfer-Encoding and Content-Length.
void remove_body_framing_headers(HeaderMap& headers);
void remove_listed_headers(HeaderMap& headers, std::span<const std::string_view> names);
void remove_listed_headers(HeaderMap& headers, std::span<const std::string> names);
// Every entry whose name, lower-cased by Unicode, is `lowercase_name` byte for
// byte; callers pass the name lower-cased already.
void remove_header_lowercase(HeaderMap& headers, std::string_view lowercase_name);

// ---- Rule modifications -----------------------------------------------------

// Each operation in order over what the previous ones left; the first failure
// ends the call ("Rule action failed: ..."), keeping the changes before it.
utils::Result<void> apply_request_modifications(Http1Request& request,
                                                std::span<const rules::ModifyRequestOperationConfig> operations);
// As above; when all succeed, each extra header (the outcome's
// `extra_response_headers`) is then set in its map order.
utils::Result<void> apply_response_modifications(Http1Response& response,
                                                 std::span<const rules::ModifyResponseOperationConfig> operations,
                                                 const std::optional<rules::StringMap>& extra_headers = std::nullopt);

// Whether modify-response work waits for the response stage, for every response
// or behind a response filter (not evaluated here), whatever its operations.
bool has_response_body_operations(const rules::RuleApplyOutcome& outcome);

// One redirect hop: method, origin-form target and Host from the hop; a hop
// that turned the method into GET drops the body and its framing fields.
void apply_forward_target(Http1Request& request, const shared::RedirectTarget& target);

// The rule-trace line of one filter-guarded rule's response filter, when rule
// logging is on.
void trace_response_filter(const rules::DeferredResponseRule& entry, bool matched,
                           std::span<const std::string> reasons, rules::ResponseSourceConfig source);

// Content-Type to `content_type` when given, then Content-Length to `length`.
void set_body_headers(HeaderMap& headers, std::uint64_t length, std::optional<std::string_view> content_type);

// `find` as a regular expression (RE2, with $1 / ${name} references in
// `replacement`) or literally; the leftmost match or every one.
utils::Result<Body> replace_body_text(std::span<const std::uint8_t> body, std::string_view find,
                                      std::string_view replacement, bool use_regex, bool replace_all);

// Applies the patch operations to the JSON body (an empty body is {}) and
// returns it written compactly, members in their kept order.
utils::Result<Body> patch_json_body(std::span<const std::uint8_t> body,
                                    std::span<const rules::JsonPatchOperationConfig> operations);

namespace detail {
// Whether `name`, lower-cased by Unicode, is `lowered` byte for byte; ASCII names
// are compared in place.
bool name_lowercases_to(std::string_view name, std::string_view lowered);
}  // namespace detail

}  // namespace vantrel::protocols::http1
