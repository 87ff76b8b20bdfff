// The statistics beside the session list: how the stored sessions spread over
// domains, client programs, client devices, matched rules and DNS sources.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/connection_records.hpp"
#include "storage/session_repo.hpp"
#include "storage/stored_json.hpp"
#include "utils/text.hpp"

namespace vantrel::storage {

namespace {

using core::StatItem;
using utils::ProxyError;

constexpr std::size_t kMaxItems = 100;



// A grouping query with the columns value, label and count, in that order.
utils::Result<std::vector<StatItem>> fixed_stats(const DbPool& pool, std::string_view sql, std::string_view context) {
  auto lease = checkout(*pool);
  if (!lease) return utils::fail(std::move(lease.error()));
  const std::string prefix = std::string(context) + ": ";
  auto st = (*lease)->prepare_cached(sql);
  if (!st) return utils::fail(prefixed_error(prefix, st.error()));
  std::vector<StatItem> items;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return utils::fail(prefixed_error(prefix, row.error()));
    if (!*row) return items;
    items.push_back(StatItem{(*st)->column_text(0), (*st)->column_text(1), (*st)->column_int64(2)});
  }
}

// Steps a one-column select to its end.
utils::Result<std::vector<std::string>> text_column(Statement& st) {
  std::vector<std::string> out;
  for (;;) {
    auto row = st.step();
    if (!row) return utils::fail(std::move(row.error()));
    if (!*row) return out;
    out.push_back(st.column_text(0));
  }
}

// Larger count first, then label byte by byte; at most 100 items.
void sort_and_cut(std::vector<StatItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const StatItem& a, const StatItem& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.label < b.label;  // char_traits<char> compares as unsigned bytes
  });
  if (items.size() > kMaxItems) items.resize(kMaxItems);
}

// The RFC 5952 text of an IPv6 address: lower-case groups without leading
// zeros, the first longest run of two or more zero groups as "::", and the
// dotted form only for IPv4-mapped addresses. (inet_ntop also writes "::2"
// as "::0.0.0.2".)
std::string ipv6_text(const std::array<unsigned char, 16>& b) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  char buf[48];
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xffff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

// The standard text of a bare IPv4 or IPv6 address, or none.
std::optional<std::string> ip_text(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char input[INET6_ADDRSTRLEN] = {};
  text.copy(input, text.size());
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, input, bytes.data()) == 1) {
    char out[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, bytes.data(), out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  if (inet_pton(AF_INET6, input, bytes.data()) == 1) return ipv6_text(bytes);
  return std::nullopt;
}

// The device of a stored client address: a socket address, else a bare IP.
std::optional<std::string> device_of(std::string_view client_addr) {
  const std::string_view text = utils::trim(client_addr);
  if (auto addr = core::parse_socket_addr(text)) return ip_text(addr->ip);
  return ip_text(text);
}

}  // namespace

utils::Result<std::vector<StatItem>> SessionRepository::get_domain_stats() const {
  return fixed_stats(pool_,
                     "SELECT domain as value, domain as label, COUNT(*) as count FROM sessions WHERE domain IS NOT "
                     "NULL GROUP BY domain ORDER BY count DESC LIMIT 100",
                     "Failed to get domain stats");
}

utils::Result<std::vector<StatItem>> SessionRepository::get_process_stats() const {
  return fixed_stats(pool_,
                     "SELECT process_name as value, process_name as label, COUNT(*) as count FROM sessions WHERE "
                     "process_name IS NOT NULL GROUP BY process_name ORDER BY count DESC LIMIT 100",
                     "Failed to get process stats");
}

utils::Result<std::vector<StatItem>> SessionRepository::get_dns_source_stats() const {
  return fixed_stats(pool_,
                     "SELECT dns_source as value, dns_source as label, COUNT(*) as count FROM sessions WHERE "
                     "dns_source IS NOT NULL AND TRIM(dns_source) != '' GROUP BY dns_source ORDER BY count DESC "
                     "LIMIT 100",
                     "Failed to get DNS source stats");
}

