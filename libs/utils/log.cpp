#include "utils/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

namespace vantrel::utils::log {
namespace {

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::err},   {"off", Level::off},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_ascii_case(text, name)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `target` covers `name` itself and the module paths below it.
bool covers(std::string_view target, std::string_view name) {
  if (!name.starts_with(target)) return false;
  const std::string_view rest = name.substr(target.size());
  return rest.empty() || rest.starts_with("::");
}

// Events waiting for the writer thread: their fields, with the logger's name
// and the message text copied into one buffer. The writer swaps the whole
// queue with its own empty one, so both keep their capacity and a steady log
// allocates nothing per event.
struct Queue {
  struct Event {
    spdlog::log_clock::time_point time;
    spdlog::source_loc source;  // static texts: __FILE__ and __func__
    spdlog::level::level_enum level;
    std::size_t thread_id;
    std::size_t name_size;
    std::size_t payload_size;
    std::uint64_t order;  // when it was queued, across every queue
  };

  void push(const spdlog::details::log_msg& msg, std::uint64_t order) {
    text.append(msg.logger_name.data(), msg.logger_name.size());
    text.append(msg.payload.data(), msg.payload.size());
    events.push_back(
        Event{msg.time, msg.source, msg.level, msg.thread_id, msg.logger_name.size(), msg.payload.size(), order});
  }

  // Reads the events in order, one at a time, each as a message for the outputs.
  class Reader {
   public:
    explicit Reader(const Queue& queue) : queue_(&queue), at_(queue.text.data()) {}
    bool done() const noexcept { return next_ == queue_->events.size(); }
    std::uint64_t order() const noexcept { return queue_->events[next_].order; }
    template <class F>
    void take(F& f) {
      const Event& e = queue_->events[next_++];
      const spdlog::string_view_t name(at_, e.name_size);
      const spdlog::string_view_t payload(at_ + e.name_size, e.payload_size);
      at_ += e.name_size + e.payload_size;
      spdlog::details::log_msg msg(e.time, e.source, name, e.level, payload);
      msg.thread_id = e.thread_id;
      f(msg);
    }

   private:
    const Queue* queue_;
    const char* at_;
    std::size_t next_ = 0;
  };

  // Keeps the capacity, unless a burst made it large: that is given back.
  void clear() {
    if (events.capacity() > kKeptEvents) {
      std::vector<Event>().swap(events);
    } else {
      events.clear();
    }
    if (text.capacity() > kKeptText) {
      std::string().swap(text);
    } else {
      text.clear();
    }
  }

  static constexpr std::size_t kKeptEvents = 4096;
  static constexpr std::size_t kKeptText = 256 * 1024;
  std::vector<Event> events;
  std::string text;
};

// Calls `f` with the events of every queue in the order they were queued.
// The queues are a heap by their next event's order, so each event costs a
// few comparisons, not one for every thread that logs.
template <class Queues, class F>
void for_each_in_order(const Queues& queues, F f) {
  std::vector<Queue::Reader> readers;
  readers.reserve(std::size(queues));
  for (const auto& q : queues) {
    if (!q.events.empty()) readers.emplace_back(q);
  }
  const auto later = [](const Queue::Reader& a, const Queue::Reader& b) { return a.order() > b.order(); };
  std::make_heap(readers.begin(), readers.end(), later);
  while (!readers.empty()) {
    std::pop_heap(readers.begin(), readers.end(), later);
    readers.back().take(f);
    if (readers.back().done()) {
      readers.pop_back();
    } else {
      std::push_heap(readers.begin(), readers.end(), later);
    }
  }
}

// Forwards every event to the installed outputs. Each logger holds this one
// sink, so installing outputs reaches loggers that exist already.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  using Sinks = std::vector<spdlog::sink_ptr>;

