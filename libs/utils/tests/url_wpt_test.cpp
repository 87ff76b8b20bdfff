// The web-platform-tests URL data (tests/data/wpt-url) run against the parser:
// every parse case, every setter case and every toascii case is a test of its
// own; the UTS #46 vectors are one test that reports the pass rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/url.hpp"

namespace vantrel::utils {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The source tree: VANTREL_SOURCE_DIR when set (test runs), else the source
// directory recorded in the CMake cache above the test binary, so that test
// discovery, which runs without that variable, lists the same cases.
fs::path source_root() {
  if (const char* root = std::getenv("VANTREL_SOURCE_DIR"); root != nullptr && *root != '\0') return root;
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (int depth = 0; !ec && depth < 8 && !dir.empty(); ++depth, dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; cache && std::getline(cache, line);) {
      if (line.starts_with(kKey)) return line.substr(kKey.size());
    }
    if (dir == dir.root_path()) break;
  }
  return {};
}

// JSON text with every lone UTF-16 surrogate escape turned into U+FFFD, as a
// JavaScript string holding one becomes when it reaches a URL parser.
std::string without_lone_surrogates(std::string_view text) {
  auto escape_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    unsigned value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      value = value * 16 + static_cast<unsigned>(d);
    }
    return static_cast<int>(value);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    const int unit = escape_at(i);
    if (unit < 0) {  // some other escape: copy it whole so "\\\\u" is not misread
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const int next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (high || low) {
      out += "\\uFFFD";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

// A data file, or null when it cannot be read; DataFilesLoad reports that.
json load(std::string_view name) {
  std::ifstream in(source_root() / "tests" / "data" / "wpt-url" / std::string(name), std::ios::binary);
  if (!in) return nullptr;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(without_lone_surrogates(text), nullptr, false);
}

// Bytes as C escapes, so test output stays readable whatever the input holds.
std::string printable(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// A stable test name: the case's place in its file, then its text reduced to
// identifier characters.
std::string case_name(std::size_t index, std::string_view text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%04zu", index);
  std::string name = buf;
  bool gap = true;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (name.size() >= 60) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      if (gap) name.push_back('_');
      name.push_back(ch);
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

std::string str(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A URL component by the name the data uses for it (the URL interface's getters).
std::string component(const Url& url, std::string_view key) {
  if (key == "href") return std::string(url.href());
  if (key == "protocol") return std::string(url.scheme()) + ":";
  if (key == "username") return std::string(url.username());
  if (key == "password") return std::string(url.password());
  if (key == "host") return std::string(url.host());
  if (key == "hostname") return std::string(url.hostname());
  if (key == "port") return url.port() ? std::to_string(*url.port()) : std::string();
  if (key == "pathname") return std::string(url.pathname());
  if (key == "search") return std::string(url.search());
  if (key == "hash") return std::string(url.hash());
  if (key == "origin") {
    const auto origin = url.origin();
    return origin ? origin->serialize() : "null";
  }
  ADD_FAILURE() << "unknown component " << key;
  return {};
}

constexpr const char* kComponents[] = {"href",     "protocol", "username", "password", "host", "hostname",
                                       "port",     "pathname", "search",   "hash",     "origin"};

// ---- urltestdata.json --------------------------------------------------------

struct ParseCase {
  std::size_t index = 0;
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::map<std::string, std::string> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "#" << c.index << " input \"" << printable(c.input) << "\" base "
      << (c.base ? "\"" + printable(*c.base) + "\"" : std::string("none"));
}

std::vector<ParseCase> parse_cases() {
  std::vector<ParseCase> cases;
  const json data = load("urltestdata.json");
  if (!data.is_array()) return cases;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const json& entry = data[i];
    if (!entry.is_object()) continue;  // comments
    ParseCase c;
    c.index = i;
    c.input = str(entry, "input");
    if (entry.contains("base") && entry["base"].is_string()) c.base = entry["base"].get<std::string>();
    c.failure = entry.value("failure", false);
    for (const char* key : kComponents) {
      if (entry.contains(key) && entry[key].is_string()) c.expected[key] = entry[key].get<std::string>();
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

class UrlTestData : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlTestData, ParsesAsExpected) {
  const ParseCase& c = GetParam();
  std::optional<Url> base;
  if (c.base) {
    auto parsed = Url::parse(*c.base);
    if (!parsed) {
      // A base that does not parse makes the whole parse fail.
      EXPECT_TRUE(c.failure) << "base does not parse: " << parsed.error().text();
      return;
    }
    base = std::move(*parsed);
  }
  const auto url = Url::parse(c.input, base ? &*base : nullptr);
  if (c.failure) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << printable(url->href());
    return;
  }
  ASSERT_TRUE(url.has_value()) << url.error().text();
  for (const auto& [key, want] : c.expected) {
    EXPECT_EQ(printable(component(*url, key)), printable(want)) << key;
  }
  // The serialisation is a fixed point of the parser.
  const auto again = Url::parse(url->href());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlTestData, testing::ValuesIn(parse_cases()),
                         [](const testing::TestParamInfo<ParseCase>& p) {
                           return case_name(p.param.index, p.param.input);
                         });

// ---- setters_tests.json ------------------------------------------------------

struct SetterCase {
  std::string attribute;
  std::size_t index = 0;
  std::string href;
  std::string value;
  std::map<std::string, std::string> expected;
};

void PrintTo(const SetterCase& c, std::ostream* os) {
  *os << c.attribute << " #" << c.index << " on \"" << printable(c.href) << "\" to \"" << printable(c.value)
      << "\"";
}

std::vector<SetterCase> setter_cases() {
  std::vector<SetterCase> cases;
  const json data = load("setters_tests.json");
  if (!data.is_object()) return cases;
  for (const auto& [attribute, list] : data.items()) {
    if (attribute == "comment" || !list.is_array()) continue;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json& entry = list[i];
      SetterCase c;
      c.attribute = attribute;
      c.index = i;
      c.href = str(entry, "href");
      c.value = str(entry, "new_value");
      if (entry.contains("expected")) {
        for (const auto& [key, want] : entry["expected"].items()) {
          if (want.is_string()) c.expected[key] = want.get<std::string>();
        }
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// The URL interface's setter: a refused value leaves the URL as it was.
void apply_setter(Url& url, std::string_view attribute, std::string_view value) {
  if (attribute == "href") {
    if (auto parsed = Url::parse(value)) url = std::move(*parsed);
  } else if (attribute == "protocol") {
    (void)url.set_scheme(value);
  } else if (attribute == "username") {
    (void)url.set_username(value);
  } else if (attribute == "password") {
    (void)url.set_password(value);
  } else if (attribute == "host") {
    (void)url.set_host(value);
  } else if (attribute == "hostname") {
    (void)url.set_hostname(value);
  } else if (attribute == "port") {
    (void)url.set_port(value);
  } else if (attribute == "pathname") {
    (void)url.set_pathname(value);
  } else if (attribute == "search") {
    (void)url.set_search(value);
  } else if (attribute == "hash") {
    (void)url.set_hash(value);
  } else {
    ADD_FAILURE() << "unknown attribute " << attribute;
  }
}

class UrlSetters : public testing::TestWithParam<SetterCase> {};

TEST_P(UrlSetters, SetAsExpected) {
  const SetterCase& c = GetParam();
  auto url = Url::parse(c.href);
  ASSERT_TRUE(url.has_value()) << url.error().text();
  apply_setter(*url, c.attribute, c.value);
  for (const auto& [key, want] : c.expected) {
    EXPECT_EQ(printable(component(*url, key)), printable(want)) << key;
  }
  const auto again = Url::parse(url->href());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlSetters, testing::ValuesIn(setter_cases()),
                         [](const testing::TestParamInfo<SetterCase>& p) {
                           return p.param.attribute + "_" + case_name(p.param.index, p.param.value);
                         });

// ---- toascii.json ------------------------------------------------------------

struct HostCase {
  std::size_t index = 0;
  std::string input;
  std::optional<std::string> output;  // none: the host is refused
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << "#" << c.index << " \"" << printable(c.input) << "\" -> "
      << (c.output ? "\"" + printable(*c.output) + "\"" : std::string("failure"));
}

std::vector<HostCase> host_cases(std::string_view file) {
  std::vector<HostCase> cases;
  const json data = load(file);
  if (!data.is_array()) return cases;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const json& entry = data[i];
    if (!entry.is_object()) continue;
    HostCase c;
    c.index = i;
    c.input = str(entry, "input");
    if (entry.contains("output") && entry["output"].is_string()) c.output = entry["output"].get<std::string>();
    cases.push_back(std::move(c));
  }
  return cases;
}

// "https://<input>/x" has the expected host, or does not parse.
testing::AssertionResult host_in_url(const HostCase& c) {
  const auto url = Url::parse("https://" + c.input + "/x");
  if (!c.output) {
    if (url) return testing::AssertionFailure() << "parsed, host \"" << printable(url->host()) << "\"";
    return testing::AssertionSuccess();
  }
  if (!url) return testing::AssertionFailure() << "refused: " << url.error().text();
  if (url->host() != *c.output || url->hostname() != *c.output || url->pathname() != "/x" ||
      url->href() != "https://" + *c.output + "/x") {
    return testing::AssertionFailure() << "href \"" << printable(url->href()) << "\"";
  }
  return testing::AssertionSuccess();
}

class UrlToAscii : public testing::TestWithParam<HostCase> {};

TEST_P(UrlToAscii, HostInUrlAndThroughSetters) {
  const HostCase& c = GetParam();
  EXPECT_TRUE(host_in_url(c));
  for (const bool hostname : {false, true}) {
    auto url = Url::parse("https://x/x");
    ASSERT_TRUE(url.has_value());
    (void)(hostname ? url->set_hostname(c.input) : url->set_host(c.input));
    const std::string_view got = hostname ? url->hostname() : url->host();
    EXPECT_EQ(printable(got), printable(c.output.value_or("x"))) << (hostname ? "hostname" : "host") << " setter";
  }
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlToAscii, testing::ValuesIn(host_cases("toascii.json")),
                         [](const testing::TestParamInfo<HostCase>& p) {
                           return case_name(p.param.index, p.param.input);
                         });

// ---- IdnaTestV2.json ---------------------------------------------------------

// The UTS #46 vectors as URL hosts. ICU 72 carries Unicode 15.0 data, older than
// these vectors: the host parser makes up the mapping changes since, but code
// points assigned later (CJK Extension J, for one) are unknown to ICU and refused.
// So a few cases differ; the pass rate must stay at 97 % or more.
TEST(UrlIdnaTestV2, PassRateAtLeast97Percent) {
  const std::vector<HostCase> cases = host_cases("IdnaTestV2.json");
  ASSERT_GT(cases.size(), 2000U) << "IdnaTestV2.json missing or truncated";
  std::size_t run = 0, passed = 0;
  std::ostringstream failures;
  for (const HostCase& c : cases) {
    if (c.input.empty()) {
      // Not runnable: "https:///x" reads "x" as the host, so an empty host
      // cannot be written into a URL.
      std::cout << "not run: #" << c.index << " empty input (no URL can hold an empty host)\n";
      continue;
    }
    ++run;
    if (const auto r = host_in_url(c)) {
      ++passed;
    } else {
      HostCase shown = c;
      failures << "  ";
      PrintTo(shown, &failures);
      failures << ": " << r.message() << "\n";
    }
  }
  const double rate = 100.0 * static_cast<double>(passed) / static_cast<double>(run);
  std::cout << "IdnaTestV2: " << passed << " of " << run << " pass (" << rate << " %)\n"
            << "differing cases:\n"
            << failures.str();
  RecordProperty("passed", static_cast<int>(passed));
  RecordProperty("run", static_cast<int>(run));
  EXPECT_GE(rate, 97.0) << failures.str();
}

TEST(UrlWptData, DataFilesLoad) {
  // An unreadable file would otherwise leave its parameterised suite empty.
  EXPECT_GT(parse_cases().size(), 800U);
  EXPECT_GT(setter_cases().size(), 250U);
  EXPECT_GT(host_cases("toascii.json").size(), 80U);
}

TEST(UrlWptData, LoneSurrogatesBecomeReplacementCharacters) {
  // Kept pairs, lone halves, and an escaped backslash before "u".
  EXPECT_EQ(without_lone_surrogates(R"("a\ud800z")"), R"("a\uFFFDz")");
  EXPECT_EQ(without_lone_surrogates(R"("\udc00\ud835\udd30\ud800")"), R"("\uFFFD\ud835\udd30\uFFFD")");
  EXPECT_EQ(without_lone_surrogates(R"("\\ud800 \u0041")"), R"("\\ud800 \u0041")");
}

}  // namespace
}  // namespace vantrel::utils
