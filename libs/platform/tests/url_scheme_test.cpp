#include "platform/url_scheme.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform_test_support.hpp"

namespace vantrel::platform {
namespace url_scheme_tests {

using testing_support::TempDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(UrlSchemeTest, TheEntryStartsTheExecutableWithTheLink) {
  const auto entry = url_scheme_entry("vantrel", "Vantrel", "/opt/vantrel/bin/vantrel");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nName=Vantrel\nExec=\"/opt/vantrel/bin/vantrel\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/vantrel;\n");
}

// A path is data: whatever it holds stays one quoted argument of the Exec
// line, never a field code, a variable or a second argument.
TEST(UrlSchemeTest, ThePathIsQuotedAsOneArgument) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/home/a b/vantrel", "Exec=\"/home/a b/vantrel\" %u"},
      {"/x/100%/vantrel", "Exec=\"/x/100%%/vantrel\" %u"},
      {"/x/$HOME/`id`/vantrel", "Exec=\"/x/\\\\$HOME/\\\\`id\\\\`/vantrel\" %u"},
      {"/x/\"q\"/vantrel", "Exec=\"/x/\\\\\"q\\\\\"/vantrel\" %u"},
      {"/x/back\\slash", "Exec=\"/x/back\\\\\\\\slash\" %u"},
  };
  for (const Case& c : cases) {
    const auto entry = url_scheme_entry("vantrel", "Vantrel", c.path);
    ASSERT_TRUE(entry) << c.path;
    EXPECT_NE(entry->find(std::string(c.exec) + "\n"), std::string::npos) << c.path << "\n" << *entry;
  }
  EXPECT_FALSE(url_scheme_entry("vantrel", "Vantrel", "/x/new\nline"));
}

TEST(UrlSchemeTest, MimeappsGetsTheHandlerAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"empty file", "", "[Default Applications]\nx-scheme-handler/vantrel=vantrel-handler.desktop\n"},
      {"other groups only", "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/vantrel=vantrel-handler.desktop\n"},
      {"group without the key, another after it",
       "[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\na=b\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/vantrel=vantrel-handler.desktop\n"
       "[Added Associations]\na=b\n"},
      {"an old handler replaced in place",
       "# mine\n[Default Applications]\nx-scheme-handler/vantrel=old.desktop\ntext/html=firefox.desktop\n",
       "# mine\n[Default Applications]\nx-scheme-handler/vantrel=vantrel-handler.desktop\n"
       "text/html=firefox.desktop\n"},
      {"the same key in another group is left", "[Added Associations]\nx-scheme-handler/vantrel=x.desktop\n",
       "[Added Associations]\nx-scheme-handler/vantrel=x.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/vantrel=vantrel-handler.desktop\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_scheme_handler(c.before, "vantrel", "vantrel-handler.desktop"), c.after) << c.name;
    // Registering again changes nothing more.
    EXPECT_EQ(with_scheme_handler(c.after, "vantrel", "vantrel-handler.desktop"), c.after) << c.name;
  }
}

TEST(UrlSchemeTest, RegisterWritesBothFiles) {
  TempDir tmp;
  const UrlSchemeFolders folders{tmp.path() / "share" / "applications", tmp.path() / "config"};
  std::filesystem::create_directories(folders.config);
  std::ofstream(folders.config / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";
  ASSERT_TRUE(register_url_scheme(folders, "vantrel", "Vantrel", "/usr/bin/vantrel"));
  EXPECT_NE(read_all(folders.applications / "vantrel-handler.desktop").find("Exec=\"/usr/bin/vantrel\" %u\n"),
            std::string::npos);
  EXPECT_EQ(read_all(folders.config / "mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/vantrel=vantrel-handler.desktop\n");

  // An unreadable mimeapps.list (here: a folder in its place) is not replaced.
  TempDir other;
  const UrlSchemeFolders blocked{other.path() / "applications", other.path() / "config"};
  std::filesystem::create_directories(blocked.config / "mimeapps.list");
  EXPECT_FALSE(register_url_scheme(blocked, "vantrel", "Vantrel", "/usr/bin/vantrel"));
  EXPECT_TRUE(std::filesystem::is_directory(blocked.config / "mimeapps.list"));
}

}  // namespace url_scheme_tests
}  // namespace vantrel::platform
