#include "api/cert.hpp"

#include "crypto/cert_commands.hpp"
#include "crypto/root_ca.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::cert {

namespace {

// The manager's certificate handle; null when the state has no manager or
// the manager has no root authority.
core::SharedCertificateManager certificates_of(const ProxyState& state) {
  if (!state.proxy || !state.proxy->manager) return nullptr;
  return state.proxy->manager->cert_manager();
}

}  // namespace

utils::Awaitable<CommandResult<crypto::CertificateStatus>> check_root_ca_status(
    std::shared_ptr<const ProxyState> state, std::optional<crypto::KeychainLevel> keychain_level) {
  utils::AsyncMutex::Guard hold;
  if (state->proxy) hold = co_await state->proxy->mutex.lock();
  const core::SharedCertificateManager certificates = certificates_of(*state);
  if (!certificates) {
    // No root yet: still where its file goes.
    crypto::CertificateStatus status;
    if (auto path = crypto::root_ca_cert_path()) status.cert_path = path->string();
    co_return status;
  }
  co_return co_await crypto::check_root_ca_status(*certificates, keychain_level);
}

utils::Awaitable<CommandResult<std::string>> install_root_ca(std::shared_ptr<const ProxyState> state) {
  utils::AsyncMutex::Guard hold;
  if (state->proxy) hold = co_await state->proxy->mutex.lock();
  const core::SharedCertificateManager certificates = certificates_of(*state);
  if (!certificates) {
    co_return std::unexpected("Failed to install root CA: " + utils::ProxyError::root_ca_not_initialized().to_string());
  }
  co_return co_await crypto::install_root_ca(*certificates);
}

}  // namespace vantrel::app::api::cert
