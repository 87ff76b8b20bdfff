// Whether a TLS connection may be decrypted: only when the user switched
// interception on and the client can trust the forged certificates, that is
// when the root in use is installed. Asked afresh for every connection, so an
// install or removal counts from the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vantrel::crypto {
class CertificateManager;
}  // namespace vantrel::crypto

namespace vantrel::protocols::tls {

enum class MitmSkipReason : std::uint8_t { MitmDisabled, RootCaNotInstalled, RootCaNotTrusted };

// "mitm_disabled", "root_ca_not_installed", "root_ca_not_trusted".
std::string_view as_str(MitmSkipReason reason) noexcept;

struct MitmGateDecision {
  std::optional<MitmSkipReason> skip;  // none: interception may run

  bool allowed() const noexcept { return !skip; }
  friend bool operator==(const MitmGateDecision&, const MitmGateDecision&) = default;
};

// Switched off: MitmDisabled, whatever the root's state. Otherwise the status
// of the root in memory: not installed, then not trusted. Without a manager
// nothing can be trusted: RootCaNotInstalled. Never fails.
boost::asio::awaitable<MitmGateDecision> evaluate_mitm_gate(const crypto::CertificateManager* certificates,
                                                            bool enable_mitm);

}  // namespace vantrel::protocols::tls
