// The rule commands through the real program: a rule added over the interface
// server changes the next request through the proxy and is still there after
// a restart; the lists and settings commands store what they answer.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/origin_server.hpp"

namespace vantrel::e2e::rule_commands {

using vantrel::test::FixedResponse;
using vantrel::test::OriginServer;

class RuleCommandsE2eTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    store_settings(true);
    origin_.add_fixed("/page", FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "origin"});
    start_program();
  }
  void TearDown() override {
    if (!program_) return;
    expect_clean_stop(*program_, port_);
    if (HasFailure()) ADD_FAILURE() << program_->report();
  }

  void start_program() {
    fs::remove(data_dir() / "interface.json");
    program_.emplace(root_, home_, config_dir_, "vantrel");
    ASSERT_TRUE(program_->logged(started_line(port_))) << program_->report();
    ASSERT_TRUE(eventually([&] { return !read_file(data_dir() / "interface.json").empty(); }));
    const auto info = nlohmann::json::parse(read_file(data_dir() / "interface.json"));
    url_ = info.at("url").get<std::string>();
    token_ = info.at("token").get<std::string>();
  }

  // The reply body of a command; the HTTP status after it in `status`.
  std::string call(const std::string& command, const std::string& args, std::string* status = nullptr) const {
    const IpcReply got = ipc_call(url_, token_, command, args);
    if (status != nullptr) *status = got.status;
    return got.body;
  }

  // curl through the proxy: its exit code, then the body it got.
  vantrel::test::ProcessResult through_proxy(const std::string& url) const {
    return vantrel::test::run_process({"curl", "-sS", "--noproxy", "", "--max-time", "10", "-x",
                                       "http://127.0.0.1:" + std::to_string(port_), url});
  }

  // The stored rule with this id, as the getter answers it.
  nlohmann::json stored_rule(const std::string& id) const {
    for (const auto& r : nlohmann::json::parse(call("get_forward_rules_config", "{}"))) {
      if (r.at("id") == id) return r;
    }
    return nullptr;
  }

  // The status of a GET of the origin's page through the proxy.
  std::string status_through_proxy() const {
    const auto got = vantrel::test::run_process(
        {"curl", "-s", "--noproxy", "", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port_), "-o",
         "/dev/null", "-w", "%{http_code}", "http://localhost:" + std::to_string(origin_.port()) + "/page"});
    return got.out;
  }

  OriginServer origin_;
  std::optional<Program> program_;
  std::string url_;
  std::string token_;
};

TEST_F(RuleCommandsE2eTest, AnUpsertedRuleAnswersTheNextRequestAndSurvivesARestart) {
  ASSERT_EQ(status_through_proxy(), "200");
  const std::string url = "http://localhost:" + std::to_string(origin_.port()) + "/page";
  EXPECT_EQ(call("test_forward_rule", nlohmann::json{{"url", url}}.dump()), R"({"matched":false,"ruleId":null})");

  const nlohmann::json rule = {{"id", "block-origin"},
                               {"description", "refuse the origin"},
                               {"enabled", true},
                               {"match", {{"domain", {{"type", "exact"}, {"value", "localhost"}}}}},
                               {"actions", {{{"type", "reject"}, {"status", 403}}}}};
  EXPECT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", rule}}.dump()), "null");
  EXPECT_EQ(status_through_proxy(), "403");
  EXPECT_EQ(call("test_forward_rule", nlohmann::json{{"url", url}}.dump()),
            R"({"matched":true,"ruleId":"block-origin"})");

  // A rule that does not validate is refused over the wire too.
  nlohmann::json bad = rule;
  bad["id"] = "bad";
  bad["actions"] = {{{"type", "dns_resolve"}, {"mode", "custom"}}};
  std::string status;
  EXPECT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", bad}}.dump(), &status),
            R"("Failed to upsert forward rule config: Invalid configuration: 自定义 DNS 动作必须填写 IP")");
  EXPECT_EQ(status, "400");

  expect_clean_stop(*program_, port_);
  start_program();
  EXPECT_EQ(status_through_proxy(), "403");
  const auto stored = nlohmann::json::parse(call("get_forward_rules_config", "{}"));
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored[0].at("id"), "builtin-kelvoran-local");
  EXPECT_EQ(stored[1].at("id"), "block-origin");

  EXPECT_EQ(call("delete_forward_rule_config", R"({"id":"block-origin"})"), "null");
  EXPECT_EQ(status_through_proxy(), "200");
}

