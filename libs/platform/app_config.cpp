#include "platform/app_config.hpp"

#include <cstdio>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/strict_yaml.hpp"
#include "platform/text_file.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using utils::fail;
using utils::ProxyError;
using utils::Result;

bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

const strict_yaml::Record<AppConfig>& app_config_spec() {
  using strict_yaml::Record;
  static const Record<AppConfig> spec = [] {
    Record<DatabaseConfig> database("DatabaseConfig");
    database.field("filename", &DatabaseConfig::filename)
        .field("pool_max_size", &DatabaseConfig::pool_max_size)
        .field("connection_timeout_secs", &DatabaseConfig::connection_timeout_secs)
        .field("run_migrations", &DatabaseConfig::run_migrations);
    Record<LoggingConfig> logging("LoggingConfig");
    logging.field("level", &LoggingConfig::level)
        .field("filename", &LoggingConfig::filename)
        .field("console_output", &LoggingConfig::console_output)
        .field("file_ansi", &LoggingConfig::file_ansi)
        .field("console_ansi", &LoggingConfig::console_ansi)
        .field("rotation", &LoggingConfig::rotation)
        .field("max_log_files", &LoggingConfig::max_log_files)
        .field("show_file", &LoggingConfig::show_file)
        .field("show_line_number", &LoggingConfig::show_line_number);
    Record<DirectoriesConfig> directories("DirectoriesConfig");
    directories.field("base_dir", &DirectoriesConfig::base_dir)
        .field("db_subdir", &DirectoriesConfig::db_subdir)
        .field("logs_subdir", &DirectoriesConfig::logs_subdir)
        .field("certs_subdir", &DirectoriesConfig::certs_subdir);
    Record<AppConfig> app("AppConfig");
    app.field("database", &AppConfig::database, database)
        .field("logging", &AppConfig::logging, logging)
        .field("directories", &AppConfig::directories, directories);
    return app;
  }();
  return spec;
}

void print_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

fs::path DirectoriesConfig::database_path(std::string_view filename) const {
  return expand_home_path(base_dir) / db_subdir / filename;
}

fs::path DirectoriesConfig::logs_dir() const { return expand_home_path(base_dir) / logs_subdir; }

AppConfig AppConfig::load() { return load_app_config(); }

AppPaths AppConfig::resolve_paths() const {
  const fs::path data_dir = expand_home_path(directories.base_dir);
  return AppPaths{
      .data_dir = data_dir,
      .database_path = data_dir / directories.db_subdir / database.filename,
      .body_cache_dir = data_dir / "body_cache",
      .data_store_path = data_dir / "vantrel.dat",
  };
}

fs::path resolve_config_path() { return resolve_config_path(system_folders()); }

fs::path resolve_config_path(const Folders& folders) {
  if (const auto dir = env_text(kPlatformDirVar)) return fs::path(*dir) / "config.yaml";
  if (const auto exe = folders.executable_path()) {
    const fs::path exe_dir = exe->parent_path();
    if (!exe_dir.empty()) {
      if (fs::path beside = exe_dir / "config.yaml"; path_exists(beside)) return beside;
      if (fs::path resources = exe_dir / "../Resources/config.yaml"; path_exists(resources)) return resources;
    }
  }
  return fs::path("config.yaml");
}

AppConfig load_app_config() { return load_app_config(system_folders()); }

AppConfig load_app_config(const Folders& folders) {
  const fs::path path = resolve_config_path(folders);
  if (!path_exists(path)) {
    print_stderr(fmt::format("Info: Config file not found at {}. Using defaults.", path.string()));
    return AppConfig{};
  }
  const auto text = read_text_file(path);
  if (!text) {
    print_stderr(fmt::format("Warning: Failed to read config file {}: {}. Using defaults.", path.string(),
                             text.error().text()));
    return AppConfig{};
  }
  auto config = parse_app_config(*text);
  if (!config) {
    print_stderr(fmt::format("Warning: Failed to parse config file {}: {}. Using defaults.", path.string(),
                             config.error().text()));
    return AppConfig{};
  }
  return std::move(*config);
}

Result<AppConfig> parse_app_config(std::string_view text) { return app_config_spec().parse(text); }

AppConfig global_app_config() {
  // A function-local static: the first caller loads, concurrent callers wait.
  static const AppConfig config = load_app_config();
  return config;
}

fs::path expand_home_path(std::string_view text) { return expand_home_path(text, system_folders()); }

fs::path expand_home_path(std::string_view text, const Folders& folders) {
  if (text.starts_with("~/") || text.starts_with("~\\")) {
    if (const auto home = folders.home_dir()) return *home / text.substr(2);
  }
  return fs::path(text);
}

Result<void> ensure_app_directories(const AppPaths& paths) {
  for (const fs::path& dir : {paths.data_dir, paths.database_path.parent_path(), paths.data_store_path.parent_path(),
                              paths.body_cache_dir}) {
    if (auto made = create_private_dirs(dir); !made) return made;
  }
  return {};
}

}  // namespace vantrel::platform
