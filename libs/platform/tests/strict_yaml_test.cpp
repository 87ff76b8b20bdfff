#include "platform/strict_yaml.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/app_config.hpp"

namespace vantrel::platform {
namespace {

struct FailCase {
  std::string name;
  std::string yaml;
  std::string error;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ParseFailureTest : public testing::TestWithParam<FailCase> {};

TEST_P(ParseFailureTest, FailsWithSerdeStyleText) {
  const auto& c = GetParam();
  const auto parsed = parse_app_config(c.yaml);
  ASSERT_FALSE(parsed.has_value()) << c.yaml;
  EXPECT_EQ(parsed.error().kind(), utils::ProxyError::Kind::InvalidConfig);
  EXPECT_EQ(parsed.error().text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ParseFailureTest,
    testing::Values(
        FailCase{"u32_overflow", "database:\n  pool_max_size: 4294967296\n",
                 "invalid value: integer `4294967296`, expected u32 at line 2 column 18"},
        FailCase{"u32_hex_overflow", "database:\n  pool_max_size: 0x100000000\n",
                 "invalid value: integer `4294967296`, expected u32 at line 2 column 18"},
        FailCase{"u64_overflow", "database:\n  connection_timeout_secs: 18446744073709551616\n",
                 "invalid value: integer `18446744073709551616`, expected u64 at line 2 column 28"},
        FailCase{"negative", "database:\n  pool_max_size: -1\n",
                 "invalid value: integer `-1`, expected u32 at line 2 column 18"},
        FailCase{"float", "database:\n  pool_max_size: 1.5\n",
                 "invalid type: floating point `1.5`, expected u32 at line 2 column 18"},
        FailCase{"float_exponent", "database:\n  pool_max_size: 1e3\n",
                 "invalid type: floating point `1000.0`, expected u32 at line 2 column 18"},
        FailCase{"quoted_number", "database:\n  pool_max_size: \"32\"\n",
                 "invalid type: string \"32\", expected u32 at line 2 column 18"},
        FailCase{"leading_zero_is_text", "database:\n  pool_max_size: 012\n",
                 "invalid type: string \"012\", expected u32 at line 2 column 18"},
        FailCase{"negative_leading_zero_is_text", "database:\n  pool_max_size: -012\n",
                 "invalid type: string \"-012\", expected u32 at line 2 column 18"},
        FailCase{"double_sign", "database:\n  pool_max_size: +-5\n",
                 "invalid type: string \"+-5\", expected u32 at line 2 column 18"},
        FailCase{"bare_prefix", "database:\n  pool_max_size: 0x\n",
                 "invalid type: string \"0x\", expected u32 at line 2 column 18"},
        FailCase{"bool_for_int", "database:\n  pool_max_size: true\n",
                 "invalid type: boolean `true`, expected u32 at line 2 column 18"},
        FailCase{"tagged_str_for_int", "database:\n  pool_max_size: !!str 5\n",
                 "invalid type: string \"5\", expected u32 at line 2 column 18"},
        FailCase{"yes_is_not_bool", "database:\n  run_migrations: yes\n",
                 "invalid type: string \"yes\", expected a boolean at line 2 column 19"},
        FailCase{"on_is_not_bool", "logging:\n  show_file: on\n",
                 "invalid type: string \"on\", expected a boolean at line 2 column 14"},
        FailCase{"int_for_bool", "logging:\n  show_file: 1\n",
                 "invalid type: integer `1`, expected a boolean at line 2 column 14"},
        FailCase{"null_for_bool", "logging:\n  show_file: ~\n",
                 "invalid type: unit value, expected a boolean at line 2 column 14"},
        FailCase{"map_for_text", "logging:\n  level: {a: 1}\n",
                 "invalid type: map, expected a string at line 2 column 10"},
        FailCase{"sequence_for_text", "directories:\n  base_dir: [a]\n",
                 "invalid type: sequence, expected a string at line 2 column 13"},
        FailCase{"sequence_for_section", "database: [1]\n",
                 "invalid type: sequence, expected struct DatabaseConfig at line 1 column 11"},
        FailCase{"text_for_section", "logging: loud\n",
                 "invalid type: string \"loud\", expected struct LoggingConfig at line 1 column 10"},
        FailCase{"int_for_section", "directories: 5\n",
                 "invalid type: integer `5`, expected struct DirectoriesConfig at line 1 column 14"},
        FailCase{"top_level_text", "hello\n",
                 "invalid type: string \"hello\", expected struct AppConfig at line 1 column 1"},
        FailCase{"top_level_sequence", "- a\n",
                 "invalid type: sequence, expected struct AppConfig at line 1 column 1"},
        FailCase{"sequence_key", "? [a]\n: 1\n",
                 "invalid type: sequence, expected field identifier at line 1 column 3"},
        FailCase{"duplicate_section", "database: {}\ndatabase: {}\n", "duplicate field `database` at line 2 column 1"},
        FailCase{"duplicate_key", "logging:\n  level: info\n  level: warn\n",
                 "duplicate field `level` at line 3 column 3"},
        FailCase{"duplicate_unknown_key", "extra: 1\nextra: 2\n", "duplicate field `extra` at line 2 column 1"},
        FailCase{"empty_file", "", "EOF while parsing a value"},
        FailCase{"only_comments", "# nothing here\n\n", "EOF while parsing a value"},
        FailCase{"two_documents", "logging: {}\n---\ndatabase: {}\n",
                 "deserializing from YAML containing more than one document is not supported"},
        // yaml-cpp alone would loop here until memory runs out.
        FailCase{"stray_comma", ",logging: {level: info}\n", "did not find expected node content at line 1 column 1"},
        FailCase{"stray_comma_after_scalar", "'a' ,b\n", "did not find expected node content at line 1 column 5"},
        FailCase{"stray_comma_after_document_end", "logging: {}\n...\n,\n",
                 "did not find expected node content at line 3 column 1"},
        FailCase{"syntax_error", "logging: [1\n", "end of sequence flow not found at line 2 column 1"},
        FailCase{"cyclic_alias_as_section", "x: &a [*a]\ndatabase: *a\n",
                 "invalid type: sequence, expected struct DatabaseConfig at line 1 column 4"}));

TEST(StrictYamlTest, IntegerForms) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"0x20", 32}, {"0X20", 0}, {"+0x20", 32}, {"0o17", 15}, {"0b101", 5}, {"+42", 42}, {"0", 0},
           {"-0", 0}, {"4294967295", 4294967295u}, {"0xffffffff", 4294967295u}}) {
    const auto parsed = parse_app_config("database:\n  pool_max_size: " + text + "\n");
    if (text == "0X20") {
      EXPECT_FALSE(parsed.has_value()) << "only the lower-case prefix is an integer";
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->database.pool_max_size, value) << text;
  }
  const auto big = parse_app_config("database: {connection_timeout_secs: 18446744073709551615}");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->database.connection_timeout_secs, 18446744073709551615u);
}

