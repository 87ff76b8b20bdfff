#include "utils/log.hpp"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mutex>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

namespace {
// Counts how often an event's argument is formatted.
struct Counted {
  int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, format_context& ctx) const { return fmt::formatter<int>::format(++*c.formatted, ctx); }
};

namespace vantrel::utils::log {
namespace {

using L = spdlog::level::level_enum;

// Keeps "target|message" of every event it receives.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(fmt::format("{}|{}", std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct LevelCase {
  std::string_view expression;
  std::string_view target;
  L expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << '"' << c.expression << "\" for " << c.target; }

class FilterLevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(FilterLevelTest, MostSpecificDirectiveDecides) {
  const auto& c = GetParam();
  const auto filter = Filter::parse(c.expression);
  ASSERT_TRUE(filter.has_value()) << c.expression;
  EXPECT_EQ(filter->level_for(c.target), c.expected) << c.expression << " for " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterLevelTest,
    testing::Values(LevelCase{"debug", "vantrel_core::proxy_manager", L::debug},
                    LevelCase{"info,vantrel_core=trace", "vantrel_core", L::trace},
                    LevelCase{"info,vantrel_core=trace", "vantrel_core::proxy_manager", L::trace},
                    LevelCase{"info,vantrel_core=trace", "vantrel_core_x", L::info},
                    LevelCase{"info,vantrel_core=trace", "vantrel_net::dns", L::info},
                    // Order does not matter for specificity.
                    LevelCase{"vantrel_core=trace,info", "vantrel_core::a", L::trace},
                    LevelCase{"vantrel_core=warn,vantrel_core::proxy_manager=trace", "vantrel_core::proxy_manager::x",
                              L::trace},
                    LevelCase{"vantrel_core=warn,vantrel_core::proxy_manager=trace", "vantrel_core::other", L::warn},
                    // No directive covers the target: off.
                    LevelCase{"vantrel_core=trace", "vantrel_net", L::off},
                    LevelCase{"vantrel_core=trace", "vantrel", L::off},
                    // Same target twice: the later one wins.
                    LevelCase{"info,warn", "x", L::warn},
                    LevelCase{" INFO , vantrel_core = Error ,", "vantrel_core", L::err},
                    LevelCase{"off", "x", L::off}));

TEST(FilterTest, StrictParseRejectsAnyBadDirectiveOrEmptyExpression) {
  for (std::string_view bad : {"", " , ", "verbose", "info,loud", "vantrel_core=", "=info", "a b=info",
                               "vantrel_core=info=debug", "vantrel_core"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << "'" << bad << "'";
  }
}

TEST(FilterTest, LossyParseSkipsBadDirectivesWithNotice) {
  testing::internal::CaptureStderr();
  const Filter filter = Filter::parse_lossy("warn,loud,vantrel_core=trace");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ignoring `loud`: invalid filter directive\n");
  EXPECT_EQ(filter.level_for("vantrel_core::x"), L::trace);
  EXPECT_EQ(filter.level_for("other"), L::warn);
}

TEST(FilterTest, DefaultFilterIsOff) { EXPECT_EQ(Filter().level_for("anything"), L::off); }

TEST(LoggerTest, SameTargetSameLoggerNamedByTarget) {
  const auto a = logger("vantrel_test::cache");
  EXPECT_EQ(a, logger("vantrel_test::cache"));
  EXPECT_NE(a, logger("vantrel_test::other"));
  EXPECT_EQ(a->name(), "vantrel_test::cache");
}

TEST(LoggerTest, LoggersMadeBeforeInstallWorkAfterIt) {
  const auto early = logger("vantrel_test::early");
  install({}, Filter());
  early->error("lost before set-up");
  EXPECT_FALSE(early->should_log(L::err));

  auto sink = std::make_shared<CaptureSink>();
  install({sink}, *Filter::parse("info,vantrel_test::early=debug"));
  early->debug("kept | n={}", 1);
  early->trace("rejected");
  const auto late = logger("vantrel_test::late");
  late->debug("rejected");
  late->info("kept too");
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{"vantrel_test::early|kept | n=1", "vantrel_test::late|kept too"}));
  // The level test alone decides, so a rejected event never reaches a sink.
  EXPECT_FALSE(late->should_log(L::debug));
  EXPECT_TRUE(early->should_log(L::debug));
  install({}, Filter());
}

TEST(LoggerTest, RejectedEventIsNeverFormatted) {
  auto sink = std::make_shared<CaptureSink>();
  install({sink}, *Filter::parse("warn"));
  const auto log = logger("vantrel_test::cost");
  int formatted = 0;
  log->debug("n={}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  log->warn("n={}", Counted{&formatted});
  install({}, Filter());
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"vantrel_test::cost|n=1"}));
}

