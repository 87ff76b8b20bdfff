#include "core/breakpoint/manager.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <utility>

#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/timeout.hpp"
#include "utils/uuid.hpp"

// g++ 12 pairs Asio's coroutine frames with the wrong allocation function once
// the logging branch is inlined (the frames have their own operator new and
// delete); the warning is about the compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::core::breakpoint {

namespace outcome = breakpoint_outcome;

namespace {

constexpr std::string_view kHitNotFound = "Breakpoint hit not found or already resolved";
constexpr std::string_view kSetGlobalFailed = "failed to set global breakpoint manager";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_core::breakpoint");
  return logger;
}

std::string opt_text(const std::optional<std::string>& v) { return utils::debug::to_string(v); }

// The names of a patch's present fields, never their values: header values
// and bodies may hold credentials.
std::string patch_field_names(const std::optional<BreakpointPatch>& patch) {
  if (!patch) return "None";
  std::string out = "Some([";
  auto add = [&](bool present, std::string_view name) {
    if (!present) return;
    if (out.back() != '[') out += ", ";
    out += name;
  };
  add(patch->method.has_value(), "method");
  add(patch->url.has_value(), "url");
  add(patch->status_code.has_value(), "status_code");
  add(patch->status_message.has_value(), "status_message");
  add(patch->headers.has_value(), "headers");
  add(patch->body.has_value(), "body");
  out += "])";
  return out;
}

}  // namespace

std::uint64_t current_timestamp_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

BreakpointRequestSnapshot clone_breakpoint_exchange(const BreakpointRequestSnapshot& snapshot) { return snapshot; }

// ---- The manager ------------------------------------------------------------

struct BreakpointManager::Admission {
  std::string hit_id;
  utils::oneshot::Receiver<BreakpointDecision> receiver;
  std::uint16_t hold_sec;
  std::size_t pending;  // the count with this hold
  BreakpointEventPtr hit;
};

// Unregisters its hold on every way out of the wait. Left without finish(),
// as when the waiting task is cancelled or its frame destroyed, it also
// reports the hold as ended without a decision, so every Hit gets its Resolved.
class BreakpointManager::HoldGuard {
 public:
  HoldGuard(BreakpointManager& manager, std::string hit_id, BreakpointStage stage) noexcept
      : manager_(manager), hit_id_(std::move(hit_id)), stage_(stage) {}
  HoldGuard(const HoldGuard&) = delete;
  HoldGuard& operator=(const HoldGuard&) = delete;

  void finish() {
    done_ = true;
    manager_.unregister(hit_id_);
  }

  const std::string& hit_id() const noexcept { return hit_id_; }

  ~HoldGuard() {
    if (done_) return;
    try {
      manager_.unregister(hit_id_);
      manager_.finish_without_decision(hit_id_, stage_);
    } catch (const std::exception& e) {
      // A destructor cannot pass it on; the hold is unregistered first.
      VANTREL_LOG_ERROR(log(), "Breakpoint {} could not report its end: {}", hit_id_, e.what());
    }
  }

 private:
  BreakpointManager& manager_;
  std::string hit_id_;
  BreakpointStage stage_;
  bool done_ = false;
};

BreakpointManager::BreakpointManager(std::uint64_t max_pending)
    : config_{max_pending},
      // The receiver made with the channel goes at once: events sent while
      // nobody subscribes are lost.
      event_sender_(utils::broadcast::channel<BreakpointEventPtr>(kBreakpointEventCapacity).first) {}

BreakpointManager::~BreakpointManager() = default;

BreakpointEventReceiver BreakpointManager::subscribe() const { return event_sender_.subscribe(); }

void BreakpointManager::publish(BreakpointEvent event) {
  // No receiver: the event is lost, and the hold behaves the same.
  (void)event_sender_.send(std::make_shared<const BreakpointEvent>(std::move(event)));
}

