// The browser launchers on a system of the test's own: where a browser is
// found, the command line of each mode, the checks of the page address and
// the profile name (nothing is closed or started for a refused call), which
// running processes are the browser being taken over, the close-and-take-over
// of a running browser (with real processes: only the browser's own is asked
// to end, and none is ever killed), and the JSON of the results.
#include "api/browsers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/results.hpp"
#include "crypto/generator.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::api::browsers_test {
namespace {

namespace fs = std::filesystem;
using namespace launch;
using platform::testing_support::Child;
using platform::testing_support::FakeFolders;
using platform::testing_support::read_file;
using platform::testing_support::TempDir;
using platform::testing_support::write_file;

void make_executable(const fs::path& p) {
  write_file(p, "#!/bin/sh\nexit 0\n");
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::string> tail(const std::vector<std::string>& args, std::size_t n) {
  return {args.end() - static_cast<std::ptrdiff_t>(std::min(n, args.size())), args.end()};
}

bool holds(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(BrowserArgs, EachModeEndsWithItsPageAfterTheSeparator) {
  const fs::path dir = "/home/u/.local/share/Vantrel/Chrome/Vantrel";
  const BrowserSwitches spki{"AAAA", false};
  struct Case {
    std::optional<fs::path> dir;
    std::optional<std::string> url;
    bool existing;
    std::vector<std::string> last;
  };
  const std::vector<Case> cases = {
      {dir, std::nullopt, false, {"--ignore-certificate-errors-spki-list=AAAA", "--", std::string(kCheckPageUrl)}},
      {dir, "https://a.test/", false, {"--ignore-certificate-errors-spki-list=AAAA", "--", "https://a.test/"}},
      {std::nullopt, std::nullopt, true, {"--no-first-run", "--no-default-browser-check"}},
      {std::nullopt, "http://a.test/x", true, {"--no-default-browser-check", "--", "http://a.test/x"}},
  };
  for (const Case& c : cases) {
    const auto args = build_browser_args(c.dir, "127.0.0.1:8800", c.url, c.existing, spki);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(tail(*args, c.last.size()), c.last) << c.url.value_or("-") << c.existing;
    // The given page replaces the check page; it is never added to it.
    EXPECT_EQ(std::count_if(args->begin(), args->end(), [](const std::string& a) { return a.starts_with("http"); }),
              c.existing && !c.url ? 0 : 1);
    EXPECT_EQ(holds(*args, "--proxy-server=127.0.0.1:8800"), true);
    // The digest only counts with a profile folder of the launcher's own.
    EXPECT_EQ(holds(*args, "--ignore-certificate-errors-spki-list=AAAA"), !c.existing);
  }
  const auto fresh = build_browser_args(dir, "localhost:8800", std::nullopt, false, spki);
  EXPECT_EQ((std::vector<std::string>(fresh->begin(), fresh->begin() + 10)),
            (std::vector<std::string>{"--user-data-dir=" + dir.string(), "--proxy-server=localhost:8800",
                                      "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                                      "--disable-sync",
                                      "--disable-features=ChromeWhatsNewUI,SidePanelPinning,NetworkTimeServiceQuerying,"
                                      "OptimizationHints",
                                      "--component-updater=url-source=http://component-updater.vantrel.localhost:0",
                                      "--check-for-update-interval=31536000", "--disable-component-update"}));
  const auto existing = build_browser_args(std::nullopt, "localhost:8800", std::nullopt, true, {});
  EXPECT_EQ(*existing,
            (std::vector<std::string>{"--proxy-server=localhost:8800", "--restore-last-session",
                                      "--disable-background-networking", "--disable-sync",
                                      "--disable-features=ChromeWhatsNewUI,SidePanelPinning,NetworkTimeServiceQuerying,"
                                      "OptimizationHints",
                                      "--component-updater=url-source=http://component-updater.vantrel.localhost:0",
                                      "--check-for-update-interval=31536000", "--disable-component-update",
                                      "--no-first-run", "--no-default-browser-check"}));
}

// Sync, background fetches and updates of the browser itself would fill the
// session list with the vendor's requests, in either mode.
TEST(BrowserArgs, EveryLaunchKeepsTheBrowsersOwnTrafficOff) {
  const std::vector<std::string> quiet = {"--disable-background-networking", "--disable-sync",
                                          "--disable-component-update",
                                          "--component-updater=url-source=http://component-updater.vantrel.localhost:0",
                                          "--check-for-update-interval=31536000"};
  for (bool existing : {false, true}) {
    for (const std::optional<std::string>& url :
         {std::optional<std::string>(), std::optional<std::string>("https://a.test/")}) {
      const std::optional<fs::path> dir = existing ? std::nullopt : std::optional<fs::path>("/p");
      const auto args = build_browser_args(dir, "127.0.0.1:8800", url, existing, {"AAAA", false});
      ASSERT_TRUE(args.has_value());
      for (const std::string& sw : quiet) EXPECT_TRUE(holds(*args, sw)) << sw << " existing=" << existing;
      // Account checks are turned away only in a profile of the launcher's own.
      EXPECT_EQ(holds(*args, "--gaia-url=http://accounts.vantrel.localhost:0"), !existing);
      // The browser honours only the last --disable-features: there is one.
      EXPECT_EQ(std::count_if(args->begin(), args->end(),
                              [](const std::string& a) { return a.starts_with("--disable-features="); }),
                1);
      // Every switch comes before the page.
      const auto page = std::find(args->begin(), args->end(), "--");
      for (const std::string& sw : quiet) EXPECT_LT(std::find(args->begin(), args->end(), sw), page) << sw;
    }
  }
}

TEST(BrowserArgs, AProxyAddressOfAnyTextStaysInsideItsOneSwitch) {
  const std::string odd = "127.0.0.1:8800\n--headless -- $(id) 'q\" https://evil.test/";
  for (bool existing : {false, true}) {
    const std::optional<fs::path> dir = existing ? std::nullopt : std::optional<fs::path>("/p");
    const auto args = build_browser_args(dir, odd, "https://a.test/", existing, {});
    ASSERT_TRUE(args.has_value());
    EXPECT_TRUE(holds(*args, "--proxy-server=" + odd));
    EXPECT_FALSE(holds(*args, "--headless"));
    EXPECT_EQ(std::count(args->begin(), args->end(), "--"), 1);
    EXPECT_EQ(tail(*args, 2), (std::vector<std::string>{"--", "https://a.test/"}));
  }
}

TEST(BrowserArgs, FreshModeWithoutAFolderIsAnInternalErrorAndNoSandboxOnlyWhenAsked) {
  EXPECT_EQ(build_browser_args(std::nullopt, "h:1", std::nullopt, false).error(), "fresh mode requires user data dir");
  for (bool existing : {false, true}) {
    const std::optional<fs::path> dir = existing ? std::nullopt : std::optional<fs::path>("/p");
    EXPECT_TRUE(holds(*build_browser_args(dir, "h:1", "https://a.test/", existing, {"", true}), "--no-sandbox"));
    EXPECT_FALSE(holds(*build_browser_args(dir, "h:1", "https://a.test/", existing, {"", false}), "--no-sandbox"));
  }
}

TEST(PageUrl, OnlyHttpAndHttpsAddressesPassInTheirNormalForm) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"https://a.test/?q=1", "https://a.test/?q=1"},
      {"HTTP://A.Test:80/x", "http://a.test/x"},
      // Shell text means nothing in one argument; quotes and blanks are encoded.
      {"https://a.test/$(touch x)", "https://a.test/$(touch%20x)"},
      {"https://a.test/\"q\"'", "https://a.test/%22q%22'"},
  };
  for (const auto& [url, normal] : accepted) EXPECT_EQ(checked_page_url(url).value_or("<refused>"), normal) << url;
  const std::vector<std::string> refused = {"",
                                            "--headless",
                                            "--user-data-dir=/tmp/x",
                                            "javascript:alert(1)",
                                            "file:///etc/passwd",
                                            "chrome://settings",
                                            "about:blank",
                                            "data:text/html,hi",
                                            "a.test",
                                            "\"https://a.test/\"",
                                            "https://a.test/\n--headless",
                                            "https://a.test/\r",
                                            "https://a.test/\tx",
                                            std::string("https://a.test/\0x", 16),
                                            "https://"};
  for (const std::string& url : refused) {
    const auto got = checked_page_url(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_TRUE(got.error().starts_with("无法打开该地址，只支持 http 或 https 网址")) << got.error();
  }
}

TEST(ProfileName, OneFolderNameOnly) {
  for (std::string_view ok : {"Vantrel", "Default", "Profile 1", "..x", "a..b", "$(id)", "--x"}) {
    EXPECT_TRUE(is_valid_profile_name(ok)) << ok;
  }
  using namespace std::string_view_literals;
  for (std::string_view bad : {""sv, "."sv, ".."sv, "../x"sv, "a/b"sv, "/abs"sv, "x/.."sv, "a\0b"sv}) {
    EXPECT_FALSE(is_valid_profile_name(bad)) << bad;
  }
}

class BrowserSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    folders_.home = tmp_.path() / "home";
    fs::create_directories(*folders_.home);
    system_.install_root = tmp_.path() / "root";
    system_.search_path = (tmp_.path() / "bin").string();
    system_.folders = &folders_;
    system_.close_wait = std::chrono::milliseconds(1);
    system_.start = [this](const platform::ProgramLaunch& launch) -> utils::Result<int> {
      started_.push_back(launch);
      if (start_error_) return utils::fail(*start_error_);
      return 4242;
    };
    system_.processes = [this](std::span<const fs::path> executables) {
      std::vector<platform::RunningProcess> out;
      for (const auto& p : running_) {
        if (std::find(executables.begin(), executables.end(), p.executable) != executables.end()) out.push_back(p);
      }
      return out;
    };
    system_.end = [this](std::span<const platform::RunningProcess> processes, std::chrono::milliseconds limit) {
      ends_.push_back({});
      for (const auto& p : processes) ends_.back().push_back(p.pid);
      EXPECT_EQ(limit, system_.close_wait);
      std::vector<std::uint32_t> left;
      if (stubborn_) {
        left = ends_.back();
      } else {
        running_.clear();
      }
      return left;
    };
  }
  // A main process of the browser at `exe` on its default profile.
  static platform::RunningProcess browser_process(std::uint32_t pid, const fs::path& exe,
                                                  std::vector<std::string> switches = {}) {
    std::vector<std::string> args{exe.string()};
    args.insert(args.end(), switches.begin(), switches.end());
    return platform::RunningProcess{.pid = pid, .executable = exe, .args = std::move(args), .working_dir = "/"};
  }
  fs::path installed(const std::string& path) {
    const fs::path p = system_.install_root / fs::path(path).relative_path();
    make_executable(p);
    return p;
  }
  ChromeParams fresh(std::optional<std::string> url = std::nullopt) {
    return ChromeParams{"Vantrel", "127.0.0.1:8800", std::nullopt, std::nullopt, std::move(url)};
  }
  ChromeParams existing(std::optional<bool> confirmed) {
    return ChromeParams{"Default", "127.0.0.1:8800", "existing", confirmed, std::nullopt};
  }

  TempDir tmp_;
  FakeFolders folders_;
  BrowserSystem system_;
  std::vector<platform::ProgramLaunch> started_;
  std::optional<utils::ProxyError> start_error_;
  std::vector<platform::RunningProcess> running_;
  // The ids of each request to end.
  std::vector<std::vector<std::uint32_t>> ends_;
  // Whether the fake browser ignores requests to end.
  bool stubborn_ = false;
};

