#include "api/arguments.hpp"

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

}  // namespace vantrel::app::api
