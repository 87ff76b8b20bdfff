// The one process-wide registry of breakpoint holds. An engine that reaches a
// breakpoint hands the held message's snapshots to `pause_and_wait`, which
// admits the hold (or skips it when too many wait), announces it, waits for
// the user's decision or the hold time, and tells the engine what to do with
// the message. The interface lists the waiting hits, answers one with
// `resolve`, changes the limit and subscribes to the events.
//
//   auto manager = global_breakpoint_manager();
//   if (manager) {
//     auto outcome = co_await manager->pause_and_wait(std::move(ctx), std::move(request), std::nullopt);
//     ...
//   }
//
// The caller keeps its handle of the manager alive across the wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/breakpoint/events.hpp"
#include "rules/forward_config.hpp"
#include "utils/broadcast.hpp"
#include "utils/error.hpp"
#include "utils/oneshot.hpp"

namespace vantrel::core::breakpoint {

// One firing of a breakpoint action, as the engine describes it.
struct BreakpointHitContext {
  std::string rule_id;
  std::optional<std::string> session_id;
  std::optional<std::string> rule_name;
  std::optional<std::string> action_id;
  // Evaluated by the caller before the hold; carried, not read here.
  std::optional<rules::BreakpointConditionGroup> condition;
  std::optional<BreakpointRedirectContext> redirect_context;
  std::int32_t priority = 0;
  // Seconds to wait for a decision; 0 waits one second.
  std::uint16_t timeout_sec = 0;
  BreakpointStage stage = BreakpointStage::Request;
  // The caller's stage filter; not read here.
  rules::BreakpointMode mode = rules::BreakpointMode::Request;
};

// What the resolving side hands to a waiting hold.
struct BreakpointDecision {
  BreakpointDecisionAction action = BreakpointDecisionAction::Continue;
  std::optional<BreakpointPatch> patch;
  friend bool operator==(const BreakpointDecision&, const BreakpointDecision&) = default;
};

namespace breakpoint_outcome {
// Go on unchanged (also after a skip or a hold that ended without a decision).
struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
// Apply the patch's present fields, then go on.
struct ContinueWithPatch {
  BreakpointPatch patch;
  friend bool operator==(const ContinueWithPatch&, const ContinueWithPatch&) = default;
};
// End the exchange at this stage.
struct Abort {
  friend bool operator==(const Abort&, const Abort&) = default;
};
}  // namespace breakpoint_outcome

using BreakpointOutcome =
    std::variant<breakpoint_outcome::Continue, breakpoint_outcome::ContinueWithPatch, breakpoint_outcome::Abort>;

// Events are shared, not copied, between the receivers: a hit carries whole bodies.
using BreakpointEventPtr = std::shared_ptr<const BreakpointEvent>;
using BreakpointEventReceiver = utils::broadcast::Receiver<BreakpointEventPtr>;

inline constexpr std::size_t kBreakpointEventCapacity = 512;

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
std::uint64_t current_timestamp_ms();

// A deep copy of a request snapshot, for a response-stage hit that shows the request too.
BreakpointRequestSnapshot clone_breakpoint_exchange(const BreakpointRequestSnapshot& snapshot);

class BreakpointManager {
 public:
  explicit BreakpointManager(std::uint64_t max_pending);
  BreakpointManager(const BreakpointManager&) = delete;
  BreakpointManager& operator=(const BreakpointManager&) = delete;
  ~BreakpointManager();

  // Receives every event sent after this call.
  BreakpointEventReceiver subscribe() const;

  // Holds one message until a decision or the end of its hold time. Never
  // fails; a cancelled caller gets the cancellation rethrown, and its hold is
  // unregistered and reported resolved without a decision on the way out.
  boost::asio::awaitable<BreakpointOutcome> pause_and_wait(BreakpointHitContext context,
                                                           std::optional<BreakpointRequestSnapshot> request,
                                                           std::optional<BreakpointResponseSnapshot> response);

  // Hands the decision to its waiting hold; fails with "Breakpoint hit not
  // found or already resolved" when no hold waits under that id.
  utils::Result<void> resolve(BreakpointDecisionRequest decision);

  // The hits in progress: priority highest first, then oldest first.
  std::vector<BreakpointHitEvent> list_pending_hits() const;

  BreakpointRuntimeConfig runtime_config() const;
  // Stored unchanged, 0 included (0 then admits one hold at a time).
  void update_runtime_config(BreakpointRuntimeConfig config);

  // Holds admitted and not yet finished.
  std::size_t pending_count() const;

  // Lets go of every hold still waiting, without a decision. For the end of
  // the program, once its runtime has stopped: a waiting hold's task keeps the
  // manager alive and the manager keeps the hold's wait, so neither would ever
  // go. Let go, the holds are destroyed unresumed with the runtime's pending
  // work, each reported resolved without a decision as it goes. A hold whose
  // runtime still runs ends as one whose time ran out.
  void abandon_holds();

 private:
  class HoldGuard;
  struct Admission;

  std::optional<Admission> admit(BreakpointHitContext& context, std::optional<BreakpointRequestSnapshot> request,
                                 std::optional<BreakpointResponseSnapshot> response);
  void unregister(const std::string& hit_id);
  void finish_without_decision(const std::string& hit_id, BreakpointStage stage);
  void publish(BreakpointEvent event);

  // One lock for the limit, the count and both maps, so the admission check
  // and the count's increment are one step; it is never held across a wait.
  mutable std::mutex mu_;
  BreakpointRuntimeConfig config_;
  std::unordered_map<std::string, utils::oneshot::Sender<BreakpointDecision>> waiters_;
  // The Hit event of each hold in progress, the same value that was published.
  std::unordered_map<std::string, BreakpointEventPtr> pending_hits_;
  std::size_t pending_count_ = 0;
  utils::broadcast::Sender<BreakpointEventPtr> event_sender_;
};

// The process-wide slot. Setting it again replaces the handle it held; a null
// handle is refused with "failed to set global breakpoint manager".
utils::Result<void> set_global_breakpoint_manager(std::shared_ptr<BreakpointManager> manager);
// The installed manager, or null before one is installed.
std::shared_ptr<BreakpointManager> global_breakpoint_manager();
// Empties the process-wide slot. The program does so before its runtime ends:
// the manager's event subscribers are tasks of that runtime, and a manager
// that went only with the process would close their channel after it.
void clear_global_breakpoint_manager();

}  // namespace vantrel::core::breakpoint
