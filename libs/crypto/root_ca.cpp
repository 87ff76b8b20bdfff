#include "crypto/root_ca.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "crypto/cert_files.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"

namespace vantrel::crypto {

namespace {

const auto& log() {
  static const auto logger = utils::log::logger("vantrel_crypto::generator");
  return logger;
}

constexpr const char* kCertName = "root_ca.crt";
constexpr const char* kKeyName = "root_ca.key";

// Renames `path` to the first free "<path>.bak", "<path>.bak.1", ... without
// ever replacing an earlier copy.
utils::Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path target = path;
    target += n == 0 ? std::string(".bak") : ".bak." + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return utils::fail(utils::errno_error(errno));
  }
  return utils::fail(utils::errno_error(EEXIST));
}

// Keeps an existing file with other content than `pem` aside.
utils::Result<void> keep_other_content_aside(const std::filesystem::path& path, std::string_view pem,
                                             std::string_view error_prefix) {
  if (!detail::exists(path)) return {};
  if (auto text = detail::read_pem_file(path, error_prefix); text && *text == pem) return {};
  auto kept = keep_aside(path);
  if (!kept) {
    return utils::fail(utils::ProxyError::certificate_generation_failed(std::string(error_prefix) +
                                                                        kept.error().description()));
  }
  VANTREL_LOG_WARN(log(), "[CERT] {} belongs to another root; kept as {}", path.string(), kept->string());
  return {};
}

}  // namespace

utils::Result<std::filesystem::path> root_ca_cert_path(const platform::Folders& folders) {
  auto dir = cert_dir(folders);
  if (!dir) return dir;
  return *dir / kCertName;
}

utils::Result<std::filesystem::path> root_ca_key_path(const platform::Folders& folders) {
  auto dir = cert_dir(folders);
  if (!dir) return dir;
  return *dir / kKeyName;
}

utils::Result<RootCa> load_root_ca_files(const platform::Folders& folders) {
  auto dir = cert_dir(folders);
  if (!dir) return utils::fail(std::move(dir.error()));
  const auto cert_path = *dir / kCertName;
  const auto key_path = *dir / kKeyName;
  if (!detail::exists(cert_path) || !detail::exists(key_path)) {
    return utils::fail(utils::ProxyError::certificate_not_found("Root CA files not found"));
  }
  auto cert = detail::read_pem_file(cert_path, "Failed to read certificate: ");
  if (!cert) return utils::fail(std::move(cert.error()));
  auto key = detail::read_pem_file(key_path, "Failed to read private key: ");
  if (!key) return utils::fail(std::move(key.error()));
  RootCa root{std::move(*cert), std::move(*key)};
  // Signing with a broken or mismatched pair would fail on every connection;
  // say so once, at start-up, and leave the files for the user to look at.
  if (auto parsed = IssuingRoot::parse(root); !parsed) {
    return utils::fail(utils::ProxyError::certificate_generation_failed(
        fmt::format("Unusable root CA in {}: {}", dir->string(), parsed.error().text())));
  }
  return root;
}

utils::Result<void> write_root_ca_files(const RootCa& root, const platform::Folders& folders) {
  auto dir = detail::prepare_cert_dir(folders);
  if (!dir) return utils::fail(std::move(dir.error()));
  const detail::PairFile key{*dir / kKeyName, root.key_pem, "Failed to write private key: "};
  const detail::PairFile cert{*dir / kCertName, root.cert_pem, "Failed to write certificate: "};
  for (const auto* file : {&key, &cert}) {
    if (auto kept = keep_other_content_aside(file->path, file->pem, file->error_prefix); !kept) return kept;
  }
  return detail::write_key_then_cert(key, cert);
}

utils::Result<RootCa> load_or_generate_root_ca(const platform::Folders& folders) {
  auto loaded = load_root_ca_files(folders);
  if (loaded) return loaded;
  const auto kind = loaded.error().kind();
  if (kind != utils::ProxyError::Kind::CertificateNotFound && kind != utils::ProxyError::Kind::Internal) {
    return loaded;
  }
  if (kind == utils::ProxyError::Kind::CertificateNotFound) {
    const auto dir = *cert_dir(folders);
    const bool cert_there = detail::exists(dir / kCertName);
    const bool key_there = detail::exists(dir / kKeyName);
    if (cert_there != key_there) {
      VANTREL_LOG_WARN(log(), "[CERT] Root CA incomplete: {} is missing beside {}; a new root is made",
                       (dir / (cert_there ? kKeyName : kCertName)).string(),
                       (dir / (cert_there ? kCertName : kKeyName)).string());
    }
  }
  auto root = generate_root_ca();
  if (!root) return root;
  if (auto written = write_root_ca_files(*root, folders); !written) return utils::fail(std::move(written.error()));
  return root;
}

}  // namespace vantrel::crypto