// The editor's order (DNS first) and the pipeline's (the map remote first)
// are both stored; the made-up name of the map remote's target resolves to
// the origin through the DNS override, and the stored list goes back in.
TEST_F(RuleCommandsE2eTest, ADnsOverrideAndAMapRemoteOfOneRuleBothApply) {
  const std::string target = "http://made-up.vantrel.test:" + std::to_string(origin_.port()) + "/page";
  const nlohmann::json rule = {
      {"id", "remote"},
      {"description", "map remote through a DNS override"},
      {"enabled", true},
      {"match", {{"domain", {{"type", "exact"}, {"value", "source.vantrel.test"}}}}},
      {"actions",
       {{{"type", "dns_resolve"}, {"mode", "custom"}, {"ip", "127.0.0.1"}},
        {{"type", "forward"}, {"subType", "service"}, {"target", target}}}}};
  std::string status;
  ASSERT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", rule}}.dump(), &status), "null") << status;

  const auto got = through_proxy("http://source.vantrel.test/anything");
  EXPECT_EQ(got.exit_code, 0) << got.out << program_->report();
  EXPECT_EQ(got.out, "origin");
  const auto heads = origin_.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /page HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Host: made-up.vantrel.test:" + std::to_string(origin_.port()) + "\r\n"),
            std::string::npos)
      << heads[0];

  // Stored in pipeline order; that list, and the rule as the editor sent it
  // (an import), are taken again.
  const auto stored = stored_rule("remote");
  ASSERT_EQ(stored.at("actions").size(), 2u) << stored.dump();
  EXPECT_EQ(stored.at("actions")[0].at("type"), "forward");
  EXPECT_EQ(stored.at("actions")[1].at("type"), "dns_resolve");
  EXPECT_EQ(call("update_forward_rules_config",
                 nlohmann::json{{"rules", nlohmann::json::parse(call("get_forward_rules_config", "{}"))}}.dump()),
            "null");
  EXPECT_EQ(call("update_forward_rules_config", nlohmann::json{{"rules", {rule}}}.dump()), "null");
  EXPECT_EQ(through_proxy("http://source.vantrel.test/again").out, "origin");
}

// "离线" at the response stage, as the editor sends it: stored at that stage,
// the request reaches the origin and the client's response is cut; at the
// request stage it stays the proxy's own 503.
TEST_F(RuleCommandsE2eTest, AResponseStageOfflineCutsTheResponseTheOriginGave) {
  const std::string page = "http://localhost:" + std::to_string(origin_.port()) + "/page";
  nlohmann::json rule = {{"id", "offline"},
                         {"description", "response offline"},
                         {"enabled", true},
                         {"match", {{"domain", {{"type", "exact"}, {"value", "localhost"}}}}},
                         {"actions",
                          {{{"type", "rate_limit"},
                            {"id", "a1"},
                            {"enabled", true},
                            {"mode", "offline"},
                            {"responseSpeed", {{"max", 1000}, {"burst", 2000}}}}}}};
  ASSERT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", rule}}.dump()), "null");
  const auto stored = stored_rule("offline").at("actions").at(0);
  EXPECT_EQ(stored.at("mode"), "offline");
  EXPECT_EQ(stored.at("requestSpeed"), nullptr);
  EXPECT_EQ(stored.at("responseSpeed"), (nlohmann::json{{"max", 1000}, {"burst", 2000}})) << stored.dump();

  const auto cut = through_proxy(page);
  EXPECT_EQ(cut.exit_code, 52) << cut.out << program_->report();  // curl: empty reply from server
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(origin_.request_heads().size(), 1u);
  EXPECT_TRUE(eventually([&] {
    return query("SELECT count(*) FROM sessions WHERE url = '" + page + "' AND error_msg = 'Simulated offline network'") ==
           "1";
  })) << query("SELECT url, status_code, error_msg FROM sessions");

  // At the request stage the origin is never asked.
  rule["actions"][0].erase("responseSpeed");
  rule["actions"][0]["requestSpeed"] = {{"max", 1000}, {"burst", 2000}};
  ASSERT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", rule}}.dump()), "null");
  EXPECT_EQ(through_proxy(page).out, "Simulated offline network");
  EXPECT_EQ(origin_.request_heads().size(), 1u);
}

