// Databases of the storage benchmarks: where they live, their setup
// statements, and the bulk fill of the sessions table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/db_pool.hpp"

namespace vantrel::bench {

// $TMPDIR/vantrel-bench (or /tmp's), made when missing.
inline std::filesystem::path bench_dir() {
  const char* tmp = ::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "vantrel-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

// A setup statement that must work: its failure ends the benchmark.
inline void exec_or_die(storage::Connection& conn, const std::string& sql) {
  if (auto r = conn.exec(sql); !r) {
    std::fprintf(stderr, "bench setup failed: %s\n%s\n", r.error().to_string().c_str(), sql.c_str());
    std::abort();
  }
}

// Rows 0 to rows - 1 of the sessions table, 100,000 to a transaction. `select`
// gives every column of a row from `i`, reading `FROM n` (the row numbers).
inline void insert_sessions(storage::Connection& conn, std::int64_t rows, const std::string& select) {
  constexpr std::int64_t kChunk = 100'000;
  for (std::int64_t from = 0; from < rows; from += kChunk) {
    const std::int64_t to = std::min(rows, from + kChunk) - 1;
    exec_or_die(conn, "BEGIN");
    exec_or_die(conn, "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
                          " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
                          ") INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, "
                          "request_headers, request_body_type, response_body, response_headers, response_body_type, "
                          "response_set_cookies, client_ip, client_port, domain, server_ip, server_port, "
                          "matched_rules, timing_json, created_at, updated_at, state, completed_at) " +
                          select);
    exec_or_die(conn, "COMMIT");
  }
}

}  // namespace vantrel::bench
