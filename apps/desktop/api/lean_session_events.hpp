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
// as one JSON array of them. Of the events taken together, the stages whose
// every member their session's completion among them sets again are left out,
// as the page would drop them (the completion then says its request and
// response whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  // Sessions whose stages are kept.
  std::size_t sessions() const noexcept { return said_.size(); }

  // Takes out of `batch` (events to push next, in order) each stage of a
  // session that started earlier in it and completes later in it, where the
  // completion sets again all that the stage sets: its connect timing, its
  // request, its response with a status, its server address (that one only
  // when no other session starts between them, as a start copies its
  // connection's). The page merges the rest to the same rows.
  void drop_covered_stages(std::deque<core::SessionEventPtr>& batch);

  // The page keeps this many rows: a session with more started after it may
  // have left the page's list before its completion, which then finds no row
  // to complete and needs its stages.
  static constexpr std::size_t kPageRows = 2000;

 private:
  struct Going {
    std::size_t starts_before = 0;  // sessions started before its start
    std::vector<std::size_t> stages;
  };
  struct Said {
    // Holds the text the key views.
    core::SessionEventPtr owner;
    core::SessionEventPtr started;
    core::SessionEventPtr request;
    core::SessionEventPtr response;
  };
  void remember(const core::SessionEventPtr& event, std::string_view session_id, core::SessionEventPtr Said::*slot);

  std::unordered_map<std::string_view, Said> said_;
  // drop_covered_stages' own, kept for their room between batches.
  std::unordered_map<std::string_view, Going> going_;
  std::vector<std::size_t> starts_;
  std::vector<bool> drop_;
};

}  // namespace vantrel::app::api::events
