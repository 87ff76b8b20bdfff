// The site-icon cache: how inputs become a favicon URL and a cache key, which
// content types are kept, which addresses a fetch may reach, the cooldown of a
// failed site, the cache folder's files, and the command against origins of
// our own on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "api/favicon.hpp"
#include "platform/process_icons.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "support/origin_server.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::favicon_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using favicon::FailureCooldowns;
using favicon::FaviconTarget;
using favicon::FetchedFavicon;
using platform::testing_support::TempDir;

class CacheFolders final : public platform::Folders {
 public:
  explicit CacheFolders(std::optional<fs::path> cache) : cache_(std::move(cache)) {}
  std::optional<fs::path> home_dir() const override { return std::nullopt; }
  std::optional<fs::path> executable_path() const override { return std::nullopt; }
  std::optional<fs::path> local_cache_dir() const override { return cache_; }

 private:
  std::optional<fs::path> cache_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FaviconTargetTest, OneSiteOneKeyAndOneFaviconUrl) {
  const std::string example = platform::md5_hex("example.com");
  struct Case {
    std::string input;
    std::optional<FaviconTarget> target;
  };
  const std::vector<Case> cases = {
      {"  Example.COM ", FaviconTarget{"https://example.com/favicon.ico", example}},
      {"https://example.com/a/b?q=1#top", FaviconTarget{"https://example.com/favicon.ico", example}},
      {"https://example.com:443/", FaviconTarget{"https://example.com/favicon.ico", example}},
      {"http://example.com:8080/x?y", FaviconTarget{"http://example.com:8080/favicon.ico",
                                                    platform::md5_hex("example.com:8080")}},
      {"example.com:8443", FaviconTarget{"https://example.com:8443/favicon.ico", platform::md5_hex("example.com:8443")}},
      {"[::1]:8443", FaviconTarget{"https://[::1]:8443/favicon.ico", platform::md5_hex("[::1]:8443")}},
      {"bücher.example", FaviconTarget{"https://xn--bcher-kva.example/favicon.ico",
                                       platform::md5_hex("xn--bcher-kva.example")}},
      {"ftp://example.com/", std::nullopt},
      {"https://", std::nullopt},
      {"   ", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"exa mple.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(favicon::normalize_favicon_target(c.input), c.target) << c.input;
  EXPECT_EQ(example, "5ababd603b22780302dd8d83498e5172");
}

TEST(FaviconContentTypeTest, RasterImagesOnly) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> cases = {
      {std::nullopt, "ico"},
      {"", "ico"},
      {"image/x-icon", "ico"},
      {"application/octet-stream", "ico"},
      {"IMAGE/PNG; charset=binary", "png"},
      {" image/jpeg ", "jpg"},
      {"image/jpg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/avif", "avif"},
      {"image/image/x-Tiff", "xtiff"},
      {"image/heic+zip", "heic"},
      {"image/+++", "ico"},
      {"image/svg+xml", std::nullopt},
      {"image/svg", std::nullopt},
      {"image/foo+xml", std::nullopt},
      {"text/html", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const auto& [type, extension] : cases) {
    EXPECT_EQ(favicon::favicon_extension_for_content_type(type), extension) << type.value_or("(none)");
  }
}

TEST(FaviconAddressTest, OnlyPublicAddressesAreReached) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"93.184.216.34", true},   {"8.8.8.8", true},          {"2606:4700::1111", true},
      {"127.0.0.1", false},      {"127.255.0.9", false},     {"10.1.2.3", false},
      {"172.16.0.1", false},     {"172.31.255.255", false},  {"172.32.0.1", true},
      {"192.168.1.1", false},    {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},        {"224.0.0.1", false},       {"255.255.255.255", false},
      {"::1", false},            {"::", false},              {"fe80::1", false},
      {"fd00::1", false},        {"ff02::1", false},         {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:93.184.216.34", true}, {"64:ff9b::a00:1", false},
  };
  for (const auto& [text, expected] : cases) {
    sockaddr_storage storage{};
    if (text.find(':') == std::string::npos) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
    }
    EXPECT_EQ(favicon::is_public_address(reinterpret_cast<const sockaddr*>(&storage)), expected) << text;
  }
}

