// Process-wide traffic counters: connections in total and per protocol label,
// connections open right now, finished sessions, and the bytes sessions moved. One `Metrics` is
// shared by the connection handler, the session hooks and the metrics command.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/json/record.hpp"

namespace vantrel::metrics {

// A plain copy of the counters at one moment.
struct MetricsSnapshot {
  std::uint64_t total_connections = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t total_bytes_sent = 0;
  std::uint64_t total_bytes_received = 0;
  // Labels in the map's own iteration order (not sorted).
  std::vector<std::pair<std::string, std::uint64_t>> protocol_counts;
  // Finished sessions, counted apart from the connections that carried them.
  std::uint64_t total_sessions = 0;

  friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
};

namespace detail {
// `protocol_counts` is a list so the snapshot keeps the map's order; on the wire
// it is an object with one u64 member per label.
struct ProtocolCountsCodec {
  using List = std::vector<std::pair<std::string, std::uint64_t>>;
  static utils::json::Status read(const utils::json::Value& v, List& out, utils::json::ReadCtx c) {
    if (!v.is_object()) return utils::json::error(utils::json::invalid_type(v, "a map"));
    out.clear();
    out.reserve(v.size());
    for (const auto& [k, e] : v.items()) {
      std::uint64_t n = 0;
      if (auto s = utils::json::Codec<std::uint64_t>::read(e, n, c); !s) return s;
      out.emplace_back(k, n);
    }
    return {};
  }
  static void write(utils::json::Writer& w, const List& v) {
    w.begin_object();
    for (const auto& [label, count] : v) {
      w.key(label);
      w.u64(count);
    }
    w.end_object();
  }
};
}  // namespace detail

constexpr auto describe(utils::json::Tag<MetricsSnapshot>) {
  namespace json = utils::json;
  return json::record<MetricsSnapshot>(
      "MetricsSnapshot", json::required("total_connections", &MetricsSnapshot::total_connections),
      json::required("active_connections", &MetricsSnapshot::active_connections),
      json::required("total_bytes_sent", &MetricsSnapshot::total_bytes_sent),
      json::required("total_bytes_received", &MetricsSnapshot::total_bytes_received),
      json::required<detail::ProtocolCountsCodec>("protocol_counts", &MetricsSnapshot::protocol_counts),
      json::defaulted("total_sessions", &MetricsSnapshot::total_sessions));
}

class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A client connection was accepted and its protocol detected ("http1",
  // "https", "socks5", "unknown"): counts it in the totals and as open.
  void record_connection(std::string_view protocol);
  // The connection counted by record_connection has ended.
  void connection_closed() noexcept;
  // A finished session, counted under its protocol text: it adds to the
  // sessions' own total and the label's count, never to the connections.
  void record_session(std::string_view protocol);

  // Byte totals are plain atomics: reporting a transfer never takes a lock.
  std::atomic<std::uint64_t> total_bytes_sent{0};
  std::atomic<std::uint64_t> total_bytes_received{0};

  MetricsSnapshot snapshot() const;

 private:
  void count_label(std::string_view protocol);

  struct LabelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::atomic<std::uint64_t> total_connections_{0};
  std::atomic<std::uint64_t> total_sessions_{0};
  std::atomic<std::uint64_t> active_connections_{0};
  mutable std::shared_mutex labels_mutex_;
  std::unordered_map<std::string, std::uint64_t, LabelHash, std::equal_to<>> protocol_counts_;
};

}  // namespace vantrel::metrics
