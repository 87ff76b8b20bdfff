#include "rules/rule_paths.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel::rules {
namespace {

namespace fs = std::filesystem;
using Query = std::unordered_map<std::string, std::string>;

TEST(RequestContextFromUrlTest, Fields) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* path;
    Query query;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"https://H:443/a b?x=1&x=2&y=%41", "https", "h", "/a%20b", {{"x", "2"}, {"y", "A"}}, std::nullopt},
      {"HTTP://h.test:8080", "http", "h.test", "/", {}, 8080},
      {"http://[::1]:80/p#frag", "http", "[::1]", "/p", {}, std::nullopt},
      {"https://h/./a/../b?", "https", "h", "/b", {}, std::nullopt},
      // Form decoding: "+" is a blank, escapes decoded ("%2B" stays a plus), empty pieces skipped,
      // a piece without "=" has an empty value, bytes that are not UTF-8 become U+FFFD.
      {"http://h/s?a+b=c%20d&&flag&=v&p=%2B1&bad=%FF&%zz=1",
       "http",
       "h",
       "/s",
       {{"a b", "c d"}, {"flag", ""}, {"", "v"}, {"p", "+1"}, {"bad", "\xEF\xBF\xBD"}, {"%zz", "1"}},
       std::nullopt},
      {"ws://h:81/", "ws", "h", "/", {}, 81},
      {"mailto:someone@h.test", "mailto", "", "someone@h.test", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = request_context_from_url(c.url);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->scheme, c.scheme);
    EXPECT_EQ(request->host, c.host);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->query, c.query);
    EXPECT_EQ(request->port, c.port);
    EXPECT_EQ(request->method, "GET");
    EXPECT_TRUE(request->headers.empty());
  }
}

TEST(RequestContextFromUrlTest, TextThatIsNotAUrl) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"example.com/x", "Invalid HTTP request: Failed to parse URL: relative URL without a base"},
      {"http://", "Invalid HTTP request: Failed to parse URL: empty host"},
      {"http://h:99999/", "Invalid HTTP request: Failed to parse URL: invalid port number"},
      {"", "Invalid HTTP request: Failed to parse URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto request = request_context_from_url(c.url);
    ASSERT_FALSE(request) << c.url;
    EXPECT_EQ(request.error().kind(), utils::ProxyError::Kind::InvalidHttpRequest);
    EXPECT_EQ(request.error().to_string(), c.message);
  }
}

