// Push channels and the event subscriptions without a socket: the channel
// reference a subscription accepts, and the forwarding tasks over a fake page
// that records what is pushed into it and can be made to fail.
#include "api/events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api/command_table.hpp"
#include "api/commands.hpp"
#include "support/log_capture.hpp"
#include "utils/json/parse.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace events_test {
namespace {

namespace api = vantrel::app::api;
namespace bp = vantrel::core::breakpoint;
namespace broadcast = vantrel::utils::broadcast;
namespace json = vantrel::utils::json;
using vantrel::core::SessionEvent;
using vantrel::core::SessionEventPtr;
using vantrel::platform::SystemProxyStatus;
using vantrel::testing_support::LogCapture;
using vantrel::utils::Awaitable;

constexpr std::string_view kTarget = "vantrel_lib::api::commands";

// A page that keeps every push; after `fail_after` pushes it refuses the rest.
class FakePage final : public api::PushTarget {
 public:
  explicit FakePage(boost::asio::io_context& io) : io_(io) {}

  boost::asio::any_io_executor push_executor() const override { return io_.get_executor(); }
  Awaitable<std::expected<void, std::string>> push(std::uint32_t channel, std::string body) override {
    // A page that is behind: the push waits until it reads again.
    while (held) {
      auto [ec] = co_await reading_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    if (fail_after && pushes.size() >= *fail_after) co_return std::unexpected(std::string("page went away"));
    pushes.push_back({channel, std::move(body)});
    co_return std::expected<void, std::string>{};
  }
  void post_push(std::uint32_t channel, std::string body) override { pushes.push_back({channel, std::move(body)}); }

  struct Push {
    std::uint32_t channel;
    std::string body;
  };
  std::vector<Push> pushes;
  std::optional<std::size_t> fail_after;
  bool held = false;
  void read_again() {
    held = false;
    reading_.cancel();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::steady_timer reading_{io_, boost::asio::steady_timer::time_point::max()};
};

SessionEventPtr accepted(int n) {
  vantrel::core::session_event::ConnectionAccepted e;
  e.connection_id = "c" + std::to_string(n);
  e.client_addr = "127.0.0.1:5000";
  e.protocol = "HTTP";
  e.proxy_protocol = "http";
  e.timestamp = 1700000000000;
  return std::make_shared<const SessionEvent>(std::move(e));
}

std::string connection_of(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v) << body;
  return v ? (*v)["data"]["connection_id"].get<std::string>() : std::string();
}

// The events of lean pushes, each push one event or an array of several.
std::vector<json::Value> lean_events(const std::vector<FakePage::Push>& pushes) {
  std::vector<json::Value> out;
  for (const auto& p : pushes) {
    auto v = json::parse(p.body);
    EXPECT_TRUE(v) << p.body;
    if (!v) continue;
    if (v->is_array()) {
      for (const auto& each : *v) out.push_back(each);
    } else {
      out.push_back(std::move(*v));
    }
  }
  return out;
}

class Forwarding : public testing::Test {
 protected:
  template <class T>
  api::PushChannel<T> channel(std::uint32_t id) {
    return api::PushChannel<T>(api::PageChannel(page_, io_.get_executor(), id));
  }
  // Until nothing is ready any more: a task waiting on its receiver keeps the
  // context from running out of work.
  void run() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  LogCapture logs_;
  boost::asio::io_context io_;
  std::shared_ptr<FakePage> page_ = std::make_shared<FakePage>(io_);
};

TEST_F(Forwarding, SessionEventsArePushedInOrderAndTheEndOfTheChannelEndsTheTask) {
  auto [tx, first] = broadcast::channel<SessionEventPtr>(16);
  auto rx = tx.subscribe();
  { auto dropped = std::move(first); }
  // Published before the task is started, after the subscription: all kept.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(accepted(i)));
  vantrel::utils::spawn(io_.get_executor(),
                        api::events::forward_session_events(std::move(rx), channel<SessionEvent>(7)));
  run();
  ASSERT_EQ(page_->pushes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(page_->pushes[i].channel, 7u);
    EXPECT_EQ(connection_of(page_->pushes[i].body), "c" + std::to_string(i));
  }
  EXPECT_TRUE(page_->pushes[0].body.starts_with(R"({"type":"ConnectionAccepted","data":{)")) << page_->pushes[0].body;
  EXPECT_TRUE(logs_.messages(kTarget).empty()) << logs_.joined();

  { auto gone = std::move(tx); }
  run();
  EXPECT_EQ(logs_.messages(kTarget),
            (std::vector<std::string>{"Event broadcast channel closed", "Session events subscription ended"}));
}

// Two subscriptions of one ring, one of each form: each pushes the same
// events, the lean one without the body the full one carries.
TEST_F(Forwarding, ALeanSubscriptionPushesTheSameEventsInItsOwnForm) {
  auto [tx, rx] = broadcast::channel<SessionEventPtr>(16);
  auto full_page = std::make_shared<FakePage>(io_);
  vantrel::utils::spawn(io_.get_executor(), api::events::forward_session_events(
                                                std::move(rx), channel<SessionEvent>(1), api::events::SessionEventForm::Lean));
  api::PushChannel<SessionEvent> full(api::PageChannel(full_page, io_.get_executor(), 2));
  vantrel::utils::spawn(io_.get_executor(), api::events::forward_session_events(tx.subscribe(), std::move(full)));
  run();
  vantrel::core::ResponseInfo response;
  response.status_code = 200;
  response.body = std::vector<std::uint8_t>{'h', 'i'};
  ASSERT_TRUE(tx.send(accepted(1)));
  ASSERT_TRUE(tx.send(std::make_shared<const SessionEvent>(
      vantrel::core::session_event::ResponseReceived{.session_id = "s1", .response = response, .timestamp = 5})));
  run();
  // Queued together: one lean push of both, one full push each.
  ASSERT_EQ(page_->pushes.size(), 1u);
  ASSERT_EQ(full_page->pushes.size(), 2u);
  const std::vector<json::Value> lean = lean_events(page_->pushes);
  ASSERT_EQ(lean.size(), 2u);
  EXPECT_EQ(lean[0]["data"]["connection_id"], "c1");
  EXPECT_EQ(lean[1].dump(), R"({"type":"ResponseReceived","data":{"session_id":"s1","response":{"status_code":200}}})");
  EXPECT_NE(full_page->pushes[1].body.find(R"("body":[104,105])"), std::string::npos) << full_page->pushes[1].body;
  // One alone is pushed as it is.
  ASSERT_TRUE(tx.send(accepted(2)));
  run();
  ASSERT_EQ(page_->pushes.size(), 2u);
  EXPECT_EQ(connection_of(page_->pushes[1].body), "c2");
}

// While the events come fast, a lean subscription takes those of a few
// milliseconds together instead of being woken for each; once they stop, the
// next one is pushed as it comes.
TEST_F(Forwarding, ABusyLeanSubscriptionGathersWhatComesMeanwhile) {
  auto [tx, rx] = broadcast::channel<SessionEventPtr>(16);
  vantrel::utils::spawn(io_.get_executor(), api::events::forward_session_events(
                                                std::move(rx), channel<SessionEvent>(1), api::events::SessionEventForm::Lean));
  run();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(accepted(i)));
  run();
  const std::size_t busy = page_->pushes.size();
  ASSERT_GE(busy, 1u);
  // Written many to a push, each once and in the order they were sent.
  const std::vector<json::Value> first = lean_events(page_->pushes);
  ASSERT_EQ(first.size(), 100u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i]["data"]["connection_id"], "c" + std::to_string(i));
  // Busy: the next events wait for the gathering, then go in one push.
  for (int i = 100; i < 105; ++i) ASSERT_TRUE(tx.send(accepted(i)));
  run();
  EXPECT_EQ(page_->pushes.size(), busy);
  io_.restart();
  io_.run_for(std::chrono::milliseconds(30));
  ASSERT_EQ(page_->pushes.size(), busy + 1);
  EXPECT_EQ(lean_events({page_->pushes.back()}).size(), 5u);
  // Quiet again: one event is pushed at once.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(tx.send(accepted(200)));
  run();
  ASSERT_EQ(page_->pushes.size(), busy + 2);
  EXPECT_EQ(connection_of(page_->pushes.back().body), "c200");
}