TEST_F(BrowserSystemTest, PathComesFirstThenTheUsualPathsAndOnlyExecutableFilesCount) {
  EXPECT_EQ(find_browser_executable(BrowserChoice::Chrome, system_), std::nullopt);
  write_file(system_.install_root / "usr/bin/google-chrome", "not executable");
  fs::create_directories(system_.install_root / "usr/bin/google-chrome-stable");
  EXPECT_EQ(find_browser_executable(BrowserChoice::Chrome, system_), std::nullopt);
  const fs::path chromium = installed("/usr/bin/chromium");
  EXPECT_EQ(find_browser_executable(BrowserChoice::Chrome, system_), chromium);
  const fs::path chrome = installed("/opt/google/chrome/google-chrome");
  EXPECT_EQ(find_browser_executable(BrowserChoice::Chrome, system_), chrome);
  const fs::path on_path = tmp_.path() / "bin" / "chromium";
  make_executable(on_path);
  EXPECT_EQ(find_browser_executable(BrowserChoice::Chrome, system_), on_path);
  EXPECT_EQ(find_browser_executable(BrowserChoice::Edge, system_), std::nullopt);
}

TEST_F(BrowserSystemTest, ChromeIsPreferredWhenBothAreInstalled) {
  EXPECT_EQ(browser_availability(system_), (BrowserAvailability{false, false, std::nullopt}));
  EXPECT_EQ(to_ipc_body(browser_availability(system_)), R"({"chrome":false,"edge":false,"preferred":null})");
  installed("/opt/microsoft/msedge/microsoft-edge");
  EXPECT_EQ(browser_availability(system_), (BrowserAvailability{false, true, BrowserChoice::Edge}));
  installed("/snap/bin/chromium");
  EXPECT_EQ(to_ipc_body(browser_availability(system_)), R"({"chrome":true,"edge":true,"preferred":"chrome"})");
}

