// Automatic set-up: the scripts that point one terminal's tools and language
// runtimes at the proxy without touching the system's settings, written to
// ~/.vantrel/automatic-setup: an environment script for POSIX shells (sh, bash,
// zsh) and one for PowerShell, bootstraps for Node.js, Python and Ruby, a
// banner, and a run script per shell family that loads the environment and
// leaves the user in a ready shell. The commands answer with where the scripts
// are and how to load them; `launch_automatic_setup` also opens a terminal
// running the POSIX run script.
//
// Every value put into a script is checked (no control characters, no path
// list separator inside a path) and quoted for the language that reads it, so
// a host or a folder name is only ever data. The certificate variables that
// replace a program's trust list name a bundle of the system's roots plus ours,
// so other sites keep working; NODE_EXTRA_CA_CERTS, which adds, names ours
// alone. curl and git get the bundle through their own variables
// (CURL_CA_BUNDLE, GIT_SSL_CAINFO), which they read before SSL_CERT_FILE or
// instead of it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/launch_result.hpp"
#include "api/launcher_params.hpp"
#include "api/results.hpp"
#include "crypto/manager.hpp"
#include "platform/dirs.hpp"
#include "proxy_state.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app::api::launch {

// The setup directory's file names.
inline constexpr std::string_view kEnvScriptUnix = "vantrel_env_automatic_setup.sh";
inline constexpr std::string_view kEnvScriptWindows = "vantrel_env_automatic_setup.ps1";
inline constexpr std::string_view kRunScriptUnix = "vantrel_env_automatic_setup_run.sh";
inline constexpr std::string_view kRunScriptWindows = "vantrel_env_automatic_setup_run.ps1";
inline constexpr std::string_view kBannerFile = "vantrel_env_banner.txt";

struct AutomaticSetupPaths {
  std::string env_script_path_unix;
  std::string env_script_path_windows;
  std::string run_script_path_unix;
  std::string run_script_path_windows;
  // The root certificate file.
  std::string cert_path;
};

// `text` as one double-quoted word of sh, bash and zsh: `\`, `"`, `$` and the
// backquote escaped, so nothing in it expands.
std::string posix_double_quoted(std::string_view text);
// `text` as it may stand in a command line the user copies into a POSIX shell:
// unchanged when it holds only characters no shell treats specially, else in
// single quotes.
std::string posix_word(std::string_view text);
// `text` as one double-quoted PowerShell string: the backquote, `$` and every
// character PowerShell takes for a double quote escaped with a backquote.
std::string powershell_double_quoted(std::string_view text);
// Every backslash of `path` written twice.
std::string doubled_backslashes(std::string_view path);

// Everything a script is composed from.
struct SetupScriptValues {
  std::string proxy_url;       // http://host:port
  std::string ca_bundle_path;  // the system's roots and ours
  std::string root_cert_path;  // ours alone
  std::string node_bootstrap_path;
  std::string python_dir;
  std::string ruby_dir;
  std::string env_script_unix;
  std::string env_script_windows;
  std::string banner_path;
};

// Why the values cannot be written into a script safely, or none.
std::optional<std::string> setup_values_problem(const SetupScriptValues& values);

// The texts of the files, each line ended by a line feed.
std::string compose_posix_env_script(const SetupScriptValues& values);
std::string compose_powershell_env_script(const SetupScriptValues& values);
std::string compose_posix_run_script(const SetupScriptValues& values);
std::string compose_powershell_run_script(const SetupScriptValues& values);
std::string_view node_bootstrap_text();
std::string_view python_bootstrap_text();
std::string_view ruby_bootstrap_text();
std::string_view banner_text();

// Writes every file of the setup directory under `folders`' home (writing
// the root certificate when it is missing, the one `held` signs with when
// given, and the bundle), in a fixed order; the first failure ends it with its
// error text and the files written so far stay. Blocks on the file system.
std::expected<AutomaticSetupPaths, std::string> write_automatic_setup_scripts(
    const ProxyConfigParams& proxy, const platform::Folders& folders = platform::system_folders(),
    std::shared_ptr<const crypto::CertificateManager> held = nullptr);

// The sixteen lines telling the user where the scripts are and how to load
// them.
std::string format_automatic_setup_message(const AutomaticSetupPaths& paths);
utils::json::Value build_automatic_setup_metadata(const ProxyConfigParams& proxy, const AutomaticSetupPaths& paths);

// The commands' work, blocking: the scripts written, then (`open_terminal`)
// a terminal found on `terminal_search_path` (PATH's value; this process's
// PATH when none) started on the POSIX run script. When no terminal starts,
// the unsuccessful result's error is "启动终端失败", an empty line and the
// message, and its metadata the same as on success: the scripts are in place
// for a terminal the user opens.
std::expected<LaunchResult, std::string> run_automatic_setup(
    const AutomaticSetupParams& params, bool open_terminal,
    const platform::Folders& folders = platform::system_folders(),
    std::optional<std::string_view> terminal_search_path = std::nullopt,
    std::shared_ptr<const crypto::CertificateManager> held = nullptr);

// The command bodies; with a core, its certificate manager's root is the one
// written out.
utils::Awaitable<CommandResult<LaunchResult>> launch_automatic_setup(std::shared_ptr<const ProxyState> state,
                                                                     AutomaticSetupParams params);
utils::Awaitable<CommandResult<LaunchResult>> prepare_existing_terminal_setup(std::shared_ptr<const ProxyState> state,
                                                                              AutomaticSetupParams params);

// The running proxy's certificate manager; none without a core.
std::shared_ptr<const crypto::CertificateManager> held_certificates(const std::shared_ptr<const ProxyState>& state);

}  // namespace vantrel::app::api::launch
