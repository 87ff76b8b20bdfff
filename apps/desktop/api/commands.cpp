#include "api/commands.hpp"

#include <fmt/format.h>

#include "api/cert.hpp"
#include "api/command_table.hpp"
#include "api/events.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api {

namespace {

// Every command in the program's order; a command is added, renamed or
// retyped here and nowhere else.
constexpr CommandTable kCommands{
    async_command("check_root_ca_status", &cert::check_root_ca_status, SharedState{},
                  Optional<crypto::KeychainLevel>{"keychainLevel"}),
    async_command("install_root_ca", &cert::install_root_ca, SharedState{}),
    async_command("subscribe_session_events", &events::subscribe_session_events, SharedState{},
                  Channel<core::SessionEvent>{"onEvent"}),
    async_command("subscribe_system_proxy_events", &events::subscribe_system_proxy_events, SharedState{},
                  Channel<platform::SystemProxyStatus>{"onEvent"}),
    async_command("subscribe_breakpoint_events", &events::subscribe_breakpoint_events, SharedState{},
                  Channel<core::breakpoint::BreakpointEvent>{"onEvent"}),
};
static_assert(kCommands.names_are_distinct());

}  // namespace

bool invoke_handler(CommandCall call) { return kCommands.invoke(std::move(call)); }

std::vector<std::string_view> command_names() {
  const auto names = kCommands.names();
  return {names.begin(), names.end()};
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace vantrel::app::api
