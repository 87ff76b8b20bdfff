#include "shell/window_events.hpp"

#include <algorithm>
#include <utility>

#include "api/arguments.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::shell {

namespace {

// The target of emit_to: a window label, or an object naming one.
std::expected<std::string, std::string> target_label(std::string_view name, const api::Payload& args) {
  const json::Value* target = api::payload_member(std::get<json::Value>(args), "target");
  if (target != nullptr && target->is_object()) {
    if (const json::Value* label = api::payload_member(*target, "label"); label != nullptr && label->is_string()) {
      return label->get<std::string>();
    }
  }
  return api::extract_required<std::string>(name, "target", args);
}

std::string delivery(std::string_view event, std::uint32_t id, std::string_view payload) {
  std::string out;
  out.reserve(event.size() + payload.size() + 40);
  json::Writer w(out);
  w.begin_object();
  w.key("event");
  w.string(event);
  w.key("id");
  w.raw(std::to_string(id));
  w.key("payload");
  w.raw(payload);
  w.end_object();
  return out;
}

}  // namespace

WindowEvents::MemberId WindowEvents::join(std::string label, std::weak_ptr<api::PushTarget> page) {
  std::lock_guard lock(mutex_);
  const MemberId id = next_member_++;
  members_.emplace(id, Member{std::move(label), std::move(page), {}});
  return id;
}

void WindowEvents::leave(MemberId member) {
  std::lock_guard lock(mutex_);
  members_.erase(member);
}

void WindowEvents::forget_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& [id, m] : members_) {
    if (m.label == label) m.listeners.clear();
  }
}

std::optional<api::Answer> WindowEvents::call(std::string_view name, const json::Value& args,
                                              std::optional<MemberId> member) {
  if (!name.starts_with(kEventPluginPrefix)) return std::nullopt;
  const std::string_view command = name.substr(kEventPluginPrefix.size());
  const api::Payload payload(args);
  if (command == "listen") return listen(name, payload, member);
  if (command == "unlisten") return unlisten(name, payload, member);
  if (command == "emit") return emit(name, payload, false);
  if (command == "emit_to") return emit(name, payload, true);
  return std::nullopt;
}

api::Answer WindowEvents::listen(std::string_view name, const api::Payload& args, std::optional<MemberId> member) {
  auto event = api::extract_required<std::string>(name, "event", args);
  if (!event) return api::Answer::failure(std::move(event.error()));
  auto handler = api::extract_required<std::string>(name, "handler", args);
  if (!handler) return api::Answer::failure(std::move(handler.error()));
  const std::optional<std::uint32_t> channel = api::parse_channel_reference(*handler);
  if (!channel) return api::Answer::failure(api::invalid_channel_text(*handler));
  std::lock_guard lock(mutex_);
  const auto it = member ? members_.find(*member) : members_.end();
  if (it == members_.end()) return api::Answer::failure(api::no_push_connection_text(name, "handler"));
  const std::uint32_t id = next_listener_++;
  it->second.listeners.push_back(Listener{id, std::move(*event), *channel});
  return api::Answer::success(std::to_string(id));
}

api::Answer WindowEvents::unlisten(std::string_view name, const api::Payload& args, std::optional<MemberId> member) {
  auto event = api::extract_required<std::string>(name, "event", args);
  if (!event) return api::Answer::failure(std::move(event.error()));
  auto id = api::extract_required<std::uint32_t>(name, "eventId", args);
  if (!id) return api::Answer::failure(std::move(id.error()));
  std::lock_guard lock(mutex_);
  // Only the page's own listeners; one already gone is no error.
  if (const auto it = member ? members_.find(*member) : members_.end(); it != members_.end()) {
    std::erase_if(it->second.listeners, [&](const Listener& l) { return l.id == *id && l.event == *event; });
  }
  return api::Answer::success("null");
}

api::Answer WindowEvents::emit(std::string_view name, const api::Payload& args, bool to_target) {
  std::optional<std::string> target;
  if (to_target) {
    auto label = target_label(name, args);
    if (!label) return api::Answer::failure(std::move(label.error()));
    target = std::move(*label);
  }
  auto event = api::extract_required<std::string>(name, "event", args);
  if (!event) return api::Answer::failure(std::move(event.error()));
  const json::Value* payload = api::payload_member(std::get<json::Value>(args), "payload");
  std::string payload_text;
  json::Writer w(payload_text);
  if (payload != nullptr) {
    w.value(*payload);
  } else {
    w.null();
  }
  deliver(*event, target, payload_text);
  return api::Answer::success("null");
}

void WindowEvents::emit_all(std::string_view event, std::string_view payload_json) {
  deliver(event, std::nullopt, payload_json);
}

void WindowEvents::deliver(std::string_view event, const std::optional<std::string>& target,
                           std::string_view payload_text) {
  struct Delivery {
    std::shared_ptr<api::PushTarget> page;
    std::uint32_t channel;
    std::uint32_t id;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [member_id, member] : members_) {
      if (target && member.label != *target) continue;
      for (const Listener& listener : member.listeners) {
        if (listener.event != event) continue;
        if (auto page = member.page.lock()) deliveries.push_back({std::move(page), listener.channel, listener.id});
      }
    }
  }
  // Outside the lock: a delivery only queues the text on the page's executor.
  for (const Delivery& d : deliveries) d.page->post_push(d.channel, delivery(event, d.id, payload_text));
}

}  // namespace vantrel::app::shell