  void log(const spdlog::details::log_msg& msg) override {
    if (background_.load(std::memory_order_acquire)) {
      enqueue(msg);
      return;
    }
    const auto sinks = sinks_.load(std::memory_order_acquire);
    if (!sinks) return;
    deliver(*sinks, msg);
    flush_outputs(*sinks);
  }
  void flush() override {
    if (background_.load(std::memory_order_acquire)) wait_drained();
    const auto sinks = sinks_.load(std::memory_order_acquire);
    if (!sinks) return;
    for (const auto& s : *sinks) s->flush();
  }
  // The outputs carry their own formatters.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void replace(Sinks sinks) {
    sinks_.store(std::make_shared<const Sinks>(std::move(sinks)), std::memory_order_release);
  }

  // From now on events are copied into a bounded queue and written by one
  // thread of their own. A full queue makes the caller wait: no line is lost.
  void start_background(std::size_t capacity) {
    std::lock_guard lock(writer_mutex_);
    if (background_.load(std::memory_order_relaxed)) return;
    capacity_.store(capacity == 0 ? 1 : capacity, std::memory_order_relaxed);
    if (!writer_started_) {
      writer_started_ = true;
      std::thread([this] { run_writer(); }).detach();  // the sink lives as long as the process
    }
    background_.store(true, std::memory_order_release);
  }

  // Back to writing on the caller's thread, once the queue is written out.
  void stop_background() {
    background_.store(false, std::memory_order_release);
    wait_drained();
  }

 private:
  // Every thread that serves traffic logs, many lines a request: one lock for
  // all of them is a line fought over by every core. Each thread queues under
  // the lock of its own shard instead, and the writer puts the shards' events
  // back in the order they were queued.
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::condition_variable room;  // the queues have room
    Queue queue;
  };

  static std::size_t shard_of_this_thread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return index;
  }

  void wait_drained() {
    std::unique_lock lock(writer_mutex_);
    ++flushing_;
    ready_.notify_one();
    drained_.wait(lock, [&] { return queued() == 0 && !writing_; });
    --flushing_;
  }

  static void deliver(const Sinks& sinks, const spdlog::details::log_msg& msg) {
    for (const auto& s : sinks) {
      if (s->should_log(msg.level)) s->log(msg);
    }
  }
  // The outputs may hold lines back until flushed: once per line when writing
  // inline, once per batch in the background, so a busy log costs one write
  // per output for many lines.
  static void flush_outputs(const Sinks& sinks) {
    for (const auto& s : sinks) s->flush();
  }

  void enqueue(const spdlog::details::log_msg& msg) {
    Shard& shard = shards_[shard_of_this_thread()];
    lock_shard(shard.mutex);
    std::unique_lock lock(shard.mutex, std::adopt_lock);
    shard.room.wait(lock, [&] { return queued() < capacity_.load(std::memory_order_relaxed); });
    // Stamped under the shard's lock: with every shard's lock held, the
    // stamps less the events taken are the events in them. The stamp is the
    // only write to a line every thread shares.
    const std::uint64_t order = order_.fetch_add(1);
    shard.queue.push(msg, order);
    const auto waiting = static_cast<std::size_t>(order + 1 - taken_.load());
    lock.unlock();
    // A writer asleep on empty queues is woken by the first event; one that
    // is gathering a batch comes back by itself within kGather, and only the
    // queues filling up call it early. So a steady log costs a wake-up per
    // batch, not one per line.
    if (writer_idle_.load() ? waiting == 1 : waiting == high_water()) {
      std::lock_guard writer(writer_mutex_);
      ready_.notify_one();
    }
  }

  // A thread that finds its shard's lock taken (by the writer, or a thread
  // sharing the shard) tries again for a moment before it sleeps: sleeping and
  // being woken cost far more than the wait.
  static void lock_shard(std::mutex& mutex) {
    for (int i = 0; i < kLockTries; ++i) {
      if (mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex.lock();
  }
  static constexpr int kLockTries = 100;

  std::size_t high_water() const noexcept {
    const std::size_t capacity = capacity_.load(std::memory_order_relaxed);
    return capacity / 2 == 0 ? 1 : capacity / 2;
  }

  // Every shard's events into `batch`, all taken at one moment: a line queued
  // after another, on any thread, is never written before it.
  std::size_t take_all(std::array<Queue, kShards>& batch) {
    for (Shard& s : shards_) s.mutex.lock();
    std::size_t taken = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
      taken += shards_[i].queue.events.size();
      std::swap(batch[i], shards_[i].queue);
    }
    taken_.fetch_add(taken);
    for (Shard& s : shards_) s.mutex.unlock();
    for (Shard& s : shards_) s.room.notify_all();
    return taken;
  }

  void run_writer() {
    std::array<Queue, kShards> batch;
    std::unique_lock lock(writer_mutex_);
    for (;;) {
      if (queued() == 0) {
        writer_idle_.store(true);
        ready_.wait(lock, [&] { return queued() != 0; });
        writer_idle_.store(false);
      }
      writing_ = true;
      lock.unlock();
      const std::size_t taken = take_all(batch);
      if (const auto sinks = sinks_.load(std::memory_order_acquire)) {
        for_each_in_order(batch, [&](const spdlog::details::log_msg& msg) { deliver(*sinks, msg); });
        flush_outputs(*sinks);
      }
      const bool burst = taken > 1;
      for (Queue& q : batch) q.clear();
      lock.lock();
      writing_ = false;
      if (queued() == 0) drained_.notify_all();
      // A line alone goes out at once; in a burst the next lines wait a
      // moment for the ones behind them, so they go out together.
      if (burst && queued() != 0) {
        ready_.wait_for(lock, kGather, [&] { return queued() >= high_water() || flushing_ > 0; });
      }
    }
  }

  // How long the writer lets a burst's lines gather before it writes them.
  static constexpr std::chrono::milliseconds kGather{5};

  std::atomic<std::shared_ptr<const Sinks>> sinks_;
  std::atomic<bool> background_{false};
  std::array<Shard, kShards> shards_;
  // Events in the shards: those stamped less those taken. Taken is read first,
  // so the difference never goes below nought.
  std::size_t queued() const noexcept {
    const std::uint64_t taken = taken_.load();
    return static_cast<std::size_t>(order_.load() - taken);
  }

  // The stamp the next event gets, on a line of its own; the writer's count
  // of the events it took, and the bound, read by every event, beside it.
  alignas(64) std::atomic<std::uint64_t> order_{0};
  alignas(64) std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::size_t> capacity_{1};
  // The writer waits on empty queues (it is not gathering a batch).
  std::atomic<bool> writer_idle_{false};
  std::mutex writer_mutex_;
  std::condition_variable ready_;    // the queues have events
  std::condition_variable drained_;  // everything queued was written
  bool writing_ = false;
  bool writer_started_ = false;
  // Callers waiting in flush(): the writer writes at once.
  int flushing_ = 0;
};

