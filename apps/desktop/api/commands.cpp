#include "api/commands.hpp"

#include <fmt/format.h>

#include "api/cert.hpp"
#include "api/command_description.hpp"
#include "api/command_table.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api {

namespace {

// Every command in the program's order; a command is added, renamed or
// retyped here and nowhere else.
constexpr CommandTable kCommands{
    async_command("check_root_ca_status", &cert::check_root_ca_status, SharedState{},
                  Optional<crypto::KeychainLevel>{"keychainLevel", "keychain_level"})
        .doc("Check whether the root CA is installed and trusted"),
    async_command("install_root_ca", &cert::install_root_ca, SharedState{})
        .doc("Install root CA certificate to system trust store\n"
             "12.8: install_root_ca command for certificate installation"),
};
static_assert(kCommands.names_are_distinct());
static_assert(kCommands.keys_follow_names(), "a payload key is the camelCase form of its parameter name");

}  // namespace

bool invoke_handler(CommandCall call) { return kCommands.invoke(std::move(call)); }

std::vector<std::string_view> command_names() {
  const auto names = kCommands.names();
  return {names.begin(), names.end()};
}

std::vector<CommandDescription> collect_command_specs(TypeRegistry& registry) {
  return describe_commands(kCommands, registry);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace vantrel::app::api
