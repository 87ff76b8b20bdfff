#include "core_run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <utility>

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/commands.hpp"
#include "core/recorder/session_hooks.hpp"
#include "core/runtime_settings.hpp"
#include "core_assembly.hpp"
#include "main_wake.hpp"
#include "platform/dirs.hpp"
#include "platform/instance_lock.hpp"
#include "platform/kelvoran_assets.hpp"
#include "platform/processes.hpp"
#include "shell/interface_address.hpp"
#include "shell/interface_file.hpp"
#include "shell/interface_server.hpp"
#include "shell/tray_refresh.hpp"
#include "startup_summary.hpp"
#include "utils/broadcast.hpp"
#include "utils/log.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vantrel::app {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

// The holds the breakpoint manager admits at once until the user changes it.
constexpr std::uint64_t kInitialMaxPendingBreakpoints = 5;
constexpr std::size_t kSessionEventCapacity = 1000;
// How long the exit waits for cancelled background tasks to end.
constexpr auto kBackgroundEndLimit = std::chrono::seconds(2);
// How long exchanges in progress at the exit have to finish, and how long the
// connections cut then have to end.
constexpr auto kClientsEndGrace = std::chrono::milliseconds(2000);
constexpr auto kClientsCutLimit = std::chrono::milliseconds(500);

// The exit clean-up runs once: the first call claims it, later ones skip.
// The process waits for its end before it goes.
class ExitCleanup {
 public:
  // False, with the skip line logged, when the clean-up was claimed before.
  bool claim() {
    if (claimed_.exchange(true)) {
      VANTREL_LOG_INFO(log(), "清理操作已执行过，跳过重复调用");
      return false;
    }
    return true;
  }
  void ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // Blocks until a claimed clean-up has ended; at once when none was.
  void wait() {
    if (!claimed_.load()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
  }

 private:
  std::atomic<bool> claimed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// Process-wide, in the registry so that each test has a clean-up of its own.
ExitCleanup& exit_cleanup() { return utils::process_registry().get<ExitCleanup>(); }

utils::Awaitable<void> auto_start(std::shared_ptr<LockedProxyManager> locked) {
  bool enabled = false;
  std::filesystem::path document;
  {
    auto guard = co_await locked->mutex.lock();
    const core::ProxyConfig config = co_await locked->manager->get_config();
    enabled = config.enabled;
    document = locked->manager->persistence()->store_path();
  }
  if (!enabled) {
    // Otherwise nothing tells a user why nothing listens.
    VANTREL_LOG_INFO(log(), "{}", proxy_off_text(document));
    co_return;
  }
  VANTREL_LOG_INFO(log(), "配置中 enabled=true，自动启动代理...");
  auto guard = co_await locked->mutex.lock();
  const auto port = co_await locked->manager->start();
  if (port) {
    VANTREL_LOG_INFO(log(), "✓ 代理已自动启动在端口 {}", *port);
  } else {
    VANTREL_LOG_ERROR(log(), "自动启动代理失败: {}", port.error());
  }
}

// Asio puts the default action back when the last signal set of a signal goes.
// This one set, never run and never freed, keeps SIGINT and SIGTERM caught
// until the process ends, so a signal that arrives while the runtime is being
// taken down after the clean-up cannot end the process with it.
void keep_signals_caught_until_exit() {
  static auto* const context = new asio::io_context;
  static auto* const set = new asio::signal_set(*context, SIGINT, SIGTERM);
  (void)set;
}

// Waits on SIGINT and SIGTERM on a strand of its own. The first signal is
// handed to the main thread; later ones are only logged, so they neither end
// the process in the middle of its clean-up nor wait on anything.
class SignalWatch {
 public:
  SignalWatch(utils::Runtime& runtime, std::shared_ptr<MainWake> wake)
      : wake_(std::move(wake)), strand_(asio::make_strand(runtime.io_context())), signals_(strand_, SIGINT, SIGTERM) {
    keep_signals_caught_until_exit();
    utils::spawn(strand_, watch(this));
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    // On the strand, so the watch either sees the flag when it wakes or is
    // waiting and gets the cancellation: a wake already queued is not missed.
    asio::post(strand_, [this] {
      stopping_ = true;
      signals_.cancel();
    });
    ended_.get_future().wait();
  }

 private:
  static utils::Awaitable<void> watch(SignalWatch* self) {
    bool first = true;
    for (;;) {
      auto [ec, signo] = co_await self->signals_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || self->stopping_) break;
      if (first) {
        first = false;
        VANTREL_LOG_INFO(log(), "Signal {} received, shutting down", signo);
        self->wake_->signal(signo);
      } else {
        // The clean-up the first one started goes on to its end.
        VANTREL_LOG_INFO(log(), "Signal {} received while shutting down: ignored", signo);
      }
    }
    self->ended_.set_value();
  }

  std::shared_ptr<MainWake> wake_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::signal_set signals_;
  bool stopping_ = false;  // touched on the strand only
  std::promise<void> ended_;
};

}  // namespace

