#include "core/client_connections.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "utils/timeout.hpp"

namespace vantrel::core {

ClientConnections::Hold::Hold(Hold&& other) noexcept
    : owner_(std::move(other.owner_)), entry_(other.entry_) {}

ClientConnections::Hold::~Hold() {
  if (owner_) owner_->leave(entry_);
}

ClientConnections::Hold ClientConnections::add(utils::TcpStream& stream, boost::asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  entries_.push_front(Entry{stream.reference(), std::move(executor)});
  if (reading_stopped_) post_stop(entries_.front());
  return Hold(shared_from_this(), entries_.begin());
}

void ClientConnections::leave(std::list<Entry>::iterator entry) {
  std::vector<utils::oneshot::Sender<bool>> woken;
  {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
    if (entries_.empty()) woken.swap(waiters_);
  }
  for (auto& waiter : woken) (void)waiter.send(true);
}

namespace {

// On the connection's own executor, where its stream lives; a stream that has
// closed meanwhile is left alone.
template <class Act>
void post_to(const std::shared_ptr<utils::TcpStreamRef>& ref, const boost::asio::any_io_executor& executor, Act act) {
  boost::asio::post(executor, [ref, act] {
    if (ref->stream != nullptr) act(*ref->stream);
  });
}

}  // namespace

void ClientConnections::post_stop(const Entry& entry) {
  post_to(entry.stream, entry.executor, [](utils::TcpStream& stream) { stream.stop_reading(); });
}

std::size_t ClientConnections::stop_reading() {
  std::lock_guard lock(mutex_);
  reading_stopped_ = true;
  for (const Entry& entry : entries_) post_stop(entry);
  return entries_.size();
}

void ClientConnections::cut() {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    post_to(entry.stream, entry.executor, [](utils::TcpStream& stream) { stream.cut(); });
  }
}

utils::Awaitable<bool> ClientConnections::closed_within(std::chrono::milliseconds limit) {
  auto [tx, rx] = utils::oneshot::channel<bool>();
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) co_return true;
    waiters_.push_back(std::move(tx));
  }
  const auto closed = co_await utils::with_timeout(rx.recv(), limit);
  co_return closed.has_value();
}

std::size_t ClientConnections::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vantrel::core