class Registry {
 public:
  static Registry& instance() {
    // Never destroyed: loggers held in statics may log during exit.
    static Registry* registry = new Registry();
    return *registry;
  }

  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lock(mutex_);
    if (auto it = loggers_.find(target); it != loggers_.end()) return it->second;
    auto made = std::make_shared<spdlog::logger>(std::string(target), dispatch_);
    made->set_level(filter_.level_for(target));
    loggers_.emplace(std::string(target), made);
    return made;
  }

  void write_in_background(std::size_t capacity) { dispatch_->start_background(capacity); }
  void write_inline() { dispatch_->stop_background(); }
  void flush() { dispatch_->flush(); }

  void install(std::vector<spdlog::sink_ptr> sinks, Filter filter) {
    std::lock_guard lock(mutex_);
    dispatch_->replace(std::move(sinks));
    filter_ = std::move(filter);
    for (const auto& [name, made] : loggers_) made->set_level(filter_.level_for(name));
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mutex_;
  std::shared_ptr<DispatchSink> dispatch_ = std::make_shared<DispatchSink>();
  Filter filter_;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, Hash, std::equal_to<>> loggers_;
};

// Calls `f` with each comma-separated directive, trimmed, skipping empty ones,
// until it returns false.
template <class F>
void for_each_directive(std::string_view expression, F f) {
  std::size_t start = 0;
  while (start <= expression.size()) {
    std::size_t comma = expression.find(',', start);
    if (comma == std::string_view::npos) comma = expression.size();
    const std::string_view text = trim(expression.substr(start, comma - start));
    start = comma + 1;
    if (!text.empty() && !f(text)) return;
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view expression) {
  Filter filter;
  bool any = false;
  bool valid = true;
  for_each_directive(expression, [&](std::string_view text) {
    any = true;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(text);
      if (!level) return valid = false;
      filter.directives_.push_back({"", *level});
    } else {
      const std::string_view target = trim(text.substr(0, eq));
      const auto level = parse_level(trim(text.substr(eq + 1)));
      if (!level || !valid_target(target)) return valid = false;
      filter.directives_.push_back({std::string(target), *level});
    }
    return true;
  });
  // An empty value would silence every target; it is not taken as a filter.
  if (!valid || !any) return std::nullopt;
  return filter;
}

Filter Filter::parse_lossy(std::string_view expression) {
  Filter filter;
  for_each_directive(expression, [&](std::string_view text) {
    if (auto one = parse(text)) {
      filter.directives_.push_back(std::move(one->directives_.front()));
    } else {
      std::fputs(fmt::format("ignoring `{}`: invalid filter directive\n", text).c_str(), stderr);
    }
    return true;
  });
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !covers(d.target, target)) continue;
    // Longer targets are more specific; among equals the later directive wins.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : Level::off;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) { return Registry::instance().get(target); }

void install(std::vector<spdlog::sink_ptr> sinks, Filter filter) {
  Registry::instance().install(std::move(sinks), std::move(filter));
}

void write_in_background(std::size_t capacity) {
  static std::once_flag registered;
  Registry::instance().write_in_background(capacity);
  std::call_once(registered, [] { std::atexit([] { flush(); }); });
}

void write_inline() { Registry::instance().write_inline(); }

void flush() { Registry::instance().flush(); }

}  // namespace vantrel::utils::log
