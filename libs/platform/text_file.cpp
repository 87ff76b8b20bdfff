#include "platform/text_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/io_error.hpp"
#include "utils/text.hpp"

namespace vantrel::platform {

utils::Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return utils::fail(utils::errno_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return utils::fail(utils::errno_error(errno));
  if (S_ISDIR(st.st_mode)) return utils::fail(utils::errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return utils::fail(utils::ProxyError::io("not a regular file"));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::fail(utils::errno_error(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!utils::is_valid_utf8(text)) return utils::fail(utils::ProxyError::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace vantrel::platform
