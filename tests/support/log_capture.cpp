#include "support/log_capture.hpp"

#include <mutex>
#include <spdlog/sinks/base_sink.h>

#include "utils/log.hpp"

namespace vantrel::testing_support {
namespace {

struct Line {
  std::string level;
  std::string target;
  std::string message;
};

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string level(spdlog::level::to_string_view(msg.level).data(), spdlog::level::to_string_view(msg.level).size());
    for (char& c : level) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    lines_.push_back({std::move(level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

}  // namespace

struct LogCapture::State {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
};

LogCapture::LogCapture(std::string_view filter) : state_(std::make_shared<State>()) {
  utils::log::install({state_->sink}, utils::log::Filter::parse_lossy(filter));
}

LogCapture::~LogCapture() { utils::log::install({}, utils::log::Filter{}); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& l : state_->sink->snapshot()) out.push_back(l.level + " " + l.target + ": " + l.message);
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& l : state_->sink->snapshot()) {
    if (l.target == target) out.push_back(l.message);
  }
  return out;
}

bool LogCapture::contains(std::string_view text) const { return count_containing(text) > 0; }

std::size_t LogCapture::count_containing(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string LogCapture::joined() const {
  std::string out;
  for (const auto& l : lines()) out.append(l).append("\n");
  return out;
}

void LogCapture::clear() { state_->sink->clear(); }

}  // namespace vantrel::testing_support
