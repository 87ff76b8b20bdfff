// The rule commands over a real settings document and proxy manager: what
// each change stores, what goes live and when, what stays when a step fails,
// and that concurrent edits of the document lose nothing.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/bypass_commands.hpp"
#include "api/downstream.hpp"
#include "api/forward_rules_commands.hpp"
#include "api/rule_settings.hpp"
#include "core/config_store.hpp"
#include "core/proxy_manager.hpp"
#include "core/runtime_settings.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "rules/builtin_rule.hpp"
#include "utils/json/parse.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"
#include "utils/task_group.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::rule_commands_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::testing_support::TempDir;
using platform::testing_support::write_file;
using rules::BypassMode;
using rules::DomainPattern;
using rules::ForwardRuleConfig;

// The store with load and save failures on demand; edits go through the
// interface's own load-change-save.
class FlakyPersistence final : public core::ConfigPersistence {
 public:
  explicit FlakyPersistence(std::shared_ptr<core::ConfigStore> inner) : inner_(std::move(inner)) {}

  asio::awaitable<utils::Result<core::PersistedConfig>> load_persisted_config() override {
    co_return co_await inner_->load_persisted_config();
  }
  asio::awaitable<utils::Result<void>> save_persisted_config(core::PersistedConfig config) override {
    co_return co_await inner_->save_persisted_config(std::move(config));
  }
  asio::awaitable<utils::Result<core::VantrelDatStore>> load_snapshot() override {
    if (fail_loads) co_return utils::fail(utils::ProxyError::config_load_failed("unreadable"));
    co_return co_await inner_->load_snapshot();
  }
  asio::awaitable<utils::Result<void>> save_snapshot(core::VantrelDatStore document) override {
    if (fail_saves) co_return utils::fail(utils::ProxyError::config_save_failed("disk full"));
    co_return co_await inner_->save_snapshot(std::move(document));
  }
  const fs::path& store_path() const override { return inner_->store_path(); }
  asio::awaitable<bool> reload_if_changed() override { co_return co_await inner_->reload_if_changed(); }

  std::atomic<bool> fail_saves{false};
  std::atomic<bool> fail_loads{false};

 private:
  std::shared_ptr<core::ConfigStore> inner_;
};

template <class T>
T from_json(const std::string& text) {
  auto value = utils::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto out = utils::json::from_value<T>(*value);
  EXPECT_TRUE(out.has_value()) << text << ": " << (out ? "" : out.error());
  return out ? std::move(*out) : T{};
}

// An enabled rule on one exact host with the given action list.
ForwardRuleConfig rule(const std::string& id, const std::string& host = "a.test", const std::string& actions = "") {
  return from_json<ForwardRuleConfig>(R"({"id":")" + id + R"(","description":"d","enabled":true,"match":{"domain":)" +
                                      R"({"type":"exact","value":")" + host + R"("}},"actions":[)" + actions + "]}");
}

std::vector<std::string> ids_of(const std::vector<ForwardRuleConfig>& rules) {
  std::vector<std::string> ids;
  for (const auto& r : rules) ids.push_back(r.id);
  return ids;
}

class RuleCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto store = core::init_config_store(dir_.path() / "vantrel.dat", core::ConfigStoreOptions{nullptr, "/check-page"});
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    persistence_ = std::make_shared<FlakyPersistence>(store_);
    core::ProxyManagerServices services;
    services.config.host = "127.0.0.1";
    services.body_cache_dir = dir_.path() / "bodies";
    services.persistence = persistence_;
    services.instance_lock = std::make_shared<platform::InstanceLock>(dir_.path() / "vantrel.lock");
    auto manager = run(core::ProxyManager::create(std::move(services)));
    ASSERT_TRUE(manager.has_value());
    manager_ = *manager;
    state_ = make_state(persistence_);
  }

  std::shared_ptr<const ProxyState> make_state(std::shared_ptr<core::ConfigPersistence> store) {
    return std::make_shared<const ProxyState>(ProxyState{
        .proxy = std::make_shared<LockedProxyManager>(manager_),
        .session_events = utils::broadcast::channel<core::SessionEventPtr>(4).first,
        .system_proxy_events = utils::broadcast::channel<platform::SystemProxyStatus>(4).first,
        .config_store = std::move(store)});
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return utils::block_on(runtime_, std::move(task));
  }

  core::VantrelDatStore stored() { return store_->load_document(); }
  std::vector<std::string> engine_ids() {
    std::vector<std::string> ids;
    for (const auto& r : manager_->forward_engine()->rules()->rules()) ids.push_back(r.config().id);
    return ids;
  }

  utils::ScopedProcessRegistry registry_;
  TempDir dir_;
  std::shared_ptr<core::ConfigStore> store_;
  std::shared_ptr<FlakyPersistence> persistence_;
  std::shared_ptr<core::ProxyManager> manager_;
  std::shared_ptr<const ProxyState> state_;
  // Last, so it goes first: no task outlives the objects above.
  utils::Runtime runtime_{utils::RuntimeOptions{2, 2}};
};

const std::string kBuiltin(rules::kBuiltinRuleId);

// ---- forward rules ------------------------------------------------------------------

TEST_F(RuleCommandsTest, UpsertAppendsNewIdsAndReplacesOnlyTheFirstCopyInPlace) {
  ASSERT_TRUE(run(forward_rules::update_forward_rules_config(state_, {rule("a"), rule("dup"), rule("dup")})));
  ASSERT_TRUE(run(forward_rules::upsert_forward_rule_config(state_, rule("b"))));
  ASSERT_TRUE(run(forward_rules::upsert_forward_rule_config(state_, rule("dup", "changed.test"))));
  ASSERT_TRUE(run(forward_rules::upsert_forward_rule_config(state_, rule("A"))));  // ids are case-sensitive

  const std::vector<std::string> expected{kBuiltin, "a", "dup", "dup", "b", "A"};
  const auto rules = stored().forward_rules;
  EXPECT_EQ(ids_of(rules), expected);
  EXPECT_EQ(rules[2].match.domain->value, "changed.test");
  EXPECT_EQ(rules[3].match.domain->value, "a.test");
  EXPECT_EQ(engine_ids(), expected);
  auto got = run(forward_rules::get_forward_rules_config(state_));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, rules);
}

