#include "core/proxy_manager.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config_store.hpp"
#include "core/recorder/session_hooks.hpp"
#include "net/downstream.hpp"
#include "platform/instance_lock.hpp"
#include "platform/processes.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"
#include "utils/uuid.hpp"

extern char** environ;

namespace vantrel::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using platform::testing_support::read_file;
using platform::testing_support::TempDir;
using platform::testing_support::write_file;
using testing_support::LogCapture;

// The document store as the manager sees it, with failures on demand. Holds
// the store itself, so its own use count counts only the manager's holders.
class TestPersistence final : public ConfigPersistence {
 public:
  explicit TestPersistence(std::shared_ptr<ConfigStore> inner) : inner_(std::move(inner)) {}

  asio::awaitable<utils::Result<PersistedConfig>> load_persisted_config() override {
    co_return co_await inner_->load_persisted_config();
  }
  asio::awaitable<utils::Result<void>> save_persisted_config(PersistedConfig config) override {
    if (fail_saves) co_return utils::fail(utils::ProxyError::config_save_failed("disk full"));
    co_return co_await inner_->save_persisted_config(std::move(config));
  }
  asio::awaitable<utils::Result<VantrelDatStore>> load_snapshot() override {
    if (fail_loads) {
      failed_loads.fetch_add(1);
      co_return utils::fail(utils::ProxyError::config_load_failed("unreadable"));
    }
    co_return co_await inner_->load_snapshot();
  }
  asio::awaitable<utils::Result<void>> save_snapshot(VantrelDatStore document) override {
    if (fail_saves) co_return utils::fail(utils::ProxyError::config_save_failed("disk full"));
    co_return co_await inner_->save_snapshot(std::move(document));
  }
  const fs::path& store_path() const override { return inner_->store_path(); }
  asio::awaitable<bool> reload_if_changed() override { co_return co_await inner_->reload_if_changed(); }

  ConfigStore& store() { return *inner_; }

  std::atomic<bool> fail_saves{false};
  std::atomic<bool> fail_loads{false};
  std::atomic<int> failed_loads{0};

 private:
  std::shared_ptr<ConfigStore> inner_;
};

// Listening sockets on consecutive loopback ports, which the manager cannot bind.
struct HeldPorts {
  std::uint16_t first = 0;
  std::vector<tcp::acceptor> sockets;
};

bool listen_at(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // As the manager's own bind: a port whose old connections wait in TIME_WAIT
  // counts as free.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(16, ec);
  return !ec;
}

bool port_is_free(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor probe(io);
  return listen_at(probe, port);
}

// `count` held ports in a row, with the port after them free.
HeldPorts hold_ports(asio::io_context& io, int count) {
  // Below the kernel's ephemeral range, where the suite's own client
  // connections do not take ports; a different start for each process.
  const unsigned base = 20000 + (static_cast<unsigned>(::getpid()) * 7919u) % 10000u;
  for (int round = 0; round < 50; ++round) {
    HeldPorts held;
    tcp::acceptor first(io);
    held.first = static_cast<std::uint16_t>(20000 + (base + static_cast<unsigned>(round) * 211u) % 12000u);
    if (!listen_at(first, held.first)) continue;
    held.sockets.push_back(std::move(first));
    bool ok = true;
    for (int i = 1; i < count && ok; ++i) {
      tcp::acceptor next(io);
      ok = listen_at(next, static_cast<std::uint16_t>(held.first + i));
      if (ok) held.sockets.push_back(std::move(next));
    }
    if (ok && port_is_free(io, static_cast<std::uint16_t>(held.first + count))) return held;
  }
  ADD_FAILURE() << "no run of free ports found";
  return {};
}

std::uint16_t free_port(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  EXPECT_TRUE(listen_at(acceptor, 0));
  return acceptor.local_endpoint().port();
}

