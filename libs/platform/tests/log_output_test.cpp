#include "platform/log_output.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform_test_support.hpp"
#include "utils/log.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

spdlog::details::log_msg message(std::string_view target, spdlog::level::level_enum level, std::string_view text,
                                 spdlog::source_loc loc = {}) {
  return spdlog::details::log_msg(loc, target, level, text);
}

TEST(RotationTest, ParsedWithoutRegardToCase) {
  const std::vector<std::pair<std::string, Rotation>> cases = {
      {"daily", Rotation::Daily},       {"DAILY", Rotation::Daily},   {"DaIlY", Rotation::Daily},
      {"Hourly", Rotation::Hourly},     {"minutely", Rotation::Minutely}, {"never", Rotation::Never},
      {"weekly", Rotation::Never},      {" daily", Rotation::Never},  {"", Rotation::Never},
      {"daily\n", Rotation::Never},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rotation(text), expected) << "'" << text << "'";
}

TEST(PeriodFileNameTest, UtcPeriodsAcrossTheDayBoundary) {
  const auto before = utc(2024, 3, 9, 23, 59, 59);
  const auto after = before + seconds(1);
  EXPECT_EQ(period_file_name("v.log", Rotation::Never, before), "v.log");
  EXPECT_EQ(period_file_name("v.log", Rotation::Daily, before), "v.log.2024-03-09");
  EXPECT_EQ(period_file_name("v.log", Rotation::Daily, after), "v.log.2024-03-10");
  EXPECT_EQ(period_file_name("v.log", Rotation::Hourly, before), "v.log.2024-03-09-23");
  EXPECT_EQ(period_file_name("v.log", Rotation::Hourly, after), "v.log.2024-03-10-00");
  EXPECT_EQ(period_file_name("v.log", Rotation::Minutely, before), "v.log.2024-03-09-23-59");
  EXPECT_EQ(period_file_name("v.log", Rotation::Minutely, after), "v.log.2024-03-10-00-00");
  EXPECT_EQ(period_file_name("v.log", Rotation::Minutely, utc(2031, 12, 1, 7, 5, 0)), "v.log.2031-12-01-07-05");
}

struct LayoutCase {
  std::string name;
  spdlog::level::level_enum level;
  bool ansi, show_file, show_line;
  spdlog::source_loc loc;
  std::string expected;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LineLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LineLayoutTest, Renders) {
  const auto& c = GetParam();
  LineFormatter formatter(c.ansi, c.show_file, c.show_line);
  spdlog::memory_buf_t out;
  formatter.format(message("vantrel_core::proxy_manager", c.level, "[START] up | port=8080", c.loc), out);
  EXPECT_EQ(std::string(out.data(), out.size()), c.expected);
}

const spdlog::source_loc kLoc{"/src/libs/core/proxy_manager.cpp", 42, "start"};

