#pragma once
// The record the forward-rule matcher reads, built from one proxied request.
#include <cstdint>
#include <string_view>

#include "rules/request_context.hpp"
#include "utils/header_map.hpp"

namespace vantrel::protocols::http1 {

// `protocol` is "http" or "https"; `path_and_query` the target in origin form
// (an absolute-form target reduced to its path and query first). The query is
// split at "&" and each piece at its first "=", byte for byte: no decoding,
// the last of a repeated key wins, empty pieces give the empty key. `method`
// comes back "GET": the caller puts the request's own method in place. The
// record's headers are a view of `headers`, which must outlive the matching.
rules::RuleMatchRequest build_rule_match_request(std::string_view protocol, std::string_view host, std::uint16_t port,
                                                 std::string_view path_and_query, const utils::HeaderMap& headers);
// A temporary map would leave the view dangling.
rules::RuleMatchRequest build_rule_match_request(std::string_view protocol, std::string_view host, std::uint16_t port,
                                                 std::string_view path_and_query, utils::HeaderMap&& headers) = delete;

}  // namespace vantrel::protocols::http1
