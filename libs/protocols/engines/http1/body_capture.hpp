#pragma once
// Copies of relayed bodies in the body cache folder: one file per captured
// body, named "{uuid}_{secs}.body", holding the body's first bytes exactly as
// they crossed the wire (all of them with full capture on). The relay offers
// every piece after it reached the peer; the capture never fails a relay.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "utils/error.hpp"
#include "utils/oneshot.hpp"

namespace vantrel::protocols::http1 {

// The capture values of the configuration as they were when the connection was accepted.
struct BodyCaptureSettings {
  std::uint64_t request_body_threshold_bytes = 10 * 1024 * 1024;
  std::uint64_t response_body_threshold_bytes = 10 * 1024 * 1024;
  bool capture_full_body_enabled = false;
  // The message crossed the wire without chunked framing (an HTTP/2 stream's,
  // which is framed so only between the engine and the driver): a chunked
  // body is captured and counted decoded, as the peer sent it.
  bool payload_only = false;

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
  bool payload_only = false;        // a chunked body is captured decoded (BodyCaptureSettings)

  friend bool operator==(const BodyCaptureState&, const BodyCaptureState&) = default;
};

enum class BodyDirection : std::uint8_t { Request, Response };

// The record a body starts with: the direction's threshold as its limit, and
// truncated at once when a declared Content-Length is above it (without full
// capture). A response that starts truncated gets no file; a request keeps
// its first bytes up to the limit.
BodyCaptureState start_body_capture(const BodyCaptureSettings& settings, BodyDirection direction,
                                    std::optional<std::uint64_t> declared_length) noexcept;

// The body as the session reports it: truncated when the record says so, or,
// without full capture, when the limit is below the declared length (without
// one, below what was relayed).
bool body_capture_truncated(const BodyCaptureState& state, std::optional<std::uint64_t> declared_length,
                            std::uint64_t relayed) noexcept;

namespace capture_detail {
// What one capture file's writers share: the descriptor, open until the last
// of them lets go, and the bytes the file's owner left to be written then.
struct SharedFile;
// A buffer back from the blocking pool, with the error of its write.
struct WriteDone {
  std::vector<std::uint8_t> buffer;
  std::optional<std::string> open_error;  // the file could not be made
  std::optional<std::string> error;
};
}  // namespace capture_detail

// An open capture file. Bytes are gathered into a buffer of its own and full
// buffers go to the runtime's blocking pool without the relay waiting for
// them; at most one such write is in flight, and only a full buffer waits for
// the one before it (so memory stays bounded by two buffers). Each buffer is
// written at its own offset, so the file holds the bytes in the order given.
// The first write error is kept and logged once; from then on the file takes
// nothing. Move-only. Dropping it without a flush still writes what it holds,
// on the blocking pool without waiting, and closes the descriptor after that.
class BodyCaptureFile {
 public:
  static constexpr std::size_t kGatherSize = 256 * 1024;

  BodyCaptureFile() noexcept;
  explicit BodyCaptureFile(int fd) noexcept;
  // A file made at `path` (0600; the folder `dir`, when missing, 0700) by the
  // first write that reaches the pool, or by the flush when it took no bytes.
  BodyCaptureFile(std::filesystem::path path, std::filesystem::path dir);
  BodyCaptureFile(BodyCaptureFile&& other) noexcept;
  BodyCaptureFile& operator=(BodyCaptureFile&& other) noexcept;
  ~BodyCaptureFile();

