#include "core/hooks_persistence.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <variant>

namespace vantrel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using RecvKind = utils::broadcast::RecvError::Kind;

session_event::TcpConnected tcp_event(std::string session_id) {
  session_event::TcpConnected e;
  e.session_id = std::move(session_id);
  e.connect_duration_ms = 12;
  return e;
}

TEST(ResolveBodyStorageTest, Table) {
  struct Case {
    std::optional<Bytes> body;
    std::optional<std::string> storage;
    BodyStorage expected;
  };
  const Case cases[] = {
      // Captured bytes win, whatever the text says.
      {Bytes{1, 2}, "memory", body_storage::Memory{{1, 2}}},
      {Bytes{1, 2}, "1700000000_abc.body", body_storage::Memory{{1, 2}}},
      {Bytes{3}, std::nullopt, body_storage::Memory{{3}}},
      // Empty bytes fall through to the text.
      {Bytes{}, "memory", body_storage::None{}},
      {Bytes{}, "abc_1.body", body_storage::File{"abc_1.body"}},
      {std::nullopt, std::nullopt, body_storage::None{}},
      {std::nullopt, "streaming", body_storage::None{}},
      {std::nullopt, "none", body_storage::None{}},
      {std::nullopt, "file", body_storage::None{}},
      // The markers are exact.
      {std::nullopt, "Memory", body_storage::File{"Memory"}},
      {std::nullopt, "/cache/x.body", body_storage::File{"/cache/x.body"}},
      {std::nullopt, "", body_storage::File{""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_body_storage(c.body, c.storage), c.expected)
        << (c.storage ? *c.storage : "<none>") << " with " << (c.body ? c.body->size() : 0) << " bytes";
  }
}

TEST(SessionEventPublishTest, NoSenderDropsTheEvent) {
  PersistenceHook hook;
  EXPECT_TRUE(hook.enabled);
  EXPECT_FALSE(hook.event_sender);
  broadcast_event(hook, tcp_event("SES1"));  // nothing to observe but the absence of a failure
}

TEST(SessionEventPublishTest, SubscribersReceiveWhatIsSentAfterSubscribing) {
  auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(kDefaultSessionEventCapacity);
  PersistenceHook hook = with_event_sender(PersistenceHook{}, std::move(tx));
  ASSERT_TRUE(hook.event_sender);

  broadcast_event(hook, tcp_event("SES1"));
  auto late = hook.event_sender->subscribe();
  broadcast_event(hook, tcp_event("SES2"));

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<session_event::TcpConnected>(**first));
  EXPECT_EQ(std::get<session_event::TcpConnected>(**first).session_id, "SES1");

  auto second = rx.try_recv();
  auto late_first = late.try_recv();
  ASSERT_TRUE(second && late_first);
  // One copy of the event, shared by every receiver.
  EXPECT_EQ(second->get(), late_first->get());
  EXPECT_EQ(session_event_type(**late_first), "TcpConnected");
}

TEST(SessionEventPublishTest, NoReceiverIsNotAFailure) {
  auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(4);
  PersistenceHook hook = with_event_sender(PersistenceHook{}, std::move(tx));
  { auto gone = std::move(rx); }
  broadcast_event(hook, tcp_event("SES1"));
  // A receiver that comes later sees only later events.
  auto rx2 = hook.event_sender->subscribe();
  EXPECT_EQ(rx2.try_recv().error().kind, RecvKind::Empty);
}

TEST(SessionEventPublishTest, ReplacingTheSenderClosesTheOldChannel) {
  auto [old_tx, old_rx] = utils::broadcast::channel<SessionEventPtr>(4);
  auto [new_tx, new_rx] = utils::broadcast::channel<SessionEventPtr>(4);
  PersistenceHook hook = with_event_sender(PersistenceHook{}, std::move(old_tx));
  hook.enabled = false;
  hook = with_event_sender(std::move(hook), std::move(new_tx));
  EXPECT_FALSE(hook.enabled);  // the other fields are kept

  EXPECT_EQ(old_rx.try_recv().error().kind, RecvKind::Closed);
  broadcast_event(hook, tcp_event("SES1"));
  EXPECT_TRUE(new_rx.try_recv());
}

TEST(SessionEventPublishTest, ConcurrentPublishersLoseNothingWithinCapacity) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  auto [tx, rx] = utils::broadcast::channel<SessionEventPtr>(kThreads * kEach);
  const PersistenceHook hook = with_event_sender(PersistenceHook{}, std::move(tx));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&hook, t] {
        for (int i = 0; i < kEach; ++i) broadcast_event(hook, tcp_event(std::to_string(t)));
      });
    }
  }
  int per_thread[kThreads] = {};
  while (auto e = rx.try_recv()) ++per_thread[std::stoi(std::get<session_event::TcpConnected>(**e).session_id)];
  for (int count : per_thread) EXPECT_EQ(count, kEach);
}

}  // namespace
}  // namespace vantrel::core
