// How a held message's body is shown at a breakpoint: as text, as Base64 of
// binary data, as empty, or not at all when the engine does not hold the
// whole body; with the message's normalised content type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rules/breakpoint_records.hpp"

namespace vantrel::core::breakpoint {

// The content type is the first Content-Type's value before ";", trimmed and
// ASCII lower-cased (a blank value is kept as it is). `body` is the complete
// body, or none when it is not known.
rules::BodyPreview build_body_preview(std::span<const rules::HeaderEntry> headers,
                                      std::optional<std::span<const std::uint8_t>> body);

// A NUL anywhere, invalid UTF-8 in the first 4096 bytes, or more than 5% control
// characters there. A character cut by the 4096-byte window is judged with the
// bytes that complete it. `body` is not empty.
bool looks_binary(std::span<const std::uint8_t> body);

}  // namespace vantrel::core::breakpoint
