#include "platform/dirs.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform_test_support.hpp"
#include "utils/io_error.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

TEST(FoldersTest, HomeFromEnvironmentThenPasswordDatabase) {
  {
    ScopedEnv home("HOME", "/home/somebody");
    EXPECT_EQ(system_folders().home_dir(), fs::path("/home/somebody"));
  }
  ScopedEnv no_home("HOME", std::nullopt);
  const auto fallback = system_folders().home_dir();
  ASSERT_TRUE(fallback.has_value()) << "the password database knows the user";
  EXPECT_TRUE(fallback->is_absolute());
}

TEST(FoldersTest, ExecutableIsThisTestBinary) {
  const auto exe = system_folders().executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::exists(*exe));
}

TEST(FoldersTest, CacheDirFollowsXdgThenHome) {
  ScopedEnv home("HOME", "/home/somebody");
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/u");
    EXPECT_EQ(system_folders().local_cache_dir(), fs::path("/var/cache/u"));
  }
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    ScopedEnv set("XDG_CACHE_HOME", xdg);
    EXPECT_EQ(system_folders().local_cache_dir(), fs::path("/home/somebody/.cache"));
  }
}

TEST(PrivateDirsTest, CreatesMissingParentsPrivately) {
  testing_support::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path deep = tmp.path() / "a" / "b" / "c/";
  ASSERT_TRUE(create_private_dirs(deep).has_value());
  for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b", tmp.path() / "a" / "b" / "c"}) {
    EXPECT_EQ(testing_support::mode_of(p), 0700u) << p;
  }
  EXPECT_TRUE(create_private_dirs(deep).has_value());
  EXPECT_TRUE(create_private_dirs("").has_value());

  testing_support::write_file(tmp.path() / "f", "x");
  EXPECT_EQ(create_private_dirs(tmp.path() / "f").error(), utils::errno_error(EEXIST));
  EXPECT_EQ(create_private_dirs(tmp.path() / "f" / "g").error(), utils::errno_error(ENOTDIR));
}

TEST(Utf8Test, Validation) {
  for (std::string_view ok : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
  for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\xe2\x82", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(EnvTextTest, OnlySetAndValidUnicode) {
  {
    ScopedEnv set("VANTREL_TEST_VAR", "value");
    EXPECT_EQ(env_text("VANTREL_TEST_VAR"), "value");
  }
  {
    ScopedEnv bad("VANTREL_TEST_VAR", std::string("\xff"));
    EXPECT_EQ(env_text("VANTREL_TEST_VAR"), std::nullopt);
  }
  ScopedEnv unset("VANTREL_TEST_VAR", std::nullopt);
  EXPECT_EQ(env_text("VANTREL_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::platform