  bool is_open() const noexcept { return shared_ != nullptr; }
  // A write has failed: the file takes no more bytes.
  bool failed() const noexcept { return error_.has_value(); }
  // Takes every byte into the file, in order. Waits only when a full buffer
  // meets a write still in flight. The error is the first failed write's
  // (perhaps of bytes taken earlier); the bytes of a failing call are not taken.
  boost::asio::awaitable<utils::Result<void>> write(std::span<const std::uint8_t> bytes);
  // Writes everything taken so far and waits for it; the first write error.
  // The file exists afterwards unless it could not be made: then the error is
  // Internal "Failed to create body file: {}", which the file does not log
  // (its owner does, naming the body); a failed write is Io, logged once here.
  boost::asio::awaitable<utils::Result<void>> flush();
  // Every byte taken, when none has gone to the disk yet and there are at most
  // `limit` (and at least one) of them; the file is then let go unmade, with
  // no trip to the blocking pool. Otherwise none, and the file is unchanged
  // (flush it).
  std::optional<std::vector<std::uint8_t>> take_if_small(std::size_t limit);
  // It has taken no byte so far.
  bool empty() const noexcept { return !handed_off_ && gather_.empty(); }
  // For a capture nothing will name (its transfer failed): the bytes taken
  // are dropped and the file, if it was made, is removed once no write holds
  // it any more, on the blocking pool. The file is let go.
  void discard() noexcept;

 private:
  boost::asio::awaitable<utils::Result<void>> hand_off(bool make_file);
  // Lets the shared file state and the buffers go; `on_pool`: the last
  // reference is released on the blocking pool, where its work on the file
  // (the tail written, the file removed) may wait for the disk.
  void let_go(bool on_pool) noexcept;
  boost::asio::awaitable<utils::Result<void>> wait_in_flight();
  // `not_made`: the file could not be created, which its owner reports.
  utils::Result<void> failure(utils::ProxyError error, bool not_made = false);
  void finish_in_background() noexcept;

  std::shared_ptr<capture_detail::SharedFile> shared_;
  std::vector<std::uint8_t> gather_;
  std::vector<std::uint8_t> spare_;  // the buffer back from the last write, reused
  std::uint64_t offset_ = 0;         // where gather_'s first byte goes in the file
  bool handed_off_ = false;          // a buffer went to the file (which then exists)
  std::optional<utils::oneshot::Receiver<capture_detail::WriteDone>> in_flight_;
  std::optional<boost::asio::thread_pool::executor_type> pool_;
  std::optional<utils::ProxyError> error_;
};

// How the capture of a body that crossed whole ends.
struct SettledCapture {
  std::optional<std::vector<std::uint8_t>> bytes;  // few enough to keep in memory: no file was made
  bool in_file = false;                            // the file holds the capture
};
// The capture's bytes when at most `inline_limit` of them; else the file,
// written out; else nothing, the file gone: when it took no byte (an empty
// body, or none of it under the limit) or could not be written whole (a
// full disk). A file that could not be made is logged as the `what`.
boost::asio::awaitable<SettledCapture> settle_body_capture(BodyCaptureFile& file, std::size_t inline_limit,
                                                           std::string_view what);

// The message body a capture kept in memory holds, as the session reports it
// to the interface. `chunk_framed`: the capture holds a chunked message as it
// crossed (not payload only); its framing goes, while the stored copy keeps it.
std::vector<std::uint8_t> reported_capture(const std::vector<std::uint8_t>& captured, bool chunk_framed);

struct CreatedBodyFile {
  std::string name;  // without the folder
  BodyCaptureFile file;
};

// "{uuid}_{secs}.body": the seconds since the Unix epoch, 0 for an earlier clock.
std::string body_capture_file_name(std::string_view uuid, std::chrono::system_clock::time_point now);

// A fresh capture file in `dir`, named at once and made on the blocking pool by
// its first write or its flush (mode 0600; the folder, when missing, 0700). A
// file that cannot be made fails that write or flush, and then no file exists.
CreatedBodyFile create_body_capture_file(const std::filesystem::path& dir);

// Offers one piece, already written to the peer, to the capture: without a
// file nothing happens; with a file and no record the whole piece is written;
// with a record, at most the room left under its limit. A failed file write
// is logged once by the file and leaves the record as it was; the file then
// takes nothing more. Never fails.
boost::asio::awaitable<void> capture_body_piece(std::span<const std::uint8_t> piece, BodyCaptureFile* file,
                                                BodyCaptureState* state);

}  // namespace vantrel::protocols::http1
