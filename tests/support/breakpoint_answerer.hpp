#pragma once
// Plays the user at the breakpoints of a BreakpointManager: answers each hold
// in turn with the next scripted decision and keeps the hits. Header-only: it
// needs the core library, which not every test binary links.
#include <deque>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "core/breakpoint/manager.hpp"

namespace vantrel::testing_support {

namespace detail {

inline boost::asio::awaitable<void> answer_holds_in_turn(std::shared_ptr<core::breakpoint::BreakpointManager> manager,
                                                         core::breakpoint::BreakpointEventReceiver events,
                                                         std::deque<core::breakpoint::BreakpointDecision> script,
                                                         std::vector<core::breakpoint::BreakpointHitEvent>* hits) {
  while (!script.empty()) {
    auto event = co_await events.recv();
    if (!event) co_return;
    // Resolutions of earlier holds come by too.
    const auto* hit = std::get_if<core::breakpoint::BreakpointHitEvent>(&**event);
    if (hit == nullptr) continue;
    if (hits != nullptr) hits->push_back(*hit);
    auto next = std::move(script.front());
    script.pop_front();
    auto resolved = manager->resolve({hit->hit_id, next.action, std::move(next.patch)});
    EXPECT_TRUE(resolved) << "the hold ended before its answer: " << resolved.error();
  }
}

}  // namespace detail

// Answers the holds `manager` makes from now on, one decision of `script`
// each, in order, and appends every hit to `hits` when given (which must
// outlive the answering). Runs on `ex` and ends when the script is spent.
inline void answer_breakpoint_holds(const boost::asio::any_io_executor& ex,
                                    std::shared_ptr<core::breakpoint::BreakpointManager> manager,
                                    std::deque<core::breakpoint::BreakpointDecision> script,
                                    std::vector<core::breakpoint::BreakpointHitEvent>* hits = nullptr) {
  // Subscribed before returning, so no hold made after the call is missed.
  auto events = manager->subscribe();
  boost::asio::co_spawn(ex, detail::answer_holds_in_turn(std::move(manager), std::move(events), std::move(script), hits),
                        boost::asio::detached);
}

}  // namespace vantrel::testing_support
