// The application's system-proxy operations over an in-memory facility, run
// on a real runtime so that every facility call goes through the blocking pool.
#include "core/system_proxy_control.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/own_listener.hpp"
#include "support/log_capture.hpp"
#include "support/program_files.hpp"
#include "utils/runtime.hpp"

namespace vantrel::core {
namespace {

using platform::SystemProxySetting;
using platform::SystemProxyStatus;

// The platform setting in memory. Failures are armed per operation; `fail_read_after`
// lets the first reads succeed.
class FakeFacility final : public platform::SystemProxyFacility {
 public:
  explicit FakeFacility(SystemProxySetting s) : setting_(std::move(s)) {}

  utils::Result<SystemProxySetting> read() override {
    std::lock_guard lock(mu_);
    note_thread();
    ++reads_;
    if (throw_on_read_) throw std::runtime_error("facility exploded");
    if (read_error_ && reads_ > fail_read_after_) return utils::fail(utils::ProxyError::other(*read_error_));
    return setting_;
  }
  utils::Result<void> write(const SystemProxySetting& s) override {
    std::lock_guard lock(mu_);
    note_thread();
    ++writes_;
    if (write_error_) return utils::fail(utils::ProxyError::other(*write_error_));
    setting_ = s;
    return {};
  }

  void fail_reads(std::string text, int after = 0) {
    std::lock_guard lock(mu_);
    read_error_ = std::move(text);
    fail_read_after_ = after;
  }
  void fail_writes(std::string text) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(text);
  }
  void throw_on_read() {
    std::lock_guard lock(mu_);
    throw_on_read_ = true;
  }
  SystemProxySetting setting() {
    std::lock_guard lock(mu_);
    return setting_;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Whether any call ran on an io thread of the runtime instead of its pool.
  bool called_on_io_thread() {
    std::lock_guard lock(mu_);
    return on_io_thread_;
  }

 private:
  void note_thread() {
    if (utils::Runtime::current() != nullptr) on_io_thread_ = true;
  }

  std::mutex mu_;
  SystemProxySetting setting_;
  std::optional<std::string> read_error_;
  int fail_read_after_ = 0;
  std::optional<std::string> write_error_;
  bool throw_on_read_ = false;
  int reads_ = 0;
  int writes_ = 0;
  bool on_io_thread_ = false;
};

ProxyConfig config_on(std::string host, std::uint16_t port) {
  ProxyConfig c;
  c.host = std::move(host);
  c.port = port;
  return c;
}

class SystemProxyControlTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return utils::block_on(runtime_, std::move(task));
  }

  std::shared_ptr<FakeFacility> facility(SystemProxySetting s) { return std::make_shared<FakeFacility>(std::move(s)); }

  utils::Runtime runtime_{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 2}};
};

TEST(OwnProxyAddress, WildcardAndLocalNamesBecomeLoopback) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1:8800"}, {"0.0.0.0", "127.0.0.1:8800"},
      {"", "127.0.0.1:8800"},  // an empty listen host binds every interface
      {"127.0.0.1", "127.0.0.1:8800"}, {"192.168.1.5", "192.168.1.5:8800"},
  };
  for (const auto& c : cases) EXPECT_EQ(own_proxy_address(config_on(c.host, 8800)), c.want) << c.host;
}

TEST_F(SystemProxyControlTest, StatusFillsWhatTheSettingDoesNotName) {
  struct Case {
    SystemProxySetting setting;
    SystemProxyStatus want;
  };
  const Case cases[] = {
      {{false, "10.0.0.2", 3128, ""}, {false, "127.0.0.1", 8800, "127.0.0.1:8800", false}},
      {{true, "", 8800, ""}, {true, "127.0.0.1", 8800, "127.0.0.1:8800", false}},
      // Another machine on this port is not this program.
      {{true, "192.0.2.7", 8800, ""}, {true, "192.0.2.7", 8800, "192.0.2.7:8800", false}},
      {{true, "localhost", 8800, ""}, {true, "localhost", 8800, "localhost:8800", true}},
      {{true, "127.0.0.1", 3128, ""}, {true, "127.0.0.1", 3128, "127.0.0.1:3128", false}},
  };
  for (const auto& c : cases) {
    auto f = facility(c.setting);
    auto status = run(get_system_proxy_status_inner(config_on("0.0.0.0", 8800), f));
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, c.want) << c.setting.host << ":" << c.setting.port;
    EXPECT_FALSE(f->called_on_io_thread());
  }
}

