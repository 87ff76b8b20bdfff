#include "api/browsers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "crypto/generator.hpp"
#include "crypto/root_ca.hpp"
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
constexpr std::array<std::string_view, 6> kChromePaths = {
    "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/opt/google/chrome/google-chrome",
    "/usr/bin/chromium",             "/usr/bin/chromium-browser", "/snap/bin/chromium"};
// comm holds at most 15 characters: "chromium-browser" shows as "chromium-browse".
constexpr std::array<std::string_view, 3> kChromeProcesses = {"chrome", "chromium", "chromium-browse"};

constexpr std::array<std::string_view, 2> kEdgePrograms = {"microsoft-edge-stable", "microsoft-edge"};
constexpr std::array<std::string_view, 3> kEdgePaths = {"/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge",
                                                        "/opt/microsoft/msedge/microsoft-edge"};
constexpr std::array<std::string_view, 1> kEdgeProcesses = {"msedge"};

const BrowserInfo kChrome{"Chrome", "chrome", kChromePrograms, kChromePaths, kChromeProcesses};
const BrowserInfo kEdge{"Edge", "edge", kEdgePrograms, kEdgePaths, kEdgeProcesses};

// An address nothing answers (port 0 under "localhost"), so the component
// updater fetches nothing.
constexpr std::string_view kComponentUpdaterSource = "http://component-updater.vantrel.localhost:0";

constexpr std::string_view kCloseConfirmCode = "close_confirm_required";

std::string not_found_text(BrowserChoice browser) {
  return browser == BrowserChoice::Chrome ? "未找到 Chrome 浏览器。请确保已安装 Google Chrome 或 Chromium。"
                                          : "未找到 Edge 浏览器。请确保已安装 Microsoft Edge。";
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string read_comm(const fs::path& dir) {
  std::ifstream in(dir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void stop_processes(const std::vector<int>& pids, bool force) {
  for (int pid : pids) {
    if (pid > 1) ::kill(pid, force ? SIGKILL : SIGTERM);
  }
}

}  // namespace

const BrowserInfo& browser_info(BrowserChoice browser) { return browser == BrowserChoice::Chrome ? kChrome : kEdge; }

BrowserSystem system_browsers() {
  BrowserSystem system;
  system.start = [](const platform::ProgramLaunch& launch) { return platform::launch_program(launch); };
  system.running = [](BrowserChoice browser) { return running_processes_named(browser_info(browser).process_names); };
  system.stop = stop_processes;
  system.as_root = ::geteuid() == 0;
  return system;
}

std::vector<int> running_processes_named(std::span<const std::string_view> process_names) {
  std::vector<int> pids;
  std::error_code ec;
  const uid_t me = ::getuid();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc{} || ptr != name.data() + name.size() || pid <= 0) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    const std::string comm = read_comm(it->path());
    if (std::find(process_names.begin(), process_names.end(), comm) != process_names.end()) pids.push_back(pid);
  }
  return pids;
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

bool is_browser_running(BrowserChoice browser, const BrowserSystem& system) {
  return system.running && !system.running(browser).empty();
}

CommandResult<void> close_browser_processes(BrowserChoice browser, const BrowserSystem& system) {
  for (bool force : {false, true}) {
    const std::vector<int> pids = system.running(browser);
    if (pids.empty()) return {};
    system.stop(pids, force);
    std::this_thread::sleep_for(system.close_wait);
  }
  if (is_browser_running(browser, system)) {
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
    args = {proxy_switch, "--restore-last-session", "--no-first-run", "--no-default-browser-check"};
    if (switches.no_sandbox) args.emplace_back("--no-sandbox");
    if (url) {
      args.emplace_back("--");
      args.push_back(*url);
    }
    return args;
  }
  if (!user_data_dir) return std::unexpected(std::string("fresh mode requires user data dir"));
  args = {"--user-data-dir=" + user_data_dir->string(),
          proxy_switch,
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-networking",
          "--disable-sync",
          "--disable-features=ChromeWhatsNewUI,SidePanelPinning",
          fmt::format("--component-updater=url-source={}", kComponentUpdaterSource),
          "--check-for-update-interval=31536000",
          // The proxy sees the traffic only over TCP, and no update runs
          // behind the user's page.
          "--disable-component-update",
          "--disable-quic"};
  if (!switches.spki_fingerprint.empty()) {
    args.push_back("--ignore-certificate-errors-spki-list=" + switches.spki_fingerprint);
  }
  if (switches.no_sandbox) args.emplace_back("--no-sandbox");
  args.emplace_back("--");
  args.push_back(url ? *url : std::string(kCheckPageUrl));
  return args;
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
  return home / ".local" / "share" / "Vantrel" / std::string(browser_info(browser).display_name) /
         std::string(profile);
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
      return LaunchResult::failure_with_code(
          fmt::format("检测到已有 {} 进程，需确认关闭后才能接管默认配置", info.display_name),
          std::string(kCloseConfirmCode));
    }
    if (auto closed = close_browser_processes(browser, system); !closed) return std::unexpected(closed.error());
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
