#include "core/breakpoint/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"
#include "utils/uuid.hpp"

namespace vantrel::core::breakpoint {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Action = BreakpointDecisionAction;

constexpr std::string_view kTarget = "vantrel_core::breakpoint";

BreakpointHitContext context(std::string rule_id, BreakpointStage stage = BreakpointStage::Request,
                             std::int32_t priority = 0, std::uint16_t timeout_sec = 60) {
  BreakpointHitContext c;
  c.rule_id = std::move(rule_id);
  c.session_id = "s-" + c.rule_id;
  c.action_id = "a1";
  c.priority = priority;
  c.timeout_sec = timeout_sec;
  c.stage = stage;
  return c;
}

BreakpointRequestSnapshot request_snapshot() {
  BreakpointRequestSnapshot r;
  r.method = "POST";
  r.url = "http://a.test/login";
  r.headers = {{"Authorization", "Bearer secret-token"}};
  r.body_kind = BodyPreviewKind::Text;
  r.body_size = 11;
  r.body_text = "password=hi";
  r.body = r.body_text;
  return r;
}

class BreakpointManagerTest : public ::testing::Test {
 protected:
  // Starts one hold on the runtime; its outcome arrives in the future.
  std::future<BreakpointOutcome> hold(BreakpointHitContext ctx,
                                      std::optional<BreakpointRequestSnapshot> request = std::nullopt,
                                      std::optional<BreakpointResponseSnapshot> response = std::nullopt) {
    return asio::co_spawn(runtime_.executor(),
                          manager_->pause_and_wait(std::move(ctx), std::move(request), std::move(response)),
                          asio::use_future);
  }

  BreakpointEvent next_event() {
    auto r = utils::block_on(runtime_, utils::with_timeout(events_.recv(), 5s));
    if (!r) throw std::runtime_error("no breakpoint event in time");
    if (!*r) throw std::runtime_error("breakpoint event channel failed");
    return ***r;
  }

  BreakpointHitEvent next_hit() {
    auto e = next_event();
    EXPECT_EQ(e.index(), 0u) << debug_text(e);
    return std::get<BreakpointHitEvent>(e);
  }

  BreakpointResolvedEvent next_resolved() {
    auto e = next_event();
    EXPECT_EQ(e.index(), 2u) << debug_text(e);
    return std::get<BreakpointResolvedEvent>(e);
  }

  static BreakpointOutcome outcome_of(std::future<BreakpointOutcome>& f) {
    if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("hold did not end in time");
    return f.get();
  }

  // Nothing left behind: no count, no listed hit, no waiter.
  void expect_idle(const std::string& hit_id) {
    EXPECT_EQ(manager_->pending_count(), 0u);
    EXPECT_TRUE(manager_->list_pending_hits().empty());
    auto again = manager_->resolve({hit_id, Action::Continue, std::nullopt});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Breakpoint hit not found or already resolved");
  }

