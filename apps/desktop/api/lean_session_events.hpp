// The lean form of the session events, which a page may ask for when it
// subscribes: the same events with the same meaning, without what the page
// does not read or already has. No bodies (the page loads a body when it
// shows one); no empty members (an absent member is null, false, 0 or empty);
// no timestamps of the stages in between. A completion leaves out what the
// same subscription already pushed for its session: the request and the
// response of its stages come again only as the members that changed, under
// "request_changes" and "response_changes" (a member that went away is null),
// and the connection, protocol, method, URL and status only when they differ.
// A lean subscription pushes each event alone, or the events queued together
// as one JSON array of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/recorder/hooks_persistence.hpp"
#include "core/session_events.hpp"

namespace vantrel::app::api::events {

namespace json = utils::json;

// The form a subscription pushes its session events in.
enum class SessionEventForm : std::uint8_t { Full, Lean };
constexpr auto describe(json::Tag<SessionEventForm>) {
  return json::unit_enum<SessionEventForm>("SessionEventForm", "full", "lean");
}

// One subscription's writer of the lean form: it keeps, for each session
// still going, the stages it pushed, and lets them go with the completion.
class LeanSessionEvents {
 public:
  // Sessions kept at most; past it the oldest knowledge is dropped whole, and
  // the completions of those sessions say everything again.
  static constexpr std::size_t kMaxSessions = 4096;

  // Appends the lean JSON of `event`, {"type":...,"data":{...}}, to `out`.
  void append(std::string& out, const core::SessionEventPtr& event);
  // Appends the notice that `count` events were lost on the way to the page,
  // {"type":"EventsMissed","data":{"count":N}}: what they said is in the
  // database once their sessions are written.
  static void append_missed(std::string& out, std::uint64_t count);
  // Asks for the memory append() reads first of an event it is to write
  // soon: the event's start and its type, which sits at the end of the
  // event. The io threads made it, so none of it is in this thread's cache,
  // and waiting for each line in turn is most of what writing it costs.
  static void prefetch(const core::SessionEventPtr& event) noexcept;
  // Sessions whose stages are kept.
  std::size_t sessions() const noexcept { return said_.size(); }

 private:
  struct Said {
    // Holds the text the key views.
    core::SessionEventPtr owner;
    core::SessionEventPtr started;
    core::SessionEventPtr request;
    core::SessionEventPtr response;
  };
  void remember(const core::SessionEventPtr& event, std::string_view session_id, core::SessionEventPtr Said::*slot);

  std::unordered_map<std::string_view, Said> said_;
};

}  // namespace vantrel::app::api::events
