#include "api/setup_scripts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "api/ca_bundle.hpp"
#include "api/terminal.hpp"
#include "crypto/root_ca.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"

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

// The separator of PATH-like lists (PYTHONPATH, RUBYLIB) on this system.
constexpr char kPathListSeparator = ':';

// Inside sh's double quotes only these four keep a meaning.
std::string posix_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// PowerShell's escape character is the backquote; besides '"' it takes the
// typographic double quotes U+201C, U+201D and U+201E for quotes too.
std::string powershell_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '`' || c == '$' || c == '"') {
      out.push_back('`');
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x9C && third <= 0x9E) out.push_back('`');
    }
    out.push_back(c);
  }
  return out;
}

// One word of NODE_OPTIONS, which Node splits at blanks and reads double
// quotes (with backslash escapes) in.
std::string node_options_word(std::string_view text) {
  if (text.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& line : parts) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

// The file replaced in place, as a plain write does: a file the user made
// read-only stays as it is and the write fails. The system's text on failure.
std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  utils::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (!fd) return std::unexpected(utils::errno_text(errno));
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(utils::errno_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // An older file keeps its mode through O_TRUNC: the run script must end up
  // executable.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(utils::errno_text(errno));
  return {};
}

std::string proxy_url_of(const ProxyConfigParams& proxy) { return fmt::format("http://{}:{}", proxy.host, proxy.port); }

}  // namespace

std::string posix_double_quoted(std::string_view text) { return "\"" + posix_escaped(text) + "\""; }

std::string posix_word(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string powershell_double_quoted(std::string_view text) { return "\"" + powershell_escaped(text) + "\""; }

std::string doubled_backslashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out;
}

std::optional<std::string> setup_values_problem(const SetupScriptValues& v) {
  const std::pair<std::string_view, const std::string*> checked[] = {
      {"the proxy address", &v.proxy_url},         {"the certificate bundle path", &v.ca_bundle_path},
      {"the certificate path", &v.root_cert_path}, {"the Node bootstrap path", &v.node_bootstrap_path},
      {"the Python folder", &v.python_dir},        {"the Ruby folder", &v.ruby_dir},
      {"the script path", &v.env_script_unix},     {"the script path", &v.env_script_windows},
      {"the banner path", &v.banner_path},
  };
  for (const auto& [what, value] : checked) {
    if (has_control_character(*value)) return fmt::format("{} holds a control character", what);
  }
  for (const std::string* dir : {&v.python_dir, &v.ruby_dir}) {
    if (dir->find(kPathListSeparator) != std::string::npos) {
      return fmt::format("the folder {} holds '{}', which separates search path entries", *dir, kPathListSeparator);
    }
  }
  return std::nullopt;
}

std::string compose_posix_env_script(const SetupScriptValues& v) {
  const std::string url = posix_double_quoted(v.proxy_url);
  return lines({
      "#!/usr/bin/env bash",
      "export HTTP_PROXY=" + url,
      "export HTTPS_PROXY=" + url,
      "export http_proxy=" + url,
      "export https_proxy=" + url,
      "export NO_PROXY=\"\"",
      "export no_proxy=\"\"",
      "",
      "export SSL_CERT_FILE=" + posix_double_quoted(v.ca_bundle_path),
      "export NODE_EXTRA_CA_CERTS=" + posix_double_quoted(v.root_cert_path),
      "export REQUESTS_CA_BUNDLE=" + posix_double_quoted(v.ca_bundle_path),
      // curl takes CURL_CA_BUNDLE before SSL_CERT_FILE (and a login
      // environment often sets it); git's libcurl reads neither.
      "export CURL_CA_BUNDLE=" + posix_double_quoted(v.ca_bundle_path),
      "export GIT_SSL_CAINFO=" + posix_double_quoted(v.ca_bundle_path),
      "",
      "export GLOBAL_AGENT_HTTP_PROXY=" + url,
      "export NODE_OPTIONS=" + posix_double_quoted("--require " + node_options_word(v.node_bootstrap_path)),
      // An empty entry would put the working folder on the search path.
      "export PYTHONPATH=\"" + posix_escaped(v.python_dir) + "${PYTHONPATH:+:${PYTHONPATH}}\"",
      "export RUBYLIB=\"" + posix_escaped(v.ruby_dir) + "${RUBYLIB:+:${RUBYLIB}}\"",
  });
}

