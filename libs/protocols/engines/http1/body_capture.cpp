#include "protocols/engines/http1/body_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <cerrno>

#include <fmt/format.h>

#include "protocols/engines/http1/chunked.hpp"
#include "protocols/engines/http1/logs.hpp"
#include "platform/dirs.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/repeat_notice.hpp"
#include "utils/runtime.hpp"
#include "utils/uuid.hpp"

namespace vantrel::protocols::http1 {

using utils::ProxyError;
namespace asio = boost::asio;
template <class T>
using Awaitable = boost::asio::awaitable<T>;

namespace capture_detail {

struct SharedFile {
  SharedFile(std::filesystem::path file_path, std::filesystem::path folder) noexcept
      : path(std::move(file_path)), dir(std::move(folder)) {}
  explicit SharedFile(int descriptor) noexcept : fd(descriptor) {}
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  // The last holder is a pool job, or the owner when nothing was left to write.
  ~SharedFile();

  // Makes the file on its first use, on the thread that writes it (a pool
  // thread), so a small body costs one trip to the pool, not two. The error
  // text of a failed open, kept for every later use.
  std::optional<std::string> open();

  int fd = -1;
  std::filesystem::path path;
  std::filesystem::path dir;
  std::optional<std::string> open_error;
  std::vector<std::uint8_t> tail;  // left by the owner, written last
  std::uint64_t tail_offset = 0;
  // Removed, not kept, when the last holder lets go.
  bool discarded = false;
};

}  // namespace capture_detail

namespace {

// The errno text of a failed write, or none. Each buffer goes to its own
// offset, so writes of one file may run on different pool threads in any order.
std::optional<std::string> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::errno_text(errno);
    }
    if (n == 0) return utils::errno_text(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Once a minute for one cause: a full disk fails every body alike.
void warn_write_failed(std::string_view error) {
  static utils::RepeatNotice notice;
  const auto held = notice.failed(error);
  if (!held) return;
  if (*held == 0) {
    VANTREL_LOG_WARN(helper_log(), "Failed to write body preview to file, skip caching: {}", error);
  } else {
    VANTREL_LOG_WARN(helper_log(), "Failed to write body preview to file, skip caching: {} ({} more since the last line)",
                     error, *held);
  }
}

void warn_create_failed(std::string_view error) {
  VANTREL_LOG_WARN(helper_log(), "Failed to create body cache file: {}", error);
}

constexpr std::string_view kCreateFailed = "Failed to create body file: ";

void release(std::vector<std::uint8_t>& buffer) noexcept { std::vector<std::uint8_t>().swap(buffer); }

}  // namespace

BodyCaptureState start_body_capture(const BodyCaptureSettings& settings, BodyDirection direction,
                                    std::optional<std::uint64_t> declared_length) noexcept {
  BodyCaptureState state;
  state.limit = direction == BodyDirection::Request ? settings.request_body_threshold_bytes
                                                    : settings.response_body_threshold_bytes;
  state.unlimited = settings.capture_full_body_enabled;
  state.payload_only = settings.payload_only;
  state.truncated = !state.unlimited && declared_length && *declared_length > state.limit;
  return state;
}

bool body_capture_truncated(const BodyCaptureState& state, std::optional<std::uint64_t> declared_length,
                            std::uint64_t relayed) noexcept {
  if (state.truncated) return true;
  if (state.unlimited) return false;
  return state.limit < declared_length.value_or(relayed);
}

namespace capture_detail {

SharedFile::~SharedFile() {
  if (discarded) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    return;
  }
  if (!tail.empty()) {
    if (auto failed = open()) {
      warn_create_failed(*failed);
    } else if (auto failed_write = write_at(fd, tail, tail_offset)) {
      warn_write_failed(*failed_write);
    }
  }
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> SharedFile::open() {
  if (fd >= 0) return std::nullopt;
  if (open_error) return open_error;
  // Exclusive: a name is never reused, so an existing file is not ours to
  // truncate. The folder is made only when it is missing, not for every body.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    if (auto made = platform::create_private_dirs(dir); !made) {
      open_error = made.error().text();
      return open_error;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) open_error = utils::errno_text(errno);
  return open_error;
}

}  // namespace capture_detail

BodyCaptureFile::BodyCaptureFile() noexcept = default;

BodyCaptureFile::BodyCaptureFile(int fd) noexcept {
  if (fd >= 0) shared_ = std::make_shared<capture_detail::SharedFile>(fd);
}

BodyCaptureFile::BodyCaptureFile(std::filesystem::path path, std::filesystem::path dir)
    : shared_(std::make_shared<capture_detail::SharedFile>(std::move(path), std::move(dir))) {}

