// The certificate files that launched programs are pointed at: the root
// certificate (made when it is missing) and a bundle of the system's trusted
// roots followed by ours. Variables such as SSL_CERT_FILE replace a program's
// whole trust list, so they name the bundle: the program then trusts the sites
// it trusted before as well as the proxy. Blocks on the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/manager.hpp"
#include "platform/dirs.hpp"

namespace vantrel::app::api::launch {

// Where Debian keeps the system's trusted roots as one PEM file.
inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// home / ".vantrel" / "automatic-setup".
std::filesystem::path setup_dir(const std::filesystem::path& home);
// The bundle, in the setup directory.
std::filesystem::path ca_bundle_path(const std::filesystem::path& home);

// The root certificate file's path; when nothing is there, the files of the
// root that `held` (the running proxy's certificate manager) signs with are
// written first, so a program pointed at the file trusts what the proxy
// presents. Without a manager the root is loaded or made. Error texts:
// "读取证书路径失败: {}", "生成 Root CA 失败: {}", "保存 Root CA 失败: {}" with
// the certificate service's message.
std::expected<std::filesystem::path, std::string> ensure_root_certificate(
    const platform::Folders& folders, std::shared_ptr<const crypto::CertificateManager> held = nullptr);

// Writes `bundle` (0600, whole or not at all): the PEM text of `system_bundle`
// when it can be read (none is no error: the bundle then holds our root
// alone), then the root certificate's. "写入证书包失败: {}" when the root
// cannot be read or the bundle written.
std::expected<void, std::string> write_ca_bundle(const std::filesystem::path& root_cert,
                                                 const std::filesystem::path& bundle,
                                                 const std::filesystem::path& system_bundle = kSystemCaBundle);

}  // namespace vantrel::app::api::launch
