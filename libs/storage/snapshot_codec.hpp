// A compact binary form of the records the writer is handed (a session's
// snapshot, a connection's row), for the row journal: it carries them into the
// next run of the program when this one is killed before they are written.
// Every field is walked, in declaration order, so a field added to a record is
// carried without a change here; `layout_signature` changes with the records'
// shapes, so a journal written by another build is recognised and not read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/connection_records.hpp"
#include "core/session_data.hpp"

namespace vantrel::storage {

// Append the record's encoding to `out`.
void encode_snapshot(const core::SessionData& session, std::string& out);
void encode_snapshot(const core::Connection& connection, std::string& out);

// None when the bytes are not one whole encoding of the record.
std::optional<core::SessionData> decode_session(std::span<const std::byte> bytes);
std::optional<core::Connection> decode_connection(std::span<const std::byte> bytes);

// A hash of the two records' shapes (field kinds and counts, nested).
std::uint64_t layout_signature();

}  // namespace vantrel::storage