TEST(StrictYamlTest, CoreSchemaBooleans) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"True", true}, {"TRUE", true}, {"false", false}, {"False", false}, {"FALSE", false}}) {
    const auto parsed = parse_app_config("database:\n  run_migrations: " + text + "\nlogging:\n  file_ansi: " +
                                         text + "\n");
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->database.run_migrations, value) << text;
    EXPECT_EQ(parsed->logging.file_ansi, value) << text;
  }
  EXPECT_FALSE(parse_app_config("logging: {file_ansi: tRUE}").has_value());
  EXPECT_FALSE(parse_app_config("logging: {file_ansi: \"true\"}").has_value());
}

TEST(StrictYamlTest, EmptyAndMissingSectionsKeepDefaults) {
  for (const std::string text : {"database:\n", "database: ~\n", "database: {}\n", "unrelated: 1\n", "---\n"}) {
    const auto parsed = parse_app_config(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, AppConfig{}) << text;
  }
}

TEST(StrictYamlTest, OnlyLoggingLevelChangesOnlyThatKey) {
  const auto parsed = parse_app_config("logging:\n  level: info\n");
  ASSERT_TRUE(parsed.has_value());
  AppConfig expected;
  expected.logging.level = "info";
  EXPECT_EQ(*parsed, expected);
}

