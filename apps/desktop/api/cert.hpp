// The two certificate commands as the command table calls them: the root
// authority's trust status and its installation into the user's store, both
// through the certificate manager of the shared state's proxy manager.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/results.hpp"
#include "crypto/cert_status.hpp"
#include "proxy_state.hpp"

namespace vantrel::app::api::cert {

// Holds the proxy manager for the time of the status. A manager without a
// root authority reports nothing installed, with an empty fingerprint.
utils::Awaitable<CommandResult<crypto::CertificateStatus>> check_root_ca_status(
    std::shared_ptr<const ProxyState> state, std::optional<crypto::KeychainLevel> keychain_level);

// "Root CA installed successfully", or "Failed to install root CA: " and the
// cause.
utils::Awaitable<CommandResult<std::string>> install_root_ca(std::shared_ptr<const ProxyState> state);

}  // namespace vantrel::app::api::cert
