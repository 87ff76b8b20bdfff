#include "core/session_events.hpp"

#include <array>

namespace vantrel::core {
namespace {

// In variant order.
constexpr std::array<std::string_view, 13> kEventTypes = {
    "ConnectionAccepted", "ConnectionClosed", "SessionStarted",       "SessionCompleted", "TcpConnected",
    "TlsHandshakeComplete", "TlsHandshakeFailed", "ProxySelected",    "DnsResolved",      "RequestReceived",
    "ResponseReceived",   "DataTransferred",  "ServerConnected"};
static_assert(kEventTypes.size() == std::variant_size_v<SessionEvent::variant>);

}  // namespace

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept {
  // duration_cast truncates, which is what the timestamps want.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t current_timestamp_ms() noexcept { return unix_ms(std::chrono::system_clock::now()); }

std::string_view session_event_type(const SessionEvent& event) noexcept { return kEventTypes[event.index()]; }

void append_session_event_json(std::string& out, const SessionEvent& event) { json::append_json(out, event); }

}  // namespace vantrel::core

namespace vantrel::utils::json {

void Codec<core::SessionEvent>::write(Writer& w, const core::SessionEvent& event) {
  w.begin_object();
  w.key("type");
  w.string(core::session_event_type(event));
  w.key("data");
  std::visit([&](const auto& payload) { json::write(w, payload); }, static_cast<const core::SessionEvent::variant&>(event));
  w.end_object();
}

}  // namespace vantrel::utils::json
