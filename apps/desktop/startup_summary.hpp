// What the start writes about the assembled core: one line per service that
// was actually built, and, when the stored settings keep the proxy off, how to
// turn it on. Only what exists is claimed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::app {

// What the assembly built.
struct CoreFacts {
  bool certificate_manager = false;
};

// The summary lines, the ready line with the elapsed time last.
std::vector<std::string> startup_summary(const CoreFacts& facts, std::chrono::nanoseconds elapsed);

// The line for a start that does not listen because the stored settings have
// the proxy off, naming the setting and the document that holds it.
std::string proxy_off_text(const std::filesystem::path& settings_document);

}  // namespace vantrel::app
