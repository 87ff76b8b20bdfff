#include "shell/interface_address.hpp"

#include <charconv>
#include <string_view>

#include "platform/private_file.hpp"
#include "platform/text_file.hpp"
#include "shell/interface_server.hpp"

namespace vantrel::app::shell {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// What make_interface_token draws: 64 lower-case hex digits.
bool is_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path interface_port_path(const std::filesystem::path& interface_file) {
  return interface_file.parent_path() / "interface.port";
}

std::filesystem::path interface_token_path(const std::filesystem::path& interface_file) {
  return interface_file.parent_path() / "interface.token";
}

std::uint16_t remembered_interface_port(const std::filesystem::path& path) {
  const auto text = platform::read_text_file(path);
  if (!text) return kDefaultInterfacePort;
  const std::string_view digits = trimmed(*text);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return kDefaultInterfacePort;
  return port;
}

utils::Result<void> remember_interface_port(const std::filesystem::path& path, std::uint16_t port) {
  return platform::write_private_file(path, std::to_string(port) + "\n");
}

utils::Result<std::string> kept_interface_token(const std::filesystem::path& path) {
  if (const auto text = platform::read_text_file(path); text && is_token(trimmed(*text))) {
    return std::string(trimmed(*text));
  }
  return renew_interface_token(path);
}

utils::Result<std::string> renew_interface_token(const std::filesystem::path& path) {
  auto token = make_interface_token();
  if (!token) return utils::fail(std::move(token.error()));
  if (auto written = platform::write_private_file(path, *token + "\n"); !written) {
    return utils::fail(std::move(written.error()));
  }
  return std::move(*token);
}

}  // namespace vantrel::app::shell