// Keeps the level and source location of the last event it receives.
struct LocationSink final : spdlog::sinks::base_sink<std::mutex> {
  L level = L::off;
  spdlog::source_loc seen;
  std::string payload;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    level = msg.level;
    seen = msg.source;
    payload.assign(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

TEST(LoggerTest, MacrosCarryTheCallSiteAndTheirLevel) {
  auto sink = std::make_shared<LocationSink>();
  install({sink}, *Filter::parse("trace"));
  const auto log = logger("vantrel_test::loc");
  // One line per level: the macro and the line it sits on.
  const std::vector<std::pair<L, std::function<void()>>> calls = {
      {L::trace, [&] { VANTREL_LOG_TRACE(log, "x={}", 1); }},
      {L::debug, [&] { VANTREL_LOG_DEBUG(log, "x={}", 1); }},
      {L::info, [&] { VANTREL_LOG_INFO(log, "x={}", 1); }},
      {L::warn, [&] { VANTREL_LOG_WARN(log, "x={}", 1); }},
      {L::err, [&] { VANTREL_LOG_ERROR(log, "x={}", 1); }},
      {L::debug, [&] { VANTREL_LOG(log, L::debug, "x={}", 1); }},
  };
  const int first_line = __LINE__ - 7;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    sink->seen = {};
    calls[i].second();
    EXPECT_EQ(sink->level, calls[i].first) << i;
    EXPECT_EQ(sink->payload, "x=1") << i;
    EXPECT_EQ(sink->seen.line, first_line + static_cast<int>(i)) << i;
    ASSERT_NE(sink->seen.filename, nullptr);
    EXPECT_TRUE(std::string_view(sink->seen.filename).ends_with("libs/utils/tests/log_test.cpp")) << sink->seen.filename;
  }
  install({}, Filter());
}

TEST(LoggerTest, MacroLeavesArgumentsOfARejectedEventUnevaluated) {
  auto sink = std::make_shared<CaptureSink>();
  install({sink}, *Filter::parse("info"));
  const auto log = logger("vantrel_test::macro_cost");
  int evaluated = 0;
  const auto argument = [&] { return ++evaluated; };
  VANTREL_LOG_DEBUG(log, "n={}", argument());
  EXPECT_EQ(evaluated, 0);
  VANTREL_LOG_INFO(log, "n={}", argument());
  install({}, Filter());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"vantrel_test::macro_cost|n=1"}));
}

// Written by the background thread, events keep their order and their text
// (copied out of the caller's buffers), none is lost when the queue is far
// smaller than the burst, and a flush returns only once all are out.
TEST(LoggerTest, BackgroundWritingKeepsEveryEventInOrder) {
  auto sink = std::make_shared<CaptureSink>();
  install({sink}, *Filter::parse("info"));
  write_in_background(4);
  const auto log = logger("vantrel_test::background");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) {
        std::string text = fmt::format("w{} n{}", t, i);
        log->info("{}", text);
      }
    });
  }
  for (auto& w : writers) w.join();
  flush();
  const auto lines = sink->lines();
  write_inline();
  install({}, Filter());
  ASSERT_EQ(lines.size(), 2000u);
  std::vector<int> next(4, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "vantrel_test::background|w%d n%d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "events of one thread stay in order";
    ++next[t];
  }
}

// Lines that follow one another across threads (each thread logs, then hands
// the turn to the next) are written in the order they were logged, whichever
// threads logged them, with the queue far smaller than the run.
TEST(LoggerTest, BackgroundWritingKeepsOrderAcrossThreads) {
  auto sink = std::make_shared<CaptureSink>();
  install({sink}, *Filter::parse("info"));
  write_in_background(8);
  const auto log = logger("vantrel_test::handoff");
  constexpr int kThreads = 5;
  constexpr int kTurns = 2000;
  std::mutex mutex;
  std::condition_variable turn_changed;
  int turn = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        std::unique_lock lock(mutex);
        turn_changed.wait(lock, [&] { return turn >= kTurns || turn % kThreads == t; });
        if (turn >= kTurns) return;
        log->info("turn {}", turn);
        ++turn;
        turn_changed.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  flush();
  const auto lines = sink->lines();
  write_inline();
  install({}, Filter());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) ASSERT_EQ(lines[i], fmt::format("vantrel_test::handoff|turn {}", i));
}

// What the background thread hands the outputs is the event as logged: its
// level, call site, target and whole text, a text longer than any inline
// buffer included.
TEST(LoggerTest, BackgroundWritingKeepsLevelCallSiteAndLongText) {
  auto where = std::make_shared<LocationSink>();
  auto lines = std::make_shared<CaptureSink>();
  install({where, lines}, *Filter::parse("info"));
  write_in_background(4);
  const auto log = logger("vantrel_test::background_long");
  const std::string text(3000, 'x');
  VANTREL_LOG_WARN(log, "long={}", text);
  const int line = __LINE__ - 1;
  flush();
  write_inline();
  install({}, Filter());
  EXPECT_EQ(where->level, L::warn);
  EXPECT_EQ(where->seen.line, line);
  ASSERT_NE(where->seen.filename, nullptr);
  EXPECT_TRUE(std::string_view(where->seen.filename).ends_with("libs/utils/tests/log_test.cpp"));
  EXPECT_EQ(lines->lines(), (std::vector<std::string>{"vantrel_test::background_long|long=" + text}));
}

}  // namespace
}  // namespace vantrel::utils::log
