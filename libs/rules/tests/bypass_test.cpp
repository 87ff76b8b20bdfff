#include "rules/bypass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/json_helpers.hpp"
#include "utils/debug_format.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;
using testing_support::j;
using testing_support::read;
using testing_support::read_error;

TEST(NormalizeHostTest, Table) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"LOCALHOST:8080", "localhost"},
      {"localhost.", "localhost"},
      {"https://LocalHost:8443/path?q=1#f", "localhost"},
      {"  a.test  ", "a.test"},
      {"[::1]:443", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[::1", "::1"},
      {"[[x", "x"},
      {"a.test:99999", "a.test:99999"},
      {"a.test:web", "a.test:web"},
      {"a.test:+80", "a.test"},
      {"a.test:+", "a.test:+"},
      {"a.test:", "a.test:"},
      {"a.test:0", "a.test"},
      {"a.test:000080", "a.test"},
      {"a.test:0065536", "a.test:0065536"},
      {"ÄB.test", "Äb.test"},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"...", std::nullopt},
      {"http:///path", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_host(c.input), c.expected) << c.input;
    // The view is the same text before lower-casing.
    const auto view = normalize_host_view(c.input);
    EXPECT_EQ(view.has_value(), c.expected.has_value()) << c.input;
    if (view && c.expected) {
      EXPECT_TRUE(utils::eq_ignore_ascii_case(*view, *c.expected)) << c.input;
    }
  }
}

