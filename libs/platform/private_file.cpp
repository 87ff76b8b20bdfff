#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dirs.hpp"
#include "utils/io_error.hpp"

namespace vantrel::platform {

namespace {

utils::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::fail(utils::errno_error(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The rename is only durable once the folder's entry is on disk too.
void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

utils::Result<void> write_private_file(const std::filesystem::path& path, std::string_view content,
                                       struct stat* written_status) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    if (auto r = create_private_dirs(dir); !r) return r;
  }
  // mkstemp creates the file 0600 with O_EXCL, in the target's folder so that
  // the rename stays on one file system.
  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return utils::fail(utils::errno_error(errno));
  auto written = write_all(fd, content);
  if (written && ::fchmod(fd, 0600) != 0) written = utils::fail(utils::errno_error(errno));
  if (written && ::fsync(fd) != 0) written = utils::fail(utils::errno_error(errno));
  // The rename keeps the inode, size and modification time.
  if (written && written_status && ::fstat(fd, written_status) != 0) written = utils::fail(utils::errno_error(errno));
  if (::close(fd) != 0 && written) written = utils::fail(utils::errno_error(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = utils::fail(utils::errno_error(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_dir(dir);
  return {};
}

}  // namespace vantrel::platform