// A child process; killed and reaped when this goes.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Alive and not yet ended (a zombie counts as ended).
  bool running() const { return platform::is_process_alive(pid()); }

  // Another copy of this program: a fork that waits for a signal.
  static Child copy_of_this_program() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    return Child(pid);
  }
  // A program that is not this one.
  static Child other_program() {
    pid_t pid = -1;
    char arg0[] = "sleep";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    return Child(pid);
  }
  // The id of a process that has ended.
  static std::uint32_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
  }

 private:
  pid_t pid_;
};

class ProxyManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto store = init_config_store(dir_.path() / "data" / "vantrel.dat", ConfigStoreOptions{nullptr, "/check-page"});
    ASSERT_TRUE(store.has_value());
    persistence_ = std::make_shared<TestPersistence>(*store);
  }

  fs::path lock_path() const { return dir_.path() / "vantrel.lock"; }

  ProxyConfig loopback_config(std::uint16_t port) {
    ProxyConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    return config;
  }

  std::shared_ptr<ProxyManager> make_manager(ProxyConfig config) {
    ProxyManagerServices services;
    services.config = std::move(config);
    services.body_cache_dir = dir_.path() / "bodies";
    services.persistence = persistence_;
    services.metrics = std::make_shared<metrics::Metrics>();
    services.instance_lock = lock_;
    auto manager = run(ProxyManager::create(std::move(services)));
    EXPECT_TRUE(manager.has_value()) << (manager ? "" : manager.error().to_string());
    return manager ? *manager : nullptr;
  }

  void write_lock(std::uint32_t pid, std::uint16_t port) {
    write_file(lock_path(), fmt::format("{{\n  \"pid\": {},\n  \"port\": {},\n  \"timestamp\": 1,\n  "
                                        "\"process_type\": \"gui\"\n}}",
                                        pid, port));
  }
  std::optional<platform::LockInfo> lock_record() const {
    auto info = platform::read_lock_info(*lock_);
    if (!info) return std::nullopt;
    return *info;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return utils::block_on(runtime_, std::move(task));
  }

  utils::ScopedProcessRegistry registry_;
  TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<platform::InstanceLock> lock_ = std::make_shared<platform::InstanceLock>(lock_path());
  std::shared_ptr<TestPersistence> persistence_;
  // Last, so it goes first: no task outlives the objects above.
  utils::Runtime runtime_{utils::RuntimeOptions{2, 2}};
};

// ---- construction -------------------------------------------------------------------

TEST_F(ProxyManagerTest, TakesTheListsFromTheRuleStoresOfTheDocument) {
  write_file(persistence_->store_path(),
             R"({"bypassRules": {"mode": "Blacklist", "blacklistGroups": [{"id": "custom", "name": "Custom",
                 "entries": [{"pattern": {"Exact": "localhost"}}]}]},
                 "downstreamRules": {"mode": "Disabled"}})");
  LogCapture capture;
  ProxyConfig config = loopback_config(8800);
  config.bypass_list = rules::BypassMode::Whitelist{{{rules::DomainPattern::exact("ignored.test")}}};
  auto manager = make_manager(config);
  ASSERT_TRUE(manager);

  EXPECT_TRUE(capture.contains("INFO vantrel_core::proxy_manager: ProxyManager initialized with rule store modes | "
                               "bypass_mode=Blacklist([Exact(\"localhost\")]) downstream_mode=Disabled"))
      << capture.joined();
  const rules::BypassMode expected = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("localhost")}}};
  EXPECT_EQ(run(manager->get_config()).bypass_list, expected);
  EXPECT_EQ(manager->bypass_config(), expected);
  EXPECT_EQ(run(manager->get_config()).downstream_proxy, std::nullopt);
  EXPECT_FALSE(manager->is_running());
  EXPECT_FALSE(manager->is_paused());
  EXPECT_TRUE(manager->session_hooks());
}

TEST_F(ProxyManagerTest, ConstructionFailsWhenTheDocumentCannotBeLoaded) {
  persistence_->fail_loads = true;
  ProxyManagerServices services;
  services.persistence = persistence_;
  services.instance_lock = lock_;
  auto manager = run(ProxyManager::create(std::move(services)));
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error().to_string(), "Failed to load configuration: unreadable");
}