  utils::Runtime runtime_{utils::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<BreakpointManager> manager_ = std::make_shared<BreakpointManager>(5);
  BreakpointEventReceiver events_ = manager_->subscribe();
};

TEST_F(BreakpointManagerTest, DecisionsGiveTheirOutcomes) {
  BreakpointPatch patch;
  patch.body = "new body";
  struct Case {
    const char* name;
    Action action;
    std::optional<BreakpointPatch> patch;
    BreakpointOutcome expected;
  };
  const Case cases[] = {
      {"continue drops a patch", Action::Continue, patch, breakpoint_outcome::Continue{}},
      {"patch", Action::ContinueWithPatch, patch, breakpoint_outcome::ContinueWithPatch{patch}},
      {"patch without one continues", Action::ContinueWithPatch, std::nullopt, breakpoint_outcome::Continue{}},
      {"abort drops a patch", Action::Abort, patch, breakpoint_outcome::Abort{}},
  };
  for (const auto& c : cases) {
    auto ctx = context("r1", BreakpointStage::Response, -3, 30);
    ctx.rule_name = "Rule one";
    ctx.redirect_context = BreakpointRedirectContext{"http://a.test/", "/b", 302, 1};
    BreakpointResponseSnapshot response;
    response.status_code = 201;
    auto future = hold(std::move(ctx), request_snapshot(), response);

    const auto hit = next_hit();
    EXPECT_TRUE(utils::is_uuid(hit.hit_id)) << c.name;
    EXPECT_EQ(hit.session_id, "s-r1");
    EXPECT_EQ(hit.rule_name, "Rule one");
    EXPECT_EQ(hit.action_id, "a1");
    EXPECT_EQ(hit.stage, BreakpointStage::Response);
    EXPECT_EQ(hit.priority, -3);
    EXPECT_EQ(hit.timeout_sec, 30);
    EXPECT_EQ(hit.request, request_snapshot());
    ASSERT_TRUE(hit.response);
    EXPECT_EQ(hit.response->status_code, 201);
    EXPECT_EQ(hit.redirect_context, (BreakpointRedirectContext{"http://a.test/", "/b", 302, 1}));
    EXPECT_GT(hit.timestamp_ms, 1'600'000'000'000u);
    // Listed from before its Hit event on.
    ASSERT_EQ(manager_->list_pending_hits().size(), 1u);
    EXPECT_EQ(manager_->list_pending_hits()[0], hit);
    EXPECT_EQ(manager_->pending_count(), 1u);

    ASSERT_TRUE(manager_->resolve({hit.hit_id, c.action, c.patch})) << c.name;
    const auto resolved = next_resolved();
    EXPECT_EQ(resolved.hit_id, hit.hit_id);
    EXPECT_EQ(resolved.stage, BreakpointStage::Response);
    EXPECT_EQ(resolved.action, c.action) << c.name;
    EXPECT_FALSE(resolved.timeout);
    EXPECT_EQ(outcome_of(future), c.expected) << c.name;
    expect_idle(hit.hit_id);
  }
}

TEST_F(BreakpointManagerTest, AHoldWithoutADecisionEndsAfterItsTimeAndAZeroTimeoutWaitsOneSecond) {
  const auto started = std::chrono::steady_clock::now();
  auto future = hold(context("r1", BreakpointStage::Request, 0, 0));
  const auto hit = next_hit();
  EXPECT_EQ(hit.timeout_sec, 1);
  const auto resolved = next_resolved();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(resolved, (BreakpointResolvedEvent{hit.hit_id, BreakpointStage::Request, Action::Continue, true,
                                               resolved.timestamp_ms}));
  EXPECT_EQ(outcome_of(future), BreakpointOutcome(breakpoint_outcome::Continue{}));
  expect_idle(hit.hit_id);
}

TEST_F(BreakpointManagerTest, OverflowIsSkippedAtOnceWithoutChangingTheCount) {
  for (std::uint64_t max_pending : {std::uint64_t{0}, std::uint64_t{3}}) {
    manager_->update_runtime_config({max_pending});
    EXPECT_EQ(manager_->runtime_config(), BreakpointRuntimeConfig{max_pending});
    const std::size_t admitted = max_pending == 0 ? 1 : max_pending;
    std::vector<std::future<BreakpointOutcome>> holds;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < admitted; ++i) {
      holds.push_back(hold(context("r" + std::to_string(i))));
      ids.push_back(next_hit().hit_id);
    }
    EXPECT_EQ(manager_->pending_count(), admitted);

    testing_support::LogCapture logs;
    auto skipped_hold = hold(context("over", BreakpointStage::Response));
    EXPECT_EQ(outcome_of(skipped_hold), BreakpointOutcome(breakpoint_outcome::Continue{}));
    const auto event = next_event();
    ASSERT_EQ(event.index(), 1u) << debug_text(event);
    const auto& skipped = std::get<BreakpointSkippedEvent>(event);
    EXPECT_EQ(skipped.session_id, "s-over");
    EXPECT_EQ(skipped.rule_id, "over");
    EXPECT_EQ(skipped.action_id, "a1");
    EXPECT_EQ(skipped.stage, BreakpointStage::Response);
    EXPECT_EQ(skipped.reason, "skipped_overflow");
    EXPECT_EQ(manager_->pending_count(), admitted);
    EXPECT_EQ(manager_->list_pending_hits().size(), admitted);
    EXPECT_EQ(logs.messages(kTarget),
              std::vector<std::string>{"[Breakpoint] skip overflow | session=Some(\"s-over\") rule=over "
                                       "action=Some(\"a1\") stage=Response pending=" +
                                       std::to_string(admitted) + " max=" + std::to_string(admitted)});

    for (std::size_t i = 0; i < admitted; ++i) {
      ASSERT_TRUE(manager_->resolve({ids[i], Action::Continue, std::nullopt}));
      EXPECT_EQ(next_resolved().hit_id, ids[i]);
      outcome_of(holds[i]);
    }
    EXPECT_EQ(manager_->pending_count(), 0u);
  }
}

TEST_F(BreakpointManagerTest, SimultaneousFiringsNeverExceedTheLimit) {
  manager_->update_runtime_config({4});
  constexpr std::size_t kFirings = 32;
  std::vector<std::future<BreakpointOutcome>> holds;
  for (std::size_t i = 0; i < kFirings; ++i) holds.push_back(hold(context("r" + std::to_string(i))));
  std::vector<std::string> admitted;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < kFirings; ++i) {
    const auto e = next_event();
    if (e.index() == 0) admitted.push_back(std::get<BreakpointHitEvent>(e).hit_id);
    if (e.index() == 1) ++skipped;
  }
  EXPECT_EQ(admitted.size(), 4u);
  EXPECT_EQ(skipped, kFirings - 4);
  EXPECT_EQ(manager_->pending_count(), 4u);
  for (const auto& id : admitted) ASSERT_TRUE(manager_->resolve({id, Action::Continue, std::nullopt}));
  for (auto& f : holds) EXPECT_EQ(outcome_of(f), BreakpointOutcome(breakpoint_outcome::Continue{}));
  EXPECT_EQ(manager_->pending_count(), 0u);
}

