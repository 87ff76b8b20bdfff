// The markers of an exchange that the user aborted at a breakpoint: an error
// text with a fixed code for an exchange that ends with an error, and a
// response header for an aborted response that still reaches the client. The
// session completion recognises either.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "rules/breakpoint_records.hpp"
#include "utils/header_map.hpp"

namespace vantrel::core::breakpoint {

inline constexpr std::string_view kBreakpointAbortRequestCode = "BP_ABORT_REQUEST";
inline constexpr std::string_view kBreakpointAbortResponseCode = "BP_ABORT_RESPONSE";
inline constexpr std::string_view kBreakpointAbortHeaderName = "x-vantrel-breakpoint-abort";
inline constexpr std::string_view kBreakpointAbortHeaderValue = "response";

// "BP_ABORT_REQUEST|断点手动中止（request）"
std::string breakpoint_abort_request_error();
// "BP_ABORT_RESPONSE|断点手动中止（response）"
std::string breakpoint_abort_response_error();

// Either code anywhere in the text, letter case kept: an error that wraps the
// abort text still counts.
bool is_breakpoint_abort_marker(std::string_view error) noexcept;

// Sets the marker header, replacing the value held under exactly its name.
void insert_response_breakpoint_abort_header(utils::HeaderMap& headers);

// A header named x-vantrel-breakpoint-abort whose value is "response", both
// ignoring ASCII case; every field of the map counts, repeats included.
bool has_response_breakpoint_abort_header(const utils::HeaderMap& headers) noexcept;
bool has_response_breakpoint_abort_header(std::span<const rules::HeaderEntry> headers) noexcept;

}  // namespace vantrel::core::breakpoint