TEST_F(ProxyManagerTest, SessionHooksPublishOnTheGivenChannelAndHandOutIds) {
  auto [sender, receiver] = utils::broadcast::channel<SessionEventPtr>(8);
  ProxyManagerServices services;
  services.persistence = persistence_;
  services.instance_lock = lock_;
  services.session_events = sender;
  auto created = run(ProxyManager::create(std::move(services)));
  ASSERT_TRUE(created.has_value());
  const auto hooks = std::dynamic_pointer_cast<SessionHooks>((*created)->session_hooks());
  ASSERT_TRUE(hooks);

  broadcast_event(*hooks->persistence(), SessionEvent{});
  EXPECT_TRUE(receiver.try_recv().has_value());

  // A session start touches no storage: its id and its event are enough here.
  const std::string session = run(hooks->on_session_started(SessionStartInfo{}, metrics::Timing{}));
  EXPECT_EQ(session.size(), 35u);
  EXPECT_TRUE(session.starts_with("SES"));
  const auto started = receiver.try_recv();
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(std::holds_alternative<session_event::SessionStarted>(**started));
  EXPECT_EQ(std::get<session_event::SessionStarted>(**started).session_id, session);
  // Its connection was never reported, so nothing was recorded to complete.
  const CompletedSessionRecord record =
      run(hooks->on_session_completed(session, SessionCompleteInfo{}, metrics::Timing{}));
  EXPECT_EQ(record, nullptr);
}

TEST(InitDownstreamProxy, BuildsOnlyAnEnabledValidProxy) {
  LogCapture capture;
  EXPECT_EQ(ProxyManager::init_downstream_proxy(std::nullopt), nullptr);

  rules::DownstreamConfig config;
  config.host = "127.0.0.1";
  config.port = 3128;
  EXPECT_EQ(ProxyManager::init_downstream_proxy(config), nullptr);
  EXPECT_TRUE(capture.contains("Downstream proxy disabled by config"));

  config.enabled = true;
  const auto built = ProxyManager::init_downstream_proxy(config);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->first.port, 3128);
  EXPECT_TRUE(capture.contains("INFO vantrel_core::proxy_manager: Downstream proxy initialized"));

  config.host = "";
  EXPECT_EQ(ProxyManager::init_downstream_proxy(config), nullptr);
  EXPECT_TRUE(capture.contains("WARNING vantrel_core::proxy_manager: Failed to initialize downstream proxy: "))
      << capture.joined();
}

// ---- start and stop -------------------------------------------------------------------

TEST_F(ProxyManagerTest, SecondStartInTheSameProcessFailsAndBindsNothing) {
  LogCapture capture;
  const std::uint16_t port = free_port(io_);
  auto manager = make_manager(loopback_config(port));

  auto first = run(manager->start());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, port);
  EXPECT_TRUE(manager->is_running());
  const auto record = lock_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, platform::current_pid());

  auto second = run(manager->start());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "Proxy already running");
  EXPECT_TRUE(capture.contains("WARNING vantrel_core::proxy_manager: Proxy already started in this process"));
  EXPECT_EQ(capture.count_containing("Successfully bound to"), 1u);
  EXPECT_TRUE(manager->is_running());
  EXPECT_EQ(lock_record(), record);

  ASSERT_TRUE(run(manager->stop()).has_value());
  EXPECT_FALSE(manager->is_running());
}

