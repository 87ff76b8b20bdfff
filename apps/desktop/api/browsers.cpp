#include "api/browsers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crypto/generator.hpp"
#include "crypto/root_ca.hpp"
#include "platform/env.hpp"
#include "platform/private_file.hpp"
#include "platform/text_file.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/url.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::launch {

namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::launch");
  return logger;
}

// Chromium itself is offered as Chrome: its texts name both.
constexpr std::array<std::string_view, 4> kChromePrograms = {"google-chrome-stable", "google-chrome", "chromium",
                                                             "chromium-browser"};
constexpr std::array<std::string_view, 6> kChromePaths = {"/usr/bin/google-chrome-stable",    "/usr/bin/google-chrome",
                                                          "/opt/google/chrome/google-chrome", "/usr/bin/chromium",
                                                          "/usr/bin/chromium-browser",        "/snap/bin/chromium"};
constexpr std::array<BrowserBuild, 3> kChromeBuilds = {{
    {"/opt/google/chrome/google-chrome", "/opt/google/chrome/chrome", "google-chrome"},
    {"/usr/bin/chromium", "/usr/lib/chromium/chromium", "chromium"},
    {"/usr/bin/chromium-browser", "/usr/lib/chromium-browser/chromium-browser", "chromium"},
}};

constexpr std::array<std::string_view, 2> kEdgePrograms = {"microsoft-edge-stable", "microsoft-edge"};
constexpr std::array<std::string_view, 3> kEdgePaths = {"/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge",
                                                        "/opt/microsoft/msedge/microsoft-edge"};
constexpr std::array<BrowserBuild, 1> kEdgeBuilds = {{
    {"/opt/microsoft/msedge/microsoft-edge", "/opt/microsoft/msedge/msedge", "microsoft-edge"},
}};

const BrowserInfo kChrome{"Chrome", "chrome", kChromePrograms, kChromePaths, kChromeBuilds};
const BrowserInfo kEdge{"Edge", "edge", kEdgePrograms, kEdgePaths, kEdgeBuilds};

constexpr std::string_view kCloseConfirmCode = "close_confirm_required";

// The browser's own traffic kept off the proxy's session list in both modes:
// background fetches, sync, the What's New page, the network time query, the
// optimization hints, component and browser updates.
constexpr std::array<std::string_view, 4> kQuietSwitches = {
    "--disable-background-networking",
    "--disable-sync",
    "--disable-features=ChromeWhatsNewUI,SidePanelPinning,NetworkTimeServiceQuerying,OptimizationHints",
    // An address nothing answers (port 0 under "localhost"), so the
    // component updater fetches nothing.
    "--component-updater=url-source=http://component-updater.vantrel.localhost:0",
};
constexpr std::string_view kNoAccountsSwitch = "--gaia-url=http://accounts.vantrel.localhost:0";
constexpr std::array<std::string_view, 2> kNoUpdateSwitches = {"--check-for-update-interval=31536000",
                                                               "--disable-component-update"};

std::string not_found_text(BrowserChoice browser) {
  return browser == BrowserChoice::Chrome ? "未找到 Chrome 浏览器。请确保已安装 Google Chrome 或 Chromium。"
                                          : "未找到 Edge 浏览器。请确保已安装 Microsoft Edge。";
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The path compared as the kernel shows paths: absolute, links resolved, no
// trailing separator.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = p.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

void add_unique(std::vector<fs::path>& paths, fs::path p) {
  if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
}

// A Chromium switch: "--name" or "-name", with "=value" or none.
struct Switch {
  std::string_view name;
  std::optional<std::string_view> value;
};
std::optional<Switch> as_switch(std::string_view arg) {
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-")) {
    arg.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  if (arg.empty()) return std::nullopt;
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return Switch{arg, std::nullopt};
  return Switch{arg.substr(0, eq), arg.substr(eq + 1)};
}

}  // namespace

const BrowserInfo& browser_info(BrowserChoice browser) { return browser == BrowserChoice::Chrome ? kChrome : kEdge; }