INSTANTIATE_TEST_SUITE_P(
    Layout, LineLayoutTest,
    testing::Values(
        LayoutCase{"info", spdlog::level::info, false, false, false, {},
                   " INFO vantrel_core::proxy_manager: [START] up | port=8080\n"},
        LayoutCase{"trace", spdlog::level::trace, false, false, false, {},
                   "TRACE vantrel_core::proxy_manager: [START] up | port=8080\n"},
        LayoutCase{"debug", spdlog::level::debug, false, false, false, {},
                   "DEBUG vantrel_core::proxy_manager: [START] up | port=8080\n"},
        LayoutCase{"warn", spdlog::level::warn, false, false, false, {},
                   " WARN vantrel_core::proxy_manager: [START] up | port=8080\n"},
        LayoutCase{"error", spdlog::level::err, false, false, false, {},
                   "ERROR vantrel_core::proxy_manager: [START] up | port=8080\n"},
        LayoutCase{"ansi_info", spdlog::level::info, true, false, false, {},
                   "\x1b[32m INFO\x1b[0m vantrel_core::proxy_manager: [START] up | port=8080\n"},
        LayoutCase{"ansi_error", spdlog::level::err, true, false, false, {},
                   "\x1b[31mERROR\x1b[0m vantrel_core::proxy_manager: [START] up | port=8080\n"},
        LayoutCase{"file_and_line", spdlog::level::info, false, true, true, kLoc,
                   " INFO vantrel_core::proxy_manager: libs/core/proxy_manager.cpp:42: [START] up | port=8080\n"},
        LayoutCase{"file_only", spdlog::level::info, false, true, false, kLoc,
                   " INFO vantrel_core::proxy_manager: libs/core/proxy_manager.cpp: [START] up | port=8080\n"},
        LayoutCase{"line_only", spdlog::level::info, false, false, true, kLoc,
                   " INFO vantrel_core::proxy_manager: 42: [START] up | port=8080\n"},
        LayoutCase{"location_hidden", spdlog::level::info, false, false, false, kLoc,
                   " INFO vantrel_core::proxy_manager: [START] up | port=8080\n"},
        LayoutCase{"build_relative_path", spdlog::level::info, false, true, true,
                   {"../../../libs/core/proxy_manager.cpp", 7, "f"},
                   " INFO vantrel_core::proxy_manager: libs/core/proxy_manager.cpp:7: [START] up | port=8080\n"},
        LayoutCase{"path_outside_the_tree", spdlog::level::info, false, true, true, {"/usr/include/x.h", 7, "f"},
                   " INFO vantrel_core::proxy_manager: /usr/include/x.h:7: [START] up | port=8080\n"},
        LayoutCase{"asked_but_unknown", spdlog::level::info, false, true, true, {},
                   " INFO vantrel_core::proxy_manager: [START] up | port=8080\n"}));

// A text from a peer cannot start a line of its own nor reach the terminal raw.
TEST(LineLayoutTest, ControlCharactersAndLineSeparatorsOfTheMessageAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SNI: evil\n ERROR forged", "SNI: evil\\n ERROR forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xC2\x9b" "2J", "c1 \\u{9b}2J"},
      {"next line \xC2\x85 forged", "next line \\u{85} forged"},
      // Viewers break lines at the Unicode separators too.
      {"line \xE2\x80\xA8 ERROR forged", "line \\u{2028} ERROR forged"},
      {"paragraph \xE2\x80\xA9 forged", "paragraph \\u{2029} forged"},
      {"b\xC3\xBC" "cher \xE2\x80\xA7 \xE2\x80\xAA kept", "b\xC3\xBC" "cher \xE2\x80\xA7 \xE2\x80\xAA kept"},
      {"lone \xC2", "lone \xC2"},
      {"cut \xE2\x80", "cut \xE2\x80"},
      {"", ""},
  };
  LineFormatter formatter(false, false, false);
  for (const auto& [text, shown] : cases) {
    spdlog::memory_buf_t out;
    formatter.format(message("vantrel_net::sni", spdlog::level::info, text), out);
    EXPECT_EQ(std::string(out.data(), out.size()), " INFO vantrel_net::sni: " + shown + "\n") << shown;
  }
}

TEST(ColourTest, OnlyWhenAskedOnATerminalAndNoColorUnset) {
  struct Case {
    std::optional<std::string> no_color;
    bool asked, terminal, expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true, true},   {std::nullopt, true, false, false}, {std::nullopt, false, true, false},
      {"1", true, true, false},           {"", true, true, true},             {"0", true, true, false},
  };
  for (const auto& c : cases) {
    testing_support::ScopedEnv env("NO_COLOR", c.no_color);
    EXPECT_EQ(use_colour(c.asked, c.terminal), c.expected)
        << c.no_color.value_or("<unset>") << " asked=" << c.asked << " terminal=" << c.terminal;
  }
}