BodyCaptureFile::BodyCaptureFile(BodyCaptureFile&& other) noexcept
    : shared_(std::move(other.shared_)),
      gather_(std::move(other.gather_)),
      spare_(std::move(other.spare_)),
      offset_(other.offset_),
      handed_off_(other.handed_off_),
      in_flight_(std::move(other.in_flight_)),
      pool_(other.pool_),
      error_(std::move(other.error_)) {
  other.in_flight_.reset();
  other.error_.reset();
}

BodyCaptureFile& BodyCaptureFile::operator=(BodyCaptureFile&& other) noexcept {
  if (this != &other) {
    finish_in_background();
    shared_ = std::move(other.shared_);
    gather_ = std::move(other.gather_);
    spare_ = std::move(other.spare_);
    offset_ = other.offset_;
    handed_off_ = other.handed_off_;
    in_flight_ = std::move(other.in_flight_);
    pool_ = other.pool_;
    error_ = std::move(other.error_);
    other.in_flight_.reset();
    other.error_.reset();
  }
  return *this;
}

BodyCaptureFile::~BodyCaptureFile() { finish_in_background(); }

// What is gathered becomes the shared file's tail, written when the last
// holder lets go: the write in flight, if any, or a job of its own, so the
// owner never waits on the disk and the descriptor outlives every write. A
// job the pool drops unrun still writes the tail as it is destroyed.
void BodyCaptureFile::finish_in_background() noexcept {
  if (!shared_) return;
  in_flight_.reset();  // its job keeps the file open; nobody waits for the answer
  const bool tail = !error_ && !gather_.empty();
  if (tail) {
    shared_->tail = std::move(gather_);
    shared_->tail_offset = offset_;
  }
  let_go(tail);
}

void BodyCaptureFile::discard() noexcept {
  if (!shared_) return;
  in_flight_.reset();  // a write still running holds the file; the last holder removes it
  shared_->discarded = true;
  shared_->tail.clear();
  let_go(handed_off_);
}

void BodyCaptureFile::let_go(bool on_pool) noexcept {
  if (on_pool && pool_) {
    try {
      asio::post(*pool_, [file = std::move(shared_)]() mutable { file.reset(); });
    } catch (const std::bad_alloc&) {
      // No memory for the job: the file is finished here as it is released.
    }
  }
  shared_.reset();
  release(gather_);
  release(spare_);
}

utils::Result<void> BodyCaptureFile::failure(ProxyError error, bool not_made) {
  if (!error_) {
    // A file that could not be made is reported by the owner, which knows
    // which body it was for.
    if (!not_made) warn_write_failed(error.text());
    error_ = error;
  }
  release(gather_);
  release(spare_);
  return utils::fail(std::move(error));
}

Awaitable<utils::Result<void>> BodyCaptureFile::wait_in_flight() {
  if (!in_flight_) co_return utils::Result<void>{};
  auto done = co_await in_flight_->recv();
  in_flight_.reset();
  if (!done) co_return failure(ProxyError::io("background task failed"));
  if (done->open_error) co_return failure(ProxyError::internal(fmt::format("{}{}", kCreateFailed, *done->open_error)), true);
  if (done->error) co_return failure(ProxyError::io(std::move(*done->error)));
  spare_ = std::move(done->buffer);
  co_return utils::Result<void>{};
}

