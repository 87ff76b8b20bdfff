// The machinery behind the one declaration of the commands: each entry names
// a command, its body, its parameters in order, its doc text and whether the
// interface also calls it directly (`.direct()`); the table generates the
// dispatch by exact name, the argument extraction and the answer from that,
// and the commands' descriptions (command_description.hpp).
//
//   constexpr CommandTable kCommands{
//       async_command("get_session_detail", &session::get_session_detail, SharedState{},
//                     Required<std::string>{"sessionId", "session_id"})
//           .doc("Get detailed session information by ID"),
//   };
//   static_assert(kCommands.keys_follow_names());
//   kCommands.invoke(std::move(call));  // false: not a command, call released unanswered
//
// A body is a plain function whose parameters are the values of the declared
// parameters, in order; a mismatch fails to compile. A table is a constant
// with static storage: the tasks it starts refer to its entries.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/arguments.hpp"
#include "api/command_call.hpp"
#include "api/results.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app::api {

// How the dispatch runs a command, fixed in the table.
enum class Mode : std::uint8_t {
  Inline,           // on the caller's thread, answered before invoke returns
  TaskWithoutCall,  // a task that keeps only the responder (no parameters at all)
  TaskWithCall,     // a task that owns the whole call and extracts its arguments there
};

template <class R, class... P>
struct AsyncCommand {
  using result_type = R;
  using Body = utils::Awaitable<CommandResult<R>> (*)(ParamValue<P>...);
  static constexpr Mode mode = sizeof...(P) == 0 ? Mode::TaskWithoutCall : Mode::TaskWithCall;

  std::string_view name;
  Body body;
  std::tuple<P...> params;
  // Lines joined by line feeds, without the leading blanks of the described form.
  std::string_view doc_text{};
  // The interface also calls it directly: its result itself, the backend's
  // error text raised (the bindings' `direct` object).
  bool direct_call = false;

  constexpr AsyncCommand doc(std::string_view text) const {
    AsyncCommand c = *this;
    c.doc_text = text;
    return c;
  }
  constexpr AsyncCommand direct() const {
    AsyncCommand c = *this;
    c.direct_call = true;
    return c;
  }
};

template <class R, class... P>
struct InlineCommand {
  using result_type = R;
  using Body = CommandResult<R> (*)(ParamValue<P>...);
  static constexpr Mode mode = Mode::Inline;

  std::string_view name;
  Body body;
  std::tuple<P...> params;
  std::string_view doc_text{};
  bool direct_call = false;

  constexpr InlineCommand doc(std::string_view text) const {
    InlineCommand c = *this;
    c.doc_text = text;
    return c;
  }
  constexpr InlineCommand direct() const {
    InlineCommand c = *this;
    c.direct_call = true;
    return c;
  }
};

template <class R, class... V, class... P>
constexpr auto async_command(std::string_view name, utils::Awaitable<CommandResult<R>> (*body)(V...), P... params) {
  static_assert(sizeof...(V) == sizeof...(P), "the body takes one value per declared parameter");
  static_assert((std::is_same_v<V, ParamValue<P>> && ...), "the body's parameters match the declared ones");
  return AsyncCommand<R, P...>{name, body, std::tuple<P...>{params...}};
}

template <class R, class... V, class... P>
constexpr auto inline_command(std::string_view name, CommandResult<R> (*body)(V...), P... params) {
  static_assert(sizeof...(V) == sizeof...(P), "the body takes one value per declared parameter");
  static_assert((std::is_same_v<V, ParamValue<P>> && ...), "the body's parameters match the declared ones");
  return InlineCommand<R, P...>{name, body, std::tuple<P...>{params...}};
}

