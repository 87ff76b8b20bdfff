#include "rules/rule_fingerprint.hpp"

#include <bit>
#include "utils/json/record.hpp"

namespace vantrel::rules {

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
                      std::string_view tail) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::uint64_t length = message.size() + tail.size();
  unsigned char block[8];
  std::size_t filled = 0;
  auto feed = [&](std::string_view part) {
    for (char ch : part) {
      block[filled++] = static_cast<unsigned char>(ch);
      if (filled == 8) {
        s.compress(load_le(block, 8), c);
        filled = 0;
      }
    }
  };
  feed(message);
  feed(tail);
  const std::uint64_t last = load_le(block, filled) | ((length & 0xFF) << 56);
  s.compress(last, c);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string forward_rules_to_json(std::span<const ForwardRuleConfig> rules) {
  std::string out = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ',';
    utils::json::append_json(out, rules[i]);
  }
  out += ']';
  return out;
}

std::uint64_t forward_rule_fingerprint(std::span<const ForwardRuleConfig> rules) {
  return siphash(1, 3, 0, 0, forward_rules_to_json(rules), "\xFF");
}

}  // namespace vantrel::rules