TEST(FaviconCooldownTest, AFailedSiteRestsForTenMinutes) {
  FailureCooldowns cooldowns;
  const auto t0 = FailureCooldowns::Clock::now();
  EXPECT_FALSE(cooldowns.suppressed("a", t0));
  cooldowns.record_failure("a", t0);
  EXPECT_TRUE(cooldowns.suppressed("a", t0 + 599s));
  EXPECT_FALSE(cooldowns.suppressed("b", t0 + 1s));
  EXPECT_FALSE(cooldowns.suppressed("a", t0 + 600s));
  cooldowns.record_failure("a", t0);
  cooldowns.clear("a");
  EXPECT_FALSE(cooldowns.suppressed("a", t0 + 1s));
}

TEST(FaviconStoreTest, OneFilePerKeyAndTemporaryFilesAreNoEntries) {
  TempDir dir;
  const std::string key(32, 'a');
  const std::string other(32, 'b');
  std::ofstream(dir.path() / (key + ".4242.tmp")) << "half written";
  std::ofstream(dir.path() / (other + ".png")) << "other site";
  fs::create_directory(dir.path() / (key + ".dir"));
  EXPECT_EQ(favicon::find_cached_favicon(dir.path(), key).value(), std::nullopt);

  const auto png = favicon::store_cached_favicon(dir.path(), key, FetchedFavicon{"PNG", "png"});
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(*png, dir.path() / (key + ".png"));
  EXPECT_EQ(favicon::find_cached_favicon(dir.path(), key).value(), std::optional<fs::path>(*png));

  const auto ico = favicon::store_cached_favicon(dir.path(), key, FetchedFavicon{"ICO", "ico"});
  ASSERT_TRUE(ico) << ico.error();
  EXPECT_EQ(read_all(*ico), "ICO");
  EXPECT_EQ(file_names(dir.path()),
            (std::vector<std::string>{key + ".4242.tmp", key + ".dir", key + ".ico", other + ".png"}));

  TempDir gone;
  const fs::path missing = gone.path() / "missing";
  const auto unreadable = favicon::find_cached_favicon(missing, key);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Failed to read domain favicon cache directory '" + missing.string() +
                                    "': No such file or directory (os error 2)");
}

