#include "utils/base64.hpp"

#include <array>

namespace vantrel::utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string encode(const std::uint8_t* p, std::size_t n) {
  // Exact final length, written in place.
  std::string out((n + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

std::unexpected<std::string> symbol_error(const char* what, unsigned char byte, std::size_t offset) {
  return std::unexpected(std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data.data(), data.size()); }

std::string base64_encode(std::string_view data) {
  return encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t body = text.size();
  while (body > 0 && p[body - 1] == '=') --body;
  const std::size_t padding = text.size() - body;
  // Checked in this order: every symbol (a "=" before the trailing run is a bad
  // symbol), then the length, then the padding, then the bits of the last symbol.
  for (std::size_t i = 0; i < body; ++i) {
    if (kDecode[p[i]] == kInvalid) return symbol_error("Invalid symbol ", p[i], i);
  }
  const std::size_t rest = body % 4;
  if (rest == 1) return std::unexpected(std::string("Invalid input length"));
  if (padding != (4 - rest) % 4) return std::unexpected(std::string("Invalid padding"));
  if (rest != 0) {
    const unsigned char last = p[body - 1];
    const std::uint8_t unused_bits = rest == 2 ? 0x0F : 0x03;
    if (kDecode[last] & unused_bits) return symbol_error("Invalid last symbol ", last, body - 1);
  }

  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    const std::uint32_t v = (std::uint32_t(kDecode[p[i]]) << 18) | (std::uint32_t(kDecode[p[i + 1]]) << 12) |
                            (std::uint32_t(kDecode[p[i + 2]]) << 6) | kDecode[p[i + 3]];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (rest >= 2) {
    std::uint32_t v = (std::uint32_t(kDecode[p[i]]) << 18) | (std::uint32_t(kDecode[p[i + 1]]) << 12);
    if (rest == 3) v |= std::uint32_t(kDecode[p[i + 2]]) << 6;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (rest == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace vantrel::utils
