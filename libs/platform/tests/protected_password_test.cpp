#include "platform/protected_password.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "platform_test_support.hpp"
#include "support/log_capture.hpp"

namespace vantrel::platform {
namespace {

using testing_support::mode_of;
using testing_support::TempDir;

TEST(ProtectedPasswordTest, KeyFileIsCreatedPrivateAndReused) {
  TempDir tmp;
  const auto key_file = tmp.path() / "new" / "password.key";
  auto first = PasswordProtector::open(key_file);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);

  auto stored = first->protect("s3cret pass");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("enc:v1:"));
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  // A fresh nonce every time: the same password never gives the same text.
  EXPECT_NE(*first->protect("s3cret pass"), *stored);

  // Opening again reads the same key back.
  auto second = PasswordProtector::open(key_file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->unprotect(*stored).value_or("?"), "s3cret pass");
  EXPECT_EQ(second->unprotect(*second->protect("")).value_or("?"), "");
}

TEST(ProtectedPasswordTest, PlainTextsReadAsThemselves) {
  TempDir tmp;
  auto protector = PasswordProtector::open(tmp.path() / "k");
  ASSERT_TRUE(protector);
  for (std::string_view plain : {"hunter2", "", "enc:v2:abc", "ENC:V1:xyz", "enc:v1"}) {
    EXPECT_EQ(protector->unprotect(plain).value_or("?"), plain);
  }
}

TEST(ProtectedPasswordTest, ValuesThatDoNotDecryptAreRefusedClearly) {
  TempDir tmp;
  auto mine = PasswordProtector::open(tmp.path() / "mine");
  auto theirs = PasswordProtector::open(tmp.path() / "theirs");
  ASSERT_TRUE(mine && theirs);
  const std::string stored = *theirs->protect("their secret");
  std::string tampered = *mine->protect("abcdef");
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {stored, tampered, std::string("enc:v1:"), std::string("enc:v1:!!notbase64"),
                                 std::string("enc:v1:AAAA")}) {
    auto r = mine->unprotect(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().to_string().find("cannot be decrypted"), std::string::npos);
    EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos);
  }
}

TEST(ProtectedPasswordTest, UnsafeKeyFilesAreRefused) {
  TempDir tmp;
  const auto good = tmp.path() / "good";
  ASSERT_TRUE(PasswordProtector::open(good));

  const auto wide = tmp.path() / "wide";
  std::filesystem::copy_file(good, wide);
  ::chmod(wide.c_str(), 0644);
  auto r = PasswordProtector::open(wide);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("mode must be 0600"), std::string::npos) << r.error().to_string();

  const auto link = tmp.path() / "link";
  std::filesystem::create_symlink(good, link);
  r = PasswordProtector::open(link);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("symbolic link"), std::string::npos);

  const auto short_key = tmp.path() / "short";
  {
    std::ofstream(short_key) << "too short";
  }
  ::chmod(short_key.c_str(), 0600);
  r = PasswordProtector::open(short_key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("32-byte key"), std::string::npos);

  const auto dir = tmp.path() / "dir";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  EXPECT_FALSE(PasswordProtector::open(dir));
}

TEST(PasswordSecretsTest, StoredPasswordsRoundTripAndPlainOnesPassThrough) {
  TempDir tmp;
  auto protector = PasswordProtector::open(tmp.path() / "k");
  ASSERT_TRUE(protector);
  const PasswordSecrets secrets(*protector);
  for (std::string_view plain : {"s3cret", "", "p\u00e4ss \"quoted\"", "enc:v1:AAAA"}) {
    const std::string stored = secrets.protect(plain);
    EXPECT_TRUE(stored.starts_with("enc:v1:")) << plain;
    EXPECT_NE(stored, plain);
    EXPECT_EQ(secrets.reveal(stored), plain);
  }
  // Hand-written plain passwords (no marker) are the password itself.
  for (std::string_view plain : {"hunter2", "", "ENC:V1:x", "enc:v2:abc"}) EXPECT_EQ(secrets.reveal(plain), plain);
}

TEST(PasswordSecretsTest, AStoredPasswordThatDoesNotOpenIsKeptAsStored) {
  TempDir tmp;
  auto mine = PasswordProtector::open(tmp.path() / "mine");
  auto theirs = PasswordProtector::open(tmp.path() / "theirs");
  ASSERT_TRUE(mine && theirs);
  const PasswordSecrets secrets(*mine);
  const std::string foreign = *theirs->protect("their secret");
  for (const std::string& stored : {foreign, std::string("enc:v1:!!notbase64")}) {
    vantrel::testing_support::LogCapture logs;
    const std::string held = secrets.reveal(stored);
    EXPECT_EQ(held, stored);
    // One clear warning that shows neither the secret nor the stored text.
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << logs.joined();
    EXPECT_TRUE(lines[0].starts_with("WARNING vantrel_platform::protected_password: A stored proxy password cannot be "
                                     "decrypted"))
        << lines[0];
    EXPECT_EQ(lines[0].find(stored), std::string::npos);
    EXPECT_EQ(lines[0].find("their secret"), std::string::npos);
  }
  // Written back, a well-formed foreign value is kept exactly: never protected
  // twice, never lost; it still opens with the other key.
  EXPECT_EQ(secrets.protect(foreign), foreign);
  EXPECT_EQ(theirs->unprotect(secrets.protect(secrets.reveal(foreign))).value_or("?"), "their secret");
  // A marked text too short or not base64 is no protected value of ours: it is
  // protected like any other text and reads back as itself.
  const std::string odd = "enc:v1:!!notbase64";
  EXPECT_NE(secrets.protect(odd), odd);
  EXPECT_EQ(secrets.reveal(secrets.protect(odd)), odd);
}

}  // namespace
}  // namespace vantrel::platform
