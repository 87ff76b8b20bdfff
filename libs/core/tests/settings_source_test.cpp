#include "core/settings_source.hpp"

#include <filesystem>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/config_store.hpp"
#include "core/document_watch.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "support/json_helpers.hpp"
#include "utils/oneshot.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vantrel::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::testing_support::read_file;
using platform::testing_support::TempDir;
using platform::testing_support::write_file;
using testing_support::j;

class SettingsSourceTest : public testing::Test {
 protected:
  SettingsSourceTest() {
    auto made = init_config_store(path(), ConfigStoreOptions{nullptr, "/check-page"});
    EXPECT_TRUE(made.has_value());
    store_ = *made;
    source_ = std::make_shared<SettingsSource>(store_, store_->load_document());
    // As the proxy manager wires them: the source holds the store, so the
    // store's listener holds the source only weakly.
    store_->set_document_listener([weak = std::weak_ptr<SettingsSource>(source_)](const VantrelDatStore& d) {
      if (auto source = weak.lock()) source->publish(d);
    });
  }

  fs::path path() const { return dir_.path() / "data" / "vantrel.dat"; }
  // Edits the file as a user would, behind the store's back.
  void edit_default_environment(const std::string& name) {
    auto doc = j(read_file(path()));
    doc["dnsConfigs"]["defaultEnvironment"] = name;
    write_file(path(), doc.dump(2));
  }
  std::string environment_for_next_connection() {
    return utils::block_on(runtime_, source_->current())->dns_configs->default_environment;
  }

  utils::ScopedProcessRegistry registry_;
  TempDir dir_;
  utils::Runtime runtime_{utils::RuntimeOptions{1, 1}};
  std::shared_ptr<ConfigStore> store_;
  std::shared_ptr<SettingsSource> source_;
};

TEST_F(SettingsSourceTest, ASavedChangeReachesTheNextConnectionAndSparesRunningOnes) {
  const SharedDocumentSettings running = utils::block_on(runtime_, source_->current());
  VantrelDatStore document = store_->load_document();
  document.dns_configs.default_environment = "staging";
  document.rate_limits.response_speed = rules::SpeedLimitConfig{64, std::nullopt};
  ASSERT_TRUE(store_->save_document(document).has_value());

  const SharedDocumentSettings next = utils::block_on(runtime_, source_->current());
  EXPECT_EQ(next->dns_configs->default_environment, "staging");
  EXPECT_EQ(next->rate_limits, document.rate_limits);
  EXPECT_EQ(running->dns_configs->default_environment, "prod");
  EXPECT_EQ(running->rate_limits, rules::RateLimitStoreConfig{});
}

TEST_F(SettingsSourceTest, UnwatchedEveryConnectionChecksTheFile) {
  edit_default_environment("dev");
  EXPECT_EQ(environment_for_next_connection(), "dev");
}

TEST_F(SettingsSourceTest, WatchedTheFileIsReadAgainOnlyAfterTheWatchSaidSo) {
  source_->set_watched(true);
  EXPECT_EQ(environment_for_next_connection(), "prod");  // the one check after the watch began
  edit_default_environment("dev");
  EXPECT_EQ(environment_for_next_connection(), "prod");
  source_->mark_stale();
  EXPECT_EQ(environment_for_next_connection(), "dev");
}

TEST_F(SettingsSourceTest, WithoutAStoreTheDefaultsServe) {
  SettingsSource defaults;
  const auto settings = utils::block_on(runtime_, defaults.current());
  EXPECT_EQ(*settings->dns_configs, rules::DnsConfigs{});
  EXPECT_EQ(settings->rate_limits, rules::RateLimitStoreConfig{});
}

// Runs the watch while `act` changes things, until it reports once or a
// second passed; then ends it and waits until it has.
asio::awaitable<bool> reported_once(DocumentWatch watch, std::function<void()> act) {
  auto [tx, rx] = utils::oneshot::channel<bool>();
  auto sender = std::make_shared<std::optional<utils::oneshot::Sender<bool>>>(std::move(tx));
  auto on_change = [sender] {
    if (*sender) {
      (void)(*sender)->send(true);
      sender->reset();
    }
  };
  auto [ended_tx, ended_rx] = utils::oneshot::channel<bool>();
  auto stop = std::make_shared<asio::cancellation_signal>();
  auto ended = [stop, ended_tx = std::move(ended_tx)](std::exception_ptr) mutable { (void)ended_tx.send(true); };
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch.run(std::move(on_change)),
                 asio::bind_cancellation_slot(stop->slot(), std::move(ended)));
  act();
  auto got = co_await utils::with_timeout(rx.recv(), std::chrono::seconds(1));
  stop->emit(asio::cancellation_type::terminal);
  auto done = co_await ended_rx.recv();
  (void)done;
  co_return got.has_value() && got->has_value();
}

TEST_F(SettingsSourceTest, TheWatchReportsWritesAndReplacementsOfTheFile) {
  const struct {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"written in place", [&] { edit_default_environment("dev"); }},
      {"replaced by a rename", [&] {
         write_file(dir_.path() / "data" / "vantrel.dat.new", "{}");
         fs::rename(dir_.path() / "data" / "vantrel.dat.new", path());
       }},
      {"removed", [&] { fs::remove(path()); }},
  };
  for (const auto& c : cases) {
    auto watch = DocumentWatch::open(path());
    ASSERT_TRUE(watch.has_value()) << c.name;
    EXPECT_TRUE(utils::block_on(runtime_, reported_once(std::move(*watch), c.act))) << c.name;
  }
}

TEST_F(SettingsSourceTest, TheWatchEndsWhenTheFolderGoes) {
  auto watch = DocumentWatch::open(path());
  ASSERT_TRUE(watch.has_value());
  fs::remove_all(dir_.path() / "data");
  auto noop = [] {};
  auto ended = utils::block_on(runtime_, utils::with_timeout(watch->run(noop), std::chrono::seconds(2)));
  EXPECT_TRUE(ended);
}

TEST(DocumentWatch, AFolderThatDoesNotExistCannotBeWatched) {
  EXPECT_FALSE(DocumentWatch::open("/nonexistent-folder-of-vantrel/vantrel.dat").has_value());
}

}  // namespace
}  // namespace vantrel::core
