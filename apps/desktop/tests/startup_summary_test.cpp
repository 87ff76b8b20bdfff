#include "startup_summary.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using vantrel::app::CoreFacts;
using vantrel::app::startup_summary;

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(StartupSummary, ClaimsTheCertificateManagerOnlyWhenOneWasBuilt) {
  const auto without = startup_summary(CoreFacts{}, std::chrono::milliseconds(850));
  EXPECT_FALSE(has(without, "✓ Certificate manager ready"));
  EXPECT_TRUE(has(without, "Certificate manager not built: HTTPS is tunnelled without interception"));

  const auto with = startup_summary(CoreFacts{.certificate_manager = true}, std::chrono::milliseconds(850));
  EXPECT_TRUE(has(with, "✓ Certificate manager ready"));
  EXPECT_EQ(with.size(), without.size());
}

TEST(StartupSummary, EndsWithTheReadyLineAndItsTime) {
  const auto lines = startup_summary(CoreFacts{}, std::chrono::microseconds(850'250));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "✓ ProxyManager initialized successfully");
  EXPECT_EQ(lines.back(), "Vantrel is ready to start (core init took 850.25ms)");
}

TEST(StartupSummary, ProxyOffNamesTheSettingAndTheDocument) {
  const std::string text = vantrel::app::proxy_off_text("/home/u/.vantrel/vantrel.dat");
  EXPECT_NE(text.find("\"proxy_enabled\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"proxyConfig\""), std::string::npos) << text;
  EXPECT_NE(text.find("/home/u/.vantrel/vantrel.dat"), std::string::npos) << text;
}

}  // namespace