TEST_F(RuleCommandsTest, TheBuiltinRuleKeepsItsDefinitionWhateverTheCommandsSend) {
  const ForwardRuleConfig builtin = stored().forward_rules.front();
  ASSERT_EQ(builtin.id, kBuiltin);
  ForwardRuleConfig altered = builtin;
  altered.enabled = false;
  altered.description = "mine now";

  // Replaced in the middle of an update, changed by upsert, deleted.
  ASSERT_TRUE(run(forward_rules::update_forward_rules_config(state_, {rule("a"), altered, rule("b")})));
  EXPECT_EQ(stored().forward_rules, (std::vector<ForwardRuleConfig>{builtin, rule("a"), rule("b")}));
  ASSERT_TRUE(run(forward_rules::upsert_forward_rule_config(state_, altered)));
  EXPECT_EQ(stored().forward_rules, (std::vector<ForwardRuleConfig>{builtin, rule("a"), rule("b")}));

  const auto text_before = platform::testing_support::read_file(store_->store_path());
  ASSERT_TRUE(run(forward_rules::delete_forward_rule_config(state_, kBuiltin)));
  EXPECT_EQ(platform::testing_support::read_file(store_->store_path()), text_before);
  EXPECT_EQ(engine_ids(), (std::vector<std::string>{kBuiltin, "a", "b"}));

  // An empty list leaves the built-in rule alone; a rule that only claims to
  // be built in is an ordinary rule.
  ForwardRuleConfig claims = rule("claims");
  claims.builtin = true;
  ASSERT_TRUE(run(forward_rules::update_forward_rules_config(state_, {})));
  EXPECT_EQ(stored().forward_rules, std::vector<ForwardRuleConfig>{builtin});
  ASSERT_TRUE(run(forward_rules::upsert_forward_rule_config(state_, claims)));
  ASSERT_TRUE(run(forward_rules::delete_forward_rule_config(state_, "claims")));
  EXPECT_EQ(engine_ids(), std::vector<std::string>{kBuiltin});
}

TEST_F(RuleCommandsTest, DeleteRemovesEveryCopyAndAnUnknownIdChangesNothing) {
  ASSERT_TRUE(run(forward_rules::update_forward_rules_config(state_, {rule("x"), rule("keep"), rule("x")})));
  ASSERT_TRUE(run(forward_rules::delete_forward_rule_config(state_, "x")));
  ASSERT_TRUE(run(forward_rules::delete_forward_rule_config(state_, "missing")));
  EXPECT_EQ(ids_of(stored().forward_rules), (std::vector<std::string>{kBuiltin, "keep"}));
  EXPECT_EQ(engine_ids(), (std::vector<std::string>{kBuiltin, "keep"}));
}

TEST_F(RuleCommandsTest, RulesWhoseDnsActionsDoNotValidateAreRefusedAndNothingChanges) {
  ASSERT_TRUE(run(forward_rules::update_forward_rules_config(state_, {rule("kept")})));
  const auto before = stored().forward_rules;
  const struct {
    const char* actions;
    const char* message;
  } cases[] = {
      {R"({"type":"dns_resolve"},{"type":"dns_resolve","mode":"custom","ip":"10.0.0.1"})",
       "每条规则最多只能配置一个 DNS 动作"},
      {R"({"type":"dns_resolve","mode":"custom","ip":"   "})", "自定义 DNS 动作必须填写 IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    const std::string invalid = std::string("Invalid configuration: ") + c.message;
    auto upserted = run(forward_rules::upsert_forward_rule_config(state_, rule("bad", "a.test", c.actions)));
    ASSERT_FALSE(upserted.has_value());
    EXPECT_EQ(upserted.error(), "Failed to upsert forward rule config: " + invalid);
    auto updated = run(forward_rules::update_forward_rules_config(state_, {rule("ok"), rule("bad", "a.test", c.actions)}));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), "Failed to update forward rules config: " + invalid);
    EXPECT_EQ(stored().forward_rules, before);
    EXPECT_EQ(engine_ids(), (std::vector<std::string>{kBuiltin, "kept"}));
  }
  // Put in pipeline order, a DNS action written after a request change is first.
  ASSERT_TRUE(run(forward_rules::upsert_forward_rule_config(
      state_, rule("fine", "a.test", R"({"type":"modify_request"},{"type":"dns_resolve","ip":"10.0.0.2"})"))));
  EXPECT_EQ(stored().forward_rules.back().actions.front().type_name(), "dns_resolve");
}

