#include "utils/siphash.hpp"

#include <bit>
#include <cstring>

namespace vantrel::utils {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m, int c) noexcept {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view message,
                      std::string_view tail) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::uint64_t length = message.size() + tail.size();
  unsigned char block[8];
  std::size_t filled = 0;
  auto feed = [&](std::string_view part) {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    std::size_t n = part.size();
    // Whole words straight from the text once the block is empty.
    while (filled == 0 && n >= 8) {
      s.compress(load_le(p, 8), c);
      p += 8;
      n -= 8;
    }
    for (; n > 0; --n, ++p) {
      block[filled++] = *p;
      if (filled == 8) {
        s.compress(load_le(block, 8), c);
        filled = 0;
      }
    }
  };
  feed(message);
  feed(tail);
  s.compress(load_le(block, filled) | ((length & 0xFF) << 56), c);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vantrel::utils
