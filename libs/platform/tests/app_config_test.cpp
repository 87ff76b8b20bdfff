#include "platform/app_config.hpp"

#include <cerrno>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform_test_support.hpp"
#include "utils/io_error.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeFolders;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

class ConfigLookupTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    exe_dir_ = tmp_.path() / "app" / "bin";
    fs::create_directories(exe_dir_);
    folders_.exe = exe_dir_ / "vantrel";
  }
  TempDir tmp_;
  fs::path exe_dir_;
  FakeFolders folders_;
};

TEST_F(ConfigLookupTest, LookUpOrder) {
  const fs::path dev_dir = tmp_.path() / "dev";
  fs::create_directories(dev_dir);
  {
    ScopedEnv unset(kPlatformDirVar, std::nullopt);
    EXPECT_EQ(resolve_config_path(folders_), fs::path("config.yaml")) << "nothing anywhere: the working directory";

    write_file(exe_dir_ / "../Resources/config.yaml", "");
    EXPECT_EQ(resolve_config_path(folders_), exe_dir_ / "../Resources/config.yaml");

    fs::create_directories(exe_dir_ / "config.yaml");  // a directory counts as existing
    EXPECT_EQ(resolve_config_path(folders_), exe_dir_ / "config.yaml");

    FakeFolders no_exe;
    EXPECT_EQ(resolve_config_path(no_exe), fs::path("config.yaml"));
  }
  {
    // The development variable wins even with no file in its directory.
    ScopedEnv set(kPlatformDirVar, dev_dir.string());
    EXPECT_EQ(resolve_config_path(folders_), dev_dir / "config.yaml");
  }
  {
    ScopedEnv not_unicode(kPlatformDirVar, std::string("/tmp/\xff\xfe"));
    EXPECT_EQ(resolve_config_path(folders_), exe_dir_ / "config.yaml");
  }
}

class ConfigLoadTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  // Loads with the development variable pointing at the temp dir; returns the
  // record and what went to standard error.
  std::pair<AppConfig, std::string> load() {
    ScopedEnv dir(kPlatformDirVar, tmp_.path().string());
    testing::internal::CaptureStderr();
    AppConfig config = load_app_config(FakeFolders{});
    return {config, testing::internal::GetCapturedStderr()};
  }
  std::string path() const { return (tmp_.path() / "config.yaml").string(); }

  TempDir tmp_;
};

TEST_F(ConfigLoadTest, MissingFileGivesDefaultsWithInfo) {
  const auto [config, err] = load();
  EXPECT_EQ(config, AppConfig{});
  EXPECT_EQ(err, "Info: Config file not found at " + path() + ". Using defaults.\n");
}

TEST_F(ConfigLoadTest, NoFileAnywhereNamesTheRelativePath) {
  const fs::path empty = tmp_.path() / "cwd";
  fs::create_directories(empty);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(empty);
  ScopedEnv unset(kPlatformDirVar, std::nullopt);
  FakeFolders folders;
  folders.exe = tmp_.path() / "bin" / "vantrel";
  testing::internal::CaptureStderr();
  const AppConfig config = load_app_config(folders);
  const std::string err = testing::internal::GetCapturedStderr();
  fs::current_path(old_cwd);
  EXPECT_EQ(config, AppConfig{});
  EXPECT_EQ(err, "Info: Config file not found at config.yaml. Using defaults.\n");
}

TEST_F(ConfigLoadTest, GoodFileApplies) {
  write_file(path(), "logging:\n  level: info\n  rotation: Daily\n");
  const auto [config, err] = load();
  EXPECT_EQ(err, "");
  EXPECT_EQ(config.logging.level, "info");
  EXPECT_EQ(config.logging.rotation, "Daily");
  EXPECT_EQ(config.database, DatabaseConfig{});
  ScopedEnv dir(kPlatformDirVar, tmp_.path().string());
  EXPECT_EQ(AppConfig::load(), config) << "AppConfig::load reads the same file";
}

TEST_F(ConfigLoadTest, UnreadableFilesGiveDefaultsWithWarning) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, utils::errno_text(EISDIR)},
      {"invalid_utf8", [](const fs::path& p) { write_file(p, "logging:\n  level: \xff\n"); },
       "stream did not contain valid UTF-8"},
      // A FIFO would block a plain read for ever.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(path(), ec);
    c.make(path());
    const auto [config, err] = load();
    EXPECT_EQ(config, AppConfig{}) << c.name;
    EXPECT_EQ(err, "Warning: Failed to read config file " + path() + ": " + c.error + ". Using defaults.\n")
        << c.name;
  }
}

