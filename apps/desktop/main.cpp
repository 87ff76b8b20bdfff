#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "cli.hpp"
#include "headless.hpp"
#include "startup.hpp"
#include "platform/app_config.hpp"
#include "platform/kelvoran_assets.hpp"
#include "platform/logger.hpp"
#include "protocols/stack.hpp"
#include "utils/log.hpp"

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

  // A closed stdout or a dead peer must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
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
  if (options->headless) return app::run_headless(config);

  // Without a window front, a plain start reports the settings and ends; the
  // check page it leaves is the one a later run serves.
  platform::write_kelvoran_assets();
  const auto core = app::init_core(paths);
  if (!core) {
    VANTREL_LOG_ERROR(utils::log::logger("vantrel"), "Failed to initialize the proxy core: {}", core.error());
    std::fprintf(stderr, "%s\n", core.error().to_string().c_str());
    return 1;
  }
  std::fputs(app::core_text(*core).c_str(), stdout);
  return 0;
}
