#include "protocols/engines/shared/encoding.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#define ZLIB_CONST
#include <brotli/decode.h>
#include <zlib.h>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace vantrel::protocols::shared {

namespace {

using utils::ProxyError;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_protocols::engines::shared::encoding");
  return logger;
}

// The first allocation of the output, and the smallest step it grows by.
constexpr std::size_t kMinChunk = 32 * 1024;

// Output that grows geometrically up to one byte past the cap: a decoder that
// fills that byte has shown there is more than the cap allows.
class Output {
 public:
  Output(std::size_t limit, std::size_t input_size)
      : limit_(limit), ceiling_(limit == SIZE_MAX ? limit : limit + 1), first_(first_size(input_size)) {}

  // Free space to decode into; empty once the ceiling is reached.
  std::span<std::uint8_t> room() {
    if (used_ == buf_.size()) {
      if (buf_.size() >= ceiling_) return {};
      const std::size_t grown = buf_.empty() ? first_ : std::max(buf_.size() * 2, buf_.size() + kMinChunk);
      buf_.resize(std::min(grown, ceiling_));
    }
    return {buf_.data() + used_, buf_.size() - used_};
  }
  void commit(std::size_t n) noexcept { used_ += n; }
  bool over_limit() const noexcept { return used_ > limit_; }
  std::size_t size() const noexcept { return used_; }
  void clear() noexcept { used_ = 0; }
  std::vector<std::uint8_t> take() {
    buf_.resize(used_);
    return std::move(buf_);
  }

 private:
  std::size_t first_size(std::size_t input_size) const noexcept {
    // Bodies usually expand a few times; start there and let doubling do the rest.
    const std::size_t guess = input_size > SIZE_MAX / 4 ? SIZE_MAX : input_size * 4;
    return std::min(std::max(guess, kMinChunk), ceiling_);
  }

  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  std::size_t limit_;
  std::size_t ceiling_;
  std::size_t first_;
};

enum class Failure : std::uint8_t { Corrupt, TooLarge };
struct DecodeError {
  Failure kind;
  std::string text;
};
using Decoded = std::expected<void, DecodeError>;

constexpr std::string_view kTruncated = "unexpected end of file";

DecodeError too_large(std::size_t limit) {
  return {Failure::TooLarge, fmt::format("decompressed size exceeds limit of {} bytes", limit)};
}

DecodeError zlib_error(int rc, const z_stream& zs) {
  switch (rc) {
    case Z_NEED_DICT: return {Failure::Corrupt, "missing preset dictionary"};
    case Z_MEM_ERROR: return {Failure::Corrupt, "out of memory"};
    case Z_BUF_ERROR: return {Failure::Corrupt, std::string(kTruncated)};
    default: break;
  }
  return {Failure::Corrupt, zs.msg != nullptr ? std::string(zs.msg) : std::string("corrupt deflate stream")};
}

// One inflate run from the start of `in` to the stream's end; what follows
// the end is left unread.
Decoded inflate_all(std::span<const std::uint8_t> in, int window_bits, Output& out, std::size_t limit) {
  z_stream zs{};
  if (const int rc = inflateInit2(&zs, window_bits); rc != Z_OK) return std::unexpected(zlib_error(rc, zs));
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);

  const std::uint8_t* next = in.data();
  std::size_t left = in.size();
  for (;;) {
    const auto room = out.room();
    if (room.empty()) return std::unexpected(too_large(limit));
    const auto give_in = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    const auto give_out = static_cast<uInt>(std::min<std::size_t>(room.size(), UINT_MAX));
    zs.next_in = next;
    zs.avail_in = give_in;
    zs.next_out = room.data();
    zs.avail_out = give_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t consumed = give_in - zs.avail_in;
    next += consumed;
    left -= consumed;
    out.commit(give_out - zs.avail_out);
    if (out.over_limit()) return std::unexpected(too_large(limit));
    if (rc == Z_STREAM_END) return {};
    if (rc == Z_OK) continue;
    // No progress was possible: with output room left, the input ran out.
    if (rc == Z_BUF_ERROR && (zs.avail_out == 0 || left > 0)) continue;
    return std::unexpected(zlib_error(rc, zs));
  }
}