TEST_F(Forwarding, ASessionSubscriptionThatFallsBehindLogsTheLossAndGoesOnWithTheOldestKept) {
  auto [tx, rx] = broadcast::channel<SessionEventPtr>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(accepted(i)));
  vantrel::utils::spawn(io_.get_executor(),
                        api::events::forward_session_events(std::move(rx), channel<SessionEvent>(1)));
  run();
  std::vector<std::string> got;
  for (const auto& p : page_->pushes) got.push_back(connection_of(p.body));
  EXPECT_EQ(got, (std::vector<std::string>{"c6", "c7", "c8", "c9"}));
  EXPECT_EQ(logs_.messages(kTarget), (std::vector<std::string>{"Event receiver lagged by 6 messages"}));
  ASSERT_TRUE(tx.send(accepted(10)));
  run();
  EXPECT_EQ(page_->pushes.size(), 5u);
}

// While a push waits for a page that is behind, the events keep coming off
// the ring: far more than it holds arrive meanwhile, and none is lost.
TEST_F(Forwarding, APageThatIsBehindLosesNothingTheRingCouldNotHold) {
  auto [tx, rx] = broadcast::channel<SessionEventPtr>(4);
  page_->held = true;
  vantrel::utils::spawn(io_.get_executor(),
                        api::events::forward_session_events(std::move(rx), channel<SessionEvent>(1)));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tx.send(accepted(i)));
    run();
  }
  EXPECT_TRUE(page_->pushes.empty());
  page_->read_again();
  run();
  ASSERT_EQ(page_->pushes.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(connection_of(page_->pushes[i].body), "c" + std::to_string(i));
  EXPECT_TRUE(logs_.messages(kTarget).empty()) << logs_.joined();
}

