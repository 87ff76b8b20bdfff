// Passwords kept in the configuration document are protected for the current
// user: AES-256-GCM under a 32-byte key that lives in a file only the user can
// read. A protected value is stored as "enc:v1:" followed by the base64 of the
// 12-byte nonce (fresh for every value), the ciphertext and the 16-byte tag.
// A text without that marker is a plain password (a hand-edited document) and
// is taken as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dirs.hpp"
#include "utils/error.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::platform {

inline constexpr std::string_view kProtectedPasswordPrefix = "enc:v1:";

// "password.key" in `.vantrel` under the user's home folder.
utils::Result<std::filesystem::path> default_password_key_path(const Folders& folders = system_folders());

class PasswordProtector {
 public:
  // Reads the key file, or creates it (0600, its folder 0700) with a new random
  // key when it does not exist. A key file that others may read or write, that
  // is not a regular file or that does not hold exactly 32 bytes is refused.
  static utils::Result<PasswordProtector> open(const std::filesystem::path& key_file);

  // The stored form of `plain`.
  utils::Result<std::string> protect(std::string_view plain) const;
  // The plain password of a stored text: unprotected when it carries the
  // marker, else the text itself. A marked value that does not decrypt (another
  // user's or machine's key, a damaged text) is an error that names no secret.
  utils::Result<std::string> unprotect(std::string_view stored) const;

  static bool is_protected(std::string_view stored) noexcept { return stored.starts_with(kProtectedPasswordPrefix); }
  // Marked, and its base64 holds at least a nonce and a tag: a text this
  // program (with some key) wrote.
  static bool is_well_formed(std::string_view stored);

 private:
  explicit PasswordProtector(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  std::array<std::uint8_t, 32> key_;
};

// The stored document's secret protector. A protected password that does not
// open with this user's key (another user's or machine's document, a damaged
// text) is warned about once per read, held in memory as the stored text and
// written back exactly as it was, so it is never lost and never protected twice.
class PasswordSecrets final : public utils::json::SecretProtector {
 public:
  explicit PasswordSecrets(PasswordProtector protector) : protector_(std::move(protector)) {}

  std::string protect(std::string_view plain) const override;
  std::string reveal(std::string_view stored) const override;

 private:
  PasswordProtector protector_;
};

}  // namespace vantrel::platform