namespace {

// init_core_services up to the start of the proxy.
// `goes_on`: whether the program runs on without the core when it fails (a
// window still shows the interface); a headless run ends instead.
utils::Awaitable<std::optional<ProxyState>> assemble_core_services(core::SessionEventSender for_hooks,
                                                                   core::SessionEventSender for_state,
                                                                   core::SystemProxySender system_proxy,
                                                                   bool goes_on) {
  const auto started = std::chrono::steady_clock::now();
  auto assembled = co_await create_proxy_manager(std::move(for_hooks));
  if (!assembled) {
    VANTREL_LOG_ERROR(log(), "✗ Failed to initialize ProxyManager: {}", assembled.error());
    if (goes_on) VANTREL_LOG_ERROR(log(), "The application will start but proxy functionality will be unavailable");
    VANTREL_LOG_ERROR(log(), "Please check the logs for more details");
    co_return std::nullopt;
  }
  VANTREL_LOG_INFO(log(), "Config store initialized successfully");
  core::set_global_config_store(assembled->config_store);

  auto breakpoints = std::make_shared<core::breakpoint::BreakpointManager>(kInitialMaxPendingBreakpoints);
  (void)core::breakpoint::set_global_breakpoint_manager(breakpoints);

  const CoreFacts facts{.certificate_manager = assembled->manager->cert_manager() != nullptr};
  ProxyState state{.proxy = std::make_shared<LockedProxyManager>(std::move(assembled->manager)),
                   .session_events = std::move(for_state),
                   .system_proxy_events = std::move(system_proxy),
                   .system_proxy = {.facility = platform::system_proxy_facility(),
                                    .saved = std::make_shared<const platform::SavedProxySetting>(
                                        platform::saved_system_proxy_file())},
                   .breakpoint_manager = std::move(breakpoints),
                   .config_store = std::move(assembled->config_store),
                   .services = std::move(assembled->services)};

  for (const std::string& line : startup_summary(facts, std::chrono::steady_clock::now() - started)) {
    VANTREL_LOG_INFO(log(), "{}", line);
  }
  co_return state;
}

utils::Awaitable<void> assemble_for(std::shared_ptr<MainWake> wake, core::SessionEventSender sender,
                                    core::SystemProxySender system_proxy, bool goes_on) {
  auto state = co_await assemble_core_services(sender, sender, std::move(system_proxy), goes_on);
  wake->assembled(std::move(state));
}

}  // namespace

utils::Awaitable<std::optional<ProxyState>> init_core_services(core::SessionEventSender for_hooks,
                                                               core::SessionEventSender for_state,
                                                               core::SystemProxySender system_proxy,
                                                               shell::AppRef app) {
  auto state =
      co_await assemble_core_services(std::move(for_hooks), std::move(for_state), std::move(system_proxy), true);
  if (!state) co_return state;
  const auto executor = co_await asio::this_coro::executor;
  if (app && app->managed) app->managed->manage(std::make_shared<const ProxyState>(*state));
  shell::start_system_proxy_tasks(*state, executor, app);
  co_await auto_start(state->proxy);
  if (app && app->shell) state->services->tasks->spawn(executor, shell::refresh_tray_once(app));
  co_return state;
}

