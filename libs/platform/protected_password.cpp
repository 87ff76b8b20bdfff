#include "platform/protected_password.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "utils/base64.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::platform {

using utils::ProxyError;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

using Fd = utils::UniqueFd;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_platform::protected_password");
  return logger;
}

ProxyError key_error(const std::filesystem::path& file, std::string_view why) {
  return ProxyError::config_load_failed("password key file " + file.string() + ": " + std::string(why));
}

utils::Result<void> read_all(int fd, std::uint8_t* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::fail(utils::errno_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

utils::Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::fail(utils::errno_error(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

utils::Result<std::array<std::uint8_t, kKeySize>> read_key(const std::filesystem::path& file, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return utils::fail(utils::errno_error(errno));
  if (!S_ISREG(st.st_mode)) return utils::fail(key_error(file, "not a regular file"));
  if ((st.st_mode & 077) != 0) return utils::fail(key_error(file, "readable or writable by others (mode must be 0600)"));
  if (st.st_uid != ::geteuid()) return utils::fail(key_error(file, "owned by another user"));
  std::array<std::uint8_t, kKeySize> key{};
  // One byte more than a key tells a longer file apart.
  std::uint8_t buffer[kKeySize + 1];
  std::size_t got = 0;
  if (auto r = read_all(fd, buffer, sizeof buffer, got); !r) return utils::fail(std::move(r.error()));
  if (got != kKeySize) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    return utils::fail(key_error(file, "does not hold a 32-byte key"));
  }
  std::copy(buffer, buffer + kKeySize, key.begin());
  OPENSSL_cleanse(buffer, sizeof buffer);
  return key;
}

// Writes a new random key to `fd`, a file just created for it; the file is
// removed again when that fails.
utils::Result<std::array<std::uint8_t, kKeySize>> write_new_key(const std::filesystem::path& file, int fd) {
  std::array<std::uint8_t, kKeySize> key{};
  utils::Result<void> written;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    written = utils::fail(ProxyError::internal("no random bytes for the password key"));
  } else {
    written = write_all(fd, key.data(), key.size());
    if (written && ::fsync(fd) != 0) written = utils::fail(utils::errno_error(errno));
  }
  if (!written) {
    ::unlink(file.c_str());
    return utils::fail(std::move(written.error()));
  }
  return key;
}

}  // namespace

utils::Result<std::filesystem::path> default_password_key_path(const Folders& folders) {
  auto home = folders.home_dir();
  if (!home) return utils::fail(ProxyError::config_load_failed("the home folder is unknown"));
  return *home / ".vantrel" / "password.key";
}

utils::Result<PasswordProtector> PasswordProtector::open(const std::filesystem::path& key_file) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Fd guard(fd);
      auto key = read_key(key_file, fd);
      if (!key) return utils::fail(std::move(key.error()));
      PasswordProtector protector(*key);
      OPENSSL_cleanse(key->data(), key->size());
      return protector;
    }
    if (errno == ELOOP) return utils::fail(key_error(key_file, "is a symbolic link"));
    if (errno != ENOENT) return utils::fail(utils::errno_error(errno));
    if (key_file.has_parent_path()) {
      if (auto r = create_private_dirs(key_file.parent_path()); !r) return utils::fail(std::move(r.error()));
    }
    // O_EXCL: of two processes starting at once only one writes a key; the other reads it.
    const int created = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0) {
      if (errno == EEXIST) continue;
      return utils::fail(utils::errno_error(errno));
    }
    Fd guard(created);
    auto key = write_new_key(key_file, created);
    if (!key) return utils::fail(std::move(key.error()));
    PasswordProtector protector(*key);
    OPENSSL_cleanse(key->data(), key->size());
    return protector;
  }
  return utils::fail(key_error(key_file, "could not be created"));
}

utils::Result<std::string> PasswordProtector::protect(std::string_view plain) const {
  std::vector<std::uint8_t> sealed(kNonceSize + plain.size() + kTagSize);
  std::uint8_t* nonce = sealed.data();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return utils::fail(ProxyError::internal("no random bytes for a password nonce"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return utils::fail(ProxyError::internal("password encryption failed"));
  return std::string(kProtectedPasswordPrefix) + utils::base64_encode(sealed);
}

utils::Result<std::string> PasswordProtector::unprotect(std::string_view stored) const {
  if (!is_protected(stored)) return std::string(stored);
  auto sealed = utils::base64_decode(stored.substr(kProtectedPasswordPrefix.size()));
  const auto refused = [] {
    return ProxyError::config_load_failed(
        "a protected password cannot be decrypted with this user's key (saved by another user or machine, or "
        "damaged); enter it again");
  };
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return utils::fail(refused());
  const std::size_t body_size = sealed->size() - kNonceSize - kTagSize;
  const std::uint8_t* nonce = sealed->data();
  const std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t tag[kTagSize];
  std::copy(body + body_size, body + body_size + kTagSize, tag);
  std::string plain(body_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                                    static_cast<int>(body_size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return utils::fail(refused());
  }
  return plain;
}

bool PasswordProtector::is_well_formed(std::string_view stored) {
  if (!is_protected(stored)) return false;
  auto sealed = utils::base64_decode(stored.substr(kProtectedPasswordPrefix.size()));
  return sealed && sealed->size() >= kNonceSize + kTagSize;
}

std::string PasswordSecrets::protect(std::string_view plain) const {
  // A stored text that did not open came back from reveal() as it was: keep it.
  if (PasswordProtector::is_well_formed(plain) && !protector_.unprotect(plain)) return std::string(plain);
  auto sealed = protector_.protect(plain);
  if (!sealed) {
    // Never the plain text in its place: the document then holds no password.
    VANTREL_LOG_ERROR(log(), "A proxy password could not be protected ({}); it is not saved", sealed.error().to_string());
    return {};
  }
  return std::move(*sealed);
}

std::string PasswordSecrets::reveal(std::string_view stored) const {
  auto plain = protector_.unprotect(stored);
  if (plain) return std::move(*plain);
  VANTREL_LOG_WARN(log(),
                   "A stored proxy password cannot be decrypted with this user's key (saved by another user or "
                   "machine, or damaged); it is kept as stored. Enter the password again to use it");
  return std::string(stored);
}

}  // namespace vantrel::platform
