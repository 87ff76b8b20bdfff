// The description of each command of a table, made from the same entries the
// dispatch is generated from: name, mode, doc text, the direct-call mark, the
// payload parameters with their types, and the result. Nothing here runs on a call.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/arguments.hpp"
#include "api/command_table.hpp"
#include "api/type_description.hpp"
#include "api/wire_types.hpp"

namespace vantrel::app::api {

struct CommandArgument {
  std::string name;  // the declared snake_case name; it arrives under its camelCase key
  TypeDescription type;
  friend bool operator==(const CommandArgument&, const CommandArgument&) = default;
};

struct CommandResultDescription {
  TypeDescription value;
  TypeDescription error;  // text for every command
  friend bool operator==(const CommandResultDescription&, const CommandResultDescription&) = default;
};

struct CommandDescription {
  std::string name;
  bool asynchronous = true;
  std::string doc;  // described form: each non-empty line begins with one blank
  std::optional<std::string> deprecation;
  std::vector<CommandArgument> arguments;  // payload parameters only, in order
  CommandResultDescription result;
  bool no_result = false;
  bool direct = false;  // marked `.direct()`: the bindings also write it into `direct`
};

// How a parameter kind appears among a command's arguments. A payload kind
// has `static TypeDescription describe(TypeRegistry&)` and a parameter_name();
// a kind that never comes from the payload has `in_payload = false` and is not
// listed.
template <class P>
struct ParamDescription;

template <class T>
struct ParamDescription<Required<T>> {
  static TypeDescription describe(TypeRegistry& registry) { return describe_type<T>(registry); }
};
template <class T>
struct ParamDescription<Optional<T>> {
  static TypeDescription describe(TypeRegistry& registry) {
    return TypeDescription::nullable(describe_type<T>(registry));
  }
};
template <class T>
struct ParamDescription<Channel<T>> {
  static TypeDescription describe(TypeRegistry& registry) { return push_channel(describe_type<T>(registry)); }
};
template <>
struct ParamDescription<SharedState> {
  static constexpr bool in_payload = false;
};
template <>
struct ParamDescription<StateIfAny> {
  static constexpr bool in_payload = false;
};
template <>
struct ParamDescription<AppHandleParam> {
  static constexpr bool in_payload = false;
};

namespace detail {

template <class P>
void describe_param(const P& param, TypeRegistry& registry, std::vector<CommandArgument>& out) {
  using D = ParamDescription<P>;
  if constexpr (requires { D::in_payload; }) {
    static_assert(!D::in_payload);
  } else {
    out.push_back(CommandArgument{std::string(param.parameter_name()), D::describe(registry)});
  }
}

template <class C>
CommandDescription describe_command(const C& command, TypeRegistry& registry) {
  CommandDescription d;
  d.name = std::string(command.name);
  d.asynchronous = C::mode != Mode::Inline;
  d.doc = doc_comment(command.doc_text);
  d.direct = command.direct_call;
  std::apply([&](const auto&... p) { (describe_param(p, registry, d.arguments), ...); }, command.params);
  d.result = CommandResultDescription{describe_type<typename C::result_type>(registry), TypeDescription::text()};
  return d;
}

}  // namespace detail

// One description per command in table order; every named type an argument
// or a result refers to is registered in `registry`.
template <class... Cs>
std::vector<CommandDescription> describe_commands(const CommandTable<Cs...>& table, TypeRegistry& registry) {
  std::vector<CommandDescription> out;
  out.reserve(sizeof...(Cs));
  std::apply([&](const auto&... c) { (out.push_back(detail::describe_command(c, registry)), ...); }, table.entries());
  return out;
}

}  // namespace vantrel::app::api