TEST_F(BreakpointManagerTest, ACancelledHoldLeavesTheManagerAsBefore) {
  // Cancelled through the caller's cancellation slot, as a connection task is.
  {
    asio::cancellation_signal signal;
    auto future = asio::co_spawn(
        runtime_.executor(), manager_->pause_and_wait(context("r1"), request_snapshot(), std::nullopt),
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    const auto hit = next_hit();
    EXPECT_EQ(manager_->pending_count(), 1u);
    asio::post(runtime_.executor(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(future.get(), boost::system::system_error);
    // Every Hit still gets its Resolved, as a hold that ended without a decision.
    const auto resolved = next_resolved();
    EXPECT_EQ(resolved, (BreakpointResolvedEvent{hit.hit_id, BreakpointStage::Request, Action::Continue, true,
                                                 resolved.timestamp_ms}));
    expect_idle(hit.hit_id);
  }
  // Cancelled by a time limit the caller puts around the hold.
  {
    auto manager = manager_;
    auto raced = [](std::shared_ptr<BreakpointManager> m) -> asio::awaitable<bool> {
      auto r = co_await utils::with_timeout(m->pause_and_wait(context("r2"), std::nullopt, std::nullopt), 50ms);
      co_return r.has_value();
    };
    EXPECT_FALSE(utils::block_on(runtime_, raced(manager)));
    const auto hit = next_hit();
    const auto resolved = next_resolved();
    EXPECT_EQ(resolved.hit_id, hit.hit_id);
    EXPECT_TRUE(resolved.timeout);
    expect_idle(hit.hit_id);
  }
  // A full house frees its place: the next firing is admitted again.
  manager_->update_runtime_config({1});
  auto future = hold(context("r3"));
  const auto hit = next_hit();
  ASSERT_TRUE(manager_->resolve({hit.hit_id, Action::Abort, std::nullopt}));
  EXPECT_EQ(outcome_of(future), BreakpointOutcome(breakpoint_outcome::Abort{}));
}

TEST_F(BreakpointManagerTest, ResolveRefusesUnknownAndRepeatedIds) {
  auto unknown = manager_->resolve({"00000000-0000-4000-8000-000000000000", Action::Continue, std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Breakpoint hit not found or already resolved");

  auto future = hold(context("r1"));
  const auto hit = next_hit();
  EXPECT_TRUE(manager_->resolve({hit.hit_id, Action::Abort, std::nullopt}));
  auto second = manager_->resolve({hit.hit_id, Action::Continue, std::nullopt});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Breakpoint hit not found or already resolved");
  EXPECT_EQ(outcome_of(future), BreakpointOutcome(breakpoint_outcome::Abort{}));
  EXPECT_EQ(next_resolved().action, Action::Abort);
}

TEST_F(BreakpointManagerTest, PendingHitsByPriorityThenAge) {
  // Distinct millisecond stamps, so age decides between equal priorities.
  auto next_millisecond = [] {
    const auto now = current_timestamp_ms();
    while (current_timestamp_ms() == now) std::this_thread::yield();
  };
  std::vector<std::future<BreakpointOutcome>> holds;
  std::vector<BreakpointHitEvent> hits;
  for (std::int32_t priority : {1, 5, 5}) {
    holds.push_back(hold(context("p" + std::to_string(hits.size()), BreakpointStage::Request, priority)));
    hits.push_back(next_hit());
    next_millisecond();
  }
  const auto listed = manager_->list_pending_hits();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], hits[1]);
  EXPECT_EQ(listed[1], hits[2]);
  EXPECT_EQ(listed[2], hits[0]);
  for (const auto& h : hits) ASSERT_TRUE(manager_->resolve({h.hit_id, Action::Continue, std::nullopt}));
  for (auto& f : holds) outcome_of(f);
}

TEST_F(BreakpointManagerTest, HoldsWaitAndResolveWithNoSubscriber) {
  auto lone = std::make_shared<BreakpointManager>(5);
  auto future = asio::co_spawn(runtime_.executor(), lone->pause_and_wait(context("r1"), std::nullopt, std::nullopt),
                               asio::use_future);
  testing_support::eventually([&] { return !lone->list_pending_hits().empty(); }, 5s, 1ms);
  const auto listed = lone->list_pending_hits();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(lone->resolve({listed[0].hit_id, Action::Abort, std::nullopt}));
  EXPECT_EQ(outcome_of(future), BreakpointOutcome(breakpoint_outcome::Abort{}));

  // A later subscriber sees none of the events sent before, only the later ones.
  auto late = lone->subscribe();
  EXPECT_FALSE(late.try_recv());
  auto second = asio::co_spawn(runtime_.executor(), lone->pause_and_wait(context("r2"), std::nullopt, std::nullopt),
                               asio::use_future);
  auto hit = utils::block_on(runtime_, utils::with_timeout(late.recv(), 5s));
  ASSERT_TRUE(hit && *hit);
  ASSERT_EQ((**hit)->index(), 0u);
  const auto& hit_event = std::get<BreakpointHitEvent>(***hit);
  EXPECT_EQ(hit_event.rule_id, "r2");
  ASSERT_TRUE(lone->resolve({hit_event.hit_id, Action::Continue, std::nullopt}));
  EXPECT_EQ(outcome_of(second), BreakpointOutcome(breakpoint_outcome::Continue{}));
  auto resolved = late.try_recv();
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)->index(), 2u);
  EXPECT_FALSE(late.try_recv());
}

TEST_F(BreakpointManagerTest, LogLinesCarryNoHeaderValuesOrBodies) {
  testing_support::LogCapture logs;
  auto ctx = context("r1");
  ctx.session_id.reset();
  auto future = hold(std::move(ctx), request_snapshot());
  const auto hit = next_hit();
  BreakpointPatch patch;
  patch.method = "PUT";
  patch.headers = std::vector<HeaderEntry>{{"Authorization", "Bearer other-secret"}};
  patch.body = "password=secret";
  ASSERT_TRUE(manager_->resolve({hit.hit_id, Action::ContinueWithPatch, patch}));
  EXPECT_EQ(outcome_of(future), BreakpointOutcome(breakpoint_outcome::ContinueWithPatch{patch}));
  next_resolved();
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{
                "[Breakpoint] hit queued | hit_id=" + hit.hit_id +
                    " session=None rule=r1 action=Some(\"a1\") stage=Request timeout=60s pending=1",
                "[Breakpoint] resolve | hit_id=" + hit.hit_id +
                    " action=ContinueWithPatch patch=Some([method, headers, body])",
                "[Breakpoint] resolved by user | hit_id=" + hit.hit_id + " stage=Request action=ContinueWithPatch",
            }));
  EXPECT_FALSE(logs.contains("secret")) << logs.joined();
  EXPECT_FALSE(logs.contains("password")) << logs.joined();
}

