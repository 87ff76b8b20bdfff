#include "utils/debug_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantrel::utils::debug {
namespace {

struct Matcher {
  std::string_view kind;
  std::string value;
};
void debug_fmt(Formatter& f, const Matcher& m) {
  f.debug_struct("StringMatcher").field("matcher_type", Raw{m.kind}).field("value", m.value).finish();
}

struct Port {
  int value;
};
void debug_fmt(Formatter& f, const Port& p) { f.debug_tuple("Single").entry(p.value).finish(); }

struct Credentials {
  std::string username;
  std::string password;
};
void debug_fmt(Formatter& f, const Credentials& c) {
  f.debug_struct("ProxyAuth").field("username", c.username).field("password", c.password).finish();
}

struct Empty {};
void debug_fmt(Formatter& f, const Empty&) { f.debug_struct("Continue").finish(); }

TEST(DebugFormatTest, SingleLineForms) {
  EXPECT_EQ(to_string(Matcher{"Wildcard", "*.local"}), R"(StringMatcher { matcher_type: Wildcard, value: "*.local" })");
  EXPECT_EQ(to_string(Port{443}), "Single(443)");
  EXPECT_EQ(to_string(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(to_string(std::optional<std::string>()), "None");
  EXPECT_EQ(to_string(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(to_string(std::vector<int>{}), "[]");
  EXPECT_EQ(to_string(std::map<std::string, int>{{"a", 1}, {"b", 2}}), R"({"a": 1, "b": 2})");
  EXPECT_EQ(to_string(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(to_string(Empty{}), "Continue");
  EXPECT_EQ(to_string(true), "true");
  EXPECT_EQ(to_string(std::string("q\"\n")), R"("q\"\n")");
}

TEST(DebugFormatTest, PrettyFormSpreadsNestedValues) {
  const std::map<std::string, Matcher> rules{{"token", {"Exact", "t"}}};
  EXPECT_EQ(to_string(rules, true),
            "{\n"
            "    \"token\": StringMatcher {\n"
            "        matcher_type: Exact,\n"
            "        value: \"t\",\n"
            "    },\n"
            "}");
  EXPECT_EQ(to_string(std::map<std::string, std::string>{}, true), "{}");
  EXPECT_EQ(to_string(std::vector<std::optional<int>>{1, std::nullopt}, true),
            "[\n"
            "    Some(\n"
            "        1,\n"
            "    ),\n"
            "    None,\n"
            "]");
}

TEST(DebugFormatTest, PasswordsAndSecretHeadersNeverShow) {
  EXPECT_EQ(to_string(Credentials{"u", "hunter2"}), R"(ProxyAuth { username: "u", password: "***" })");
  EXPECT_EQ(to_string(std::optional<Credentials>(Credentials{"u", "p"}), true),
            "Some(\n    ProxyAuth {\n        username: \"u\",\n        password: \"***\",\n    },\n)");
  for (std::string_view name : {"Authorization", "proxy-authorization", "COOKIE"}) EXPECT_TRUE(is_secret_header(name));
  for (std::string_view name : {"Set-Cookie", "X-Authorization", ""}) EXPECT_FALSE(is_secret_header(name));
  EXPECT_EQ(to_string(std::map<std::string, Masked>{{"cookie", {}}}), R"({"cookie": "***"})");
}

TEST(DebugFormatTest, Options) {
  EXPECT_EQ(to_string(std::optional<std::string>{}), "None");
  EXPECT_EQ(to_string(std::optional<std::string>{"text"}), R"(Some("text"))");
  EXPECT_EQ(to_string(std::optional<std::string>{"a\"b\n"}), R"(Some("a\"b\n"))");
  EXPECT_EQ(to_string(std::optional<std::string_view>{""}), R"(Some(""))");
  EXPECT_EQ(to_string(std::optional<int>{5}), "Some(5)");
  EXPECT_EQ(to_string(std::optional<std::int64_t>{-3}), "Some(-3)");
  EXPECT_EQ(to_string(std::optional<std::uint16_t>{8080}), "Some(8080)");
  EXPECT_EQ(to_string(std::optional<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}),
            "Some(18446744073709551615)");
  EXPECT_EQ(to_string(std::optional<std::uint8_t>{200}), "Some(200)");
  EXPECT_EQ(to_string(std::optional<bool>{true}), "Some(true)");
  EXPECT_EQ(to_string(std::optional<int>{}), "None");
}

}  // namespace
}  // namespace vantrel::utils::debug
