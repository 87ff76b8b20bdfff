#include "core_assembly.hpp"

#include <utility>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/config.hpp"
#include "core/document_watch.hpp"
#include "core/services.hpp"
#include "core/settings_source.hpp"
#include "crypto/manager.hpp"
#include "dns/system_resolver.hpp"
#include "dns/dns_resolver.hpp"
#include "metrics/metrics.hpp"
#include "net/tls.hpp"
#include "platform/app_config.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process_lookup.hpp"
#include "platform/processes.hpp"
#include "startup.hpp"
#include "storage/connection_repo.hpp"
#include "storage/db_pool.hpp"
#include "storage/journal_replay.hpp"
#include "storage/record_writer.hpp"
#include "storage/session_repo.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app {

namespace {

struct Storages {
  std::shared_ptr<storage::SessionRepository> sessions;
  std::shared_ptr<storage::ConnectionRepository> connections;
  // None when it could not be made: rows are then queued without it.
  std::shared_ptr<storage::RowJournal> journal;
};

// Opening the pool runs the migrations, which block, so it runs on the blocking
// pool. The body folder's sweep waits for the proxy to serve (sweep_body_folder):
// the files an exit had no time for may take the file system seconds.
utils::Result<Storages> open_storages(const platform::AppPaths& paths, const platform::DatabaseConfig& database) {
  const storage::PoolSettings settings{database.pool_max_size, database.connection_timeout_secs,
                                       database.run_migrations};
  auto pool = storage::open_storage_pool(paths.database_path, settings);
  if (!pool) {
    return utils::fail(utils::ProxyError::other(fmt::format("Failed to initialize database pool: {}", pool.error())));
  }
  Storages storages;
  storages.sessions =
      storage::SessionRepository::create(*pool, paths.body_cache_dir, storage::SessionRepository::Sweep::Later);
  storages.sessions->set_body_removal_budget(storage::kBodyRemovalBudget);
  storages.connections = storage::ConnectionRepository::create(std::move(*pool));
  // What a killed run had queued is written before anything new is.
  (void)storage::replay_row_journals(paths.database_path, *storages.sessions);
  auto journal = storage::RowJournal::open(paths.database_path);
  if (journal) {
    storages.journal = std::move(*journal);
  } else {
    VANTREL_LOG_WARN(utils::log::logger("vantrel_lib"), "Rows are queued without a journal: {}", journal.error());
  }
  return storages;
}

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

// A connection whose record still says active when no live instance holds the
// listener was left so by a run that ended without closing it (a crash, a
// kill): its record is closed now, as no one else ever will.
void close_records_left_open(const core::ConnectionStorage& connections, const platform::InstanceLock& lock) {
  if (const auto holder = platform::running_instance_lock(lock); holder && holder->pid != platform::current_pid()) {
    return;
  }
  auto active = connections.list_active_connections();
  if (!active) {
    VANTREL_LOG_WARN(log(), "Connection records of a previous run not checked: {}", active.error());
    return;
  }
  if (active->empty()) return;
  const core::CloseReason reason{core::close_reason::Error{{"the program ended before the connection closed"}}};
  const std::string message = core::close_reason_message(reason);
  std::size_t closed = 0;
  for (const core::Connection& connection : *active) {
    if (auto done = connections.close_connection(connection.id, reason, message); done) {
      ++closed;
    } else {
      VANTREL_LOG_WARN(log(), "Failed to close the record of connection {}: {}", connection.id, done.error());
    }
  }
  VANTREL_LOG_INFO(log(), "Closed {} connection records that a previous run left open", closed);
}

// Marks the connections' settings stale whenever the document may have changed
// on disk. When the watch cannot be set up or ends (the folder went away),
// every connection checks the file itself again.
boost::asio::awaitable<void> run_document_watch(core::DocumentWatch watch,
                                               std::shared_ptr<core::SettingsSource> settings) {
  auto mark = [settings] { settings->mark_stale(); };
  co_await watch.run(std::move(mark));
  settings->set_watched(false);
}

void watch_settings_document(core::Services& shared, const std::filesystem::path& document) {
  auto watch = core::DocumentWatch::open(document);
  if (!watch) return;
  shared.settings->set_watched(true);
  shared.tasks->spawn(shared.executors.io, run_document_watch(std::move(*watch), shared.settings));
}

boost::asio::awaitable<void> sweep_body_folder(std::shared_ptr<storage::SessionRepository> sessions) {
  auto sweep = [sessions] {
    const std::uint64_t removed = sessions->sweep_orphan_body_files();
    if (removed > 0) VANTREL_LOG_INFO(log(), "Removed {} body files no session names", removed);
  };
  co_await utils::spawn_blocking(std::move(sweep));
}

// The space the last exit's deletion freed goes back to the system once the
// proxy serves; the writes that come meanwhile wait for the rewrite, which
// costs what the file still holds.
boost::asio::awaitable<void> give_space_back(std::shared_ptr<storage::SessionRepository> sessions) {
  auto reclaim = [sessions] {
    const auto reclaimed = sessions->reclaim_space();
    if (!reclaimed) {
      VANTREL_LOG_WARN(log(), "{}", reclaimed.error());
    } else if (*reclaimed > 0) {
      VANTREL_LOG_INFO(log(), "Database compacted: {} free pages given back", *reclaimed);
    }
  };
  co_await utils::spawn_blocking(std::move(reclaim));
}

}  // namespace

