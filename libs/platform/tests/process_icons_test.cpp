#include "platform/process_icons.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform_test_support.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeFolders;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Only the signature is checked; the rest stands in for the image.
std::string png(const std::string& tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + tag; }

TEST(Md5Hex, KnownDigests) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(md5_hex(input), digest) << input;
}

// A desktop tree: <root>/home (user data), <root>/share (system data),
// <root>/pixmaps, <root>/bin on PATH holding the executable.
class IconTree : public ::testing::Test {
 protected:
  void SetUp() override {
    search_.data_dirs = {root() / "home", root() / "share"};
    search_.pixmap_dirs = {root() / "pixmaps"};
    search_.path_dirs = {root() / "empty-bin", root() / "bin"};
    write_file(exe_, "#!/bin/sh\n");
    folders_.cache = root() / "cache";
  }
  const fs::path& root() const { return dir_.path(); }
  void entry(const std::string& data, const std::string& file, const std::string& text) {
    write_file(root() / data / "applications" / file, text);
  }
  fs::path theme_icon(const std::string& data, const std::string& size, const std::string& name,
                      const std::string& content) {
    auto p = root() / data / "icons" / "hicolor" / size / "apps" / name;
    write_file(p, content);
    return p;
  }

  TempDir dir_;
  IconSearchPaths search_;
  FakeFolders folders_;
  fs::path exe_ = dir_.path() / "bin" / "myprog";
};

TEST_F(IconTree, ChoosesTheEntryAndIcon) {
  struct Case {
    const char* what;
    std::string desktop;                 // the [Desktop Entry] body
    std::optional<std::string> expected;  // the icon chosen, relative to the tree
  };
  const std::string sized = "Icon=myprog\n";
  const Case cases[] = {
      {"absolute Exec", "Exec=" + exe_.string() + " %U\n" + sized, "share/icons/hicolor/256x256/apps/myprog.png"},
      {"bare Exec through PATH", "Exec=myprog --new-window\n" + sized, "share/icons/hicolor/256x256/apps/myprog.png"},
      {"quoted Exec", "Exec=\"" + exe_.string() + "\" -x\n" + sized, "share/icons/hicolor/256x256/apps/myprog.png"},
      {"TryExec", "TryExec=" + exe_.string() + "\nExec=env A=1 myprog\n" + sized,
       "share/icons/hicolor/256x256/apps/myprog.png"},
      {"same file name elsewhere", "Exec=/opt/other/myprog\n" + sized, "share/icons/hicolor/256x256/apps/myprog.png"},
      {"theme name with extension", "Exec=myprog\nIcon=myprog.png\n", "share/icons/hicolor/256x256/apps/myprog.png"},
      {"absolute PNG icon", "Exec=myprog\nIcon=" + (root() / "art" / "logo.png").string() + "\n", "art/logo.png"},
      {"absolute SVG icon", "Exec=myprog\nIcon=" + (root() / "art" / "logo.svg").string() + "\n", std::nullopt},
      {"absolute file that is no PNG", "Exec=myprog\nIcon=" + (root() / "art" / "fake.png").string() + "\n",
       std::nullopt},
      {"SVG-only theme icon", "Exec=myprog\nIcon=vector\n", std::nullopt},
      {"pixmaps fallback", "Exec=myprog\nIcon=pixonly\n", "pixmaps/pixonly.png"},
      {"other program", "Exec=otherprog\n" + sized, std::nullopt},
      {"no Icon key", "Exec=myprog\n", std::nullopt},
      {"keys of another group", "Exec=otherprog\n[Desktop Action New]\nExec=myprog\nIcon=myprog\n", std::nullopt},
  };
  theme_icon("share", "48x48", "myprog.png", png("48"));
  theme_icon("share", "256x256", "myprog.png", png("256"));
  theme_icon("share", "512x512", "myprog.png", png("512"));
  theme_icon("share", "scalable", "myprog.png", png("scalable"));
  theme_icon("share", "scalable", "vector.svg", "<svg/>");
  write_file(root() / "pixmaps" / "pixonly.png", png("pix"));
  write_file(root() / "art" / "logo.png", png("logo"));
  write_file(root() / "art" / "logo.svg", "<svg/>");
  write_file(root() / "art" / "fake.png", "GIF89a");

  for (const auto& c : cases) {
    fs::remove_all(root() / "share" / "applications");
    entry("share", "app.desktop", "[Desktop Entry]\nType=Application\n" + c.desktop);
    const auto found = find_icon_source(exe_, search_);
    if (c.expected) {
      EXPECT_EQ(found, root() / *c.expected) << c.what;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.what;
    }
  }
}

TEST_F(IconTree, SizePreferenceAndFolderOrder) {
  // Nothing up to 256: the smallest above it.
  theme_icon("share", "512x512", "myprog.png", png("512"));
  const auto big = theme_icon("share", "1024x1024", "myprog.png", png("1024"));
  fs::remove(root() / "share" / "icons" / "hicolor" / "512x512" / "apps" / "myprog.png");
  entry("share", "app.desktop", "[Desktop Entry]\nExec=myprog\nIcon=myprog\n");
  EXPECT_EQ(find_icon_source(exe_, search_), big);

  // The same size in the user's folder wins over the system's.
  theme_icon("share", "64x64", "myprog.png", png("sys64"));
  const auto user64 = theme_icon("home", "64x64", "myprog.png", png("user64"));
  EXPECT_EQ(find_icon_source(exe_, search_), user64);

  // A broken largest candidate gives way to the next one.
  theme_icon("share", "128x128", "myprog.png", "not a png");
  EXPECT_EQ(find_icon_source(exe_, search_), user64);
}