TEST(FaviconCacheDirTest, ResolvedAndCreatedOrAClearError) {
  const auto unknown = favicon::favicon_cache_dir(CacheFolders(std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Failed to resolve cache directory");

  TempDir root;
  const auto made = favicon::favicon_cache_dir(CacheFolders(root.path() / "cache"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, root.path() / "cache" / "vantrel" / "domain-favicons");
  EXPECT_TRUE(fs::is_directory(*made));

  std::ofstream(root.path() / "file") << "not a folder";
  const auto blocked = favicon::favicon_cache_dir(CacheFolders(root.path() / "file"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create domain favicon cache directory '" +
                                 (root.path() / "file" / "vantrel" / "domain-favicons").string() +
                                 "': Not a directory (os error 20)");
}

// The command against loopback origins, each site an origin of its own.
class DomainFaviconTest : public testing::Test {
 protected:
  DomainFaviconTest() { env_.cooldowns = &cooldowns_; }

  // Lets the fetch reach the origins on these ports of 127.0.0.1 only.
  void allow(std::vector<std::uint16_t> ports) {
    env_.fetch.connect_allowed = [ports](const sockaddr* address) {
      if (address->sa_family != AF_INET) return false;
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
      return std::find(ports.begin(), ports.end(), ntohs(v4->sin_port)) != ports.end();
    };
  }
  CommandResult<std::optional<std::string>> call(std::string input) {
    return utils::block_on(runtime_, favicon::get_domain_favicon_with(std::move(input), env_));
  }
  static std::string site(const test::OriginServer& origin) { return "http://127.0.0.1:" + std::to_string(origin.port()); }
  fs::path cache_dir() const { return cache_.path() / "vantrel" / "domain-favicons"; }

  TempDir cache_;
  CacheFolders folders_{cache_.path()};
  FailureCooldowns cooldowns_;
  favicon::FaviconEnvironment env_{&folders_, &cooldowns_, {}};
  utils::Runtime runtime_{utils::RuntimeOptions{1, 2}};
};

TEST_F(DomainFaviconTest, FetchesOnceThenServesTheFileWithoutAsking) {
  test::OriginServer origin;
  allow({origin.port()});
  origin.add_fixed("/favicon.ico", {200, "OK", {{"Content-Type", "image/png"}}, "PNG"});
  const auto first = call(site(origin) + "/some/page?q=1#f");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  const std::string key = platform::md5_hex("127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(**first, (cache_dir() / (key + ".png")).string());
  EXPECT_EQ(read_all(**first), "PNG");
  ASSERT_EQ(origin.request_heads().size(), 1u);
  EXPECT_TRUE(origin.request_heads()[0].starts_with("GET /favicon.ico HTTP/1.1\r\n")) << origin.request_heads()[0];

  // The site now serves another icon; the stored one stays, for the same site
  // written as a bare host too, and after a restart (fresh cooldowns).
  origin.add_fixed("/favicon.ico", {200, "OK", {{"Content-Type", "image/gif"}}, "GIF"});
  EXPECT_EQ(call("  127.0.0.1:" + std::to_string(origin.port()) + " ").value(), *first);
  FailureCooldowns fresh;
  env_.cooldowns = &fresh;
  EXPECT_EQ(call(site(origin)).value(), *first);
  EXPECT_EQ(origin.request_heads().size(), 1u);
}

TEST_F(DomainFaviconTest, KeepsTheEdgeCasesThatAreIcons) {
  const std::string gzip_icon("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xf3\x74\xf6\xf7\x03\x00\x6f\xc4\x01\x53\x04\x00\x00\x00", 24);
  struct Case {
    std::string name;
    test::FixedResponse response;
    std::string stored;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"largest", {200, "OK", {{"Content-Type", "image/x-icon"}}, std::string(favicon::kMaxFaviconBytes, 'i')},
       std::string(favicon::kMaxFaviconBytes, 'i'), "ico"},
      {"no content type", {200, "OK", {}, "ICO"}, "ICO", "ico"},
      {"gzip", {200, "OK", {{"Content-Type", "image/png"}, {"Content-Encoding", "gzip"}}, gzip_icon}, "ICON", "png"},
  };
  for (const auto& c : cases) {
    test::OriginServer origin;
    allow({origin.port()});
    origin.add_fixed("/favicon.ico", c.response);
    const auto got = call(site(origin));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_TRUE(*got) << c.name;
    EXPECT_TRUE(got->value().ends_with("." + c.extension)) << c.name << ": " << **got;
    EXPECT_EQ(read_all(**got), c.stored) << c.name;
  }

  // Five redirects are followed.
  test::OriginServer origin;
  allow({origin.port()});
  origin.add_fixed("/favicon.ico", {302, "Found", {{"Location", "/r1"}}, ""});
  for (int i = 1; i < 5; ++i) {
    origin.add_fixed("/r" + std::to_string(i), {302, "Found", {{"Location", "/r" + std::to_string(i + 1)}}, ""});
  }
  origin.add_fixed("/r5", {200, "OK", {{"Content-Type", "image/webp"}}, "WEBP"});
  const auto redirected = call(site(origin));
  ASSERT_TRUE(redirected && *redirected);
  EXPECT_EQ(read_all(**redirected), "WEBP");
}

TEST_F(DomainFaviconTest, ASiteWithoutAnIconGetsNullAndIsNotAskedAgain) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, test::FixedResponse>> routes;
  };
  std::vector<std::pair<std::string, test::FixedResponse>> long_chain;
  for (int i = 0; i < 6; ++i) {
    long_chain.push_back({i == 0 ? "/favicon.ico" : "/r" + std::to_string(i),
                          {302, "Found", {{"Location", "/r" + std::to_string(i + 1)}}, ""}});
  }
  long_chain.push_back({"/r6", {200, "OK", {{"Content-Type", "image/png"}}, "PNG"}});
  const std::vector<Case> cases = {
      {"404", {{"/favicon.ico", {404, "Not Found", {{"Content-Type", "image/png"}}, "PNG"}}}},
      {"html", {{"/favicon.ico", {200, "OK", {{"Content-Type", "text/html"}}, "<html></html>"}}}},
      {"svg", {{"/favicon.ico", {200, "OK", {{"Content-Type", "image/svg+xml"}}, "<svg/>"}}}},
      {"empty", {{"/favicon.ico", {200, "OK", {{"Content-Type", "image/png"}}, ""}}}},
      {"too large",
       {{"/favicon.ico", {200, "OK", {{"Content-Type", "image/png"}}, std::string(favicon::kMaxFaviconBytes + 1, 'p')}}}},
      {"six redirects", long_chain},
  };
  for (const auto& c : cases) {
    test::OriginServer origin;
    allow({origin.port()});
    for (const auto& [path, response] : c.routes) origin.add_fixed(path, response);
    const auto got = call(site(origin));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, std::nullopt) << c.name;
    const std::size_t asked = origin.request_heads().size();
    EXPECT_GE(asked, 1u) << c.name;
    EXPECT_EQ(call(site(origin)).value(), std::nullopt) << c.name;
    EXPECT_EQ(origin.request_heads().size(), asked) << c.name;
  }
  EXPECT_TRUE(file_names(cache_dir()).empty());
}

TEST_F(DomainFaviconTest, NeverReachesAPrivateAddressNotEvenAfterARedirect) {
  test::OriginServer loopback;
  loopback.add_fixed("/favicon.ico", {200, "OK", {{"Content-Type", "image/png"}}, "PNG"});
  // The command's own rule: public addresses only.
  const auto direct = call(site(loopback));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, std::nullopt);
  EXPECT_EQ(loopback.connection_count(), 0u);

  // A site that may be reached redirects to one that may not.
  test::OriginServer entry;
  entry.add_fixed("/favicon.ico", {302, "Found", {{"Location", site(loopback) + "/favicon.ico"}}, ""});
  allow({entry.port()});
  const auto redirected = call(site(entry));
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(*redirected, std::nullopt);
  EXPECT_EQ(entry.request_heads().size(), 1u);
  EXPECT_EQ(loopback.connection_count(), 0u);
}

