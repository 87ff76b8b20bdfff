// The one object through which the program runs the proxy listener. It owns
// the services every accepted connection needs (settings, rule state, storage,
// session hooks, metrics), starts the listener with its accept loop, stops it,
// and works with the instance lock file so that one user account runs at most
// one listener: a start in a second process reuses the first one's listener,
// and a stop in a process without a listener ends the process that has one.
//
// The operations that change the manager's state (start, stop, restart, the
// settings updates) expect exclusive access: the program keeps the manager
// behind one asynchronous mutex and holds it across each call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/accept_loop.hpp"
#include "core/certificate_handle.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "core/recorder/hooks_persistence.hpp"
#include "core/services.hpp"
#include "core/session_storage.hpp"
#include "core/storage_writer.hpp"
#include "dns/dns_resolver.hpp"
#include "metrics/metrics.hpp"
#include "net/upstream_connect.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process_lookup.hpp"
#include "rules/bypass.hpp"
#include "rules/forward_config.hpp"
#include "rules/forward_engine.hpp"
#include "rules/proxy.hpp"
#include "utils/async_rwlock.hpp"
#include "utils/error.hpp"
#include "utils/oneshot.hpp"

namespace vantrel::core {

// What the program start hands the manager.
class SessionHooks;

struct ProxyManagerServices {
  ProxyConfig config;
  std::optional<dns::DnsResolver> dns_resolver;
  // Written into the lock file and the start log; the program passes "gui".
  std::string process_type = "gui";
  std::filesystem::path body_cache_dir;
  std::shared_ptr<ConfigPersistence> persistence;
  SharedSessionStorage session_storage;
  SharedConnectionStorage connection_storage;
  // The one writer recorded rows go through; without one each write is a job
  // on the blocking pool.
  SharedStorageWriter storage_writer;
  std::shared_ptr<metrics::Metrics> metrics;
  // The root authority; null only where a test builds no manager.
  SharedCertificateManager cert_manager;
  std::shared_ptr<platform::InstanceLock> instance_lock;
  // The channel the session hooks publish on; none: a private one.
  std::optional<SessionEventSender> session_events;
  // Finds the local program behind a client connection; null: none is looked up.
  std::shared_ptr<platform::ProcessLookup> process_lookup;
  // The program's services object. The manager fills in what it builds (the
  // rule engine, the settings source when none is given) and what it was
  // handed (the storages). Null: a fresh one with the defaults.
  SharedServices shared;
};

// The DNS resolver as the manager keeps it.
struct LiveDnsResolver {
  explicit LiveDnsResolver(std::optional<dns::DnsResolver> initial) : resolver(std::move(initial)) {}
  utils::AsyncRwLock lock;
  std::optional<dns::DnsResolver> resolver;
};

// The fingerprint of the forward rules last given to the rule engine.
struct ForwardRulesFingerprint {
  explicit ForwardRulesFingerprint(std::uint64_t initial) : value(initial) {}
  utils::AsyncRwLock lock;
  std::uint64_t value;
};

class ProxyManager : public std::enable_shared_from_this<ProxyManager> {
 public:
  // Loads the configuration document, builds the rule engine, the bypass and
  // downstream state, the downstream proxy and the session hooks. Fails with
  // the document load's error.
  static utils::Awaitable<utils::Result<std::shared_ptr<ProxyManager>>> create(ProxyManagerServices services);

  // The shared downstream proxy for a configuration; null when there is none,
  // it is disabled, or it does not build (logged).
  static net::DownstreamHandle init_downstream_proxy(const std::optional<rules::DownstreamConfig>& config);

  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;
  ~ProxyManager();

  // The port a listener of this program listens on: this manager's new one,
  // or another live instance's. ProxyAlreadyRunning when this process listens
  // already; PortBindingFailed(10) when ten ports in a row are busy. The
  // listener runs on the runtime's own executor (the first io thread's),
  // whatever this is awaited on (a command runs on its page's strand); outside
  // a runtime, on the executor this is awaited on.
  utils::Awaitable<utils::Result<std::uint16_t>> start();
  // Stops this manager's listener, or, when it has none, the other instance
  // that the lock file names (only a live copy of this program whose port
  // answers).
  utils::Awaitable<utils::Result<void>> stop();
  // stop, then start, each failure logged. The start's failure is returned,
  // so the caller learns that the proxy is no longer listening.
  utils::Awaitable<utils::Result<void>> restart_after_listen_change();
  bool is_running() const noexcept;
  // Ends the client connections this manager's listeners handed to their
  // tasks, which a stop leaves running (the exit, before it deletes records):
  // nothing more is read from any of them at once, an exchange in progress
  // has `grace` to finish, and what is open then is cut and given `cut_limit`
  // to end. The number still open after that.
  utils::Awaitable<std::size_t> close_client_connections(std::chrono::milliseconds grace,
                                                        std::chrono::milliseconds cut_limit);

  // Settings and state.
  utils::Awaitable<ProxyConfig> get_config() const;
  utils::Awaitable<utils::Result<void>> update_config(ProxyConfig config);
  rules::BypassMode bypass_config() const;
  utils::Awaitable<utils::Result<void>> update_bypass_list(rules::BypassMode mode);
  utils::Awaitable<utils::Result<std::vector<rules::ForwardRuleConfig>>> forward_rules_config() const;
  utils::Awaitable<utils::Result<void>> save_forward_rules(std::vector<rules::ForwardRuleConfig> rules);