std::string compose_powershell_env_script(const SetupScriptValues& v) {
  const std::string url = powershell_double_quoted(v.proxy_url);
  const auto path = [](const std::string& p) { return powershell_double_quoted(doubled_backslashes(p)); };
  const std::string sep(1, kPathListSeparator);
  return lines({
      "$env:HTTP_PROXY=" + url,
      "$env:HTTPS_PROXY=" + url,
      "$env:http_proxy=" + url,
      "$env:https_proxy=" + url,
      "$env:NO_PROXY=\"\"",
      "$env:no_proxy=\"\"",
      "",
      "$env:SSL_CERT_FILE=" + path(v.ca_bundle_path),
      "$env:NODE_EXTRA_CA_CERTS=" + path(v.root_cert_path),
      "$env:REQUESTS_CA_BUNDLE=" + path(v.ca_bundle_path),
      "$env:CURL_CA_BUNDLE=" + path(v.ca_bundle_path),
      "$env:GIT_SSL_CAINFO=" + path(v.ca_bundle_path),
      "",
      "$env:GLOBAL_AGENT_HTTP_PROXY=" + url,
      "$env:NODE_OPTIONS=" +
          powershell_double_quoted("--require " + node_options_word(doubled_backslashes(v.node_bootstrap_path))),
      "$env:PYTHONPATH=\"" + powershell_escaped(doubled_backslashes(v.python_dir)) + sep + "$env:PYTHONPATH\"",
      "$env:RUBYLIB=\"" + powershell_escaped(doubled_backslashes(v.ruby_dir)) + sep + "$env:RUBYLIB\"",
      "",
      "Write-Host \"Vantrel Automatic Setup loaded.\"",
  });
}

std::string compose_posix_run_script(const SetupScriptValues& v) {
  return lines({
      "#!/bin/sh",
      ". " + posix_double_quoted(v.env_script_unix),
      "clear 2>/dev/null",
      "cat " + posix_double_quoted(v.banner_path),
      "cd \"$HOME\"",
      // The user's own shell, interactive, inherits the variables just set.
      "exec \"${SHELL:-/bin/sh}\" -i",
  });
}

std::string compose_powershell_run_script(const SetupScriptValues& v) {
  return lines({
      ". " + powershell_double_quoted(doubled_backslashes(v.env_script_windows)),
      "Clear-Host",
      "Write-Host (Get-Content -Raw " + powershell_double_quoted(doubled_backslashes(v.banner_path)) + ")",
      "Set-Location $HOME",
  });
}

std::string_view node_bootstrap_text() {
  return R"(// Vantrel Node.js automatic proxy bootstrap
// Uses undici ProxyAgent for fetch, and best-effort for http/https if available.
(function vantrelProxyBootstrap() {
  const proxyUrl = process.env.GLOBAL_AGENT_HTTP_PROXY || process.env.HTTP_PROXY || process.env.http_proxy;
  if (!proxyUrl) {
    return;
  }
  try {
    require('global-agent').bootstrap();
  } catch (_) {
    // global-agent is not installed
  }
  try {
    const { ProxyAgent, setGlobalDispatcher } = require('undici');
    setGlobalDispatcher(new ProxyAgent(proxyUrl));
  } catch (_) {
    // undici is not installed
  }
})();
)";
}

std::string_view python_bootstrap_text() {
  return R"(# Vantrel Python automatic proxy bootstrap
import os
import ssl

_vantrel_proxy = os.environ.get("HTTPS_PROXY") or os.environ.get("HTTP_PROXY")
if _vantrel_proxy:
    for _vantrel_name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
        os.environ.setdefault(_vantrel_name, _vantrel_proxy)

_vantrel_ca_file = os.environ.get("SSL_CERT_FILE") or os.environ.get("REQUESTS_CA_BUNDLE")
if _vantrel_ca_file:
    for _vantrel_name in ("SSL_CERT_FILE", "REQUESTS_CA_BUNDLE"):
        os.environ.setdefault(_vantrel_name, _vantrel_ca_file)
    try:
        ssl._create_default_https_context = ssl.create_default_context
    except Exception:
        pass
)";
}

std::string_view ruby_bootstrap_text() {
  return R"(# Vantrel Ruby automatic proxy bootstrap
vantrel_proxy = ENV["HTTPS_PROXY"] || ENV["HTTP_PROXY"]
if vantrel_proxy
  %w[HTTP_PROXY HTTPS_PROXY http_proxy https_proxy].each do |name|
    ENV[name] ||= vantrel_proxy
  end
end

if ENV["SSL_CERT_FILE"] && defined?(OpenSSL)
  begin
    OpenSSL::SSL::SSLContext::DEFAULT_PARAMS[:ca_file] = ENV["SSL_CERT_FILE"]
  rescue StandardError
    nil
  end
end
)";
}

