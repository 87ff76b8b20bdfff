// The statistics beside the session list, kept between calls. A page asks
// for them about once a second while traffic flows; counting the whole table
// each time costs a scan of every stored row (a second of CPU for each tally
// past a few hundred thousand sessions). A tally instead remembers the rows it
// has counted, up to the highest rowid seen, and each call adds only the rows
// saved since: rows are inserted with ever higher rowids by the one writer.
//
// What the tallies cannot follow that way (a row deleted, a stored row saved
// again, a table cleared) bumps `changed` once its write has committed, and
// the next call of each tally counts everything again. A writer outside the
// program (a second instance on the same home, a hand edit) is caught by the
// row count, checked now and then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.hpp"

namespace vantrel::storage {

struct Tally {
  static constexpr std::int64_t kNoRow = std::numeric_limits<std::int64_t>::min();

  std::mutex mutex;
  // The repository's change count these counts were made at.
  std::uint64_t generation = 0;
  bool valid = false;
  // The highest rowid counted, and how many rows up to it were read (counted
  // or not), for the check against the table's row count.
  std::int64_t covered = kNoRow;
  std::int64_t rows = 0;
  std::chrono::steady_clock::time_point checked{};
  // By value (rule id for the matched rules).
  std::map<std::string, core::StatItem, std::less<>> items;

  void reset(std::uint64_t at) {
    generation = at;
    valid = true;
    covered = kNoRow;
    rows = 0;
    checked = {};
    items.clear();
  }
  // One more row of `value`; a new value is labelled `label`.
  core::StatItem& add(std::string_view value, std::string_view label) {
    auto it = items.find(value);
    if (it == items.end()) {
      std::string key(value);
      it = items.emplace(key, core::StatItem{key, std::string(label), 0}).first;
    }
    ++it->second.count;
    return it->second;
  }
};

struct StatsTallies {
  // Writes that the tallies cannot follow row by row, once committed.
  std::atomic<std::uint64_t> changed{0};
  Tally domains, processes, client_ips, rules, dns_sources;

  void note_changed() noexcept { changed.fetch_add(1, std::memory_order_release); }
};

}  // namespace vantrel::storage
