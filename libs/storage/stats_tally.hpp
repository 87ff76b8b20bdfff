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
//
// While a page asks, the writer hands each new row's counted columns over
// once its transaction has committed (SavedRows), and a call adds those
// instead of reading the rows back: a stored row is several pages long (its
// body lies before the counted columns), and each tally reading each new row
// again took its pages beside the writer. What the call still reads from the
// table is what was committed and not yet handed over, usually nothing.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.hpp"

namespace vantrel::storage {

// The columns the tallies count, as a saved row's values.
enum class TalliedColumn : std::uint8_t { Domain, ProcessName, ClientIp, DnsSource, MatchedRules };
inline constexpr std::size_t kTalliedColumns = 5;

// A row the writer inserted, as stored: a column without a value is NULL.
struct SavedRow {
  // The repository's change count when the row was written.
  std::uint64_t generation = 0;
  std::int64_t rowid = 0;
  std::array<std::optional<std::string>, kTalliedColumns> values;

  const std::optional<std::string>& operator[](TalliedColumn column) const {
    return values[static_cast<std::size_t>(column)];
  }
};

// The rows saved since each tally last asked, in the order committed. Each
// tally reads them through a cursor of its own. The rows are kept only while
// some tally asks (at most kMaxRows of them): without a page the writer adds
// nothing, and a tally that finds rows gone reads them from the table.
class SavedRows {
 public:
  static constexpr std::size_t kReaders = kTalliedColumns;
  static constexpr std::size_t kMaxRows = 16384;
  static constexpr std::chrono::seconds kKeptWhileAsked{10};

  // Some tally asked lately: the writer's rows are kept for it. Otherwise a
  // row saved is only skip()ped.
  bool wanted() const noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return now - asked_.load(std::memory_order_relaxed) <= kKept;
  }

  // The writer's hand-over.
  void push(SavedRow row) {
    std::lock_guard lock(mutex_);
    ++end_;
    rows_.push_back(std::move(row));
    if (rows_.size() > kMaxRows) rows_.pop_front();
  }

  // A row saved that is not handed over: the readers read the table.
  void skip() {
    std::lock_guard lock(mutex_);
    ++end_;
    rows_.clear();
  }

  // Visits the rows `reader` has not seen, oldest first, and moves past
  // them. When some of them were let go before it read them, it visits none
  // (they are all in the table) and says so.
  template <class Visit>
  bool take(std::size_t reader, Visit visit) {
    std::lock_guard lock(mutex_);
    asked_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const std::uint64_t first = end_ - rows_.size();
    const bool whole = cursors_[reader] >= first;
    if (whole) {
      for (std::uint64_t at = cursors_[reader]; at < end_; ++at) visit(rows_[at - first]);
    }
    cursors_[reader] = end_;
    // What every reader has seen goes.
    const std::uint64_t seen = *std::min_element(cursors_.begin(), cursors_.end());
    while (!rows_.empty() && end_ - rows_.size() < seen) rows_.pop_front();
    return whole;
  }

 private:
  std::mutex mutex_;
  std::deque<SavedRow> rows_;  // the rows end_ - size() .. end_ - 1
  std::uint64_t end_ = 0;      // rows handed over so far
  std::array<std::uint64_t, kReaders> cursors_{};
  static constexpr std::chrono::steady_clock::rep kKept = std::chrono::steady_clock::duration(kKeptWhileAsked).count();
  // When a tally last asked (steady clock ticks); long ago at first.
  std::atomic<std::chrono::steady_clock::rep> asked_{std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2};
};

struct Tally {
  static constexpr std::int64_t kNoRow = std::numeric_limits<std::int64_t>::min();

  explicit Tally(TalliedColumn counted) : column(counted) {}

  // What it counts, and its reader of the saved rows.
  const TalliedColumn column;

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
  Tally domains{TalliedColumn::Domain}, processes{TalliedColumn::ProcessName}, client_ips{TalliedColumn::ClientIp},
      rules{TalliedColumn::MatchedRules}, dns_sources{TalliedColumn::DnsSource};
  SavedRows saved;

  void note_changed() noexcept { changed.fetch_add(1, std::memory_order_release); }
};

}  // namespace vantrel::storage
