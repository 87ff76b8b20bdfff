#include "core/result_lists.hpp"

namespace vantrel::core {

namespace {

constexpr int kExportIndent = 2;

template <class T>
std::string compact_list(std::span<const T> items) {
  std::string out;
  out.reserve(json::kResultBufferSize);
  append_compact_list(out, items);
  return out;
}

}  // namespace

std::string serialize_connections(std::span<const Connection> connections) { return compact_list(connections); }

std::string serialize_stat_items(std::span<const StatItem> items) { return compact_list(items); }

std::string serialize_bypass_groups(std::span<const rules::BypassRuleGroup> groups) { return compact_list(groups); }

std::string serialize_batch_bypass_results(std::span<const BatchBypassTestResult> results) {
  return compact_list(results);
}

std::string serialize_domain_patterns(std::span<const rules::DomainPattern> patterns) {
  return compact_list(patterns);
}

void append_sessions_pretty(std::string& out, std::span<const SessionSummary> sessions) {
  json::Writer w(out, kExportIndent);
  w.begin_array();
  for (const auto& s : sessions) json::write(w, s);
  w.end_array();
}

std::string serialize_sessions_pretty(std::span<const SessionSummary> sessions) {
  std::string out;
  append_sessions_pretty(out, sessions);
  return out;
}

}  // namespace vantrel::core
