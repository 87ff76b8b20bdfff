#include "api/body_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "utils/io_error.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::app::api::body_export {

namespace {

namespace fs = std::filesystem;

// One path component that names an entry of its folder: a name with a slash
// or a NUL, "." or ".." would land somewhere else.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return utils::errno_text(ec.value());
  }
  return ec.message();
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int copy_all(int from, int to) {
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int err = write_all(to, std::span(chunk.data(), static_cast<std::size_t>(n))); err != 0) return err;
  }
}

// A new file of our own in the folder, created exclusively (never an entry
// that is already there, a link included); its name in `name`.
int create_scratch(int dir_fd, std::string& name, utils::UniqueFd& fd) {
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = fmt::format(".vantrel-export-{:016x}.part", random());
    const int opened = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened >= 0) {
      fd.reset(opened);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Fills a scratch file through `fill`, makes it durable and renames it over
// `name`: an entry of that name (a file, or a link, which is replaced and not
// followed) gives way only to a complete file. The errno of the first
// failure, 0 on success; the scratch file never stays behind.
template <class Fill>
int replace_entry(int dir_fd, const std::string& name, Fill&& fill) {
  std::string scratch;
  utils::UniqueFd fd;
  if (const int err = create_scratch(dir_fd, scratch, fd); err != 0) return err;
  int err = fill(fd.get());
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  fd.reset();
  if (err == 0 && ::renameat(dir_fd, scratch.c_str(), dir_fd, name.c_str()) != 0) err = errno;
  if (err != 0) (void)::unlinkat(dir_fd, scratch.c_str(), 0);
  return err;
}

std::string written_path(std::string_view target_dir, const std::string& name) {
  return utils::utf8_lossy((fs::path(target_dir) / name).string());
}

}  // namespace

std::string body_file_name(std::string_view session_id, core::BodyType type) {
  return fmt::format("{}_{}.body", session_id, type == core::BodyType::Request ? "request" : "response");
}

std::expected<std::string, std::string> export_body(std::string_view session_id, core::BodyType type,
                                                    const core::BodyStorage& body,
                                                    const std::optional<fs::path>& cached_source,
                                                    std::string_view target_dir) {
  static constexpr std::string_view kCreateFailed = "Failed to create target directory: ";
  // A NUL would end the path early at the system call: the folder meant is
  // not the folder named.
  if (target_dir.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kCreateFailed) + "the path contains a NUL byte");
  }
  if (target_dir.empty()) return std::unexpected(std::string(kCreateFailed) + utils::errno_text(ENOENT));
  std::error_code ec;
  fs::create_directories(fs::path(target_dir), ec);
  if (ec) return std::unexpected(std::string(kCreateFailed) + error_code_text(ec));

  const auto open_target = [&]() -> std::expected<utils::UniqueFd, int> {
    utils::UniqueFd dir(::open(std::string(target_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno);
    return dir;
  };

  if (const auto* memory = std::get_if<core::body_storage::Memory>(&body)) {
    static constexpr std::string_view kWriteFailed = "Failed to write body file: ";
    const std::string name = body_file_name(session_id, type);
    if (!plain_name(name)) {
      return std::unexpected(std::string(kWriteFailed) + "the session id cannot name a file in the target directory");
    }
    auto dir = open_target();
    if (!dir) return std::unexpected(std::string(kWriteFailed) + utils::errno_text(dir.error()));
    const int err = replace_entry(dir->get(), name, [&](int fd) { return write_all(fd, memory->bytes); });
    if (err != 0) return std::unexpected(std::string(kWriteFailed) + utils::errno_text(err));
    return written_path(target_dir, name);
  }

  const auto* file = std::get_if<core::body_storage::File>(&body);
  if (file == nullptr) return std::unexpected(std::string("No body data available for export"));

  static constexpr std::string_view kCopyFailed = "Failed to copy body file: ";
  const std::string not_found = "Body file not found: " + utils::utf8_lossy(file->path.string());
  // Only a file inside the body cache is ever read.
  if (!cached_source) return std::unexpected(not_found);
  utils::UniqueFd source(::open(cached_source->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return std::unexpected(not_found);
  struct stat st{};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(not_found);

  std::string name = file->path.filename().string();
  if (!utils::is_valid_utf8(name) || !plain_name(name)) name = body_file_name(session_id, type);
  if (!plain_name(name)) {
    return std::unexpected(std::string(kCopyFailed) + "the session id cannot name a file in the target directory");
  }
  auto dir = open_target();
  if (!dir) return std::unexpected(std::string(kCopyFailed) + utils::errno_text(dir.error()));
  const int err = replace_entry(dir->get(), name, [&](int fd) { return copy_all(source.get(), fd); });
  if (err != 0) return std::unexpected(std::string(kCopyFailed) + utils::errno_text(err));
  return written_path(target_dir, name);
}

}  // namespace vantrel::app::api::body_export
