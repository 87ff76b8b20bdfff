#include "rules/dns.hpp"

#include <algorithm>
#include <vector>

#include "rules/bypass.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

namespace {

std::size_t count_chars(std::string_view s) {
  // Characters, not bytes: count every byte that is not a UTF-8 continuation.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool usable(const DnsHostEntry& e) { return e.enabled && !utils::trim(e.ip).empty(); }

// `h` is a normalised host (any ASCII case), not empty.
std::optional<std::pair<std::string, std::string>> match_canonical(const DnsHostMap& hosts, std::string_view h);

}  // namespace

std::string default_dns_environment_name() { return "prod"; }

std::optional<std::pair<std::string, std::string>> match_host_entry(const DnsHostMap& hosts, std::string_view host) {
  const auto h = normalize_host_view(host);
  if (!h) return std::nullopt;
  return match_canonical(hosts, *h);
}

std::optional<std::pair<std::string, std::string>> match_host_entry(const DnsHostMap& hosts, const utils::Host& host) {
  if (host.canonical().empty()) return std::nullopt;
  return match_canonical(hosts, host.canonical());
}

namespace {

std::optional<std::pair<std::string, std::string>> match_canonical(const DnsHostMap& hosts, std::string_view h) {
  // Both sides in normalised form; the comparison ignores ASCII case, so the
  // views serve without lower-casing copies.
  for (const auto& [key, entry] : hosts) {
    if (!usable(entry)) continue;
    if (auto k = normalize_host_view(key); k && utils::eq_ignore_ascii_case(*k, h)) {
      return std::pair{std::string(utils::trim(entry.ip)), key};
    }
  }

  struct Candidate {
    std::size_t stars;
    std::size_t others;
    std::string lowered;
    const std::string* key;
    const DnsHostEntry* entry;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, entry] : hosts) {
    if (!usable(entry)) continue;
    const auto pattern = DomainPattern::parse(key);
    if (!pattern || !pattern->is_wildcard() || !pattern->matches_normalized(h)) continue;
    const auto stars = static_cast<std::size_t>(std::count(key.begin(), key.end(), '*'));
    candidates.push_back({stars, count_chars(key) - stars, utils::ascii_lowercase(key), &key, &entry});
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.stars != b.stars) return a.stars < b.stars;
    if (a.others != b.others) return a.others > b.others;
    return a.lowered < b.lowered;
  });
  const auto& best = candidates.front();
  return std::pair{std::string(utils::trim(best.entry->ip)), *best.key};
}

}  // namespace

namespace {

template <class H>
std::optional<DnsHostMatch> resolve_in(const DnsConfigs& c, const H& host) {
  if (auto env = c.environments.find(c.default_environment); env != c.environments.end()) {
    if (auto m = match_host_entry(env->second.hosts, host)) return DnsHostMatch{std::move(m->first), std::move(m->second), false};
  }
  if (auto m = match_host_entry(c.global_hosts, host)) return DnsHostMatch{std::move(m->first), std::move(m->second), true};
  return std::nullopt;
}

}  // namespace

std::optional<DnsHostMatch> DnsConfigs::resolve_host(const utils::Host& host) const { return resolve_in(*this, host); }

std::optional<DnsHostMatch> DnsConfigs::resolve_host(std::string_view host) const {
  return resolve_in(*this, host);
}

}  // namespace vantrel::rules