// Sends what is gathered to the pool, after the write before it has ended.
// With `make_file`, a file that has taken no bytes yet is made all the same.
Awaitable<utils::Result<void>> BodyCaptureFile::hand_off(bool make_file) {
  auto waited = co_await wait_in_flight();
  if (!waited) co_return waited;
  if (gather_.empty() && !(make_file && !handed_off_)) co_return utils::Result<void>{};
  handed_off_ = true;
  std::vector<std::uint8_t> buffer = std::exchange(gather_, std::move(spare_));
  gather_.clear();
  spare_ = {};
  const std::uint64_t at = std::exchange(offset_, offset_ + buffer.size());
  if (!pool_) {
    // Off the runtime there is no pool to wait for: the caller's thread may block.
    if (auto failed = shared_->open()) {
      co_return failure(ProxyError::internal(fmt::format("{}{}", kCreateFailed, *failed)), true);
    }
    if (auto failed = write_at(shared_->fd, buffer, at)) co_return failure(ProxyError::io(std::move(*failed)));
    buffer.clear();
    spare_ = std::move(buffer);
    co_return utils::Result<void>{};
  }
  auto [tx, rx] = utils::oneshot::channel<capture_detail::WriteDone>();
  in_flight_.emplace(std::move(rx));
  auto job = [file = shared_, buffer = std::move(buffer), at, tx = std::move(tx)]() mutable {
    capture_detail::WriteDone done;
    done.open_error = file->open();
    if (!done.open_error) done.error = write_at(file->fd, buffer, at);
    // Let go before answering: once answered, the owner may close the file at once.
    file.reset();
    buffer.clear();
    done.buffer = std::move(buffer);
    (void)tx.send(std::move(done));
  };
  asio::post(*pool_, std::move(job));
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> BodyCaptureFile::write(std::span<const std::uint8_t> bytes) {
  if (!shared_) co_return utils::fail(utils::errno_error(EBADF));
  if (error_) co_return utils::fail(*error_);
  if (!pool_) {
    if (utils::Runtime* runtime = utils::Runtime::current()) pool_ = runtime->blocking_pool().get_executor();
  }
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kGatherSize - gather_.size());
    if (gather_.capacity() < gather_.size() + n) {
      // Small bodies keep small buffers; big ones reach the full size in a few steps.
      gather_.reserve(std::min(kGatherSize, std::max(gather_.size() + n, 2 * gather_.capacity())));
    }
    gather_.insert(gather_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (gather_.size() == kGatherSize) {
      auto sent = co_await hand_off(false);
      if (!sent) co_return sent;
    }
  }
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> BodyCaptureFile::flush() {
  if (!shared_) co_return utils::fail(utils::errno_error(EBADF));
  if (error_) co_return utils::fail(*error_);
  auto sent = co_await hand_off(true);
  if (!sent) co_return sent;
  auto waited = co_await wait_in_flight();
  if (!waited) co_return waited;
  // A flushed file usually sees no more bytes; its buffers go.
  release(gather_);
  release(spare_);
  co_return utils::Result<void>{};
}

std::optional<std::vector<std::uint8_t>> BodyCaptureFile::take_if_small(std::size_t limit) {
  if (!shared_ || error_ || handed_off_ || gather_.empty() || gather_.size() > limit) return std::nullopt;
  // Nothing reached the pool, so no file was made and no job holds it.
  std::vector<std::uint8_t> bytes = std::move(gather_);
  gather_ = {};
  shared_.reset();
  release(spare_);
  return bytes;
}

Awaitable<SettledCapture> settle_body_capture(BodyCaptureFile& file, std::size_t inline_limit, std::string_view what) {
  SettledCapture settled;
  if (!file.is_open()) co_return settled;
  // Nothing captured is no body to name: no file is made for it.
  if (file.empty()) {
    file.discard();
    co_return settled;
  }
  settled.bytes = file.take_if_small(inline_limit);
  if (settled.bytes) co_return settled;
  auto captured = co_await file.flush();
  if (!captured) {
    if (captured.error().kind() == ProxyError::Kind::Internal) {
      VANTREL_LOG_WARN(helper_log(), "Failed to create {}: {}", what, captured.error().text());
    }
    file.discard();
    co_return settled;
  }
  settled.in_file = true;
  co_return settled;
}

std::vector<std::uint8_t> reported_capture(const std::vector<std::uint8_t>& captured, bool chunk_framed) {
  if (!chunk_framed) return captured;
  auto body = decode_stored_chunked(captured);
  return body ? std::move(*body) : captured;
}

std::string body_capture_file_name(std::string_view uuid, std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}_{}.body", uuid, secs < 0 ? 0 : secs);
}

CreatedBodyFile create_body_capture_file(const std::filesystem::path& dir) {
  std::string name = body_capture_file_name(utils::uuid_v4(), std::chrono::system_clock::now());
  std::filesystem::path path = dir / name;
  return CreatedBodyFile{std::move(name), BodyCaptureFile(std::move(path), dir)};
}

Awaitable<void> capture_body_piece(std::span<const std::uint8_t> piece, BodyCaptureFile* file,
                                   BodyCaptureState* state) {
  if (file == nullptr || !file->is_open()) co_return;
  std::size_t n = piece.size();
  if (state != nullptr) {
    state->seen_bytes += piece.size();
    if (!state->unlimited) {
      if (state->seen_bytes > state->limit) state->truncated = true;
      const std::uint64_t room = state->written_bytes >= state->limit ? 0 : state->limit - state->written_bytes;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    }
  }
  if (n == 0 || file->failed()) co_return;
  // The file logs its first failure itself; a failed file takes nothing more.
  auto written = co_await file->write(piece.first(n));
  if (!written) co_return;
  if (state != nullptr) {
    state->written_bytes += n;
    if (!state->unlimited && n < piece.size()) state->truncated = true;
  }
}

}  // namespace vantrel::protocols::http1
