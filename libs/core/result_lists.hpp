// The lists that command results and the session export carry: a compact JSON
// array for command results (connections, statistics rows, and any described
// record), and the 2-space indented array of session rows that the JSON export
// writes to its file. Writers append to the caller's buffer and keep nothing;
// no element writer fails, so neither does a list.
#pragma once

#include <span>
#include <string>

#include "core/connection_records.hpp"
#include "core/session.hpp"
#include "utils/json/record.hpp"

namespace vantrel::core {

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

// The session export: "[", then each session on its own lines with two spaces
// per level ("key": value, one member per line), then "\n]"; an empty list is
// "[]". No line break after the closing bracket.
void append_sessions_pretty(std::string& out, std::span<const SessionSummary> sessions);
std::string serialize_sessions_pretty(std::span<const SessionSummary> sessions);

}  // namespace vantrel::core