// A regex RE2 cannot compile is refused when stored, by key and with RE2's
// reason; written into the document by hand it is skipped at once with one
// warning, and the request is answered.
TEST_F(RuleCommandsE2eTest, ARegexTheProxyCannotCompileIsRefusedAndOneStoredByHandIsSkipped) {
  const nlohmann::json replace = {
      {"id", "replace"},
      {"description", "look-behind"},
      {"enabled", true},
      {"match", {{"domain", {{"type", "exact"}, {"value", "localhost"}}}}},
      {"actions",
       {{{"type", "modify_response"},
         {"operations",
          {{{"type", "text_replace_response_body"}, {"find", "(?<=o)rigin"}, {"replace", "X"}, {"useRegex", true}}}}}}}};
  nlohmann::json lookahead = replace;
  lookahead["id"] = "lookahead";
  lookahead["match"]["headers"] = {{"User-Agent", {{"type", "regex"}, {"value", "(?=curl)curl"}}}};
  lookahead["actions"] = {{{"type", "reject"}, {"status", 403}}};
  const struct {
    const nlohmann::json& rule;
    const char* message;
  } cases[] = {
      {replace, "正则表达式无法编译 (actions[0].operations[0].find): invalid perl operator: (?<"},
      {lookahead, "正则表达式无法编译 (match.headers.User-Agent.value): invalid perl operator: (?="},
  };
  for (const auto& c : cases) {
    std::string status;
    EXPECT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", c.rule}}.dump(), &status),
              nlohmann::json(std::string("Failed to upsert forward rule config: Invalid configuration: ") + c.message)
                  .dump());
    EXPECT_EQ(status, "400");
  }
  EXPECT_EQ(stored_rule("replace"), nullptr);

  // By hand: the refresh loads both rules as they are.
  auto document = nlohmann::json::parse(read_file(document_path()));
  document["forwardRules"].push_back(lookahead);
  document["forwardRules"].push_back(replace);
  ASSERT_TRUE(write_file(document_path(), document.dump(2)));
  const std::string page = "http://localhost:" + std::to_string(origin_.port()) + "/page";
  ASSERT_TRUE(eventually([&] {
    return call("test_forward_rule", nlohmann::json{{"url", page}}.dump()) == R"({"matched":true,"ruleId":"replace"})";
  })) << program_->report();

  const auto start = std::chrono::steady_clock::now();
  const auto got = through_proxy(page);
  EXPECT_EQ(got.exit_code, 0) << got.out << program_->report();
  EXPECT_EQ(got.out, "origin");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(program_->logged("Invalid regex pattern: invalid perl operator: (?<")) << program_->report();
  EXPECT_EQ(count(program_->output(), "Invalid regex pattern: invalid perl operator: (?<"), 1) << program_->report();
  EXPECT_EQ(count(program_->output(), "正则表达式无法编译，该条件不会匹配"), 1) << program_->report();
}

// A rule that answers every request to the origin with 403.
static nlohmann::json block_origin_rule() {
  return {{"id", "block-origin"},
          {"description", "refuse the origin"},
          {"enabled", true},
          {"match", {{"domain", {{"type", "exact"}, {"value", "localhost"}}}}},
          {"actions", {{{"type", "reject"}, {"status", 403}}}}};
}

// One stray character in a hand-edited document: the running rules stay, the
// refresh says so once, the getters and the saves say why they cannot, and
// the mended file's edit applies.
TEST_F(RuleCommandsE2eTest, AHandEditThatDoesNotParseKeepsTheRunningRulesUntilItIsMended) {
  const nlohmann::json rule = block_origin_rule();
  ASSERT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", rule}}.dump()), "null");
  ASSERT_EQ(status_through_proxy(), "403");

  const std::string good = read_file(document_path());
  ASSERT_TRUE(write_file(document_path(), "x" + good));
  const std::string failed = "Failed to load rule store for forward rules refresh: Failed to load configuration: ";
  ASSERT_TRUE(program_->logged(failed)) << program_->report();
  EXPECT_EQ(status_through_proxy(), "403");
  std::string status;
  const std::string got = call("get_rule_rate_limits", "{}", &status);
  EXPECT_EQ(status, "400");
  EXPECT_TRUE(got.starts_with(R"("Failed to load rule store: Failed to load configuration: )")) << got;
  nlohmann::json other = rule;
  other["id"] = "other";
  EXPECT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", other}}.dump(), &status).find("null"),
            std::string::npos);
  EXPECT_EQ(status, "400");
  EXPECT_EQ(read_file(document_path()), "x" + good) << "nothing is written over a file that does not read";

  // The mend, with an edit of its own.
  auto mended = nlohmann::json::parse(good);
  for (auto& stored : mended.at("forwardRules")) {
    if (stored.at("id") == "block-origin") stored["actions"][0]["status"] = 451;
  }
  ASSERT_TRUE(write_file(document_path(), mended.dump(2)));
  ASSERT_TRUE(program_->logged("Rule store readable again; its settings apply")) << program_->report();
  EXPECT_TRUE(eventually([&] { return status_through_proxy() == "451"; }));
  EXPECT_EQ(count(program_->output(), failed), 1) << program_->report();
}