TEST_F(BrowserSystemTest, AFreshLaunchStartsTheBrowserOnItsOwnProfileTrustingTheRoot) {
  const fs::path chromium = installed("/usr/bin/chromium");
  system_.as_root = false;
  const auto got = launch_browser_with_proxy(BrowserChoice::Chrome, fresh("https://shop.test/cart"), system_);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(to_ipc_body(*got),
            R"({"success":true,"message":null,"error":null,"copyable":null,"code":null,"metadata":null})");
  ASSERT_EQ(started_.size(), 1u);
  const platform::ProgramLaunch& launch = started_.front();
  EXPECT_EQ(launch.program, chromium.string());
  const fs::path profile = *folders_.home / ".local/share/Vantrel/Chrome/Vantrel";
  EXPECT_EQ(launch.args.front(), "--user-data-dir=" + profile.string());
  EXPECT_TRUE(fs::is_directory(profile));
  // The root made for the launch is the one whose digest the browser trusts.
  const auto spki = crypto::calculate_spki_fingerprint(read_file(*folders_.home / ".vantrel/certs/root_ca.crt"));
  ASSERT_TRUE(spki.has_value());
  EXPECT_TRUE(holds(launch.args, "--ignore-certificate-errors-spki-list=" + *spki));
  EXPECT_EQ(tail(launch.args, 2), (std::vector<std::string>{"--", "https://shop.test/cart"}));
  EXPECT_FALSE(holds(launch.args, "--no-sandbox"));
  // The proxy switch decides for every host, whatever this program's own
  // environment says.
  EXPECT_EQ(launch.env_unset, (std::vector<std::string>{"NO_PROXY", "no_proxy"}));
  EXPECT_TRUE(launch.inherit_env);
  EXPECT_TRUE(ends_.empty());
  // Search suggestions, which have no switch, are off in the new profile.
  EXPECT_EQ(read_file(profile / "Default" / "Preferences"), R"({"search":{"suggest_enabled":false}})");

  // Another profile name is another folder; the same name is the same folder.
  ChromeParams other = fresh();
  other.profile = "Work";
  system_.as_root = true;
  ASSERT_TRUE(launch_browser_with_proxy(BrowserChoice::Chrome, other, system_).has_value());
  ASSERT_TRUE(launch_browser_with_proxy(BrowserChoice::Chrome, fresh(), system_).has_value());
  ASSERT_EQ(started_.size(), 3u);
  EXPECT_EQ(started_[1].args.front(),
            "--user-data-dir=" + (*folders_.home / ".local/share/Vantrel/Chrome/Work").string());
  EXPECT_EQ(started_[2].args.front(), started_[0].args.front());
  EXPECT_TRUE(holds(started_[1].args, "--no-sandbox"));
  EXPECT_EQ(tail(started_[2].args, 1), (std::vector<std::string>{std::string(kCheckPageUrl)}));
}

