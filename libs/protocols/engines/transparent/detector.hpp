#pragma once
// Which protocol a new connection speaks, told from its first bytes without
// consuming them: the engine chosen afterwards reads the same bytes again from
// the start. Used on every accepted client connection, and by the SOCKS5
// engine on the stream it has tunnelled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/connection_records.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::transparent {

using core::DetectedProtocol;

// The most bytes detection looks at; nothing decides on more than the longest
// method token ("CONNECT ", "OPTIONS ").
inline constexpr std::size_t kDetectionPeekSize = 16;

// How long detection waits for a client's first bytes. A silent client must not
// hold its connection task for ever, yet browsers open connections ahead of use
// and may leave them quiet for several seconds before the first request.
inline constexpr std::chrono::milliseconds kDetectionTimeLimit{std::chrono::seconds(10)};

// Classifies the first bytes of a stream (any length; the detector passes 1 to
// 16). Only the first byte decides SOCKS5 (0x05) and TLS (0x16); HTTP/1 needs
// a whole upper-case method token with its blank. Never waits, never fails.
DetectedProtocol classify_protocol_bytes(std::span<const std::uint8_t> bytes) noexcept;

// Waits at most `limit` until the stream has bytes to read, then classifies up
// to kDetectionPeekSize of them. On plain TCP, first bytes that are still the
// start of a method word ("G", "CONN") are not judged yet: detection waits,
// within the same limit, until more bytes decide, the client ends, or the
// limit passes (the bytes then being Unknown). Nothing is consumed. A failed
// peek, an end of stream before any byte and a client silent past the limit
// are all ProtocolDetectionFailed; only the silent client's has the cause
// timed_out.
utils::Awaitable<utils::Result<DetectedProtocol>> detect_stream_protocol(
    utils::EngineStream& stream, std::chrono::milliseconds limit = kDetectionTimeLimit);

}  // namespace vantrel::protocols::transparent
