#include "crypto/root_ca.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "crypto/cert_files.hpp"
#include "crypto/tests/crypto_test_support.hpp"
#include "support/log_capture.hpp"

namespace vantrel::crypto {
namespace {

using namespace testing;

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

class RootFiles : public ::testing::Test {
 protected:
  RootFiles() { folders_.home = home_.path(); }
  fs::path certs() const { return home_.path() / ".vantrel" / "certs"; }

  TempDir home_;
  FakeFolders folders_;
};

TEST_F(RootFiles, PathsAreInTheHomeFolderAndNeedIt) {
  EXPECT_EQ(root_ca_cert_path(folders_).value(), certs() / "root_ca.crt");
  EXPECT_EQ(root_ca_key_path(folders_).value(), certs() / "root_ca.key");
  const FakeFolders nowhere;
  for (const auto& result : {root_ca_cert_path(nowhere), root_ca_key_path(nowhere), cert_dir(nowhere)}) {
    EXPECT_EQ(result.error().to_string(), "Internal error: Could not determine home directory");
  }
  EXPECT_EQ(load_or_generate_root_ca(nowhere).error().to_string(), "Internal error: Could not determine home directory");
  EXPECT_EQ(load_root_ca_files(folders_).error().to_string(), "Certificate not found: Root CA files not found");
}

TEST_F(RootFiles, NewRootIsWrittenPrivatelyAndLoadedUnchangedNextTime) {
  testing_support::LogCapture log;
  const auto made = load_or_generate_root_ca(folders_);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(log.contains("Root CA certificate generated successfully")) << log.joined();
  EXPECT_EQ(read_file(certs() / "root_ca.crt"), made->cert_pem);
  EXPECT_EQ(read_file(certs() / "root_ca.key"), made->key_pem);
  EXPECT_EQ(mode_of(certs()), 0700u);
  EXPECT_EQ(mode_of(certs() / "root_ca.key"), 0600u);
  EXPECT_EQ(mode_of(certs() / "root_ca.crt"), 0600u);
  EXPECT_EQ(listing(certs()), (std::vector<std::string>{"root_ca.crt", "root_ca.key"}));

  const ino_t cert_inode = inode_of(certs() / "root_ca.crt");
  log.clear();
  const auto again = load_or_generate_root_ca(folders_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(inode_of(certs() / "root_ca.crt"), cert_inode) << "nothing is written";
  EXPECT_TRUE(log.messages("vantrel_crypto::generator").empty()) << log.joined();
}

TEST_F(RootFiles, AWiderFolderIsNarrowedWhenTheRootIsWritten) {
  fs::create_directories(certs());
  ::chmod(certs().c_str(), 0755);
  ASSERT_TRUE(load_or_generate_root_ca(folders_).has_value());
  EXPECT_EQ(mode_of(certs()), 0700u);
}

TEST_F(RootFiles, AHalfRootIsKeptAsideBeforeANewOneIsMade) {
  for (const std::string survivor : {"root_ca.key", "root_ca.crt"}) {
    fs::remove_all(certs());
    write_file(certs() / survivor, "the old " + survivor);
    write_file(certs() / (survivor + ".bak"), "an older copy");
    testing_support::LogCapture log;
    const auto made = load_or_generate_root_ca(folders_);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(log.contains("Root CA incomplete")) << log.joined();
    EXPECT_EQ(read_file(certs() / (survivor + ".bak.1")), "the old " + survivor);
    EXPECT_EQ(read_file(certs() / (survivor + ".bak")), "an older copy") << "an earlier copy stays";
    EXPECT_TRUE(IssuingRoot::parse(*made).has_value());
    EXPECT_EQ(read_file(certs() / "root_ca.key"), made->key_pem);
    EXPECT_EQ(read_file(certs() / "root_ca.crt"), made->cert_pem);
  }
}

TEST_F(RootFiles, ABrokenPairIsAClearErrorAndStaysAsItWas) {
  const auto root = generate_root_ca().value();
  const auto other = generate_root_ca().value();
  const struct {
    std::string cert;
    std::string key;
    std::string error_end;
  } cases[] = {
      {root.cert_pem, "garbage", "Invalid root CA key: Failed to parse private key PEM: no PEM block found"},
      {root.cert_pem, other.key_pem, "Root CA key does not match its certificate"},
      {"not a certificate", root.key_pem, "Invalid root CA certificate: Failed to parse certificate PEM: no PEM block found"},
  };
  for (const auto& c : cases) {
    fs::remove_all(certs());
    write_file(certs() / "root_ca.crt", c.cert);
    write_file(certs() / "root_ca.key", c.key);
    const auto loaded = load_or_generate_root_ca(folders_);
    ASSERT_FALSE(loaded.has_value()) << c.error_end;
    EXPECT_EQ(loaded.error().to_string(),
              "Certificate generation failed: Unusable root CA in " + certs().string() + ": " + c.error_end);
    EXPECT_EQ(read_file(certs() / "root_ca.crt"), c.cert);
    EXPECT_EQ(read_file(certs() / "root_ca.key"), c.key);
    EXPECT_EQ(listing(certs()), (std::vector<std::string>{"root_ca.crt", "root_ca.key"}));
  }
}

TEST_F(RootFiles, AnUnreadableRootFileIsReturnedNotReplaced) {
  const auto root = generate_root_ca().value();
  write_file(certs() / "root_ca.crt", root.cert_pem);
  fs::create_directories(certs() / "root_ca.key");
  const auto loaded = load_or_generate_root_ca(folders_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(), "Certificate generation failed: Failed to read private key: Is a directory (os error 21)");
  EXPECT_EQ(read_file(certs() / "root_ca.crt"), root.cert_pem);
}

TEST_F(RootFiles, AReadOnlyFolderIsAClearErrorWithNoFileLeft) {
  fs::create_directories(certs());
  ::chmod(certs().c_str(), 0500);
  const int outcome = run_unprivileged({home_.path(), home_.path() / ".vantrel", certs()}, [&] {
    const auto made = load_or_generate_root_ca(folders_);
    if (made) return 1;
    const std::string expected = "Certificate generation failed: Failed to write private key: Permission denied (os error 13)";
    if (made.error().to_string() != expected) {
      fprintf(stderr, "got: %s\n", made.error().to_string().c_str());
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(listing(certs()).empty()) << "no temporary or half-written file";
}

TEST_F(RootFiles, WritingReplacesOnlyAfterKeepingOtherContentAside) {
  const auto first = generate_root_ca().value();
  const auto second = generate_root_ca().value();
  ASSERT_TRUE(write_root_ca_files(first, folders_).has_value());
  ASSERT_TRUE(write_root_ca_files(first, folders_).has_value());
  EXPECT_EQ(listing(certs()), (std::vector<std::string>{"root_ca.crt", "root_ca.key"})) << "same content: nothing aside";
  ASSERT_TRUE(write_root_ca_files(second, folders_).has_value());
  EXPECT_EQ(read_file(certs() / "root_ca.key.bak"), first.key_pem);
  EXPECT_EQ(read_file(certs() / "root_ca.crt.bak"), first.cert_pem);
  EXPECT_EQ(load_root_ca_files(folders_).value(), second);
}

}  // namespace
}  // namespace vantrel::crypto
