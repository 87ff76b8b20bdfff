#include "protocols/engines/http1/body_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/uuid.hpp"

namespace vantrel::protocols::http1 {

using utils::ProxyError;
template <class T>
using Awaitable = boost::asio::awaitable<T>;

namespace {

const std::shared_ptr<spdlog::logger>& helper_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::http1::helper");
  return log;
}

// The errno text of a failed write, or none.
std::optional<std::string> write_fd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::errno_text(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

BodyCaptureState start_body_capture(const BodyCaptureSettings& settings, BodyDirection direction,
                                    std::optional<std::uint64_t> declared_length) noexcept {
  BodyCaptureState state;
  state.limit = direction == BodyDirection::Request ? settings.request_body_threshold_bytes
                                                    : settings.response_body_threshold_bytes;
  state.unlimited = settings.capture_full_body_enabled;
  state.truncated = !state.unlimited && declared_length && *declared_length > state.limit;
  return state;
}

bool body_capture_truncated(const BodyCaptureState& state, std::optional<std::uint64_t> declared_length,
                            std::uint64_t relayed) noexcept {
  if (state.truncated) return true;
  if (state.unlimited) return false;
  return state.limit < declared_length.value_or(relayed);
}

BodyCaptureFile& BodyCaptureFile::operator=(BodyCaptureFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BodyCaptureFile::~BodyCaptureFile() {
  // Closing a regular file that has no pending writes does not wait on the disk.
  if (fd_ >= 0) ::close(fd_);
}

Awaitable<utils::Result<void>> BodyCaptureFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) co_return utils::fail(utils::errno_error(EBADF));
  if (bytes.empty()) co_return utils::Result<void>{};
  // The bytes stay where they are: the caller is suspended until the job is done.
  auto job = [fd = fd_, bytes] { return write_fd(fd, bytes); };
  auto failed = co_await utils::spawn_blocking(std::move(job));
  if (failed) co_return utils::fail(ProxyError::io(std::move(*failed)));
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> BodyCaptureFile::flush() {
  if (fd_ < 0) co_return utils::fail(utils::errno_error(EBADF));
  co_return utils::Result<void>{};
}

std::string body_capture_file_name(std::string_view uuid, std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}_{}.body", uuid, secs < 0 ? 0 : secs);
}

Awaitable<utils::Result<CreatedBodyFile>> create_body_capture_file(std::filesystem::path dir) {
  std::string name = body_capture_file_name(utils::uuid_v4(), std::chrono::system_clock::now());
  struct Opened {
    int fd = -1;
    std::string error;
  };
  auto job = [path = dir / name, dir]() -> Opened {
    if (auto made = platform::create_private_dirs(dir); !made) return {-1, made.error().text()};
    // Exclusive: a name is never reused, so an existing file is not ours to truncate.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {-1, utils::errno_text(errno)};
    return {fd, {}};
  };
  Opened opened;
  try {
    opened = co_await utils::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    opened = {-1, "background task failed"};
  }
  if (opened.fd < 0) co_return utils::fail(ProxyError::internal(fmt::format("Failed to create body file: {}", opened.error)));
  co_return CreatedBodyFile{std::move(name), BodyCaptureFile(opened.fd)};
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
  if (n == 0) co_return;
  auto written = co_await file->write(piece.first(n));
  if (!written) {
    VANTREL_LOG_WARN(helper_log(), "Failed to write body preview to file, skip caching: {}", written.error().text());
    co_return;
  }
  if (state != nullptr) {
    state->written_bytes += n;
    if (!state->unlimited && n < piece.size()) state->truncated = true;
  }
}

}  // namespace vantrel::protocols::http1