TEST(DomainPatternTest, ParseNormalisesThenClassifies) {
  struct Case {
    const char* input;
    std::optional<DomainPattern> expected;
  };
  const Case cases[] = {
      {"LocalHost:8080", DomainPattern::exact("localhost")},
      {"https://*.Example.test/x", DomainPattern::wildcard("*.example.test")},
      {"10.*.*.*", DomainPattern::wildcard("10.*.*.*")},
      {"*.shop.*", DomainPattern::wildcard_suffix("*.shop.*")},
      {"*.*", DomainPattern::wildcard_suffix("*.*")},
      {"api.*.test", DomainPattern::wildcard("api.*.test")},
      {"[::1]:443", DomainPattern::exact("::1")},
      {"   ", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DomainPattern::parse(c.input), c.expected) << c.input;
  // Literals keep their text: the kind comes from the shape alone.
  EXPECT_EQ(DomainPattern::classify("*.LOCAL."), DomainPattern::wildcard("*.LOCAL."));
}

TEST(DomainPatternTest, Matching) {
  struct Case {
    DomainPattern pattern;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      // Exact: both sides normalised.
      {DomainPattern::exact("localhost"), "LOCALHOST:8080", true},
      {DomainPattern::exact("localhost"), "localhost.", true},
      {DomainPattern::exact("localhost"), "http://localhost:3000/a/b?c=d", true},
      {DomainPattern::exact("::1"), "[::1]:443", true},
      {DomainPattern::exact("::1"), "[::1", true},
      {DomainPattern::exact("a.test"), "a.test:99999", false},
      {DomainPattern::exact("a.test"), "a.test:web", false},
      {DomainPattern::exact("a.test"), "a.test:+80", true},
      {DomainPattern::exact("A.Test:443"), "a.TEST", true},
      {DomainPattern::exact("a.test"), "b.a.test", false},
      // Suffix form: any depth below, never the parent itself.
      {DomainPattern::wildcard("*.local"), "printer.local", true},
      {DomainPattern::wildcard("*.local"), "a.b.local", true},
      {DomainPattern::wildcard("*.local"), "local", false},
      {DomainPattern::wildcard("*.local"), "xlocal", false},
      {DomainPattern::wildcard("*.LOCAL"), "Printer.Local:631", true},
      // Label form: one label per star, same count.
      {DomainPattern::wildcard("10.*.*.*"), "10.1.2.3", true},
      {DomainPattern::wildcard("10.*.*.*"), "10.1.2", false},
      {DomainPattern::wildcard("10.*.*.*"), "10.1.2.3.4", false},
      {DomainPattern::wildcard("172.16.*.*"), "172.32.0.1", false},
      {DomainPattern::wildcard("172.16.*.*"), "172.16.0.1", true},
      {DomainPattern::wildcard("api.*.test"), "api.eu.test", true},
      {DomainPattern::wildcard("api.*.test"), "api.eu.west.test", false},
      {DomainPattern::wildcard("a*.test"), "ab.test", false},
      {DomainPattern::wildcard("a*.test"), "a*.test", true},
      {DomainPattern::wildcard("*.*.test"), "x.a.test", true},
      {DomainPattern::wildcard("*.*.test"), "x.b.a.test", false},
      // A Wildcard text of the "*.name.*" shape goes by labels.
      {DomainPattern::wildcard("*.shop.*"), "img.shop.test", true},
      {DomainPattern::wildcard("*.shop.*"), "a.shop.co.test", false},
      // WildcardSuffix: ".name." anywhere.
      {DomainPattern::wildcard_suffix("*.shop.*"), "img.shop.test", true},
      {DomainPattern::wildcard_suffix("*.shop.*"), "a.shop.co.test", true},
      {DomainPattern::wildcard_suffix("*.SHOP.*"), "x.Shop.y", true},
      {DomainPattern::wildcard_suffix("*.shop.*"), "shop.test", false},
      {DomainPattern::wildcard_suffix("*.shop.*"), "a.shopping.test", false},
      {DomainPattern::wildcard_suffix("*.*"), "a.b", false},
      {DomainPattern::wildcard_suffix("shop"), "a.shop.b", false},
      // Texts that normalise to nothing match nothing.
      {DomainPattern::exact("   "), "   ", false},
      {DomainPattern::wildcard("..."), "a.b", false},
      {DomainPattern::exact("localhost"), " \t", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.matches(c.host), c.matches) << c.pattern.text() << " vs " << c.host;
    // A holder prepares its patterns once; it must decide the same.
    const BypassState holder(BypassMode::Blacklist{{{c.pattern}}});
    EXPECT_EQ(should_bypass_host(holder, c.host), c.matches) << c.pattern.text() << " vs " << c.host;
  }
}

std::vector<DomainPattern> patterns(std::initializer_list<const char*> texts) {
  std::vector<DomainPattern> out;
  for (const char* t : texts) out.push_back(*DomainPattern::parse(t));
  return out;
}

TEST(BypassStateTest, ModesDecideBypassAndIntercept) {
  const auto list = patterns({"localhost", "*.local", "10.*.*.*"});
  struct Case {
    BypassMode mode;
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {BypassMode::Disabled{}, "localhost", false},
      {BypassMode::Disabled{}, "example.test", false},
      {BypassMode::Blacklist{{list}}, "LOCALHOST:8080", true},
      {BypassMode::Blacklist{{list}}, "printer.local", true},
      {BypassMode::Blacklist{{list}}, "example.test", false},
      {BypassMode::Blacklist{{list}}, "   ", false},
      {BypassMode::Blacklist{{}}, "localhost", false},
      {BypassMode::Whitelist{{list}}, "10.0.0.1", false},
      {BypassMode::Whitelist{{list}}, "example.test", true},
      {BypassMode::Whitelist{{list}}, "   ", true},
      {BypassMode::Whitelist{{}}, "localhost", true},
  };
  for (const auto& c : cases) {
    const BypassState state(c.mode);
    EXPECT_EQ(should_bypass_host(state, c.host), c.bypass) << bypass_mode_name(state) << " " << c.host;
    EXPECT_EQ(should_intercept_host(state, c.host), !c.bypass) << bypass_mode_name(state) << " " << c.host;
  }
}

TEST(BypassStateTest, MatchedPatternIsTheFirstInListOrderWhateverTheMode) {
  // Duplicates are kept; the first matching one is reported with its stored text.
  std::vector<DomainPattern> list{DomainPattern::exact("other.test"), DomainPattern::wildcard("*.A.test"),
                                  DomainPattern::exact("x.a.test"), DomainPattern::wildcard("*.A.test")};
  const BypassState white(BypassMode::Whitelist{{list}});
  EXPECT_EQ(matched_bypass_pattern(white, "x.a.test:443"), "*.A.test");
  EXPECT_FALSE(should_bypass_host(white, "x.a.test:443"));
  EXPECT_EQ(matched_bypass_pattern(white, "nowhere.test"), std::nullopt);

  const BypassState black(BypassMode::Blacklist{{list}});
  EXPECT_EQ(matched_bypass_pattern(black, "https://other.test/"), "other.test");
  const BypassState disabled(BypassMode::Disabled{});
  EXPECT_EQ(matched_bypass_pattern(disabled, "other.test"), std::nullopt);
}

TEST(BypassStateTest, ReplacementAndSnapshots) {
  auto state = BypassState::make();
  EXPECT_EQ(bypass_mode_name(*state), "disabled");
  EXPECT_FALSE(should_bypass_host(*state, "a.test"));

  set_bypass_mode(*state, BypassMode::Blacklist{{patterns({"a.test"})}});
  EXPECT_EQ(bypass_mode_name(*state), "blacklist");
  EXPECT_TRUE(should_bypass_host(*state, "a.test"));
  const BypassMode snapshot = bypass_mode_snapshot(*state);

  // A connection's own holder is filled from a snapshot; later changes stay apart.
  const BypassState per_connection(bypass_mode_snapshot(*state));
  set_bypass_mode(*state, BypassMode::Whitelist{{patterns({"b.test"})}});
  EXPECT_EQ(bypass_mode_name(*state), "whitelist");
  EXPECT_TRUE(should_bypass_host(*state, "a.test"));
  EXPECT_FALSE(should_bypass_host(*state, "b.test"));
  EXPECT_EQ(snapshot, (BypassMode{BypassMode::Blacklist{{patterns({"a.test"})}}}));
  EXPECT_TRUE(should_bypass_host(per_connection, "a.test"));
  EXPECT_FALSE(should_bypass_host(per_connection, "b.test"));
}

TEST(BypassStateTest, ReadersSeeOneWholeModeDuringReplacements) {
  const BypassMode first = BypassMode::Whitelist{{patterns({"a.test", "*.a.test"})}};
  const BypassMode second = BypassMode::Blacklist{{patterns({"b.test", "*.a.test"})}};
  auto state = BypassState::make(first);
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto mode = bypass_mode_snapshot(*state);
        if (mode != first && mode != second) ++inconsistent;
        // Both lists report the same second pattern for this host.
        if (matched_bypass_pattern(*state, "x.a.test") != "*.a.test") ++inconsistent;
        (void)should_bypass_host(*state, "b.test");
      }
    });
  }
  for (int i = 0; i < 2000; ++i) set_bypass_mode(*state, i % 2 == 0 ? second : first);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

