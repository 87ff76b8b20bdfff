#include "utils/admission.hpp"

#include <sys/socket.h>

namespace vantrel::utils {

std::shared_ptr<AdmissionTicket> Admissions::enter(int fd) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  std::shared_ptr<AdmissionTicket> ticket(new AdmissionTicket(shared_from_this(), id, fd));
  waiting_.emplace(id, ticket.get());
  return ticket;
}

bool Admissions::let_oldest_waiting_go() {
  std::lock_guard lock(mutex_);
  while (!waiting_.empty()) {
    AdmissionTicket* oldest = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
    if (oldest->fd_ < 0) continue;
    oldest->let_go_ = true;
    // Under the lock: the socket cannot close (and its number be reused)
    // before this returns.
    ::shutdown(oldest->fd_, SHUT_RDWR);
    return true;
  }
  return false;
}

std::size_t Admissions::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void Admissions::leave(AdmissionTicket& ticket) noexcept {
  std::lock_guard lock(mutex_);
  ticket.fd_ = -1;
  waiting_.erase(ticket.id_);
}

AdmissionTicket::~AdmissionTicket() { table_->leave(*this); }

void AdmissionTicket::engaged() noexcept {
  std::lock_guard lock(table_->mutex_);
  table_->waiting_.erase(id_);
}

void AdmissionTicket::socket_closing() noexcept { table_->leave(*this); }

bool AdmissionTicket::let_go() const noexcept {
  std::lock_guard lock(table_->mutex_);
  return let_go_;
}

}  // namespace vantrel::utils