// A hold as an engine makes it: the exchange's task keeps the manager (and
// what the exchange holds) across the wait.
asio::awaitable<void> held_exchange(std::shared_ptr<BreakpointManager> manager, std::shared_ptr<int> exchange,
                                    std::promise<BreakpointOutcome>& outcome) {
  outcome.set_value(co_await manager->pause_and_wait(context("r1"), request_snapshot(), std::nullopt));
  (void)exchange;
}

// Starts such a hold on a task of `runtime`; a watch on what its exchange holds.
std::weak_ptr<int> hold_an_exchange(utils::Runtime& runtime, std::shared_ptr<BreakpointManager> manager,
                                    std::promise<BreakpointOutcome>& outcome) {
  auto exchange = std::make_shared<int>(0);
  std::weak_ptr<int> watch = exchange;
  utils::spawn(runtime.next_executor(), held_exchange(std::move(manager), std::move(exchange), outcome));
  return watch;
}

bool wait_for_pending(const BreakpointManager& manager, std::size_t count) {
  return testing_support::eventually([&] { return manager.pending_count() == count; }, 30s, 1ms);
}

TEST(BreakpointAbandonTest, HoldsLetGoAtTheEndGoWithTheRuntimesPendingWork) {
  auto manager = std::make_shared<BreakpointManager>(5);
  auto events = manager->subscribe();
  std::promise<BreakpointOutcome> outcome;
  std::weak_ptr<int> watch;
  {
    utils::Runtime runtime(utils::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
    watch = hold_an_exchange(runtime, manager, outcome);
    ASSERT_TRUE(wait_for_pending(*manager, 1));
    runtime.stop();
    manager->abandon_holds();
  }
  // The hold was destroyed, never resumed: no outcome, and nothing of the
  // exchange or of the manager is kept.
  EXPECT_EQ(outcome.get_future().wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(manager.use_count(), 1);
  EXPECT_EQ(manager->pending_count(), 0u);
  EXPECT_TRUE(manager->list_pending_hits().empty());
  // Its Hit still got its Resolved, as a hold that ended without a decision.
  auto hit = events.try_recv();
  ASSERT_TRUE(hit);
  ASSERT_EQ((*hit)->index(), 0u);
  auto resolved = events.try_recv();
  ASSERT_TRUE(resolved);
  ASSERT_EQ((*resolved)->index(), 2u);
  const auto& end = std::get<BreakpointResolvedEvent>(**resolved);
  EXPECT_EQ(end.hit_id, std::get<BreakpointHitEvent>(**hit).hit_id);
  EXPECT_TRUE(end.timeout);
}

TEST(BreakpointAbandonTest, AHoldLetGoWhileItsRuntimeRunsEndsAsTimedOut) {
  auto manager = std::make_shared<BreakpointManager>(5);
  std::promise<BreakpointOutcome> outcome;
  utils::Runtime runtime(utils::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  const std::weak_ptr<int> watch = hold_an_exchange(runtime, manager, outcome);
  ASSERT_TRUE(wait_for_pending(*manager, 1));
  const std::string hit_id = manager->list_pending_hits().at(0).hit_id;
  manager->abandon_holds();
  auto ended = outcome.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get(), BreakpointOutcome(breakpoint_outcome::Continue{}));
  ASSERT_TRUE(wait_for_pending(*manager, 0));
  EXPECT_FALSE(manager->resolve({hit_id, Action::Continue, std::nullopt}));
  // Nothing else to let go.
  manager->abandon_holds();
  EXPECT_TRUE(testing_support::eventually([&] { return watch.expired(); }, 30s, 1ms));
}

TEST(BreakpointGlobalSlotTest, EmptyThenSetThenReplaced) {
  EXPECT_EQ(global_breakpoint_manager(), nullptr);
  auto refused = set_global_breakpoint_manager(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "failed to set global breakpoint manager");
  auto first = std::make_shared<BreakpointManager>(5);
  auto second = std::make_shared<BreakpointManager>(5);
  ASSERT_TRUE(set_global_breakpoint_manager(first));
  EXPECT_EQ(global_breakpoint_manager(), first);
  ASSERT_TRUE(set_global_breakpoint_manager(second));
  EXPECT_EQ(global_breakpoint_manager(), second);
  EXPECT_EQ(first.use_count(), 1);
}

TEST(BreakpointCloneTest, ARequestSnapshotCopiesWhole) {
  const auto original = request_snapshot();
  auto copy = clone_breakpoint_exchange(original);
  EXPECT_EQ(copy, original);
  copy.headers[0].value = "changed";
  EXPECT_EQ(original.headers[0].value, "Bearer secret-token");
}

}  // namespace
}  // namespace vantrel::core::breakpoint
