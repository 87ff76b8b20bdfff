#include "startup.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/runtime_settings.hpp"
#include "platform/private_paths.hpp"
#include "platform/protected_password.hpp"
#include "utils/log.hpp"

namespace vantrel::app {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel");
  return logger;
}

}  // namespace

void secure_data_paths(const platform::AppPaths& paths, const platform::Folders& folders) {
  const platform::AppConfig config = platform::global_app_config();
  const auto changed = platform::make_private(
      platform::private_data_paths(paths, config.directories.logs_dir(), config.logging.filename, folders));
  if (changed.empty()) return;
  std::vector<std::string> names;
  names.reserve(changed.size());
  for (const auto& path : changed) names.push_back(path.string());
  VANTREL_LOG_WARN(log(), "Others could open these data folders and files; they are private now: {}",
                   fmt::join(names, ", "));
}

utils::Result<std::shared_ptr<core::ConfigStore>> open_config_store(const platform::AppPaths& paths,
                                                                    const platform::Folders& folders) {
  // Before the key and the document are read.
  secure_data_paths(paths, folders);
  auto key_path = platform::default_password_key_path(folders);
  if (!key_path) return utils::fail(std::move(key_path.error()));
  auto protector = platform::PasswordProtector::open(*key_path);
  if (!protector) return utils::fail(std::move(protector.error()));
  return core::init_config_store(
      paths.data_store_path,
      core::ConfigStoreOptions{std::make_shared<platform::PasswordSecrets>(std::move(*protector)), {}});
}

utils::Result<CoreState> init_core(const platform::AppPaths& paths, const platform::Folders& folders) {
  auto store = open_config_store(paths, folders);
  if (!store) return utils::fail(std::move(store.error()));

  CoreState state;
  state.store = *store;
  const core::VantrelDatStore document = state.store->load_document();
  state.proxy_config = core::ProxyConfig::from_persisted(document.proxy_config);
  core::set_global_config_store(state.store);
  VANTREL_LOG_INFO(log(), "Settings loaded from {}: listen {}:{}, interception {}, {} forward rules",
                   paths.data_store_path.string(), state.proxy_config.host, state.proxy_config.port,
                   state.proxy_config.enable_mitm ? "on" : "off", document.forward_rules.size());

  auto lock = platform::lock_file_path(folders);
  if (!lock) return utils::fail(std::move(lock.error()));
  state.lock = *lock;
  state.running = platform::running_instance_lock(*state.lock);
  if (state.running) {
    VANTREL_LOG_INFO(log(), "Another instance is running: pid {}, port {}", state.running->pid,
                     state.running->port);
  }
  return state;
}

std::string core_text(const CoreState& state) {
  std::string text = fmt::format("proxy settings: listen {}:{}{}\n", state.proxy_config.host, state.proxy_config.port,
                                 state.proxy_config.enabled ? ", started at launch" : "");
  if (state.running) {
    text += fmt::format("already running: pid {}, port {}\n", state.running->pid, state.running->port);
  }
  return text;
}

}  // namespace vantrel::app