// A regex RE2 cannot compile would never match, or its replacement could
// never run: the rule is refused, naming the key and giving RE2's reason.
TEST_F(RuleCommandsTest, RulesWithARegexThatDoesNotCompileAreRefusedAndNothingChanges) {
  ASSERT_TRUE(run(forward_rules::update_forward_rules_config(state_, {rule("kept")})));
  const auto before = stored().forward_rules;
  const auto with_match = [](const std::string& match) {
    return from_json<ForwardRuleConfig>(R"j({"id":"bad","description":"d","enabled":true,"match":{)j" + match +
                                        "}}");
  };
  const struct {
    ForwardRuleConfig rule;
    const char* message;
  } cases[] = {
      {rule("bad", "a.test",
            R"j({"type":"modify_request","operations":[{"type":"text_replace_request_body","find":"(?<=h)ello",)j"
            R"j("replace":"x","useRegex":true}]})j"),
       "正则表达式无法编译 (actions[0].operations[0].find): invalid perl operator: (?<"},
      {with_match(R"j("headers":{"User-Agent":{"type":"regex","value":"(?=curl)curl"}})j"),
       "正则表达式无法编译 (match.headers.User-Agent.value): invalid perl operator: (?="},
      {with_match(R"j("path":{"type":"regex","value":"^/v("})j"),
       "正则表达式无法编译 (match.path.value): missing ): ^/v("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string invalid = std::string("Invalid configuration: ") + c.message;
    auto upserted = run(forward_rules::upsert_forward_rule_config(state_, c.rule));
    ASSERT_FALSE(upserted.has_value());
    EXPECT_EQ(upserted.error(), "Failed to upsert forward rule config: " + invalid);
    auto updated = run(forward_rules::update_forward_rules_config(state_, {rule("ok"), c.rule}));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), "Failed to update forward rules config: " + invalid);
    EXPECT_EQ(stored().forward_rules, before);
    EXPECT_EQ(engine_ids(), (std::vector<std::string>{kBuiltin, "kept"}));
  }
}

// The editor puts the DNS action first; the pipeline order puts the action
// that chooses the destination before it. Either way the rule is stored, and
// the stored list goes back in as it came out (an import of an export).
TEST_F(RuleCommandsTest, ADnsActionBesideTheActionThatChoosesTheDestinationIsStored) {
  const std::string dns = R"({"type":"dns_resolve","mode":"custom","ip":"127.0.0.1"})";
  const struct {
    const char* id;
    std::string resolve;
    std::string_view stored_first;
  } cases[] = {
      {"remote", R"({"type":"forward","subType":"service","target":"http://made-up.test:8080/"})", "forward"},
      {"local", R"({"type":"forward","subType":"local_file","filePath":"/tmp/x"})", "forward"},
      {"content", R"({"type":"forward","subType":"content","content":"hi"})", "forward"},
      {"reject", R"({"type":"reject","status":403})", "reject"},
  };
  std::vector<ForwardRuleConfig> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    sent.push_back(rule(c.id, "a.test", dns + "," + c.resolve));
    auto upserted = run(forward_rules::upsert_forward_rule_config(state_, sent.back()));
    ASSERT_TRUE(upserted) << upserted.error();
    const auto rules_now = stored().forward_rules;
    const auto& kept = rules_now.back();
    ASSERT_EQ(kept.actions.size(), 2u);
    EXPECT_EQ(kept.actions[0].type_name(), c.stored_first);
    EXPECT_EQ(kept.actions[1].type_name(), "dns_resolve");
  }
  const auto listed = run(forward_rules::get_forward_rules_config(state_));
  ASSERT_TRUE(listed);
  auto replaced = run(forward_rules::update_forward_rules_config(state_, *listed));
  ASSERT_TRUE(replaced) << replaced.error();
  auto imported = run(forward_rules::update_forward_rules_config(state_, sent));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(engine_ids(), (std::vector<std::string>{kBuiltin, "remote", "local", "content", "reject"}));
}

TEST_F(RuleCommandsTest, AFailedSaveLeavesTheEngineOnThePreviousRules) {
  ASSERT_TRUE(run(forward_rules::upsert_forward_rule_config(state_, rule("old"))));
  persistence_->fail_saves = true;
  auto upserted = run(forward_rules::upsert_forward_rule_config(state_, rule("new")));
  ASSERT_FALSE(upserted.has_value());
  EXPECT_EQ(upserted.error(), "Failed to upsert forward rule config: Failed to save configuration: disk full");
  auto deleted = run(forward_rules::delete_forward_rule_config(state_, "old"));
  EXPECT_EQ(deleted.error(), "Failed to delete forward rule config: Failed to save configuration: disk full");
  EXPECT_EQ(engine_ids(), (std::vector<std::string>{kBuiltin, "old"}));

  persistence_->fail_loads = true;
  auto got = run(forward_rules::get_forward_rules_config(state_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Failed to load forward rules config: Failed to load configuration: unreadable");
}

// Edits that reach the document at the same moment, many past the proxy
// state's mutex (the lock of the document is all that orders them), and a
// hand edit of the file between commands: every change survives.
TEST_F(RuleCommandsTest, ConcurrentEditsAndHandEditsLoseNothing) {
  constexpr int kEach = 8;
  const auto proxy = from_json<rules::DownstreamConfig>(
      R"({"proxy_type":"Http","host":"up.test","port":3128,"tls_insecure":false,"enabled":false})");
  const BypassMode white = BypassMode::Whitelist{{{DomainPattern::exact("w.test")}}};
  auto group = utils::TaskGroup::create();
  std::atomic<int> failed{0};
  const std::function<void(bool)> count = [&failed](bool ok) {
    if (!ok) ++failed;
  };
  using Done = std::function<void(bool)>;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    auto upsert = [](std::shared_ptr<core::ProxyManager> m, std::string id, Done done) -> asio::awaitable<void> {
      done((co_await m->upsert_forward_rule(rule(id))).has_value());
    };
    // Straight into the document, beside the manager's own edits of the section.
    auto append = [](std::shared_ptr<FlakyPersistence> p, std::string id, Done done) -> asio::awaitable<void> {
      auto edit = [id](core::VantrelDatStore& d) -> utils::Result<void> {
        d.forward_rules.push_back(rule(id));
        return {};
      };
      done((co_await p->edit_snapshot(std::move(edit))).has_value());
    };
    // Two commands that edit one section, one of them outside the manager's mutex.
    auto upstream = [](std::shared_ptr<const ProxyState> s, rules::DownstreamConfig c,
                       Done done) -> asio::awaitable<void> {
      done((co_await forward_rules::update_upstream(s, c)).has_value());
    };
    auto listed = [](std::shared_ptr<const ProxyState> s, BypassMode m, Done done) -> asio::awaitable<void> {
      done((co_await downstream::update_downstream_list(s, m)).has_value());
    };
    group->spawn(runtime_.next_executor(), upsert(manager_, "r" + n, count));
    group->spawn(runtime_.next_executor(), append(persistence_, "p" + n, count));
    group->spawn(runtime_.next_executor(), upstream(state_, proxy, count));
    group->spawn(runtime_.next_executor(), listed(state_, white, count));
  }
  ASSERT_TRUE(run(rule_settings::update_rule_rate_limits(
      state_, from_json<rules::RateLimitStoreConfig>(R"({"requestSpeed":{"max":64}})"))));
  run(group->join());
  EXPECT_EQ(failed, 0);

  auto document = stored();
  EXPECT_EQ(document.forward_rules.size(), 1u + 2 * kEach);
  const auto engine = engine_ids();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_NE(std::find(engine.begin(), engine.end(), "r" + std::to_string(i)), engine.end()) << i;
  }
  EXPECT_EQ(document.downstream_rules.proxy, proxy);
  EXPECT_EQ(document.downstream_rules.whitelist, *white.patterns());
  EXPECT_EQ(document.rate_limits.request_speed->max, 64u);

  // A rule written into the file by hand, then one by command: both stay.
  auto object = core::read_config_object(store_->store_path());
  ASSERT_TRUE(object.has_value());
  (*object)["forwardRules"].push_back(*utils::json::parse(utils::json::to_json(rule("by-hand"))));
  ASSERT_TRUE(core::write_config_object(store_->store_path(), *object));
  ASSERT_TRUE(run(forward_rules::upsert_forward_rule_config(state_, rule("by-command"))));
  const auto ids = ids_of(stored().forward_rules);
  EXPECT_EQ(ids[ids.size() - 2], "by-hand");
  EXPECT_EQ(ids.back(), "by-command");
  EXPECT_EQ(engine_ids(), ids);
}

