#pragma once
// The chunked transfer coding, decoded by a pure state machine: given any span
// of wire bytes it reports how many it consumed and which of them are body
// data (views into the span, never copied), checks every size line and
// trailer field as strictly as a head, and reports the parsed trailers and
// the end. No I/O and no buffering of the body: the buffered readers and the
// streaming relays are both built on it, each with its own error texts.
//
// Grammar: size lines are 1*HEXDIG (within 64 bits), then optional ";"
// extensions of HTAB, SP, visible ASCII and bytes >= 0x80, then CR LF; chunk
// data is followed by CR LF; the last chunk (size 0) by trailer fields in the
// tokenizer's field rules and an empty line. A bare CR or LF is an error.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/header_map.hpp"

namespace vantrel::protocols::http1 {

// One failure as a caller reports it: the variant and its text.
struct ChunkedErrorText {
  utils::ProxyError (*make)(std::string text);
  std::string_view text;
};

// The texts a caller gives its failures. "{}" placeholders: invalid_size has
// the size text and the reason ("cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type");
// invalid_trailer the tokenizer's text; read_failed_in_data the I/O error's.
// Read errors outside chunk data pass through unchanged.
struct ChunkedErrors {
  ChunkedErrorText invalid_size;
  ChunkedErrorText invalid_extension;
  ChunkedErrorText bare_line_end;
  ChunkedErrorText data_end;  // chunk data not followed by CR LF
  ChunkedErrorText line_too_long;
  ChunkedErrorText invalid_trailer;
  ChunkedErrorText trailers_too_large;
  ChunkedErrorText closed_in_line;
  ChunkedErrorText closed_in_data;
  ChunkedErrorText read_failed_in_data;
};

// The whole-response reader's texts.
extern const ChunkedErrors kResponseReaderChunkedErrors;
// The streaming body relay's texts.
extern const ChunkedErrors kRelayChunkedErrors;

// The readers above speak of responses; a body read from the client keeps the
// text and is the client's error: InvalidHttpResponse becomes
// InvalidHttpRequest, anything else is returned as it is.
utils::ProxyError on_request_side(utils::ProxyError error);

// The body a stored chunked message carries: its data chunks joined, as far
// as the bytes go (a capture cut at its limit ends inside a chunk); nullopt
// when the bytes do not begin as the chunked coding.
std::optional<std::vector<std::uint8_t>> decode_stored_chunked(std::span<const std::uint8_t> wire);

// Whether `headers` say the message's body crossed in the chunked coding.
bool crossed_chunked(const utils::HeaderMap& headers);

// A size line (its CR included) and the trailer section are bounded like a line and a head.
inline constexpr std::size_t kMaxChunkLineSize = 8192;
inline constexpr std::size_t kMaxTrailerSize = 8192;

class ChunkedDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;            // wire bytes taken from the front of the input
    std::span<const std::uint8_t> data;  // the body bytes among them, possibly none
    bool done = false;                   // the body has ended; input past `consumed` is not part of it
  };

  // A sum of chunk sizes above `limit` is BodyTooLarge, before the data is taken.
  explicit ChunkedDecoder(const ChunkedErrors& errors,
                          std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) noexcept
      : errors_(&errors), limit_(limit) {}

  // Decodes from the front of `input` until one span of body data is found,
  // the body ends, or the input is used up. After an error it must not be fed again.
  utils::Result<Step> decode(std::span<const std::uint8_t> input);

  bool done() const noexcept { return state_ == State::Done; }
  // The sum of the chunk sizes so far.
  std::uint64_t body_size() const noexcept { return total_; }
  // The trailer fields, checked and decoded, once done().
  const utils::HeaderMap& trailers() const noexcept { return trailers_; }

  // What it means that the stream ended now, or that reading it failed.
  utils::ProxyError end_of_stream() const;
  utils::ProxyError read_failed(const utils::ProxyError& error) const;

 private:
  enum class State : std::uint8_t {
    SizeStart,
    Size,
    BadSize,  // collecting the rest of an invalid size text for the message
    Extension,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    TrailerLine,
    TrailerLf,
    FinalLf,
    Done,
  };
  enum class SizeFault : std::uint8_t { Empty, Digit, TooLarge };

  utils::ProxyError error(const ChunkedErrorText& e) const;
  utils::ProxyError size_error() const;
  utils::Result<void> size_line_done();
  utils::Result<void> trailers_done();

  const ChunkedErrors* errors_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::uint64_t size_ = 0;       // of the chunk whose size line is read
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  std::size_t line_bytes_ = 0;   // of the current size line
  State state_ = State::SizeStart;
  SizeFault fault_ = SizeFault::Digit;
  std::string size_text_;  // the current size line's text before any ';', for messages
  std::string trailer_block_;
  utils::HeaderMap trailers_;
};

}  // namespace vantrel::protocols::http1
