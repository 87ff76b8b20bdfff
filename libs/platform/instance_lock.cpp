#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "platform/processes.hpp"
#include "utils/io_error.hpp"
#include "utils/json/errors.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/record.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::platform {

constexpr auto describe(utils::json::Tag<LockInfo>) {
  namespace json = utils::json;
  return json::record<LockInfo>("LockInfo", json::required("pid", &LockInfo::pid),
                                json::required("port", &LockInfo::port),
                                json::required("timestamp", &LockInfo::timestamp),
                                json::required("process_type", &LockInfo::process_type));
}

namespace {

using utils::ProxyError;
namespace json = utils::json;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_platform::instance_lock");
  return logger;
}

using Fd = utils::UniqueFd;

// Finds a key of the record given twice in the top-level object; the parsed
// tree keeps only one of them, so this looks at the text's events.
class DuplicateKeyScan {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::Value::number_integer_t) { return true; }
  bool number_unsigned(json::Value::number_unsigned_t) { return true; }
  bool number_float(json::Value::number_float_t, const json::Value::string_t&) { return true; }
  bool string(json::Value::string_t&) { return true; }
  bool binary(json::Value::binary_t&) { return true; }
  bool start_object(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::Value::string_t& k) {
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (k != kKeys[i]) continue;
      if (seen_[i]) {
        duplicate_ = kKeys[i];
        return false;
      }
      seen_[i] = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::string_view duplicate() const { return duplicate_; }

 private:
  static constexpr std::array<std::string_view, 4> kKeys{"pid", "port", "timestamp", "process_type"};
  int depth_ = 0;
  std::array<bool, 4> seen_{};
  std::string_view duplicate_;
};

utils::Result<LockInfo> parse_lock_info(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return utils::fail(ProxyError::config_load_failed("Failed to parse lock file: " + parsed.error()));
  if (parsed->is_object()) {
    DuplicateKeyScan scan;
    json::Value::sax_parse(text.begin(), text.end(), &scan);
    if (!scan.duplicate().empty()) {
      return utils::fail(
          ProxyError::config_load_failed("Failed to parse lock file: " + json::duplicate_field(scan.duplicate())));
    }
  }
  auto info = json::from_value<LockInfo>(*parsed);
  if (!info) return utils::fail(ProxyError::config_load_failed("Failed to parse lock file: " + info.error()));
  return std::move(*info);
}

// A read of the file, with the file kept open: while it is, its inode number
// cannot be given to a new file, so `st` identifies exactly what was read.
struct LockFileRead {
  utils::Result<LockInfo> info;
  Fd fd;
  struct stat st {};
};

LockFileRead read_lock_file(const std::filesystem::path& path) {
  LockFileRead out{utils::fail(ProxyError::proxy_not_running()), Fd{}, {}};
  out.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (out.fd.get() < 0) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      out.info = utils::fail(ProxyError::config_load_failed("Failed to read lock file: " + utils::errno_text(err)));
    }
    return out;
  }
  if (::fstat(out.fd.get(), &out.st) != 0) {
    out.info = utils::fail(ProxyError::config_load_failed("Failed to read lock file: " + utils::errno_text(errno)));
    return out;
  }
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(out.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.info = utils::fail(ProxyError::config_load_failed("Failed to read lock file: " + utils::errno_text(errno)));
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  out.info = parse_lock_info(text);
  return out;
}

// Every change at the path (a stale record cleared, a new record put in
// place) is made holding an exclusive flock on the lock's folder. Without it a
// look at what stands at the path and the unlink that follows are two steps,
// and another process could put its fresh record there in between and lose it
// to the unlink: then two would think they hold the lock. The flock goes with
// the descriptor, also when its process dies. Where the folder cannot be
// locked (a file system without flock), the changes go ahead unguarded.
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& lock_path)
      : fd_(::open(lock_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) return;
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      VANTREL_LOG_DEBUG(log(), "Lock folder cannot be locked: {}", utils::errno_text(errno));
      fd_.reset();
      return;
    }
  }

 private:
  Fd fd_;
};

// Deletes the file only while it is still the one that was read: another
// process may have replaced a stale lock with its own meanwhile, and that one
// must stay. Failures are ignored. The caller holds the FolderGuard.
void remove_if_unchanged(const std::filesystem::path& path, const LockFileRead& read) {
  if (read.fd.get() < 0) return;
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return;
  if (now.st_dev != read.st.st_dev || now.st_ino != read.st.st_ino) return;
  ::unlink(path.c_str());
}

