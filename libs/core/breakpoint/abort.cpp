#include "core/breakpoint/abort.hpp"

#include "utils/text.hpp"

namespace vantrel::core::breakpoint {

namespace {

bool is_marker_header(std::string_view name, std::string_view value) noexcept {
  return utils::eq_ignore_ascii_case(name, kBreakpointAbortHeaderName) &&
         utils::eq_ignore_ascii_case(value, kBreakpointAbortHeaderValue);
}

}  // namespace

std::string breakpoint_abort_request_error() { return "BP_ABORT_REQUEST|断点手动中止（request）"; }

std::string breakpoint_abort_response_error() { return "BP_ABORT_RESPONSE|断点手动中止（response）"; }

bool is_breakpoint_abort_marker(std::string_view error) noexcept {
  return error.find(kBreakpointAbortRequestCode) != std::string_view::npos ||
         error.find(kBreakpointAbortResponseCode) != std::string_view::npos;
}

void insert_response_breakpoint_abort_header(utils::HeaderMap& headers) {
  headers.set(std::string(kBreakpointAbortHeaderName), std::string(kBreakpointAbortHeaderValue));
}

bool has_response_breakpoint_abort_header(const utils::HeaderMap& headers) noexcept {
  for (const auto field : headers.raw_fields()) {
    if (is_marker_header(field.name, field.value)) return true;
  }
  return false;
}

bool has_response_breakpoint_abort_header(std::span<const rules::HeaderEntry> headers) noexcept {
  for (const auto& h : headers) {
    if (is_marker_header(h.name, h.value)) return true;
  }
  return false;
}

}  // namespace vantrel::core::breakpoint
