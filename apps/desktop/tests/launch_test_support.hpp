// What the launcher tests share: a home folder of their own, stand-in programs
// (a terminal, an application) written as small shell scripts that record the
// arguments and environment they were started with, and a guard that gives
// this process the NO_PROXY=* that the program sets for itself at start.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dirs.hpp"
#include "support/program_files.hpp"

namespace vantrel::app::launch_test_support {

namespace fs = std::filesystem;

struct HomeFolders final : platform::Folders {
  std::optional<fs::path> home;
  std::optional<fs::path> home_dir() const override { return home; }
  std::optional<fs::path> executable_path() const override { return std::nullopt; }
  std::optional<fs::path> local_cache_dir() const override { return std::nullopt; }
};

// An executable shell script at `path`.
inline void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(testing_support::write_file(path, "#!/bin/sh\n" + body));
  ::chmod(path.c_str(), 0755);
}

// A program that records its arguments in `<path>.args` and its environment in
// `<path>.env` (NUL-separated, so values with line feeds survive), the
// environment last; it runs `before` first and `after` last.
inline void write_recording_program(const fs::path& path, const std::string& before = "",
                                    const std::string& after = "") {
  const std::string p = path.string();
  write_script(path, before + ": > '" + p + ".args'\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + p +
                         ".args'; done\n" + "env -0 > '" + p + ".env.part'\n" + "mv '" + p + ".env.part' '" + p +
                         ".env'\n" + after);
}

// Waits (5 s at most) for `path` to appear.
inline bool appears(const fs::path& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

inline std::vector<std::string> recorded_args(const fs::path& program) {
  if (!appears(program.string() + ".env")) return {"<never started>"};
  return nul_separated(testing_support::read_file(program.string() + ".args"));
}

inline std::map<std::string, std::string> recorded_env(const fs::path& program) {
  std::map<std::string, std::string> env;
  if (!appears(program.string() + ".env")) return env;
  for (const std::string& entry : nul_separated(testing_support::read_file(program.string() + ".env"))) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// This process with NO_PROXY=* and no_proxy=*, as the program runs, for the
// guard's lifetime.
class ProgramNoProxy {
 public:
  ProgramNoProxy() {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(name);
      saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, "*", 1);
    }
  }
  ~ProgramNoProxy() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ProgramNoProxy(const ProgramNoProxy&) = delete;
  ProgramNoProxy& operator=(const ProgramNoProxy&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantrel::app::launch_test_support
