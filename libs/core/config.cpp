#include "core/config.hpp"

namespace vantrel::core {

std::string default_listen_host() { return "0.0.0.0"; }

rules::DownstreamConfig default_downstream_proxy() {
  rules::DownstreamConfig proxy;
  proxy.host = "127.0.0.1";
  proxy.port = 7890;
  return proxy;
}

rules::DownstreamRuleStore downstream_rules_from_persisted(const PersistedConfig& persisted) {
  rules::DownstreamRuleStore store;
  rules::downstream_store_from_mode(store, persisted.downstream_mode);
  store.proxy = persisted.downstream_proxy;
  return store;
}

}  // namespace vantrel::core