  // The forward-rule edits. Each one validates the rules it keeps, stores the
  // new list (one edit of the document), then gives it to the engine and
  // records its fingerprint; a failure leaves engine and fingerprint as they
  // were. The built-in rule always heads the list with its own definition.
  //
  // The whole list; a received copy of the built-in rule is dropped.
  utils::Awaitable<utils::Result<void>> replace_forward_rules(std::vector<rules::ForwardRuleConfig> rules);
  // Replaces the first stored rule with the rule's id in place, or appends it.
  // The built-in id only puts the built-in definition back.
  utils::Awaitable<utils::Result<void>> upsert_forward_rule(rules::ForwardRuleConfig rule);
  // Removes every rule with the id; the built-in id changes nothing.
  utils::Awaitable<utils::Result<void>> delete_forward_rule(std::string id);
  // The first rule of the engine's current list that a GET of `url` (no
  // headers) matches. InvalidHttpRequest when the text is no absolute URL.
  utils::Result<std::optional<rules::ForwardRuleMatch>> find_forward_rule_for_url(std::string_view url) const;

  // The downstream proxy connections accepted from now on chain through:
  // none, a disabled one (validated, not built) or a built one; recorded in
  // the settings as given.
  utils::Awaitable<utils::Result<void>> update_downstream_proxy(std::optional<rules::DownstreamConfig> config);
  // A new resolver from validated settings; the settings themselves are not
  // recorded in the manager's configuration.
  utils::Awaitable<utils::Result<void>> update_dns_resolver(DnsResolverConfig config);
  rules::BypassMode downstream_config() const;
  utils::Awaitable<utils::Result<void>> update_downstream_list(rules::BypassMode mode);
  bool is_paused() const noexcept;
  void set_paused(bool paused) noexcept;

  // The shared services, for the commands and the program.
  const std::shared_ptr<rules::ForwardEngine>& forward_engine() const noexcept { return forward_engine_; }
  const std::shared_ptr<metrics::Metrics>& metrics() const noexcept { return metrics_; }
  const SharedCertificateManager& cert_manager() const noexcept { return cert_manager_; }
  const SharedProtocolHooks& session_hooks() const noexcept { return session_hooks_; }
  // The same object as the session recorder itself.
  const std::shared_ptr<SessionHooks>& recorder() const noexcept { return recorder_; }
  // Built from the stored resolver settings and replaced when they change;
  // destination lookups do not use it (see Services::resolver).
  const std::shared_ptr<LiveDnsResolver>& dns_resolver() const noexcept { return dns_resolver_; }
  const SharedServices& services() const noexcept { return services_; }
  const SharedSessionStorage& session_storage() const noexcept { return session_storage_; }
  const SharedConnectionStorage& connection_storage() const noexcept { return connection_storage_; }
  const std::shared_ptr<ConfigPersistence>& persistence() const noexcept { return persistence_; }
  const std::shared_ptr<platform::InstanceLock>& instance_lock() const noexcept { return instance_lock_; }
  // The client connections its listeners handed to their tasks and that are still open.
  const std::shared_ptr<ClientConnections>& client_connections() const noexcept { return clients_; }
  const std::string& process_type() const noexcept { return process_type_; }
  // The endpoint the listener is bound to while this manager runs one.
  std::optional<boost::asio::ip::tcp::endpoint> listen_endpoint() const;

 private:
  ProxyManager() = default;
  struct Private;
  friend struct Private;

  std::string process_type_;
  std::shared_ptr<LiveProxyConfig> config_;
  std::shared_ptr<ConfigPersistence> persistence_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<rules::ForwardEngine> forward_engine_;
  std::shared_ptr<ForwardRulesFingerprint> forward_rules_fingerprint_;
  SharedCertificateManager cert_manager_;
  std::shared_ptr<LiveDnsResolver> dns_resolver_;
  std::shared_ptr<rules::BypassState> bypass_mode_;
  std::shared_ptr<rules::BypassState> downstream_mode_;
  std::shared_ptr<LiveDownstreamProxy> downstream_proxy_;
  SharedSessionStorage session_storage_;
  SharedConnectionStorage connection_storage_;
  SharedProtocolHooks session_hooks_;
  std::shared_ptr<SessionHooks> recorder_;
  // The recorder's writer, which the accept loops wait for when it is full.
  SharedStorageWriter storage_writer_;
  std::shared_ptr<const std::filesystem::path> body_cache_dir_;
  std::shared_ptr<platform::InstanceLock> instance_lock_;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ClientConnections> clients_ = std::make_shared<ClientConnections>();
  SharedServices services_;
  // Present exactly while this manager runs a listener.
  std::optional<ShutdownSender> shutdown_tx_;
  std::optional<boost::asio::ip::tcp::endpoint> listen_endpoint_;
  // Ends with the accept loop's task (its sender goes then), so a stop can
  // wait until the listening socket is closed.
  std::optional<utils::oneshot::Receiver<ShutdownSignal>> accept_loop_done_;
  // The forward-rule refresh runs once per manager, from the first start on;
  // it ends when this sender goes with the manager.
  std::optional<ShutdownSender> refresh_stop_tx_;
};

// True when something accepts a TCP connection on 127.0.0.1 at `port` within
// 200 ms. The connection then asks for the status page and reads the answer
// for at most 200 ms more, so a copy of this program sees an ordinary visit.
// Blocks: call it from the blocking pool.
bool probe_local_port(std::uint16_t port);
// True while `pid` runs.
bool pid_is_alive(std::uint32_t pid);
// Ends another instance of this program (SIGTERM, then SIGKILL); only a pid
// that is verified to be this program is ever signalled. Blocks.
bool force_kill_process(std::uint32_t pid);

}  // namespace vantrel::core
