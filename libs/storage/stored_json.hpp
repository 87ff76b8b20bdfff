// The JSON kept in the text columns of the session database: header maps, the
// Set-Cookie list, matched rules, timing and TLS information of a session; the
// process information and close reason of a connection. Writers give compact
// JSON with every key, absent values as null. Readers are strict (a repeated
// field, a missing required key, a wrong type or trailing text fails; unknown
// keys are skipped with their values) and give the reader's message; the row
// readers decide what stands in for a failure.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/recorder/hook_records.hpp"
#include "metrics/timing.hpp"
#include "rules/matched_rule.hpp"

namespace vantrel::storage {

template <class T>
using Decoded = std::expected<T, std::string>;

std::string encode_headers(const core::HeaderMap& headers);
// The fields as they arrived, [["name","value"],...] in order, when the map
// folded repeats into its joined entries; the empty text when its fields are
// its entries (the stored map then says everything).
std::string encode_header_lines(const core::HeaderMap& headers);
std::string encode_cookies(std::span<const std::string> cookies);
std::string encode_matched_rules(std::span<const rules::MatchedRule> rules);
std::string encode_timing(const metrics::Timing& timing);
std::string encode_tls_info(const core::TlsInfo& tls);
// The four letters null when the process is unknown.
std::string encode_process_info(const std::optional<core::ProcessInfo>& process);
std::string encode_close_reason(const core::CloseReason& reason);

// A name given twice keeps its last value; every value must be a string.
Decoded<core::HeaderMap> decode_headers(std::string_view text);
// The map of `joined` (a decoded stored map) with the fields `lines` recorded
// beside it, repeats folded as the readers fold them; `joined` itself when the
// lines do not decode or do not fold into exactly its entries (a row a build
// that keeps no lines rewrote).
core::HeaderMap with_header_lines(core::HeaderMap joined, std::string_view lines);
Decoded<std::vector<std::string>> decode_cookies(std::string_view text);
Decoded<std::vector<rules::MatchedRule>> decode_matched_rules(std::string_view text);
Decoded<metrics::Timing> decode_timing(std::string_view text);
Decoded<core::TlsInfo> decode_tls_info(std::string_view text);
// The text null reads as no process.
Decoded<std::optional<core::ProcessInfo>> decode_process_info(std::string_view text);
Decoded<core::CloseReason> decode_close_reason(std::string_view text);

}  // namespace vantrel::storage
