// The stopwatch of a connection or session: six stages (DNS, TCP, TLS, forged
// certificate, time to first byte, download) measured as the work goes on, and
// the two plain records it is turned into when results leave it: `Timing`
// (twelve millisecond values, 0 = not measured) and `StageTiming` (the same
// stages with optional values). A collector has no lock: its owner serialises
// access. Clocks are injectable so tests need no sleeps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "utils/json/record.hpp"

namespace vantrel::metrics {

// Wall-clock milliseconds since the Unix epoch and a monotonic clock.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual std::uint64_t wall_ms() const = 0;
  virtual Instant now() const = 0;
};

// The real clocks; a wall clock before 1970 reads 0.
const Clock& system_clock();

enum class TimingStage : std::uint8_t { Dns, Tcp, Tls, MitmCert, Ttfb, Download };
inline constexpr std::size_t kTimingStageCount = 6;

struct StageRecord {
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> start_ms;
  std::optional<std::uint64_t> end_ms;
  std::optional<Clock::Instant> start;
  std::optional<Clock::Instant> end;
};

struct Timing {
  std::uint64_t timestamp_accepted_ms = 0;
  std::uint64_t timestamp_mitm_cert_ready_ms = 0;
  std::uint64_t timestamp_upstream_connect_start_ms = 0;
  std::uint64_t timestamp_upstream_connected_ms = 0;
  std::uint64_t timestamp_tls_handshake_start_ms = 0;
  std::uint64_t timestamp_tls_handshake_end_ms = 0;
  std::uint64_t dns_ms = 0;
  std::uint64_t tcp_ms = 0;
  std::uint64_t tls_ms = 0;
  std::uint64_t ttfb_ms = 0;
  std::uint64_t download_ms = 0;
  std::uint64_t total_ms = 0;

  friend bool operator==(const Timing&, const Timing&) = default;
};

struct StageTiming {
  std::optional<std::uint64_t> dns_ms;
  std::optional<std::uint64_t> tcp_ms;
  std::optional<std::uint64_t> tls_ms;
  std::optional<std::uint64_t> ttfb_ms;
  std::optional<std::uint64_t> download_ms;
  std::optional<std::uint64_t> total_ms;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> completed_at_ms;
  std::optional<std::uint64_t> tcp_started_at_ms;
  std::optional<std::uint64_t> tcp_completed_at_ms;
  std::optional<std::uint64_t> tls_started_at_ms;
  std::optional<std::uint64_t> tls_completed_at_ms;

  friend bool operator==(const StageTiming&, const StageTiming&) = default;
};

// JSON forms: every key written; a stored `Timing` needs all twelve keys to read
// back, while absent `StageTiming` values are null.
constexpr auto describe(utils::json::Tag<Timing>) {
  namespace json = utils::json;
  return json::record<Timing>(
      "Timing", json::required("timestamp_accepted_ms", &Timing::timestamp_accepted_ms),
      json::required("timestamp_mitm_cert_ready_ms", &Timing::timestamp_mitm_cert_ready_ms),
      json::required("timestamp_upstream_connect_start_ms", &Timing::timestamp_upstream_connect_start_ms),
      json::required("timestamp_upstream_connected_ms", &Timing::timestamp_upstream_connected_ms),
      json::required("timestamp_tls_handshake_start_ms", &Timing::timestamp_tls_handshake_start_ms),
      json::required("timestamp_tls_handshake_end_ms", &Timing::timestamp_tls_handshake_end_ms),
      json::required("dns_ms", &Timing::dns_ms), json::required("tcp_ms", &Timing::tcp_ms),
      json::required("tls_ms", &Timing::tls_ms), json::required("ttfb_ms", &Timing::ttfb_ms),
      json::required("download_ms", &Timing::download_ms), json::required("total_ms", &Timing::total_ms));
}

constexpr auto describe(utils::json::Tag<StageTiming>) {
  namespace json = utils::json;
  return json::record<StageTiming>(
      "StageTiming", json::optional("dns_ms", &StageTiming::dns_ms), json::optional("tcp_ms", &StageTiming::tcp_ms),
      json::optional("tls_ms", &StageTiming::tls_ms), json::optional("ttfb_ms", &StageTiming::ttfb_ms),
      json::optional("download_ms", &StageTiming::download_ms), json::optional("total_ms", &StageTiming::total_ms),
      json::optional("started_at_ms", &StageTiming::started_at_ms),
      json::optional("completed_at_ms", &StageTiming::completed_at_ms),
      json::optional("tcp_started_at_ms", &StageTiming::tcp_started_at_ms),
      json::optional("tcp_completed_at_ms", &StageTiming::tcp_completed_at_ms),
      json::optional("tls_started_at_ms", &StageTiming::tls_started_at_ms),
      json::optional("tls_completed_at_ms", &StageTiming::tls_completed_at_ms));
}

class TimingCollector {
 public:
  // Starts now, on the given clocks (which must outlive the collector).
  explicit TimingCollector(const Clock& clock = system_clock());

  void start_ttfb() { start_stage(TimingStage::Ttfb); }
  void start_download() { start_stage(TimingStage::Download); }
  void end_stage(TimingStage stage);
  void end_ttfb() { end_stage(TimingStage::Ttfb); }
  // A stage measured elsewhere: its duration, ending now.
  void record_stage(TimingStage stage, std::uint64_t duration_ms);
  void record_dns_tcp(std::uint64_t dns_ms, std::uint64_t tcp_ms);
  void set_total(std::uint64_t total_ms);
  void finish();
  std::uint64_t elapsed_ms() const;

  // Merges measurements made by another collector (non-zero values only).
  void apply_timing(const Timing& timing);
  Timing to_timing() const;
  StageTiming to_stage_timing() const;

  // What a collector holds, to carry it into another process (the monotonic
  // instants keep their meaning until the machine restarts). A total not set
  // yet is taken as it stands now, so that the copy does not go on counting.
  struct State {
    std::array<StageRecord, kTimingStageCount> stages{};
    std::optional<std::uint64_t> total_ms;
    std::optional<std::uint64_t> completed_at_ms;
    Clock::Instant created{};
    std::uint64_t created_at_ms = 0;
  };
  State state() const;
  static TimingCollector restore(const State& state, const Clock& clock = system_clock());

  const StageRecord& stage(TimingStage s) const { return stages_[index(s)]; }
  std::optional<std::uint64_t> total_ms() const { return total_ms_; }
  std::optional<std::uint64_t> completed_at_ms() const { return completed_at_ms_; }
  std::uint64_t created_at_ms() const { return created_at_ms_; }

 private:
  static constexpr std::size_t index(TimingStage s) { return static_cast<std::size_t>(s); }
  StageRecord& at(TimingStage s) { return stages_[index(s)]; }
  void start_stage(TimingStage stage);

  const Clock* clock_;
  std::array<StageRecord, kTimingStageCount> stages_{};
  std::optional<std::uint64_t> total_ms_;
  std::optional<std::uint64_t> completed_at_ms_;
  Clock::Instant created_;
  std::uint64_t created_at_ms_;
};

}  // namespace vantrel::metrics
