// The long-lived services of the proxy, built once by the program and handed
// down by reference, instead of process-wide slots each part would look up on
// its own: the settings source, the resolver destination lookups use, the rule
// engine, the protocol stack, the storages, the group that owns background
// tasks, and the executors.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/protocol/protocol_stack.hpp"
#include "core/session_storage.hpp"
#include "core/settings_source.hpp"
#include "dns/resolver.hpp"
#include "utils/task_group.hpp"

namespace vantrel::rules {
class ForwardEngine;
}  // namespace vantrel::rules

namespace vantrel::core {

struct Executors {
  // Network work and timers; each connection runs on a strand of its own
  // over it.
  boost::asio::any_io_executor io;
  // Calls that block (files, SQLite, system calls); none: the pool of the
  // runtime the caller runs on.
  std::optional<boost::asio::thread_pool::executor_type> blocking;
};

struct Services {
  std::shared_ptr<SettingsSource> settings;
  // Destination lookups. The resolver the proxy manager builds from the
  // stored resolver settings is not this one: name resolution of
  // destinations asks the system's resolver after the connection's DNS
  // configurations, and the manager's resolver takes no part in it.
  std::shared_ptr<dns::Resolver> resolver;
  std::shared_ptr<rules::ForwardEngine> rule_engine;
  SharedProtocolStack protocol_stack;
  SharedSessionStorage session_storage;
  SharedConnectionStorage connection_storage;
  std::shared_ptr<utils::TaskGroup> tasks;
  Executors executors;
};

using SharedServices = std::shared_ptr<Services>;

}  // namespace vantrel::core
