// The program's commands: the one table of every command the interface can
// call, the handler the shell hands each call to, and the commands'
// descriptions for the interface's typed bindings.
#pragma once

#include <string_view>
#include <vector>

#include "api/command_call.hpp"

namespace vantrel::app::api {

struct CommandDescription;  // command_description.hpp
class TypeRegistry;         // type_description.hpp

// True when the call names a command of the table: it has been answered or
// handed to the command's task. False when it does not: the call is released
// unanswered and the shell answers it with command_not_found_text.
bool invoke_handler(CommandCall call);

// The names of the table, in table order.
std::vector<std::string_view> command_names();

// One description per command, in table order; every named type an argument
// or a result refers to is registered in `registry`, once.
std::vector<CommandDescription> collect_command_specs(TypeRegistry& registry);

// The shell's answer to a name that is not a command.
std::string command_not_found_text(std::string_view name);

}  // namespace vantrel::app::api
