#include "cli.hpp"

#include <string_view>

#include <fmt/format.h>

namespace vantrel::app {

namespace {

// "vantrel:" in any case, then anything.
bool is_scheme_link(std::string_view arg) {
  constexpr std::string_view kScheme = "vantrel:";
  if (arg.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = arg[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

utils::Result<CliOptions> parse_cli(std::span<const char* const> args) {
  CliOptions options;
  for (const char* arg : args) {
    const std::string_view a = arg;
    if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--version" || a == "-V") {
      options.version = true;
    } else if (a == "--new-interface-token") {
      options.new_interface_token = true;
    } else if (a == "--headless") {
      options.headless = true;
    } else if (!options.link && is_scheme_link(a)) {
      options.link = std::string(a);
    } else {
      return utils::fail(utils::ProxyError::other(
          fmt::format("error: unexpected argument '{}'\n\nUsage: vantrel [OPTIONS]\n\nFor more information, try '--help'.", a)));
    }
  }
  return options;
}

std::string help_text() {
  return "HTTP/HTTPS debugging proxy\n"
         "\n"
         "Usage: vantrel [OPTIONS] [LINK]\n"
         "\n"
         "Arguments:\n"
         "  [LINK]  A vantrel: link for the interface (handed to the running instance when there is one)\n"
         "\n"
         "Options:\n"
         "      --headless             Run the proxy without a window until SIGINT or SIGTERM\n"
         "      --new-interface-token  Replace the interface's token; pages holding the old one are refused\n"
         "                             from the next start on\n"
         "  -h, --help                 Print help\n"
         "  -V, --version              Print version\n";
}

std::string version_text() { return fmt::format("vantrel {}", VANTREL_VERSION); }

std::string start_text(const platform::AppPaths& paths, const std::filesystem::path& logs_dir) {
  return fmt::format(
      "{}\ndata dir: {}\ndatabase: {}\nbody cache: {}\nconfiguration document: {}\nlog directory: {}\n",
      version_text(), paths.data_dir.string(), paths.database_path.string(), paths.body_cache_dir.string(),
      paths.data_store_path.string(), logs_dir.string());
}

}  // namespace vantrel::app
