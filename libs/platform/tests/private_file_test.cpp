#include "platform/private_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "platform_test_support.hpp"

namespace vantrel::platform {
namespace {

using testing_support::mode_of;
using testing_support::TempDir;

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(PrivateFileTest, CreatesTheFilePrivateInAPrivateFolder) {
  TempDir tmp;
  const auto file = tmp.path() / "data" / "nested" / "vantrel.dat";
  ASSERT_TRUE(write_private_file(file, "{\"a\":1}"));
  EXPECT_EQ(contents(file), "{\"a\":1}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file.parent_path().parent_path()), 0700u);
  // No temporary file stays beside it.
  EXPECT_EQ(entries_in(file.parent_path()), 1u);
}

TEST(PrivateFileTest, ReplacesAWidelyReadableFileWithAPrivateOne) {
  TempDir tmp;
  const auto file = tmp.path() / "vantrel.dat";
  {
    std::ofstream(file) << "old content that is longer than the new one";
  }
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_private_file(file, "new"));
  EXPECT_EQ(contents(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(write_private_file(file, ""));
  EXPECT_EQ(contents(file), "");
  EXPECT_EQ(entries_in(tmp.path()), 1u);
}

// The status handed back is the written file's own, so a caller can tell it
// from a file another writer puts there afterwards.
TEST(PrivateFileTest, TellsTheStatusOfTheFileItWrote) {
  TempDir tmp;
  const auto file = tmp.path() / "vantrel.dat";
  struct stat mine{};
  ASSERT_TRUE(write_private_file(file, "mine", &mine));
  struct stat now{};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  EXPECT_EQ(mine.st_ino, now.st_ino);
  EXPECT_EQ(mine.st_size, 4);
  EXPECT_EQ(mine.st_mtim.tv_sec, now.st_mtim.tv_sec);
  EXPECT_EQ(mine.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
  ASSERT_TRUE(write_private_file(file, "other"));
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  EXPECT_NE(mine.st_ino, now.st_ino);
}

TEST(PrivateFileTest, AFailedWriteLeavesTheTargetAsItWas) {
  TempDir tmp;
  // The target is a folder: the rename fails, the folder stays, nothing is left over.
  const auto target = tmp.path() / "taken";
  std::filesystem::create_directory(target);
  std::ofstream(target / "inside") << "x";
  EXPECT_FALSE(write_private_file(target, "new"));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(contents(target / "inside"), "x");
  EXPECT_EQ(entries_in(tmp.path()), 1u);
  // A folder that cannot be made: a file stands where it should be.
  std::ofstream(tmp.path() / "file") << "y";
  EXPECT_FALSE(write_private_file(tmp.path() / "file" / "vantrel.dat", "new"));
  EXPECT_EQ(contents(tmp.path() / "file"), "y");
}

}  // namespace
}  // namespace vantrel::platform