TEST_F(BrowserSystemTest, RefusedArgumentsStartAndCloseNothing) {
  running_ = {browser_process(77, installed("/usr/bin/chromium"))};
  struct Case {
    ChromeParams params;
    std::string error_start;
  };
  const std::string bad_url = "无法打开该地址，只支持 http 或 https 网址: ";
  const std::string bad_profile = "无效的配置名称: ";
  const std::vector<Case> cases = {
      {{"Vantrel", "h:1", std::nullopt, std::nullopt, "--headless"}, bad_url},
      {{"Vantrel", "h:1", std::nullopt, std::nullopt, "file:///etc/shadow"}, bad_url},
      {{"Vantrel", "h:1", std::nullopt, std::nullopt, "https://a.test/\n--remote-debugging-port=9222"}, bad_url},
      {{"Default", "h:1", "existing", true, "javascript:alert(document.cookie)"}, bad_url},
      {{"../../.ssh", "h:1", std::nullopt, std::nullopt, std::nullopt}, bad_profile},
      {{"..", "h:1", "fresh", std::nullopt, std::nullopt}, bad_profile},
      {{"a/b", "h:1", "Existing", true, std::nullopt}, bad_profile},
      {{std::string("x\0y", 3), "h:1", std::nullopt, std::nullopt, std::nullopt}, bad_profile},
  };
  for (const Case& c : cases) {
    const auto got = launch_browser_with_proxy(BrowserChoice::Chrome, c.params, system_);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_FALSE(got->success);
    EXPECT_TRUE(got->error.value_or("").starts_with(c.error_start)) << got->error.value_or("<none>");
    EXPECT_EQ(got->code, std::nullopt);
  }
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(ends_.empty());
  // Nothing was written for them either: not even the root.
  EXPECT_FALSE(fs::exists(*folders_.home / ".vantrel"));
  EXPECT_FALSE(fs::exists(*folders_.home / ".local"));
}

