#pragma once
// A request as a breakpoint shows it: method, URL, header list and body preview.
#include <string_view>

#include "protocols/engines/http1/parser.hpp"
#include "rules/breakpoint_records.hpp"

namespace vantrel::protocols::http1 {

rules::BreakpointRequestSnapshot build_request_snapshot(const Http1Request& request, std::string_view url);

}  // namespace vantrel::protocols::http1