// The status says "this program" exactly when switching off would act.
TEST_F(SystemProxyControlTest, TheStatusAndTheSwitchOffShareOneTest) {
  const SystemProxySetting settings[] = {
      {true, "127.0.0.1", 8800, ""}, {true, "LOCALHOST", 8800, ""}, {true, "[::1]", 8800, ""},
      {true, "192.0.2.7", 8800, ""}, {true, "127.0.0.1", 8801, ""}, {false, "127.0.0.1", 8800, ""},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.host + ":" + std::to_string(setting.port));
    auto f = facility(setting);
    auto status = run(get_system_proxy_status_inner(config_on("0.0.0.0", 8800), f));
    ASSERT_TRUE(status.has_value()) << status.error();
    auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
    auto changed = run(disable_system_proxy_inner(config_on("0.0.0.0", 8800), {f, nullptr}, tx));
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(status->enabled && status->is_self_proxy, *changed);
    EXPECT_EQ(points_at_this_program(setting, config_on("0.0.0.0", 8800)), *changed);
  }
}

TEST_F(SystemProxyControlTest, StatusFailuresBecomeTexts) {
  auto failing = facility({});
  failing->fail_reads("GSettings schema org.gnome.system.proxy is not installed");
  auto status = run(get_system_proxy_status_inner(config_on("127.0.0.1", 8800), failing));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Failed to get system proxy status: GSettings schema org.gnome.system.proxy is not installed");

  auto throwing = facility({});
  throwing->throw_on_read();
  status = run(get_system_proxy_status_inner(config_on("127.0.0.1", 8800), throwing));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Failed to join system proxy task: task panicked with message \"facility exploded\"");
}

TEST_F(SystemProxyControlTest, DisableLeavesASettingThatPointsElsewhereAndPublishes) {
  auto f = facility({true, "10.9.9.9", 3128, "localhost"});
  auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
  auto done = run(disable_system_proxy_inner(config_on("localhost", 8800), {f, nullptr}, tx));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(*done);
  EXPECT_EQ(f->setting(), (SystemProxySetting{true, "10.9.9.9", 3128, "localhost"}));
  EXPECT_FALSE(f->called_on_io_thread());
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (SystemProxyStatus{true, "10.9.9.9", 3128, "10.9.9.9:3128", false}));
  EXPECT_FALSE(rx.try_recv().has_value());
}

// Switching on keeps the user's setting and switching off gives it back.
TEST_F(SystemProxyControlTest, EnableThenDisableGivesTheUsersSettingBack) {
  testing_support::ProgramFolders dir("vantrel-system-proxy");
  auto saved = std::make_shared<const platform::SavedProxySetting>(dir.root / "before.json");
  const SystemProxySetting users{true, "10.9.9.9", 3128, "*.corp"};
  auto f = facility(users);
  auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
  auto enabled = run(enable_system_proxy_inner(config_on("0.0.0.0", 8800), std::nullopt, std::nullopt, {f, saved}, tx));
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  EXPECT_EQ(f->setting(), (SystemProxySetting{true, "127.0.0.1", 8800, "*.corp;localhost;127.0.0.0/8;::1"}));
  EXPECT_EQ(rx.try_recv(), (SystemProxyStatus{true, "127.0.0.1", 8800, "127.0.0.1:8800", true}));

  auto disabled = run(disable_system_proxy_inner(config_on("0.0.0.0", 8800), {f, saved}, tx));
  ASSERT_TRUE(disabled.has_value()) << disabled.error();
  EXPECT_TRUE(*disabled);
  EXPECT_EQ(f->setting(), users);
  EXPECT_EQ(rx.try_recv(), (SystemProxyStatus{true, "10.9.9.9", 3128, "10.9.9.9:3128", false}));
}

TEST_F(SystemProxyControlTest, EnableAddressesAndTheirFailures) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string want;  // the address set, or the error
    bool self;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "127.0.0.1:8800", true},
      {"localhost", 9000, "127.0.0.1:9000", false},
      {"LOCALHOST", std::nullopt, "LOCALHOST:8800", true},
      {"::1", std::nullopt, "Failed to enable system proxy: Invalid proxy address format (expected host:port): ::1:8800",
       false},
  };
  for (const Case& c : cases) {
    auto f = facility({});
    auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
    auto r = run(enable_system_proxy_inner(config_on("localhost", 8800), c.host, c.port, {f, nullptr}, tx));
    if (c.want.starts_with("Failed")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);
      EXPECT_EQ(f->writes(), 0);
      EXPECT_FALSE(rx.try_recv().has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    const SystemProxySetting now = f->setting();
    EXPECT_EQ(now.host + ":" + std::to_string(now.port), c.want);
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->is_self_proxy, c.self) << c.want;
  }
}

