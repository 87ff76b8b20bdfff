// How a command's parameters receive their values before its body runs: a
// payload argument from the member under its camelCase key, decoded by the
// record engine, the shared state from the shell, and a push channel back to
// the calling page from the page's channel reference. Each failure is one
// fixed text that answers the call; the body then does not run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "api/command_call.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api {

// Whether `key` is the camelCase form of the snake_case parameter name
// `name`: every "_" dropped and the letter after it upper-cased.
constexpr bool is_camel_case_of(std::string_view key, std::string_view name) {
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  std::size_t k = 0;
  bool raise = false;
  for (const char c : name) {
    if (c == '_') {
      if (raise) return false;  // "__"
      raise = true;
      continue;
    }
    const bool lower = c >= 'a' && c <= 'z';
    if (!lower && !(c >= '0' && c <= '9')) return false;
    const char want = raise && lower ? static_cast<char>(c - 'a' + 'A') : c;
    raise = false;
    if (k == key.size() || key[k] != want) return false;
    ++k;
  }
  return k == key.size();
}

// Parameter kinds, fixed per parameter in the command table. The key is the
// parameter's name in camelCase, written out in the table next to the name;
// a one-word name is its own key and need not be repeated:
//   Required<std::string>{"sessionId", "session_id"}, Required<bool>{"paused"}
template <class T>
struct Required {
  std::string_view key;
  std::string_view name{};

  constexpr std::string_view parameter_name() const { return name.empty() ? key : name; }
};
// A missing member and a JSON null are both absent.
template <class T>
struct Optional {
  std::string_view key;
  std::string_view name{};

  constexpr std::string_view parameter_name() const { return name.empty() ? key : name; }
};
// The shared ProxyState from the shell's managed state; never in the payload.
struct SharedState {};
// The shared ProxyState when the core runs, else null; never fails.
struct StateIfAny {};
// The application's handle, from the shell; never part of the payload.
struct AppHandleParam {};
// A push channel to the calling page, from the channel reference under `key`;
// the body pushes items of type T into it.
template <class T>
struct Channel {
  std::string_view key;
  std::string_view name{};

  constexpr std::string_view parameter_name() const { return name.empty() ? key : name; }
};

// A push channel whose items are T, each pushed as its compact JSON.
template <class T>
class PushChannel {
 public:
  PushChannel() = default;
  explicit PushChannel(PageChannel page) : page_(std::move(page)) {}

  std::uint32_t id() const noexcept { return page_.id(); }
  // Where pushes must be made from.
  const boost::asio::any_io_executor& executor() const noexcept { return page_.executor(); }
  // On executor(): waits while the page is behind, fails once it is gone.
  boost::asio::awaitable<std::expected<void, std::string>> push(const T& item) const {
    // Written into a buffer that keeps its room between pushes, then copied
    // once at its size: a live event of a few KiB would otherwise grow its
    // text through a row of reallocations.
    static thread_local std::string scratch;
    scratch.clear();
    json::append_json(scratch, item);
    return page_.push(std::string(scratch));
  }
  // An item the caller wrote in a form of its own, as compact JSON.
  boost::asio::awaitable<std::expected<void, std::string>> push_json(std::string text) const {
    return page_.push(std::move(text));
  }

 private:
  PageChannel page_;
};

template <class P>
struct ParamTraits;
template <class T>
struct ParamTraits<Required<T>> {
  using value_type = T;
};
template <class T>
struct ParamTraits<Optional<T>> {
  using value_type = std::optional<T>;
};
template <>
struct ParamTraits<SharedState> {
  using value_type = std::shared_ptr<const ProxyState>;
};
template <>
struct ParamTraits<StateIfAny> {
  using value_type = std::shared_ptr<const ProxyState>;
};
template <>
struct ParamTraits<AppHandleParam> {
  using value_type = std::shared_ptr<AppHandle>;
};
template <class T>
struct ParamTraits<Channel<T>> {
  using value_type = PushChannel<T>;
};
template <class P>
using ParamValue = typename ParamTraits<P>::value_type;

// "invalid args `{key}` for command `{command}`: {cause}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_cause(std::string_view command, std::string_view key);
// "command {command} missing required key {key}"
std::string missing_key_cause(std::string_view command, std::string_view key);
// The answer of a command that takes the shared state when none is registered.
std::string state_not_managed_text(std::string_view command);
// The answer of a command that needs the application's handle when the
// shell gave none.
std::string app_not_managed_text(std::string_view command);

// The prefix of the page's channel references: "__CHANNEL__:" and the number.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// "invalid channel value `{text}`, expected a string in the `__CHANNEL__:ID` format"
std::string invalid_channel_text(std::string_view text);
// The answer to a channel argument of a call that came without a connection
// that can carry pushes.
std::string no_push_connection_text(std::string_view command, std::string_view key);
// The channel number of a reference: the prefix, an optional "+", decimal
// digits that fit 32 bits, and nothing after them.
std::optional<std::uint32_t> parse_channel_reference(std::string_view text) noexcept;