TEST(StrictYamlTest, UnknownKeysAreSkippedWhateverTheirShape) {
  const auto parsed = parse_app_config(
      "future:\n  nested:\n    - [1, {x: y}]\n    - !custom tag\n"
      "cycle: &a [*a]\n"
      "logging:\n  level: info\n  colour_scheme: {a: [1, 2]}\n  retries: -5\n"
      "database:\n  extra: [yes, no]\n  pool_max_size: 8\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->logging.level, "info");
  EXPECT_EQ(parsed->database.pool_max_size, 8u);
}

TEST(StrictYamlTest, TextTakenAsWritten) {
  const auto parsed = parse_app_config(
      "logging:\n  rotation: Daily\n  level: 123\n  filename: \"a b.log\"\n"
      "directories:\n  base_dir: 'C:\\data'\n  logs_subdir: |\n    multi\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->logging.rotation, "Daily");
  EXPECT_EQ(parsed->logging.level, "123");
  EXPECT_EQ(parsed->logging.filename, "a b.log");
  EXPECT_EQ(parsed->directories.base_dir, "C:\\data");
  EXPECT_EQ(parsed->directories.logs_subdir, "multi\n");
}

// An unquoted ~, null or nothing leaves a text key at its default; only a
// quoted "" sets the empty text. Every text key of the file is covered.
TEST(StrictYamlTest, NullTextKeysKeepTheirDefaults) {
  struct TextKey {
    std::string section;
    std::string key;
    std::function<std::string&(AppConfig&)> field;
  };
  const std::vector<TextKey> keys = {
      {"database", "filename", [](AppConfig& c) -> std::string& { return c.database.filename; }},
      {"logging", "level", [](AppConfig& c) -> std::string& { return c.logging.level; }},
      {"logging", "filename", [](AppConfig& c) -> std::string& { return c.logging.filename; }},
      {"logging", "rotation", [](AppConfig& c) -> std::string& { return c.logging.rotation; }},
      {"directories", "base_dir", [](AppConfig& c) -> std::string& { return c.directories.base_dir; }},
      {"directories", "db_subdir", [](AppConfig& c) -> std::string& { return c.directories.db_subdir; }},
      {"directories", "logs_subdir", [](AppConfig& c) -> std::string& { return c.directories.logs_subdir; }},
      {"directories", "certs_subdir", [](AppConfig& c) -> std::string& { return c.directories.certs_subdir; }},
  };
  for (const auto& k : keys) {
    for (const std::string value : {" ~", " null", " Null", " NULL", "", " *nothing"}) {
      const std::string text = "nothing: &nothing ~\n" + k.section + ":\n  " + k.key + ":" + value + "\n";
      const auto parsed = parse_app_config(text);
      ASSERT_TRUE(parsed.has_value()) << text << parsed.error().text();
      EXPECT_EQ(*parsed, AppConfig{}) << text;
    }
    for (const std::string value : {"\"\"", "''", "\"~\"", "'null'"}) {
      const std::string text = k.section + ":\n  " + k.key + ": " + value + "\n";
      const auto parsed = parse_app_config(text);
      ASSERT_TRUE(parsed.has_value()) << text << parsed.error().text();
      AppConfig expected;
      k.field(expected) = value.substr(1, value.size() - 2);
      EXPECT_EQ(*parsed, expected) << text;
    }
  }
}

TEST(StrictYamlTest, ByteOrderMarkAndCrLfLineEnds) {
  const auto parsed = parse_app_config("\xEF\xBB\xBFlogging:\r\n  level: info\r\n  show_file: true\r\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->logging.level, "info");
  EXPECT_TRUE(parsed->logging.show_file);
}

TEST(StrictYamlTest, AliasesAreFollowed) {
  const auto parsed = parse_app_config(
      "shared: &lvl trace\n"
      "db_defaults: &db {pool_max_size: 5, run_migrations: false}\n"
      "logging:\n  level: *lvl\n"
      "database: *db\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->logging.level, "trace");
  EXPECT_EQ(parsed->database.pool_max_size, 5u);
  EXPECT_FALSE(parsed->database.run_migrations);
}

TEST(StrictYamlTest, DeeplyNestedInputFailsWithoutCrashing) {
  const auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  for (const std::string& text :
       {repeat("[", 100000), "x: " + repeat("{a: ", 50000), repeat("- ", 20000) + "x\n",
        "logging:\n  level: " + repeat("[", 5000) + repeat("]", 5000) + "\n"}) {
    const auto parsed = parse_app_config(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().text().starts_with("recursion limit exceeded")) << parsed.error().text();
  }
}

TEST(StrictYamlTest, RecordBuilderReadsOwnTypes) {
  struct Inner {
    std::uint64_t n = 1;
  };
  struct Outer {
    std::string s = "x";
    Inner inner;
  };
  const auto spec = strict_yaml::Record<Outer>("Outer").field("s", &Outer::s).field(
      "inner", &Outer::inner, strict_yaml::Record<Inner>("Inner").field("n", &Inner::n));
  const auto parsed = spec.parse("inner: {n: 7}\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->s, "x");
  EXPECT_EQ(parsed->inner.n, 7u);
  const auto bad = spec.parse("inner: 3\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid type: integer `3`, expected struct Inner at line 1 column 8");
}

}  // namespace
}  // namespace vantrel::platform