// The store's own edits hold the lock of every read and write of the file.
TEST(ConfigStoreEditTest, EditsAtTheSameMomentAllReachTheDocument) {
  utils::ScopedProcessRegistry registry;
  TempDir dir;
  auto store = core::init_config_store(dir.path() / "vantrel.dat", core::ConfigStoreOptions{nullptr, "/check-page"});
  ASSERT_TRUE(store.has_value());
  utils::Runtime runtime{utils::RuntimeOptions{2, 4}};
  auto group = utils::TaskGroup::create();
  constexpr int kEdits = 24;
  for (int i = 0; i < kEdits; ++i) {
    auto append = [](std::shared_ptr<core::ConfigStore> s, std::string id) -> asio::awaitable<void> {
      auto edit = [id](core::VantrelDatStore& d) -> utils::Result<void> {
        d.forward_rules.push_back(rule(id));
        return {};
      };
      EXPECT_TRUE((co_await s->edit_snapshot(std::move(edit))).has_value());
    };
    group->spawn(runtime.next_executor(), append(*store, "e" + std::to_string(i)));
  }
  // A settings save between them takes part in the same order.
  auto settings = [](std::shared_ptr<core::ConfigStore> s) -> asio::awaitable<void> {
    core::PersistedConfig config;
    config.proxy_port = 9911;
    EXPECT_TRUE(co_await s->save_persisted_config(config));
  };
  group->spawn(runtime.next_executor(), settings(*store));
  utils::block_on(runtime, group->join());
  const auto document = (*store)->load_document();
  EXPECT_EQ(document.forward_rules.size(), 1u + kEdits);
  EXPECT_EQ(document.proxy_config.proxy_port, 9911);

  // A change that fails saves nothing.
  const auto text = platform::testing_support::read_file((*store)->store_path());
  auto refused = [](core::VantrelDatStore& d) -> utils::Result<void> {
    d.forward_rules.clear();
    return utils::fail(utils::ProxyError::invalid_config("no"));
  };
  auto result = utils::block_on(runtime, (*store)->edit_snapshot(refused));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, core::EditStep::Change);
  EXPECT_EQ(platform::testing_support::read_file((*store)->store_path()), text);
}

// ---- testers ---------------------------------------------------------------------------

