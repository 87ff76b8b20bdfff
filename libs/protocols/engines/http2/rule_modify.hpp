#pragma once
// The modify-request and modify-response rule operations over HTTP/2 messages:
// target and status rewrites, header edits and body rewrites on the heads the
// HTTP/2 engine holds, the response-filter trace line, and the request as a
// breakpoint shows it.
//
// Header names that are not valid HTTP field names, and values with a control
// byte (tab aside) or DEL, are skipped without notice: a rule cannot put on the
// wire what HTTP/2 refuses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocols/engines/http2/message.hpp"
#include "rules/breakpoint_records.hpp"
#include "rules/forward_config.hpp"
#include "rules/response_filter.hpp"
#include "utils/error.hpp"
#include "utils/header_map.hpp"

namespace vantrel::protocols::http2 {

// Each operation in list order over what the previous ones left; the first
// failure ends the call and keeps the changes before it. `body` is the buffered
// body, or nullptr when the engine streams it: body operations are then skipped
// with a warning while head operations still apply.
utils::Result<void> apply_request_modifications_h2(Http2RequestHead& request,
                                                   std::span<const rules::ModifyRequestOperationConfig> operations,
                                                   Body* body);
// As above; when all succeed, each entry of `extra_headers` is then set.
utils::Result<void> apply_response_modifications_h2(std::uint16_t& status, Http2HeaderMap& headers,
                                                    std::span<const rules::ModifyResponseOperationConfig> operations,
                                                    Body* body,
                                                    const std::optional<utils::HeaderMap>& extra_headers = std::nullopt);

// content-type to `content_type` when given, then content-length to `length`.
void set_body_headers(Http2HeaderMap& headers, std::uint64_t length, std::optional<std::string_view> content_type);
// `value` becomes the only value of `name` (any case); an invalid name or value
// changes nothing.
void set_header_value(Http2HeaderMap& headers, std::string_view name, std::string_view value);
// Every value of `name` (any case) goes.
void remove_header_values(Http2HeaderMap& headers, std::string_view name);
// The first value of `old_name` moves to `new_name`, replacing its values; the
// other values of `old_name` go. An invalid `new_name` just removes the header.
void rename_header_value(Http2HeaderMap& headers, std::string_view old_name, std::string_view new_name);

// A valid field name in the lower case HTTP/2 sends; nullopt for a name that is
// not a token.
std::optional<std::string> parse_header_name(std::string_view name);
// No control byte other than tab, no DEL.
bool is_valid_header_value(std::string_view value) noexcept;

// The rule-trace line of one rule's response filter on an HTTP/2 response,
// when rule logging is on in the stored rule settings.
void trace_response_filter_h2(std::string_view rule_id, const rules::ResponseFilterEvaluation& evaluation,
                              rules::ResponseSourceConfig source);

// The request as a breakpoint shows it. Headers whose value holds a byte other
// than tab or visible ASCII are left out; `body` is given only when the engine
// holds the whole body.
rules::BreakpointRequestSnapshot build_request_snapshot_h2(const Http2RequestHead& request, std::string_view url,
                                                           std::optional<std::span<const std::uint8_t>> body);

}  // namespace vantrel::protocols::http2