// The page's thread busy while a burst far beyond the ring is published:
// every event still reaches the page, in order.
TEST_F(Forwarding, ABurstFarBeyondTheRingWhileThePagesThreadIsBusyArrivesWhole) {
  auto [tx, rx] = broadcast::channel<SessionEventPtr>(16);
  vantrel::utils::spawn(io_.get_executor(),
                        api::events::forward_session_events(std::move(rx), channel<SessionEvent>(1)));
  run();
  constexpr int kBurst = 5000;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(tx.send(accepted(i)));
  run();
  ASSERT_EQ(page_->pushes.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(connection_of(page_->pushes[i].body), "c" + std::to_string(i));
  EXPECT_TRUE(logs_.messages(kTarget).empty()) << logs_.joined();
}

// A lean page that stops reading loses the oldest events past the backlog,
// and is told how many before the ones kept, so it reads its rows again.
TEST_F(Forwarding, ALeanPageThatStopsReadingIsToldHowManyEventsItMissed) {
  auto [tx, rx] = broadcast::channel<SessionEventPtr>(16);
  vantrel::utils::spawn(io_.get_executor(), api::events::forward_session_events(
                                                std::move(rx), channel<SessionEvent>(1), api::events::SessionEventForm::Lean));
  run();
  page_->held = true;
  ASSERT_TRUE(tx.send(accepted(0)));
  run();  // its push waits for the page
  constexpr int kSent = 20000;
  for (int i = 1; i < kSent; ++i) ASSERT_TRUE(tx.send(accepted(i)));
  run();
  page_->read_again();
  run();
  const std::vector<json::Value> got = lean_events(page_->pushes);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0]["data"]["connection_id"], "c0");
  ASSERT_EQ(got[1]["type"], "EventsMissed") << got[1].dump();
  // The notice goes alone, ahead of the events kept.
  EXPECT_EQ(page_->pushes[1].body, got[1].dump());
  const auto missed = got[1]["data"]["count"].get<std::uint64_t>();
  EXPECT_EQ(missed + got.size() - 1, static_cast<std::uint64_t>(kSent));
  EXPECT_GT(missed, 0u);
  EXPECT_EQ(got[2]["data"]["connection_id"], "c" + std::to_string(missed + 1));
  EXPECT_EQ(got.back()["data"]["connection_id"], "c" + std::to_string(kSent - 1));
  EXPECT_EQ(logs_.messages(kTarget),
            (std::vector<std::string>{"Event receiver lagged by " + std::to_string(missed) + " messages"}));
  // Still subscribed.
  ASSERT_TRUE(tx.send(accepted(kSent)));
  run();
  EXPECT_EQ(lean_events(page_->pushes).back()["data"]["connection_id"], "c" + std::to_string(kSent));
}