TEST_F(RuleCommandsTest, TheForwardRuleTesterReportsTheFirstEnabledRuleOfTheLiveList) {
  const auto test = [&](const std::string& url) { return run(forward_rules::test_forward_rule(state_, url)); };
  const auto matched = [](const std::string& id) { return forward_rules::ForwardRuleTestResult{true, id}; };
  const forward_rules::ForwardRuleTestResult none{false, std::nullopt};
  EXPECT_EQ(*test("https://ordinary.test/"), none);

  ForwardRuleConfig off = rule("off", "a.test");
  off.enabled = false;
  const auto on_port = from_json<ForwardRuleConfig>(
      R"({"id":"port","description":"d","enabled":true,"match":{"port":{"type":"single","value":8443}}})");
  const auto on_query = from_json<ForwardRuleConfig>(
      R"({"id":"query","description":"d","enabled":true,"match":{"domain":{"type":"exact","value":"q.test"},)"
      R"("method":{"type":"single","value":"GET"},"query":{"k":{"type":"exact","value":"v w"}}}})");
  ASSERT_TRUE(run(forward_rules::update_forward_rules_config(
      state_, {off, rule("first", "a.test"), rule("second", "a.test"), on_port, on_query})));
  EXPECT_EQ(*test("http://a.test/x"), matched("first"));
  EXPECT_EQ(*test("http://A.TEST:80/x"), matched("first"));
  EXPECT_EQ(*test("https://b.test:8443/"), matched("port"));
  EXPECT_EQ(*test("https://b.test:443/"), none);  // the default port is no port
  EXPECT_EQ(*test("http://q.test/?k=v+w"), matched("query"));
  EXPECT_EQ(*test("http://q.test/?k=other"), none);
  // The check page is the built-in rule's.
  EXPECT_EQ(*test("http://" + std::string(rules::kCheckPageHost) + "/"), matched(kBuiltin));

  // The very next test sees a change, and a failed one leaves it as it was.
  ASSERT_TRUE(run(forward_rules::delete_forward_rule_config(state_, "first")));
  EXPECT_EQ(*test("http://a.test/x"), matched("second"));
  persistence_->fail_saves = true;
  ASSERT_FALSE(run(forward_rules::delete_forward_rule_config(state_, "second")).has_value());
  EXPECT_EQ(*test("http://a.test/x"), matched("second"));

  auto relative = test("a.test/x");
  ASSERT_FALSE(relative.has_value());
  EXPECT_TRUE(relative.error().starts_with("Failed to parse URL: Invalid HTTP request: Failed to parse URL: "))
      << relative.error();
  EXPECT_GT(relative.error().size(), std::string("Failed to parse URL: Invalid HTTP request: Failed to parse URL: ").size());
}

TEST_F(RuleCommandsTest, TheBypassTestersJudgeTheLiveListAsTheProxyDoes) {
  using Result = bypass::BypassTestResult;
  const auto test = [&](const std::string& host) { return *run(bypass::test_bypass_rule(state_, host)); };
  ASSERT_TRUE(run(bypass::update_bypass_list(state_, BypassMode::Disabled{})));
  EXPECT_EQ(test("localhost"), (Result{false, true, "disabled", std::nullopt}));

  ASSERT_TRUE(run(bypass::update_bypass_list(
      state_, BypassMode::Blacklist{{{DomainPattern::wildcard("*.corp.test"), DomainPattern::exact("a.corp.test")}}})));
  EXPECT_EQ(test("A.Corp.Test:443"), (Result{true, false, "blacklist", "*.corp.test"}));
  EXPECT_EQ(test("https://a.corp.test/path"), (Result{true, false, "blacklist", "*.corp.test"}));
  EXPECT_EQ(test("corp.test"), (Result{false, true, "blacklist", std::nullopt}));
  EXPECT_EQ(test(""), (Result{false, true, "blacklist", std::nullopt}));

  ASSERT_TRUE(run(bypass::update_bypass_list(state_, BypassMode::Whitelist{{}})));
  EXPECT_EQ(test("any.test"), (Result{true, false, "whitelist", std::nullopt}));
  ASSERT_TRUE(run(bypass::update_bypass_list(state_, BypassMode::Whitelist{{{DomainPattern::exact("in.test")}}})));
  EXPECT_EQ(test("in.test"), (Result{false, true, "whitelist", "in.test"}));
  EXPECT_EQ(test(""), (Result{true, false, "whitelist", std::nullopt}));

  const std::vector<bypass::BatchBypassTestResult> expected{
      {"In.Test ", false, true}, {"out.test", true, false}, {"out.test", true, false}, {"", true, false}};
  EXPECT_EQ(*run(bypass::batch_test_bypass_rules(state_, {"In.Test ", "out.test", "out.test", ""})), expected);
  EXPECT_TRUE(run(bypass::batch_test_bypass_rules(state_, {}))->empty());
  EXPECT_EQ(utils::json::to_json(test("in.test")),
            R"({"should_bypass":false,"should_process":true,"mode":"whitelist","matched_pattern":"in.test"})");
}

TEST(PatternChecksTest, APatternsKindFollowsItsFormAsSent) {
  const struct {
    const char* pattern;
    const char* type;
  } cases[] = {{"*.*", "wildcard_suffix"}, {"*.corp.*", "wildcard_suffix"}, {"*.", "wildcard"},
               {"*.local", "wildcard"},    {"corp.*", "exact"},             {" *.local", "exact"},
               {"", "exact"},              {"10.*.*.*", "exact"}};
  utils::Runtime runtime{utils::RuntimeOptions{1, 1}};
  for (const auto& c : cases) {
    const auto info = utils::block_on(runtime, bypass::validate_domain_pattern(c.pattern));
    EXPECT_EQ(*info, (bypass::PatternTypeInfo{c.pattern, c.type})) << c.pattern;
  }
  const auto check = [&](BypassMode mode) { return utils::block_on(runtime, bypass::validate_bypass_mode(mode)); };
  EXPECT_EQ(*check(BypassMode::Disabled{}), true);
  EXPECT_EQ(*check(BypassMode::Whitelist{{}}), true);
  EXPECT_EQ(*check(BypassMode::Blacklist{{{DomainPattern::wildcard("*.*.*.*")}}}), true);
  EXPECT_EQ(check(BypassMode::Whitelist{{{DomainPattern::exact("")}}}).error(),
            "Bypass mode validation failed: Invalid configuration: Domain pattern cannot be empty");
  EXPECT_EQ(check(BypassMode::Blacklist{{{DomainPattern::wildcard("*.*.*.*.*")}}}).error(),
            "Bypass mode validation failed: Invalid configuration: Too many wildcards in pattern '*.*.*.*.*' "
            "(maximum 4 allowed)");
}

// ---- upstream and resolver ------------------------------------------------------------

