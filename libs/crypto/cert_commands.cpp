#include "crypto/cert_commands.hpp"

#include "crypto/blocking_work.hpp"
#include "utils/log.hpp"

namespace vantrel::crypto {

namespace {

const auto& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::cert");
  return logger;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> install_root_ca(CertificateManager manager) {
  VANTREL_LOG_INFO(log(), "install_root_ca command invoked");
  auto job = [manager = std::move(manager)] { return install_root_ca_linux(manager); };
  auto installed = co_await detail::off_io_thread(std::move(job));
  if (!installed) co_return std::unexpected("Failed to install root CA: " + installed.error().to_string());
  co_return std::move(*installed);
}

boost::asio::awaitable<CertificateStatus> check_root_ca_status(CertificateManager manager,
                                                               std::optional<KeychainLevel> keychain_level) {
  VANTREL_LOG_DEBUG(log(), "check_root_ca_status command invoked");
  co_return co_await manager.certificate_status(keychain_level);
}

}  // namespace vantrel::crypto
