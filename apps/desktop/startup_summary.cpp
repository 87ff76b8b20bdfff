#include "startup_summary.hpp"

#include <fmt/format.h>

#include "duration_text.hpp"

namespace vantrel::app {

std::vector<std::string> startup_summary(const CoreFacts& facts, std::chrono::nanoseconds elapsed) {
  std::vector<std::string> lines = {
      "✓ ProxyManager initialized successfully",
      "✓ Database connection pool established",
      "✓ Configuration store loaded",
  };
  // Without a certificate manager CONNECT could only be tunnelled.
  lines.emplace_back(facts.certificate_manager
                         ? "✓ Certificate manager ready"
                         : "Certificate manager not built: HTTPS is tunnelled without interception");
  lines.emplace_back("✓ DNS resolver initialized");
  lines.emplace_back("✓ Rule engine loaded");
  lines.emplace_back("✓ Session storage ready");
  lines.emplace_back("✓ Session event broadcaster ready");
  lines.push_back(fmt::format("Vantrel is ready to start (core init took {})", duration_text(elapsed)));
  return lines;
}

std::string proxy_off_text(const std::filesystem::path& settings_document) {
  return fmt::format(
      "Proxy not started: the stored settings have it off. To start it at launch, set \"proxy_enabled\": true in "
      "\"proxyConfig\" of {}",
      settings_document.string());
}

}  // namespace vantrel::app