BrowserSystem system_browsers() {
  BrowserSystem system;
  system.start = [](const platform::ProgramLaunch& launch) { return platform::launch_program(launch); };
  system.processes = [](std::span<const fs::path> executables) { return platform::processes_running(executables); };
  system.end = [](std::span<const platform::RunningProcess> processes, std::chrono::milliseconds limit) {
    return platform::end_gracefully(processes, limit);
  };
  system.as_root = ::geteuid() == 0;
  // The browsers' own rule for their configuration folder.
  if (auto xdg = platform::env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) system.config_home = *xdg;
  return system;
}

std::optional<fs::path> find_browser_executable(BrowserChoice browser, const BrowserSystem& system) {
  const BrowserInfo& info = browser_info(browser);
  for (std::string_view program : info.program_names) {
    if (auto found = platform::find_program(program, system.search_path)) return found;
  }
  for (std::string_view path : info.install_paths) {
    fs::path candidate = system.install_root / fs::path(path).relative_path();
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_browser_installed(BrowserChoice browser, const BrowserSystem& system) {
  return find_browser_executable(browser, system).has_value();
}

BrowserProcessMatch browser_process_match(BrowserChoice browser, const fs::path& executable,
                                          const BrowserSystem& system) {
  BrowserProcessMatch match;
  const fs::path found = comparable(executable);
  match.executables.push_back(found);
  std::optional<fs::path> config = system.config_home;
  if (!config) {
    if (auto home = system.folders->home_dir()) config = *home / ".config";
  }
  const BrowserBuild* known = nullptr;
  for (const BrowserBuild& build : browser_info(browser).builds) {
    const fs::path launcher = comparable(system.install_root / fs::path(build.launcher).relative_path());
    const fs::path binary = comparable(system.install_root / fs::path(build.binary).relative_path());
    if (found == launcher || found == binary) {
      add_unique(match.executables, binary);
      known = &build;
      break;
    }
  }
  if (config) {
    for (const BrowserBuild& build : browser_info(browser).builds) {
      if (known == nullptr || known == &build)
        add_unique(match.default_profile_dirs, comparable(*config / build.profile_folder));
    }
  }
  return match;
}

bool is_default_profile_browser(std::span<const std::string> args, const fs::path& working_dir,
                                std::span<const fs::path> default_profile_dirs) {
  if (args.empty()) return false;
  // Helpers rewrite their command line into one line (the process title).
  if (args.front().find(" --type=") != std::string::npos) return false;
  std::optional<std::string_view> user_data_dir;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    const auto sw = as_switch(args[i]);
    if (!sw) continue;
    if (sw->name == "type" || sw->name == "headless") return false;
    // The last one counts, as in the browser.
    if (sw->name == "user-data-dir") user_data_dir = sw->value.value_or("");
  }
  if (!user_data_dir || user_data_dir->empty()) return true;
  fs::path dir(*user_data_dir);
  if (dir.is_relative()) {
    if (working_dir.empty()) return false;
    dir = working_dir / dir;
  }
  const fs::path named = comparable(dir);
  return std::find(default_profile_dirs.begin(), default_profile_dirs.end(), named) != default_profile_dirs.end();
}

std::vector<platform::RunningProcess> default_profile_browsers(BrowserChoice browser, const BrowserSystem& system) {
  if (!system.processes) return {};
  const auto executable = find_browser_executable(browser, system);
  if (!executable) return {};
  const BrowserProcessMatch match = browser_process_match(browser, *executable, system);
  std::vector<platform::RunningProcess> found = system.processes(match.executables);
  std::erase_if(found, [&](const platform::RunningProcess& p) {
    return !is_default_profile_browser(p.args, p.working_dir, match.default_profile_dirs);
  });
  return found;
}

bool is_browser_running(BrowserChoice browser, const BrowserSystem& system) {
  return !default_profile_browsers(browser, system).empty();
}

CommandResult<void> close_browser_processes(BrowserChoice browser, const BrowserSystem& system) {
  const auto running = default_profile_browsers(browser, system);
  if (running.empty()) return {};
  const std::vector<std::uint32_t> left = system.end(running, system.close_wait);
  if (!left.empty()) {
    VANTREL_LOG_WARN(log(), "{} did not end within {} ms of being asked (pids {})", browser_info(browser).log_name,
                     system.close_wait.count(), fmt::join(left, ", "));
    return std::unexpected(fmt::format("关闭 {} 失败，请手动关闭后重试", browser_info(browser).display_name));
  }
  return {};
}

BrowserAvailability browser_availability(const BrowserSystem& system) {
  BrowserAvailability out;
  out.chrome = is_browser_installed(BrowserChoice::Chrome, system);
  out.edge = is_browser_installed(BrowserChoice::Edge, system);
  if (out.chrome) {
    out.preferred = BrowserChoice::Chrome;
  } else if (out.edge) {
    out.preferred = BrowserChoice::Edge;
  }
  return out;
}

CommandResult<std::vector<std::string>> build_browser_args(const std::optional<fs::path>& user_data_dir,
                                                           std::string_view proxy_server,
                                                           const std::optional<std::string>& url, bool existing_mode,
                                                           const BrowserSwitches& switches) {
  std::vector<std::string> args;
  const std::string proxy_switch = fmt::format("--proxy-server={}", proxy_server);
  if (existing_mode) {
    args = {proxy_switch, "--restore-last-session"};
    args.insert(args.end(), kQuietSwitches.begin(), kQuietSwitches.end());
    args.insert(args.end(), kNoUpdateSwitches.begin(), kNoUpdateSwitches.end());
    args.emplace_back("--no-first-run");
    args.emplace_back("--no-default-browser-check");
    if (switches.no_sandbox) args.emplace_back("--no-sandbox");
    if (url) {
      args.emplace_back("--");
      args.push_back(*url);
    }
    return args;
  }
  if (!user_data_dir) return std::unexpected(std::string("fresh mode requires user data dir"));
  args = {"--user-data-dir=" + user_data_dir->string(), proxy_switch, "--no-first-run", "--no-default-browser-check"};
  args.insert(args.end(), kQuietSwitches.begin(), kQuietSwitches.end());
  args.insert(args.end(), kNoUpdateSwitches.begin(), kNoUpdateSwitches.end());
  // A profile of the launcher's own is signed in to nothing: the account
  // checks the browser makes at each start go to an address nothing answers.
  // The user's own profile keeps its accounts.
  args.emplace_back(kNoAccountsSwitch);
  // The proxy sees the traffic only over TCP.
  args.emplace_back("--disable-quic");
  if (!switches.spki_fingerprint.empty()) {
    args.push_back("--ignore-certificate-errors-spki-list=" + switches.spki_fingerprint);
  }
  if (switches.no_sandbox) args.emplace_back("--no-sandbox");
  args.emplace_back("--");
  args.push_back(url ? *url : std::string(kCheckPageUrl));
  return args;
}

void quiet_profile_preferences(const fs::path& user_data_dir) {
  const fs::path file = user_data_dir / "Default" / "Preferences";
  utils::json::Value prefs = utils::json::Value::object();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    auto text = platform::read_text_file(file);
    if (!text) return;
    prefs = utils::json::Value::parse(*text, nullptr, false);
    if (!prefs.is_object()) return;
  }
  auto& search = prefs["search"];
  if (search.is_null()) search = utils::json::Value::object();
  if (!search.is_object()) return;
  const auto suggest = search.find("suggest_enabled");
  if (suggest != search.end() && *suggest == false) return;
  search["suggest_enabled"] = false;
  if (auto made = platform::create_private_dirs(file.parent_path()); !made) return;
  if (auto written = platform::write_private_file(file, prefs.dump()); !written) {
    VANTREL_LOG_WARN(log(), "Could not turn search suggestions off in {}: {}", file.string(), written.error());
  }
}