TEST_F(ProxyManagerTest, BusyConfiguredPortMovesToTheNextAndRecordsIt) {
  LogCapture capture;
  const HeldPorts held = hold_ports(io_, 1);
  const auto next = static_cast<std::uint16_t>(held.first + 1);
  auto manager = make_manager(loopback_config(held.first));

  auto started = run(manager->start());
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_EQ(*started, next);
  EXPECT_TRUE(capture.contains(fmt::format("Failed to bind to port {}: ", held.first)));
  EXPECT_TRUE(capture.contains(fmt::format("Retrying with port {}", next)));
  EXPECT_TRUE(capture.contains(
      fmt::format("Port changed from {} to {} due to conflict, updating configuration", held.first, next)));
  EXPECT_TRUE(capture.contains(fmt::format("Proxy server started on port {} (type: gui)", next)));

  EXPECT_EQ(run(manager->get_config()).port, next);
  EXPECT_EQ(persistence_->store().load_document().proxy_config.proxy_port, next);
  const auto record = lock_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->port, next);
  EXPECT_EQ(record->process_type, "gui");

  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), next);
  EXPECT_EQ(manager->listen_endpoint(), endpoint);
  EXPECT_TRUE(net::is_own_listener(endpoint));
  EXPECT_TRUE(probe_local_port(next));

  ASSERT_TRUE(run(manager->stop()).has_value());
  EXPECT_FALSE(fs::exists(lock_path()));
  EXPECT_FALSE(net::is_own_listener(endpoint));
  EXPECT_EQ(manager->listen_endpoint(), std::nullopt);
  // The listening socket is closed by the time stop returns.
  EXPECT_TRUE(port_is_free(io_, next));
}

TEST_F(ProxyManagerTest, BindAttemptsEndWithTheirCount) {
  struct Case {
    const char* name;
    int held;
    std::optional<std::uint16_t> fixed_first;  // none: any free run
    std::string error;
  };
  const std::vector<Case> cases{
      {"ten busy ports", 10, std::nullopt, "Failed to bind to port after 10 attempts"},
      // Never past 65535 (the next port would be 0, any free port).
      {"the last two ports", 2, std::uint16_t{65534}, "Failed to bind to port after 2 attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    HeldPorts held;
    if (c.fixed_first) {
      for (int i = 0; i < c.held; ++i) {
        tcp::acceptor a(io_);
        if (!listen_at(a, static_cast<std::uint16_t>(*c.fixed_first + i))) GTEST_SKIP() << "port in use";
        held.sockets.push_back(std::move(a));
      }
      held.first = *c.fixed_first;
    } else {
      held = hold_ports(io_, c.held);
    }
    auto manager = make_manager(loopback_config(held.first));
    auto started = run(manager->start());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), utils::ProxyError::Kind::PortBindingFailed);
    EXPECT_EQ(started.error().to_string(), c.error);
    const auto last = static_cast<std::uint16_t>(held.first + c.held - 1);
    EXPECT_TRUE(capture.contains(fmt::format("Attempting to bind to 127.0.0.1:{} (attempt {})", last, c.held)));
    EXPECT_EQ(capture.count_containing("Attempting to bind to"), static_cast<std::size_t>(c.held));
    EXPECT_FALSE(manager->is_running());
    EXPECT_FALSE(fs::exists(lock_path()));
    EXPECT_EQ(run(manager->get_config()).port, held.first);
  }
}

TEST_F(ProxyManagerTest, EmptyHostListensOnEveryInterface) {
  LogCapture capture;
  const std::uint16_t port = free_port(io_);
  ProxyConfig config = loopback_config(port);
  config.host = "";
  auto manager = make_manager(config);
  auto started = run(manager->start());
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_TRUE(capture.contains(fmt::format("Attempting to bind to 0.0.0.0:{} (attempt 1)", port)));
  EXPECT_TRUE(capture.contains(fmt::format("Successfully bound to 0.0.0.0:{}", port)));
  ASSERT_TRUE(manager->listen_endpoint());
  EXPECT_TRUE(manager->listen_endpoint()->address().is_unspecified());
  // A wildcard listener is this proxy on every local address.
  EXPECT_TRUE(net::is_own_listener(tcp::endpoint(asio::ip::address_v4::loopback(), port)));
  EXPECT_TRUE(probe_local_port(port));
  ASSERT_TRUE(run(manager->stop()).has_value());
}

