#include "platform/logger.hpp"

#include <gtest/gtest.h>

#include "platform_test_support.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using L = spdlog::level::level_enum;

TEST(SelectFilterTest, VariableWinsOnlyWhenItParses) {
  struct Case {
    std::string level;
    std::optional<std::string> env;
    std::string target;
    L expected;
  };
  const std::vector<Case> cases = {
      {"debug", std::nullopt, "vantrel_core::proxy_manager", L::debug},
      {"debug", "warn", "vantrel_core::proxy_manager", L::warn},
      {"debug", "not a filter", "vantrel_core", L::debug},
      {"debug", "", "vantrel_core", L::debug},
      {"debug", "info,bogus", "vantrel_core", L::debug},
      {"info,vantrel_core=trace", std::nullopt, "vantrel_core::proxy_manager", L::trace},
      {"info,vantrel_core=trace", std::nullopt, "vantrel_core_x", L::info},
      {"info,vantrel_core=trace", std::nullopt, "vantrel_net", L::info},
      {"warn,vantrel_net=debug", "error", "vantrel_net", L::err},
  };
  for (const auto& c : cases) {
    const auto filter = select_filter(c.level, c.env ? std::optional<std::string_view>(*c.env) : std::nullopt);
    EXPECT_EQ(filter.level_for(c.target), c.expected) << c.level << " / " << c.env.value_or("<unset>");
  }
}

TEST(EffectiveLevelTextTest, NamesTheFilterInForce) {
  struct Case {
    std::string level;
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"debug", std::nullopt, "debug"},
      {"debug", "info", "info (from VANTREL_LOG)"},
      {"debug", "warn,vantrel_net=trace", "warn,vantrel_net=trace (from VANTREL_LOG)"},
      {"debug", "not a filter", "debug"},
      {"debug", "", "debug"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_level_text(c.level, c.env ? std::optional<std::string_view>(*c.env) : std::nullopt),
              c.expected)
        << c.env.value_or("<unset>");
  }
}

TEST(InitLoggerTest, WritesTheFirstLineOnceAndHonoursTheConfiguration) {
  testing_support::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  testing_support::ScopedEnv no_filter(kLogFilterVar, std::nullopt);
  AppConfig config;
  config.directories.base_dir = tmp.path().string();
  config.logging.console_output = false;
  config.logging.level = "info,vantrel_test=trace";
  config.logging.show_file = true;  // the line number is left out: it would tie the test to line counts
  init_logger(config);

  const auto log = utils::log::logger("vantrel_test::module");
  VANTREL_LOG_TRACE(log, "traced | n={}", 1);
  log->trace("no location | n={}", 2);
  utils::log::logger("vantrel_other")->debug("rejected");
  init_logger(config);  // only the first call counts

  const std::string file = (tmp.path() / "logs" / "vantrel.log").string();
  EXPECT_EQ(testing_support::read_file(file),
            " INFO vantrel_platform::logger: libs/platform/logger.cpp: Logger initialized - level: "
            "info,vantrel_test=trace, file: " +
                file +
                "\nTRACE vantrel_test::module: libs/platform/tests/logger_test.cpp: traced | n=1"
                "\nTRACE vantrel_test::module: no location | n=2\n");
  EXPECT_EQ(testing_support::mode_of(tmp.path() / "logs"), 0700u);
}

}  // namespace
}  // namespace vantrel::platform
