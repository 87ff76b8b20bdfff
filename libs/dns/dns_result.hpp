#pragma once
// What a destination's name resolved to and where the answer came from, as the
// connector reports it and the session records it.
#include <cstdint>
#include <string>

#include "utils/json/record.hpp"

namespace vantrel::dns {

enum class DnsSource : std::uint8_t { SystemResolver, GlobalConfig, Rule };
constexpr auto describe(utils::json::Tag<DnsSource>) {
  return utils::json::unit_enum<DnsSource>("DnsSource", "system_resolver", "global_config", "rule");
}

struct DnsResult {
  std::string domain;
  std::string ip;  // IPv6 without brackets
  std::uint64_t duration_ms = 0;
  DnsSource source = DnsSource::SystemResolver;

  friend bool operator==(const DnsResult&, const DnsResult&) = default;
};
constexpr auto describe(utils::json::Tag<DnsResult>) {
  namespace json = utils::json;
  return json::record<DnsResult>("DnsResult", json::required("domain", &DnsResult::domain),
                                 json::required("ip", &DnsResult::ip),
                                 json::required("duration_ms", &DnsResult::duration_ms),
                                 json::defaulted("source", &DnsResult::source, DnsSource::SystemResolver));
}

}  // namespace vantrel::dns