TEST_F(BrowserSystemTest, AMissingBrowserOrAFailedStartIsAnUnsuccessfulResult) {
  auto edge = launch_browser_with_proxy(BrowserChoice::Edge, fresh(), system_);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(to_ipc_body(*edge), R"({"success":false,"message":null,"error":"未找到 Edge 浏览器。请确保已安装 )"
                                R"(Microsoft Edge。","copyable":null,"code":null,"metadata":null})");
  auto chrome = launch_browser_with_proxy(BrowserChoice::Chrome, fresh(), system_);
  EXPECT_EQ(chrome->error, "未找到 Chrome 浏览器。请确保已安装 Google Chrome 或 Chromium。");
  EXPECT_TRUE(started_.empty());

  installed("/usr/bin/chromium");
  start_error_ = utils::ProxyError::io("could not start /usr/bin/chromium: Permission denied");
  chrome = launch_browser_with_proxy(BrowserChoice::Chrome, fresh(), system_);
  ASSERT_TRUE(chrome.has_value());
  EXPECT_EQ(*chrome, LaunchResult::failure("启动 Chrome 失败: could not start /usr/bin/chromium: Permission denied"));
}

TEST_F(BrowserSystemTest, WithoutAHomeTheRootFailsTheCallAndNothingStarts) {
  installed("/usr/bin/chromium");
  folders_.home.reset();
  const auto got = launch_browser_with_proxy(BrowserChoice::Chrome, fresh(), system_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Failed to load Root CA: ")) << got.error();
  EXPECT_TRUE(started_.empty());
}

TEST_F(BrowserSystemTest, ExistingModeTakesOverARunningBrowserOnlyOnceTheUserAgreed) {
  const fs::path chromium = installed("/usr/bin/chromium");
  const std::vector<std::string> takeover = *build_browser_args(std::nullopt, "127.0.0.1:8800", std::nullopt, true);
  // Not running: started at once, whatever the consent says.
  for (std::optional<bool> confirmed : {std::optional<bool>(), std::optional<bool>(false)}) {
    ASSERT_TRUE(launch_browser_with_proxy(BrowserChoice::Chrome, existing(confirmed), system_)->success);
  }
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_.back().args, takeover);
  EXPECT_TRUE(ends_.empty());

  // Running, no consent: the caller is asked to confirm; nothing happens.
  running_ = {browser_process(101, chromium), browser_process(102, chromium)};
  const auto ask = launch_browser_with_proxy(BrowserChoice::Chrome, existing(std::nullopt), system_);
  EXPECT_EQ(to_ipc_body(*ask), R"({"success":false,"message":null,"error":"检测到已有 Chrome 进程，需确认关闭后才能)"
                               R"(接管默认配置","copyable":null,"code":"close_confirm_required","metadata":null})");
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_TRUE(ends_.empty());

  // Consent: asked to end, which it does.
  ASSERT_TRUE(launch_browser_with_proxy(BrowserChoice::Chrome, existing(true), system_)->success);
  EXPECT_EQ(ends_, (std::vector<std::vector<std::uint32_t>>{{101, 102}}));
  EXPECT_EQ(started_.size(), 3u);

  // One that does not end in time holds the user's tabs: it is neither forced
  // nor started again, and the answer says to close it by hand.
  running_ = {browser_process(101, chromium)};
  ends_.clear();
  stubborn_ = true;
  const auto stuck = launch_browser_with_proxy(BrowserChoice::Chrome, existing(true), system_);
  ASSERT_TRUE(stuck.has_value());
  EXPECT_EQ(*stuck, LaunchResult::failure("关闭 Chrome 失败，请手动关闭后重试"));
  EXPECT_EQ(ends_, (std::vector<std::vector<std::uint32_t>>{{101}}));
  EXPECT_EQ(started_.size(), 3u);
}

