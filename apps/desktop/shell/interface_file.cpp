#include "shell/interface_file.hpp"

#include <system_error>

#include "platform/private_file.hpp"
#include "platform/processes.hpp"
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

std::optional<InterfaceInfo> read_interface_file(const std::filesystem::path& path) {
  const auto text = platform::read_text_file(path);
  if (!text) return std::nullopt;
  const auto parsed = utils::json::parse(*text);
  if (!parsed) return std::nullopt;
  auto info = utils::json::from_value<InterfaceInfo>(*parsed);
  if (!info) return std::nullopt;
  return std::move(*info);
}

std::optional<std::uint32_t> live_instance_in(const std::filesystem::path& path) {
  const auto info = read_interface_file(path);
  if (!info || !info->pid || *info->pid == platform::current_pid()) return std::nullopt;
  if (!platform::is_process_alive(*info->pid) || !platform::is_this_program(*info->pid)) return std::nullopt;
  return info->pid;
}

std::optional<std::uint32_t> live_instance_among(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "interface.json" && !(name.starts_with("interface-") && name.ends_with(".json"))) continue;
    if (const auto pid = live_instance_in(it->path())) return pid;
  }
  return std::nullopt;
}

std::filesystem::path own_interface_file_path(const std::filesystem::path& shared_path, std::uint32_t pid) {
  return shared_path.parent_path() / ("interface-" + std::to_string(pid) + ".json");
}

void remove_interface_file(const std::filesystem::path& path, std::string_view token) {
  const auto info = read_interface_file(path);
  // The token lasts across runs: the process tells this run's file apart.
  if (!info || info->token != token || (info->pid && *info->pid != platform::current_pid())) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace vantrel::app::shell
