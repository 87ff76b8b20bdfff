#include "api/ca_bundle.hpp"

#include "crypto/root_ca.hpp"
#include "platform/private_file.hpp"
#include "platform/text_file.hpp"

namespace vantrel::app::api::launch {

namespace fs = std::filesystem;

fs::path setup_dir(const fs::path& home) { return home / ".vantrel" / "automatic-setup"; }

fs::path ca_bundle_path(const fs::path& home) { return setup_dir(home) / "vantrel-ca-bundle.pem"; }

std::expected<fs::path, std::string> ensure_root_certificate(const platform::Folders& folders,
                                                             std::shared_ptr<const crypto::CertificateManager> held) {
  auto cert_path = crypto::root_ca_cert_path(folders);
  if (!cert_path) return std::unexpected("读取证书路径失败: " + cert_path.error().to_string());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*cert_path, ec))) return std::move(*cert_path);
  if (held) {
    // The proxy signs with the root it holds: a new one would match nothing
    // it presents, and no trust already given after the next start.
    if (auto written = crypto::write_root_ca_files(held->root_ca(), folders); !written) {
      return std::unexpected("保存 Root CA 失败: " + written.error().to_string());
    }
    return std::move(*cert_path);
  }
  auto root = crypto::load_or_generate_root_ca(folders);
  if (!root) return std::unexpected("生成 Root CA 失败: " + root.error().to_string());
  // A root made just now is already on disk; one loaded while its
  // certificate file was missing is not.
  if (!fs::exists(fs::symlink_status(*cert_path, ec))) {
    if (auto written = crypto::write_root_ca_files(*root, folders); !written) {
      return std::unexpected("保存 Root CA 失败: " + written.error().to_string());
    }
  }
  return std::move(*cert_path);
}

std::expected<void, std::string> write_ca_bundle(const fs::path& root_cert, const fs::path& bundle,
                                                 const fs::path& system_bundle) {
  auto root = platform::read_text_file(root_cert);
  if (!root) return std::unexpected("写入证书包失败: " + root.error().description());
  std::string text;
  // The system's list is optional: without it our root still serves the proxy.
  if (auto system = platform::read_text_file(system_bundle); system) {
    text = std::move(*system);
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
  }
  text += *root;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  if (auto written = platform::write_private_file(bundle, text); !written) {
    return std::unexpected("写入证书包失败: " + written.error().description());
  }
  return {};
}

}  // namespace vantrel::app::api::launch