// Only the browser being taken over counts as running: its own executable (the
// binary its launcher script runs, too), its main process, with a window of
// the user's, on the default profile.
TEST_F(BrowserSystemTest, OnlyTheBrowsersOwnMainProcessOnTheDefaultProfileCountsAsRunning) {
  // Debian's layout: a launcher script that runs the binary.
  const fs::path script = fs::canonical(installed("/usr/bin/chromium"));
  const fs::path binary = fs::canonical(installed("/usr/lib/chromium/chromium"));
  const fs::path config = fs::canonical(tmp_.path()) / "config";
  system_.config_home = config;
  const auto match = browser_process_match(BrowserChoice::Chrome, script, system_);
  EXPECT_EQ(match.executables, (std::vector<fs::path>{script, binary}));
  EXPECT_EQ(match.default_profile_dirs, std::vector<fs::path>{config / "chromium"});

  const fs::path other_chromium = tmp_.path() / "elsewhere" / "chromium";
  running_ = {
      browser_process(1, other_chromium),
      browser_process(2, binary, {"--user-data-dir=/tmp/automation-profile"}),
      browser_process(3, binary, {"--headless=new"}),
      browser_process(4, binary, {"--type=renderer", "--user-data-dir=" + (config / "chromium").string()}),
  };
  EXPECT_FALSE(is_browser_running(BrowserChoice::Chrome, system_));
  ASSERT_TRUE(launch_browser_with_proxy(BrowserChoice::Chrome, existing(true), system_)->success);
  EXPECT_TRUE(ends_.empty());
  EXPECT_EQ(started_.size(), 1u);

  running_.push_back(browser_process(5, binary, {"--user-data-dir=" + (config / "chromium/").string()}));
  running_.push_back(browser_process(6, script));
  const auto found = default_profile_browsers(BrowserChoice::Chrome, system_);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, 5u);
  EXPECT_EQ(found[1].pid, 6u);

  // A build the table does not know: the program found, and the default
  // folder of any build of the browser.
  const fs::path own = fs::canonical(tmp_.path()) / "bin" / "chromium";
  make_executable(own);
  const auto unknown = browser_process_match(BrowserChoice::Chrome, own, system_);
  EXPECT_EQ(unknown.executables, std::vector<fs::path>{own});
  EXPECT_EQ(unknown.default_profile_dirs, (std::vector<fs::path>{config / "google-chrome", config / "chromium"}));
  // Without a configuration folder of its own: the home folder's.
  system_.config_home.reset();
  EXPECT_EQ(browser_process_match(BrowserChoice::Edge, own, system_).default_profile_dirs,
            std::vector<fs::path>{*folders_.home / ".config" / "microsoft-edge"});
}

