#include "storage/write_queue.hpp"

#include <array>
#include <string>

#include "storage/db_pool.hpp"

namespace vantrel::storage {

struct WriteQueue::Pending {
  Pending(std::string_view p, WriteJob j) : prefix(p), job(j) {}
  std::string_view prefix;
  WriteJob job;
  Pending* next = nullptr;
  utils::Result<void> result;
  bool done = false;
  bool lead = false;  // the previous leader handed the queue on to this writer
  std::condition_variable wake;
};

namespace {


}  // namespace

utils::Result<void> WriteQueue::run(std::string_view failure_prefix, WriteJob job) {
  Pending own(failure_prefix, job);
  std::unique_lock lock(mutex_);
  (tail_ != nullptr ? tail_->next : head_) = &own;
  tail_ = &own;
  if (leading_) {
    own.wake.wait(lock, [&] { return own.done || own.lead; });
    if (own.done) return std::move(own.result);
  } else {
    leading_ = true;
  }
  lead(own, lock);
  return std::move(own.result);
}

std::size_t WriteQueue::queued() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (Pending* p = head_; p != nullptr; p = p->next) ++n;
  return n;
}

// Runs batches until the leader's own job is done, then hands the queue to the
// oldest waiting writer, so no caller serves others for longer than its batch.
void WriteQueue::lead(Pending& own, std::unique_lock<std::mutex>& lock) {
  std::array<Pending*, kMaxBatch> batch{};
  // Past its own batch the leader, already running, serves a few more: waking
  // another writer to lead costs about as long as a batch does.
  int extra = kExtraBatches;
  while (!own.done || (head_ != nullptr && extra-- > 0)) {
    std::size_t n = 0;
    while (head_ != nullptr && n < kMaxBatch) {
      batch[n++] = head_;
      head_ = head_->next;
    }
    if (head_ == nullptr) tail_ = nullptr;
    lock.unlock();
    run_batch(batch.data(), n);
    lock.lock();
    for (std::size_t i = 0; i < n; ++i) {
      batch[i]->done = true;
      if (batch[i] != &own) batch[i]->wake.notify_one();
    }
  }
  if (head_ != nullptr) {
    head_->lead = true;
    head_->wake.notify_one();
  } else {
    leading_ = false;
  }
}

void WriteQueue::run_batch(Pending** jobs, std::size_t count) {
  auto lease = pool_.get();
  if (!lease) {
    for (std::size_t i = 0; i < count; ++i) {
      jobs[i]->result = utils::fail(prefixed_error("Failed to get DB connection: ", lease.error().text()));
    }
    return;
  }
  Connection& conn = **lease;
  // A lone job runs in autocommit, exactly as it would without the queue.
  if (count == 1) {
    jobs[0]->result = jobs[0]->job(conn);
    return;
  }

  std::size_t first_open = 0;  // the first job of the open transaction
  auto begin = [&](std::size_t from) {
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) {
      for (std::size_t i = from; i < count; ++i) jobs[i]->result = utils::fail(prefixed_error(jobs[i]->prefix, r.error().text()));
      return false;
    }
    first_open = from;
    return true;
  };
  if (!begin(0)) return;
  for (std::size_t i = 0; i < count; ++i) {
    jobs[i]->result = jobs[i]->job(conn);
    if (jobs[i]->result || !conn.autocommit()) continue;
    // The error (a full disk, an I/O error) ended the whole transaction, and
    // with it the jobs before this one that had succeeded.
    const std::string cause = conn.last_error();
    for (std::size_t k = first_open; k < i; ++k) {
      if (jobs[k]->result) jobs[k]->result = utils::fail(prefixed_error(jobs[k]->prefix, cause));
    }
    if (i + 1 < count && !begin(i + 1)) return;
    first_open = i + 1;
  }
  if (conn.autocommit()) return;
  if (auto r = conn.exec("COMMIT"); !r) {
    for (std::size_t k = first_open; k < count; ++k) {
      if (jobs[k]->result) jobs[k]->result = utils::fail(prefixed_error(jobs[k]->prefix, r.error().text()));
    }
    (void)conn.exec("ROLLBACK");
  }
}

}  // namespace vantrel::storage
