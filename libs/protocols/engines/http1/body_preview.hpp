#pragma once
// How a captured body is shown at a breakpoint (text, Base64 of binary data,
// empty or unknown) and kept for the session record.
#include <cstdint>
#include <optional>
#include <span>

#include "core/hook_records.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "rules/breakpoint_records.hpp"

namespace vantrel::protocols::http1 {

// The body fields of a breakpoint snapshot.
using rules::BodyPreview;

// Text, Base64 of binary data, empty, or unknown when no body is given. The
// content type is the first Content-Type's media type, lower-cased.
BodyPreview build_body_preview(std::span<const rules::HeaderEntry> headers,
                               std::optional<std::span<const std::uint8_t>> body);
// A NUL anywhere, invalid UTF-8 in the first 4096 bytes, or more than 5% control
// characters there. `body` is not empty.
bool looks_binary(std::span<const std::uint8_t> body);

// The in-memory form with a copy of a non-empty body, else the empty form.
core::BodyStorage to_body_storage(const std::optional<Body>& body);

}  // namespace vantrel::protocols::http1
