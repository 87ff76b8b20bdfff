// Feeds arbitrary bytes to the body decoders. The first byte picks the coding
// (low two bits: gzip, deflate, brotli, identity) and the output cap (bit 2:
// 4 KiB, else 1 MiB); the rest is the body. A success never exceeds its cap,
// decodes the same under a cap of exactly its size and fails under one byte
// less; a failure carries its coding's message. A violation traps.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "protocols/engines/shared/encoding.hpp"

namespace {

using vantrel::protocols::shared::ContentEncoding;
using vantrel::protocols::shared::decompress_body;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const char* coding_name(ContentEncoding e) {
  switch (e) {
    case ContentEncoding::Gzip: return "gzip";
    case ContentEncoding::Deflate: return "deflate";
    case ContentEncoding::Brotli: return "brotli";
    case ContentEncoding::Identity: break;
  }
  return "identity";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto coding = static_cast<ContentEncoding>(data[0] & 0x03);
  const std::size_t cap = (data[0] & 0x04) != 0 ? std::size_t{4096} : std::size_t{1} << 20;
  const std::span<const std::uint8_t> body(data + 1, size - 1);

  const auto out = decompress_body(body, coding, cap);
  if (!out) {
    check(coding != ContentEncoding::Identity);
    check(out.error().kind() == vantrel::utils::ProxyError::Kind::InvalidHttpResponse);
    check(out.error().text().starts_with(std::string("Failed to decompress ") + coding_name(coding) + ": "));
    return 0;
  }
  if (coding == ContentEncoding::Identity || body.empty()) {
    check(out->size() == body.size() && std::equal(out->begin(), out->end(), body.begin()));
    return 0;
  }
  check(out->size() <= cap);
  const auto exact = decompress_body(body, coding, out->size());
  check(exact.has_value() && *exact == *out);
  if (!out->empty()) check(!decompress_body(body, coding, out->size() - 1).has_value());
  return 0;
}
