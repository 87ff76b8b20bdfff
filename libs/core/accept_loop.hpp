// The task that owns the proxy's listening socket while the proxy runs: it
// accepts client connections until the proxy manager signals shutdown and
// hands each to a task of its own. A request from this machine addressed to
// the proxy itself is answered with the status page; every other connection
// gets copies of the routing and capture settings taken when it arrived, and
// the shared services, and runs through the connection handler on a strand of
// its own, so its steps never run at the same time on two threads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/certificate_handle.hpp"
#include "core/client_connections.hpp"
#include "core/config.hpp"
#include "core/protocol/protocol_hooks.hpp"
#include "core/services.hpp"
#include "core/storage_writer.hpp"
#include "metrics/metrics.hpp"
#include "net/upstream_connect.hpp"
#include "utils/async_rwlock.hpp"
#include "utils/broadcast.hpp"
#include "utils/error.hpp"

namespace vantrel::rules {
class BypassState;
class ForwardEngine;
}  // namespace vantrel::rules

namespace vantrel::core {

// The live proxy settings: read under the lock's read side, replaced under its
// write side (which a settings update holds across its save).
struct LiveProxyConfig {
  explicit LiveProxyConfig(ProxyConfig initial) : value(std::move(initial)) {}
  utils::AsyncRwLock lock;
  ProxyConfig value;
};

// The configured downstream proxy. The pair is never changed in place: a new
// configuration replaces the handle, so a connection that copied the handle
// keeps the proxy it was given.
struct LiveDownstreamProxy {
  explicit LiveDownstreamProxy(net::DownstreamHandle initial) : proxy(std::move(initial)) {}
  utils::AsyncRwLock lock;
  net::DownstreamHandle proxy;  // null when none is configured
};

// The one message of the shutdown channel.
struct ShutdownSignal {};
using ShutdownSender = utils::broadcast::Sender<ShutdownSignal>;
using ShutdownReceiver = utils::broadcast::Receiver<ShutdownSignal>;

// The proxy manager's shared services, as the accept loop receives them.
struct AcceptLoopServices {
  std::shared_ptr<LiveProxyConfig> config;
  std::shared_ptr<rules::BypassState> bypass_mode;
  std::shared_ptr<rules::BypassState> downstream_mode;
  std::shared_ptr<LiveDownstreamProxy> downstream_proxy;
  SharedCertificateManager cert_manager;
  SharedProtocolHooks session_hooks;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<const std::filesystem::path> body_cache_dir;
  std::shared_ptr<rules::ForwardEngine> forward_engine;
  // While set, new connections get the paused defaults.
  std::shared_ptr<std::atomic<bool>> paused;
  // The settings source, the resolver and the protocol stack every
  // connection gets; null (tests): the defaults and the installed stack.
  std::shared_ptr<const Services> shared;
  // Given each back-off the loop chose after a failed accept (100 ms, doubling
  // up to 1 s), returns how long it really waits; empty: that long. Tests put
  // a clock of their own here. The wait ends at once on shutdown either way.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> backoff_wait;
  // Where the connections handed to their tasks are registered while they
  // run; null: nowhere.
  std::shared_ptr<ClientConnections> clients;
  // Connections served at once; 0: as many as the descriptor limit leaves
  // room for (two descriptors each, beside a reserve for the interface
  // server, files and the database). Past it the oldest connection that has
  // not finished its first request head is shut down for a new one; when
  // every open one has, the new one is closed as soon as it is accepted and
  // the open ones are served on.
  std::size_t max_connections = 0;
  // The recorder's writer. While its queue has no room, no row of a new
  // connection could be taken: the loop accepts nothing and further clients
  // wait in the listener's backlog, instead of each parking beside the rows
  // already waiting. Null: accepts never wait for it.
  SharedStorageWriter writer;
};

// The default of `max_connections` for a soft descriptor limit of `limit`.
std::size_t connection_limit_for(std::uint64_t limit);

// Body thresholds a connection gets while the proxy is paused.
inline constexpr std::uint64_t kPausedBodyThresholdBytes = 10'485'760;

// Runs until a message arrives on `shutdown` (or its senders are gone), then
// closes the listener and returns. Connections handed to their tasks before
// then run to their own end. Never fails: accept errors are logged and, after
// a short pause, accepting goes on.
utils::Awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener, ShutdownReceiver shutdown,
                                   AcceptLoopServices services);

}  // namespace vantrel::core
