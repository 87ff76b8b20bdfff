// The certificate folder, ~/.vantrel/certs: the root's two files and a pair of
// files per intercepted host. Keys are secrets: every file is written 0600
// into the 0700 folder, atomically, the key before its certificate, so a
// certificate on disk always has its key beside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dirs.hpp"
#include "utils/error.hpp"

namespace vantrel::crypto {

// home / ".vantrel" / "certs"; creates nothing. Internal "Could not determine
// home directory" when the home folder is unknown.
utils::Result<std::filesystem::path> cert_dir(const platform::Folders& folders = platform::system_folders());

namespace detail {

// cert_dir, created 0700 (and narrowed to 0700 when it is wider).
// CertificateGenerationFailed "Failed to create cert directory: ..." on failure.
utils::Result<std::filesystem::path> prepare_cert_dir(const platform::Folders& folders);

// Whether the path names something (its metadata can be read).
bool exists(const std::filesystem::path& path);

struct PairFile {
  std::filesystem::path path;
  std::string_view pem;
  std::string_view error_prefix;  // "Failed to write private key: "
};

// Writes the key, then the certificate; CertificateGenerationFailed with the
// file's prefix and the system's text when one fails.
utils::Result<void> write_key_then_cert(const PairFile& key, const PairFile& cert);

// The file's text; CertificateGenerationFailed with the prefix and the
// system's text when it cannot be read.
utils::Result<std::string> read_pem_file(const std::filesystem::path& path, std::string_view error_prefix);

}  // namespace detail

}  // namespace vantrel::crypto