namespace detail {

template <class C>
utils::Awaitable<void> run_without_call(typename C::Body body, Responder responder) {
  auto task = body();
  auto result = co_await std::move(task);
  responder(answer_of<typename C::result_type>(std::move(result)));
}

// The entry lives in the table's static storage, which outlives every task.
template <class C>
utils::Awaitable<void> run_with_call(const C& command, CommandCall call) {
  auto values = extract_arguments(command.name, command.params, call);
  if (!values) {
    call.responder(Answer::failure(std::move(values.error())));
    co_return;
  }
  auto task = std::apply(command.body, std::move(*values));
  auto result = co_await std::move(task);
  call.responder(answer_of<typename C::result_type>(std::move(result)));
}

template <class C>
void run(const C& command, CommandCall&& call) {
  if constexpr (C::mode == Mode::Inline) {
    auto values = extract_arguments(command.name, command.params, call);
    Answer answer = values ? answer_of<typename C::result_type>(std::apply(command.body, std::move(*values)))
                           : Answer::failure(std::move(values.error()));
    Responder responder = std::move(call.responder);
    { CommandCall released = std::move(call); }
    responder(std::move(answer));
  } else if constexpr (C::mode == Mode::TaskWithoutCall) {
    const boost::asio::any_io_executor executor = call.caller.executor;
    Responder responder = std::move(call.responder);
    // The payload, even a raw one, is never looked at.
    { CommandCall released = std::move(call); }
    utils::spawn(executor, run_without_call<C>(command.body, std::move(responder)));
  } else {
    const boost::asio::any_io_executor executor = call.caller.executor;
    utils::spawn(executor, run_with_call(command, std::move(call)));
  }
}

}  // namespace detail

template <class... Cs>
class CommandTable {
 public:
  static constexpr std::size_t kSize = sizeof...(Cs);

  constexpr explicit CommandTable(Cs... commands) : commands_(commands...) {
    std::size_t i = 0;
    std::apply([&](const auto&... c) { ((by_name_[i] = {c.name, i}, ++i), ...); }, commands_);
    std::sort(by_name_.begin(), by_name_.end());
  }

  // The dispatch of one call. True when the name is a command: the call has
  // been answered (inline) or handed to its task, which answers it. False
  // when it is not: the call is released unanswered and the shell answers.
  bool invoke(CommandCall call) const {
    const std::optional<std::size_t> index = find(call.command);
    if (!index) return false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == *index ? (detail::run(std::get<I>(commands_), std::move(call)), true) : false) || ...);
    }(std::index_sequence_for<Cs...>{});
    return true;
  }

  // Exact, case-sensitive, whole-name equality.
  constexpr std::optional<std::size_t> find(std::string_view name) const {
    const auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                      [](const auto& entry, std::string_view n) { return entry.first < n; });
    if (it == by_name_.end() || it->first != name) return std::nullopt;
    return it->second;
  }

  constexpr bool names_are_distinct() const {
    return std::adjacent_find(by_name_.begin(), by_name_.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }) == by_name_.end();
  }

  // The names in table order.
  constexpr std::array<std::string_view, kSize> names() const {
    std::array<std::string_view, kSize> out{};
    std::size_t i = 0;
    std::apply([&](const auto&... c) { ((out[i++] = c.name), ...); }, commands_);
    return out;
  }

  // Every payload parameter's key is the camelCase form of its snake_case
  // name (a one-word name is its own key).
  constexpr bool keys_follow_names() const {
    bool ok = true;
    std::apply(
        [&](const auto&... c) {
          (std::apply(
               [&](const auto&... p) {
                 ((ok = ok && key_follows_name(p)), ...);
               },
               c.params),
           ...);
        },
        commands_);
    return ok;
  }

  // The entries in table order, for the descriptions.
  constexpr const std::tuple<Cs...>& entries() const { return commands_; }

  constexpr Mode mode_of(std::size_t index) const {
    Mode out = Mode::TaskWithCall;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (out = Cs::mode, true) : false) || ...);
    }(std::index_sequence_for<Cs...>{});
    return out;
  }

 private:
  template <class P>
  static constexpr bool key_follows_name(const P& param) {
    if constexpr (requires { param.key; param.parameter_name(); }) {
      return is_camel_case_of(param.key, param.parameter_name());
    } else {
      return true;  // not from the payload
    }
  }

  std::tuple<Cs...> commands_;
  std::array<std::pair<std::string_view, std::size_t>, kSize> by_name_{};
};

}  // namespace vantrel::app::api
