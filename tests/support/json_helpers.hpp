#pragma once
// JSON shorthands for record tests: parse a literal (a test failure, not a
// crash, when it does not parse) and read a record from one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utils/json/parse.hpp"
#include "utils/json/record.hpp"

namespace vantrel::testing_support {

inline utils::json::Value j(std::string_view text) {
  auto v = utils::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(utils::json::Value{});
}

// The record read from `text`; a default value (and a test failure) when it does not read.
template <class T>
T read(std::string_view text) {
  auto r = utils::json::from_value<T>(j(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(T{});
}

// The reader's error text, or "<ok>" when `text` reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = utils::json::from_value<T>(j(text));
  return r ? std::string("<ok>") : r.error();
}

// Written compactly `value` gives `golden` byte for byte, and `golden` reads
// back as `value`.
template <class T>
void expect_golden(const T& value, std::string_view golden) {
  EXPECT_EQ(utils::json::to_json(value), golden);
  EXPECT_EQ(read<T>(golden), value) << golden;
}

// Reads `input`, writes it back and expects `written`; reading that again gives
// the same value.
template <class T>
void expect_round_trip(std::string_view input, std::string_view written) {
  const T value = read<T>(input);
  EXPECT_EQ(utils::json::to_json(value), written) << input;
  EXPECT_EQ(read<T>(written), value) << written;
}

// Stands in for the platform's password protector: "sealed:" and the text
// reversed, so a test can see which texts were protected.
class FakeSecrets final : public utils::json::SecretProtector {
 public:
  std::string protect(std::string_view plain) const override {
    return "sealed:" + std::string(plain.rbegin(), plain.rend());
  }
  std::string reveal(std::string_view stored) const override {
    if (!stored.starts_with("sealed:")) return std::string(stored);
    stored.remove_prefix(7);
    return std::string(stored.rbegin(), stored.rend());
  }
};

}  // namespace vantrel::testing_support
