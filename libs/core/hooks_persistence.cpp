#include "core/hooks_persistence.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace vantrel::core {

PersistenceHook with_event_sender(PersistenceHook hook, SessionEventSender sender) {
  hook.event_sender = std::move(sender);
  return hook;
}

void broadcast_event(const PersistenceHook& hook, SessionEvent event) {
  if (!hook.event_sender) return;
  (void)hook.event_sender->send(std::make_shared<const SessionEvent>(std::move(event)));
}

BodyStorage resolve_body_storage(std::optional<std::vector<std::uint8_t>> body,
                                 std::optional<std::string> body_storage) {
  if (body && !body->empty()) return body_storage::Memory{std::move(*body)};
  if (!body_storage) return body_storage::None{};
  static constexpr std::array<std::string_view, 4> kMarkers = {"streaming", "memory", "none", "file"};
  for (std::string_view marker : kMarkers) {
    if (*body_storage == marker) return body_storage::None{};
  }
  return body_storage::File{std::filesystem::path(std::move(*body_storage))};
}

}  // namespace vantrel::core