utils::Awaitable<utils::Result<AssembledCore>> create_proxy_manager(
    std::optional<core::SessionEventSender> session_events, const platform::Folders& folders) {
  // The same record the logger was set up from.
  const platform::AppConfig app_config = platform::global_app_config();
  const platform::AppPaths paths = app_config.resolve_paths();

  auto prepare = [&paths, &folders]() -> utils::Result<std::shared_ptr<core::ConfigStore>> {
    if (auto made = platform::ensure_app_directories(paths); !made) return utils::fail(std::move(made.error()));
    return open_config_store(paths, folders);
  };
  auto store = co_await utils::spawn_blocking(std::move(prepare));
  if (!store) co_return utils::fail(std::move(store.error()));

  auto persisted = co_await (*store)->load_persisted_config();
  if (!persisted) co_return utils::fail(std::move(persisted.error()));
  core::ProxyConfig config = core::ProxyConfig::from_persisted(*persisted);

  auto open = [&paths, database = app_config.database]() { return open_storages(paths, database); };
  auto storages = co_await utils::spawn_blocking(std::move(open));
  if (!storages) co_return utils::fail(std::move(storages.error()));
  // The repository's inline limit is its own; the configured body thresholds
  // reach the connections through the settings.

  // Loading or making the root reads and writes files and may make a key.
  // A root that is there but unusable ends the start: replacing it would
  // silently break every client that trusts it.
  auto make_certificates = [&folders] {
    // The system's roots are read here, off the I/O threads, rather than by
    // the first https destination.
    (void)net::ClientTlsOptions::with_native_roots();
    return crypto::CertificateManager::create(folders);
  };
  auto certificates = co_await utils::spawn_blocking(std::move(make_certificates));
  if (!certificates) co_return utils::fail(std::move(certificates.error()));

  dns::DnsResolver resolver = dns::DnsResolver::create(config.dns_config.custom_servers, config.dns_config.hosts,
                                                       config.dns_config.enable_dot);

  auto find_lock = [&folders] { return platform::lock_file_path(folders); };
  auto lock = co_await utils::spawn_blocking(std::move(find_lock));
  if (!lock) co_return utils::fail(std::move(lock.error()));
  auto close_left_open = [connections = storages->connections, &lock] {
    close_records_left_open(*connections, **lock);
  };
  co_await utils::spawn_blocking(std::move(close_left_open));

  // Destination names are looked up with the system's resolver after the
  // connection's DNS configurations; the resolver built above from the stored
  // resolver settings stays with the manager and takes no part in lookups.
  auto shared = std::make_shared<core::Services>();
  shared->resolver = std::make_shared<dns::SystemResolver>();
  auto stack = core::get_protocol_stack();
  if (!stack) co_return utils::fail(std::move(stack.error()));
  shared->protocol_stack = std::move(*stack);
  shared->tasks = utils::TaskGroup::create();
  shared->executors.io = co_await boost::asio::this_coro::executor;
  if (utils::Runtime* runtime = utils::Runtime::current()) {
    shared->executors.blocking = runtime->blocking_pool().get_executor();
  }

  core::ProxyManagerServices services;
  services.config = std::move(config);
  services.dns_resolver.emplace(std::move(resolver));
  services.process_type = "gui";
  services.body_cache_dir = paths.body_cache_dir;
  services.persistence = *store;
  services.session_storage = storages->sessions;
  auto sessions = storages->sessions;
  services.connection_storage = storages->connections;
  services.storage_writer = std::make_shared<storage::RecordWriter>(storages->sessions, storages->journal);
  services.metrics = std::make_shared<metrics::Metrics>();
  services.cert_manager = std::make_shared<const crypto::CertificateManager>(std::move(*certificates));
  services.instance_lock = std::move(*lock);
  services.session_events = std::move(session_events);
  // One lookup for the whole program: its caches serve every connection.
  services.process_lookup = std::make_shared<platform::ProcessLookup>(folders);
  services.shared = shared;

  auto manager = co_await core::ProxyManager::create(std::move(services));
  if (!manager) co_return utils::fail(std::move(manager.error()));
  watch_settings_document(*shared, paths.data_store_path);
  shared->tasks->spawn(shared->executors.io, give_space_back(sessions));
  shared->tasks->spawn(shared->executors.io, sweep_body_folder(std::move(sessions)));
  co_return AssembledCore{std::move(*manager), std::move(*store), std::move(shared)};
}

}  // namespace vantrel::app
