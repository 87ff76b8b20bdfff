// SipHash, the keyed 64-bit hash: with a fixed key for fingerprints that must be
// the same everywhere, with random keys for hash tables fed outside text.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::utils {

// SipHash with `c` rounds per block and `d` finalisation rounds (1-3, or the
// reference 2-4) under the key (k0, k1), over `message` followed by `tail`.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view message,
                      std::string_view tail = {}) noexcept;

}  // namespace vantrel::utils
