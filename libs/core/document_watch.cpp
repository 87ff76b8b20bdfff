#include "core/document_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::core {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                      IN_DELETE | IN_ATTRIB;
// The folder itself removed or moved: the watch is gone.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

struct EventScan {
  bool concerned = false;  // the file may have changed
  bool gone = false;       // the watch has ended
};

// Not in the coroutine: an inotify_event ends in a flexible array, which a
// coroutine frame cannot hold.
EventScan scan_events(const char* data, std::size_t size, const std::string& watched_name) {
  EventScan scan;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event event;
    std::memcpy(&event, data + at, sizeof event);
    const char* name = data + at + sizeof(inotify_event);
    if (event.mask & IN_Q_OVERFLOW) scan.concerned = true;
    if (event.mask & kFolderGone) scan.gone = true;
    if (event.len > 0 && watched_name == name) scan.concerned = true;
    at += sizeof(inotify_event) + event.len;
  }
  return scan;
}

}  // namespace

std::optional<DocumentWatch> DocumentWatch::open(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::inotify_add_watch(fd, folder.c_str(), kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return DocumentWatch(fd, file.filename().string());
}

DocumentWatch::DocumentWatch(DocumentWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

DocumentWatch::~DocumentWatch() {
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<void> DocumentWatch::run(std::function<void()> on_change) {
  // Nothing of the object is touched after this: it may go while the watch runs.
  const std::string watched_name = std::move(name_);
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, std::exchange(fd_, -1));
  // Room for many events at once; each is a header and a name padded to alignment.
  alignas(std::uint32_t) std::array<char, 16 * (sizeof(inotify_event) + NAME_MAX + 1)> buffer;
  for (;;) {
    auto [ec, n] = co_await descriptor.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const EventScan scan = scan_events(buffer.data(), n, watched_name);
    if (scan.concerned || scan.gone) on_change();
    if (scan.gone) co_return;
  }
}

}  // namespace vantrel::core
