#pragma once
// Moving one HTTP/1 body from a source stream to a destination in its wire
// form, piece by piece (never more than 8192 bytes at once), each piece paced
// by the limiter, written, then offered to the body capture. The connection's
// read buffer is the one buffer of the direction: bytes already there are
// relayed straight from it, reads go into it, and whatever follows the body
// (the next message) stays in it. A body is never held whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/throttle.hpp"
#include "protocols/engines/http1/body_capture.hpp"
#include "protocols/engines/http1/framing.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

using net::TokenBucket;

// The most bytes read, written or paced at a time.
inline constexpr std::size_t kRelayPieceSize = 8192;
// A body relay without a speed limit lets its pieces grow up to this while
// every read fills the piece it asked for: a large body then costs an eighth
// of the reads and writes, and a small one no more memory.
inline constexpr std::size_t kUnpacedPieceSize = 64 * 1024;

// Paces one labelled piece (a head line, a terminator) and writes it whole.
// ConnectionFailed "Failed to write {label}: {error}" when the write fails.
boost::asio::awaitable<utils::Result<void>> wait_for_throttle(utils::EngineStream& destination,
                                                              std::optional<TokenBucket>& limiter,
                                                              std::span<const std::uint8_t> piece,
                                                              std::string_view label);

// One body piece: paced, written to `destination` (none: discarded), then
// offered to the capture. ConnectionFailed "Failed to write body data: {}"
// when the write fails; nothing reaches the capture then.
boost::asio::awaitable<utils::Result<void>> write_body_preview(utils::EngineStream* destination,
                                                               std::optional<TokenBucket>& limiter,
                                                               std::span<const std::uint8_t> piece,
                                                               BodyCaptureFile* file, BodyCaptureState* state);

// The next line ended by CR LF, CR LF included, taken from the front of the
// buffer (reads append to it). InvalidHttpResponse "Chunk size line exceeds
// maximum size" once 8192 bytes are buffered without a CR LF, "Connection
// closed before chunked body complete" at the end of the stream; a read error
// as it came.
boost::asio::awaitable<utils::Result<std::string>> read_chunk_size_line(utils::EngineStream& source,
                                                                        ReadBuffer& buffer);

// Exactly n bytes, the buffered ones first, for callers that need a body in
// memory. Above `limit` it fails at once with BodyTooLarge; a read error is
// ConnectionFailed "Failed to read chunk body: {}", an early end
// "Connection closed before body complete".
boost::asio::awaitable<utils::Result<Body>> relay_fixed_length_body(utils::EngineStream& source,
                                                                    ReadBuffer& buffer, std::uint64_t n,
                                                                    std::uint64_t limit = kMaxBodySize);

// Relays one body framed as `framing` says and returns its count, the message
// body's length: the length for a Content-Length body, every byte for a body
// that runs to the close, and for a chunked body the sum of its data chunks
// (size lines, the CR LF behind each chunk's data, the last chunk, trailers
// and the final empty line are relayed but not counted). Chunked bodies are checked by the chunked decoder
// as they pass. Neither flushes the destination nor the capture file.
// Errors: ConnectionFailed "Connection closed before body complete" and
// "Failed to read body: {}" (Content-Length and until-close), the decoder's
// relay texts for chunked bodies, and write_body_preview's.
// With `held` (and no limiter), the piece that ends a Content-Length or
// chunked body is captured and counted but neither written nor consumed: it
// is the buffer's first `*held` bytes (otherwise `*held` is 0), for the
// caller to write once it has recorded the exchange.
boost::asio::awaitable<utils::Result<std::uint64_t>> relay_body_with_preview(
    BodyFraming framing, utils::EngineStream& source, utils::EngineStream& destination, ReadBuffer& buffer,
    std::optional<TokenBucket>& limiter, BodyCaptureFile* file, BodyCaptureState* state,
    std::size_t* held = nullptr);

// Reads a body and throws it away (no limiter, no capture); the same count.
boost::asio::awaitable<utils::Result<std::uint64_t>> drain_body(BodyFraming framing, utils::EngineStream& source,
                                                                ReadBuffer& buffer);

}  // namespace vantrel::protocols::http1
