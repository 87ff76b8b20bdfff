// The bodies of the two certificate commands of the interface, with their
// exact results; the command layer registers them and encodes the replies.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "crypto/manager.hpp"

namespace vantrel::crypto {

// `install_root_ca`: "Root CA installed successfully", or the error text
// "Failed to install root CA: " followed by the error's display text.
boost::asio::awaitable<std::expected<std::string, std::string>> install_root_ca(CertificateManager manager);

// `check_root_ca_status`: the status; never fails.
boost::asio::awaitable<CertificateStatus> check_root_ca_status(CertificateManager manager,
                                                               std::optional<KeychainLevel> keychain_level);

}  // namespace vantrel::crypto
