#include "platform/private_paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeFolders;
using testing_support::mode_of;
using testing_support::TempDir;
using testing_support::write_file;

class PrivatePathsTest : public testing::Test {
 protected:
  void SetUp() override { folders_.home = dir_.path() / "home"; }
  fs::path home() const { return *folders_.home; }
  AppPaths layout(const fs::path& data) const {
    return AppPaths{data, data / "db" / "vantrel.db", data / "body_cache", data / "vantrel.dat"};
  }
  static void make(const fs::path& p, unsigned mode, bool folder = false) {
    if (folder) {
      fs::create_directories(p);
    } else {
      write_file(p, "x");
    }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }

  TempDir dir_;
  FakeFolders folders_;
};

TEST_F(PrivatePathsTest, TheDataLayoutIsListedWithoutTheHomeFolder) {
  const fs::path data = home() / ".vantrel";
  const auto paths = private_data_paths(layout(data), data / "logs", "vantrel.log", folders_);
  EXPECT_EQ(paths.folders, (std::vector<fs::path>{data, data / "db", data / "body_cache", data / "logs",
                                                  data / "certs"}));
  EXPECT_EQ(paths.files, (std::vector<fs::path>{data / "vantrel.dat", data / "password.key", data / "db/vantrel.db",
                                                data / "db/vantrel.db-wal", data / "db/vantrel.db-shm",
                                                data / "db/vantrel.db-journal"}));
  ASSERT_EQ(paths.file_groups.size(), 1u);
  EXPECT_EQ(paths.file_groups[0].folder, data / "logs");

  // Folders configured outside the data folder (or as the home folder itself)
  // are the user's: only the program's own files in them are made private.
  const auto elsewhere = private_data_paths(layout(home()), dir_.path() / "shared-logs", "vantrel.log", folders_);
  EXPECT_EQ(elsewhere.folders, (std::vector<fs::path>{home() / "db", home() / "body_cache", home() / ".vantrel",
                                                      home() / ".vantrel" / "certs"}));
  EXPECT_EQ(elsewhere.file_groups[0].folder, dir_.path() / "shared-logs");
}

TEST_F(PrivatePathsTest, OnlyWhatOthersCouldOpenIsChanged) {
  const fs::path data = home() / ".vantrel";
  make(data, 0755, true);
  make(data / "db", 0750, true);
  make(data / "body_cache", 0700, true);
  make(data / "logs", 0775, true);
  make(data / "vantrel.dat", 0644);
  make(data / "password.key", 0600);
  make(data / "db" / "vantrel.db", 0664);
  make(data / "db" / "vantrel.db-wal", 0400);  // only its owner: not looser
  make(data / "logs" / "vantrel.log", 0644);
  make(data / "logs" / "vantrel.log.2026-12-01", 0604);
  make(data / "logs" / "notes.txt", 0644);  // not the program's
  // A link to another file is not followed.
  make(dir_.path() / "elsewhere.db", 0644);
  fs::create_symlink(dir_.path() / "elsewhere.db", data / "db" / "vantrel.db-shm");

  const auto changed = make_private(private_data_paths(layout(data), data / "logs", "vantrel.log", folders_));
  std::vector<fs::path> sorted = changed;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<fs::path>{data, data / "db", data / "db/vantrel.db", data / "logs",
                                           data / "logs/vantrel.log", data / "logs/vantrel.log.2026-12-01",
                                           data / "vantrel.dat"}));
  for (const auto& folder : {data, data / "db", data / "body_cache", data / "logs"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const auto& file : {data / "vantrel.dat", data / "password.key", data / "db/vantrel.db",
                           data / "logs/vantrel.log", data / "logs/vantrel.log.2026-12-01"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  EXPECT_EQ(mode_of(data / "db" / "vantrel.db-wal"), 0400u);
  EXPECT_EQ(mode_of(data / "logs" / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(dir_.path() / "elsewhere.db"), 0644u);

  // Once private, nothing is left to change.
  EXPECT_TRUE(make_private(private_data_paths(layout(data), data / "logs", "vantrel.log", folders_)).empty());
}

}  // namespace
}  // namespace vantrel::platform
