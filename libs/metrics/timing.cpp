#include "metrics/timing.hpp"

#include <algorithm>

namespace vantrel::metrics {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t wall_ms() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t whole_ms(Clock::Instant from, Clock::Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

TimingCollector::TimingCollector(const Clock& clock)
    : clock_(&clock), created_(clock.now()), created_at_ms_(clock.wall_ms()) {}

TimingCollector::State TimingCollector::state() const {
  return State{stages_, total_ms_ ? total_ms_ : std::optional<std::uint64_t>(elapsed_ms()), completed_at_ms_, created_,
               created_at_ms_};
}

TimingCollector TimingCollector::restore(const State& state, const Clock& clock) {
  TimingCollector c(clock);
  c.stages_ = state.stages;
  c.total_ms_ = state.total_ms;
  c.completed_at_ms_ = state.completed_at_ms;
  c.created_ = state.created;
  c.created_at_ms_ = state.created_at_ms;
  return c;
}

void TimingCollector::start_stage(TimingStage stage) {
  StageRecord& r = at(stage);
  r.start = clock_->now();
  r.start_ms = clock_->wall_ms();
}

void TimingCollector::end_stage(TimingStage stage) {
  StageRecord& r = at(stage);
  r.end = clock_->now();
  r.end_ms = clock_->wall_ms();
  if (r.start) r.duration_ms = whole_ms(*r.start, *r.end);
}

void TimingCollector::record_stage(TimingStage stage, std::uint64_t duration_ms) {
  StageRecord& r = at(stage);
  r.duration_ms = duration_ms;
  r.end_ms = clock_->wall_ms();
  if (!r.start_ms) r.start_ms = saturating_sub(*r.end_ms, duration_ms);
}

void TimingCollector::record_dns_tcp(std::uint64_t dns_ms, std::uint64_t tcp_ms) {
  record_stage(TimingStage::Dns, dns_ms);
  record_stage(TimingStage::Tcp, tcp_ms);
}

void TimingCollector::set_total(std::uint64_t total_ms) {
  completed_at_ms_ = clock_->wall_ms();
  total_ms_ = total_ms;
}

void TimingCollector::finish() {
  completed_at_ms_ = clock_->wall_ms();
  total_ms_ = elapsed_ms();
}

std::uint64_t TimingCollector::elapsed_ms() const { return whole_ms(created_, clock_->now()); }

void TimingCollector::apply_timing(const Timing& t) {
  const auto apply_duration = [&](TimingStage stage, std::uint64_t d) {
    if (d != 0) record_stage(stage, d);
  };
  const auto apply_point = [](std::optional<std::uint64_t>& field, std::uint64_t value) {
    if (value != 0) field = value;
  };
  apply_duration(TimingStage::Dns, t.dns_ms);
  apply_duration(TimingStage::Tcp, t.tcp_ms);
  apply_duration(TimingStage::Tls, t.tls_ms);
  // Explicit timestamps come after the durations and win over derived ones.
  apply_point(at(TimingStage::Tcp).start_ms, t.timestamp_upstream_connect_start_ms);
  apply_point(at(TimingStage::Tcp).end_ms, t.timestamp_upstream_connected_ms);
  apply_point(at(TimingStage::Tls).start_ms, t.timestamp_tls_handshake_start_ms);
  apply_point(at(TimingStage::Tls).end_ms, t.timestamp_tls_handshake_end_ms);
  apply_point(at(TimingStage::MitmCert).end_ms, t.timestamp_mitm_cert_ready_ms);
  apply_duration(TimingStage::Ttfb, t.ttfb_ms);
  apply_duration(TimingStage::Download, t.download_ms);
  if (t.total_ms != 0) {
    total_ms_ = t.total_ms;
    completed_at_ms_ = created_at_ms_ + t.total_ms;
  }
}

Timing TimingCollector::to_timing() const {
  const auto duration = [&](TimingStage s) { return stage(s).duration_ms.value_or(0); };
  const std::uint64_t dns = duration(TimingStage::Dns);
  const std::uint64_t tcp = duration(TimingStage::Tcp);
  const std::uint64_t tls = duration(TimingStage::Tls);
  const std::uint64_t total = total_ms_ ? *total_ms_ : elapsed_ms();
  const std::optional<std::uint64_t> down = stage(TimingStage::Download).duration_ms;

  std::uint64_t ttfb;
  if (const auto& measured = stage(TimingStage::Ttfb).duration_ms) {
    ttfb = *measured;
  } else if (down.value_or(0) < total) {
    ttfb = total - down.value_or(0);
  } else {
    ttfb = dns + tcp + tls;
  }
  const std::uint64_t rest = saturating_sub(total, dns + tcp + tls + ttfb);
  std::uint64_t download = rest;
  if (down && *down <= total) download = std::min(rest, *down);

  const auto point = [](const std::optional<std::uint64_t>& v) { return v.value_or(0); };
  Timing t;
  t.timestamp_accepted_ms = created_at_ms_;
  t.timestamp_mitm_cert_ready_ms = point(stage(TimingStage::MitmCert).end_ms);
  t.timestamp_upstream_connect_start_ms = point(stage(TimingStage::Tcp).start_ms);
  t.timestamp_upstream_connected_ms = point(stage(TimingStage::Tcp).end_ms);
  t.timestamp_tls_handshake_start_ms = point(stage(TimingStage::Tls).start_ms);
  t.timestamp_tls_handshake_end_ms = point(stage(TimingStage::Tls).end_ms);
  t.dns_ms = dns;
  t.tcp_ms = tcp;
  t.tls_ms = tls;
  t.ttfb_ms = ttfb;
  t.download_ms = download;
  t.total_ms = total;
  return t;
}

StageTiming TimingCollector::to_stage_timing() const {
  const Timing t = to_timing();
  StageTiming s;
  s.dns_ms = t.dns_ms;
  s.tcp_ms = t.tcp_ms;
  s.tls_ms = t.tls_ms;
  s.ttfb_ms = t.ttfb_ms;
  s.download_ms = t.download_ms;
  s.total_ms = t.total_ms;
  s.started_at_ms = created_at_ms_;
  s.completed_at_ms = completed_at_ms_;
  s.tcp_started_at_ms = stage(TimingStage::Tcp).start_ms;
  s.tcp_completed_at_ms = stage(TimingStage::Tcp).end_ms;
  s.tls_started_at_ms = stage(TimingStage::Tls).start_ms;
  s.tls_completed_at_ms = stage(TimingStage::Tls).end_ms;
  return s;
}

}  // namespace vantrel::metrics