struct BrotliFree {
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

std::string brotli_error_text(BrotliDecoderErrorCode code) {
  const std::string_view name = BrotliDecoderErrorString(code);
  if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES && code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES) {
    return "out of memory";
  }
  if (code < 0 && code >= BROTLI_DECODER_ERROR_FORMAT_DISTANCE) return fmt::format("invalid brotli data ({})", name);
  return fmt::format("brotli decoder error ({})", name);
}

Decoded brotli_all(std::span<const std::uint8_t> in, Output& out, std::size_t limit) {
  const std::unique_ptr<BrotliDecoderState, BrotliFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::unexpected(DecodeError{Failure::Corrupt, "out of memory"});

  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  for (;;) {
    const auto room = out.room();
    if (room.empty()) return std::unexpected(too_large(limit));
    std::uint8_t* next_out = room.data();
    std::size_t avail_out = room.size();
    const auto rc =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.commit(room.size() - avail_out);
    if (out.over_limit()) return std::unexpected(too_large(limit));
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS: return {};
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected(DecodeError{Failure::Corrupt, std::string(kTruncated)});
      case BROTLI_DECODER_RESULT_ERROR:
      default: return std::unexpected(DecodeError{Failure::Corrupt, brotli_error_text(BrotliDecoderGetErrorCode(state.get()))});
    }
  }
}

utils::Result<std::vector<std::uint8_t>> failed(std::string_view coding, const DecodeError& e) {
  return utils::fail(ProxyError::invalid_http_response(fmt::format("Failed to decompress {}: {}", coding, e.text)));
}

}  // namespace

utils::Result<std::vector<std::uint8_t>> decompress_body(std::span<const std::uint8_t> body, ContentEncoding encoding,
                                                         std::size_t max_output) {
  // Nothing to decode: an empty body (HEAD, 204, 304 replies) stays empty.
  if (body.empty() || encoding == ContentEncoding::Identity) return std::vector<std::uint8_t>(body.begin(), body.end());

  Output out(max_output, body.size());
  switch (encoding) {
    case ContentEncoding::Gzip: {
      if (auto r = inflate_all(body, 16 + MAX_WBITS, out, max_output); !r) return failed("gzip", r.error());
      VANTREL_LOG_DEBUG(log(), "Decompressed gzip: {} -> {} bytes", body.size(), out.size());
      return out.take();
    }
    case ContentEncoding::Deflate: {
      auto zlib = inflate_all(body, MAX_WBITS, out, max_output);
      if (zlib) {
        VANTREL_LOG_DEBUG(log(), "Decompressed deflate (zlib): {} -> {} bytes", body.size(), out.size());
        return out.take();
      }
      // Hitting the cap is no reason to guess another format.
      if (zlib.error().kind == Failure::TooLarge) return failed("deflate", zlib.error());
      out.clear();
      if (auto raw = inflate_all(body, -MAX_WBITS, out, max_output); !raw) return failed("deflate", raw.error());
      VANTREL_LOG_DEBUG(log(), "Decompressed deflate (raw): {} -> {} bytes", body.size(), out.size());
      return out.take();
    }
    case ContentEncoding::Brotli: {
      if (auto r = brotli_all(body, out, max_output); !r) return failed("brotli", r.error());
      VANTREL_LOG_DEBUG(log(), "Decompressed brotli: {} -> {} bytes", body.size(), out.size());
      return out.take();
    }
    case ContentEncoding::Identity: break;
  }
  return std::vector<std::uint8_t>(body.begin(), body.end());
}

}  // namespace vantrel::protocols::shared
