#include "platform/trust_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/async_test.hpp"

#include "platform/tests/platform_test_support.hpp"
#include "support/fake_trust_store.hpp"
#include "support/test_ca.hpp"

namespace vantrel::platform {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using vantrel::testing_support::thumbprint_of;
namespace fs = std::filesystem;

// The database file may keep its size and time stamp across one quick change.
bool eventually_false(const std::function<bool()>& holds) {
  for (int i = 0; i < 50; ++i) {
    if (!holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string hex(const Thumbprint& t) {
  std::string out;
  for (auto b : t) out += fmt::format("{:02X}", b);
  return out;
}

class LinuxStore : public ::testing::Test {
 protected:
  LinuxTrustStoreOptions options() const {
    return {dir_.path() / "trust", dir_.path() / "nssdb", std::nullopt, dir_.path() / "bundle.pem"};
  }
  // A stand-in for certutil: records each argv, one argument a line and
  // "--" after each call, makes the database on -N, lists the file
  // `listing` on -L and prints `pem.<nickname>` on -L -n (failing without
  // it), and exits with the status in `status` (0 when the file is absent).
  fs::path fake_certutil() const {
    const auto script = dir_.path() / "bin" / "certutil";
    const std::string at = dir_.path().string();
    write_file(script, "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir_.path() / "calls").string() + "'; done\n"
                       "echo -- >> '" + (dir_.path() / "calls").string() + "'\n"
                       "if [ \"$1\" = -N ]; then touch \"${3#sql:}/cert9.db\"; fi\n"
                       "if [ \"$1\" = -L ] && [ $# = 3 ] && [ -f '" + at + "/listing' ]; then cat '" + at + "/listing'; fi\n"
                       "if [ \"$1\" = -L ] && [ \"$4\" = -n ]; then cat \"" + at + "/pem.$5\" 2>/dev/null || exit 255; fi\n"
                       "if [ -f '" + (dir_.path() / "status").string() + "' ]; then\n"
                       "  echo 'SEC_ERROR_BAD_DATABASE: bad' >&2; exit $(cat '" + (dir_.path() / "status").string() + "')\n"
                       "fi\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  std::string calls() const { return read_file(dir_.path() / "calls"); }

  TempDir dir_;
  test::TestCa ca_{"user root"};
  test::TestCa other_{"other root"};
};

TEST_F(LinuxStore, TheUserFolderHoldsACopyNamedByItsThumbprint) {
  auto store = linux_trust_store(options());
  const auto sha1 = thumbprint_of(ca_.cert_pem());
  EXPECT_FALSE(store->contains(sha1));
  ASSERT_TRUE(store->add_user_root(ca_.cert_pem()).has_value());
  const auto file = dir_.path() / "trust" / (hex(sha1) + ".crt");
  EXPECT_EQ(read_file(file), ca_.cert_pem());
  EXPECT_TRUE(store->contains(sha1));
  ASSERT_TRUE(store->add_user_root(ca_.cert_pem()).has_value()) << "adding again replaces the copy";
  // A file with the name but another certificate proves nothing.
  write_file(file, other_.cert_pem());
  EXPECT_FALSE(store->contains(sha1));
  EXPECT_EQ(store->add_user_root("no certificate").error().to_string(), "not a PEM certificate");
}

TEST_F(LinuxStore, TheSystemBundleIsReadAgainOnceItChanges) {
  write_file(dir_.path() / "bundle.pem", other_.cert_pem() + ca_.cert_pem());
  auto store = linux_trust_store(options());
  EXPECT_TRUE(store->contains(thumbprint_of(ca_.cert_pem())));
  EXPECT_TRUE(store->contains(thumbprint_of(other_.cert_pem())));
  write_file(dir_.path() / "bundle.pem", other_.cert_pem());
  EXPECT_FALSE(store->contains(thumbprint_of(ca_.cert_pem())));
  EXPECT_TRUE(store->contains(thumbprint_of(other_.cert_pem())));
  fs::remove(dir_.path() / "bundle.pem");
  EXPECT_FALSE(store->contains(thumbprint_of(other_.cert_pem())));
}

TEST_F(LinuxStore, CertutilGetsTheRootIntoTheNssDatabaseWithPlainArguments) {
  auto opts = options();
  opts.certutil = fake_certutil();
  auto store = linux_trust_store(opts);
  ASSERT_TRUE(store->add_user_root(ca_.cert_pem()).has_value());
  const std::string db = "sql:" + (dir_.path() / "nssdb").string();
  const std::string nick = "vantrel-root-" + hex(thumbprint_of(ca_.cert_pem()));
  const std::string file = (dir_.path() / "trust" / (hex(thumbprint_of(ca_.cert_pem())) + ".crt")).string();
  EXPECT_EQ(calls(), "-N\n-d\n" + db + "\n--empty-password\n--\n-A\n-d\n" + db + "\n-n\n" + nick +
                         "\n-t\nC,,\n-i\n" + file + "\n--\n");
  EXPECT_EQ(testing_support::mode_of(dir_.path() / "nssdb"), 0700u);
  EXPECT_EQ(store->user_root_places().nss_db, dir_.path() / "nssdb");
  EXPECT_EQ(linux_trust_store(options())->user_root_places().nss_db, std::nullopt) << "no certutil";

  // Looked up by listing the database (asked again only after it changed).
  fs::remove(file);
  fs::remove(dir_.path() / "calls");
  EXPECT_FALSE(store->contains(thumbprint_of(ca_.cert_pem())));
  EXPECT_FALSE(store->contains(thumbprint_of(ca_.cert_pem())));
  EXPECT_EQ(calls(), "-L\n-d\n" + db + "\n--\n");
}

// With the real certutil: a root the user added by hand under a nickname of
// their own (the README's "vantrel") is found by its thumbprint; one without
// the trust of a certificate authority for TLS is not.
TEST_F(LinuxStore, AnNssRootIsFoundByItsThumbprintWhateverItsNickname) {
  const fs::path certutil = "/usr/bin/certutil";
  if (!fs::exists(certutil)) GTEST_SKIP() << "certutil is not installed";
  const std::string db = "sql:" + (dir_.path() / "nssdb").string();
  fs::create_directories(dir_.path() / "nssdb");
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), certutil.string());
    return vantrel::test::run_process(args).exit_code;
  };
  ASSERT_EQ(run({"-N", "-d", db, "--empty-password"}), 0);
  write_file(dir_.path() / "ca.crt", ca_.cert_pem());
  write_file(dir_.path() / "other.crt", other_.cert_pem());
  ASSERT_EQ(run({"-d", db, "-A", "-t", "C,,", "-n", "vantrel", "-i", (dir_.path() / "ca.crt").string()}), 0);
  ASSERT_EQ(run({"-d", db, "-A", "-t", ",,", "-n", "not a ca", "-i", (dir_.path() / "other.crt").string()}), 0);
  auto opts = options();
  opts.certutil = certutil;
  auto store = linux_trust_store(opts);
  EXPECT_TRUE(store->contains(thumbprint_of(ca_.cert_pem())));
  EXPECT_FALSE(store->contains(thumbprint_of(other_.cert_pem())));
  ASSERT_EQ(run({"-d", db, "-D", "-n", "vantrel"}), 0);
  EXPECT_TRUE(eventually_false([&] { return store->contains(thumbprint_of(ca_.cert_pem())); }));
}

// Installed again over an entry of its own (an earlier install, the user's
// "vantrel"), the root keeps the trust the user gave it; only what is
// missing is added, under the nickname the entry has.
TEST_F(LinuxStore, AnExistingNssEntryKeepsItsTrustAndGetsWhatIsMissing) {
  auto opts = options();
  opts.certutil = fake_certutil();
  fs::create_directories(dir_.path() / "nssdb");
  write_file(dir_.path() / "nssdb" / "cert9.db", "");
  write_file(dir_.path() / "listing", "\nCertificate Nickname                     Trust Attributes\n"
                                      "                                         SSL,S/MIME,JAR/XPI\n\n"
                                      "someone else                             CT,C,C\n"
                                      "vantrel                                  T,C,C\n");
  write_file(dir_.path() / "pem.someone else", other_.cert_pem());
  write_file(dir_.path() / "pem.vantrel", ca_.cert_pem());
  auto store = linux_trust_store(opts);
  ASSERT_TRUE(store->add_user_root(ca_.cert_pem()).has_value());
  const std::string db = "sql:" + (dir_.path() / "nssdb").string();
  EXPECT_EQ(calls(), "-L\n-d\n" + db + "\n--\n-L\n-d\n" + db + "\n-n\nsomeone else\n-a\n--\n-L\n-d\n" + db +
                         "\n-n\nvantrel\n-a\n--\n-M\n-d\n" + db + "\n-n\nvantrel\n-t\nTC,C,C\n--\n");

  // Trusted as a certificate authority for TLS already: nothing to change.
  fs::remove(dir_.path() / "calls");
  write_file(dir_.path() / "listing", "vantrel  CT,C,C\n");
  ASSERT_TRUE(store->add_user_root(ca_.cert_pem()).has_value());
  EXPECT_EQ(calls(), "-L\n-d\n" + db + "\n--\n-L\n-d\n" + db + "\n-n\nvantrel\n-a\n--\n");
}

// The same with the real certutil, trust by trust.
TEST_F(LinuxStore, TheRealCertutilKeepsTheTrustAnEntryHad) {
  const fs::path certutil = "/usr/bin/certutil";
  if (!fs::exists(certutil)) GTEST_SKIP() << "certutil is not installed";
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), certutil.string());
    return vantrel::test::run_process(args);
  };
  write_file(dir_.path() / "ca.crt", ca_.cert_pem());
  struct Case {
    std::optional<std::string> held;  // the entry "vantrel" before the install, if any
    std::string nickname;
    std::string trust;
  };
  const std::string own = "vantrel-root-" + hex(thumbprint_of(ca_.cert_pem()));
  const Case cases[] = {
      {"CT,C,C", "vantrel", "CT,C,C"},
      {",C,", "vantrel", "C,C,"},
      {"T,,", "vantrel", "CT,,"},
      {std::nullopt, own, "C,,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held.value_or("none"));
    fs::remove_all(dir_.path() / "nssdb");
    fs::remove_all(dir_.path() / "trust");
    fs::create_directories(dir_.path() / "nssdb");
    const std::string db = "sql:" + (dir_.path() / "nssdb").string();
    ASSERT_EQ(run({"-N", "-d", db, "--empty-password"}).exit_code, 0);
    if (c.held) {
      ASSERT_EQ(run({"-d", db, "-A", "-t", *c.held, "-n", "vantrel", "-i", (dir_.path() / "ca.crt").string()}).exit_code,
                0);
    }
    auto opts = options();
    opts.certutil = certutil;
    ASSERT_TRUE(linux_trust_store(opts)->add_user_root(ca_.cert_pem()).has_value());
    const std::string listed = run({"-L", "-d", db}).out;
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = listed.find(",", at)) != std::string::npos; at = listed.find('\n', at)) ++entries;
    EXPECT_EQ(entries, 2u) << "the header and one entry\n" << listed;
    const std::size_t line = listed.find(c.nickname + " ");
    ASSERT_NE(line, std::string::npos) << listed;
    std::string rest = listed.substr(line, listed.find('\n', line) - line);
    while (rest.ends_with(' ')) rest.pop_back();  // certutil pads its columns
    EXPECT_TRUE(rest.ends_with(" " + c.trust)) << rest;
  }
}

