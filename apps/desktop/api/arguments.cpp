#include "api/arguments.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vantrel::app::api {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string bytes_payload_cause(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string missing_key_cause(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must register the state before using this command",
      command);
}

std::string app_not_managed_text(std::string_view command) {
  return fmt::format("no application handle for command `{}`", command);
}

const json::Value* payload_member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  // Exact and case-sensitive; the parser kept one member per key (the last
  // value of a repeated one).
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it.key() == key) return &*it;
  }
  return nullptr;
}

std::expected<std::shared_ptr<const ProxyState>, std::string> extract_state(std::string_view command,
                                                                           const Caller& caller) {
  std::shared_ptr<const ProxyState> state = caller.managed ? caller.managed->state() : nullptr;
  if (!state) return std::unexpected(state_not_managed_text(command));
  return state;
}

std::string invalid_channel_text(std::string_view text) {
  return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text, kChannelPrefix);
}

std::string no_push_connection_text(std::string_view command, std::string_view key) {
  return fmt::format(
      "invalid args `{}` for command `{}`: push channels are carried only by the WebSocket at /ipc, not by a POST",
      key, command);
}

std::optional<std::uint32_t> parse_channel_reference(std::string_view text) noexcept {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes no sign and no blank of its own, so what is left must be
  // digits only.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::expected<PageChannel, std::string> extract_channel(std::string_view command, std::string_view key,
                                                        const CommandCall& call) {
  auto text = extract_required<std::string>(command, key, call.payload);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::optional<std::uint32_t> id = parse_channel_reference(*text);
  if (!id) return std::unexpected(invalid_channel_text(*text));
  std::optional<PageChannel> channel = call.caller.channel(*id);
  if (!channel) return std::unexpected(no_push_connection_text(command, key));
  return std::move(*channel);
}

}  // namespace vantrel::app::api