namespace {

// Gives the user's own system proxy setting back (or switches it off) when it
// points at this program; the lock is taken only to read the settings.
utils::Awaitable<void> disable_system_proxy_at_exit(const ProxyState& state) {
  if (!state.system_proxy.facility) co_return;
  core::ProxyConfig config;
  {
    auto guard = co_await state.proxy->mutex.lock();
    config = co_await state.proxy->manager->get_config();
  }
  const auto disabled =
      co_await core::disable_system_proxy_inner(std::move(config), state.system_proxy, state.system_proxy_events);
  if (!disabled) {
    VANTREL_LOG_WARN(log(), "退出前关闭系统代理失败: {}", disabled.error());
  } else if (*disabled) {
    VANTREL_LOG_INFO(log(), "✓ 退出前已关闭 Vantrel 设置的系统代理");
  } else {
    VANTREL_LOG_INFO(log(), "系统代理未指向 Vantrel，跳过关闭");
  }
}

// Deletes the sessions nobody kept (neither important nor noted nor coloured
// nor pinned) and then every stored connection no session names, while the
// sessions' body files are being removed. All of it is database and file
// work, done on the blocking pool. The space the records took stays in the
// file: the next start gives it back, at no cost to the exit.
utils::Awaitable<void> delete_unkept_records(const core::ProxyManager& manager) {
  const core::SharedSessionStorage sessions = manager.session_storage();
  const core::SharedConnectionStorage connections = manager.connection_storage();
  auto delete_orphans = [connections] {
    if (!connections) return;
    // No candidates named: every stored connection is one.
    const auto deleted = connections->cleanup_orphan_connections({});
    if (deleted) {
      VANTREL_LOG_INFO(log(), "✓ 已清理 {} 条孤儿 connection", *deleted);
    } else {
      VANTREL_LOG_ERROR(log(), "清理孤儿 connection 失败: {}", deleted.error());
    }
  };
  if (!sessions) {
    co_await utils::spawn_blocking(std::move(delete_orphans));
    co_return;
  }
  auto clear = [sessions, delete_orphans] {
    (void)sessions->clear_unsaved_sessions_then([&](const utils::Result<std::uint64_t>& cleared) {
      if (cleared) {
        VANTREL_LOG_INFO(log(), "✓ 未保存记录已清理");
      } else {
        VANTREL_LOG_ERROR(log(), "清理未保存记录失败: {}", cleared.error());
      }
      delete_orphans();
      // The log holds every page the deletions touched.
      if (auto truncated = sessions->truncate_log(); !truncated) VANTREL_LOG_WARN(log(), "{}", truncated.error());
    });
  };
  co_await utils::spawn_blocking(std::move(clear));
}

// Another live instance of this home, which may still be showing or recording
// what the database holds: the listener's holder in the lock file, or a copy
// whose interface file names it, listening or not (its proxy stopped, or never
// started).
struct OtherInstance {
  std::uint32_t pid = 0;
  bool listens = false;
};

utils::Awaitable<std::optional<OtherInstance>> other_live_instance(const core::ProxyManager& manager) {
  auto find = [lock = manager.instance_lock()]() -> std::optional<OtherInstance> {
    if (lock) {
      const auto info = platform::running_instance_lock(*lock);
      if (info && info->pid != platform::current_pid()) return OtherInstance{info->pid, true};
    }
    const auto file = shell::interface_file_path();
    if (!file) return std::nullopt;
    if (const auto pid = shell::live_instance_among(file->parent_path())) return OtherInstance{*pid, false};
    return std::nullopt;
  };
  co_return co_await utils::spawn_blocking(std::move(find));
}

}  // namespace

utils::Awaitable<void> cleanup_before_exit(std::optional<ProxyState> state) {
  if (!exit_cleanup().claim()) co_return;
  // From now on no client gets a further answer (an exchange in progress may
  // finish), whatever the steps before the stop of the listener take.
  if (state) (void)state->proxy->manager->client_connections()->stop_reading();
  VANTREL_LOG_INFO(log(), "执行退出前清理操作...");
  if (!state) {
    VANTREL_LOG_INFO(log(), "清理完成");
    exit_cleanup().ended();
    co_return;
  }
  co_await disable_system_proxy_at_exit(*state);
  {
    auto guard = co_await state->proxy->mutex.lock();
    core::ProxyManager& manager = *state->proxy->manager;
    // A copy that attached to another instance's listener leaves it running.
    if (manager.is_running()) {
      const auto stopped = co_await manager.stop();
      if (stopped) {
        VANTREL_LOG_INFO(log(), "✓ 代理服务器已停止");
      } else {
        VANTREL_LOG_ERROR(log(), "停止代理服务器失败: {}", stopped.error());
      }
    }
    // The clients still connected get no further answer: they would go on
    // being served, and recorded, while the records are deleted. An exchange
    // in progress may finish first.
    if (const std::size_t left = co_await manager.close_client_connections(kClientsEndGrace, kClientsCutLimit)) {
      VANTREL_LOG_WARN(log(), "{} client connections had not ended when the records were deleted", left);
    }
    // What the connections carried is written now, not lost. Only then are
    // the unkept records deleted, so that no exchange finishing during the
    // stop survives the deletion.
    if (const auto& recorder = manager.recorder()) co_await recorder->persist_open_connections();
    // Another copy of this home shares the records, whether it listens or
    // not: they are that instance's to keep or delete.
    const std::optional<OtherInstance> other = co_await other_live_instance(manager);
    if (other && other->listens) {
      VANTREL_LOG_INFO(log(), "Another instance (pid {}) runs the proxy: its sessions are left to it", other->pid);
    } else if (other) {
      VANTREL_LOG_INFO(log(), "Another instance (pid {}) is running: its sessions are left to it", other->pid);
    } else {
      co_await delete_unkept_records(manager);
    }
  }
  // Background work ends before the runtime goes, instead of being destroyed
  // unresumed with it.
  if (state->services && state->services->tasks) {
    state->services->tasks->close();
    auto joined = co_await utils::with_timeout(state->services->tasks->join(), kBackgroundEndLimit);
    if (!joined) {
      VANTREL_LOG_WARN(log(), "{} background tasks still running at exit", state->services->tasks->running());
    }
  }
  VANTREL_LOG_INFO(log(), "清理完成");
  exit_cleanup().ended();
}