TEST_F(LinuxStore, ACertutilFailureIsReportedAndUndoesTheUserCopy) {
  auto opts = options();
  opts.certutil = fake_certutil();
  write_file(dir_.path() / "status", "3");
  auto store = linux_trust_store(opts);
  const auto added = store->add_user_root(ca_.cert_pem());
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().to_string(), "certutil exited with status 3: SEC_ERROR_BAD_DATABASE: bad");
  EXPECT_FALSE(fs::exists(dir_.path() / "trust" / (hex(thumbprint_of(ca_.cert_pem())) + ".crt")));
  EXPECT_FALSE(store->contains(thumbprint_of(ca_.cert_pem())));
}

TEST(SystemTrustStore, OptionsComeFromHomePathAndTheBundleVariable) {
  TempDir home;
  testing_support::FakeFolders folders;
  folders.home = home.path();
  testing_support::ScopedEnv bundle("SSL_CERT_FILE", "/some/bundle.pem");
  testing_support::ScopedEnv path("PATH", "relative:" + home.path().string());
  write_file(home.path() / "certutil", "#!/bin/sh\n");
  fs::permissions(home.path() / "certutil", fs::perms::owner_all);
  const auto options = system_trust_store_options(folders);
  EXPECT_EQ(options.user_dir, home.path() / ".vantrel" / "trust");
  EXPECT_EQ(options.nss_db, home.path() / ".pki" / "nssdb");
  EXPECT_EQ(options.certutil, home.path() / "certutil");
  EXPECT_EQ(options.system_bundle, "/some/bundle.pem");
  testing_support::ScopedEnv empty_path("PATH", "/nonexistent");
  EXPECT_EQ(system_trust_store_options(folders).certutil, std::nullopt);
  EXPECT_TRUE(system_trust_store_options(testing_support::FakeFolders{}).user_dir.empty());
}

}  // namespace
}  // namespace vantrel::platform
