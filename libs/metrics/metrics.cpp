#include "metrics/metrics.hpp"

#include <mutex>

namespace vantrel::metrics {

void Metrics::count_label(std::string_view protocol) {
  std::unique_lock lock(labels_mutex_);
  auto it = protocol_counts_.find(protocol);
  if (it == protocol_counts_.end()) it = protocol_counts_.emplace(std::string(protocol), 0).first;
  ++it->second;
}

void Metrics::record_connection(std::string_view protocol) {
  total_connections_.fetch_add(1, std::memory_order_relaxed);
  active_connections_.fetch_add(1, std::memory_order_relaxed);
  count_label(protocol);
}

void Metrics::connection_closed() noexcept {
  // Saturating: an unmatched close must not wrap the gauge round to 2^64 - 1.
  std::uint64_t current = active_connections_.load(std::memory_order_relaxed);
  while (current > 0 &&
         !active_connections_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

void Metrics::record_session(std::string_view protocol) {
  total_sessions_.fetch_add(1, std::memory_order_relaxed);
  count_label(protocol);
}

MetricsSnapshot Metrics::snapshot() const {
  MetricsSnapshot out;
  {
    std::shared_lock lock(labels_mutex_);
    out.protocol_counts.assign(protocol_counts_.begin(), protocol_counts_.end());
  }
  out.total_connections = total_connections_.load(std::memory_order_relaxed);
  out.active_connections = active_connections_.load(std::memory_order_relaxed);
  out.total_bytes_sent = total_bytes_sent.load(std::memory_order_relaxed);
  out.total_bytes_received = total_bytes_received.load(std::memory_order_relaxed);
  out.total_sessions = total_sessions_.load(std::memory_order_relaxed);
  return out;
}

}  // namespace vantrel::metrics
