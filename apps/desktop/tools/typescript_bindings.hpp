// The interface's typed bindings as a TypeScript module, written from the
// command descriptions and their type registry: one exported type per named
// type and a `commands` object with one asynchronous method per command,
// named in camelCase, that sends the command's name and its arguments under
// their camelCase keys through the interface's `invoke(cmd, args)` and
// answers {status: "ok", data} or {status: "error", error}; a `direct` object
// with the same methods for the commands marked `.direct()`, which resolve to
// the value itself and reject with the backend's error text; and a
// `subscriptions` object naming each command that takes a push channel and
// the key of that channel.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "api/command_description.hpp"
#include "api/type_description.hpp"

namespace vantrel::app::tools {

// The module the interface's transport lives in, relative to the bindings.
inline constexpr std::string_view kTransportModule = "./transport";

// The module text; the same descriptions always give the same bytes. Fails
// when two named types share a name or a reference has no definition.
std::expected<std::string, std::string> typescript_bindings(const std::vector<api::CommandDescription>& commands,
                                                            const api::TypeRegistry& registry);

// `snake_case` as `snakeCase`.
std::string camel_case(std::string_view snake);

}  // namespace vantrel::app::tools
