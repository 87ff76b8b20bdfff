#include "utils/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace vantrel::utils {
namespace {

using namespace std::string_literals;

// ---- UTF-8 ------------------------------------------------------------------

struct Utf8Case {
  std::string input;
  bool valid;
  std::size_t valid_up_to;
  int error_len;  // 0: incomplete
};

TEST(Utf8Test, ValidateTable) {
  const Utf8Case cases[] = {
      {"", true, 0, 0},
      {"plain ascii, longer than eight bytes", true, 0, 0},
      {"\xC2\x80\xDF\xBF", true, 0, 0},                  // U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", true, 0, 0},  // U+0800, U+D7FF, U+E000
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, 0, 0},  // U+10000, U+10FFFF
      {"\x80", false, 0, 1},
      {"\xBF", false, 0, 1},
      {"\xC0\x80", false, 0, 1},      // overlong NUL
      {"\xC1\xBF", false, 0, 1},      // overlong
      {"\xE0\x80\x80", false, 0, 1},  // overlong
      {"\xE0\x9F\xBF", false, 0, 1},  // overlong
      {"\xED\xA0\x80", false, 0, 1},  // surrogate D800
      {"\xED\xBF\xBF", false, 0, 1},  // surrogate DFFF
      {"\xF0\x80\x80\x80", false, 0, 1},
      {"\xF0\x8F\xBF\xBF", false, 0, 1},
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 0, 1},
      {"\xFE", false, 0, 1},
      {"\xFF", false, 0, 1},
      {"\xC3\x28", false, 0, 1},
      {"\xE2\x82\x28", false, 0, 2},
      {"\xF0\x9F\x28", false, 0, 2},
      {"\xF0\x9F\x98\x28", false, 0, 3},
      {"\xC3", false, 0, 0},
      {"\xE0", false, 0, 0},
      {"\xE0\x80", false, 0, 1},  // the second byte already rules it out
      {"\xED\xA0", false, 0, 1},
      {"\xF4\x90", false, 0, 1},
      {"\xF0\x9F\x98", false, 0, 0},
      {"ab\xE2\x82", false, 2, 0},
      {"0123456789\x80", false, 10, 1},
      {"\xC3\xA9\xC3", false, 2, 0},
      {"abcdefgh\xC3\xA9ijklmnop\xFFq", false, 18, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.input));
    const auto r = validate_utf8(c.input);
    ASSERT_EQ(r.has_value(), c.valid);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    if (c.valid) continue;
    EXPECT_EQ(r.error().valid_up_to, c.valid_up_to);
    if (c.error_len == 0) {
      EXPECT_FALSE(r.error().error_len.has_value());
    } else {
      EXPECT_EQ(r.error().error_len, std::optional<std::uint8_t>(static_cast<std::uint8_t>(c.error_len)));
    }
  }
}

TEST(Utf8Test, EveryTruncationOfAMultiByteSequenceIsIncomplete) {
  const std::string sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xE0\xA0\x80", "\xED\x9F\xBF",
                                   "\xF0\x9F\x98\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (const auto& seq : sequences) {
    for (std::size_t cut = 1; cut < seq.size(); ++cut) {
      const std::string input = "x" + seq.substr(0, cut);
      SCOPED_TRACE(debug_quote(input));
      const auto r = validate_utf8(input);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (Utf8Error{1, std::nullopt}));
      EXPECT_EQ(utf8_lossy(input), "x\xEF\xBF\xBD");
    }
  }
}

TEST(Utf8Test, ErrorTexts) {
  EXPECT_EQ((Utf8Error{3, 1}).to_string(), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ((Utf8Error{0, 2}).to_string(), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ((Utf8Error{12, std::nullopt}).to_string(), "incomplete utf-8 byte sequence from index 12");
}

// Naive reference: decodes by the bit pattern, then rejects overlongs, surrogates
// and values above U+10FFFF.
bool reference_valid(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t c;
    if (b < 0x80) { len = 1; c = b; }
    else if ((b & 0xE0) == 0xC0) { len = 2; c = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; c = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; c = b & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

TEST(Utf8Test, AgreesWithReferenceOnAllShortInputs) {
  std::string s;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(is_valid_utf8(s), reference_valid(s)) << debug_quote(s);
      if (a < 0xE0) continue;
      for (unsigned c = 0x70; c < 0xC8; ++c) {  // around the continuation range
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_EQ(is_valid_utf8(s), reference_valid(s)) << debug_quote(s);
        const std::string lossy = utf8_lossy(s);
        ASSERT_TRUE(is_valid_utf8(lossy));
        if (reference_valid(s)) {
          ASSERT_EQ(lossy, s);
        }
      }
    }
  }
}

TEST(Utf8Test, LossyReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", r + r + r + r + r + r + r + r + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", r + r + r + r + r + r + r + r + "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", r + r + r + r + r + "A" + r + r + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r + r + r + r + "A"},
      {"long ascii prefix \xF0\x9F\x98", "long ascii prefix " + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.output) << debug_quote(c.input);
  }
  std::string buffer = "kept:";
  append_utf8_lossy(buffer, "a\xFF");
  EXPECT_EQ(buffer, "kept:a" + r);
}

