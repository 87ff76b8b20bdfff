#include "shell/interface_file.hpp"

#include <system_error>

#include "platform/private_file.hpp"
#include "platform/text_file.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::app::shell {

utils::Result<std::filesystem::path> interface_file_path(const platform::Folders& folders) {
  const auto home = folders.home_dir();
  if (!home || home->empty()) {
    return utils::fail(utils::ProxyError::config_load_failed("Failed to get home directory"));
  }
  return *home / ".vantrel" / "interface.json";
}

utils::Result<void> write_interface_file(const std::filesystem::path& path, const InterfaceInfo& info) {
  return platform::write_private_file(path, utils::json::to_json_pretty(info) + "\n");
}

void remove_interface_file(const std::filesystem::path& path, std::string_view token) {
  const auto text = platform::read_text_file(path);
  if (!text) return;
  const auto parsed = utils::json::parse(*text);
  if (!parsed) return;
  const auto info = utils::json::from_value<InterfaceInfo>(*parsed);
  if (!info || info->token != token) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace vantrel::app::shell