namespace {

// Memory that finished connections freed goes back to the system now and
// then: the allocator otherwise keeps the freed pages of its per-thread arenas,
// and one burst of traffic would leave the program at its peak for good.
utils::Awaitable<void> return_freed_memory() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(3));
    auto [waited] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return;
    auto trim = [] { return ::malloc_trim(0); };
    (void)co_await utils::spawn_blocking(std::move(trim));
  }
}

// The event every window hears when a command started, stopped, paused or
// moved the proxy: whoever called it (another window, a tool, the tray), each
// toolbar shows the proxy as it now is.
constexpr std::string_view kProxyStateChangedEvent = "proxy-state-changed";

bool changes_proxy_state(std::string_view command) {
  return command == "start_proxy" || command == "stop_proxy" || command == "restart_proxy" ||
         command == "set_proxy_paused" || command == "set_listen_local_only";
}

// The server the answers of those commands announce themselves on, once it
// runs and until it stops; answers come from any thread.
class ProxyStateEvents {
 public:
  void attach(shell::InterfaceServer* server) {
    std::lock_guard lock(mutex_);
    server_ = server;
  }
  void changed() {
    std::lock_guard lock(mutex_);
    if (server_ != nullptr) server_->emit(kProxyStateChangedEvent, "null");
  }

 private:
  std::mutex mutex_;
  shell::InterfaceServer* server_ = nullptr;
};

// The command layer, with the answers that changed the proxy's state told to
// every window.
shell::CommandHandler announcing_handler(std::shared_ptr<ProxyStateEvents> events) {
  return [events = std::move(events)](api::CommandCall call) {
    if (changes_proxy_state(call.command)) {
      call.responder = [answer = std::move(call.responder), events](api::Answer result) mutable {
        const bool changed = result.ok;
        answer(std::move(result));
        if (changed) events->changed();
      };
    }
    return api::invoke_handler(std::move(call));
  };
}