std::string_view banner_text() {
  return R"(
#     #     #     #    #  #####  ####   #####  #
#     #    # #    ##   #    #    #   #  #      #
#     #   #   #   # #  #    #    #   #  ####   #
 #   #   #######  #  # #    #    ####   #      #
  # #    #     #  #   ##    #    #  #   #      #
   #     #     #  #    #    #    #   #  #####  #####

Vantrel Proxy Environment Setup Done
)";
}

std::expected<AutomaticSetupPaths, std::string> write_automatic_setup_scripts(
    const ProxyConfigParams& proxy, const platform::Folders& folders,
    std::shared_ptr<const crypto::CertificateManager> held) {
  const auto home = folders.home_dir();
  if (!home) return std::unexpected("无法获取用户目录");
  const fs::path dir = setup_dir(*home);
  const fs::path node_dir = dir / "node";
  const fs::path python_dir = dir / "python";
  const fs::path ruby_dir = dir / "ruby";
  const fs::path env_unix = dir / kEnvScriptUnix;
  const fs::path env_windows = dir / kEnvScriptWindows;
  const fs::path run_unix = dir / kRunScriptUnix;
  const fs::path run_windows = dir / kRunScriptWindows;
  const fs::path banner = dir / kBannerFile;
  const fs::path bundle = ca_bundle_path(*home);
  const fs::path node_bootstrap = node_dir / "vantrel-node-bootstrap.js";

  // Checked before anything is written: a value that cannot be put into a
  // script as plain data leaves the folder as it was.
  auto cert_path = crypto::root_ca_cert_path(folders);
  if (!cert_path) return std::unexpected("读取证书路径失败: " + cert_path.error().to_string());
  const SetupScriptValues values{
      .proxy_url = proxy_url_of(proxy),
      .ca_bundle_path = bundle.string(),
      .root_cert_path = cert_path->string(),
      .node_bootstrap_path = node_bootstrap.string(),
      .python_dir = python_dir.string(),
      .ruby_dir = ruby_dir.string(),
      .env_script_unix = env_unix.string(),
      .env_script_windows = env_windows.string(),
      .banner_path = banner.string(),
  };
  if (auto problem = setup_values_problem(values)) return std::unexpected("写入自动配置脚本失败: " + *problem);

  if (auto made = platform::create_private_dirs(dir); !made) {
    return std::unexpected("创建自动配置目录失败: " + made.error().description());
  }
  auto cert = ensure_root_certificate(folders, std::move(held));
  if (!cert) return std::unexpected(std::move(cert.error()));
  if (auto written = write_ca_bundle(*cert, bundle); !written) return std::unexpected(std::move(written.error()));

  // A folder that cannot be made shows up as the failed write of its file.
  for (const fs::path& sub : {node_dir, python_dir, ruby_dir}) (void)platform::create_private_dirs(sub);

  const std::string posix_env = compose_posix_env_script(values);
  const std::string powershell_env = compose_powershell_env_script(values);
  struct FileToWrite {
    const fs::path& path;
    std::string_view content;
    std::string_view error_prefix;
    mode_t mode = 0644;
  };
  const std::string powershell_run = compose_powershell_run_script(values);
  const std::string posix_run = compose_posix_run_script(values);
  const FileToWrite files[] = {
      {env_unix, posix_env, "写入自动配置脚本失败: "},
      {env_windows, powershell_env, "写入自动配置脚本失败: "},
      {node_bootstrap, node_bootstrap_text(), "写入 Node 脚本失败: "},
      {python_dir / "sitecustomize.py", python_bootstrap_text(), "写入 Python 脚本失败: "},
      {ruby_dir / "vantrel_proxy.rb", ruby_bootstrap_text(), "写入 Ruby 脚本失败: "},
      {banner, banner_text(), "写入 Banner 失败: "},
      {run_windows, powershell_run, "写入运行脚本失败: "},
      {run_unix, posix_run, "写入运行脚本失败: ", 0755},
  };
  for (const FileToWrite& file : files) {
    if (auto written = write_whole_file(file.path, file.content, file.mode); !written) {
      return std::unexpected(std::string(file.error_prefix) + written.error());
    }
  }
  return AutomaticSetupPaths{
      .env_script_path_unix = values.env_script_unix,
      .env_script_path_windows = values.env_script_windows,
      .run_script_path_unix = run_unix.string(),
      .run_script_path_windows = run_windows.string(),
      .cert_path = values.root_cert_path,
  };
}

