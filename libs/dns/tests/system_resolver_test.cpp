#include "dns/system_resolver.hpp"

#include <netdb.h>

#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/async_test.hpp"
#include "support/fake_resolver.hpp"
#include "utils/io_error.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"

namespace vantrel::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::Host;

utils::Result<Addresses> run(asio::io_context& io, Resolver& r, const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds limit = 5s) {
  const Host h = Host::parse(host);
  return test::run_until_done(io, r.lookup(h, port, limit));
}

TEST(SystemResolverTest, LiteralsAndBracketsNeverReachTheLookup) {
  std::atomic<int> calls{0};
  asio::io_context io;
  SystemResolver resolver(1, [&](const std::string&, std::uint16_t) {
    ++calls;
    return SystemLookup{EAI_NONAME, 0, {}};
  });
  for (const char* text : {"127.0.0.1", "::1", "[::1]"}) {
    SCOPED_TRACE(text);
    auto r = run(io, resolver, text, 8080);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().port(), 8080);
    EXPECT_TRUE(r->front().address().is_loopback());
  }
  // A NUL byte would shorten the name the C library reads.
  auto r = run(io, resolver, std::string("localhost\0.x", 11), 80);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Connection failed: DNS解析失败 " + std::string("localhost\0.x", 11) +
                                       ":80: name contains a NUL byte");
  EXPECT_EQ(calls, 0);
}

TEST(SystemResolverTest, OutcomesBecomeTheConnectorsTexts) {
  struct Case {
    SystemLookup outcome;
    std::string error;  // empty: success
    utils::ErrorCause cause = utils::ErrorCause::unresolved;
  };
  const Case cases[] = {
      {{EAI_NONAME, 0, {}}, "Connection failed: DNS解析失败 a.test:81: " + std::string(::gai_strerror(EAI_NONAME))},
      {{EAI_SYSTEM, ECONNREFUSED, {}}, "Connection failed: DNS解析失败 a.test:81: " + utils::errno_text(ECONNREFUSED)},
      // Out of descriptors is no fault of the name: said as what it is.
      {{EAI_SYSTEM, EMFILE, {}},
       "Connection failed: no file descriptor left to look up a.test:81: Too many open files (os error 24)",
       utils::ErrorCause::other_io},
      {{EAI_SYSTEM, ENFILE, {}},
       "Connection failed: no file descriptor left to look up a.test:81: " + utils::errno_text(ENFILE),
       utils::ErrorCause::other_io},
      {{0, 0, {}}, "Connection failed: DNS解析无结果: a.test:81"},
      {{0, 0, {{asio::ip::make_address("192.0.2.1"), 81}, {asio::ip::make_address("::1"), 81}}}, ""},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SystemResolver resolver(1, [&](const std::string& host, std::uint16_t port) {
      EXPECT_EQ(host, "a.test");
      EXPECT_EQ(port, 81);
      return c.outcome;
    });
    auto r = run(io, resolver, "a.test", 81);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.outcome.addresses);  // every address, in the resolver's order
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::ConnectionFailed);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(r.error().cause(), c.cause) << c.error;
    }
  }
}

TEST(SystemResolverTest, TheRealLookupFindsLocalhost) {
  // The resolver's thread may still be leaving its post of an answer into the
  // io_context when the lookup has resumed: the resolver, which joins it, goes
  // first.
  asio::io_context io;
  SystemResolver resolver;
  auto r = run(io, resolver, "localhost", 443);
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(r->empty());
  for (const auto& e : *r) {
    EXPECT_TRUE(e.address().is_loopback()) << e.address().to_string();
    EXPECT_EQ(e.port(), 443);
  }
  // An empty name fails in the C library itself, without asking any server.
  r = run(io, resolver, "", 80);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Connection failed: DNS解析失败 :80: ")) << r.error();
}

TEST(SystemResolverTest, SlowLookupsWaitAmongThemselves) {
  // The runtime's blocking pool has one thread; so has the resolver, and its
  // one lookup hangs until released.
  utils::Runtime runtime(utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto started_future = started.get_future();
  std::once_flag first_call;
  SystemResolver resolver(1, [&](const std::string&, std::uint16_t port) {
    std::call_once(first_call, [&] { started.set_value(); });
    released.wait_for(10s);
    return SystemLookup{0, 0, {{asio::ip::make_address("192.0.2.7"), port}}};
  });
  const Host slow = Host::parse("slow.test");
  const Host queued = Host::parse("queued.test");
  auto first = asio::co_spawn(runtime.executor(), resolver.lookup(slow, 80, 10s), asio::use_future);
  ASSERT_EQ(started_future.wait_for(5s), std::future_status::ready);

  // File and database work on the runtime's pool goes on meanwhile.
  const int answer = utils::block_on(runtime, utils::spawn_blocking([] { return 42; }));
  EXPECT_EQ(answer, 42);

  // Another lookup queues behind the slow one and runs out of time.
  auto second = utils::block_on(runtime, resolver.lookup(queued, 80, 100ms));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Connection failed: DNS解析超时: queued.test:80");

  release.set_value();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  auto got = first.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->front().address().to_string(), "192.0.2.7");
}

TEST(ProcessResolverTest, TheRegistryInUseHoldsIt) {
  utils::ScopedProcessRegistry scope;
  const auto system = process_resolver();
  EXPECT_NE(dynamic_cast<SystemResolver*>(system.get()), nullptr);
  EXPECT_EQ(process_resolver(), system);  // made once
  auto fake = std::make_shared<test::FakeResolver>();
  set_process_resolver(fake);
  EXPECT_EQ(process_resolver(), fake);
  {
    utils::ScopedProcessRegistry inner;
    EXPECT_NE(process_resolver(), fake);
  }
  EXPECT_EQ(process_resolver(), fake);
}

TEST(FakeResolverTest, AnswersFailuresAndDelays) {
  test::FakeResolver fake;
  fake.answer("app.test", {asio::ip::make_address("10.0.0.5"), asio::ip::make_address("::1")});
  fake.answer("empty.test", {});
  fake.fail("down.test", "server failure");
  asio::io_context io;
  auto r = run(io, fake, "app.test", 443);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Addresses{{asio::ip::make_address("10.0.0.5"), 443}, {asio::ip::make_address("::1"), 443}}));
  EXPECT_EQ(run(io, fake, "empty.test", 1).error().to_string(), "Connection failed: DNS解析无结果: empty.test:1");
  EXPECT_EQ(run(io, fake, "down.test", 2).error().to_string(),
            "Connection failed: DNS解析失败 down.test:2: server failure");
  fake.delay(50ms);
  EXPECT_TRUE(run(io, fake, "app.test", 3, 2s));
  EXPECT_EQ(run(io, fake, "app.test", 4, 20ms).error().to_string(), "Connection failed: DNS解析超时: app.test:4");
  EXPECT_EQ(fake.asked(), (std::vector<std::string>{"app.test", "empty.test", "down.test", "app.test", "app.test"}));
}

}  // namespace
}  // namespace vantrel::dns
