// The interception gate over a real certificate manager and a trust store in
// memory: the switch first, then whether the root in use is installed.
#include "protocols/tls/mitm_gate.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "crypto/manager.hpp"
#include "crypto/tests/crypto_test_support.hpp"
#include "support/async_test.hpp"
#include "support/fake_trust_store.hpp"

namespace vantrel::protocols::tls {
namespace {

using crypto::testing::FakeFolders;
using crypto::testing::TempDir;

TEST(MitmGateTest, TheSwitchThenTheRootsInstallationDecide) {
  boost::asio::io_context io;
  TempDir home;
  FakeFolders folders;
  folders.home = home.path();
  auto store = std::make_shared<testing_support::FakeTrustStore>();
  auto made = crypto::CertificateManager::create(folders, store);
  ASSERT_TRUE(made.has_value()) << made.error();
  const crypto::CertificateManager& manager = *made;
  auto gate = [&](const crypto::CertificateManager* m, bool on) { return test::run_until_done(io, evaluate_mitm_gate(m, on)); };

  // Off: never looked further, whatever the root.
  EXPECT_EQ(gate(&manager, false), MitmGateDecision{MitmSkipReason::MitmDisabled});
  EXPECT_EQ(gate(nullptr, false), MitmGateDecision{MitmSkipReason::MitmDisabled});
  EXPECT_EQ(store->lookups(), 0);
  // On, root not installed (or no manager at all).
  EXPECT_EQ(gate(&manager, true), MitmGateDecision{MitmSkipReason::RootCaNotInstalled});
  EXPECT_EQ(gate(nullptr, true), MitmGateDecision{MitmSkipReason::RootCaNotInstalled});
  // Installed while running: the next connection may be intercepted.
  store->trust(manager.root_ca_pem());
  EXPECT_TRUE(gate(&manager, true).allowed());
  // Another root in the store is not ours.
  auto other_store = std::make_shared<testing_support::FakeTrustStore>();
  const crypto::testing::TempDir other_home;
  FakeFolders other_folders;
  other_folders.home = other_home.path();
  auto other = crypto::CertificateManager::create(other_folders, other_store);
  ASSERT_TRUE(other.has_value());
  other_store->trust(manager.root_ca_pem());
  EXPECT_EQ(gate(&*other, true), MitmGateDecision{MitmSkipReason::RootCaNotInstalled});
}

TEST(MitmGateTest, ReasonLabels) {
  EXPECT_EQ(as_str(MitmSkipReason::MitmDisabled), "mitm_disabled");
  EXPECT_EQ(as_str(MitmSkipReason::RootCaNotInstalled), "root_ca_not_installed");
  EXPECT_EQ(as_str(MitmSkipReason::RootCaNotTrusted), "root_ca_not_trusted");
}

}  // namespace
}  // namespace vantrel::protocols::tls
