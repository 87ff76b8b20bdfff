#include "rules/rule_fingerprint.hpp"

#include <gtest/gtest.h>

#include "support/json_helpers.hpp"

namespace vantrel::rules {
namespace {

using testing_support::read;

TEST(RuleFingerprintTest, SipHashReferenceVectors) {
  // The reference SipHash-2-4 vectors: key 00..0f, messages 00 01 02 ... of each length.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  const std::uint64_t expected[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                                    0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
                                    0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL,
                                    0x9e0082df0ba9e4b0ULL};
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(siphash(2, 4, k0, k1, message), expected[n]) << n;
    message.push_back(static_cast<char>(n));
  }
  // Splitting the message between text and tail changes nothing.
  EXPECT_EQ(siphash(1, 3, 0, 0, "abcdefghij", "\xFF"), siphash(1, 3, 0, 0, "abcdefghij\xFF"));
}

TEST(RuleFingerprintTest, HashesTheCompactListText) {
  EXPECT_EQ(forward_rules_to_json({}), "[]");
  // SipHash-1-3, zero key, over "[]" and 0xFF, as an independent SipHash (OpenSSL's) gives it.
  EXPECT_EQ(forward_rule_fingerprint({}), 0x7904dd65836c8ff4ULL);

  const auto a = read<ForwardRuleConfig>(R"({"id":"a","description":"A","enabled":true})");
  const auto b = read<ForwardRuleConfig>(R"({"id":"b","description":"B","enabled":true})");
  auto b_off = b;
  b_off.enabled = false;
  const std::vector<ForwardRuleConfig> ab{a, b};
  const std::vector<ForwardRuleConfig> ba{b, a};
  const std::vector<ForwardRuleConfig> ab_off{a, b_off};
  EXPECT_EQ(forward_rules_to_json(ab).substr(0, 49), R"([{"id":"a","description":"A","enabled":true,"buil)");
  EXPECT_EQ(forward_rule_fingerprint(ab), siphash(1, 3, 0, 0, forward_rules_to_json(ab) + "\xFF"));
  EXPECT_NE(forward_rule_fingerprint(ab), forward_rule_fingerprint(ba));
  EXPECT_NE(forward_rule_fingerprint(ab), forward_rule_fingerprint(ab_off));
  // The same text gives the same number every time: nothing but the text goes in.
  EXPECT_EQ(forward_rule_fingerprint(ab), forward_rule_fingerprint(std::vector<ForwardRuleConfig>{a, b}));
}

}  // namespace
}  // namespace vantrel::rules