TEST(RunningBrowsers, TheDefaultProfileIsToldFromTheCommandLine) {
  const std::vector<fs::path> defaults = {"/home/u/.config/google-chrome", "/home/u/.config/chromium"};
  struct Case {
    std::vector<std::string> args;
    std::string working_dir;
    bool is_default;
  };
  const std::string exe = "/opt/google/chrome/chrome";
  const std::vector<Case> cases = {
      {{exe}, "/", true},
      {{exe, "--restore-last-session", "https://a.test/"}, "/", true},
      {{exe, "--user-data-dir=/home/u/.config/google-chrome"}, "/", true},
      {{exe, "--user-data-dir=/home/u/.config/chromium/"}, "/", true},
      {{exe, "-user-data-dir=/home/u/.config/google-chrome/./"}, "/", true},
      {{exe, "--user-data-dir=.config/chromium"}, "/home/u", true},
      {{exe, "--user-data-dir="}, "/", true},
      {{exe, "--user-data-dir=/tmp/x", "--user-data-dir=/home/u/.config/chromium"}, "/", true},
      // A switch after "--" is a page the user asked for.
      {{exe, "--", "--user-data-dir=/tmp/x"}, "/", true},
      {{exe, "--", "--headless"}, "/", true},
      {{exe, "--user-data-dir=/tmp/x"}, "/", false},
      {{exe, "--user-data-dir=/home/u/.config/chromium", "--user-data-dir=/tmp/x"}, "/", false},
      {{exe, "--user-data-dir=/home/u/.config/google-chrome-beta"}, "/", false},
      {{exe, "--user-data-dir=.config/chromium"}, "", false},
      {{exe, "--headless"}, "/", false},
      {{exe, "--headless=new", "--user-data-dir=/home/u/.config/google-chrome"}, "/", false},
      {{exe, "--type=renderer"}, "/", false},
      {{exe, "--type=gpu-process", "--user-data-dir=/home/u/.config/google-chrome"}, "/", false},
      // A helper's rewritten command line: one text.
      {{exe + " --type=zygote --user-data-dir=/home/u/.config/google-chrome"}, "/", false},
      {{}, "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_default_profile_browser(c.args, c.working_dir, defaults), c.is_default)
        << testing::PrintToString(c.args) << " in " << c.working_dir;
  }
}

// Real processes of the test, as a running system shows them: a copy of sleep
// named chromium elsewhere, and copies of a small shell at the binary that the
// launcher's chromium script runs: one on another profile, one headless, one
// on the default profile, and one that stays open when asked to end.
class RunningBrowsersTest : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = fs::canonical(tmp_.path());
    folders_.home = base / "home";
    fs::create_directories(*folders_.home);
    system_.install_root = base / "root";
    system_.search_path = (base / "empty-path").string();
    system_.folders = &folders_;
    system_.close_wait = std::chrono::milliseconds(500);
    system_.start = [this](const platform::ProgramLaunch& launch) -> utils::Result<int> {
      started_.push_back(launch);
      return 4242;
    };
    make_executable(system_.install_root / "usr/bin/chromium");
    binary_ = system_.install_root / "usr/lib/chromium/chromium";
    fs::create_directories(binary_.parent_path());
    fs::copy_file("/bin/sh", binary_);
    fs::permissions(binary_, fs::perms::owner_all);
    renamed_sleep_ = base / "elsewhere" / "chromium";
    fs::create_directories(renamed_sleep_.parent_path());
    fs::copy_file("/bin/sleep", renamed_sleep_);
    fs::permissions(renamed_sleep_, fs::perms::owner_all);
  }
  // The shell at the browser's binary, waiting, with the browser's switches
  // after the script. A deaf one notes each request to end in `asked_` and
  // runs on; once it listens for them it makes `asked_.ready` (deaf_ready()).
  Child browser(const std::vector<std::string>& switches, bool deaf = false) const {
    const std::string wait = "while :; do sleep 0.1; done";
    std::vector<std::string> argv{binary_.string(), "-c",
                                  deaf ? "trap 'echo asked >> \"$0\"' TERM; : > \"$0.ready\"; " + wait : wait,
                                  deaf ? asked_.string() : "chromium"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return Child::spawn(argv);
  }
  // Waits until each of `children` runs the binary (has run exec) and shows
  // its command line. Counting the binary's processes would not do: the
  // shells fork on their way to each `sleep`, and a fork runs the binary
  // until its exec. Nor would the binary alone: the spawn returns, and the
  // exe link names the binary, a moment before the new program's arguments
  // are in place (its command line reads empty until then).
  bool running(std::initializer_list<const Child*> children) const {
    for (int i = 0; i < 400; ++i) {
      bool all = true;
      for (const Child* child : children) {
        const fs::path proc = "/proc/" + std::to_string(child->pid());
        std::error_code ec;
        const fs::path exe = fs::read_symlink(proc / "exe", ec);
        all = all && !ec && exe == binary_ && !read_file(proc / "cmdline").empty();
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A loaded machine may run the deaf shell's first command late: until then
  // a request to end would end it.
  bool deaf_ready() const {
    const fs::path ready = asked_.string() + ".ready";
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(ready)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static ChromeParams takeover(std::optional<bool> confirmed) {
    return ChromeParams{"Default", "127.0.0.1:8800", "existing", confirmed, std::nullopt};
  }

  TempDir tmp_;
  FakeFolders folders_;
  BrowserSystem system_ = system_browsers();
  std::vector<platform::ProgramLaunch> started_;
  fs::path binary_;
  fs::path renamed_sleep_;
  const fs::path asked_ = tmp_.path() / "asked";
};

TEST_F(RunningBrowsersTest, OnlyTheBrowserOnTheDefaultProfileIsAskedToEndAndNoneIsKilled) {
  Child sleeper = Child::spawn({renamed_sleep_.string(), "300"});
  Child other_profile = browser({"--user-data-dir=" + (tmp_.path() / "automation").string()});
  Child headless = browser({"--headless=new"});
  ASSERT_TRUE(sleeper.started() && other_profile.started() && headless.started());
  ASSERT_TRUE(running({&other_profile, &headless}));

  // None of them is the browser being taken over: no question, nothing closed.
  const auto first = launch_browser_with_proxy(BrowserChoice::Chrome, takeover(std::nullopt), system_);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->code, std::nullopt) << "only processes of other programs run";
  EXPECT_TRUE(first->success);
  EXPECT_EQ(started_.size(), 1u);

  Child user_browser = browser({"--restore-last-session"});
  ASSERT_TRUE(user_browser.started());
  ASSERT_TRUE(running({&user_browser}));
  const auto ask = launch_browser_with_proxy(BrowserChoice::Chrome, takeover(std::nullopt), system_);
  ASSERT_TRUE(ask.has_value());
  // Asserted: a browser never asked to end would be waited for below for ever.
  ASSERT_EQ(ask->code, std::optional<std::string>("close_confirm_required"));
  const auto taken = launch_browser_with_proxy(BrowserChoice::Chrome, takeover(true), system_);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  ASSERT_TRUE(taken->success);
  EXPECT_EQ(started_.size(), 2u);
  const int status = user_browser.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The others were never signalled: still running, and ended by the test.
  for (Child* c : {&sleeper, &other_profile, &headless}) {
    EXPECT_TRUE(platform::is_process_alive(c->pid()));
    EXPECT_EQ(c->kill_and_reap(), SIGKILL);
  }
}

TEST_F(RunningBrowsersTest, ABrowserThatDoesNotEndInTimeIsLeftRunningAndTheAnswerSaysSo) {
  Child deaf = browser({}, true);
  ASSERT_TRUE(deaf.started());
  ASSERT_TRUE(deaf_ready());
  ASSERT_TRUE(running({&deaf}));
  const auto got = launch_browser_with_proxy(BrowserChoice::Chrome, takeover(true), system_);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, LaunchResult::failure("关闭 Chrome 失败，请手动关闭后重试"));
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(platform::is_process_alive(deaf.pid()));
  EXPECT_EQ(read_file(asked_), "asked\n");
  EXPECT_EQ(deaf.kill_and_reap(), SIGKILL);
}

TEST(BrowserPreferences, SearchSuggestionsAreTurnedOffAndTheRestIsKept) {
  TempDir tmp;
  const fs::path file = tmp.path() / "Default" / "Preferences";
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;  // none: left as it was
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"search":{"suggest_enabled":false}})"},
      {R"({"browser":{"x":1},"search":{"suggest_enabled":true,"y":"é"},"z":[1]})",
       R"({"browser":{"x":1},"search":{"suggest_enabled":false,"y":"é"},"z":[1]})"},
      {R"({"browser":{"x":1}})", R"({"browser":{"x":1},"search":{"suggest_enabled":false}})"},
      {R"({"search":{"suggest_enabled":false},"a":1})", std::nullopt},
      {R"({"search":"odd"})", std::nullopt},
      {"{not json", std::nullopt},
      {"[1,2]", std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp.path() / "Default");
    if (c.before) write_file(file, *c.before);
    quiet_profile_preferences(tmp.path());
    EXPECT_EQ(read_file(file), c.after.value_or(c.before.value_or(""))) << c.before.value_or("<none>");
  }
}