std::optional<BreakpointManager::Admission> BreakpointManager::admit(
    BreakpointHitContext& context, std::optional<BreakpointRequestSnapshot> request,
    std::optional<BreakpointResponseSnapshot> response) {
  const std::uint16_t hold_sec = std::max<std::uint16_t>(context.timeout_sec, 1);
  // Built before the lock so that nothing is copied under it; dropped unread
  // when the hold is skipped.
  auto hit = std::make_shared<BreakpointEvent>(BreakpointHitEvent{
      .hit_id = utils::uuid_v4(),
      .session_id = context.session_id,
      .rule_id = context.rule_id,
      .rule_name = std::move(context.rule_name),
      .action_id = context.action_id,
      .stage = context.stage,
      .priority = context.priority,
      .timeout_sec = hold_sec,
      .request = std::move(request),
      .response = std::move(response),
      .redirect_context = std::move(context.redirect_context),
      .timestamp_ms = current_timestamp_ms(),
  });
  const std::string hit_id = std::get<BreakpointHitEvent>(*hit).hit_id;
  auto [sender, receiver] = utils::oneshot::channel<BreakpointDecision>();

  std::uint64_t limit = 0;
  std::size_t pending = 0;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    limit = std::max<std::uint64_t>(config_.max_pending, 1);
    pending = pending_count_;
    if (pending < limit) {
      pending = ++pending_count_;
      waiters_.insert_or_assign(hit_id, std::move(sender));
      pending_hits_.insert_or_assign(hit_id, hit);
      admitted = true;
    }
  }

  if (!admitted) {
    VANTREL_LOG_WARN(log(), "[Breakpoint] skip overflow | session={} rule={} action={} stage={} pending={} max={}",
                     opt_text(context.session_id), context.rule_id, opt_text(context.action_id),
                     debug_name(context.stage), pending, limit);
    publish(BreakpointSkippedEvent{std::move(context.session_id), std::move(context.rule_id),
                                   std::move(context.action_id), context.stage, std::string(kSkippedOverflow),
                                   current_timestamp_ms()});
    return std::nullopt;
  }

  return Admission{hit_id, std::move(receiver), hold_sec, pending, std::move(hit)};
}

void BreakpointManager::unregister(const std::string& hit_id) {
  // Released after the lock: the last handle of a hit may free whole bodies.
  std::optional<utils::oneshot::Sender<BreakpointDecision>> waiter;
  BreakpointEventPtr hit;
  std::lock_guard lock(mu_);
  if (auto it = waiters_.find(hit_id); it != waiters_.end()) {
    waiter.emplace(std::move(it->second));
    waiters_.erase(it);
  }
  if (auto it = pending_hits_.find(hit_id); it != pending_hits_.end()) {
    hit = std::move(it->second);
    pending_hits_.erase(it);
  }
  if (pending_count_ > 0) --pending_count_;
}

void BreakpointManager::finish_without_decision(const std::string& hit_id, BreakpointStage stage) {
  VANTREL_LOG_INFO(log(), "[Breakpoint] resolved by timeout | hit_id={} stage={}", hit_id, debug_name(stage));
  publish(BreakpointResolvedEvent{hit_id, stage, BreakpointDecisionAction::Continue, true, current_timestamp_ms()});
}

boost::asio::awaitable<BreakpointOutcome> BreakpointManager::pause_and_wait(
    BreakpointHitContext context, std::optional<BreakpointRequestSnapshot> request,
    std::optional<BreakpointResponseSnapshot> response) {
  auto admission = admit(context, std::move(request), std::move(response));
  if (!admission) co_return outcome::Continue{};

  // From here on every way out unregisters the hold.
  HoldGuard guard(*this, admission->hit_id, context.stage);
  VANTREL_LOG_INFO(log(),
                   "[Breakpoint] hit queued | hit_id={} session={} rule={} action={} stage={} timeout={}s pending={}",
                   admission->hit_id, opt_text(context.session_id), context.rule_id, opt_text(context.action_id),
                   debug_name(context.stage), admission->hold_sec, admission->pending);
  (void)event_sender_.send(std::move(admission->hit));
  auto waited =
      co_await utils::with_timeout(admission->receiver.recv(), std::chrono::seconds(admission->hold_sec));
  guard.finish();

  // Out of time, or the sender went without a decision.
  if (!waited || !*waited) {
    finish_without_decision(guard.hit_id(), context.stage);
    co_return outcome::Continue{};
  }

  BreakpointDecision decision = std::move(**waited);
  VANTREL_LOG_INFO(log(), "[Breakpoint] resolved by user | hit_id={} stage={} action={}", guard.hit_id(),
                   debug_name(context.stage), debug_name(decision.action));
  publish(BreakpointResolvedEvent{guard.hit_id(), context.stage, decision.action, false, current_timestamp_ms()});
  switch (decision.action) {
    case BreakpointDecisionAction::Abort:
      co_return outcome::Abort{};
    case BreakpointDecisionAction::ContinueWithPatch:
      if (decision.patch) co_return outcome::ContinueWithPatch{std::move(*decision.patch)};
      co_return outcome::Continue{};
    case BreakpointDecisionAction::Continue:
      break;
  }
  co_return outcome::Continue{};
}

