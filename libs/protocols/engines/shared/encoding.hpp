// Decoding of compressed bodies on the user's request. The caller names the
// coding; nothing here reads a Content-Encoding field. Output is capped, so a
// small hostile body cannot expand into all of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/error.hpp"
#include "utils/json/record.hpp"

namespace vantrel::protocols::shared {

// "支持的压缩编码类型" (the description the interface's type export carries).
enum class ContentEncoding : std::uint8_t { Gzip, Deflate, Brotli, Identity };

constexpr auto describe(utils::json::Tag<ContentEncoding>) {
  return utils::json::unit_enum<ContentEncoding>("ContentEncoding", "gzip", "deflate", "brotli", "identity");
}

// Largest decoded body: 256 MiB.
inline constexpr std::size_t kMaxDecompressedSize = std::size_t{256} << 20;

// Decodes `body` as `encoding` into a new buffer. Gzip decodes the first member
// only; Deflate tries the zlib wrapping, then raw DEFLATE; bytes after a
// stream's end are ignored; Identity copies. A corrupt or truncated stream, or
// output beyond `max_output` bytes, fails with InvalidHttpResponse
// "Failed to decompress {coding}: {reason}" and no partial output. An empty
// body decodes to an empty one.
utils::Result<std::vector<std::uint8_t>> decompress_body(std::span<const std::uint8_t> body,
                                                         ContentEncoding encoding,
                                                         std::size_t max_output = kMaxDecompressedSize);

}  // namespace vantrel::protocols::shared