// One hand-edited rule with a wrong type: the whole list does not read. The
// rules in use stay, a rule command says why it cannot save, another section's
// command still saves, and the file loses nothing; mended, the rule applies.
TEST_F(RuleCommandsE2eTest, AHandEditedRuleThatDoesNotReadLosesNothing) {
  const nlohmann::json rule = block_origin_rule();
  ASSERT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", rule}}.dump()), "null");
  ASSERT_EQ(status_through_proxy(), "403");

  auto edited = nlohmann::json::parse(read_file(document_path()));
  nlohmann::json hand = rule;
  hand["id"] = "by-hand";
  hand["actions"] = {{{"type", "forward"}, {"subType", "content"}, {"content", "by hand"}, {"statusCode", "201"}}};
  auto& list = edited.at("forwardRules");
  list.insert(list.begin() + 1, hand);
  ASSERT_TRUE(write_file(document_path(), edited.dump(2)));
  const std::string hand_edited = read_file(document_path());
  const std::string why = R"(Failed to deserialize 'forwardRules': invalid type: string \"201\", expected u16)";
  ASSERT_TRUE(program_->logged("Failed to deserialize forward rules from store: Failed to load configuration: "
                               "Failed to deserialize 'forwardRules': invalid type: string \"201\", expected u16. "
                               "Keeping the rules in use."))
      << program_->report();
  EXPECT_EQ(status_through_proxy(), "403");

  std::string status;
  nlohmann::json other = rule;
  other["id"] = "other";
  EXPECT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", other}}.dump(), &status),
            "\"Failed to upsert forward rule config: Failed to save configuration: Section 'forwardRules' of " +
                document_path().string() + " does not read, and a save would lose it: " + why +
                ". Mend or remove it in the file, then try again\"");
  EXPECT_EQ(status, "400");
  EXPECT_EQ(read_file(document_path()), hand_edited);
  EXPECT_EQ(call("update_rule_settings", R"({"settings":{"enableLogging":false}})"), "null");
  const auto saved = nlohmann::json::parse(read_file(document_path()));
  EXPECT_EQ(saved.at("forwardRules"), edited.at("forwardRules"));
  EXPECT_EQ(saved.at("ruleSettings").at("enableLogging"), false);
  EXPECT_EQ(status_through_proxy(), "403");

  edited = saved;
  edited["forwardRules"][1]["actions"][0]["statusCode"] = 201;
  ASSERT_TRUE(write_file(document_path(), edited.dump(2)));
  EXPECT_TRUE(eventually([&] { return status_through_proxy() == "201"; }));
  EXPECT_EQ(call("upsert_forward_rule_config", nlohmann::json{{"rule", other}}.dump()), "null");
}

TEST_F(RuleCommandsE2eTest, ListsAndSettingsAreStoredAsTheGettersAnswerThem) {
  EXPECT_EQ(call("update_rule_rate_limits", R"({"rateLimits":{"responseSpeed":{"max":512,"burst":1024}}})"), "null");
  EXPECT_EQ(call("get_rule_rate_limits", "{}"), R"({"requestSpeed":null,"responseSpeed":{"max":512,"burst":1024}})");
  EXPECT_EQ(call("update_rule_settings", R"({"settings":{}})"), "null");
  EXPECT_EQ(call("get_rule_settings", "{}"), R"({"enableLogging":true})");

  EXPECT_EQ(call("update_downstream_list", R"({"downstreamMode":{"Whitelist":[{"Exact":"a.test"}]}})"), "null");
  EXPECT_EQ(call("get_downstream_list", "{}"), R"({"Whitelist":[{"Exact":"a.test"}]})");
  std::string status;
  EXPECT_EQ(call("update_bypass_list", R"({"bypassMode":{"Blacklist":[{"Exact":""}]}})", &status),
            R"("Failed to update bypass list: Invalid configuration: Domain pattern cannot be empty")");
  EXPECT_EQ(status, "400");
  EXPECT_EQ(call("update_bypass_list", R"({"bypassMode":{"Blacklist":[{"Wildcard":"*.b.test"}]}})"), "null");
  EXPECT_EQ(call("get_bypass_list", "{}"), R"({"Blacklist":[{"Wildcard":"*.b.test"}]})");
  EXPECT_EQ(call("update_upstream", R"({"downstreamConfig":null})"), "null");
  EXPECT_EQ(call("update_dns", R"({"dnsConfig":{"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":0}})"),
            R"("Failed to update DNS config: Invalid configuration: DNS cache TTL must be at least 1 second")");

  // Every change is in the document, section by section.
  const auto document = nlohmann::json::parse(read_file(document_path()));
  EXPECT_EQ(document.at("rateLimits").at("responseSpeed").at("max"), 512);
  EXPECT_EQ(document.at("downstreamRules").at("mode"), "Whitelist");
  EXPECT_EQ(document.at("downstreamRules").at("proxy"), nullptr);
  EXPECT_EQ(document.at("bypassRules").at("blacklistGroups").at(0).at("id"), "custom");
}

}  // namespace vantrel::e2e::rule_commands
