#include "core/proxy_manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/recorder/session_hooks.hpp"
#include "core/settings_source.hpp"
#include "net/downstream.hpp"
#include "platform/processes.hpp"
#include "rules/builtin_rule.hpp"
#include "rules/bypass_store.hpp"
#include "rules/rule_fingerprint.hpp"
#include "rules/rule_paths.hpp"
#include "rules/rule_validation.hpp"
#include "utils/debug_format.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vantrel::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using utils::ProxyError;
using utils::Result;

namespace {

constexpr std::uint32_t kBindAttempts = 10;
constexpr auto kRefreshInterval = std::chrono::milliseconds(500);
constexpr auto kStopPause = std::chrono::milliseconds(100);
// How long a stop waits for its accept loop to close the listening socket.
constexpr auto kAcceptLoopEndLimit = std::chrono::seconds(2);
constexpr int kExternalStopChecks = 50;
constexpr auto kExternalStopCheckInterval = std::chrono::milliseconds(100);
// SIGTERM first; a copy that has not ended after this gets SIGKILL.
constexpr auto kTerminateGrace = std::chrono::milliseconds(2000);
constexpr int kProbeTimeoutMs = 200;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_core::proxy_manager");
  return logger;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- lock file and process checks, all on the blocking pool -----------------

asio::awaitable<std::optional<platform::LockInfo>> find_running_instance(std::shared_ptr<platform::InstanceLock> lock) {
  auto job = [lock] { return platform::running_instance_lock(*lock); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

asio::awaitable<void> force_release(std::shared_ptr<platform::InstanceLock> lock) {
  auto job = [lock] { return platform::force_release_instance_lock(*lock); };
  auto released = co_await utils::spawn_blocking(std::move(job));
  (void)released;  // a stale record that cannot be deleted changes nothing here
}

asio::awaitable<bool> port_answers(std::uint16_t port) {
  auto job = [port] { return probe_local_port(port); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

asio::awaitable<bool> process_alive(std::uint32_t pid) {
  auto job = [pid] { return pid_is_alive(pid); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

// ---- the bind ----------------------------------------------------------------

using BindResult = std::expected<tcp::acceptor, std::string>;

// getaddrinfo blocks: called on the blocking pool.
std::expected<std::vector<tcp::endpoint>, std::string> resolve_for_bind(const std::string& name, std::uint16_t port) {
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  const auto results =
      resolver.resolve(name, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(utils::io_error_text(ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

bool listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string& error) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR so a restart rebinds at once past the old sockets' TIME_WAIT;
  // never SO_REUSEPORT, which would let a second listener share the port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return true;
  error = utils::io_error_text(ec);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return false;
}

// Binds "host:port": an address literal as it stands (brackets allowed around
// IPv6), a name resolved off the I/O thread, each address tried in turn.
asio::awaitable<BindResult> bind_listener(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(name, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    auto job = [name, port] { return resolve_for_bind(name, port); };
    auto resolved = co_await utils::spawn_blocking(std::move(job));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) co_return std::unexpected(std::string("could not resolve to any address"));

  std::string error;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(executor);
    if (listen_on(acceptor, endpoint, error)) co_return BindResult(std::move(acceptor));
  }
  co_return std::unexpected(std::move(error));
}

// ---- background tasks -----------------------------------------------------------

// Reloads the document every 500 ms and hands its forward rules to the engine
// when their fingerprint changed (hand edits of the file take effect). Ends
// when the manager goes (its sender closes `stop`).
asio::awaitable<void> refresh_forward_rules(std::shared_ptr<ConfigPersistence> persistence,
                                            std::shared_ptr<rules::ForwardEngine> engine,
                                            std::shared_ptr<ForwardRulesFingerprint> fingerprint,
                                            ShutdownReceiver stop) {
  // A document that stays unreadable is reported once, not every pass; the
  // rules in use stay until it reads again.
  std::optional<std::string> failing;
  for (;;) {
    // Held from before the load to after the engine update: a rule edit (which
    // holds it from its save to its own engine update) never finds its list
    // replaced by an older document this pass read before the edit's save.
    auto guard = co_await fingerprint->lock.write();
    auto snapshot = co_await persistence->load_snapshot();
    if (!snapshot) {
      std::string why = snapshot.error().to_string();
      if (failing != why) {
        VANTREL_LOG_WARN(log(), "Failed to load rule store for forward rules refresh: {}", why);
        failing = std::move(why);
      }
    } else {
      if (failing) {
        VANTREL_LOG_INFO(log(), "Rule store readable again; its settings apply");
        failing.reset();
      }
      const std::uint64_t value = rules::forward_rule_fingerprint(snapshot->forward_rules);
      if (fingerprint->value != value) {
        fingerprint->value = value;
        engine->update_forward_rules(rules::collect_forward_rules(std::move(snapshot->forward_rules)));
      }
    }
    guard.unlock();
    auto stopped = co_await utils::with_timeout(stop.recv(), kRefreshInterval);
    if (stopped) co_return;
  }
}

// The accept loop; `done` goes when it has returned, which a stop awaits.
asio::awaitable<void> run_accept_loop(tcp::acceptor listener, ShutdownReceiver shutdown, AcceptLoopServices services,
                                      utils::oneshot::Sender<ShutdownSignal> done) {
  co_await accept_loop(std::move(listener), std::move(shutdown), std::move(services));
  (void)done;
}

}  // namespace

struct ProxyManager::Private {
  static asio::awaitable<Result<void>> stop_external(ProxyManager& self, platform::LockInfo info);
  static void spawn_accept_loop(ProxyManager& self, const asio::any_io_executor& executor, tcp::acceptor listener);
};

// ---- construction ---------------------------------------------------------------

utils::Awaitable<Result<std::shared_ptr<ProxyManager>>> ProxyManager::create(ProxyManagerServices services) {
  auto snapshot = co_await services.persistence->load_snapshot();
  if (!snapshot) co_return utils::fail(std::move(snapshot.error()));

  std::shared_ptr<ProxyManager> manager(new ProxyManager());
  ProxyManager& m = *manager;
  m.process_type_ = std::move(services.process_type);
  m.persistence_ = std::move(services.persistence);
  m.metrics_ = services.metrics ? std::move(services.metrics) : std::make_shared<metrics::Metrics>();
  m.cert_manager_ = std::move(services.cert_manager);
  m.session_storage_ = std::move(services.session_storage);
  m.connection_storage_ = std::move(services.connection_storage);
  if (services.instance_lock) {
    m.instance_lock_ = std::move(services.instance_lock);
  } else {
    auto lock = platform::lock_file_path();
    if (!lock) co_return utils::fail(std::move(lock.error()));
    m.instance_lock_ = std::move(*lock);
  }

  m.forward_rules_fingerprint_ =
      std::make_shared<ForwardRulesFingerprint>(rules::forward_rule_fingerprint(snapshot->forward_rules));
  m.forward_engine_ =
      std::make_shared<rules::ForwardEngine>(rules::collect_forward_rules(std::move(snapshot->forward_rules)));

  // The lists and the downstream proxy always come from the rule stores of the
  // document, never from its proxyConfig section.
  ProxyConfig config = std::move(services.config);
  config.bypass_list = snapshot->bypass_rules.to_bypass_mode();
  config.downstream_list = rules::downstream_mode_from_store(snapshot->downstream_rules);
  config.downstream_proxy = snapshot->downstream_rules.proxy;
  m.bypass_mode_ = rules::BypassState::make(config.bypass_list);
  m.downstream_mode_ = rules::BypassState::make(config.downstream_list);
  m.downstream_proxy_ = std::make_shared<LiveDownstreamProxy>(init_downstream_proxy(config.downstream_proxy));
  VANTREL_LOG_INFO(log(), "ProxyManager initialized with rule store modes | bypass_mode={} downstream_mode={}",
                   utils::debug::to_string(config.bypass_list), utils::debug::to_string(config.downstream_list));

  SessionEventSender sender = services.session_events
                                  ? std::move(*services.session_events)
                                  : utils::broadcast::channel<SessionEventPtr>(kDefaultSessionEventCapacity).first;
  m.storage_writer_ = services.storage_writer;
  PersistenceHook hook{m.session_storage_, m.connection_storage_, std::nullopt, true,
                       std::move(services.storage_writer)};
  auto persistence = std::make_shared<const PersistenceHook>(with_event_sender(std::move(hook), sender));
  m.recorder_ =
      SessionHooks::create(std::move(sender), std::move(persistence), m.metrics_, std::move(services.process_lookup));
  m.session_hooks_ = m.recorder_;

  m.config_ = std::make_shared<LiveProxyConfig>(std::move(config));
  // Kept for the resolver settings; lookups go through services_->resolver.
  m.dns_resolver_ = std::make_shared<LiveDnsResolver>(std::move(services.dns_resolver));

  m.services_ = services.shared ? std::move(services.shared) : std::make_shared<Services>();
  Services& shared = *m.services_;
  if (!shared.settings) shared.settings = std::make_shared<SettingsSource>(m.persistence_, *snapshot);
  if (!shared.tasks) shared.tasks = utils::TaskGroup::create();
  shared.rule_engine = m.forward_engine_;
  shared.session_storage = m.session_storage_;
  shared.connection_storage = m.connection_storage_;
  // Every document the store loads or saves from now on reaches the
  // connections; the source holds no reference to the store's listener.
  m.persistence_->set_document_listener(
      [weak = std::weak_ptr<SettingsSource>(shared.settings)](const VantrelDatStore& document) {
        if (auto settings = weak.lock()) settings->publish(document);
      });
  m.body_cache_dir_ = std::make_shared<const std::filesystem::path>(std::move(services.body_cache_dir));
  co_return manager;
}

net::DownstreamHandle ProxyManager::init_downstream_proxy(const std::optional<rules::DownstreamConfig>& config) {
  if (!config) return nullptr;
  if (!config->enabled) {
    VANTREL_LOG_INFO(log(), "Downstream proxy disabled by config");
    return nullptr;
  }
  auto built = net::build_downstream_proxy(*config);
  if (!built) {
    VANTREL_LOG_WARN(log(), "Failed to initialize downstream proxy: {}", built.error());
    return nullptr;
  }
  VANTREL_LOG_INFO(log(), "Downstream proxy initialized");
  return std::make_shared<const net::DownstreamPair>(std::move(*built));
}

ProxyManager::~ProxyManager() {
  if (listen_endpoint_) net::unregister_own_listener(*listen_endpoint_);
  if (shutdown_tx_) {
    (void)shutdown_tx_->send(ShutdownSignal{});
    if (instance_lock_) (void)platform::release_instance_lock(*instance_lock_);
  }
  // refresh_stop_tx_ goes with the members, which ends the refresh task.
}

// ---- start ------------------------------------------------------------------------

utils::Awaitable<Result<std::uint16_t>> ProxyManager::start() {
  const auto executor = co_await asio::this_coro::executor;
  if (utils::Runtime* runtime = utils::Runtime::current();
      runtime != nullptr && executor != asio::any_io_executor(runtime->executor())) {
    co_return co_await asio::co_spawn(runtime->executor(), start(), asio::use_awaitable);
  }
  if (!refresh_stop_tx_) {
    auto channel = utils::broadcast::channel<ShutdownSignal>(1);
    refresh_stop_tx_.emplace(std::move(channel.first));
    services_->tasks->spawn(executor, refresh_forward_rules(persistence_, forward_engine_, forward_rules_fingerprint_,
                                                            std::move(channel.second)));
  }

  const auto lock = instance_lock_;
  const auto existing = co_await find_running_instance(lock);
  if (existing) {
    VANTREL_LOG_INFO(log(), "Found existing ProxyManager instance: PID={}, port={}, type={}", existing->pid,
                     existing->port, existing->process_type);
    if (existing->pid == platform::current_pid()) {
      VANTREL_LOG_WARN(log(), "Proxy already started in this process");
      co_return utils::fail(ProxyError::proxy_already_running());
    }
    // A copy that no longer answers on its port is no listener to reuse.
    const bool answers = co_await port_answers(existing->port);
    if (answers) {
      VANTREL_LOG_INFO(log(), "Reusing existing ProxyManager instance on port {}", existing->port);
      co_return existing->port;
    }
    VANTREL_LOG_WARN(log(), "Existing instance lock appears stale (port {} not listening); starting a new listener",
                     existing->port);
    co_await force_release(lock);
  }
  // The lock file is not the only record: one that went missing must not let
  // this manager open a second listener.
  if (shutdown_tx_) {
    VANTREL_LOG_WARN(log(), "Proxy already started in this process");
    co_return utils::fail(ProxyError::proxy_already_running());
  }

  std::string host;
  std::uint16_t configured_port = 0;
  {
    auto guard = co_await config_->lock.read();
    host = config_->value.host;
    configured_port = config_->value.port;
  }
  if (host.empty()) host = "0.0.0.0";

  std::optional<tcp::acceptor> listener;
  std::uint16_t port = configured_port;
  for (std::uint32_t attempt = 1;; ++attempt) {
    const std::string address = fmt::format("{}:{}", host, port);
    VANTREL_LOG_INFO(log(), "Attempting to bind to {} (attempt {})", address, attempt);
    auto bound = co_await bind_listener(host, port);
    if (bound) {
      VANTREL_LOG_INFO(log(), "Successfully bound to {}", address);
      listener.emplace(std::move(*bound));
      break;
    }
    VANTREL_LOG_WARN(log(), "Failed to bind to port {}: {}", port, bound.error());
    auto on_port_job = [lock, port] { return platform::running_instance_on_port(*lock, port); };
    const bool recorded = co_await utils::spawn_blocking(std::move(on_port_job));
    if (recorded) {
      const bool answers = co_await port_answers(port);
      if (answers) {
        VANTREL_LOG_INFO(log(), "Port {} is occupied by another ProxyManager instance, reusing it", port);
        co_return port;
      }
      VANTREL_LOG_WARN(log(), "Existing instance lock appears stale (port {} not listening); trying the next port",
                       port);
      co_await force_release(lock);
    }
    // Past 65535 the next port would be 0, which lets the system choose: the
    // attempts end there and the error counts those made.
    if (attempt >= kBindAttempts || port == 65535) co_return utils::fail(ProxyError::port_binding_failed(attempt));
    ++port;
    VANTREL_LOG_INFO(log(), "Retrying with port {}", port);
  }

  boost::system::error_code ec;
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    listener->close(ignored);
    co_return utils::fail(ProxyError::internal("Failed to get local address: " + utils::io_error_text(ec)));
  }
  const std::uint16_t actual_port = local.port();

  if (actual_port != configured_port) {
    VANTREL_LOG_INFO(log(), "Port changed from {} to {} due to conflict, updating configuration", configured_port,
                     actual_port);
    PersistedConfig persisted;
    {
      auto guard = co_await config_->lock.write();
      config_->value.port = actual_port;
      persisted = PersistedConfig::from_proxy_config(config_->value);
    }
    auto saved = co_await persistence_->save_persisted_config(std::move(persisted));
    if (!saved) VANTREL_LOG_WARN(log(), "Failed to persist configuration update: {}", saved.error());
  }

  auto acquire_job = [lock, actual_port, type = process_type_] {
    return platform::acquire_instance_lock(*lock, actual_port, type);
  };
  auto acquired = co_await utils::spawn_blocking(std::move(acquire_job));
  if (!acquired) {
    boost::system::error_code ignored;
    listener->close(ignored);
    co_return utils::fail(std::move(acquired.error()));
  }

  net::register_own_listener(local);
  listen_endpoint_ = local;
  auto channel = utils::broadcast::channel<ShutdownSignal>(1);
  shutdown_tx_.emplace(std::move(channel.first));
  VANTREL_LOG_INFO(log(), "Proxy server started on port {} (type: {})", actual_port, process_type_);
  Private::spawn_accept_loop(*this, executor, std::move(*listener));
  co_return actual_port;
}

void ProxyManager::Private::spawn_accept_loop(ProxyManager& self, const asio::any_io_executor& executor,
                                              tcp::acceptor listener) {
  AcceptLoopServices services{self.config_,          self.bypass_mode_,    self.downstream_mode_,
                              self.downstream_proxy_, self.cert_manager_,   self.session_hooks_,
                              self.metrics_,          self.body_cache_dir_, self.forward_engine_,
                              self.paused_,           self.services_};
  services.clients = self.clients_;
  services.writer = self.storage_writer_;
  auto done = utils::oneshot::channel<ShutdownSignal>();
  self.accept_loop_done_.emplace(std::move(done.second));
  self.services_->tasks->spawn(executor, run_accept_loop(std::move(listener), self.shutdown_tx_->subscribe(),
                                                         std::move(services), std::move(done.first)));
  VANTREL_LOG_INFO(log(), "[START] 接受循环已启动");
}

// ---- stop -------------------------------------------------------------------------

utils::Awaitable<std::size_t> ProxyManager::close_client_connections(std::chrono::milliseconds grace,
                                                                     std::chrono::milliseconds cut_limit) {
  const std::size_t open = clients_->stop_reading();
  if (open == 0) co_return 0;
  VANTREL_LOG_INFO(log(), "[SHUTDOWN] {} client connections open: no further request is read from them", open);
  if (co_await clients_->closed_within(grace)) co_return 0;
  VANTREL_LOG_INFO(log(), "[SHUTDOWN] {} client connections still open after {} ms: cut", clients_->open(),
                   grace.count());
  clients_->cut();
  if (co_await clients_->closed_within(cut_limit)) co_return 0;
  co_return clients_->open();
}

utils::Awaitable<Result<void>> ProxyManager::stop() {
  VANTREL_LOG_INFO(log(), "Stopping proxy server...");
  const auto lock = instance_lock_;
  if (!shutdown_tx_) {
    const auto existing = co_await find_running_instance(lock);
    if (existing && existing->pid != platform::current_pid()) {
      VANTREL_LOG_INFO(log(), "Forwarding stop request to external instance: pid={}, port={}, type={}",
                       existing->pid, existing->port, existing->process_type);
      co_return co_await Private::stop_external(*this, *existing);
    }
  }

  if (shutdown_tx_) {
    ShutdownSender sender = std::move(*shutdown_tx_);
    shutdown_tx_.reset();
    (void)sender.send(ShutdownSignal{});
    VANTREL_LOG_DEBUG(log(), "Shutdown signal sent");
  }
  if (listen_endpoint_) {
    net::unregister_own_listener(*listen_endpoint_);
    listen_endpoint_.reset();
  }
  if (accept_loop_done_) {
    // Wait for the loop to close the listening socket, so that a start right
    // after this one can bind the same port.
    auto done = std::move(*accept_loop_done_);
    accept_loop_done_.reset();
    auto ended = co_await utils::with_timeout(done.recv(), kAcceptLoopEndLimit);
    (void)ended;
  } else {
    co_await pause_for(kStopPause);
  }

  auto release_job = [lock] { return platform::release_instance_lock(*lock); };
  auto released = co_await utils::spawn_blocking(std::move(release_job));
  if (!released) VANTREL_LOG_WARN(log(), "Failed to release instance lock: {}", released.error());
  VANTREL_LOG_INFO(log(), "Proxy server stopped");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ProxyManager::Private::stop_external(ProxyManager& self, platform::LockInfo info) {
  const auto lock = self.instance_lock_;
  const std::uint32_t pid = info.pid;
  bool alive = co_await process_alive(pid);
  if (!alive) {
    VANTREL_LOG_WARN(log(), "External instance not running (pid: {}), cleaning up stale lock", pid);
    co_await force_release(lock);
    co_return Result<void>{};
  }
  const bool answers = co_await port_answers(info.port);
  if (!answers) {
    VANTREL_LOG_WARN(log(), "External instance lock appears stale (port {} not listening); skipping stop forwarding",
                     info.port);
    co_await force_release(lock);
    co_return Result<void>{};
  }

  VANTREL_LOG_INFO(log(), "Sending shutdown signal to external proxy instance (pid: {})", pid);
  auto kill_job = [pid] { return force_kill_process(pid); };
  const bool signalled = co_await utils::spawn_blocking(std::move(kill_job));
  if (!signalled) co_return utils::fail(ProxyError::internal("Failed to signal external proxy instance"));

  for (int check = 0; check < kExternalStopChecks; ++check) {
    alive = co_await process_alive(pid);
    if (!alive) break;
    co_await pause_for(kExternalStopCheckInterval);
  }
  alive = co_await process_alive(pid);
  if (alive) co_return utils::fail(ProxyError::internal("External proxy instance did not stop"));
  co_await force_release(lock);
  VANTREL_LOG_INFO(log(), "External proxy instance stopped and lock released");
  co_return Result<void>{};
}

utils::Awaitable<Result<void>> ProxyManager::restart_after_listen_change() {
  auto stopped = co_await stop();
  if (!stopped) VANTREL_LOG_WARN(log(), "Failed to stop proxy after listen change: {}", stopped.error());
  auto started = co_await start();
  if (!started) VANTREL_LOG_WARN(log(), "Failed to restart proxy after listen change: {}", started.error());
  VANTREL_LOG_INFO(log(), "Proxy server restarted");
  if (!started) co_return utils::fail(std::move(started.error()));
  co_return Result<void>{};
}

bool ProxyManager::is_running() const noexcept { return shutdown_tx_.has_value(); }

std::optional<tcp::endpoint> ProxyManager::listen_endpoint() const { return listen_endpoint_; }

// ---- settings and state -----------------------------------------------------------

utils::Awaitable<ProxyConfig> ProxyManager::get_config() const {
  auto guard = co_await config_->lock.read();
  co_return config_->value;
}

utils::Awaitable<Result<void>> ProxyManager::update_config(ProxyConfig config) {
  VANTREL_LOG_INFO(log(), "[Body Capture Debug] update_config called with: request={}, response={}",
                   config.request_body_threshold_bytes, config.response_body_threshold_bytes);
  auto valid = config.validate();
  if (!valid) co_return utils::fail(std::move(valid.error()));

  // Held until the save has finished, so readers see the settings the document gets.
  auto guard = co_await config_->lock.write();
  // The two lists have commands of their own, which leave these settings as
  // they were: a record handed back with the lists it was read with (a start,
  // a change of other settings) keeps the lists those commands set since. A
  // list the record changes goes live.
  const bool bypass_changed = !(config.bypass_list == config_->value.bypass_list);
  const bool downstream_changed = !(config.downstream_list == config_->value.downstream_list);
  config_->value = config;
  if (bypass_changed) rules::set_bypass_mode(*bypass_mode_, config.bypass_list);
  if (downstream_changed) rules::set_bypass_mode(*downstream_mode_, config.downstream_list);
  PersistedConfig persisted = PersistedConfig::from_proxy_config(config);
  VANTREL_LOG_INFO(log(), "[Body Capture Debug] Persisting config: request={}, response={}",
                   persisted.request_body_threshold_bytes, persisted.response_body_threshold_bytes);
  auto saved = co_await persistence_->save_persisted_config(std::move(persisted));
  if (!saved) co_return utils::fail(std::move(saved.error()));
  VANTREL_LOG_INFO(log(), "Configuration updated and persisted");
  co_return Result<void>{};
}

rules::BypassMode ProxyManager::bypass_config() const { return rules::bypass_mode_snapshot(*bypass_mode_); }

utils::Awaitable<Result<void>> ProxyManager::update_bypass_list(rules::BypassMode mode) {
  auto valid = validate_domain_patterns(mode);
  if (!valid) co_return utils::fail(std::move(valid.error()));
  rules::set_bypass_mode(*bypass_mode_, std::move(mode));
  VANTREL_LOG_INFO(log(), "Bypass list updated");
  co_return Result<void>{};
}

utils::Awaitable<Result<std::vector<rules::ForwardRuleConfig>>> ProxyManager::forward_rules_config() const {
  auto snapshot = co_await persistence_->load_snapshot();
  if (!snapshot) co_return utils::fail(std::move(snapshot.error()));
  co_return std::move(snapshot->forward_rules);
}

utils::Awaitable<Result<void>> ProxyManager::save_forward_rules(std::vector<rules::ForwardRuleConfig> rules) {
  auto edit = [rules = std::move(rules)](VantrelDatStore& document) -> Result<void> {
    document.forward_rules = rules;
    return {};
  };
  auto edited = co_await persistence_->edit_snapshot(std::move(edit));
  if (!edited) co_return utils::fail(std::move(edited.error().error));
  co_return Result<void>{};
}

namespace {

// The rule edits' own check of the rules they keep, in order.
Result<void> validate_kept_rules(const std::vector<rules::ForwardRuleConfig>& rules) {
  for (const auto& rule : rules) {
    if (rule.id == rules::kBuiltinRuleId) continue;
    if (auto valid = rules::validate_forward_rule(rule); !valid) return valid;
  }
  return {};
}

// `rules` headed by the built-in rule as the store defines it: every load
// puts the definition first in the stored list.
std::vector<rules::ForwardRuleConfig> headed_by_builtin(const std::vector<rules::ForwardRuleConfig>& stored,
                                                        std::vector<rules::ForwardRuleConfig> rules) {
  const auto builtin = std::find_if(stored.begin(), stored.end(), [](const rules::ForwardRuleConfig& r) {
    return r.id == rules::kBuiltinRuleId;
  });
  if (builtin == stored.end()) return rules::builtin_kelvoran_rule(std::move(rules));
  std::erase_if(rules, [](const rules::ForwardRuleConfig& r) { return r.id == rules::kBuiltinRuleId; });
  rules.insert(rules.begin(), *builtin);
  return rules;
}

struct ForwardRulesEdit {
  // Computes the new list from the stored one (which heads with the built-in
  // rule, as every load gives it).
  std::function<std::vector<rules::ForwardRuleConfig>(std::vector<rules::ForwardRuleConfig>)> change;
};

// Stores the list the change gives, then hands it to the engine and records
// its fingerprint. The fingerprint's lock is held throughout, which keeps the
// periodic refresh from applying a document it read before this save.
asio::awaitable<Result<void>> persist_and_apply(ConfigPersistence& persistence, rules::ForwardEngine& engine,
                                                       ForwardRulesFingerprint& fingerprint, ForwardRulesEdit edit) {
  auto guard = co_await fingerprint.lock.write();
  auto final_list = std::make_shared<std::vector<rules::ForwardRuleConfig>>();
  auto change = [edit = std::move(edit), final_list](VantrelDatStore& document) -> Result<void> {
    document.forward_rules = edit.change(std::move(document.forward_rules));
    *final_list = document.forward_rules;
    return {};
  };
  auto edited = co_await persistence.edit_snapshot(std::move(change));
  if (!edited) co_return utils::fail(std::move(edited.error().error));
  const std::uint64_t value = rules::forward_rule_fingerprint(*final_list);
  engine.update_forward_rules(std::move(*final_list));
  fingerprint.value = value;
  co_return Result<void>{};
}

}  // namespace

utils::Awaitable<Result<void>> ProxyManager::replace_forward_rules(std::vector<rules::ForwardRuleConfig> rules) {
  const bool has_builtin = std::any_of(rules.begin(), rules.end(), [](const rules::ForwardRuleConfig& rule) {
    return rule.id == rules::kBuiltinRuleId;
  });
  if (!has_builtin) VANTREL_LOG_WARN(log(), "Builtin forward rules missing from update, restoring defaults");
  rules = rules::collect_forward_rules(std::move(rules));
  if (auto valid = validate_kept_rules(rules); !valid) co_return utils::fail(std::move(valid.error()));
  ForwardRulesEdit edit{[rules = std::move(rules)](std::vector<rules::ForwardRuleConfig> stored) {
    return headed_by_builtin(stored, rules);
  }};
  auto done = co_await persist_and_apply(*persistence_, *forward_engine_, *forward_rules_fingerprint_, std::move(edit));
  if (!done) co_return done;
  VANTREL_LOG_INFO(log(), "Forward rules updated in store and rule engine");
  co_return Result<void>{};
}

utils::Awaitable<Result<void>> ProxyManager::upsert_forward_rule(rules::ForwardRuleConfig rule) {
  rule = rules::sort_rule_actions(std::move(rule));
  if (rule.id == rules::kBuiltinRuleId) {
    VANTREL_LOG_WARN(log(), "Attempted to update builtin forward rule, ignoring");
    ForwardRulesEdit edit{[](std::vector<rules::ForwardRuleConfig> stored) {
      return headed_by_builtin(stored, stored);
    }};
    co_return co_await persist_and_apply(*persistence_, *forward_engine_, *forward_rules_fingerprint_,
                                         std::move(edit));
  }
  if (auto valid = rules::validate_forward_rule(rule); !valid) co_return utils::fail(std::move(valid.error()));
  ForwardRulesEdit edit{[rule = std::move(rule)](std::vector<rules::ForwardRuleConfig> stored) {
    auto same_id = std::find_if(stored.begin(), stored.end(),
                                [&](const rules::ForwardRuleConfig& r) { return r.id == rule.id; });
    if (same_id != stored.end()) {
      *same_id = rule;
    } else {
      stored.push_back(rule);
    }
    return stored;
  }};
  auto done = co_await persist_and_apply(*persistence_, *forward_engine_, *forward_rules_fingerprint_, std::move(edit));
  if (!done) co_return done;
  VANTREL_LOG_INFO(log(), "Forward rule upserted and engine updated");
  co_return Result<void>{};
}

utils::Awaitable<Result<void>> ProxyManager::delete_forward_rule(std::string id) {
  if (id == rules::kBuiltinRuleId) {
    VANTREL_LOG_WARN(log(), "Attempted to delete builtin forward rule, ignoring");
    co_return Result<void>{};
  }
  ForwardRulesEdit edit{[id](std::vector<rules::ForwardRuleConfig> stored) {
    auto kept = stored;
    std::erase_if(kept, [&](const rules::ForwardRuleConfig& r) { return r.id == id; });
    return headed_by_builtin(stored, std::move(kept));
  }};
  auto done = co_await persist_and_apply(*persistence_, *forward_engine_, *forward_rules_fingerprint_, std::move(edit));
  if (!done) co_return done;
  VANTREL_LOG_INFO(log(), "Forward rule deleted and engine updated: {}", id);
  co_return Result<void>{};
}

Result<std::optional<rules::ForwardRuleMatch>> ProxyManager::find_forward_rule_for_url(std::string_view url) const {
  auto request = rules::request_context_from_url(url);
  if (!request) return utils::fail(std::move(request.error()));
  return forward_engine_->first_match(*request);
}

utils::Awaitable<Result<void>> ProxyManager::update_downstream_proxy(std::optional<rules::DownstreamConfig> config) {
  auto slot = co_await downstream_proxy_->lock.write();
  if (!config) {
    VANTREL_LOG_INFO(log(), "Downstream proxy disabled");
    downstream_proxy_->proxy = nullptr;
  } else {
    auto valid = config->validate();
    if (!valid) co_return utils::fail(std::move(valid.error()));
    if (!config->enabled) {
      VANTREL_LOG_INFO(log(), "Downstream proxy disabled by update");
      downstream_proxy_->proxy = nullptr;
    } else {
      auto built = net::build_downstream_proxy(*config);
      if (!built) {
        VANTREL_LOG_ERROR(log(), "Failed to create downstream proxy: {}", built.error());
        co_return utils::fail(std::move(built.error()));
      }
      downstream_proxy_->proxy = std::make_shared<const net::DownstreamPair>(std::move(*built));
      VANTREL_LOG_INFO(log(), "Downstream proxy updated: {}:{}", config->host, config->port);
    }
  }
  {
    auto settings = co_await config_->lock.write();
    config_->value.downstream_proxy = std::move(config);
  }
  co_return Result<void>{};
}

utils::Awaitable<Result<void>> ProxyManager::update_dns_resolver(DnsResolverConfig config) {
  auto valid = config.validate();
  if (!valid) co_return utils::fail(std::move(valid.error()));
  auto resolver = dns::DnsResolver::create(config.custom_servers, config.hosts, config.enable_dot);
  auto slot = co_await dns_resolver_->lock.write();
  dns_resolver_->resolver.emplace(std::move(resolver));
  VANTREL_LOG_INFO(log(), "DNS resolver updated");
  co_return Result<void>{};
}

rules::BypassMode ProxyManager::downstream_config() const { return rules::bypass_mode_snapshot(*downstream_mode_); }

utils::Awaitable<Result<void>> ProxyManager::update_downstream_list(rules::BypassMode mode) {
  auto valid = validate_domain_patterns(mode);
  if (!valid) co_return utils::fail(std::move(valid.error()));
  rules::set_bypass_mode(*downstream_mode_, std::move(mode));
  VANTREL_LOG_INFO(log(), "Downstream list updated");
  co_return Result<void>{};
}

bool ProxyManager::is_paused() const noexcept { return paused_->load(); }

void ProxyManager::set_paused(bool paused) noexcept { paused_->store(paused); }

// ---- process and socket utilities -------------------------------------------------

namespace {

// Polls `fd` for `events` until `deadline`; the events seen, 0 when none came.
short wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready == 1) return pfd.revents;
    if (ready == 0 || errno != EINTR) return 0;
  }
}

// A copy of this program answers its status page and closes, with nothing in
// its log but the status-page line; a bare connect and close would reach its
// protocol detection as a client that went away without a word. The answer
// is read to the close (or the deadline) so neither side is reset.
void ask_status_page(int fd, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  const std::string request =
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  // A new connection's send buffer takes the few bytes at once.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
  char discard[512];
  while ((wait_socket(fd, POLLIN, deadline) & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const ssize_t n = ::recv(fd, discard, sizeof discard, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

}  // namespace

bool probe_local_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS && wait_socket(fd, POLLOUT, deadline) != 0) {
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (connected) ask_status_page(fd, port, deadline + std::chrono::milliseconds(kProbeTimeoutMs));
  ::close(fd);
  return connected;
}

bool pid_is_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }

bool force_kill_process(std::uint32_t pid) {
  // end_instance refuses this process, ids out of range and anything that is
  // not this program; checked here too so the rule stands on its own.
  if (pid == platform::current_pid()) return false;
  return platform::end_instance(pid, kTerminateGrace);
}

}  // namespace vantrel::core