TEST_F(SystemProxyControlTest, DisableWithNoSubscriberStillSucceeds) {
  auto f = facility({true, "127.0.0.1", 8800, ""});
  auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
  { auto dropped = std::move(rx); }
  auto done = run(disable_system_proxy_inner(config_on("127.0.0.1", 8800), {f, nullptr}, tx));
  EXPECT_TRUE(done.has_value());
  EXPECT_FALSE(f->setting().enabled);
}

TEST_F(SystemProxyControlTest, FailedSwitchOffIsAnErrorAndPublishesNothing) {
  auto f = facility({true, "127.0.0.1", 8800, ""});
  f->fail_writes("GSettings key org.gnome.system.proxy.mode is not writable");
  auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
  auto done = run(disable_system_proxy_inner(config_on("127.0.0.1", 8800), {f, nullptr}, tx));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Failed to disable system proxy: GSettings key org.gnome.system.proxy.mode is not writable");
  EXPECT_FALSE(rx.try_recv().has_value());

  auto unreadable = facility({});
  unreadable->fail_reads("no setting");
  done = run(disable_system_proxy_inner(config_on("127.0.0.1", 8800), {unreadable, nullptr}, tx));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Failed to disable system proxy: no setting");
}

TEST_F(SystemProxyControlTest, UnreadableNewStatusIsOnlyWarnedAbout) {
  testing_support::LogCapture logs;
  auto f = facility({true, "127.0.0.1", 8800, ""});
  f->fail_reads("gone", /*after=*/1);  // the clear's own read works, the status read after it fails
  auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
  auto done = run(disable_system_proxy_inner(config_on("127.0.0.1", 8800), {f, nullptr}, tx));
  EXPECT_TRUE(done.has_value());
  EXPECT_FALSE(f->setting().enabled);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(logs.messages("vantrel_lib::api::proxy"),
            std::vector<std::string>{
                "System proxy disabled but failed to broadcast latest status: Failed to get system proxy status: gone"});
}

TEST_F(SystemProxyControlTest, OnlyASettingThatPointsAtThisMachinesPortIsSwitchedOff) {
  struct Case {
    SystemProxySetting setting;
    bool switched_off;
  };
  const Case cases[] = {
      {{true, "127.0.0.1", 8800, ""}, true},
      {{true, "localhost", 8800, ""}, true},
      {{true, "127.0.0.2", 8800, ""}, true},
      {{true, "[::1]", 8800, ""}, true},
      {{true, "192.0.2.77", 8800, ""}, false},  // another machine on the same port
      {{true, "127.0.0.1", 3128, ""}, false},
      {{true, "", 8800, ""}, false},
      {{false, "127.0.0.1", 8800, ""}, false},
  };
  for (const auto& c : cases) {
    auto f = facility(c.setting);
    auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
    auto r = run(disable_system_proxy_inner(config_on("0.0.0.0", 8800), {f, nullptr}, tx));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.switched_off) << c.setting.host << ":" << c.setting.port;
    EXPECT_EQ(f->writes(), c.switched_off ? 1 : 0);
    EXPECT_EQ(f->setting().enabled, c.setting.enabled && !c.switched_off);
    EXPECT_TRUE(rx.try_recv().has_value());
  }
  // One of this machine's own addresses counts as this machine.
  for (const auto& address : net::machine_interface_addresses()) {
    if (address.is_v6()) continue;
    EXPECT_TRUE(points_at_this_program({true, address.to_string(), 8800, ""}, config_on("0.0.0.0", 8800)))
        << address.to_string();
  }

  auto locked = facility({true, "127.0.0.1", 8800, ""});
  locked->fail_writes("not writable");
  auto [tx, rx] = utils::broadcast::channel<SystemProxyStatus>(kSystemProxyEventsCapacity);
  auto r = run(disable_system_proxy_inner(config_on("0.0.0.0", 8800), {locked, nullptr}, tx));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to disable system proxy: not writable");
}

}  // namespace
}  // namespace vantrel::core
