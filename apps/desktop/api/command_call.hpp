// One call of the interface as the shell hands it to the command layer: the
// command's name, its arguments, the page it came from and the one answer it
// gets. The shell builds it, the dispatch owns it from then on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proxy_state.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::api {

namespace json = utils::json;

// Bytes the page sent as they are, instead of JSON. No command reads them.
using BytesPayload = std::vector<std::uint8_t>;
using Payload = std::variant<json::Value, BytesPayload>;

// How a call ends: the result's compact JSON text, or the error text (plain,
// not yet quoted: each transport writes it its own way).
struct Answer {
  bool ok = false;
  std::string text;

  static Answer success(std::string json) { return Answer{true, std::move(json)}; }
  static Answer failure(std::string error) { return Answer{false, std::move(error)}; }
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Delivers the answer to the page that made the call; used once.
using Responder = std::move_only_function<void(Answer)>;

// The shell's registry of managed state: the shared ProxyState, registered
// once the core is assembled. Commands that take it fail without it.
class ManagedState {
 public:
  void manage(std::shared_ptr<const ProxyState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  std::shared_ptr<const ProxyState> state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProxyState> state_;
};

// The page a call comes from, as far as the commands see it.
struct Caller {
  std::shared_ptr<const ManagedState> managed;
  // Where the call's task runs (the runtime thread of the page's connection).
  boost::asio::any_io_executor executor;
};

struct CommandCall {
  std::string command;
  Payload payload;
  Caller caller;
  Responder responder;
};

}  // namespace vantrel::app::api
