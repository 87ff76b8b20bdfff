// The root authority's two files, "root_ca.crt" and "root_ca.key" in the
// certificate folder: loading them at start-up, and making and writing a new
// root when there is none. A root whose files are broken, or only half there,
// is never replaced silently.
#pragma once

#include <filesystem>

#include "crypto/generator.hpp"
#include "platform/dirs.hpp"
#include "utils/error.hpp"

namespace vantrel::crypto {

utils::Result<std::filesystem::path> root_ca_cert_path(const platform::Folders& folders = platform::system_folders());
utils::Result<std::filesystem::path> root_ca_key_path(const platform::Folders& folders = platform::system_folders());

// The root read from its files. CertificateNotFound "Root CA files not found"
// when either is missing; CertificateGenerationFailed "Failed to read
// certificate: ..." / "Failed to read private key: ..." when one cannot be
// read, and "Unusable root CA in <folder>: ..." when the texts are not a
// certificate and its own key.
utils::Result<RootCa> load_root_ca_files(const platform::Folders& folders = platform::system_folders());

// Writes the key, then the certificate. A file already there with other
// content is first kept aside as "<name>.bak" (or "<name>.bak.N").
utils::Result<void> write_root_ca_files(const RootCa& root, const platform::Folders& folders = platform::system_folders());

// The files' root; a new one, written to the files, when both or one of them
// are missing (the survivor is kept aside) or the home folder is unknown.
// Every other failure of the load is returned and nothing is written.
utils::Result<RootCa> load_or_generate_root_ca(const platform::Folders& folders = platform::system_folders());

}  // namespace vantrel::crypto
