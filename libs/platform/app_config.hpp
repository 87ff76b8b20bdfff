// The application configuration file `config.yaml`: the start-up settings of
// where the data lives, how the session database is opened and how the log is
// written. Optional and never written by the program; read once process-wide
// (`global_app_config`) and again, fresh, by the core initialisation
// (`AppConfig::load`). Also derives the data paths and creates the data folders.
//
// Where the file is looked up: the directory named by VANTREL_PLATFORM_DIR
// when that variable is set (a development setting pointing at libs/platform
// of a source tree; nothing else is tried then), else next to the executable,
// else in "../Resources" beside it, else "config.yaml" in the working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dirs.hpp"
#include "utils/error.hpp"

namespace vantrel::platform {

// The development-time variable naming the directory that holds config.yaml.
inline constexpr const char* kPlatformDirVar = "VANTREL_PLATFORM_DIR";

// Value-initialised records hold the defaults.
struct DatabaseConfig {
  std::string filename = "vantrel.db";
  std::uint32_t pool_max_size = 16;
  std::uint64_t connection_timeout_secs = 30;
  bool run_migrations = true;

  friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

struct LoggingConfig {
  std::string level = "debug";  // the log's filter expression
  std::string filename = "vantrel.log";
  bool console_output = true;
  bool file_ansi = false;
  bool console_ansi = true;
  std::string rotation = "never";  // minutely, hourly, daily (any case); else none
  std::uint32_t max_log_files = 7;
  bool show_file = false;
  bool show_line_number = false;

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

struct DirectoriesConfig {
  std::string base_dir = "~/.vantrel";
  std::string db_subdir = "db";
  std::string logs_subdir = "logs";
  std::string certs_subdir = "certs";  // kept; the certificates stay in ~/.vantrel/certs

  // data dir / db_subdir / filename
  std::filesystem::path database_path(std::string_view filename) const;
  // data dir / logs_subdir
  std::filesystem::path logs_dir() const;

  friend bool operator==(const DirectoriesConfig&, const DirectoriesConfig&) = default;
};

// The data paths other parts use, derived from the configuration.
struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path database_path;
  std::filesystem::path body_cache_dir;
  std::filesystem::path data_store_path;

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

struct AppConfig {
  DatabaseConfig database;
  LoggingConfig logging;
  DirectoriesConfig directories;

  // Reads the file anew; same as load_app_config().
  static AppConfig load();
  AppPaths resolve_paths() const;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The path of the file to read; it need not exist.
std::filesystem::path resolve_config_path();
std::filesystem::path resolve_config_path(const Folders& folders);

// Never fails: a missing, unreadable or unparseable file gives the defaults,
// with one line on standard error.
AppConfig load_app_config();
AppConfig load_app_config(const Folders& folders);

// The text of a config.yaml, strictly: any fault fails the whole file.
utils::Result<AppConfig> parse_app_config(std::string_view text);

// A copy of the process-wide record, loaded by the first call (thread-safe;
// later calls return the same record even if the file changed).
AppConfig global_app_config();

// "~/x" or "~\x" -> home folder / "x"; anything else is used as written.
std::filesystem::path expand_home_path(std::string_view text);
std::filesystem::path expand_home_path(std::string_view text, const Folders& folders);

// Creates the data dir, the database's and the data store's folders and the
// body cache, in that order, each new folder 0700; stops at the first error.
utils::Result<void> ensure_app_directories(const AppPaths& paths);

}  // namespace vantrel::platform
