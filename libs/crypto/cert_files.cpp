#include "crypto/cert_files.hpp"

#include <sys/stat.h>

#include "platform/private_file.hpp"
#include "platform/text_file.hpp"

namespace vantrel::crypto {

utils::Result<std::filesystem::path> cert_dir(const platform::Folders& folders) {
  auto home = folders.home_dir();
  if (!home) return utils::fail(utils::ProxyError::internal("Could not determine home directory"));
  return *home / ".vantrel" / "certs";
}

namespace detail {

namespace {

utils::ProxyError file_error(std::string_view prefix, const utils::ProxyError& e) {
  return utils::ProxyError::certificate_generation_failed(std::string(prefix) + e.description());
}

}  // namespace

utils::Result<std::filesystem::path> prepare_cert_dir(const platform::Folders& folders) {
  auto dir = cert_dir(folders);
  if (!dir) return dir;
  if (auto made = platform::create_private_dirs(*dir); !made) {
    return utils::fail(file_error("Failed to create cert directory: ", made.error()));
  }
  // A folder left wider by an older version holds keys: keep it to its owner.
  struct stat st{};
  if (::stat(dir->c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(dir->c_str(), st.st_mode & 0700);
  return dir;
}

bool exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

utils::Result<void> write_key_then_cert(const PairFile& key, const PairFile& cert) {
  for (const PairFile* file : {&key, &cert}) {
    if (auto written = platform::write_private_file(file->path, file->pem); !written) {
      return utils::fail(file_error(file->error_prefix, written.error()));
    }
  }
  return {};
}

utils::Result<std::string> read_pem_file(const std::filesystem::path& path, std::string_view error_prefix) {
  auto text = platform::read_text_file(path);
  if (!text) return utils::fail(file_error(error_prefix, text.error()));
  return text;
}

}  // namespace detail

}  // namespace vantrel::crypto
