// The program's commands: the one table of every command the interface can
// call, and the handler the shell hands each call to.
#pragma once

#include <string_view>
#include <vector>

#include "api/command_call.hpp"

namespace vantrel::app::api {

// True when the call names a command of the table: it has been answered or
// handed to the command's task. False when it does not: the call is released
// unanswered and the shell answers it with command_not_found_text.
bool invoke_handler(CommandCall call);

// The names of the table, in table order.
std::vector<std::string_view> command_names();

// The shell's answer to a name that is not a command.
std::string command_not_found_text(std::string_view name);

}  // namespace vantrel::app::api
