#pragma once
// The modify-request and modify-response rule operations over HTTP/1 messages
// held in memory: target and status rewrites, header edits, body replacement,
// text replacement and JSON patches; and the response-filter trace line.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocols/engines/http1/parser.hpp"
#include "rules/forward_config.hpp"
#include "rules/rule_outcome.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::http1 {

// Each operation in order over what the previous ones left; the first failure
// ends the call ("Rule action failed: ..."), keeping the changes before it.
utils::Result<void> apply_request_modifications(Http1Request& request,
                                                std::span<const rules::ModifyRequestOperationConfig> operations);
// As above; when all succeed, each extra header (the outcome's
// `extra_response_headers`) is then set in its map order.
utils::Result<void> apply_response_modifications(Http1Response& response,
                                                 std::span<const rules::ModifyResponseOperationConfig> operations,
                                                 const std::optional<utils::HeaderMap>& extra_headers = std::nullopt);

// What a rule stage does when a list fails (a regex RE2 refuses, a body that
// is no JSON): the list stops at that operation, keeping the changes before
// it, this one warning says why, and the message goes on as it stands. A
// rule that cannot apply to a message does not cost the client its exchange.
void report_skipped_modifications(const utils::ProxyError& error, std::string_view session_id);

// Whether any of the operations replaces, patches or rewrites the body.
bool has_request_body_operation(std::span<const rules::ModifyRequestOperationConfig> operations) noexcept;
bool is_request_body_operation(const rules::ModifyRequestOperationConfig& operation) noexcept;

// Whether modify-response work waits for the response stage, for every response
// or behind a response filter (not evaluated here), whatever its operations.
bool has_response_body_operations(const rules::RuleApplyOutcome& outcome);
// Whether a response action needs the whole response in memory: a body
// operation, or a breakpoint that shows and edits the body. Header and status
// operations and delays work on a response that streams.
bool response_action_needs_body(const rules::ResponseStageAction& action);
// Whether the response stage of `outcome` needs the whole response in memory:
// an action that does (above), in the action list or in a filter-guarded
// rule, or a response filter that looks at the body.
bool response_rules_need_body(const rules::RuleApplyOutcome& outcome);

// The rule-trace line of one filter-guarded rule's response filter, when rule
// logging is on.
void trace_response_filter(const rules::DeferredResponseRule& entry, bool matched,
                           std::span<const std::string> reasons, rules::ResponseSourceConfig source);

// Content-Type to `content_type` when given, then Content-Length to `length`.
void set_body_headers(HeaderMap& headers, std::uint64_t length, std::optional<std::string_view> content_type);

// The shared body rewrites (shared/body_rewrite.hpp) under their HTTP/1 names.
// `find` as a regular expression (RE2, with $1 / ${name} references in
// `replacement`) or literally; the leftmost match or every one.
utils::Result<Body> replace_body_text(std::span<const std::uint8_t> body, std::string_view find,
                                      std::string_view replacement, bool use_regex, bool replace_all);

// Applies the patch operations to the JSON body (an empty body is {}) and
// returns it written compactly, members in their kept order. A rename to or
// from an empty name is refused ("Rename JSON path cannot be empty").
utils::Result<Body> patch_json_body(std::span<const std::uint8_t> body,
                                    std::span<const rules::JsonPatchOperationConfig> operations);

}  // namespace vantrel::protocols::http1