TEST_F(RuleCommandsTest, UpstreamUpdatesAreValidatedThenLiveThenStored) {
  using rules::DownstreamConfig;
  const auto proxy = [](const std::string& fields) {
    return from_json<DownstreamConfig>(R"({"proxy_type":"Http","tls_insecure":false,)" + fields + "}");
  };
  // Disabled: validated in full, stored whole, no proxy in use.
  const DownstreamConfig disabled = proxy(R"("host":"up.test","port":3128,"enabled":false)");
  ASSERT_TRUE(run(forward_rules::update_upstream(state_, disabled)));
  EXPECT_EQ(stored().downstream_rules.proxy, disabled);
  EXPECT_EQ(run(manager_->get_config()).downstream_proxy, disabled);

  const struct {
    const char* fields;
    const char* message;
  } refused[] = {
      {R"("host":"","port":3128,"enabled":false)", "Downstream proxy host cannot be empty"},
      {R"("host":"up.test","port":0,"enabled":true)", "Downstream proxy port cannot be 0"},
      {R"("host":"up.test","port":1,"enabled":true,"auth":{"username":"","password":"p"})",
       "Proxy username cannot be empty"},
  };
  for (const auto& c : refused) {
    auto updated = run(forward_rules::update_upstream(state_, proxy(c.fields)));
    ASSERT_FALSE(updated.has_value()) << c.fields;
    EXPECT_EQ(updated.error(), std::string("Failed to update downstream proxy: Invalid configuration: ") + c.message);
  }
  EXPECT_EQ(stored().downstream_rules.proxy, disabled);

  // None: nothing in use, null stored; the lists stay.
  ASSERT_TRUE(run(downstream::update_downstream_list(state_, BypassMode::Whitelist{{{DomainPattern::exact("w")}}})));
  ASSERT_TRUE(run(forward_rules::update_upstream(state_, std::nullopt)));
  EXPECT_EQ(stored().downstream_rules.proxy, std::nullopt);
  EXPECT_EQ(stored().downstream_rules.whitelist.size(), 1u);
  EXPECT_EQ(run(manager_->get_config()).downstream_proxy, std::nullopt);

  // A save that fails leaves the new setting in force and says so.
  persistence_->fail_saves = true;
  auto unsaved = run(forward_rules::update_upstream(state_, disabled));
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error(), "Failed to persist downstream proxy configuration: Failed to save configuration: disk full"
                             " (the change is in effect now but was not saved)");
  EXPECT_EQ(run(manager_->get_config()).downstream_proxy, disabled);
}

TEST_F(RuleCommandsTest, ResolverSettingsAreValidatedAndStoredButNotRecordedInTheManager) {
  const auto dns = [](const std::string& servers, const std::string& hosts, int ttl) {
    return from_json<core::DnsResolverConfig>(R"({"custom_servers":[)" + servers + R"(],"hosts":{)" + hosts +
                                              R"(},"enable_dot":false,"cache_ttl":)" + std::to_string(ttl) + "}");
  };
  const struct {
    core::DnsResolverConfig config;
    std::string message;
  } refused[] = {
      {dns("", "", 0), "DNS cache TTL must be at least 1 second"},
      {dns("", "", 3601), "DNS cache TTL 3601 seconds exceeds maximum of 3600 seconds (1 hour)"},
      {dns(R"("")", "", 60), "DNS server address cannot be empty"},
      {dns("", R"("a.test":"not-an-ip")", 60), "Invalid IP address: not-an-ip"},
  };
  for (const auto& c : refused) {
    auto updated = run(forward_rules::update_dns(state_, c.config));
    ASSERT_FALSE(updated.has_value()) << c.message;
    EXPECT_EQ(updated.error(), "Failed to update DNS config: Invalid configuration: " + c.message);
  }
  const auto before = run(manager_->get_config()).dns_config;
  for (int ttl : {1, 3600}) ASSERT_TRUE(run(forward_rules::update_dns(state_, dns("", "", ttl))));
  const auto accepted = dns(R"("10.0.0.53")", R"("a.test":"10.0.0.1")", 120);
  ASSERT_TRUE(run(forward_rules::update_dns(state_, accepted)));
  EXPECT_EQ(stored().proxy_config.dns_config, accepted);
  EXPECT_EQ(run(manager_->get_config()).dns_config, before);
  EXPECT_EQ(manager_->dns_resolver()->resolver->custom_servers().size(), 1u);
}

// ---- document-only settings ---------------------------------------------------------------

TEST_F(RuleCommandsTest, RuleSettingsRoundTripAndReportEachFailingStep) {
  const auto limits = from_json<rules::RateLimitStoreConfig>(R"({"requestSpeed":{"max":100}})");
  ASSERT_TRUE(run(rule_settings::update_rule_rate_limits(state_, limits)));
  EXPECT_EQ(utils::json::to_json(*run(rule_settings::get_rule_rate_limits(state_))),
            R"({"requestSpeed":{"max":100,"burst":null},"responseSpeed":null})");
  EXPECT_EQ(core::get_global_rate_limits(), limits);
  ASSERT_TRUE(run(rule_settings::update_rule_settings(state_, rules::RuleEngineSettings{false})));
  EXPECT_EQ(utils::json::to_json(*run(rule_settings::get_rule_settings(state_))), R"({"enableLogging":false})");
  const auto configs = from_json<rules::DnsConfigs>(R"({"globalHosts":{"a.test":"10.1.1.1"}})");
  ASSERT_TRUE(run(rule_settings::update_rule_dns_configs(state_, configs)));
  EXPECT_EQ(utils::json::to_json(*run(rule_settings::get_rule_dns_configs(state_))),
            R"({"defaultEnvironment":"prod","environments":{},"globalHosts":{"a.test":{"ip":"10.1.1.1","enabled":true}}})");

  persistence_->fail_saves = true;
  auto unsaved = run(rule_settings::update_rule_rate_limits(state_, rules::RateLimitStoreConfig{}));
  EXPECT_EQ(unsaved.error(), "Failed to persist rate limits: Failed to save configuration: disk full");
  EXPECT_EQ(run(rule_settings::update_rule_settings(state_, {})).error(),
            "Failed to persist rule settings: Failed to save configuration: disk full");
  EXPECT_EQ(run(rule_settings::update_rule_dns_configs(state_, {})).error(),
            "Failed to persist DNS configs: Failed to save configuration: disk full");
  EXPECT_EQ(core::get_global_rate_limits(), limits);
  persistence_->fail_loads = true;
  EXPECT_EQ(run(rule_settings::update_rule_settings(state_, {})).error(),
            "Failed to load rule store: Failed to load configuration: unreadable");
  EXPECT_EQ(run(rule_settings::get_rule_rate_limits(state_)).error(),
            "Failed to load rule store: Failed to load configuration: unreadable");
}

