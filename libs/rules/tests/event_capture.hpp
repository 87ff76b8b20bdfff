// Test helper (for the upstream-side tests): routes every logger into memory, so a test can assert which
// lines a call wrote (and that no line carries a secret).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "utils/log.hpp"

namespace vantrel::upstream_testing {

class EventCapture {
 public:
  // Captures everything at debug level and above while the object lives.
  EventCapture() : sink_(std::make_shared<Sink>()) {
    utils::log::install({sink_}, utils::log::Filter::parse("debug").value());
  }
  ~EventCapture() { utils::log::install({}, utils::log::Filter{}); }
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  // "level|target|message" per event, in order.
  std::vector<std::string> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }
  std::size_t count_containing(std::string_view needle) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
  }
  bool contains(std::string_view needle) const { return count_containing(needle) > 0; }
  std::string joined() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto level = spdlog::level::to_string_view(msg.level);
      lines_.push_back(std::string(level.data(), level.size()) + "|" +
                       std::string(msg.logger_name.data(), msg.logger_name.size()) + "|" +
                       std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vantrel::upstream_testing
