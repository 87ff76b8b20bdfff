#include "rules/dns.hpp"

#include <algorithm>
#include <vector>

#include "rules/bypass.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

namespace {

enum class PatternKind { Exact, Wildcard, WildcardSuffix };

PatternKind classify(std::string_view p) {
  if (p.starts_with("*.") && p.ends_with(".*")) return PatternKind::WildcardSuffix;
  if (p.find('*') != std::string_view::npos) return PatternKind::Wildcard;
  return PatternKind::Exact;
}

bool labels_match(std::string_view p, std::string_view h) {
  // Same number of labels, empty ones included; "*" stands for one label.
  while (true) {
    const auto pd = p.find('.');
    const auto hd = h.find('.');
    const auto pl = p.substr(0, pd);
    const auto hl = h.substr(0, hd);
    if (pl != "*" && !utils::eq_ignore_ascii_case(pl, hl)) return false;
    if ((pd == std::string_view::npos) != (hd == std::string_view::npos)) return false;
    if (pd == std::string_view::npos) return true;
    p.remove_prefix(pd + 1);
    h.remove_prefix(hd + 1);
  }
}

bool ends_with_ignore_case(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && utils::eq_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

// The wildcard forms of the bypass patterns; both texts are normalised.
bool wildcard_matches(PatternKind kind, std::string_view p, std::string_view h) {
  if (kind == PatternKind::WildcardSuffix) {
    if (p.size() < 4) return false;
    const std::string needle = "." + std::string(p.substr(2, p.size() - 4)) + ".";
    return utils::ascii_lowercase(h).find(utils::ascii_lowercase(needle)) != std::string::npos;
  }
  if (p.starts_with("*.") && std::count(p.begin(), p.end(), '*') == 1 && !p.ends_with(".*")) {
    const auto suffix = p.substr(2);
    if (utils::eq_ignore_ascii_case(h, suffix)) return false;
    return h.size() > suffix.size() && ends_with_ignore_case(h, suffix) && h[h.size() - suffix.size() - 1] == '.';
  }
  return labels_match(p, h);
}

std::size_t count_chars(std::string_view s) {
  // Characters, not bytes: count every byte that is not a UTF-8 continuation.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool usable(const DnsHostEntry& e) { return e.enabled && !utils::trim(e.ip).empty(); }

// `h` is a host in its canonical form, not empty.
std::optional<std::pair<std::string, std::string>> match_canonical(const DnsHostMap& hosts, std::string_view h);

}  // namespace

std::string default_dns_environment_name() { return "prod"; }

std::optional<std::pair<std::string, std::string>> match_host_entry(const DnsHostMap& hosts, std::string_view host) {
  const auto h = normalize_host(host);
  if (!h) return std::nullopt;
  return match_canonical(hosts, *h);
}

std::optional<std::pair<std::string, std::string>> match_host_entry(const DnsHostMap& hosts, const utils::Host& host) {
  if (host.canonical().empty()) return std::nullopt;
  return match_canonical(hosts, host.canonical());
}

namespace {

std::optional<std::pair<std::string, std::string>> match_canonical(const DnsHostMap& hosts, std::string_view h) {

  for (const auto& [key, entry] : hosts) {
    if (!usable(entry)) continue;
    if (auto k = normalize_host(key); k && utils::eq_ignore_ascii_case(*k, h)) {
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
    // The key becomes a pattern through one normalisation and is matched after
    // another; the two differ for keys like "[*.a.test:80]".
    const auto p = normalize_host(key);
    if (!p) continue;
    const auto kind = classify(*p);
    if (kind == PatternKind::Exact) continue;
    const auto matched = normalize_host(*p);
    if (!matched || !wildcard_matches(kind, *matched, h)) continue;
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