TEST_F(RuleCommandsTest, WithoutAStoreGettersGiveDefaultsAndOnlyLiveChangesSucceed) {
  const auto state = make_state(nullptr);
  EXPECT_EQ(utils::json::to_json(*run(rule_settings::get_rule_rate_limits(state))),
            R"({"requestSpeed":null,"responseSpeed":null})");
  EXPECT_EQ(utils::json::to_json(*run(rule_settings::get_rule_settings(state))), R"({"enableLogging":true})");
  EXPECT_EQ(utils::json::to_json(*run(rule_settings::get_rule_dns_configs(state))),
            R"({"defaultEnvironment":"prod","environments":{},"globalHosts":{}})");
  EXPECT_EQ(run(rule_settings::update_rule_settings(state, {})).error(), "Config store is not available");
  EXPECT_EQ(run(rule_settings::update_rule_rate_limits(state, {})).error(), "Config store is not available");
  EXPECT_EQ(run(rule_settings::update_rule_dns_configs(state, {})).error(), "Config store is not available");

  const auto text_before = platform::testing_support::read_file(store_->store_path());
  const BypassMode live = BypassMode::Whitelist{{{DomainPattern::exact("only.test")}}};
  ASSERT_TRUE(run(bypass::update_bypass_list(state, live)));
  EXPECT_EQ(*run(bypass::get_bypass_list(state)), live);
  EXPECT_EQ(*run(bypass::get_bypass_rules_store(state)), rules::BypassRuleStore::default_store());
  ASSERT_TRUE(run(downstream::update_downstream_list(state, live)));
  EXPECT_EQ(*run(downstream::get_downstream_list(state)), live);
  EXPECT_EQ(*run(downstream::get_downstream_rules_store(state)), rules::DownstreamRuleStore{});
  ASSERT_TRUE(run(forward_rules::update_upstream(state, std::nullopt)));
  EXPECT_EQ(platform::testing_support::read_file(store_->store_path()), text_before);
}

// ---- bypass and downstream lists ------------------------------------------------------------

TEST_F(RuleCommandsTest, PatternsThatDoNotValidateAreRefusedByEveryListUpdate) {
  const auto before = stored();
  const BypassMode live_before = manager_->bypass_config();
  const struct {
    const char* pattern;
    std::string message;
  } cases[] = {
      {"", "Domain pattern cannot be empty"},
      {"a .test", "Domain pattern 'a .test' contains whitespace"},
      {"*.*.*.*.*", "Too many wildcards in pattern '*.*.*.*.*' (maximum 4 allowed)"},
      {"a*.test", "Invalid wildcard pattern 'a*.test'. Wildcard must be a complete label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const BypassMode mode = BypassMode::Blacklist{{{DomainPattern::classify(c.pattern)}}};
    auto bypassed = run(bypass::update_bypass_list(state_, mode));
    ASSERT_FALSE(bypassed.has_value());
    EXPECT_TRUE(bypassed.error().starts_with("Failed to update bypass list: Invalid configuration: " + c.message))
        << bypassed.error();
    auto downstreamed = run(downstream::update_downstream_list(state_, mode));
    ASSERT_FALSE(downstreamed.has_value());
    EXPECT_TRUE(downstreamed.error().starts_with("Failed to update downstream list: Invalid configuration: " +
                                                 c.message))
        << downstreamed.error();
  }
  // The grouped store refuses what goes live exactly as the plain list does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto grouped = rules::BypassRuleStore::default_store();
    grouped.blacklist_groups[0].entries.push_back({DomainPattern::classify(c.pattern), true});
    auto refused = run(bypass::update_bypass_rules_store(state_, grouped));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Bypass rules validation failed: Invalid configuration: " + c.message))
        << refused.error();
  }
  {
    // Blanks around a text are the user's: refused alike, never stripped into a pattern.
    const DomainPattern padded = DomainPattern::exact(" Padded.TEST ");
    auto grouped = rules::BypassRuleStore::default_store();
    grouped.blacklist_groups[0].entries.push_back({padded, true});
    EXPECT_FALSE(run(bypass::update_bypass_rules_store(state_, grouped)).has_value());
    EXPECT_FALSE(run(bypass::update_bypass_list(state_, BypassMode::Blacklist{{{padded}}})).has_value());
  }
  EXPECT_EQ(stored().bypass_rules, before.bypass_rules);
  // It checks only what goes live; the rest is stored and returned as given:
  // an empty entry of a disabled group, a text in capitals, a kind as named.
  auto store = rules::BypassRuleStore::default_store();
  store.whitelist_groups = {rules::BypassRuleGroup::make(
      "w", "W", false, {{DomainPattern::exact(""), true}, {DomainPattern::exact("*.Kept.TEST"), false}})};
  store.blacklist_groups[1].entries.push_back({DomainPattern::exact("Upper.TEST"), true});
  ASSERT_TRUE(run(bypass::update_bypass_rules_store(state_, store)));
  EXPECT_EQ(stored().bypass_rules, store);
  EXPECT_EQ(*run(bypass::get_bypass_rules_store(state_)), store);
  store = rules::BypassRuleStore::default_store();
  store.blacklist_groups[0].entries.push_back({DomainPattern::wildcard("a*.test"), false});
  ASSERT_TRUE(run(bypass::update_bypass_rules_store(state_, store)));
  EXPECT_EQ(stored().bypass_rules, store);
  store.blacklist_groups[0].entries.back().enabled = true;
  auto refused = run(bypass::update_bypass_rules_store(state_, store));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(
      "Bypass rules validation failed: Invalid configuration: Invalid wildcard pattern 'a*.test'."));
  EXPECT_EQ(stored().downstream_rules, before.downstream_rules);
  EXPECT_EQ(manager_->bypass_config(), live_before);
}