// A live holder: a running process that is this program. Ids out of range,
// ended processes and other programs' processes are stale records.
bool holder_is_live(const LockInfo& info) { return is_process_alive(info.pid) && is_this_program(info.pid); }

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch records 0 rather than a wrapped number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string lock_text(const LockInfo& info) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, 2);
  json::write(w, info);
  return out;
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ProxyError write_failed(int err) {
  return ProxyError::config_save_failed("Failed to write lock file: " + utils::errno_text(err));
}

// A complete 0600 copy of the record beside the lock path, flushed to disk, so
// that linking it into place publishes the whole record at once.
utils::Result<std::string> write_temp(const std::filesystem::path& path, std::string_view text) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return utils::fail(write_failed(errno));
  int err = write_all(fd.get(), text);
  if (err == 0 && (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0)) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return utils::fail(write_failed(err));
  }
  return temp;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (held.load()) (void)release_instance_lock(*this);
}

utils::Result<std::shared_ptr<InstanceLock>> lock_file_path(const Folders& folders) {
  const auto home = folders.home_dir();
  if (!home || home->empty()) return utils::fail(ProxyError::config_load_failed("Failed to get home directory"));
  const auto dir = *home / ".vantrel";
  if (auto made = create_private_dirs(dir); !made) {
    return utils::fail(ProxyError::config_load_failed("Failed to create lock directory: " + made.error().text()));
  }
  return std::make_shared<InstanceLock>(dir / "vantrel.lock");
}

utils::Result<LockInfo> read_lock_info(const InstanceLock& lock) { return read_lock_file(lock.path).info; }

std::optional<LockInfo> running_instance_lock(const InstanceLock& lock) {
  auto read = read_lock_file(lock.path);
  if (!read.info) return std::nullopt;
  if (holder_is_live(*read.info)) return std::move(*read.info);
  const FolderGuard guard(lock.path);
  remove_if_unchanged(lock.path, read);
  return std::nullopt;
}

bool running_instance_on_port(const InstanceLock& lock, std::uint16_t port) {
  const auto holder = running_instance_lock(lock);
  return holder && holder->port == port;
}

utils::Result<void> acquire_instance_lock(InstanceLock& lock, std::uint16_t port, std::string_view process_type) {
  // Clears what stands at the path: a live holder refuses, a stale record is
  // logged and removed, a malformed file is removed silently.
  const auto clear_path = [&]() -> utils::Result<void> {
    auto read = read_lock_file(lock.path);
    if (read.info) {
      if (holder_is_live(*read.info)) return utils::fail(ProxyError::proxy_already_running());
      VANTREL_LOG_WARN(log(), "Stale lock file found (PID: {}), removing", read.info->pid);
    } else if (read.info.error().kind() == ProxyError::Kind::ProxyNotRunning) {
      return {};
    }
    remove_if_unchanged(lock.path, read);
    return {};
  };
  const FolderGuard guard(lock.path);
  if (auto cleared = clear_path(); !cleared) return cleared;

  const LockInfo info{current_pid(), port, now_seconds(), std::string(process_type)};
  auto temp = write_temp(lock.path, lock_text(info));
  if (!temp) return utils::fail(std::move(temp.error()));

  // link() fails when a file is already there: one that could not be cleared,
  // or one put there by a process that could not lock the folder. Look once
  // more, then try once more.
  utils::Result<void> result;
  if (::link(temp->c_str(), lock.path.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) {
      result = clear_path();
      if (result) err = ::link(temp->c_str(), lock.path.c_str()) == 0 ? 0 : errno;
    }
    if (result && err != 0) result = utils::fail(write_failed(err));
  }
  ::unlink(temp->c_str());
  if (!result) return result;

  lock.held.store(true);
  VANTREL_LOG_INFO(log(), "Acquired instance lock: PID={}, port={}, type={}", info.pid, info.port, info.process_type);
  return {};
}

utils::Result<void> release_instance_lock(InstanceLock& lock) {
  if (!lock.held.exchange(false)) return {};
  if (::unlink(lock.path.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return utils::fail(ProxyError::config_save_failed("Failed to remove lock file: " + utils::errno_text(err)));
  }
  VANTREL_LOG_INFO(log(), "Released instance lock");
  return {};
}

utils::Result<void> force_release_instance_lock(InstanceLock& lock) {
  if (::unlink(lock.path.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return utils::fail(ProxyError::config_save_failed("Failed to remove lock file: " + utils::errno_text(err)));
    }
    lock.held.store(false);
    return {};
  }
  VANTREL_LOG_INFO(log(), "Force released instance lock");
  lock.held.store(false);
  return {};
}

}  // namespace vantrel::platform
