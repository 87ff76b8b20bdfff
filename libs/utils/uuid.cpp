#include "utils/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace vantrel::utils {
namespace {

// 32 ids per refill: one getrandom(2) call amortised over many ids, and the ids
// stay unpredictable (no user-space generator whose state could be recovered).
constexpr std::size_t kBufferSize = 512;

struct RandomBuffer {
  std::uint8_t bytes[kBufferSize];
  std::size_t pos = kBufferSize;

  void refill() {
    std::size_t filled = 0;
    while (filled < kBufferSize) {
      const ssize_t got = getrandom(bytes + filled, kBufferSize - filled, 0);
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
      } else if (got < 0 && errno != EINTR) {
        break;
      }
    }
    if (filled < kBufferSize) {
      // getrandom is missing or refused: random_device still reads the kernel source.
      std::random_device rd;
      while (filled < kBufferSize) {
        const unsigned v = rd();
        const std::size_t n = std::min(sizeof v, kBufferSize - filled);
        std::memcpy(bytes + filled, &v, n);
        filled += n;
      }
    }
    pos = 0;
  }

  void take16(std::uint8_t (&out)[16]) {
    if (pos + 16 > kBufferSize) refill();
    std::memcpy(out, bytes + pos, 16);
    pos += 16;
  }
};

thread_local RandomBuffer tls_buffer;

// A forked child must not hand out the bytes its parent will use too.
void discard_after_fork() { tls_buffer.pos = kBufferSize; }

struct ForkGuard {
  ForkGuard() { pthread_atfork(nullptr, nullptr, discard_after_fork); }
};
const ForkGuard kForkGuard;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

namespace {

void random_v4(std::uint8_t (&b)[16]) {
  tls_buffer.take16(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
}

}  // namespace

std::string uuid_v4() {
  std::uint8_t b[16];
  random_v4(b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 0x0F];
  }
  return out;
}

std::string prefixed_uuid_v4(std::string_view prefix) {
  std::uint8_t b[16];
  random_v4(b);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(prefix.size() + 32, '0');
  prefix.copy(out.data(), prefix.size());
  std::size_t o = prefix.size();
  for (const std::uint8_t byte : b) {
    out[o++] = kHex[byte >> 4];
    out[o++] = kHex[byte & 0x0F];
  }
  return out;
}

bool is_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace vantrel::utils