// Another copy of the program probing the port is an ordinary visit: it gets
// the status page, and detection never sees a client that said nothing.
TEST_F(ProxyManagerTest, TheProbeOfARunningProxyIsAStatusPageVisit) {
  const std::uint16_t port = free_port(io_);
  auto manager = make_manager(loopback_config(port));
  ASSERT_TRUE(run(manager->start()).has_value());
  LogCapture capture;
  EXPECT_TRUE(probe_local_port(port));
  EXPECT_EQ(capture.count_containing("检测到请求代理自身，返回状态页"), 1u) << capture.joined();
  EXPECT_EQ(capture.count_containing("Protocol detection"), 0u) << capture.joined();
  EXPECT_EQ(capture.count_containing("[CONN-ERR]"), 0u) << capture.joined();
  ASSERT_TRUE(run(manager->stop()).has_value());
}

TEST_F(ProxyManagerTest, HostNameIsResolvedForTheBind) {
  const std::uint16_t port = free_port(io_);
  ProxyConfig config = loopback_config(port);
  config.host = "localhost";
  auto manager = make_manager(config);
  auto started = run(manager->start());
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  ASSERT_TRUE(manager->listen_endpoint());
  EXPECT_TRUE(manager->listen_endpoint()->address().is_loopback());
  ASSERT_TRUE(run(manager->stop()).has_value());
}

TEST_F(ProxyManagerTest, StopWithoutListenerOrLockSucceeds) {
  LogCapture capture;
  auto manager = make_manager(loopback_config(8800));
  ASSERT_TRUE(run(manager->stop()).has_value());
  EXPECT_TRUE(capture.contains("INFO vantrel_core::proxy_manager: Stopping proxy server..."));
  EXPECT_TRUE(capture.contains("INFO vantrel_core::proxy_manager: Proxy server stopped"));
  EXPECT_FALSE(fs::exists(lock_path()));
}

// A lock file of another process: what a start or stop in this one does with it.
TEST_F(ProxyManagerTest, LockOfAnotherProcess) {
  enum class Holder { CopyOfThisProgram, OtherProgram, Ended };
  struct Case {
    const char* name;
    Holder holder;
    bool port_answers;
    // stop: the holder is gone afterwards; start: the recorded port is returned.
    bool holder_ends_on_stop;
    bool start_reuses;
    const char* stop_log;
  };
  const std::vector<Case> cases{
      {"live copy answering", Holder::CopyOfThisProgram, true, true, true,
       "External proxy instance stopped and lock released"},
      {"live copy not answering", Holder::CopyOfThisProgram, false, false, false,
       "External instance lock appears stale (port {} not listening); skipping stop forwarding"},
      // Not this program: a stale record, never signalled.
      {"other program", Holder::OtherProgram, true, false, false, "Proxy server stopped"},
      {"ended process", Holder::Ended, true, false, false, "Proxy server stopped"},
  };
  for (const auto& c : cases) {
    for (const bool stopping : {true, false}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, stopping ? "stop" : "start"));
      LogCapture capture;
      std::optional<Child> child;
      std::uint32_t pid = 0;
      if (c.holder == Holder::CopyOfThisProgram) child.emplace(Child::copy_of_this_program());
      if (c.holder == Holder::OtherProgram) child.emplace(Child::other_program());
      if (child) {
        ASSERT_GT(child->pid(), 0u);
        pid = child->pid();
      } else {
        pid = Child::ended_pid();
      }
      std::optional<tcp::acceptor> answering;
      std::uint16_t recorded_port = 0;
      if (c.port_answers) {
        answering.emplace(io_);
        ASSERT_TRUE(listen_at(*answering, 0));
        recorded_port = answering->local_endpoint().port();
      } else {
        recorded_port = free_port(io_);
      }
      write_lock(pid, recorded_port);
      const std::uint16_t own_port = free_port(io_);
      auto manager = make_manager(loopback_config(own_port));

      if (stopping) {
        auto stopped = run(manager->stop());
        ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
        EXPECT_TRUE(capture.contains(fmt::format(fmt::runtime(c.stop_log), recorded_port))) << capture.joined();
        EXPECT_FALSE(fs::exists(lock_path()));
        if (child) EXPECT_EQ(child->running(), !c.holder_ends_on_stop);
      } else {
        auto started = run(manager->start());
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        if (c.start_reuses) {
          EXPECT_EQ(*started, recorded_port);
          EXPECT_TRUE(capture.contains(fmt::format("Reusing existing ProxyManager instance on port {}", recorded_port)));
          EXPECT_FALSE(manager->is_running());
          EXPECT_EQ(capture.count_containing("Attempting to bind to"), 0u);
          ASSERT_TRUE(lock_record());
          EXPECT_EQ(lock_record()->pid, pid);
        } else {
          EXPECT_EQ(*started, own_port);
          EXPECT_TRUE(manager->is_running());
          ASSERT_TRUE(lock_record());
          EXPECT_EQ(lock_record()->pid, platform::current_pid());
          ASSERT_TRUE(run(manager->stop()).has_value());
        }
        if (child) EXPECT_TRUE(child->running());
      }
    }
  }
}