TEST_F(RuleCommandsTest, APlainBypassListReplacesOnlyItsSideOfTheStore) {
  auto store = rules::BypassRuleStore::default_store();
  store.whitelist_groups = {rules::BypassRuleGroup::make("w", "W", false, {{DomainPattern::exact("w.test"), true}})};
  ASSERT_TRUE(run(bypass::update_bypass_rules_store(state_, store)));

  const BypassMode two = BypassMode::Blacklist{{{DomainPattern::exact("one.test"), DomainPattern::wildcard("*.two")}}};
  ASSERT_TRUE(run(bypass::update_bypass_list(state_, two)));
  const auto section = stored().bypass_rules;
  EXPECT_EQ(section.whitelist_groups, store.whitelist_groups);
  ASSERT_EQ(section.blacklist_groups.size(), 1u);
  EXPECT_EQ(section.blacklist_groups[0].id, "custom");
  EXPECT_EQ(section.blacklist_groups[0].entries.size(), 2u);
  EXPECT_EQ(*run(bypass::get_bypass_list(state_)), two);
  EXPECT_EQ(manager_->bypass_config(), two);

  ASSERT_TRUE(run(bypass::update_bypass_list(state_, BypassMode::Disabled{})));
  EXPECT_EQ(stored().bypass_rules.mode, rules::BypassListMode::Disabled);
  EXPECT_EQ(stored().bypass_rules.blacklist_groups, section.blacklist_groups);

  // The result of the getter fed back leaves the section as it is.
  const auto read = *run(bypass::get_bypass_rules_store(state_));
  ASSERT_TRUE(run(bypass::update_bypass_rules_store(state_, read)));
  EXPECT_EQ(stored().bypass_rules, read);

  // A failed save: the new list is live, the stored one stays, the text says so.
  persistence_->fail_saves = true;
  const BypassMode other = BypassMode::Whitelist{{}};
  auto unsaved = run(bypass::update_bypass_list(state_, other));
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error(), "Failed to persist bypass configuration: Failed to save configuration: disk full"
                             " (the change is in effect now but was not saved)");
  EXPECT_EQ(manager_->bypass_config(), other);
  EXPECT_EQ(stored().bypass_rules, read);
}

TEST_F(RuleCommandsTest, TheDownstreamStoreKeepsBothListsAndTheProxy) {
  const auto proxy = from_json<rules::DownstreamConfig>(
      R"({"proxy_type":"Socks5","host":"up.test","port":1080,"tls_insecure":false,"enabled":false})");
  ASSERT_TRUE(run(forward_rules::update_upstream(state_, proxy)));
  const BypassMode white = BypassMode::Whitelist{{{DomainPattern::exact("w.test")}}};
  const BypassMode black = BypassMode::Blacklist{{{DomainPattern::wildcard("*.b.test")}}};
  ASSERT_TRUE(run(downstream::update_downstream_list(state_, white)));
  ASSERT_TRUE(run(downstream::update_downstream_list(state_, black)));
  ASSERT_TRUE(run(downstream::update_downstream_list(state_, BypassMode::Disabled{})));
  ASSERT_TRUE(run(downstream::update_downstream_list(state_, black)));

  const auto section = *run(downstream::get_downstream_rules_store(state_));
  EXPECT_EQ(section.mode, rules::BypassListMode::Blacklist);
  EXPECT_EQ(section.whitelist, *white.patterns());
  EXPECT_EQ(section.blacklist, *black.patterns());
  EXPECT_EQ(section.proxy, proxy);
  EXPECT_EQ(*run(downstream::get_downstream_list(state_)), black);
  EXPECT_EQ(manager_->downstream_config(), black);

  persistence_->fail_loads = true;
  EXPECT_EQ(*run(downstream::get_downstream_list(state_)), black);  // the live list
  EXPECT_EQ(*run(downstream::get_downstream_rules_store(state_)), rules::DownstreamRuleStore{});
  auto unsaved = run(downstream::update_downstream_list(state_, white));
  EXPECT_EQ(unsaved.error(), "Failed to persist downstream configuration: Failed to load configuration: unreadable"
                             " (the change is in effect now but was not saved)");
  EXPECT_EQ(manager_->downstream_config(), white);
}

TEST_F(RuleCommandsTest, TheDefaultListsHoldTheDefaultGroupsInOrder) {
  const auto groups = *run(bypass::get_default_bypass_groups());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].entries.size(), 22u);
  EXPECT_EQ(groups[1].entries.size(), 7u);
  const auto list = *run(bypass::get_default_bypass_list());
  ASSERT_EQ(list.size(), 29u);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 4),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "*.local"}));
}

}  // namespace
}  // namespace vantrel::app::api::rule_commands_test
