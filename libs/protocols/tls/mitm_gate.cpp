#include "protocols/tls/mitm_gate.hpp"

#include "crypto/manager.hpp"

namespace vantrel::protocols::tls {

std::string_view as_str(MitmSkipReason reason) noexcept {
  switch (reason) {
    case MitmSkipReason::MitmDisabled: return "mitm_disabled";
    case MitmSkipReason::RootCaNotInstalled: return "root_ca_not_installed";
    case MitmSkipReason::RootCaNotTrusted: return "root_ca_not_trusted";
  }
  return "mitm_disabled";
}

boost::asio::awaitable<MitmGateDecision> evaluate_mitm_gate(const crypto::CertificateManager* certificates,
                                                            bool enable_mitm) {
  if (!enable_mitm) co_return MitmGateDecision{MitmSkipReason::MitmDisabled};
  if (certificates == nullptr) co_return MitmGateDecision{MitmSkipReason::RootCaNotInstalled};
  const crypto::CertificateStatus status = co_await certificates->certificate_status(std::nullopt);
  if (!status.installed) co_return MitmGateDecision{MitmSkipReason::RootCaNotInstalled};
  if (!status.trusted) co_return MitmGateDecision{MitmSkipReason::RootCaNotTrusted};
  co_return MitmGateDecision{};
}

}  // namespace vantrel::protocols::tls
