// The lists that command results and the session export carry: a compact JSON
// array for command results (connections, statistics rows, bypass groups, bypass
// test results, host patterns, and any described record), and the 2-space indented array of session rows that the JSON export
// writes to its file. Writers append to the caller's buffer and keep nothing;
// no element writer fails, so neither does a list.
#pragma once

#include <span>
#include <string>

#include "core/connection_records.hpp"
#include "core/session.hpp"
#include "rules/bypass.hpp"
#include "rules/bypass_store.hpp"
#include "utils/json/record.hpp"

namespace vantrel::core {

// One domain of a batch bypass test: whether the bypass list tunnels it and
// whether the proxy processes it.
struct BatchBypassTestResult {
  std::string domain;
  bool should_bypass = false;
  bool should_process = false;
  friend bool operator==(const BatchBypassTestResult&, const BatchBypassTestResult&) = default;
};
constexpr auto describe(json::Tag<BatchBypassTestResult>) {
  using B = BatchBypassTestResult;
  return json::record<B>("BatchBypassTestResult", json::required("domain", &B::domain),
                         json::required("should_bypass", &B::should_bypass),
                         json::required("should_process", &B::should_process));
}

// "[" elements separated by "," "]"; an empty list is "[]".
template <class T>
void append_compact_list(std::string& out, std::span<const T> items) {
  json::Writer w(out);
  w.begin_array();
  for (const auto& item : items) json::write(w, item);
  w.end_array();
}

// Command results (the buffer starts at 128 bytes).
std::string serialize_connections(std::span<const Connection> connections);
std::string serialize_stat_items(std::span<const StatItem> items);
// Every group with all five keys, every entry with `pattern` then `enabled`.
std::string serialize_bypass_groups(std::span<const rules::BypassRuleGroup> groups);
std::string serialize_batch_bypass_results(std::span<const BatchBypassTestResult> results);
// Each pattern in its one-key form: [{"Exact":"a"},{"Wildcard":"*.b"}].
std::string serialize_domain_patterns(std::span<const rules::DomainPattern> patterns);

// The session export: "[", then each session on its own lines with two spaces
// per level ("key": value, one member per line), then "\n]"; an empty list is
// "[]". No line break after the closing bracket.
void append_sessions_pretty(std::string& out, std::span<const SessionSummary> sessions);
std::string serialize_sessions_pretty(std::span<const SessionSummary> sessions);

}  // namespace vantrel::core
