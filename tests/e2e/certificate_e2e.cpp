// The root authority of `vantrel --headless`: made at the first start in the
// home's certificate folder, kept across starts, handed out at /ssl, and a
// broken one ending the start instead of being replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <vector>

#include "harness.hpp"
#include "support/async_test.hpp"

namespace {

using namespace vantrel::e2e;

class RootCertificateTest : public HeadlessFixture {
 protected:
  fs::path certs() const { return data_dir() / "certs"; }

  // What curl fetches from the proxy's own /ssl page, with the response head;
  // `proxied`: with the proxy set as curl's proxy too, as a phone asks for it,
  // naming the proxy by `host`.
  vantrel::test::ProcessResult fetch(const std::string& path, const fs::path& body_file, bool proxied = false,
                                     const std::string& host = "127.0.0.1") const {
    const std::string own = "http://127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-D", "-", "-o", body_file.string()};
    if (proxied) {
      argv.insert(argv.end(), {"--noproxy", "", "-x", own});
    } else {
      argv.insert(argv.end(), {"--noproxy", "*"});
    }
    argv.push_back("http://" + host + ":" + std::to_string(port_) + path);
    return vantrel::test::run_process(argv);
  }
};

std::string this_machines_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

TEST_F(RootCertificateTest, TheFirstStartMakesTheRootAndSslServesIt) {
  store_settings(true);
  std::string first_root;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Program program = this->start();
    ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
    EXPECT_NE(program.output().find("✓ Certificate manager ready"), std::string::npos) << program.report();
    EXPECT_EQ(program.output().find("Certificate manager not built"), std::string::npos) << program.report();

    const std::string file = read_file(certs() / "root_ca.crt");
    ASSERT_NE(file.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(mode_of(certs()), 0700u);
    EXPECT_EQ(mode_of(certs() / "root_ca.key"), 0600u);
    // A second start loads the root the first one made.
    if (start == 0) first_root = file;
    EXPECT_EQ(file, first_root);

    // Through the proxy, the proxy named by its address and by this machine's name.
    const std::string machine = this_machines_name();
    const std::vector<std::tuple<std::string, bool, std::string>> asks = {
        {"/ssl", false, "127.0.0.1"}, {"/ssl?download=1", false, "127.0.0.1"}, {"/ssl/x", false, "127.0.0.1"},
        {"/ssl", true, "127.0.0.1"},  {"/ssl", true, machine},               {"/ssl", true, machine + ".local"}};
    for (const auto& [path, proxied, host] : asks) {
      SCOPED_TRACE(path + (proxied ? " through the proxy, asking " + host : ""));
      const fs::path body = root_ / "downloaded.crt";
      const auto got = fetch(path, body, proxied, host);
      ASSERT_EQ(got.exit_code, 0) << got.out;
      EXPECT_NE(got.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got.out;
      EXPECT_NE(got.out.find("Content-Type: application/x-x509-ca-cert\r\n"), std::string::npos) << got.out;
      EXPECT_NE(got.out.find("Content-Disposition: attachment; filename=\"Vantrel-RootCA-"), std::string::npos);
      EXPECT_NE(got.out.find("Content-Length: " + std::to_string(file.size()) + "\r\n"), std::string::npos);
      EXPECT_EQ(read_file(body), file);
    }
    // What a client installs passes the strict checks as its own trust anchor.
    const std::string downloaded = (root_ / "downloaded.crt").string();
    const auto verified = vantrel::test::run_process(
        {"openssl", "verify", "-x509_strict", "-CAfile", downloaded, downloaded});
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    expect_clean_stop(program, port_);
  }
}

// A root whose key no longer matches, or is no key at all, would make every
// intercepted host fail; the start ends with the reason and leaves both files
// as they were, so the root clients already trust is not lost.
TEST_F(RootCertificateTest, ABrokenRootEndsTheStartAndIsLeftInPlace) {
  store_settings(true);
  {
    Program program = start();
    ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
    expect_clean_stop(program, port_);
  }
  const std::string cert = read_file(certs() / "root_ca.crt");
  const std::string corrupt = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  std::ofstream(certs() / "root_ca.key", std::ios::trunc) << corrupt;

  Program program = start();
  EXPECT_EQ(program.wait_exit(kDeadline), std::optional<int>(1)) << program.report();
  const std::string out = program.output();
  EXPECT_NE(out.find("✗ Failed to initialize ProxyManager: Certificate generation failed: Unusable root CA in " +
                     certs().string() + ": "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Vantrel is ready to start"), std::string::npos) << out;
  EXPECT_FALSE(accepts(port_));
  EXPECT_EQ(read_file(certs() / "root_ca.crt"), cert);
  EXPECT_EQ(read_file(certs() / "root_ca.key"), corrupt);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(certs())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"root_ca.crt", "root_ca.key"}));
}

}  // namespace
