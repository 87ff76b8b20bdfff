// Copyable set-up instructions: for programs configured by hand, for phones on
// the same network, for Docker containers, JVMs and Electron applications.
// They only compute text: nothing is started, written or changed. The manual
// and phone texts address the proxy at this computer's LAN address and send
// the device to fetch the root certificate over plain HTTP, so they also give
// the root's SHA-256 fingerprint for the user to compare before trusting it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/launch_result.hpp"
#include "api/launcher_params.hpp"
#include "api/network.hpp"
#include "api/results.hpp"
#include "platform/dirs.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app::api::launch {

// What the manual and phone texts show beside the caller's port.
struct InstructionFacts {
  // This computer's LAN IPv4 address ("127.0.0.1" without one).
  std::string lan_ip;
  // The root certificate's SHA-256 fingerprint ("AB:CD:..."); none when its
  // file cannot be read.
  std::optional<std::string> root_sha256;
};

// The SHA-256 of the DER certificate in `pem`, as 32 upper-case hex pairs
// joined by ':'; none when `pem` holds no certificate.
std::optional<std::string> certificate_sha256_fingerprint(std::string_view pem);

// The facts read from the system: the LAN address from `network`, the
// fingerprint from the root certificate file under `folders`. Blocks on the
// file system.
InstructionFacts instruction_facts(const network::NetworkSource& network = network::system_network(),
                                   const platform::Folders& folders = platform::system_folders());

// The results, pure functions of their arguments.
LaunchResult manual_config_result(const ManualConfigParams& params, const InstructionFacts& facts);
LaunchResult mobile_config_result(const MobileConfigParams& params, const InstructionFacts& facts);
LaunchResult docker_config_result(const DockerParams& params);
LaunchResult jvm_config_result(const JvmParams& params);
LaunchResult electron_config_result(const ElectronParams& params);

// The command bodies.
utils::Awaitable<CommandResult<LaunchResult>> show_manual_config(ManualConfigParams params);
utils::Awaitable<CommandResult<LaunchResult>> show_mobile_config(MobileConfigParams params);
utils::Awaitable<CommandResult<LaunchResult>> launch_docker(DockerParams params);
utils::Awaitable<CommandResult<LaunchResult>> launch_jvm(JvmParams params);
utils::Awaitable<CommandResult<LaunchResult>> launch_electron(ElectronParams params);

}  // namespace vantrel::app::api::launch