TEST(DomainPatternTest, JsonForm) {
  const std::vector<DomainPattern> list{DomainPattern::exact("localhost"), DomainPattern::wildcard("*.local"),
                                        DomainPattern::wildcard_suffix("*.shop.*")};
  const std::string text = json::to_json(list);
  EXPECT_EQ(text, R"([{"Exact":"localhost"},{"Wildcard":"*.local"},{"WildcardSuffix":"*.shop.*"}])");
  EXPECT_EQ(read<std::vector<DomainPattern>>(text), list);
  // The text is taken unchanged, whatever its shape.
  EXPECT_EQ(read<DomainPattern>(R"({"Exact":" A*.Test "})"), DomainPattern::exact(" A*.Test "));

  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"("Exact")", "invalid type: unit variant, expected newtype variant"},
      {R"("Regex")", "unknown variant `Regex`, expected one of `Exact`, `Wildcard`, `WildcardSuffix`"},
      {R"({"Exact":"a","Wildcard":"b"})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"exact":"a"})", "unknown variant `exact`, expected one of `Exact`, `Wildcard`, `WildcardSuffix`"},
      {R"({"Exact":5})", "invalid type: integer `5`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(["Exact","a"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<DomainPattern>(c.input), c.error) << c.input;
}

TEST(BypassModeTest, JsonForms) {
  struct Case {
    BypassMode mode;
    const char* text;
    const char* debug;  // the form log lines print
  };
  const Case cases[] = {
      {BypassMode::Disabled{}, R"("Disabled")", "Disabled"},
      {BypassMode::Whitelist{{patterns({"a.test"})}}, R"({"Whitelist":[{"Exact":"a.test"}]})",
       R"(Whitelist([Exact("a.test")]))"},
      {BypassMode::Blacklist{{patterns({"*.a.test", "a.test"})}},
       R"({"Blacklist":[{"Wildcard":"*.a.test"},{"Exact":"a.test"}]})",
       R"(Blacklist([Wildcard("*.a.test"), Exact("a.test")]))"},
      {BypassMode::Blacklist{{}}, R"({"Blacklist":[]})", "Blacklist([])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_json(c.mode), c.text);
    EXPECT_EQ(utils::debug::to_string(c.mode), c.debug);
    EXPECT_EQ(read<BypassMode>(c.text), c.mode) << c.text;
  }
  EXPECT_EQ(read<BypassMode>(R"({"Disabled":null})"), BypassMode{BypassMode::Disabled{}});
  EXPECT_EQ(read_error<BypassMode>(R"({"Disabled":[]})"), "invalid type: sequence, expected unit");
  EXPECT_EQ(read_error<BypassMode>(R"("Whitelist")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_error<BypassMode>(R"("disabled")"),
            "unknown variant `disabled`, expected one of `Disabled`, `Whitelist`, `Blacklist`");
}

TEST(BypassListModeTest, JsonForms) {
  struct Case {
    const char* input;
    std::optional<BypassListMode> mode;
    const char* error;
  };
  const Case cases[] = {
      {R"("Disabled")", BypassListMode::Disabled, nullptr},
      {R"("Whitelist")", BypassListMode::Whitelist, nullptr},
      {R"({"Blacklist":null})", BypassListMode::Blacklist, nullptr},
      {R"("whitelist")", std::nullopt, "unknown variant `whitelist`, expected one of `Disabled`, `Whitelist`, `Blacklist`"},
      {R"({"Blacklist":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"Blacklist":null,"Whitelist":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) {
    if (c.mode) {
      EXPECT_EQ(read<BypassListMode>(c.input), *c.mode) << c.input;
    } else {
      EXPECT_EQ(read_error<BypassListMode>(c.input), c.error) << c.input;
    }
  }
  EXPECT_EQ(json::to_json(BypassListMode::Blacklist), R"("Blacklist")");
}

}  // namespace
}  // namespace vantrel::rules
