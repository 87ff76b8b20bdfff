#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "headless.hpp"
#if VANTREL_NATIVE_FRONT
#include "native/native_front.hpp"
#endif
#include "platform/app_config.hpp"
#include "platform/dirs.hpp"
#include "platform/logger.hpp"
#include "protocols/stack.hpp"
#include "shell/interface_address.hpp"
#include "shell/interface_file.hpp"
#include "shell/process_restart.hpp"
#include "utils/log.hpp"

namespace vantrel::app {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel");
  return logger;
}

#if VANTREL_NATIVE_FRONT
// The window front's module, loaded once and kept until the end; null, with
// `why`, when it cannot be.
const native::FrontEntry* load_native_front(std::string& why) {
  const auto program = platform::system_folders().executable_path();
  if (!program) {
    why = "the program's own path is unknown";
    return nullptr;
  }
  const std::string module = (program->parent_path() / native::kModuleName).string();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    why = error != nullptr ? error : "cannot load " + module;
    return nullptr;
  }
  using Entry = const native::FrontEntry* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, native::kEntrySymbol));
  if (entry == nullptr) {
    why = module + " has no " + native::kEntrySymbol;
    return nullptr;
  }
  return entry();
}
#endif

// A start without --headless: the window when there is a display to show it
// on, else the same program headless.
int run_with_window(const platform::AppConfig& config, const CliOptions& options, const platform::AppPaths& paths) {
#if VANTREL_NATIVE_FRONT
  std::string why;
  const native::FrontEntry* front = load_native_front(why);
  if (front == nullptr) {
    VANTREL_LOG_WARN(log(), "No window: the window front cannot be loaded ({}); running headless", why);
    return run_headless(config);
  }
  if (!front->open_display(why)) {
    VANTREL_LOG_WARN(log(), "No window: {}; running headless", why);
    return run_headless(config);
  }
  std::vector<std::string> args;
  if (options.link) args.push_back(*options.link);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  std::unique_ptr<shell::PrimaryInstance> instance;
  auto folder = platform::create_private_dirs(paths.data_dir);
  auto claimed = folder ? shell::claim_instance(paths.data_dir, shell::Handover{args, cwd}, std::chrono::seconds(10))
                        : decltype(shell::claim_instance({}, {}, {}))(utils::fail(std::move(folder.error())));
  if (claimed && std::holds_alternative<shell::HandedOver>(*claimed)) {
    VANTREL_LOG_INFO(log(), "Vantrel is already running: its window is shown");
    return 0;
  }
  if (claimed) {
    instance = std::move(std::get<std::unique_ptr<shell::PrimaryInstance>>(*claimed));
  } else {
    // Better a second window than none.
    VANTREL_LOG_WARN(log(), "Single instance unavailable: {}", claimed.error());
  }
  return front->run_native(config, std::move(args), std::move(instance));
#else
  (void)options;
  (void)paths;
  VANTREL_LOG_WARN(log(), "No window: this build has no window front; running headless");
  return run_headless(config);
#endif
}

}  // namespace
}  // namespace vantrel::app

int main(int argc, char** argv) {
  using namespace vantrel;
  const auto options = app::parse_cli(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().text().c_str());
    return app::kUsageExitCode;
  }
  if (options->help || options->version) {
    std::fputs(options->help ? app::help_text().c_str() : (app::version_text() + "\n").c_str(), stdout);
    return 0;
  }
  if (options->new_interface_token) {
    const auto file = app::shell::interface_file_path();
    auto renewed = file ? app::shell::renew_interface_token(app::shell::interface_token_path(*file))
                        : decltype(app::shell::renew_interface_token({}))(utils::fail(file.error()));
    if (!renewed) {
      std::fprintf(stderr, "Failed to replace the interface token: %s\n", renewed.error().text().c_str());
      return 1;
    }
    std::fputs(("New interface token in " + app::shell::interface_token_path(*file).string() +
                "; a running Vantrel keeps its old one until it starts again\n")
                   .c_str(),
               stdout);
    return 0;
  }

  // Blocks of 128 KiB and more are mapped for themselves and given back when
  // freed. glibc would otherwise raise that bound each time such a block is
  // freed, and then keep large blocks inside the threads' heaps, where the
  // pieces left between live ones stay resident long after a burst of traffic.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A closed stdout or a dead peer must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every client costs descriptors; the soft limit's usual 1024 would run out
  // long before the machine does.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  protocols::install_default_protocol_stack();
  const platform::AppConfig config = platform::global_app_config();
  platform::init_logging(true);
  // Log lines are written by a thread of their own, never by the threads that
  // serve traffic.
  utils::log::write_in_background();
  // Whatever this process fetches itself (and the programs it starts) must
  // not loop back through a proxy, this one least of all.
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  const platform::AppPaths paths = config.resolve_paths();
  std::fputs(app::start_text(paths, config.directories.logs_dir()).c_str(), stdout);
  std::fflush(stdout);
  VANTREL_LOG_INFO(utils::log::logger("vantrel"), "vantrel {} started | data_dir={}", VANTREL_VERSION,
                   paths.data_dir.string());
  const int code = options->headless ? app::run_headless(config) : app::run_with_window(config, *options, paths);
  // The interface asked for a new run: the same command line again.
  app::shell::restart_if_requested(argc, argv);
  return code;
}
