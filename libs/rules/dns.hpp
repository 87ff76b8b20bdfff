// DNS configurations: host names pinned to addresses, like a hosts file with
// switchable environments. One environment is active; the global hosts apply
// in every environment, after it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "utils/host_port.hpp"
#include "utils/json/record.hpp"

namespace vantrel::rules {

std::string default_dns_environment_name();

struct DnsHostEntry {
  std::string ip;  // surrounding white space is ignored
  bool enabled = true;

  friend bool operator==(const DnsHostEntry&, const DnsHostEntry&) = default;
};

// Host key (a host in any form normalize_host accepts, or a '*' pattern) to entry.
using DnsHostMap = std::map<std::string, DnsHostEntry>;

struct DnsEnvironment {
  DnsHostMap hosts;

  friend bool operator==(const DnsEnvironment&, const DnsEnvironment&) = default;
};

struct DnsHostMatch {
  std::string ip;            // trimmed
  std::string matched_host;  // the key as written
  bool from_global_hosts = false;

  friend bool operator==(const DnsHostMatch&, const DnsHostMatch&) = default;
};

struct DnsConfigs {
  std::string default_environment = default_dns_environment_name();
  std::map<std::string, DnsEnvironment> environments;
  DnsHostMap global_hosts;

  // The active environment's entry for the host, else the global one.
  std::optional<DnsHostMatch> resolve_host(std::string_view host) const;
  // The same for a host parsed once: its canonical form is compared as it is.
  std::optional<DnsHostMatch> resolve_host(const utils::Host& host) const;

  friend bool operator==(const DnsConfigs&, const DnsConfigs&) = default;
};

// One map: an exact key (after normalisation) first, else the most specific
// matching pattern key. Gives the trimmed address and the key as written.
std::optional<std::pair<std::string, std::string>> match_host_entry(const DnsHostMap& hosts, std::string_view host);
std::optional<std::pair<std::string, std::string>> match_host_entry(const DnsHostMap& hosts, const utils::Host& host);

namespace detail {
// The full form of an entry: an object, or an array of `ip` then `enabled`.
struct DnsHostEntryFields {
  std::string ip;
  bool enabled = true;
};
constexpr auto describe(utils::json::Tag<DnsHostEntryFields>) {
  namespace json = utils::json;
  return json::record<DnsHostEntryFields>("DnsHostEntryFields", json::required("ip", &DnsHostEntryFields::ip),
                                          json::defaulted("enabled", &DnsHostEntryFields::enabled, true));
}
// How an entry is read: a bare address string, else the full form; whatever
// fails inside either, the error is the union's one text.
struct DnsHostAddress : utils::json::NewtypeVariant<std::string> {};
struct DnsHostFields : utils::json::NewtypeVariant<DnsHostEntryFields> {};
struct DnsHostEntryRepr : std::variant<DnsHostAddress, DnsHostFields> {
  using variant::variant;
};
constexpr auto describe(utils::json::Tag<DnsHostEntryRepr>) {
  return utils::json::untagged_union<DnsHostEntryRepr>("DnsHostEntryRepr", "Address", "Fields");
}
}  // namespace detail

constexpr auto describe(utils::json::Tag<DnsEnvironment>) {
  namespace json = utils::json;
  return json::record<DnsEnvironment>("DnsEnvironment", json::defaulted("hosts", &DnsEnvironment::hosts));
}

constexpr auto describe(utils::json::Tag<DnsConfigs>) {
  namespace json = utils::json;
  return json::record<DnsConfigs>(
      "DnsConfigs", json::defaulted("defaultEnvironment", &DnsConfigs::default_environment, default_dns_environment_name),
      json::defaulted("environments", &DnsConfigs::environments),
      json::defaulted("globalHosts", &DnsConfigs::global_hosts));
}

}  // namespace vantrel::rules

namespace vantrel::utils::json {

// Written as the full object; read through DnsHostEntryRepr.
template <>
struct Codec<rules::DnsHostEntry> {
  static Status read(const Value& v, rules::DnsHostEntry& out, ReadCtx c) {
    rules::detail::DnsHostEntryRepr repr;
    if (auto s = Codec<rules::detail::DnsHostEntryRepr>::read(v, repr, c); !s) return s;
    if (auto* address = std::get_if<rules::detail::DnsHostAddress>(&repr)) {
      out = {std::move(address->value), true};
    } else {
      auto& fields = std::get<rules::detail::DnsHostFields>(repr).value;
      out = {std::move(fields.ip), fields.enabled};
    }
    return {};
  }
  static void write(Writer& w, const rules::DnsHostEntry& v) {
    w.begin_object();
    w.key("ip");
    w.string(v.ip);
    w.key("enabled");
    w.boolean(v.enabled);
    w.end_object();
  }
};

}  // namespace vantrel::utils::json