TEST_F(ConfigLoadTest, ParseFailureDiscardsEverySection) {
  write_file(path(), "logging:\n  level: info\ndatabase:\n  pool_max_size: 4294967296\n");
  const auto [config, err] = load();
  EXPECT_EQ(config, AppConfig{}) << "the valid logging section is not applied either";
  EXPECT_EQ(err, "Warning: Failed to parse config file " + path() +
                     ": invalid value: integer `4294967296`, expected u32 at line 4 column 18. Using defaults.\n");
}

TEST_F(ConfigLoadTest, EmptyFileIsAParseFailure) {
  write_file(path(), "");
  const auto [config, err] = load();
  EXPECT_EQ(config, AppConfig{});
  EXPECT_EQ(err, "Warning: Failed to parse config file " + path() + ": EOF while parsing a value. Using defaults.\n");
}

TEST_F(ConfigLoadTest, GlobalCopyIsLoadedOnce) {
  write_file(path(), "logging:\n  level: info\n");
  ScopedEnv dir(kPlatformDirVar, tmp_.path().string());
  EXPECT_EQ(global_app_config().logging.level, "info");
  write_file(path(), "logging:\n  level: trace\n");
  EXPECT_EQ(global_app_config().logging.level, "info");
  EXPECT_EQ(AppConfig::load().logging.level, "trace") << "a fresh load sees the change";
}

TEST(HomeExpansionTest, Table) {
  FakeFolders folders;
  folders.home = "/home/u";
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"~/.vantrel", "/home/u/.vantrel"},
      {"~\\data", "/home/u/data"},
      {"~/", "/home/u/"},
      {"~//etc", "/etc"},  // an absolute remainder replaces the home folder
      {"/srv/vantrel", "/srv/vantrel"},
      {"data", "data"},
      {"~", "~"},
      {"~user/x", "~user/x"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expand_home_path(text, folders), expected) << text;
  EXPECT_EQ(expand_home_path("~/.vantrel", FakeFolders{}), fs::path("~/.vantrel")) << "home unknown";
}

TEST(AppPathsTest, DerivedFromDirectories) {
  ScopedEnv home("HOME", "/home/u");
  AppConfig config;
  EXPECT_EQ(config.resolve_paths(), (AppPaths{"/home/u/.vantrel", "/home/u/.vantrel/db/vantrel.db",
                                              "/home/u/.vantrel/body_cache", "/home/u/.vantrel/vantrel.dat"}));
  EXPECT_EQ(config.directories.logs_dir(), fs::path("/home/u/.vantrel/logs"));
  EXPECT_EQ(config.directories.database_path("other.db"), fs::path("/home/u/.vantrel/db/other.db"));

  config.directories.certs_subdir = "elsewhere";
  EXPECT_EQ(config.resolve_paths(), AppConfig{}.resolve_paths()) << "certs_subdir moves nothing";

  config.directories.logs_subdir = "/var/log/vantrel";
  config.directories.db_subdir = "/srv/db";
  config.directories.base_dir = "rel";
  EXPECT_EQ(config.directories.logs_dir(), fs::path("/var/log/vantrel"));
  EXPECT_EQ(config.resolve_paths().database_path, fs::path("/srv/db/vantrel.db"));
  EXPECT_EQ(config.resolve_paths().data_dir, fs::path("rel"));
}

TEST(AppPathsTest, NullBaseDirKeepsTheDataInTheHomeFolder) {
  ScopedEnv home("HOME", "/home/u");
  const auto parsed = parse_app_config("directories:\n  base_dir: ~\n  db_subdir: null\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->resolve_paths().database_path, fs::path("/home/u/.vantrel/db/vantrel.db"));
}

TEST(EnsureDirectoriesTest, CreatesPrivateFoldersAndReportsTheFirstError) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path data = tmp.path() / "a" / "data";
  const AppPaths paths{data, data / "db" / "vantrel.db", data / "body_cache", data / "vantrel.dat"};
  ASSERT_TRUE(ensure_app_directories(paths).has_value());
  for (const fs::path& dir : {tmp.path() / "a", data, data / "db", data / "body_cache"}) {
    EXPECT_EQ(testing_support::mode_of(dir), 0700u) << dir;
  }
  EXPECT_TRUE(ensure_app_directories(paths).has_value()) << "existing folders are no error";

  write_file(tmp.path() / "file", "x");
  const fs::path blocked = tmp.path() / "file";
  const auto failed = ensure_app_directories({blocked, blocked / "db" / "x.db", blocked / "body_cache", blocked / "x"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), utils::errno_error(EEXIST));

  const auto below_file = ensure_app_directories({data, data / "db" / "x.db", blocked / "body_cache", data / "x"});
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error(), utils::errno_error(ENOTDIR));
}

}  // namespace
}  // namespace vantrel::platform
