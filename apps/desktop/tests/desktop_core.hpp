// A proxy core for the desktop logic's tests: a real proxy manager over a
// settings document, lock file and desktop proxy setting (a file) in a
// temporary folder, and the ProxyState over it with its own status channel.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/config_store.hpp"
#include "core/proxy_manager.hpp"
#include "platform/system_proxy.hpp"
#include "proxy_state.hpp"
#include "utils/broadcast.hpp"
#include "utils/runtime.hpp"
#include "utils/task_group.hpp"

namespace vantrel::app::test_core {

struct DesktopCore {
  std::shared_ptr<core::ProxyManager> manager;
  std::shared_ptr<platform::FileProxyFacility> facility;
  std::shared_ptr<const ProxyState> state;
  // Subscribed before anything is published.
  std::optional<utils::broadcast::Receiver<platform::SystemProxyStatus>> statuses;
};

// Fails the test (and returns an empty core) when the manager cannot be made.
inline DesktopCore make_desktop_core(utils::Runtime& runtime, const std::filesystem::path& dir,
                                     std::shared_ptr<platform::SystemProxyFacility> facility = nullptr) {
  DesktopCore out;
  auto store = core::init_config_store(dir / "vantrel.dat", core::ConfigStoreOptions{nullptr, "/check-page"});
  EXPECT_TRUE(store.has_value());
  if (!store) return out;
  core::ProxyManagerServices services;
  services.body_cache_dir = dir / "bodies";
  services.persistence = *store;
  services.instance_lock = std::make_shared<platform::InstanceLock>(dir / "vantrel.lock");
  auto manager = utils::block_on(runtime, core::ProxyManager::create(std::move(services)));
  EXPECT_TRUE(manager.has_value());
  if (!manager) return out;
  out.manager = *manager;
  out.facility = std::make_shared<platform::FileProxyFacility>(dir / "system_proxy.json");
  auto channel = utils::broadcast::channel<platform::SystemProxyStatus>(64);
  out.statuses.emplace(std::move(channel.second));
  out.state = std::make_shared<const ProxyState>(ProxyState{
      .proxy = std::make_shared<LockedProxyManager>(out.manager),
      .session_events = utils::broadcast::channel<core::SessionEventPtr>(4).first,
      .system_proxy_events = std::move(channel.first),
      .system_proxy = {.facility = facility ? std::move(facility) : out.facility,
                       .saved = std::make_shared<const platform::SavedProxySetting>(dir / "before.json")},
      .services = out.manager->services()});
  return out;
}

// Stops the listener and ends the manager's background tasks, which must not
// outlive the runtime they run on.
inline void end_desktop_core(utils::Runtime& runtime, const std::shared_ptr<core::ProxyManager>& manager) {
  if (!manager) return;
  if (manager->is_running()) (void)utils::block_on(runtime, manager->stop());
  if (const auto& services = manager->services(); services && services->tasks) {
    services->tasks->close();
    utils::block_on(runtime, services->tasks->join());
  }
}

// Stores `host` and a port that was free a moment ago as the listen address.
inline std::uint16_t configure_listener(utils::Runtime& runtime, core::ProxyManager& manager, const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  core::ProxyConfig config = utils::block_on(runtime, manager.get_config());
  config.host = host;
  config.port = port;
  EXPECT_TRUE(utils::block_on(runtime, manager.update_config(config)).has_value());
  return port;
}

}  // namespace vantrel::app::test_core