utils::Result<std::vector<StatItem>> SessionRepository::get_device_stats() const {
  auto by_client_ip = fixed_stats(pool_,
                                  "SELECT client_ip as value, client_ip as label, COUNT(*) as count FROM sessions "
                                  "WHERE client_ip IS NOT NULL AND TRIM(client_ip) != '' GROUP BY client_ip",
                                  "Failed to get device stats");
  if (!by_client_ip) return utils::fail(std::move(by_client_ip.error()));
  std::map<std::string, std::int64_t> counts;
  for (auto& item : *by_client_ip) counts[std::move(item.value)] += item.count;

  // Sessions without a client IP are counted by their connection's address.
  auto lease = checkout(*pool_);
  if (!lease) return utils::fail(std::move(lease.error()));
  utils::Result<std::vector<std::string>> addrs = [&]() -> utils::Result<std::vector<std::string>> {
    auto st = (*lease)->prepare_cached(
        R"(SELECT "connections"."client_addr" FROM "sessions" INNER JOIN "connections" ON "connections"."id" = )"
        R"("sessions"."connection_id" WHERE "sessions"."client_ip" IS NULL OR "sessions"."client_ip" = ?)");
    if (!st) return utils::fail(std::move(st.error()));
    if (auto r = (*st)->bind(1, std::string_view()); !r) return utils::fail(std::move(r.error()));
    return text_column(**st);
  }();
  if (!addrs) {
    addrs = [&]() -> utils::Result<std::vector<std::string>> {
      auto st = (*lease)->prepare(
          "SELECT connections.client_addr AS client_addr FROM sessions INNER JOIN connections ON connections.id = "
          "sessions.connection_id WHERE sessions.client_ip IS NULL OR TRIM(sessions.client_ip) = ''");
      if (!st) return utils::fail(std::move(st.error()));
      return text_column(*st);
    }();
    if (!addrs) return utils::fail(prefixed_error("Failed to load fallback client addr rows: ", addrs.error()));
  }
  for (const auto& addr : *addrs) {
    if (auto device = device_of(addr)) ++counts[std::move(*device)];
  }

  std::vector<StatItem> items;
  items.reserve(counts.size());
  for (auto& [ip, count] : counts) items.push_back(StatItem{ip, ip, count});
  sort_and_cut(items);
  return items;
}

utils::Result<std::vector<StatItem>> SessionRepository::get_matched_rule_stats() const {
  auto lease = checkout(*pool_);
  if (!lease) return utils::fail(std::move(lease.error()));
  constexpr std::string_view kFailed = "Failed to load matched rule stats source rows: ";
  auto st = (*lease)->prepare_cached(R"(SELECT "sessions"."matched_rules" FROM "sessions")");
  if (!st) return utils::fail(prefixed_error(kFailed, st.error()));

  std::map<std::string, StatItem, std::less<>> by_id;
  std::set<std::string, std::less<>> counted;  // the rule ids of the current session
  for (;;) {
    auto row = (*st)->step();
    if (!row) return utils::fail(prefixed_error(kFailed, row.error()));
    if (!*row) break;
    // A list that does not read counts as no rules.
    auto rules = decode_matched_rules((*st)->column_text(0));
    if (!rules) continue;
    counted.clear();
    for (const auto& rule : *rules) {
      const std::string_view id = utils::trim(rule.rule_id);
      if (id.empty() || !counted.emplace(id).second) continue;
      const std::string_view name = rule.rule_name ? utils::trim(*rule.rule_name) : std::string_view();
      auto it = by_id.find(id);
      if (it == by_id.end()) {
        std::string key(id);
        it = by_id.emplace(key, StatItem{key, std::string(name.empty() ? id : name), 0}).first;
      }
      StatItem& item = it->second;
      ++item.count;
      // A rule first seen without a name takes the first name seen later.
      if (!name.empty() && item.label == item.value) item.label = std::string(name);
    }
  }

  std::vector<StatItem> items;
  items.reserve(by_id.size());
  for (auto& [id, item] : by_id) items.push_back(std::move(item));
  sort_and_cut(items);
  return items;
}

}  // namespace vantrel::storage