// Events logged through the facade carry their call site into the line.
TEST(LineLayoutTest, FacadeEventsShowTheirCallSiteOnlyWhenAsked) {
  struct Case {
    bool show_file, show_line;
    std::string location;  // what stands between the target and the message
  };
  auto out = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(*out);
  utils::log::install({sink}, *utils::log::Filter::parse("info"));
  const auto log = utils::log::logger("vantrel_platform::test");
  const int line = __LINE__ + 1;
  const auto emit = [&] { VANTREL_LOG_WARN(log, "hello | n={}", 1); };
  const std::string file = "libs/platform/tests/log_output_test.cpp";
  const std::vector<Case> cases = {
      {true, true, file + ":" + std::to_string(line) + ": "},
      {true, false, file + ": "},
      {false, true, std::to_string(line) + ": "},
      {false, false, ""},
  };
  for (const auto& c : cases) {
    out->str("");
    sink->set_formatter(std::make_unique<LineFormatter>(false, c.show_file, c.show_line));
    emit();
    EXPECT_EQ(out->str(), " WARN vantrel_platform::test: " + c.location + "hello | n=1\n")
        << c.show_file << c.show_line;
  }
  utils::log::install({}, utils::log::Filter());
}

class PeriodFileSinkTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  std::shared_ptr<PeriodFileSink> open(Rotation rotation, std::uint32_t max_files = 0) {
    auto sink = PeriodFileSink::open({.dir = dir(),
                                      .filename = "vantrel.log",
                                      .rotation = rotation,
                                      .max_files = max_files,
                                      .clock = [this] { return now_; }});
    EXPECT_TRUE(sink.has_value()) << sink.error();
    return sink ? *sink : nullptr;
  }
  void log(PeriodFileSink& sink, std::string_view text) {
    sink.log(message("vantrel_platform::logger", spdlog::level::info, text));
    sink.flush();
  }
  fs::path dir() const { return tmp_.path() / "logs"; }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename().string());
    return names;
  }

  TempDir tmp_;
  system_clock::time_point now_ = utc(2024, 3, 9, 23, 59, 30);
};

TEST_F(PeriodFileSinkTest, SwitchesFileAtTheFirstEventAfterTheBoundary) {
  const auto sink = open(Rotation::Minutely);
  ASSERT_TRUE(sink);
  log(*sink, "a");
  now_ = utc(2024, 3, 9, 23, 59, 59);
  log(*sink, "b");
  EXPECT_EQ(sink->current_path(), dir() / "vantrel.log.2024-03-09-23-59");
  now_ = utc(2024, 3, 10, 0, 0, 0);
  log(*sink, "c");
  EXPECT_EQ(sink->current_path(), dir() / "vantrel.log.2024-03-10-00-00");
  EXPECT_EQ(read_file(dir() / "vantrel.log.2024-03-09-23-59"),
            " INFO vantrel_platform::logger: a\n INFO vantrel_platform::logger: b\n");
  EXPECT_EQ(read_file(dir() / "vantrel.log.2024-03-10-00-00"), " INFO vantrel_platform::logger: c\n");
}

TEST_F(PeriodFileSinkTest, HoldsLinesUntilFlushedAndKeepsEachInItsPeriodsFile) {
  const auto sink = open(Rotation::Minutely);
  ASSERT_TRUE(sink);
  const auto held = [&](std::string_view text) {
    sink->log(message("vantrel_platform::logger", spdlog::level::info, text));
  };
  held("a");
  held("b");
  EXPECT_EQ(read_file(dir() / "vantrel.log.2024-03-09-23-59"), "") << "nothing is written before the flush";
  now_ = utc(2024, 3, 10, 0, 0, 0);
  held("c");
  sink->flush();
  EXPECT_EQ(read_file(dir() / "vantrel.log.2024-03-09-23-59"),
            " INFO vantrel_platform::logger: a\n INFO vantrel_platform::logger: b\n");
  EXPECT_EQ(read_file(dir() / "vantrel.log.2024-03-10-00-00"), " INFO vantrel_platform::logger: c\n");
}

