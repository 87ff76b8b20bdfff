// Chromium-family browsers started with the proxy: which ones are installed,
// and a launch on a profile of our own (fresh mode) or on the user's default
// profile (existing mode, after a running browser was closed with the user's
// consent). A browser gets an argument vector, never a shell line; the page
// to open must be an http(s) address and comes after "--", so no text can
// become a switch. In fresh mode the browser trusts the proxy's root through
// the root's SPKI digest on its command line; in existing mode it relies on
// the root installed in the user's store. Either way the browser's own
// background traffic (sync, updates, background fetches; search suggestions
// too in a profile of ours) is kept off, so the sessions it adds are the
// user's pages.
//
// Closing for existing mode reaches only the browser being taken over: its
// own executable, its main process (not a helper), not headless, on the
// default profile. It is asked to end and given time to save its session;
// it is never killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/launch_result.hpp"
#include "api/launcher_params.hpp"
#include "api/results.hpp"
#include "api/type_docs.hpp"
#include "platform/dirs.hpp"
#include "platform/processes.hpp"
#include "platform/program_launch.hpp"
#include "utils/json/record.hpp"
#include "utils/stream.hpp"

namespace vantrel::app::api::launch {

enum class BrowserChoice { Chrome, Edge };
constexpr auto describe(json::Tag<BrowserChoice>) {
  return json::unit_enum<BrowserChoice>("BrowserChoice", "chrome", "edge");
}

struct BrowserAvailability {
  bool chrome = false;
  bool edge = false;
  std::optional<BrowserChoice> preferred;
  friend bool operator==(const BrowserAvailability&, const BrowserAvailability&) = default;
};
constexpr auto describe(json::Tag<BrowserAvailability>) {
  using B = BrowserAvailability;
  return json::record<B>("BrowserAvailability", json::required("chrome", &B::chrome),
                         json::required("edge", &B::edge), json::required("preferred", &B::preferred));
}

// A packaged build of a browser: the launcher script its packages install,
// the binary the script runs (which /proc/<pid>/exe shows), and the folder
// under the configuration folder that holds its default profile.
struct BrowserBuild {
  std::string_view launcher;
  std::string_view binary;
  std::string_view profile_folder;
};

// One row of the browser table.
struct BrowserInfo {
  // "Chrome", "Edge": in the texts shown to the user and the profile folder.
  std::string_view display_name;
  // "chrome", "edge": in the log line of a launch.
  std::string_view log_name;
  // Program names looked up on PATH, in order.
  std::span<const std::string_view> program_names;
  // The usual installation paths, tried after PATH, in order.
  std::span<const std::string_view> install_paths;
  // The packaged builds known by their paths.
  std::span<const BrowserBuild> builds;
};
const BrowserInfo& browser_info(BrowserChoice browser);

// The page a fresh launch opens when no address is given.
inline constexpr std::string_view kCheckPageUrl = "https://kelvoran.vantrel.test/";

// What the launcher needs of the system; tests replace any part of it.
struct BrowserSystem {
  // Prefixed to every installation path ("/" on a real system).
  std::filesystem::path install_root = "/";
  // PATH's value; this process's PATH when none.
  std::optional<std::string> search_path;
  const platform::Folders* folders = &platform::system_folders();
  // The user's configuration folder, where a browser's default profile lives;
  // <home>/.config when none.
  std::optional<std::filesystem::path> config_home;
  // Starts a program; launch_program on a real system.
  std::function<utils::Result<int>(const platform::ProgramLaunch&)> start;
  // This user's processes of these executables; processes_running on a real
  // system.
  std::function<std::vector<platform::RunningProcess>(std::span<const std::filesystem::path>)> processes;
  // Asks the processes to end and waits up to the limit; the ids still
  // running. end_gracefully on a real system.
  std::function<std::vector<std::uint32_t>(std::span<const platform::RunningProcess>, std::chrono::milliseconds)> end;
  // How long a browser asked to end may take (it saves its session first).
  std::chrono::milliseconds close_wait{10000};
  // Whether the browser must run without its sandbox (Chromium refuses to
  // start as root with it).
  bool as_root = false;
};
// The real system: launch_program, /proc, signals, geteuid, XDG_CONFIG_HOME.
BrowserSystem system_browsers();

// The first of PATH's programs and then of the installation paths that is an
// executable file.
std::optional<std::filesystem::path> find_browser_executable(BrowserChoice browser, const BrowserSystem& system);
bool is_browser_installed(BrowserChoice browser, const BrowserSystem& system);

// What tells the processes of the browser found at `executable` on its
// default profile apart from every other process.
struct BrowserProcessMatch {
  // The program found (links resolved) and, for a packaged build's launcher
  // script, the binary it runs.
  std::vector<std::filesystem::path> executables;
  // The folders a --user-data-dir may name and still be the default profile:
  // the build's own, or every build's of the browser for an unknown one.
  std::vector<std::filesystem::path> default_profile_dirs;
};
BrowserProcessMatch browser_process_match(BrowserChoice browser, const std::filesystem::path& executable,
                                          const BrowserSystem& system);

// Whether a process of the browser's executable, by its command line (argv,
// argv[0] first) and working folder, is the user's browser on the default
// profile: the main process (helpers carry --type=), not headless (another
// program's automation, with no window of the user's), and with no
// --user-data-dir other than one of `default_profile_dirs`.
bool is_default_profile_browser(std::span<const std::string> args, const std::filesystem::path& working_dir,
                                std::span<const std::filesystem::path> default_profile_dirs);

// The browser's main processes on the default profile; none when it is not
// installed.
std::vector<platform::RunningProcess> default_profile_browsers(BrowserChoice browser, const BrowserSystem& system);
bool is_browser_running(BrowserChoice browser, const BrowserSystem& system);
// Asks the running browser to end and waits for it; the error text when it
// still runs after close_wait (it is never forced: it holds the user's tabs).
CommandResult<void> close_browser_processes(BrowserChoice browser, const BrowserSystem& system);

BrowserAvailability browser_availability(const BrowserSystem& system);

// The switches beside the ones of each mode.
struct BrowserSwitches {
  // base64 SHA-256 of the root's SubjectPublicKeyInfo; fresh mode only (the
  // browser honours it only with a profile folder of its own).
  std::string spki_fingerprint;
  bool no_sandbox = false;
};

// The browser's arguments. `url` is a checked address (see checked_page_url);
// it follows "--". Fresh mode needs the profile folder: "fresh mode requires
// user data dir" without it.
CommandResult<std::vector<std::string>> build_browser_args(const std::optional<std::filesystem::path>& user_data_dir,
                                                           std::string_view proxy_server,
                                                           const std::optional<std::string>& url, bool existing_mode,
                                                           const BrowserSwitches& switches = {});

// The address in its normalised form when it is an http or https URL without
// control characters; the text for the user otherwise.
std::expected<std::string, std::string> checked_page_url(std::string_view url);
// Whether the profile name can name one folder of its own: not empty, "." or
// "..", and without "/" or NUL.
bool is_valid_profile_name(std::string_view profile);

// ~/.local/share/Vantrel/<display name>/<profile>.
std::filesystem::path browser_profile_dir(BrowserChoice browser, std::string_view profile,
                                          const std::filesystem::path& home);

// Turns search suggestions off in the profile folder's preferences (the
// browser has no switch for them), creating the file for a new profile. A
// file that cannot be read as JSON is left to the browser. Fresh mode only:
// the user's own profile keeps the user's settings.
void quiet_profile_preferences(const std::filesystem::path& user_data_dir);

// The whole launch: an unsuccessful result for what the user can act on
// (also a browser that did not close in time), an error text when the root
// fails. Blocking.
CommandResult<LaunchResult> launch_browser_with_proxy(BrowserChoice browser, const ChromeParams& params,
                                                      const BrowserSystem& system);

// The commands.
utils::Awaitable<CommandResult<BrowserAvailability>> get_available_browsers();
utils::Awaitable<CommandResult<LaunchResult>> launch_chrome(ChromeParams params);
utils::Awaitable<CommandResult<LaunchResult>> launch_edge(ChromeParams params);

}  // namespace vantrel::app::api::launch
