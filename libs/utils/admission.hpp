#pragma once
// The open connections of a server that may be let go for a new one. At its
// connection cap a server would otherwise refuse every newcomer while
// connections that never finished a request head (a slow or silent client,
// or many of them) hold every place until their head deadline: instead the
// oldest of those is shut down and the newcomer, who may be a real client,
// is served.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vantrel::utils {

class AdmissionTicket;

class Admissions : public std::enable_shared_from_this<Admissions> {
 public:
  static std::shared_ptr<Admissions> make() { return std::shared_ptr<Admissions>(new Admissions()); }

  // Registers a connection on socket `fd`; it may be let go until its ticket
  // says it finished a request head. The ticket leaves the table when
  // destroyed.
  std::shared_ptr<AdmissionTicket> enter(int fd);
  // Shuts down (both ways) the socket of the oldest connection that has not
  // finished a request head, which then ends on its own. False when there is
  // none.
  bool let_oldest_waiting_go();
  // Connections that have not finished a request head and are not let go.
  std::size_t waiting() const;

 private:
  friend class AdmissionTicket;
  Admissions() = default;
  void leave(AdmissionTicket& ticket) noexcept;

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  // By age: ids grow with each entry.
  std::map<std::uint64_t, AdmissionTicket*> waiting_;
};

class AdmissionTicket {
 public:
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;
  ~AdmissionTicket();

  // The connection finished a request head (or a handshake of the same
  // worth): it is never let go for a newcomer.
  void engaged() noexcept;
  // Called before the socket is closed, so that no later shutdown can reach
  // another socket that reused its descriptor.
  void socket_closing() noexcept;
  // The table let this connection go.
  bool let_go() const noexcept;

 private:
  friend class Admissions;
  AdmissionTicket(std::shared_ptr<Admissions> table, std::uint64_t id, int fd)
      : table_(std::move(table)), id_(id), fd_(fd) {}

  std::shared_ptr<Admissions> table_;
  std::uint64_t id_;
  int fd_;            // guarded by the table's mutex; -1 once closing
  bool let_go_ = false;  // guarded likewise
};

}  // namespace vantrel::utils