// ---- Trimming -----------------------------------------------------------------

TEST(TrimTest, EveryWhiteSpaceCharacter) {
  const std::string spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0",
                                "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto& ws : spaces) {
    SCOPED_TRACE(debug_quote(ws));
    const std::string s = ws + ws + "a b" + ws;
    EXPECT_EQ(trim(s), "a b");
    EXPECT_EQ(trim_start(s), "a b" + ws);
    EXPECT_EQ(trim_end(s), ws + ws + "a b");
    EXPECT_EQ(trim(ws), "");
  }
}

TEST(TrimTest, KeepsWhatIsNotWhiteSpace) {
  const std::string kept[] = {
      "\xE2\x80\x8B",  // zero width space is not White_Space
      "\xEF\xBB\xBF",  // byte order mark
      "\xC2",          // a lone lead byte
      "\xA0",          // a lone continuation byte
      "\xE2\x80",      // truncated U+2000
      "\x1F",
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(debug_quote(k));
    EXPECT_EQ(trim(" " + k + " "), k);
  }
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x"), "x");
  // An invalid byte before a valid space is not swallowed with it.
  EXPECT_EQ(trim_end("a\xE2\xC2\xA0"), "a\xE2");
}

// ---- Case ---------------------------------------------------------------------

TEST(LowercaseTest, Table) {
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {
      {"", ""},
      {"HELLO World 123!", "hello world 123!"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{", "abcdefghijklmnopqrstuvwxyz@[`{"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                // ÀÉÎ
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},                // Ā ā Ă (alternating block)
      {"\xC4\xB0", "i\xCC\x87"},                                               // İ -> i + combining dot
      {"\xC7\x85", "\xC7\x86"},                                                // titlecase Dž
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                            // ẞ -> ß
      {"\xE2\x84\xA6\xE2\x84\xAA", "\xCF\x89k"},                               // Ohm, Kelvin signs
      {"\xE1\xB2\x90", "\xE1\x83\x90"},                                        // Georgian Mtavruli
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0"},                                        // Cherokee
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                // Deseret (4 bytes)
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},                // no case
      {"MIXED \xC3\x84SCII AND MORE THAN EIGHT", "mixed \xC3\xa4scii and more than eight"},
      {"AB\xFF" "C", "ab\xEF\xBF\xBD" "c"},                                    // lossy first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lowercase(c.input), c.output) << debug_quote(c.input);
  }
}

TEST(LowercaseTest, FinalSigma) {
  const std::string S = "\xCE\xA3", sigma = "\xCF\x83", final_sigma = "\xCF\x82";
  const std::string alpha = "\xCE\x91", alpha_lower = "\xCE\xB1";
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {
      {S, sigma},                                                     // nothing cased before
      {alpha + S, alpha_lower + final_sigma},
      {"A" + S, "a" + final_sigma},
      {alpha + S + alpha, alpha_lower + sigma + alpha_lower},
      {alpha + S + " " + alpha, alpha_lower + final_sigma + " " + alpha_lower},
      {alpha + "'" + S, alpha_lower + "'" + final_sigma},             // apostrophe is case-ignorable
      {alpha + S + "'", alpha_lower + final_sigma + "'"},
      {alpha + S + "'" + alpha, alpha_lower + sigma + "'" + alpha_lower},
      {alpha + S + "\xCC\x81", alpha_lower + final_sigma + "\xCC\x81"},  // combining mark after
      {"1" + S, "1" + sigma},
      {S + S, sigma + final_sigma},                                   // the first is cased
      {alpha + S + S, alpha_lower + sigma + final_sigma},
      // ὈΔΥΣΣΕΎΣ
      {"\xE1\xBD\x88\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\x8E\xCE\xA3",
       "\xE1\xBD\x80\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCF\x8D\xCF\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lowercase(c.input), c.output) << debug_quote(c.input);
  }
}

TEST(LowercaseTest, AsciiHelpers) {
  EXPECT_EQ(ascii_lowercase("Content-TYPE \xC3\x80"), "content-type \xC3\x80");
  static_assert(eq_ignore_ascii_case("Content-Type", "content-type"));
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"HOST", "host", true},
      {"x-Forwarded-For", "X-FORWARDED-FOR", true},
      {"host", "hosts", false},
      {"a", "b", false},
      {"@", "`", false},                 // neighbours of the letter ranges
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},   // only ASCII folds
      {std::string_view("a\0", 2), std::string_view("A\0", 2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

// ---- Integers -----------------------------------------------------------------

using K = IntErrorKind;

template <class T>
struct IntCase {
  std::string_view input;
  std::expected<T, IntErrorKind> want;
  unsigned radix = 10;
};

template <class T>
void check_ints(std::initializer_list<IntCase<T>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} radix {}", c.input, c.radix));
    const auto got = parse_int<T>(c.input, c.radix);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.want.error());
    }
  }
}

std::unexpected<IntErrorKind> err(IntErrorKind k) { return std::unexpected(k); }

TEST(ParseIntTest, LimitsOfEveryWidth) {
  check_ints<std::int8_t>({{"127", 127}, {"128", err(K::PosOverflow)}, {"-128", -128}, {"-129", err(K::NegOverflow)}});
  check_ints<std::uint8_t>({{"255", 255}, {"256", err(K::PosOverflow)}, {"0", 0}, {"-1", err(K::InvalidDigit)}});
  check_ints<std::int16_t>(
      {{"32767", 32767}, {"32768", err(K::PosOverflow)}, {"-32768", -32768}, {"-32769", err(K::NegOverflow)}});
  check_ints<std::uint16_t>({{"65535", 65535}, {"65536", err(K::PosOverflow)}});
  check_ints<std::int32_t>({{"2147483647", 2147483647},
                            {"2147483648", err(K::PosOverflow)},
                            {"-2147483648", std::numeric_limits<std::int32_t>::min()},
                            {"-2147483649", err(K::NegOverflow)}});
  check_ints<std::uint32_t>({{"4294967295", 4294967295u}, {"4294967296", err(K::PosOverflow)}});
  check_ints<std::int64_t>({{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                            {"9223372036854775808", err(K::PosOverflow)},
                            {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                            {"-9223372036854775809", err(K::NegOverflow)}});
  check_ints<std::uint64_t>({{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                             {"18446744073709551616", err(K::PosOverflow)},
                             {"99999999999999999999999", err(K::PosOverflow)}});
  check_ints<long long>({{"-9223372036854775808", std::numeric_limits<long long>::min()}});
  check_ints<unsigned long long>({{"+18446744073709551615", std::numeric_limits<unsigned long long>::max()}});
}

TEST(ParseIntTest, SignsDigitsAndOrder) {
  check_ints<std::int32_t>({
      {"", err(K::Empty)},
      {"+", err(K::InvalidDigit)},
      {"-", err(K::InvalidDigit)},
      {"+0", 0},
      {"-0", 0},
      {"007", 7},
      {"+42", 42},
      {"-42", -42},
      {"+-1", err(K::InvalidDigit)},
      {"--1", err(K::InvalidDigit)},
      {" 1", err(K::InvalidDigit)},
      {"1 ", err(K::InvalidDigit)},
      {"1_000", err(K::InvalidDigit)},
      {"0x10", err(K::InvalidDigit)},
      {"1.0", err(K::InvalidDigit)},
      {"\xD9\xA1", err(K::InvalidDigit)},  // Arabic-Indic one
      {"99999999999x", err(K::PosOverflow)},  // the overflow comes first
      {"-99999999999x", err(K::NegOverflow)},
      {"9x9999999999", err(K::InvalidDigit)},
  });
  check_ints<std::uint32_t>({
      {"-", err(K::InvalidDigit)},
      {"-0", err(K::InvalidDigit)},
      {"+", err(K::InvalidDigit)},
      {"+7", 7},
  });
}

TEST(ParseIntTest, Radix) {
  check_ints<std::uint8_t>({{"ff", 255, 16},
                            {"FF", 255, 16},
                            {"100", err(K::PosOverflow), 16},
                            {"777", err(K::PosOverflow), 8},
                            {"377", 255, 8},
                            {"8", err(K::InvalidDigit), 8},
                            {"11111111", 255, 2},
                            {"2", err(K::InvalidDigit), 2},
                            {"g", err(K::InvalidDigit), 16},
                            {"zz", err(K::PosOverflow), 36},
                            {"1", err(K::InvalidDigit), 1},
                            {"1", err(K::InvalidDigit), 37}});
  check_ints<std::int8_t>({{"-80", -128, 16}, {"-81", err(K::NegOverflow), 16}, {"7f", 127, 16}});
  check_ints<std::uint64_t>({{"ffffffffffffffff", std::numeric_limits<std::uint64_t>::max(), 16},
                             {"10000000000000000", err(K::PosOverflow), 16}});
}

TEST(ParseIntTest, ErrorTexts) {
  EXPECT_EQ(parse_int<int>("").error().to_string(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_int<int>("a").error().to_string(), "invalid digit found in string");
  EXPECT_EQ(parse_int<std::uint16_t>("70000").error().to_string(), "number too large to fit in target type");
  EXPECT_EQ(parse_int<std::int16_t>("-70000").error().message(), "number too small to fit in target type");
}

// ---- Debug formatting -------------------------------------------------------------

TEST(DebugQuoteTest, Table) {
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\xC2\x80\xC2\x9F", R"("\u{80}\u{9f}")"},       // C1 controls
      {"'single' caf\xC3\xA9 \xE6\x97\xA5", "\"'single' caf\xC3\xA9 \xE6\x97\xA5\""},
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.input), c.output);
  }
  std::string buffer = "x=";
  append_debug_quoted(buffer, "1");
  EXPECT_EQ(buffer, "x=\"1\"");
}

TEST(DebugQuoteTest, ErrorDebugFormUsesIt) {
  EXPECT_EQ(ProxyError::io("a\x01\xC2\x85").debug_string(), R"(Io("a\u{1}\u{85}"))");
}

}  // namespace
}  // namespace vantrel::utils