TEST_F(ProxyManagerTest, MalformedLockFileDoesNotStopAStart) {
  write_file(lock_path(), "{\"pid\": ");
  const std::uint16_t port = free_port(io_);
  auto manager = make_manager(loopback_config(port));
  auto started = run(manager->start());
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_EQ(*started, port);
  ASSERT_TRUE(lock_record());
  EXPECT_EQ(lock_record()->port, port);
  ASSERT_TRUE(run(manager->stop()).has_value());
}

TEST(ProcessUtilities, NeverSignalThisProcessOrAnotherProgram) {
  EXPECT_FALSE(force_kill_process(platform::current_pid()));
  Child other = Child::other_program();
  ASSERT_GT(other.pid(), 0u);
  EXPECT_TRUE(pid_is_alive(other.pid()));
  EXPECT_FALSE(force_kill_process(other.pid()));
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(pid_is_alive(0));
  EXPECT_FALSE(pid_is_alive(Child::ended_pid()));
}

TEST(ProcessUtilities, ProbeAnswersOnlyForAListeningPort) {
  asio::io_context io;
  tcp::acceptor listening(io);
  ASSERT_TRUE(listen_at(listening, 0));
  const auto port = listening.local_endpoint().port();
  EXPECT_TRUE(probe_local_port(port));
  listening.close();
  EXPECT_FALSE(probe_local_port(port));
}

TEST_F(ProxyManagerTest, RestartOntoBusyPortsReportsTheFailureAndStaysStopped) {
  LogCapture capture;
  auto manager = make_manager(loopback_config(free_port(io_)));
  ASSERT_TRUE(run(manager->start()).has_value());

  const HeldPorts held = hold_ports(io_, 10);
  ProxyConfig moved = run(manager->get_config());
  moved.port = held.first;
  ASSERT_TRUE(run(manager->update_config(moved)).has_value());

  auto restarted = run(manager->restart_after_listen_change());
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().to_string(), "Failed to bind to port after 10 attempts");
  EXPECT_TRUE(capture.contains("WARNING vantrel_core::proxy_manager: Failed to restart proxy after listen change: "
                               "Failed to bind to port after 10 attempts"));
  EXPECT_TRUE(capture.contains("INFO vantrel_core::proxy_manager: Proxy server restarted"));
  EXPECT_FALSE(manager->is_running());
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(ProxyManagerTest, RestartRebindsTheSamePortAtOnce) {
  const std::uint16_t port = free_port(io_);
  auto manager = make_manager(loopback_config(port));
  ASSERT_TRUE(run(manager->start()).has_value());
  // The stop returns once the old listening socket is closed.
  auto restarted = run(manager->restart_after_listen_change());
  ASSERT_TRUE(restarted.has_value()) << restarted.error().to_string();
  EXPECT_EQ(manager->listen_endpoint()->port(), port);
  ASSERT_TRUE(run(manager->stop()).has_value());
}

// ---- the forward-rule refresh ------------------------------------------------------

