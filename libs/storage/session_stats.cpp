// The statistics beside the session list: how the stored sessions spread over
// domains, client programs, client devices, matched rules and DNS sources.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/connection_records.hpp"
#include "storage/session_repo.hpp"
#include "storage/stats_tally.hpp"
#include "storage/stored_json.hpp"
#include "utils/text.hpp"

namespace vantrel::storage {

namespace {

using core::StatItem;
using utils::ProxyError;

constexpr std::size_t kMaxItems = 100;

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

// ---------------------------------------------------------------------------

namespace {

// How often a tally checks its rows against the table's row count, which a
// writer outside the program may have changed.
constexpr std::chrono::seconds kRecheckEvery{5};

// SQLite's TRIM(x) != '': something other than spaces.
bool sql_blank(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

// The tally's items, largest first, at most 100.
std::vector<StatItem> top_items(const Tally& tally) {
  std::vector<StatItem> items;
  items.reserve(tally.items.size());
  for (const auto& [value, item] : tally.items) items.push_back(item);
  sort_and_cut(items);
  return items;
}

// What a tally reads: `since` selects the rowid and the tally's columns of
// the rows past the one bound, in rowid order; `groups`, when set, counts the
// whole table by the one column (an index's work) for a tally counted anew.
struct TallySql {
  std::string since;
  std::string groups;
};

// The queries of a tally of one column of the sessions.
TallySql column_sql(std::string_view column, bool indexed) {
  const std::string col(column);
  TallySql sql{"SELECT rowid, " + col + R"( FROM "sessions" WHERE rowid > ? ORDER BY rowid)", {}};
  if (indexed) sql.groups = "SELECT " + col + R"(, COUNT(*) FROM "sessions" GROUP BY )" + col;
  return sql;
}

// Brings `tally` up to the rows stored now and returns out(tally).
// add(statement) counts one row of `sql.since`; add_group(statement) one row
// of `sql.groups` (its value and count); add_value(value) the tally's column
// of a row the writer handed over. Every failure carries `prefix` in front of
// SQLite's text and leaves the tally to be counted anew.
template <class Add, class AddGroup, class AddValue, class Out>
auto tallied(const DbPool& pool, StatsTallies& tallies, Tally& tally, const TallySql& sql, std::string_view prefix,
             Add add, AddGroup add_group, AddValue add_value, Out out)
    -> utils::Result<std::invoke_result_t<Out&, const Tally&>> {
  std::lock_guard lock(tally.mutex);
  // Read before the snapshot below: a change committed after this makes the
  // next call count again, whether or not this one saw it.
  const std::uint64_t generation = tallies.changed.load(std::memory_order_acquire);
  if (!tally.valid || tally.generation != generation) tally.reset(generation);
  const auto failed = [&](const utils::ProxyError& error) {
    tally.valid = false;
    return utils::fail(prefixed_error(prefix, error));
  };

  // The rows the writer handed over, all committed before the snapshot below,
  // which then holds only the rows past them (those committed since, or
  // written by another program); a row handed over after the snapshot read
  // it is skipped by its rowid. A tally counted anew only moves past them.
  const bool counted_before = tally.covered != Tally::kNoRow;
  tallies.saved.take(static_cast<std::size_t>(tally.column), [&](const SavedRow& row) {
    if (!counted_before || row.generation != tally.generation || row.rowid <= tally.covered) return;
    tally.covered = row.rowid;
    ++tally.rows;
    add_value(row[tally.column]);
  });

  auto lease = checkout(*pool);
  if (!lease) return utils::fail(std::move(lease.error()));
  Connection& conn = **lease;
  // One snapshot for the rows read and the row count they are checked against.
  auto read = Transaction::begin(conn);
  if (!read) return failed(read.error());
  const auto stored_rows = [&]() -> utils::Result<std::pair<std::int64_t, std::int64_t>> {
    auto st = conn.prepare_cached(R"(SELECT MAX(rowid), COUNT(*) FROM "sessions")");
    if (!st) return utils::fail(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return utils::fail(std::move(row.error()));
    if (!*row || (*st)->is_null(0)) return std::pair{Tally::kNoRow, std::int64_t{0}};
    return std::pair{(*st)->column_int64(0), (*st)->column_int64(1)};
  };
  const auto catch_up = [&]() -> utils::Result<void> {
    auto st = conn.prepare_cached(sql.since);
    if (!st) return utils::fail(std::move(st.error()));
    if (auto b = (*st)->bind(1, tally.covered); !b) return utils::fail(std::move(b.error()));
    for (;;) {
      auto row = (*st)->step();
      if (!row) return utils::fail(std::move(row.error()));
      if (!*row) return {};
      tally.covered = (*st)->column_int64(0);
      ++tally.rows;
      add(**st);
    }
  };
  const auto count_all = [&]() -> utils::Result<void> {
    tally.reset(generation);
    if (sql.groups.empty()) return catch_up();
    auto st = conn.prepare_cached(sql.groups);
    if (!st) return utils::fail(std::move(st.error()));
    for (;;) {
      auto row = (*st)->step();
      if (!row) return utils::fail(std::move(row.error()));
      if (!*row) break;
      add_group(**st);
    }
    auto stored = stored_rows();
    if (!stored) return utils::fail(std::move(stored.error()));
    std::tie(tally.covered, tally.rows) = *stored;
    tally.checked = std::chrono::steady_clock::now();
    return {};
  };
  if (auto r = tally.covered == Tally::kNoRow ? count_all() : catch_up(); !r) return failed(r.error());

  const auto now = std::chrono::steady_clock::now();
  if (now - tally.checked >= kRecheckEvery) {
    auto stored = stored_rows();
    if (!stored) return failed(stored.error());
    // Rows went, or came back below the highest counted: count them all.
    if (stored->second != tally.rows) {
      if (auto r = count_all(); !r) return failed(r.error());
    }
    tally.checked = now;
  }
  return out(static_cast<const Tally&>(tally));
}

// A tally of one text column: each row whose value is present (and, when
// `blank_counts` is false, not blank) counts once under its stored text.
template <class Out = decltype(top_items)>
auto column_tally(const DbPool& pool, StatsTallies& tallies, Tally& tally, const TallySql& sql,
                  std::string_view prefix, bool blank_counts, Out out = top_items) {
  // The column's text when the row counts under it.
  const auto counted = [&](Statement& st, int column) -> std::optional<std::string> {
    if (st.is_null(column)) return std::nullopt;
    std::string value = st.column_text(column);
    if (!blank_counts && sql_blank(value)) return std::nullopt;
    return value;
  };
  auto add = [&](Statement& st) {
    if (auto value = counted(st, 1)) tally.add(*value, *value);
  };
  auto add_group = [&](Statement& st) {
    if (auto value = counted(st, 0)) tally.items.emplace(*value, StatItem{*value, *value, st.column_int64(1)});
  };
  auto add_value = [&](const std::optional<std::string>& value) {
    if (value && (blank_counts || !sql_blank(*value))) tally.add(*value, *value);
  };
  return tallied(pool, tallies, tally, sql, prefix, add, add_group, add_value, out);
}

}  // namespace

utils::Result<std::vector<StatItem>> SessionRepository::get_domain_stats() const {
  static const TallySql sql = column_sql("domain", true);
  return column_tally(pool_, *tallies_, tallies_->domains, sql, "Failed to get domain stats: ", true);
}

utils::Result<std::vector<StatItem>> SessionRepository::get_process_stats() const {
  static const TallySql sql = column_sql("process_name", true);
  return column_tally(pool_, *tallies_, tallies_->processes, sql, "Failed to get process stats: ", true);
}

utils::Result<std::vector<StatItem>> SessionRepository::get_dns_source_stats() const {
  // No index: counted anew, this one reads every row.
  static const TallySql sql = column_sql("dns_source", false);
  return column_tally(pool_, *tallies_, tallies_->dns_sources, sql, "Failed to get DNS source stats: ", false);
}

utils::Result<std::vector<StatItem>> SessionRepository::get_device_stats() const {
  auto all_counts = [](const Tally& tally) {
    std::map<std::string, std::int64_t> counts;
    for (const auto& [value, item] : tally.items) counts.emplace_hint(counts.end(), value, item.count);
    return counts;
  };
  static const TallySql sql = column_sql("client_ip", true);
  auto by_client_ip =
      column_tally(pool_, *tallies_, tallies_->client_ips, sql, "Failed to get device stats: ", false, all_counts);
  if (!by_client_ip) return utils::fail(std::move(by_client_ip.error()));
  std::map<std::string, std::int64_t> counts = std::move(*by_client_ip);

  // Sessions without a client IP are counted by their connection's address,
  // afresh each time: their connection's row may be written after them.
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
  Tally& tally = tallies_->rules;
  std::set<std::string, std::less<>> counted;  // the rule ids of the current session
  auto add_text = [&](const std::string& stored) {
    // A list that does not read counts as no rules.
    auto rules = decode_matched_rules(stored);
    if (!rules) return;
    counted.clear();
    for (const auto& rule : *rules) {
      const std::string_view id = utils::trim(rule.rule_id);
      if (id.empty() || !counted.emplace(id).second) continue;
      const std::string_view name = rule.rule_name ? utils::trim(*rule.rule_name) : std::string_view();
      StatItem& item = tally.add(id, name.empty() ? id : name);
      // A rule first seen without a name takes the first name seen later.
      if (!name.empty() && item.label == item.value) item.label = std::string(name);
    }
  };
  auto add = [&](Statement& st) { add_text(st.column_text(1)); };
  auto add_value = [&](const std::optional<std::string>& stored) {
    if (stored) add_text(*stored);
  };
  static const TallySql sql{R"(SELECT rowid, "sessions"."matched_rules" FROM "sessions" WHERE rowid > ? ORDER BY rowid)",
                            {}};
  return tallied(pool_, *tallies_, tally, sql, "Failed to load matched rule stats source rows: ", add,
                 [](Statement&) {}, add_value, top_items);
}

}  // namespace vantrel::storage
