// Named events between the windows of the interface, over the same WebSocket
// as their calls. A page listens to an event name with a push channel of its
// own; an emit reaches every listener of that name, in every window, and an
// emit to a window label only the listeners of the pages of that window.
//
//   plugin:event|listen   {event, handler: "__CHANNEL__:N"}  -> listener id
//   plugin:event|unlisten {event, eventId}                    -> null
//   plugin:event|emit     {event, payload?}                   -> null
//   plugin:event|emit_to  {target: label or {label}, event, payload?} -> null
//
// A listener receives {"event": name, "id": listener id, "payload": payload}
// on its channel. Deliveries never wait: a page that has too many pushes
// waiting loses the event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/command_call.hpp"

namespace vantrel::app::shell {

namespace json = utils::json;

inline constexpr std::string_view kEventPluginPrefix = "plugin:event|";

class WindowEvents {
 public:
  using MemberId = std::uint64_t;

  // A page connection joins under its window's label; its pushes go to `page`.
  MemberId join(std::string label, std::weak_ptr<api::PushTarget> page);
  // Its listeners go with it.
  void leave(MemberId member);
  // The listeners of every page of the window `label` go; the pages stay
  // members (they may still emit) until they leave.
  void forget_window(std::string_view label);

  // One call of an event command, by its full name ("plugin:event|emit"); none
  // when the name is not one. The member is the calling page's; a call
  // without one (a POST) may emit but not listen.
  std::optional<api::Answer> call(std::string_view name, const json::Value& args, std::optional<MemberId> member);

  // An event of the backend itself (the tray, the exit protocol) to every
  // listener of its name in every window; `payload_json` is one JSON value.
  void emit_all(std::string_view event, std::string_view payload_json);

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    std::uint32_t channel;
  };
  struct Member {
    std::string label;
    std::weak_ptr<api::PushTarget> page;
    std::vector<Listener> listeners;
  };

  api::Answer listen(std::string_view name, const api::Payload& args, std::optional<MemberId> member);
  api::Answer unlisten(std::string_view name, const api::Payload& args, std::optional<MemberId> member);
  api::Answer emit(std::string_view name, const api::Payload& args, bool to_target);
  void deliver(std::string_view event, const std::optional<std::string>& target, std::string_view payload_text);

  std::mutex mutex_;
  std::unordered_map<MemberId, Member> members_;
  MemberId next_member_ = 0;
  std::uint32_t next_listener_ = 1;
};

}  // namespace vantrel::app::shell