TEST(LaunchResultForms, EachFormWritesSixKeysInOrder) {
  json::Value metadata = json::Value::object();
  metadata["zeta"] = 1;
  metadata["alpha"] = "a";
  const std::vector<std::pair<LaunchResult, std::string>> cases = {
      {LaunchResult::failure("boom"),
       R"({"success":false,"message":null,"error":"boom","copyable":null,"code":null,"metadata":null})"},
      {LaunchResult::failure_with_code("ask", "close_confirm_required"),
       R"({"success":false,"message":null,"error":"ask","copyable":null,"code":"close_confirm_required","metadata":null})"},
      {LaunchResult::plain_success(),
       R"({"success":true,"message":null,"error":null,"copyable":null,"code":null,"metadata":null})"},
      {LaunchResult::succeeded("ok"),
       R"({"success":true,"message":"ok","error":null,"copyable":null,"code":null,"metadata":null})"},
      {LaunchResult::instructions("do this"),
       R"({"success":true,"message":"do this","error":null,"copyable":true,"code":null,"metadata":null})"},
      {LaunchResult::with_metadata("m", metadata),
       R"({"success":true,"message":"m","error":null,"copyable":true,"code":null,"metadata":{"zeta":1,"alpha":"a"}})"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(to_ipc_body(result), text);
}

}  // namespace
}  // namespace vantrel::app::api::browsers_test