// A console copy laid out like the file gets the file's lines, also while a
// new period's file cannot be opened (the lines then stay in the old file).
TEST_F(PeriodFileSinkTest, AMirroredSinkWritesEachLineToTheFileAndStandardOutput) {
  auto opened = PeriodFileSink::open({.dir = dir(),
                                      .filename = "vantrel.log",
                                      .rotation = Rotation::Minutely,
                                      .max_files = 0,
                                      .clock = [this] { return now_; },
                                      .mirror_to_stdout = true});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto sink = *opened;
  // The next minute's file name is taken by a directory: that file cannot open.
  fs::create_directories(dir() / "vantrel.log.2024-03-10-00-00");
  testing::internal::CaptureStdout();
  log(*sink, "a");
  now_ = utc(2024, 3, 10, 0, 0, 0);
  log(*sink, "b");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, " INFO vantrel_platform::logger: a\n INFO vantrel_platform::logger: b\n");
  EXPECT_EQ(read_file(dir() / "vantrel.log.2024-03-09-23-59"), printed);
}

TEST_F(PeriodFileSinkTest, AppendsOnASecondStartAndCreatesPrivateFiles) {
  {
    const auto first = open(Rotation::Daily);
    ASSERT_TRUE(first);
    log(*first, "one");
  }
  const auto second = open(Rotation::Daily);
  ASSERT_TRUE(second);
  log(*second, "two");
  const fs::path file = dir() / "vantrel.log.2024-03-09";
  EXPECT_EQ(read_file(file), " INFO vantrel_platform::logger: one\n INFO vantrel_platform::logger: two\n");
  EXPECT_EQ(testing_support::mode_of(file), 0600u);
  EXPECT_EQ(testing_support::mode_of(dir()), 0700u) << "the missing directory is created private";
}

TEST_F(PeriodFileSinkTest, NoRotationWritesOneFileWhateverTheTime) {
  const auto sink = open(Rotation::Never, 1);
  ASSERT_TRUE(sink);
  log(*sink, "a");
  now_ += days(3);
  log(*sink, "b");
  EXPECT_EQ(files(), (std::set<std::string>{"vantrel.log"}));
  EXPECT_EQ(read_file(dir() / "vantrel.log"), " INFO vantrel_platform::logger: a\n INFO vantrel_platform::logger: b\n");
}

TEST_F(PeriodFileSinkTest, RetentionDeletesTheOldestPeriodFilesOfThisLogOnly) {
  for (const char* day : {"01", "02", "03", "04", "05"}) write_file(dir() / ("vantrel.log.2024-03-" + std::string(day)), "x");
  const std::set<std::string> unrelated = {"vantrel.log", "vantrel.log.2024-03-01.bak", "vantrel.log.2024-03-01-10",
                                           "other.log.2024-03-01", "vantrel.log.garbage-xx"};
  for (const auto& name : unrelated) write_file(dir() / name, "keep");

  auto sink = open(Rotation::Daily, 3);  // 2024-03-09
  ASSERT_TRUE(sink);
  std::set<std::string> expected = unrelated;
  expected.insert({"vantrel.log.2024-03-04", "vantrel.log.2024-03-05", "vantrel.log.2024-03-09"});
  EXPECT_EQ(files(), expected);

  now_ = utc(2024, 3, 10, 0, 0, 1);
  log(*sink, "next day");
  expected.erase("vantrel.log.2024-03-04");
  expected.insert("vantrel.log.2024-03-10");
  EXPECT_EQ(files(), expected);
}

TEST_F(PeriodFileSinkTest, ZeroMaxFilesKeepsEverything) {
  for (const char* day : {"01", "02", "03"}) write_file(dir() / ("vantrel.log.2024-03-" + std::string(day)), "x");
  ASSERT_TRUE(open(Rotation::Daily, 0));
  EXPECT_EQ(files().size(), 4u);
}

