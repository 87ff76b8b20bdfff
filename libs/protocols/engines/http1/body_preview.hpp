#pragma once
// How a captured body is shown at a breakpoint (text, Base64 of binary data,
// empty or unknown) and kept for the session record. The preview itself is
// the breakpoint service's; the engine names it here.
#include <cstdint>
#include <optional>
#include <span>

#include "core/breakpoint/preview.hpp"
#include "core/recorder/hook_records.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "rules/breakpoint_records.hpp"

namespace vantrel::protocols::http1 {

// The body fields of a breakpoint snapshot.
using rules::BodyPreview;

using core::breakpoint::build_body_preview;
using core::breakpoint::looks_binary;

// The in-memory form with a copy of a non-empty body, else the empty form.
core::BodyStorage to_body_storage(const std::optional<Body>& body);

}  // namespace vantrel::protocols::http1