std::expected<std::string, std::string> checked_page_url(std::string_view url) {
  const bool has_control = std::any_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  auto parsed = utils::Url::parse(url);
  if (has_control || !parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return std::unexpected(fmt::format("无法打开该地址，只支持 http 或 https 网址: {}", url));
  }
  return std::move(*parsed).take_href();
}

bool is_valid_profile_name(std::string_view profile) {
  return !profile.empty() && profile != "." && profile != ".." && profile.find('/') == std::string_view::npos &&
         profile.find('\0') == std::string_view::npos;
}

fs::path browser_profile_dir(BrowserChoice browser, std::string_view profile, const fs::path& home) {
  return home / ".local" / "share" / "Vantrel" / std::string(browser_info(browser).display_name) / std::string(profile);
}

CommandResult<LaunchResult> launch_browser_with_proxy(BrowserChoice browser, const ChromeParams& params,
                                                      const BrowserSystem& system) {
  const BrowserInfo& info = browser_info(browser);
  VANTREL_LOG_INFO(log(), "launch_{}: profile={}, proxy={}", info.log_name, params.profile, params.proxy_server);
  const bool existing = params.mode == "existing";

  // What the caller sent is checked before anything is closed or started.
  std::optional<std::string> url;
  if (params.url) {
    auto checked = checked_page_url(*params.url);
    if (!checked) return LaunchResult::failure(std::move(checked.error()));
    url = std::move(*checked);
  }
  if (!existing && !is_valid_profile_name(params.profile)) {
    return LaunchResult::failure(fmt::format("无效的配置名称: {}", params.profile));
  }

  if (existing && is_browser_running(browser, system)) {
    if (params.close_confirmed != true) {
      return LaunchResult::failure_with_code(fmt::format("检测到已有 {} 进程，需确认关闭后才能接管默认配置",
                                                         info.display_name),
                                             std::string(kCloseConfirmCode));
    }
    // A browser still open holds the profile: a start now would only open a
    // window in it, without the proxy.
    if (auto closed = close_browser_processes(browser, system); !closed) {
      return LaunchResult::failure(std::move(closed.error()));
    }
  }

  auto root = crypto::load_or_generate_root_ca(*system.folders);
  if (!root) return std::unexpected("Failed to load Root CA: " + root.error().to_string());
  auto spki = crypto::calculate_spki_fingerprint(root->cert_pem);
  if (!spki) return std::unexpected("Failed to calculate SPKI fingerprint: " + spki.error().to_string());

  const auto executable = find_browser_executable(browser, system);
  if (!executable) return LaunchResult::failure(not_found_text(browser));

  std::optional<fs::path> profile_dir;
  if (!existing) {
    // The root's load above already needed the home folder.
    const auto home = system.folders->home_dir();
    if (!home) return std::unexpected(std::string("Could not determine home directory"));
    profile_dir = browser_profile_dir(browser, params.profile, *home);
  }
  BrowserSwitches switches;
  switches.spki_fingerprint = *spki;
  switches.no_sandbox = system.as_root;
  auto args = build_browser_args(profile_dir, params.proxy_server, url, existing, switches);
  if (!args) return std::unexpected(std::move(args.error()));

  if (profile_dir) {
    // A folder that cannot be made is the browser's to report.
    (void)platform::create_private_dirs(*profile_dir);
    quiet_profile_preferences(*profile_dir);
  }

  platform::ProgramLaunch launch;
  launch.program = executable->string();
  launch.args = std::move(*args);
  // This program sets both to "*" for itself; the browser must use its proxy
  // switch for every host.
  launch.env_unset = {"NO_PROXY", "no_proxy"};
  auto started = system.start(launch);
  if (!started) {
    return LaunchResult::failure(fmt::format("启动 {} 失败: {}", info.display_name, started.error().description()));
  }
  return LaunchResult::plain_success();
}

utils::Awaitable<CommandResult<BrowserAvailability>> get_available_browsers() {
  auto job = [] { return CommandResult<BrowserAvailability>(browser_availability(system_browsers())); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

utils::Awaitable<CommandResult<LaunchResult>> launch_chrome(ChromeParams params) {
  auto job = [params = std::move(params)] {
    return launch_browser_with_proxy(BrowserChoice::Chrome, params, system_browsers());
  };
  co_return co_await utils::spawn_blocking(std::move(job));
}

utils::Awaitable<CommandResult<LaunchResult>> launch_edge(ChromeParams params) {
  auto job = [params = std::move(params)] {
    return launch_browser_with_proxy(BrowserChoice::Edge, params, system_browsers());
  };
  co_return co_await utils::spawn_blocking(std::move(job));
}

}  // namespace vantrel::app::api::launch