bool wait_until(const std::function<bool()>& done) {
  return testing_support::eventually(done, std::chrono::seconds(5), std::chrono::milliseconds(10));
}

TEST_F(ProxyManagerTest, SavedForwardRulesReachTheEngine) {
  auto manager = make_manager(loopback_config(free_port(io_)));
  ASSERT_TRUE(run(manager->start()).has_value());

  auto stored = run(manager->forward_rules_config());
  ASSERT_TRUE(stored.has_value());
  const std::size_t before = stored->size();
  EXPECT_EQ(manager->forward_engine()->rules()->rules().size(), before);
  rules::ForwardRuleConfig added;
  added.id = "added-rule";
  stored->push_back(added);
  ASSERT_TRUE(run(manager->save_forward_rules(*stored)).has_value());

  auto reread = run(manager->forward_rules_config());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->back().id, "added-rule");
  EXPECT_TRUE(wait_until([&] { return manager->forward_engine()->rules()->rules().size() == before + 1; }));
  ASSERT_TRUE(run(manager->stop()).has_value());
}

TEST_F(ProxyManagerTest, ForwardRuleOperationsReportDocumentFailures) {
  auto manager = make_manager(loopback_config(8800));
  persistence_->fail_saves = true;
  auto saved = run(manager->save_forward_rules({}));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(), "Failed to save configuration: disk full");
  persistence_->fail_loads = true;
  auto loaded = run(manager->forward_rules_config());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(), "Failed to load configuration: unreadable");
}

// A document that stays unreadable is told once, not at every pass, and its
// return is told too; the rules in use stay meanwhile.
TEST_F(ProxyManagerTest, AnUnreadableDocumentIsToldOnceByTheRefresh) {
  LogCapture capture;
  auto manager = make_manager(loopback_config(free_port(io_)));
  ASSERT_TRUE(run(manager->start()).has_value());
  const std::size_t rules = manager->forward_engine()->rules()->rules().size();
  persistence_->fail_loads = true;
  ASSERT_TRUE(wait_until([&] { return persistence_->failed_loads.load() >= 3; }));
  EXPECT_EQ(capture.count_containing("Failed to load rule store for forward rules refresh: "
                                     "Failed to load configuration: unreadable"),
            1u)
      << capture.joined();
  EXPECT_EQ(manager->forward_engine()->rules()->rules().size(), rules);
  persistence_->fail_loads = false;
  EXPECT_TRUE(wait_until([&] { return capture.contains("Rule store readable again; its settings apply"); }));
  ASSERT_TRUE(run(manager->stop()).has_value());
}

TEST_F(ProxyManagerTest, OneRefreshTaskPerManagerEndingWithIt) {
  auto manager = make_manager(loopback_config(free_port(io_)));
  // This test, the manager and its settings source hold the store; each
  // refresh task holds one more.
  EXPECT_EQ(persistence_.use_count(), 3);
  ASSERT_TRUE(run(manager->start()).has_value());
  EXPECT_EQ(persistence_.use_count(), 4);
  EXPECT_FALSE(run(manager->start()).has_value());
  ASSERT_TRUE(run(manager->stop()).has_value());
  ASSERT_TRUE(run(manager->start()).has_value());
  EXPECT_EQ(persistence_.use_count(), 4);

  ASSERT_TRUE(run(manager->stop()).has_value());
  manager.reset();
  EXPECT_TRUE(wait_until([&] { return persistence_.use_count() == 1; }));
}

// ---- settings and state -------------------------------------------------------------

TEST_F(ProxyManagerTest, InvalidConfigChangesNothing) {
  LogCapture capture;
  auto manager = make_manager(loopback_config(8800));
  const ProxyConfig before = run(manager->get_config());
  const std::string document = read_file(persistence_->store_path());
  ProxyConfig invalid = before;
  invalid.port = 0;
  invalid.bypass_list = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("a.test")}}};
  auto updated = run(manager->update_config(invalid));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind(), utils::ProxyError::Kind::InvalidConfig);
  EXPECT_EQ(run(manager->get_config()), before);
  EXPECT_EQ(manager->bypass_config(), before.bypass_list);
  EXPECT_EQ(read_file(persistence_->store_path()), document);
  EXPECT_FALSE(capture.contains("Configuration updated and persisted"));
}