// The log has a bound: a file that would pass its size moves aside under a
// numbered name, keeps its own name for the new lines, and only the newest
// few files stay.
TEST_F(PeriodFileSinkTest, AFullFileMovesAsideAndTheOldestGo) {
  const auto line = [](std::string_view text) { return " INFO vantrel_platform::logger: " + std::string(text) + "\n"; };
  const std::size_t size = line("0").size();
  const auto open_sized = [&](Rotation rotation, std::uint32_t max_files) {
    auto sink = PeriodFileSink::open({.dir = dir(),
                                      .filename = "vantrel.log",
                                      .rotation = rotation,
                                      .max_files = max_files,
                                      .clock = [this] { return now_; },
                                      .mirror_to_stdout = false,
                                      .max_file_bytes = 2 * size,
                                      .max_sized_files = 3});
    EXPECT_TRUE(sink.has_value()) << sink.error();
    return sink ? *sink : nullptr;
  };
  {
    const auto sink = open_sized(Rotation::Never, 0);
    ASSERT_TRUE(sink);
    for (int i = 0; i < 7; ++i) log(*sink, std::to_string(i));
    EXPECT_EQ(sink->current_path(), dir() / "vantrel.log");
    EXPECT_EQ(files(), (std::set<std::string>{"vantrel.log", "vantrel.log.1", "vantrel.log.2"}));
    EXPECT_EQ(read_file(dir() / "vantrel.log"), line("6"));
    EXPECT_EQ(read_file(dir() / "vantrel.log.1"), line("4") + line("5"));
    EXPECT_EQ(read_file(dir() / "vantrel.log.2"), line("2") + line("3"));
    EXPECT_EQ(testing_support::mode_of(dir() / "vantrel.log"), 0600u);
  }
  // The next start goes on with the file as it is.
  {
    const auto sink = open_sized(Rotation::Never, 0);
    ASSERT_TRUE(sink);
    log(*sink, "7");
    log(*sink, "8");
    EXPECT_EQ(read_file(dir() / "vantrel.log"), line("8"));
    EXPECT_EQ(read_file(dir() / "vantrel.log.1"), line("6") + line("7"));
    EXPECT_EQ(read_file(dir() / "vantrel.log.2"), line("4") + line("5"));
  }
  // A period's file moves aside the same way, and goes with its period.
  for (const auto& name : files()) fs::remove(dir() / name);
  const auto sink = open_sized(Rotation::Daily, 2);
  ASSERT_TRUE(sink);
  for (int i = 0; i < 3; ++i) log(*sink, std::to_string(i));
  EXPECT_EQ(files(), (std::set<std::string>{"vantrel.log.2024-03-09", "vantrel.log.2024-03-09.1"}));
  now_ = utc(2024, 3, 10, 0, 0, 1);
  log(*sink, "next day");
  now_ = utc(2024, 3, 11, 0, 0, 1);
  log(*sink, "and the next");
  EXPECT_EQ(files(), (std::set<std::string>{"vantrel.log.2024-03-10", "vantrel.log.2024-03-11"}));
}

TEST_F(PeriodFileSinkTest, OpenFailsWhenTheDirectoryCannotExist) {
  write_file(dir(), "a file where the directory should be");
  const auto sink = PeriodFileSink::open({.dir = dir(), .filename = "vantrel.log", .rotation = Rotation::Never,
                                          .max_files = 0, .clock = {}});
  EXPECT_FALSE(sink.has_value());
}

TEST_F(PeriodFileSinkTest, ConcurrentLinesStayWhole) {
  const auto sink = open(Rotation::Never);
  ASSERT_TRUE(sink);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) log(*sink, payload);
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = read_file(dir() / "vantrel.log");
  const std::string line = " INFO vantrel_platform::logger: " + payload + "\n";
  ASSERT_EQ(text.size(), line.size() * 2000);
  for (std::size_t at = 0; at < text.size(); at += line.size()) ASSERT_EQ(text.compare(at, line.size(), line), 0);
}

}  // namespace
}  // namespace vantrel::platform
