// The instance lock file, ~/.vantrel/vantrel.lock: which process of this
// program listens on which port. One user account runs one listener; a start
// finds the listener another instance already runs, and a stop finds the
// process that holds it. The file lives in the profile folder, not the data
// directory, so every copy of the program finds the same one.
//
// The file is created by linking a complete 0600 temporary file into place, so
// it is never seen half-written. Whoever clears a stale record or puts a new
// one in place holds an flock on the folder meanwhile, so of many processes
// acquiring at once exactly one succeeds. A recorded process counts as a live
// holder only when it runs and is this program; any other record is stale.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dirs.hpp"
#include "utils/error.hpp"

namespace vantrel::platform {

// The record in the file.
struct LockInfo {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  // Whole seconds since the Unix epoch at acquisition.
  std::uint64_t timestamp = 0;
  // What kind of program holds the lock; this program writes "gui".
  std::string process_type;

  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// One per proxy manager, shared by handle. When the last handle goes while the
// lock is held, the lock is released (errors ignored).
struct InstanceLock {
  explicit InstanceLock(std::filesystem::path lock_path) : path(std::move(lock_path)) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::filesystem::path path;
  // True from a successful acquire by this object until it is released.
  std::atomic<bool> held{false};
};

// Creates ~/.vantrel (0700) and returns a lock for vantrel.lock in it, not held;
// the file is not touched. ConfigLoadFailed without a home folder or when the
// folder cannot be made.
utils::Result<std::shared_ptr<InstanceLock>> lock_file_path(const Folders& folders = system_folders());

// The record in the file: ProxyNotRunning when there is no file,
// ConfigLoadFailed when it cannot be read or is not a record.
utils::Result<LockInfo> read_lock_info(const InstanceLock& lock);

// The record of a live holder. An unreadable or malformed file gives none and
// stays; a stale record gives none and its file is deleted.
std::optional<LockInfo> running_instance_lock(const InstanceLock& lock);

// Whether a live holder is recorded with `port` (stale files are deleted as by
// running_instance_lock).
bool running_instance_on_port(const InstanceLock& lock, std::uint16_t port);

// Writes this process's record. ProxyAlreadyRunning when a live holder is
// recorded (this process included); a stale or malformed file is replaced.
utils::Result<void> acquire_instance_lock(InstanceLock& lock, std::uint16_t port, std::string_view process_type);

// Deletes the file when this object holds the lock; otherwise leaves any file
// alone (another process's record stays).
utils::Result<void> release_instance_lock(InstanceLock& lock);

// Deletes the file whoever wrote it (after another instance has ended).
utils::Result<void> force_release_instance_lock(InstanceLock& lock);

}  // namespace vantrel::platform