TEST_F(ProxyManagerTest, UpdateConfigSavesAndAppliesTheLists) {
  struct Case {
    const char* name;
    bool save_fails;
  };
  for (const Case c : {Case{"saved", false}, Case{"save fails", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    persistence_->fail_saves = c.save_fails;
    auto manager = make_manager(loopback_config(8800));
    ProxyConfig next = run(manager->get_config());
    next.port = 9911;
    next.request_body_threshold_bytes = 1024;
    next.bypass_list = rules::BypassMode::Whitelist{{{rules::DomainPattern::exact("only.test")}}};
    auto updated = run(manager->update_config(next));
    EXPECT_TRUE(capture.contains("[Body Capture Debug] update_config called with: request=1024, response=10485760"));
    // Live whether or not the document took it.
    EXPECT_EQ(run(manager->get_config()), next);
    EXPECT_EQ(manager->bypass_config(), next.bypass_list);
    if (c.save_fails) {
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(updated.error().to_string(), "Failed to save configuration: disk full");
      EXPECT_FALSE(capture.contains("Configuration updated and persisted"));
    } else {
      ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
      EXPECT_TRUE(capture.contains("Configuration updated and persisted"));
      EXPECT_EQ(persistence_->store().load_document().proxy_config.proxy_port, 9911);
    }
  }
}

TEST_F(ProxyManagerTest, BypassListUpdateLeavesTheSettingsAlone) {
  auto manager = make_manager(loopback_config(8800));
  const ProxyConfig before = run(manager->get_config());
  const rules::BypassMode mode = rules::BypassMode::Blacklist{{{rules::DomainPattern::wildcard("*.corp.test")}}};
  ASSERT_TRUE(run(manager->update_bypass_list(mode)).has_value());
  EXPECT_EQ(manager->bypass_config(), mode);
  EXPECT_EQ(run(manager->get_config()).bypass_list, before.bypass_list);

  const rules::BypassMode invalid = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("has space.test")}}};
  EXPECT_FALSE(run(manager->update_bypass_list(invalid)).has_value());
  EXPECT_EQ(manager->bypass_config(), mode);
}

TEST_F(ProxyManagerTest, SettingsHandedBackKeepTheListsTheirCommandsSet) {
  auto manager = make_manager(loopback_config(8800));
  const rules::BypassMode bypass = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("127.0.0.1")}}};
  const rules::BypassMode downstream = rules::BypassMode::Whitelist{{{rules::DomainPattern::wildcard("*.corp.test")}}};
  ASSERT_TRUE(run(manager->update_bypass_list(bypass)).has_value());
  ASSERT_TRUE(run(manager->update_downstream_list(downstream)).has_value());

  // The settings as read before: another setting changed, the lists as they were read.
  ProxyConfig handed_back = run(manager->get_config());
  handed_back.request_body_threshold_bytes += 1;
  ASSERT_TRUE(run(manager->update_config(handed_back)).has_value());
  EXPECT_EQ(manager->bypass_config(), bypass);
  EXPECT_EQ(manager->downstream_config(), downstream);

  // A record that changes a list still puts it live.
  const rules::BypassMode given = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("given.test")}}};
  handed_back.bypass_list = given;
  ASSERT_TRUE(run(manager->update_config(handed_back)).has_value());
  EXPECT_EQ(manager->bypass_config(), given);
  EXPECT_EQ(manager->downstream_config(), downstream);
}

TEST_F(ProxyManagerTest, PauseSwitch) {
  auto manager = make_manager(loopback_config(8800));
  for (const bool value : {true, true, false, false, true}) {
    manager->set_paused(value);
    EXPECT_EQ(manager->is_paused(), value);
  }
}

}  // namespace
}  // namespace vantrel::core