std::string format_automatic_setup_message(const AutomaticSetupPaths& p) {
  std::string out = lines({
      "自动配置完成。",
      "",
      "脚本位置:",
      "- macOS/Linux: " + p.env_script_path_unix,
      "- Windows: " + p.env_script_path_windows,
      "",
      "如果要在已有终端中启用，请执行:",
      "- macOS/Linux: \"source " + posix_word(p.env_script_path_unix) + "\"",
      "- Windows PowerShell: \". " + p.env_script_path_windows + "\"",
      "",
      "或使用运行脚本:",
      "- macOS/Linux: " + posix_double_quoted(p.run_script_path_unix),
      "- Windows PowerShell: \"" + p.run_script_path_windows + "\"",
      "",
      "证书路径:",
  });
  out += p.cert_path;
  return out;
}

utils::json::Value build_automatic_setup_metadata(const ProxyConfigParams& proxy, const AutomaticSetupPaths& p) {
  utils::json::Value commands = utils::json::Value::object();
  commands["sourceUnix"] = "source " + posix_word(p.env_script_path_unix);
  commands["sourceWindows"] = ". " + p.env_script_path_windows;
  commands["runUnix"] = posix_word(p.run_script_path_unix);
  commands["runWindows"] = p.run_script_path_windows;
  utils::json::Value meta = utils::json::Value::object();
  meta["kind"] = "automatic_setup";
  meta["proxyHost"] = proxy.host;
  meta["proxyPort"] = proxy.port;
  meta["proxyUrl"] = proxy_url_of(proxy);
  meta["envScriptPathUnix"] = p.env_script_path_unix;
  meta["envScriptPathWindows"] = p.env_script_path_windows;
  meta["runScriptPathUnix"] = p.run_script_path_unix;
  meta["runScriptPathWindows"] = p.run_script_path_windows;
  meta["certPath"] = p.cert_path;
  meta["commands"] = std::move(commands);
  return meta;
}

std::expected<LaunchResult, std::string> run_automatic_setup(const AutomaticSetupParams& params, bool open_terminal,
                                                             const platform::Folders& folders,
                                                             std::optional<std::string_view> terminal_search_path,
                                                             std::shared_ptr<const crypto::CertificateManager> held) {
  auto paths = write_automatic_setup_scripts(params.proxy_config, folders, std::move(held));
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::string message = format_automatic_setup_message(*paths);
  utils::json::Value metadata = build_automatic_setup_metadata(params.proxy_config, *paths);
  if (open_terminal) {
    const std::vector<std::string> command{"/bin/sh", paths->run_script_path_unix};
    if (auto started = start_terminal(command, {}, terminal_search_path); !started) {
      VANTREL_LOG_WARN(log(), "Could not open a terminal for the automatic setup: {}", started.error());
      // The scripts are in place: the text the interface shows for a failure
      // says where, and how to load them in a terminal the user opens.
      LaunchResult failed = LaunchResult::failure("启动终端失败\n\n" + message);
      failed.metadata = std::move(metadata);
      return failed;
    }
  }
  return LaunchResult::with_metadata(std::move(message), std::move(metadata));
}

std::shared_ptr<const crypto::CertificateManager> held_certificates(const std::shared_ptr<const ProxyState>& state) {
  // Set when the manager is made and never replaced: no lock needed.
  if (!state || !state->proxy || !state->proxy->manager) return nullptr;
  return state->proxy->manager->cert_manager();
}

utils::Awaitable<CommandResult<LaunchResult>> launch_automatic_setup(std::shared_ptr<const ProxyState> state,
                                                                     AutomaticSetupParams params) {
  VANTREL_LOG_INFO(log(), "launch_automatic_setup: host={}, port={}", params.proxy_config.host,
                   params.proxy_config.port);
  auto job = [params = std::move(params), held = held_certificates(state)] {
    return run_automatic_setup(params, true, platform::system_folders(), std::nullopt, held);
  };
  co_return co_await utils::spawn_blocking(std::move(job));
}

utils::Awaitable<CommandResult<LaunchResult>> prepare_existing_terminal_setup(std::shared_ptr<const ProxyState> state,
                                                                              AutomaticSetupParams params) {
  VANTREL_LOG_INFO(log(), "prepare_existing_terminal_setup: host={}, port={}", params.proxy_config.host,
                   params.proxy_config.port);
  auto job = [params = std::move(params), held = held_certificates(state)] {
    return run_automatic_setup(params, false, platform::system_folders(), std::nullopt, held);
  };
  co_return co_await utils::spawn_blocking(std::move(job));
}

}  // namespace vantrel::app::api::launch