// The member of an object payload under exactly `key`; nullptr when there is
// none (a payload that is not an object has no members).
const json::Value* payload_member(const json::Value& payload, std::string_view key);

template <class T>
std::expected<T, std::string> extract_required(std::string_view command, std::string_view key,
                                               const Payload& payload) {
  const auto* value = std::get_if<json::Value>(&payload);
  if (value == nullptr) return std::unexpected(invalid_args_text(key, command, bytes_payload_cause(command, key)));
  const json::Value* member = payload_member(*value, key);
  if (member == nullptr) return std::unexpected(invalid_args_text(key, command, missing_key_cause(command, key)));
  // A null is read like any other value: for a required argument it is a
  // type mismatch, not a missing key.
  T out{};
  if (auto read = json::Codec<T>::read(*member, out, json::ReadCtx{}); !read) {
    return std::unexpected(invalid_args_text(key, command, read.error()));
  }
  return out;
}

template <class T>
std::expected<std::optional<T>, std::string> extract_optional(std::string_view command, std::string_view key,
                                                              const Payload& payload) {
  const auto* value = std::get_if<json::Value>(&payload);
  if (value == nullptr) return std::unexpected(invalid_args_text(key, command, bytes_payload_cause(command, key)));
  const json::Value* member = payload_member(*value, key);
  if (member == nullptr || member->is_null()) return std::optional<T>();
  T out{};
  if (auto read = json::Codec<T>::read(*member, out, json::ReadCtx{}); !read) {
    return std::unexpected(invalid_args_text(key, command, read.error()));
  }
  return std::optional<T>(std::move(out));
}

// Never reads the payload.
std::expected<std::shared_ptr<const ProxyState>, std::string> extract_state(std::string_view command,
                                                                           const Caller& caller);

// The channel reference under `key`, read as required text first (with the
// same texts as any required argument), then made into a channel to the caller.
std::expected<PageChannel, std::string> extract_channel(std::string_view command, std::string_view key,
                                                        const CommandCall& call);

namespace detail {

template <class T>
bool extract_into(std::string_view command, const Required<T>& param, const CommandCall& call, T& out,
                  std::string& error) {
  auto got = extract_required<T>(command, param.key, call.payload);
  if (!got) {
    error = std::move(got.error());
    return false;
  }
  out = std::move(*got);
  return true;
}

template <class T>
bool extract_into(std::string_view command, const Optional<T>& param, const CommandCall& call,
                  std::optional<T>& out, std::string& error) {
  auto got = extract_optional<T>(command, param.key, call.payload);
  if (!got) {
    error = std::move(got.error());
    return false;
  }
  out = std::move(*got);
  return true;
}

inline bool extract_into(std::string_view command, SharedState, const CommandCall& call,
                         std::shared_ptr<const ProxyState>& out, std::string& error) {
  auto got = extract_state(command, call.caller);
  if (!got) {
    error = std::move(got.error());
    return false;
  }
  out = std::move(*got);
  return true;
}

inline bool extract_into(std::string_view, StateIfAny, const CommandCall& call, std::shared_ptr<const ProxyState>& out,
                         std::string&) {
  out = call.caller.managed ? call.caller.managed->state() : nullptr;
  return true;
}

inline bool extract_into(std::string_view command, AppHandleParam, const CommandCall& call, std::shared_ptr<AppHandle>& out,
                         std::string& error) {
  out = call.caller.managed ? call.caller.managed->app() : nullptr;
  if (out) return true;
  error = app_not_managed_text(command);
  return false;
}

template <class T>
bool extract_into(std::string_view command, const Channel<T>& param, const CommandCall& call, PushChannel<T>& out,
                  std::string& error) {
  auto got = extract_channel(command, param.key, call);
  if (!got) {
    error = std::move(got.error());
    return false;
  }
  out = PushChannel<T>(std::move(*got));
  return true;
}

}  // namespace detail

// Every parameter in declaration order; the first failure ends the walk with
// its text, and the parameters after it are not looked at.
template <class... P>
std::expected<std::tuple<ParamValue<P>...>, std::string> extract_arguments(std::string_view command,
                                                                          const std::tuple<P...>& params,
                                                                          const CommandCall& call) {
  std::tuple<ParamValue<P>...> values;
  std::string error;
  const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (detail::extract_into(command, std::get<I>(params), call, std::get<I>(values), error) && ...);
  }(std::index_sequence_for<P...>{});
  if (!complete) return std::unexpected(std::move(error));
  return values;
}

}  // namespace vantrel::app::api