TEST_F(DomainFaviconTest, UnusableInputTouchesNothing) {
  for (const char* input : {"", "   ", "ftp://example.com/", "https://", "javascript:alert(1)"}) {
    EXPECT_EQ(call(input).value(), std::nullopt) << input;
  }
  EXPECT_FALSE(fs::exists(cache_.path() / "vantrel"));
}

TEST(DomainFaviconShutdownTest, AStoppingRuntimeEndsAPendingFetchAtOnce) {
  std::promise<void> request_in;
  std::once_flag once;
  test::OriginServer origin;
  origin.add_late("/favicon.ico", "late", 20s);
  TempDir cache;
  CacheFolders folders(cache.path());
  FailureCooldowns cooldowns;
  favicon::FaviconEnvironment env{&folders, &cooldowns, {}};
  env.fetch.connect_allowed = [&](const sockaddr*) {
    std::call_once(once, [&] { request_in.set_value(); });
    return true;
  };
  Clock::time_point stopping;
  {
    utils::Runtime runtime{utils::RuntimeOptions{1, 2}};
    const std::string site = "http://127.0.0.1:" + std::to_string(origin.port());
    auto call = [site, env]() -> asio::awaitable<void> { (void)co_await favicon::get_domain_favicon_with(site, env); };
    asio::co_spawn(runtime.executor(), call(), asio::detached);
    ASSERT_EQ(request_in.get_future().wait_for(5s), std::future_status::ready);
    stopping = Clock::now();
  }
  EXPECT_LT(Clock::now() - stopping, 2s);
}

}  // namespace
}  // namespace vantrel::app::api::favicon_test
