// Tells when a file may have changed on disk, without looking at it: an
// inotify watch on the file's folder reports every write, replacement (an
// editor's save is often a rename over the file), removal and creation of it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vantrel::core {

class DocumentWatch {
 public:
  // None when the folder cannot be watched (no inotify, the watch limit
  // reached, no such folder).
  static std::optional<DocumentWatch> open(const std::filesystem::path& file);

  DocumentWatch(DocumentWatch&& other) noexcept;
  DocumentWatch& operator=(DocumentWatch&&) = delete;
  DocumentWatch(const DocumentWatch&) = delete;
  DocumentWatch& operator=(const DocumentWatch&) = delete;
  ~DocumentWatch();

  // Calls `on_change` for each batch of events that may concern the file
  // (also when the kernel's queue overflowed and events were lost). Returns
  // when the watch ends because the folder went away, or on a read error;
  // runs until cancelled otherwise. Consumes the watch: the object may go
  // once this has started.
  boost::asio::awaitable<void> run(std::function<void()> on_change);

 private:
  DocumentWatch(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

}  // namespace vantrel::core
