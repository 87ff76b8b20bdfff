// The client connections a proxy manager's listeners handed to their tasks and
// that are still open. A stop of the listener leaves them running; the exit
// ends them before the records are deleted, so no exchange is answered, and
// recorded, while the deletion runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "utils/oneshot.hpp"
#include "utils/stream.hpp"

namespace vantrel::core {

class ClientConnections : public std::enable_shared_from_this<ClientConnections> {
  struct Entry {
    std::shared_ptr<utils::TcpStreamRef> stream;
    boost::asio::any_io_executor executor;
  };

 public:
  // A connection's place in the registry, for as long as its task runs.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class ClientConnections;
    Hold(std::shared_ptr<ClientConnections> owner, std::list<Entry>::iterator entry)
        : owner_(std::move(owner)), entry_(entry) {}
    std::shared_ptr<ClientConnections> owner_;
    std::list<Entry>::iterator entry_;
  };

  // Registers the client stream of a connection whose task runs on `executor`
  // (the stream is only ever touched there).
  Hold add(utils::TcpStream& stream, boost::asio::any_io_executor executor);

  // Every client's reads end (TcpStream::stop_reading), and so do those of
  // every connection registered from now on: an exchange in progress may
  // still finish, but no further request is read. The number of connections
  // open.
  std::size_t stop_reading();
  // Every connection still open is cut (TcpStream::cut).
  void cut();
  // True once none is open, false when `limit` passed first.
  utils::Awaitable<bool> closed_within(std::chrono::milliseconds limit);

  std::size_t open() const;

 private:
  void leave(std::list<Entry>::iterator entry);
  static void post_stop(const Entry& entry);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  bool reading_stopped_ = false;
  std::vector<utils::oneshot::Sender<bool>> waiters_;
};

}  // namespace vantrel::core
