// One call of the interface as the shell hands it to the command layer: the
// command's name, its arguments, the page it came from and the one answer it
// gets. The shell builds it, the dispatch owns it from then on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxy_state.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::api {

namespace json = utils::json;

// Bytes the page sent as they are, instead of JSON. No command reads them.
using BytesPayload = std::vector<std::uint8_t>;
using Payload = std::variant<json::Value, BytesPayload>;

// How a call ends: the result's compact JSON text, or the error text (plain,
// not yet quoted: each transport writes it its own way). A result that is a
// list of byte values (a body) keeps its bytes instead, `text` left empty:
// a page that takes binary frames gets them as they are, and `json_text()`
// writes the list out for a transport that needs JSON.
struct Answer {
  bool ok = false;
  std::string text;
  std::optional<std::string> bytes;

  static Answer success(std::string json) { return Answer{true, std::move(json), std::nullopt}; }
  static Answer failure(std::string error) { return Answer{false, std::move(error), std::nullopt}; }
  static Answer byte_list(std::string raw) { return Answer{true, {}, std::move(raw)}; }
  // The answer as text: a byte list written out as JSON, else `text`.
  std::string json_text() && {
    if (!bytes) return std::move(text);
    std::string out;
    out.reserve(bytes->size() * 4 + 2);
    out.push_back('[');
    char digits[4];
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if (i > 0) out.push_back(',');
      unsigned v = static_cast<unsigned char>((*bytes)[i]);
      std::size_t n = 0;
      do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      while (n > 0) out.push_back(digits[--n]);
    }
    out.push_back(']');
    return out;
  }
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Delivers the answer to the page that made the call; used once.
using Responder = std::move_only_function<void(Answer)>;

// What the commands may ask of the application shell itself.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The exit clean-up, run once per process: a later call finds it done (or
  // still running) and returns at once.
  virtual boost::asio::awaitable<void> run_exit_cleanup() = 0;
  // Asks the shell to end the program with `code` once it can.
  virtual void request_exit(int code) = 0;
  // Rebuilds the tray icon's menu; the error text when that fails. A shell
  // without a tray icon has nothing to do.
  virtual boost::asio::awaitable<std::expected<void, std::string>> refresh_tray_menu() = 0;
};

// The shell's registry of managed state: the shared ProxyState, registered
// once the core is assembled (commands that take it fail without it), and
// the application's handle.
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
  void set_app(std::shared_ptr<AppHandle> app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }
  std::shared_ptr<AppHandle> app() const {
    std::lock_guard lock(mutex_);
    return app_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProxyState> state_;
  std::shared_ptr<AppHandle> app_;
};

// The page's side of its push channels: its connection to the shell, which
// sends each pushed body to the page with the channel's number.
class PushTarget {
 public:
  virtual ~PushTarget() = default;

  // The executor every push runs on: the page connection's own.
  virtual boost::asio::any_io_executor push_executor() const = 0;
  // On push_executor(). Waits while the page has too many pushes not yet
  // sent, then queues `body` (one JSON value) for `channel`. Fails with an
  // error text once the connection is closed.
  virtual boost::asio::awaitable<std::expected<void, std::string>> push(std::uint32_t channel, std::string body) = 0;
  // From any thread, without waiting: the body is queued on the connection's
  // executor, or dropped when the connection is closed or already has too
  // many pushes waiting.
  virtual void post_push(std::uint32_t channel, std::string body) = 0;
};

// The text of a push into a page whose connection is gone.
inline constexpr std::string_view kPageGoneText = "the page's connection is closed";

// A channel back to the page that made a call, under the number the page gave
// it. It does not keep the connection open: once the page is gone every push
// fails.
class PageChannel {
 public:
  PageChannel() = default;
  PageChannel(std::weak_ptr<PushTarget> target, boost::asio::any_io_executor executor, std::uint32_t id)
      : target_(std::move(target)), executor_(std::move(executor)), id_(id) {}

  std::uint32_t id() const noexcept { return id_; }
  // Where pushes must be made from (the page connection's executor).
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // On executor(); see PushTarget::push.
  boost::asio::awaitable<std::expected<void, std::string>> push(std::string body) const {
    const std::shared_ptr<PushTarget> target = target_.lock();
    if (!target) co_return std::unexpected(std::string(kPageGoneText));
    co_return co_await target->push(id_, std::move(body));
  }

 private:
  std::weak_ptr<PushTarget> target_;
  boost::asio::any_io_executor executor_;
  std::uint32_t id_ = 0;
};

// The page a call comes from, as far as the commands see it.
struct Caller {
  Caller() = default;
  Caller(std::shared_ptr<const ManagedState> m, boost::asio::any_io_executor e,
         std::shared_ptr<PushTarget> page = nullptr)
      : managed(std::move(m)), executor(std::move(e)), pushes(std::move(page)) {}

  // A push channel to this page under the page's number; none when the call
  // came without a connection that can carry pushes (a POST).
  std::optional<PageChannel> channel(std::uint32_t id) const {
    const std::shared_ptr<PushTarget> target = pushes.lock();
    if (!target) return std::nullopt;
    return PageChannel(target, target->push_executor(), id);
  }

  std::shared_ptr<const ManagedState> managed;
  // Where the call's task runs (the runtime thread of the page's connection).
  boost::asio::any_io_executor executor;
  // The page's connection, for push channels; empty for a POST.
  std::weak_ptr<PushTarget> pushes;
};

struct CommandCall {
  std::string command;
  Payload payload;
  Caller caller;
  Responder responder;
};

}  // namespace vantrel::app::api
