#pragma once
// Captures what the program logs while it lives: every target at trace level
// (or the given filter) goes into memory, one "LEVEL target: message" line per
// event. Logging is process-wide; tests that use this run one at a time.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each "LEVEL target: message" (level in upper case).
  std::vector<std::string> lines() const;
  // The messages alone (without level and target) of one target.
  std::vector<std::string> messages(std::string_view target) const;
  // Whether any line contains `text`, and how many do.
  bool contains(std::string_view text) const;
  std::size_t count_containing(std::string_view text) const;
  // Every line, each ended by a line feed: for failure messages.
  std::string joined() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::testing_support
