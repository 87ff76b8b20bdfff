#pragma once
// Copies of relayed bodies in the body cache folder: one file per captured
// body, named "{uuid}_{secs}.body", holding the body's first bytes exactly as
// they crossed the wire (all of them with full capture on). The relay offers
// every piece after it reached the peer; the capture never fails a relay.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace vantrel::protocols::http1 {

// The capture values of the configuration as they were when the connection was accepted.
struct BodyCaptureSettings {
  std::uint64_t request_body_threshold_bytes = 10 * 1024 * 1024;
  std::uint64_t response_body_threshold_bytes = 10 * 1024 * 1024;
  bool capture_full_body_enabled = false;

  friend bool operator==(const BodyCaptureSettings&, const BodyCaptureSettings&) = default;
};

// The bookkeeping of one captured body, updated by every piece offered.
// written_bytes <= seen_bytes, and <= limit unless unlimited.
struct BodyCaptureState {
  std::uint64_t limit = 0;          // most bytes that go into the file
  std::uint64_t seen_bytes = 0;     // offered so far
  std::uint64_t written_bytes = 0;  // in the file so far
  bool truncated = false;           // the file misses part of the body; stays set
  bool unlimited = false;           // full capture: limit not applied

  friend bool operator==(const BodyCaptureState&, const BodyCaptureState&) = default;
};

enum class BodyDirection : std::uint8_t { Request, Response };

// The record a body starts with: the direction's threshold as its limit, and
// truncated at once when a declared Content-Length is above it (without full
// capture). A body that starts truncated gets no file.
BodyCaptureState start_body_capture(const BodyCaptureSettings& settings, BodyDirection direction,
                                    std::optional<std::uint64_t> declared_length) noexcept;

// The body as the session reports it: truncated when the record says so, or,
// without full capture, when the limit is below the declared length (without
// one, below what was relayed).
bool body_capture_truncated(const BodyCaptureState& state, std::optional<std::uint64_t> declared_length,
                            std::uint64_t relayed) noexcept;

// An open capture file, written on the runtime's blocking pool. Move-only;
// closes its descriptor when dropped.
class BodyCaptureFile {
 public:
  BodyCaptureFile() noexcept = default;
  explicit BodyCaptureFile(int fd) noexcept : fd_(fd) {}
  BodyCaptureFile(BodyCaptureFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BodyCaptureFile& operator=(BodyCaptureFile&& other) noexcept;
  ~BodyCaptureFile();

  bool is_open() const noexcept { return fd_ >= 0; }
  // Writes every byte; the error is the I/O error.
  boost::asio::awaitable<utils::Result<void>> write(std::span<const std::uint8_t> bytes);
  // Every write has reached the system when it completed; nothing is held back.
  boost::asio::awaitable<utils::Result<void>> flush();

 private:
  int fd_ = -1;
};

struct CreatedBodyFile {
  std::string name;  // without the folder
  BodyCaptureFile file;
};

// "{uuid}_{secs}.body": the seconds since the Unix epoch, 0 for an earlier clock.
std::string body_capture_file_name(std::string_view uuid, std::chrono::system_clock::time_point now);

// A fresh capture file in `dir`, mode 0600 (the folder, when missing, is made
// 0700). Internal "Failed to create body file: {}" on failure, and then no file exists.
boost::asio::awaitable<utils::Result<CreatedBodyFile>> create_body_capture_file(std::filesystem::path dir);

// Offers one piece, already written to the peer, to the capture: without a
// file nothing happens; with a file and no record the whole piece is written;
// with a record, at most the room left under its limit. A failed file write
// is logged and leaves the record as it was. Never fails.
boost::asio::awaitable<void> capture_body_piece(std::span<const std::uint8_t> piece, BodyCaptureFile* file,
                                                BodyCaptureState* state);

}  // namespace vantrel::protocols::http1