// The interface server with the shared state registered, announced on the
// standard output and in the interface file for tools and tests.
class RunningInterface {
 public:
  // Without a state (the core could not be assembled) the commands that need
  // it fail; the page and the rest still work.
  RunningInterface(utils::Runtime& runtime, std::shared_ptr<api::ManagedState> managed,
                   const std::optional<ProxyState>& state, std::shared_ptr<api::AppHandle> app,
                   shell::PluginHandler plugins)
      : managed_(std::move(managed)) {
    if (state) managed_->manage(std::make_shared<const ProxyState>(*state));
    managed_->set_app(std::move(app));
    shell::InterfaceServerOptions options;
    options.plugins = std::move(plugins);
    auto path = shell::interface_file_path();
    // Another live copy's file is its own: this one gets a file of its own
    // beside it, so neither writes over nor removes the other's, and the
    // address kept is the other's too.
    std::optional<std::uint32_t> other;
    if (path) {
      other = shell::live_instance_in(*path);
      options.port = shell::remembered_interface_port(shell::interface_port_path(*path));
      if (auto token = shell::kept_interface_token(shell::interface_token_path(*path)); token) {
        options.token = std::move(*token);
      } else {
        VANTREL_LOG_WARN(log(), "Failed to keep the interface token: {}; this run has one of its own", token.error());
      }
    }
    auto server =
        shell::InterfaceServer::start(runtime, announcing_handler(proxy_events_), managed_, std::move(options));
    if (!server) {
      // The proxy still runs; only the commands are out of reach.
      VANTREL_LOG_ERROR(log(), "Failed to start the interface server: {}", server.error());
      return;
    }
    server_ = std::move(*server);
    proxy_events_->attach(server_.get());
    if (const auto taken = server_->port_taken(); taken != 0) {
      // Pages left open on the old address cannot follow: say where it went.
      std::fputs(fmt::format("Interface port {} is taken; this run's interface is on port {}\n", taken, server_->port())
                     .c_str(),
                 stdout);
    }
    if (path) {
      if (other) {
        path = shell::own_interface_file_path(*path, platform::current_pid());
        VANTREL_LOG_INFO(log(), "Another instance (pid {}) has the interface file; this one's is {}", *other,
                         path->string());
      } else if (auto kept = shell::remember_interface_port(shell::interface_port_path(*path), server_->port());
                 !kept) {
        VANTREL_LOG_WARN(log(), "Failed to remember the interface port: {}", kept.error());
      }
      const shell::InterfaceInfo info{server_->url(), server_->port(), server_->token(), platform::current_pid()};
      if (auto written = shell::write_interface_file(*path, info); written) {
        file_ = std::move(*path);
      } else {
        VANTREL_LOG_WARN(log(), "Failed to write the interface file: {}", written.error());
      }
    }
    // The address opens the interface in a browser on this machine: the token
    // rides in the fragment, which the browser never sends. It goes to the
    // console only, never to the log.
    const std::string where = file_ ? " (token in " + file_->string() + ")" : std::string();
    std::fputs(("Interface: " + server_->url() + "#token=" + server_->token() + where + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  RunningInterface(const RunningInterface&) = delete;
  RunningInterface& operator=(const RunningInterface&) = delete;
  ~RunningInterface() { stop(); }

  // None when the server could not start.
  shell::InterfaceServer* server() const { return server_.get(); }

  // No call reaches the commands after this; the file goes with it.
  void stop() {
    proxy_events_->attach(nullptr);
    if (server_) server_->stop();
    if (file_) shell::remove_interface_file(*file_, server_->token());
    file_.reset();
    managed_->manage(nullptr);
    managed_->set_app(nullptr);
  }

 private:
  std::shared_ptr<api::ManagedState> managed_;
  std::shared_ptr<ProxyStateEvents> proxy_events_ = std::make_shared<ProxyStateEvents>();
  std::unique_ptr<shell::InterfaceServer> server_;
  std::optional<std::filesystem::path> file_;
};

}  // namespace

namespace {

// "Ok(\"<path>\")", or "Err(<why>)" when the folder is unknown.
std::string directory_outcome(const std::optional<std::filesystem::path>& dir, std::string_view unknown) {
  if (!dir) return "Err(" + std::string(unknown) + ")";
  return "Ok(\"" + dir->string() + "\")";
}

// The folders of this run as the set-up reports them. Nothing is created.
void log_app_directories(const platform::AppConfig& config) {
  if (!log()->should_log(spdlog::level::info)) return;
  const platform::AppPaths paths = config.resolve_paths();
  std::optional<std::filesystem::path> cache = platform::system_folders().local_cache_dir();
  if (cache) *cache /= "vantrel";
  VANTREL_LOG_INFO(log(), "App data directory: {}", directory_outcome(paths.data_dir, "no data directory"));
  VANTREL_LOG_INFO(log(), "App cache directory: {}", directory_outcome(cache, "no cache directory"));
  VANTREL_LOG_INFO(log(), "App log directory: {}",
                   directory_outcome(config.directories.logs_dir(), "no log directory"));
}

}  // namespace

struct CoreRun::Impl {
  explicit Impl(const platform::AppConfig& c) : config(c), wake(std::make_shared<MainWake>()) {
    signals.emplace(runtime, wake);
  }
  ~Impl() {
    // What the process-wide breakpoint slot holds goes with the rest of the
    // core, while the runtime its subscribers run on is still there.
    const std::weak_ptr<core::breakpoint::BreakpointManager> breakpoints =
        core::breakpoint::global_breakpoint_manager();
    core::breakpoint::clear_global_breakpoint_manager();
    interface.reset();
    state.reset();
    managed.reset();
    signals.reset();
    // Only exchanges in progress keep the manager now, and one held at a
    // breakpoint is kept in turn by the manager's wait: let go once nothing
    // runs the holds any more, they go with the runtime's pending work instead
    // of staying for good.
    runtime.stop();
    if (const auto held = breakpoints.lock()) held->abandon_holds();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const platform::AppConfig& config;
  // The interface's pages get a thread of their own beside the proxy's.
  utils::Runtime runtime{utils::RuntimeOptions{.side_thread = true}};
  std::shared_ptr<MainWake> wake;
  // Before anything else runs, so no signal meets the default action.
  std::optional<SignalWatch> signals;
  std::shared_ptr<api::ManagedState> managed = std::make_shared<api::ManagedState>();
  std::optional<ProxyState> state;
  std::optional<RunningInterface> interface;
};

CoreRun::CoreRun(const platform::AppConfig& config) : impl_(std::make_unique<Impl>(config)) {}
CoreRun::~CoreRun() = default;

utils::Runtime& CoreRun::runtime() { return impl_->runtime; }

void CoreRun::on_signal(std::function<void()> hook) { impl_->wake->on_signal(std::move(hook)); }

void CoreRun::begin_setup() {
  VANTREL_LOG_INFO(log(), "Setup: begin");
  // Before anything could serve the check page from them.
  platform::write_kelvoran_assets();
}

bool CoreRun::setup_core(const AppFactory& make_app, bool serve_without_core, shell::PluginHandler plugins,
                         const shell::AppRef& app) {
  VANTREL_LOG_INFO(log(), "Starting Vantrel application setup");
  log_app_directories(impl_->config);

  // Nobody subscribes yet: what is published before a subscription is lost.
  core::SessionEventSender sender = utils::broadcast::channel<core::SessionEventPtr>(kSessionEventCapacity).first;
  core::SystemProxySender system_proxy =
      utils::broadcast::channel<platform::SystemProxyStatus>(core::kSystemProxyEventsCapacity).first;
  VANTREL_LOG_INFO(log(), "Setup: initializing core services (blocking)");
  const auto began = std::chrono::steady_clock::now();
  utils::spawn(impl_->runtime.executor(), assemble_for(impl_->wake, sender, std::move(system_proxy), serve_without_core));
  if (impl_->wake->signalled_before_assembly()) {
    // The assembly may be held in a blocking call for long (a database that
    // does not open). Nothing listens and nothing was recorded yet, so the
    // process ends now rather than wait for it.
    utils::block_on(impl_->runtime, cleanup_before_exit(std::nullopt));
    utils::log::flush();
    std::fflush(stdout);
    std::_Exit(0);
  }
  impl_->state = impl_->wake->take_state();
  if (!impl_->state && !serve_without_core) return false;
  impl_->interface.emplace(impl_->runtime, impl_->managed, impl_->state, make_app(impl_->state), std::move(plugins));
  // The monitor publishes the system proxy's statuses; the tray follows them
  // when there is one.
  if (impl_->state) shell::start_system_proxy_tasks(*impl_->state, impl_->runtime.executor(), app);
  // A signal that came with the end of the assembly starts nothing.
  if (impl_->state && !impl_->wake->signalled()) utils::block_on(impl_->runtime, auto_start(impl_->state->proxy));
  if (impl_->state && app && app->shell) {
    impl_->state->services->tasks->spawn(impl_->runtime.executor(), shell::refresh_tray_once(app));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  VANTREL_LOG_INFO(log(), "Setup: end, time duration: {}ms", took.count());
  if (impl_->state) impl_->state->services->tasks->spawn(impl_->runtime.executor(), return_freed_memory());
  return true;
}

const std::optional<ProxyState>& CoreRun::state() const { return impl_->state; }

const std::shared_ptr<api::ManagedState>& CoreRun::managed() const { return impl_->managed; }

shell::InterfaceServer* CoreRun::interface_server() const {
  return impl_->interface ? impl_->interface->server() : nullptr;
}

void CoreRun::wait_signal() { impl_->wake->wait_signal(); }

const std::shared_ptr<MainWake>& CoreRun::wake() const { return impl_->wake; }

void CoreRun::finish() {
  if (impl_->interface) impl_->interface->stop();
  utils::block_on(impl_->runtime, cleanup_before_exit(std::move(impl_->state)));
  // A clean-up that a command started may still be running.
  exit_cleanup().wait();
}

}  // namespace vantrel::app