TEST_F(Forwarding, AFailedPushEndsOnlyItsOwnSubscription) {
  auto [tx, rx] = broadcast::channel<SessionEventPtr>(16);
  auto other_page = std::make_shared<FakePage>(io_);
  page_->fail_after = 1;
  vantrel::utils::spawn(io_.get_executor(),
                        api::events::forward_session_events(std::move(rx), channel<SessionEvent>(1)));
  api::PushChannel<SessionEvent> other(api::PageChannel(other_page, io_.get_executor(), 2));
  vantrel::utils::spawn(io_.get_executor(), api::events::forward_session_events(tx.subscribe(), std::move(other)));
  run();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(accepted(i)));
  run();
  EXPECT_EQ(page_->pushes.size(), 1u);
  EXPECT_EQ(other_page->pushes.size(), 3u);
  EXPECT_EQ(logs_.messages(kTarget), (std::vector<std::string>{"Failed to send event to frontend: page went away",
                                                               "Session events subscription ended"}));
  // The failed one's receiver is gone; the other still counts.
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST_F(Forwarding, APageThatIsGoneFailsThePushWithItsText) {
  auto [tx, rx] = broadcast::channel<SystemProxyStatus>(4);
  auto pushes = channel<SystemProxyStatus>(3);
  page_.reset();
  vantrel::utils::spawn(io_.get_executor(), api::events::forward_system_proxy_events(std::move(rx), std::move(pushes)));
  ASSERT_TRUE(tx.send(SystemProxyStatus{.enabled = true, .host = "127.0.0.1", .port = 8800,
                                        .proxy_address = "127.0.0.1:8800", .is_self_proxy = true}));
  run();
  EXPECT_EQ(logs_.messages(kTarget),
            (std::vector<std::string>{"Failed to send system proxy status to frontend: the page's connection is closed",
                                      "System proxy events subscription ended"}));
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST_F(Forwarding, SystemProxyStatusesArePushedAsTheyAreAndLossIsSilent) {
  auto [tx, rx] = broadcast::channel<SystemProxyStatus>(2);
  for (std::uint16_t port = 1; port <= 3; ++port) {
    SystemProxyStatus status;
    status.enabled = true;
    status.port = port;
    ASSERT_TRUE(tx.send(status));
  }
  vantrel::utils::spawn(io_.get_executor(),
                        api::events::forward_system_proxy_events(std::move(rx), channel<SystemProxyStatus>(5)));
  run();
  ASSERT_EQ(page_->pushes.size(), 2u);
  EXPECT_EQ(page_->pushes[0].body,
            R"({"enabled":true,"host":null,"port":2,"proxy_address":null,"is_self_proxy":false})");
  EXPECT_TRUE(logs_.messages(kTarget).empty()) << logs_.joined();
  { auto gone = std::move(tx); }
  run();
  EXPECT_EQ(logs_.messages(kTarget), (std::vector<std::string>{"System proxy events subscription ended"}));
}

bp::BreakpointHitEvent held_hit() {
  bp::BreakpointHitEvent hit;
  hit.hit_id = "hit-1";
  hit.session_id = "s-1";
  hit.rule_id = "r-1";
  hit.stage = bp::BreakpointStage::Request;
  hit.priority = -2;
  hit.timeout_sec = 30;
  vantrel::rules::BreakpointRequestSnapshot request;
  request.method = "POST";
  request.url = "http://example.test/login";
  request.headers.push_back({"Authorization", "Bearer secret-token"});
  request.body_text = "password=hunter2";
  hit.request = request;
  hit.timestamp_ms = 1700000000123;
  return hit;
}

TEST_F(Forwarding, BreakpointEventsAreLoggedWithoutTheHeldExchangeAndPushedWhole) {
  auto [tx, rx] = broadcast::channel<bp::BreakpointEventPtr>(8);
  ASSERT_TRUE(tx.send(std::make_shared<const bp::BreakpointEvent>(held_hit())));
  ASSERT_TRUE(tx.send(std::make_shared<const bp::BreakpointEvent>(bp::BreakpointResolvedEvent{
      .hit_id = "hit-1", .stage = bp::BreakpointStage::Request, .action = bp::BreakpointDecisionAction::Abort,
      .timeout = false, .timestamp_ms = 5})));
  page_->fail_after = 1;
  vantrel::utils::spawn(io_.get_executor(),
                        api::events::forward_breakpoint_events(std::move(rx), channel<bp::BreakpointEvent>(9)));
  run();
  ASSERT_EQ(page_->pushes.size(), 1u);
  EXPECT_TRUE(page_->pushes[0].body.starts_with(R"({"type":"Hit","data":{"hit_id":"hit-1")")) << page_->pushes[0].body;
  EXPECT_NE(page_->pushes[0].body.find("secret-token"), std::string::npos);
  const auto messages = logs_.messages(kTarget);
  ASSERT_EQ(messages.size(), 3u) << logs_.joined();
  EXPECT_EQ(messages[0],
            R"(Breakpoint event received: Hit(BreakpointHitEvent { hit_id: "hit-1", session_id: Some("s-1"), )"
            R"(rule_id: "r-1", rule_name: None, action_id: None, stage: Request, priority: -2, timeout_sec: 30, )"
            R"(timestamp_ms: 1700000000123 }))");
  EXPECT_TRUE(
      messages[1].starts_with(R"(Breakpoint event received: Resolved(BreakpointResolvedEvent { hit_id: "hit-1")"))
      << messages[1];
  // A failed push ends the task with this line alone.
  EXPECT_EQ(messages[2], "Failed to send breakpoint event: page went away");
  EXPECT_FALSE(logs_.contains("secret-token"));
  EXPECT_FALSE(logs_.contains("hunter2"));
}

// ---- The channel argument ------------------------------------------------------

Awaitable<api::CommandResult<std::uint32_t>> channel_number(api::PushChannel<json::Value> on_event) {
  co_return on_event.id();
}
constexpr api::CommandTable kChannelTable{
    api::async_command("subscribe", &channel_number, api::Channel<json::Value>{"onEvent"}),
};

class ChannelArgument : public testing::Test {
 protected:
  api::Answer call(std::string_view payload, bool with_page = true) {
    auto parsed = json::parse(payload);
    EXPECT_TRUE(parsed) << payload;
    std::optional<api::Answer> answer;
    api::CommandCall call{"subscribe", parsed ? *parsed : json::Value(),
                          api::Caller{nullptr, io_.get_executor(), with_page ? page_ : nullptr},
                          [&answer](api::Answer a) { answer = std::move(a); }};
    EXPECT_TRUE(kChannelTable.invoke(std::move(call)));
    io_.restart();
    io_.run();
    EXPECT_TRUE(answer);
    return answer.value_or(api::Answer{});
  }

  boost::asio::io_context io_;
  std::shared_ptr<FakePage> page_ = std::make_shared<FakePage>(io_);
};

TEST_F(ChannelArgument, OnlyThePrefixAndA32BitDecimalNumberMakeAChannel) {
  struct Case {
    std::string reference;
    std::optional<std::uint32_t> id;
  };
  const std::vector<Case> cases = {
      {"__CHANNEL__:42", 42},
      {"__CHANNEL__:+42", 42},
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:007", 7},
      {"__CHANNEL__:4294967295", 4294967295u},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:4294967296", std::nullopt},
      {"__CHANNEL__:+", std::nullopt},
      {"__CHANNEL__:42a", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:++1", std::nullopt},
      {"__CHANNEL__: 1", std::nullopt},
      {"__CHANNEL__:1 ", std::nullopt},
      {"CHANNEL__:42", std::nullopt},
      {"__channel__:42", std::nullopt},
      {"42", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string payload = R"({"onEvent":)";
    json::append_string(payload, c.reference);
    payload += "}";
    const api::Answer answer = call(payload);
    if (c.id) {
      EXPECT_EQ(answer, api::Answer::success(std::to_string(*c.id))) << c.reference;
    } else {
      EXPECT_EQ(answer, api::Answer::failure("invalid channel value `" + c.reference +
                                             "`, expected a string in the `__CHANNEL__:ID` format"))
          << c.reference;
    }
  }
}

TEST_F(ChannelArgument, AMissingOrNonTextReferenceIsAnArgumentErrorAndAPostHasNoChannel) {
  EXPECT_EQ(call(R"({"on_event":"__CHANNEL__:1"})"),
            api::Answer::failure(
                "invalid args `onEvent` for command `subscribe`: command subscribe missing required key onEvent"));
  EXPECT_EQ(call(R"({"onEvent":42})"),
            api::Answer::failure("invalid args `onEvent` for command `subscribe`: invalid type: integer `42`, "
                                 "expected a string"));
  EXPECT_EQ(call(R"({"onEvent":null})").text.find("invalid args `onEvent` for command `subscribe`: invalid type: "),
            0u);
  // The reference is checked first, so a malformed one gets its own text even over POST.
  EXPECT_EQ(call(R"({"onEvent":"nope"})", false).text,
            "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(call(R"({"onEvent":"__CHANNEL__:1"})", false),
            api::Answer::failure("invalid args `onEvent` for command `subscribe`: push channels are carried only by "
                                 "the WebSocket at /ipc, not by a POST"));
}

TEST(EventCommands, TheThreeSubscriptionsAreCommandsAndNeedTheSharedState) {
  const auto names = api::command_names();
  for (const std::string_view name :
       {"subscribe_session_events", "subscribe_system_proxy_events", "subscribe_breakpoint_events"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    boost::asio::io_context io;
    auto page = std::make_shared<FakePage>(io);
    std::optional<api::Answer> answer;
    api::CommandCall call{std::string(name), *json::parse(R"({"onEvent":"nope"})"),
                          api::Caller{std::make_shared<api::ManagedState>(), io.get_executor(), page},
                          [&answer](api::Answer a) { answer = std::move(a); }};
    EXPECT_TRUE(api::invoke_handler(std::move(call)));
    io.run();
    ASSERT_TRUE(answer) << name;
    // The state comes first: its absence answers before the reference is read.
    EXPECT_EQ(answer->text, api::state_not_managed_text(name));
  }
}

}  // namespace
}  // namespace events_test