TEST_F(IconTree, AnExactEntryBeatsOneThatOnlySharesTheFileName) {
  write_file(root() / "art" / "wrong.png", png("wrong"));
  write_file(root() / "art" / "right.png", png("right"));
  entry("home", "a-lookalike.desktop",
        "[Desktop Entry]\nExec=/opt/other/myprog\nIcon=" + (root() / "art" / "wrong.png").string() + "\n");
  entry("share", "z-real.desktop",
        "[Desktop Entry]\nExec=" + exe_.string() + "\nIcon=" + (root() / "art" / "right.png").string() + "\n");
  EXPECT_EQ(find_icon_source(exe_, search_), root() / "art" / "right.png");
}

TEST_F(IconTree, CachesByDigestAndReusesTheFile) {
  const auto source = theme_icon("share", "48x48", "myprog.png", png("first"));
  entry("share", "app.desktop", "[Desktop Entry]\nExec=myprog\nIcon=myprog\n");

  const auto cached = icon_for_executable(exe_, folders_, search_);
  const auto expected = root() / "cache" / "vantrel" / "icons" / (md5_hex(exe_.native()) + ".png");
  ASSERT_EQ(cached, expected);
  EXPECT_EQ(read_file(expected), png("first"));
  EXPECT_EQ(mode_of(expected), 0600u);
  EXPECT_EQ(mode_of(root() / "cache" / "vantrel"), 0700u);
  EXPECT_EQ(mode_of(root() / "cache" / "vantrel" / "icons"), 0700u);

  // An existing file is served as it is, even after the source changed.
  write_file(source, png("second"));
  EXPECT_EQ(icon_for_executable(exe_, folders_, search_), expected);
  EXPECT_EQ(read_file(expected), png("first"));

  // A file the user deleted is written again.
  fs::remove(expected);
  EXPECT_EQ(icon_for_executable(exe_, folders_, search_), expected);
  EXPECT_EQ(read_file(expected), png("second"));

  // Only the icon is left in the folder: no temporary files.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(expected.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(IconTree, SameFileNameInTwoFoldersGivesTwoCacheFiles) {
  const auto other = root() / "opt" / "myprog";
  write_file(other, "#!/bin/sh\n");
  theme_icon("share", "48x48", "myprog.png", png("mine"));
  write_file(root() / "art" / "other.png", png("other"));
  entry("share", "mine.desktop", "[Desktop Entry]\nExec=" + exe_.string() + "\nIcon=myprog\n");
  entry("share", "other.desktop",
        "[Desktop Entry]\nExec=" + other.string() + "\nIcon=" + (root() / "art" / "other.png").string() + "\n");

  const auto a = icon_for_executable(exe_, folders_, search_);
  const auto b = icon_for_executable(other, folders_, search_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_file(*a), png("mine"));
  EXPECT_EQ(read_file(*b), png("other"));
}

TEST_F(IconTree, NoIconWritesNothing) {
  theme_icon("share", "scalable", "myprog.svg", "<svg/>");
  entry("share", "app.desktop", "[Desktop Entry]\nExec=myprog\nIcon=myprog\n");
  EXPECT_EQ(icon_for_executable(exe_, folders_, search_), std::nullopt);
  EXPECT_TRUE(fs::is_empty(root() / "cache" / "vantrel" / "icons"));

  FakeFolders no_cache;
  theme_icon("share", "48x48", "myprog.png", png("x"));
  EXPECT_EQ(icon_for_executable(exe_, no_cache, search_), std::nullopt);
}

TEST(IconSearchPaths, FromTheEnvironment) {
  FakeFolders folders;
  folders.home = "/home/u";
  {
    ScopedEnv home("XDG_DATA_HOME", "/data/home");
    ScopedEnv dirs("XDG_DATA_DIRS", "/a:relative::/b");
    ScopedEnv path("PATH", "/usr/bin:bin:/bin");
    const auto s = IconSearchPaths::from_environment(folders);
    EXPECT_EQ(s.data_dirs, (std::vector<fs::path>{"/data/home", "/a", "/b"}));
    EXPECT_EQ(s.path_dirs, (std::vector<fs::path>{"/usr/bin", "/bin"}));
    EXPECT_EQ(s.pixmap_dirs, (std::vector<fs::path>{"/usr/share/pixmaps"}));
  }
  {
    ScopedEnv home("XDG_DATA_HOME", "relative");
    ScopedEnv dirs("XDG_DATA_DIRS", std::nullopt);
    const auto s = IconSearchPaths::from_environment(folders);
    EXPECT_EQ(s.data_dirs, (std::vector<fs::path>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
  }
}

}  // namespace
}  // namespace vantrel::platform
