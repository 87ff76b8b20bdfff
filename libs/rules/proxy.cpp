#include "rules/proxy.hpp"

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

using utils::ProxyError;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_rules::proxy");
  return logger;
}

}  // namespace

std::string_view proxy_type_name(ProxyType type) noexcept {
  switch (type) {
    case ProxyType::Http: return "Http";
    case ProxyType::Https: return "Https";
    case ProxyType::Socks5: return "Socks5";
  }
  return "Http";
}

bool contains_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F; 0xC2 is never a continuation byte.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

utils::Result<void> validate_proxy_auth(const ProxyAuth& auth) {
  if (auth.username.empty()) return utils::fail(ProxyError::invalid_config("Proxy username cannot be empty"));
  if (auth.password.empty()) return utils::fail(ProxyError::invalid_config("Proxy password cannot be empty"));
  if (contains_control_character(auth.username)) {
    return utils::fail(ProxyError::invalid_config("Proxy username contains invalid control characters"));
  }
  if (contains_control_character(auth.password)) {
    return utils::fail(ProxyError::invalid_config("Proxy password contains invalid control characters"));
  }
  return {};
}

utils::Result<void> DownstreamConfig::validate() const {
  if (host.empty()) return utils::fail(ProxyError::invalid_config("Downstream proxy host cannot be empty"));
  if (port == 0) return utils::fail(ProxyError::invalid_config("Downstream proxy port cannot be 0"));
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0") {
    VANTREL_LOG_WARN(log(), "Downstream proxy points to localhost:{}. Ensure this doesn't create a circular chain", port);
  }
  if (auth) return validate_proxy_auth(*auth);
  return {};
}

std::string debug_string(const ProxyAuth& auth) { return utils::debug::to_string(auth); }

std::string debug_string(const DownstreamConfig& config) { return utils::debug::to_string(config); }

void debug_fmt(utils::debug::Formatter& f, ProxyType type) { f.raw(proxy_type_name(type)); }

BypassMode downstream_mode_from_store(const DownstreamRuleStore& store) {
  switch (store.mode) {
    case BypassListMode::Disabled: return BypassMode::Disabled{};
    case BypassListMode::Whitelist: return BypassMode::Whitelist{{store.whitelist}};
    case BypassListMode::Blacklist: return BypassMode::Blacklist{{store.blacklist}};
  }
  return BypassMode::Disabled{};
}

void downstream_store_from_mode(DownstreamRuleStore& store, const BypassMode& mode) {
  store.mode = mode.list_mode();
  if (const auto* w = std::get_if<BypassMode::Whitelist>(&mode)) store.whitelist = w->value;
  if (const auto* b = std::get_if<BypassMode::Blacklist>(&mode)) store.blacklist = b->value;
}

DownstreamRuleStore downstream_store_from_legacy(const DownstreamRuleConfigLegacy& legacy) {
  DownstreamRuleStore store;
  downstream_store_from_mode(store, legacy.mode);
  store.proxy = legacy.proxy;
  return store;
}

}  // namespace vantrel::rules