utils::Result<void> BreakpointManager::resolve(BreakpointDecisionRequest decision) {
  VANTREL_LOG_INFO(log(), "[Breakpoint] resolve | hit_id={} action={} patch={}", decision.hit_id,
                   debug_name(decision.action), patch_field_names(decision.patch));
  std::optional<utils::oneshot::Sender<BreakpointDecision>> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(decision.hit_id);
    if (it != waiters_.end()) {
      waiter.emplace(std::move(it->second));
      waiters_.erase(it);
    }
  }
  if (!waiter) return utils::fail(utils::ProxyError::other(std::string(kHitNotFound)));
  // A waiter that stopped listening a moment ago ends as timed out; the
  // decision is dropped and the call still succeeds.
  (void)waiter->send(BreakpointDecision{decision.action, std::move(decision.patch)});
  return {};
}

std::vector<BreakpointHitEvent> BreakpointManager::list_pending_hits() const {
  std::vector<BreakpointEventPtr> held;
  {
    std::lock_guard lock(mu_);
    held.reserve(pending_hits_.size());
    for (const auto& [id, hit] : pending_hits_) held.push_back(hit);
  }
  std::vector<BreakpointHitEvent> hits;
  hits.reserve(held.size());
  for (const auto& e : held) hits.push_back(std::get<BreakpointHitEvent>(*e));
  std::stable_sort(hits.begin(), hits.end(), [](const BreakpointHitEvent& a, const BreakpointHitEvent& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.timestamp_ms < b.timestamp_ms;
  });
  return hits;
}

BreakpointRuntimeConfig BreakpointManager::runtime_config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void BreakpointManager::update_runtime_config(BreakpointRuntimeConfig config) {
  std::lock_guard lock(mu_);
  config_ = config;
}

std::size_t BreakpointManager::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_count_;
}

void BreakpointManager::abandon_holds() {
  // Dropped after the lock: each wakes its hold.
  std::unordered_map<std::string, utils::oneshot::Sender<BreakpointDecision>> abandoned;
  std::lock_guard lock(mu_);
  abandoned.swap(waiters_);
}

// ---- The process-wide slot -----------------------------------------------------

namespace {

struct GlobalSlot {
  std::shared_mutex mu;
  std::shared_ptr<BreakpointManager> manager;
};

GlobalSlot& global_slot() {
  static GlobalSlot slot;
  return slot;
}

}  // namespace

utils::Result<void> set_global_breakpoint_manager(std::shared_ptr<BreakpointManager> manager) {
  if (!manager) return utils::fail(utils::ProxyError::other(std::string(kSetGlobalFailed)));
  auto& slot = global_slot();
  std::unique_lock lock(slot.mu);
  // The handle held before is released after the lock.
  std::swap(slot.manager, manager);
  lock.unlock();
  return {};
}

void clear_global_breakpoint_manager() {
  auto& slot = global_slot();
  std::unique_lock lock(slot.mu);
  // Released after the lock.
  const std::shared_ptr<BreakpointManager> released = std::move(slot.manager);
  lock.unlock();
}

std::shared_ptr<BreakpointManager> global_breakpoint_manager() {
  auto& slot = global_slot();
  std::shared_lock lock(slot.mu);
  return slot.manager;
}

}  // namespace vantrel::core::breakpoint
