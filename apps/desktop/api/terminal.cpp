#include "api/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "api/ca_bundle.hpp"
#include "api/setup_scripts.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/loggable_url.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::launch {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::launch");
  return logger;
}

// Each takes the program and its arguments as separate entries after these
// options (gnome-terminal's and xfce4-terminal's -e would parse one text).
constexpr std::array<std::string_view, 1> kDashE{"-e"};
constexpr std::array<std::string_view, 1> kDashDash{"--"};
constexpr std::array<std::string_view, 1> kDashX{"-x"};
constexpr std::array<TerminalEmulator, 10> kEmulators{{
    {"x-terminal-emulator", kDashE},
    {"gnome-terminal", kDashDash},
    {"konsole", kDashE},
    {"xfce4-terminal", kDashX},
    {"mate-terminal", kDashX},
    {"terminator", kDashX},
    {"alacritty", kDashE},
    {"kitty", {}},
    {"foot", {}},
    {"xterm", kDashE},
}};

constexpr std::array<std::string_view, 2> kNoProxyNames{"NO_PROXY", "no_proxy"};

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
           return upper(a) == upper(b);
         }) != text.end();
}

bool secret_name(std::string_view name) {
  constexpr std::array<std::string_view, 8> kWords{"PASSWORD", "PASSWD", "SECRET",     "TOKEN",
                                                   "KEY",      "AUTH",   "CREDENTIAL", "COOKIE"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return contains_ignoring_case(name, w); });
}

// The path itself when it names an existing regular file (after links).
std::expected<fs::path, std::string> resolve_executable_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return std::unexpected("请选择可执行文件");
  return path;
}

}  // namespace

std::span<const TerminalEmulator> terminal_emulators() { return kEmulators; }

platform::ProgramLaunch proxied_launch(std::string program, std::vector<std::string> args,
                                       std::map<std::string, std::string> env_set) {
  platform::ProgramLaunch launch;
  launch.program = std::move(program);
  launch.args = std::move(args);
  for (std::string_view name : kNoProxyNames) {
    if (!env_set.contains(std::string(name))) launch.env_unset.emplace_back(name);
  }
  launch.env_set = std::move(env_set);
  return launch;
}

utils::Result<int> start_terminal(const std::optional<std::vector<std::string>>& command,
                                  const std::map<std::string, std::string>& env,
                                  std::optional<std::string_view> search_path) {
  // A variable no emulator can be given fails once, before any is tried.
  if (auto checked = platform::launch_environment(proxied_launch({}, {}, env)); !checked) {
    return utils::fail(std::move(checked.error()));
  }
  std::optional<utils::ProxyError> last_failure;
  for (const TerminalEmulator& emulator : kEmulators) {
    const auto path = platform::find_program(emulator.name, search_path);
    if (!path) continue;
    std::vector<std::string> args;
    if (command) {
      args.assign(emulator.run_options.begin(), emulator.run_options.end());
      args.insert(args.end(), command->begin(), command->end());
    }
    auto started = platform::launch_program(proxied_launch(path->string(), std::move(args), env));
    if (started) return started;
    VANTREL_LOG_WARN(log(), "Could not start terminal {}: {}", path->string(), started.error());
    last_failure = std::move(started.error());
  }
  if (last_failure) return utils::fail(std::move(*last_failure));
  std::string names;
  for (const TerminalEmulator& emulator : kEmulators) {
    if (!names.empty()) names += ", ";
    names += emulator.name;
  }
  return utils::fail(utils::ProxyError::io(fmt::format("no terminal emulator found on PATH (looked for {})", names)));
}

std::string loggable_proxy(std::string_view proxy) {
  if (proxy.find("://") != std::string_view::npos) return utils::loggable_url(proxy);
  const auto at = proxy.rfind('@');
  return std::string(at == std::string_view::npos ? proxy : proxy.substr(at + 1));
}

std::string loggable_env(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> shown;
  for (const auto& [name, value] : env) {
    if (secret_name(name)) {
      shown.emplace(name, "***");
    } else if (value.find("://") != std::string::npos) {
      shown.emplace(name, utils::loggable_url(value));
    } else {
      shown.emplace(name, value);
    }
  }
  return utils::debug::to_string(shown);
}

LaunchResult run_launch_terminal(const TerminalParams& params, std::optional<std::string_view> search_path) {
  auto started = start_terminal(std::nullopt, params.env, search_path);
  if (!started) return LaunchResult::failure("启动终端失败: " + started.error().description());
  return LaunchResult::plain_success();
}

std::expected<LaunchResult, std::string> run_launch_electron_app(
    const ElectronAppParams& params, const platform::Folders& folders,
    std::shared_ptr<const crypto::CertificateManager> held) {
  const fs::path requested(params.path_to_application);
  std::error_code ec;
  if (requested.empty() || !fs::exists(fs::status(requested, ec))) return LaunchResult::failure("应用路径不存在");
  auto executable = resolve_executable_path(requested);
  if (!executable) return LaunchResult::failure(std::move(executable.error()));
  // Started by its full path: a bare name must never turn into a PATH search.
  fs::path program = fs::absolute(*executable, ec);
  if (ec) program = *executable;

  auto cert = ensure_root_certificate(folders, std::move(held));
  if (!cert) return std::unexpected(std::move(cert.error()));
  const auto home = folders.home_dir();
  if (!home) return std::unexpected("无法获取用户目录");
  if (auto made = platform::create_private_dirs(setup_dir(*home)); !made) {
    return std::unexpected("写入证书包失败: " + made.error().description());
  }
  const fs::path bundle = ca_bundle_path(*home);
  if (auto written = write_ca_bundle(*cert, bundle); !written) return std::unexpected(std::move(written.error()));

  const std::string proxy_url = "http://" + params.proxy_server;
  std::map<std::string, std::string> env{
      {"HTTP_PROXY", proxy_url},
      {"HTTPS_PROXY", proxy_url},
      {"http_proxy", proxy_url},
      {"https_proxy", proxy_url},
      {"SSL_CERT_FILE", bundle.string()},
      {"NODE_EXTRA_CA_CERTS", cert->string()},
      {"REQUESTS_CA_BUNDLE", bundle.string()},
  };
  auto started = platform::launch_program(
      proxied_launch(program.string(), {"--proxy-server=" + params.proxy_server}, std::move(env)));
  if (!started) return LaunchResult::failure("启动 Electron 应用失败: " + started.error().description());
  return LaunchResult::succeeded("Electron 应用已启动并注入代理参数");
}

utils::Awaitable<CommandResult<LaunchResult>> launch_terminal(TerminalParams params) {
  VANTREL_LOG_INFO(log(), "launch_terminal: env={}", loggable_env(params.env));
  auto job = [params = std::move(params)] { return run_launch_terminal(params); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

utils::Awaitable<CommandResult<LaunchResult>> launch_electron_app(std::shared_ptr<const ProxyState> state,
                                                                  ElectronAppParams params) {
  VANTREL_LOG_INFO(log(), "launch_electron_app: path={}, proxy={}", params.path_to_application,
                   loggable_proxy(params.proxy_server));
  auto job = [params = std::move(params), held = held_certificates(state)] {
    return run_launch_electron_app(params, platform::system_folders(), held);
  };
  co_return co_await utils::spawn_blocking(std::move(job));
}

}  // namespace vantrel::app::api::launch