TEST(JoinTargetPathTest, Cases) {
  struct Case {
    const char* base;
    std::vector<std::string> segments;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/api/", {"users", "42"}, "https://h/api/users/42"},
      {"https://h", {"a"}, "https://h/a"},
      {"backend", {"x"}, "backend/x"},
      {"backend//", {"x"}, "backend/x"},
      {"https://h/api?k=1", {"v"}, "https://h/api/v?k=1"},
      {"https://h/api//#f", {"v"}, "https://h/api/v#f"},
      {"https://h/api", {}, "https://h/api"},
      {"https://h/api", {""}, "https://h/api"},
      {"https://h/api", {"", ""}, "https://h/api"},  // "/" alone: nothing left once the leading "/" go
      {"https://h/api", {"/", "x"}, "https://h/api/x"},
      // The URL parser escapes what a path cannot hold.
      {"https://h/", {"a b", "c?d#e"}, "https://h/a%20b/c%3Fd%23e"},
      {"https://h/", {"\xC3\xA9"}, "https://h/%C3%A9"},
      {"not a url/", {}, "not a url/"},
      // A scheme with an opaque path ("localhost:8080" reads so) takes the segments on that path.
      {"localhost:8080", {"x"}, "localhost:8080/x"},
      {"urn:a?q", {"b?c"}, "urn:a/b%3Fc?q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_target_path(c.base, c.segments), c.expected) << c.base;
  }
}

TEST(CheckLocalPathSafetyTest, Cases) {
  struct Case {
    const char* base;
    const char* request_path;
    std::vector<std::string> segments;
    const char* expected;  // the joined path, or the error's display text
  };
  const std::string parent = "Invalid HTTP request: 非法路径: 包含上级目录";
  const std::string nul = "Invalid HTTP request: 非法路径: 包含空字符";
  const Case cases[] = {
      {"/srv/site", "/a/../b", {}, parent.c_str()},
      {"/srv/site", "/docs/a.html", {}, "/srv/site/docs/a.html"},
      {"/srv/site", "/", {}, "/srv/site"},
      {"/srv/site", "", {}, "/srv/site"},
      {"/srv/site/", "//a", {}, "/srv/site/a"},
      {"/srv/site", "/..", {}, parent.c_str()},
      {"/srv/site", "/a/..", {}, parent.c_str()},
      {"/srv/site", "/a/../", {}, parent.c_str()},
      {"/srv/site", "/a//../b", {}, parent.c_str()},
      // Segments stand in for the request path when given.
      {"/srv/site", "/ignored/../x", {"a", "b.txt"}, "/srv/site/a/b.txt"},
      {"/srv/site", "/x", {"..", "etc"}, parent.c_str()},
      {"/srv/site", "/x", {"a/..", "b"}, parent.c_str()},
      {"/srv/site", "/x", {""}, "/srv/site"},
      // Only a whole ".." component leaves the folder; these are names.
      {"/srv/site", "/./a/...", {}, "/srv/site/./a/..."},
      {"/srv/site", "/..a/b..", {}, "/srv/site/..a/b.."},
      // Decoded once, then checked: an encoded ".." or "/" is caught.
      {"/srv/site", "/%2e%2e/x", {}, parent.c_str()},
      {"/srv/site", "/a%2f..%2F..", {}, parent.c_str()},
      {"/srv/site", "/x", {"a%2F%2e%2E", "b"}, parent.c_str()},
      {"/srv/site", "/a%20b%23c%3Fd%25e%26f", {}, "/srv/site/a b#c?d%e&f"},
      {"/srv/site", "/%2541", {}, "/srv/site/%41"},
      {"/srv/site", "/100%", {}, "/srv/site/100%"},
      {"/srv/site", "/%zz", {}, "/srv/site/%zz"},
      {"/srv/site", "/a\\..\\b", {}, "/srv/site/a\\..\\b"},  // no separator on Linux
      {"/srv/site", "/C:/Windows/x", {}, "/srv/site/C:/Windows/x"},
      {"", "/a", {}, "a"},
      {"/srv/site", "/\xFF", {}, "/srv/site/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto joined = check_local_path_safety(c.base, c.request_path, c.segments);
    EXPECT_EQ(joined ? *joined : joined.error().to_string(), c.expected) << c.request_path;
    if (!joined) {
      EXPECT_EQ(joined.error().kind(), utils::ProxyError::Kind::InvalidHttpRequest);
    }
  }
  // A NUL in the request path or in a segment is refused, never cut short.
  using namespace std::string_literals;
  for (const auto& [path, segments] : {std::pair{"/a\0b"s, std::vector<std::string>{}},
                                       std::pair{"/x"s, std::vector<std::string>{"a\0"s, "b"}},
                                       std::pair{"/a%00b"s, std::vector<std::string>{}}}) {
    auto joined = check_local_path_safety("/srv/site", path, segments);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().to_string(), nul);
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-rule-paths-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p) << text;
}

// The map-local reader's order: the text check, then resolution on the file system.
class ResolveLocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path() / "site";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(base_ / "sub");
    fs::create_directories(outside_);
    write_file(base_ / "index.html", "in");
    write_file(base_ / "sub" / "page.html", "in");
    write_file(outside_ / "secret.txt", "out");
    fs::create_symlink(outside_ / "secret.txt", base_ / "leak.txt");
    fs::create_symlink(outside_, base_ / "leak_dir");
    fs::create_symlink("../outside/secret.txt", base_ / "relative_leak.txt");
    fs::create_symlink(base_ / "sub" / "page.html", base_ / "alias.html");
    fs::create_symlink("sub", base_ / "alias_dir");
    fs::create_symlink(base_, tmp_.path() / "site_link");
  }

  // "ok <path relative to the resolved base>" or the error's display text.
  std::string serve(const fs::path& base, std::string_view request_path) {
    auto joined = check_local_path_safety(base.string(), request_path, {});
    if (!joined) return joined.error().to_string();
    auto resolved = resolve_local_path_within(base, *joined);
    if (!resolved) return resolved.error().to_string();
    return "ok " + resolved->lexically_relative(base_).string();
  }

  TempDir tmp_;
  fs::path base_;
  fs::path outside_;
};

TEST_F(ResolveLocalPathTest, LinksMayNotLeaveTheMappedDirectory) {
  const std::string outside = "Invalid HTTP request: 非法路径: 指向映射目录之外";
  struct Case {
    const char* request_path;
    std::string expected;
  };
  const Case cases[] = {
      {"/index.html", "ok index.html"},
      {"/", "ok ."},
      {"/sub/page.html", "ok sub/page.html"},
      {"/missing.html", "ok missing.html"},  // not there yet: the reader reports it missing
      {"/sub/missing/deeper.html", "ok sub/missing/deeper.html"},
      {"/alias.html", "ok sub/page.html"},
      {"/alias_dir/page.html", "ok sub/page.html"},
      {"/leak.txt", outside},
      {"/relative_leak.txt", outside},
      {"/leak_dir", outside},
      {"/leak_dir/secret.txt", outside},
      {"/leak_dir/missing.txt", outside},
      {"/sub/../../outside/secret.txt", "Invalid HTTP request: 非法路径: 包含上级目录"},
      {"/leak_dir/../site/index.html", "Invalid HTTP request: 非法路径: 包含上级目录"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(base_, c.request_path), c.expected) << c.request_path;
  }
}

TEST_F(ResolveLocalPathTest, MappedDirectoryReachedThroughALink) {
  // The base is resolved as well, so a mapped folder that is itself a link works.
  EXPECT_EQ(serve(tmp_.path() / "site_link", "/sub/page.html"), "ok sub/page.html");
  EXPECT_EQ(serve(tmp_.path() / "site_link", "/leak.txt"), "Invalid HTTP request: 非法路径: 指向映射目录之外");
}

TEST_F(ResolveLocalPathTest, FileSystemErrorsAreReported) {
  fs::create_symlink("loop_b", base_ / "loop_a");
  fs::create_symlink("loop_a", base_ / "loop_b");
  auto resolved = resolve_local_path_within(base_, base_ / "loop_a" / "x");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), utils::ProxyError::Kind::Io);
}

}  // namespace
}  // namespace vantrel::rules
