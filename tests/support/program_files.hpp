#pragma once
// For tests that run the program as a process: a temporary home of its own, and
// reading what it wrote (whole files as text, how often a line of the log occurs).
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::testing_support {

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's content; false when it cannot be written.
inline bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Occurrences of `needle` in `text`, overlapping ones included.
inline int count_occurrences(std::string_view text, std::string_view needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A fresh temporary folder holding `home` (the program's HOME) and `config` (the
// folder its config.yaml is looked for in); removed with everything in it.
struct ProgramFolders {
  explicit ProgramFolders(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    }
    root = pattern;
    home = root / "home";
    config = root / "config";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(config);
  }
  ~ProgramFolders() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ProgramFolders(const ProgramFolders&) = delete;
  ProgramFolders& operator=(const ProgramFolders&) = delete;

  std::filesystem::path root, home, config;
};

}  // namespace vantrel::testing_support
