// The dispatch generated from a command table, the argument readers and the
// answers, over a small table of test commands; then the program's own table.
#include "api/command_table.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/commands.hpp"
#include "crypto/cert_status.hpp"
#include "utils/broadcast.hpp"
#include "utils/json/parse.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api {
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.text; }
}  // namespace vantrel::app::api

namespace {

namespace api = vantrel::app::api;
namespace json = vantrel::utils::json;
using api::CommandResult;
using api::Optional;
using api::Required;
using api::SharedState;
using vantrel::crypto::KeychainLevel;
using vantrel::utils::Awaitable;

// How often any test body ran: a refused call must leave it unchanged.
std::atomic<int> g_body_runs{0};

Awaitable<CommandResult<std::string>> echo(std::shared_ptr<const vantrel::app::ProxyState>, std::string session_id) {
  ++g_body_runs;
  co_return session_id;
}

Awaitable<CommandResult<std::string>> endpoint(std::optional<std::string> host, std::optional<std::uint16_t> port) {
  ++g_body_runs;
  co_return host.value_or("none") + "|" + (port ? std::to_string(*port) : std::string("none"));
}

Awaitable<CommandResult<bool>> flag(bool local_only) {
  ++g_body_runs;
  co_return !local_only;
}

Awaitable<CommandResult<std::string>> level(std::optional<KeychainLevel> keychain_level) {
  ++g_body_runs;
  if (!keychain_level) co_return std::string("none");
  co_return json::to_json(*keychain_level);
}

Awaitable<CommandResult<std::string>> two(KeychainLevel body_type, std::string target_dir) {
  ++g_body_runs;
  co_return json::to_json(body_type) + target_dir;
}

Awaitable<CommandResult<api::Unit>> nothing() {
  ++g_body_runs;
  co_return api::Unit{};
}

Awaitable<CommandResult<api::Unit>> fails(std::string path) {
  ++g_body_runs;
  co_return std::unexpected("Failed to export logs: IO error: " + path);
}

CommandResult<std::vector<std::uint8_t>> reverse(std::vector<std::uint8_t> body) {
  ++g_body_runs;
  return std::vector<std::uint8_t>(body.rbegin(), body.rend());
}

constexpr api::CommandTable kTable{
    api::async_command("echo", &echo, SharedState{}, Required<std::string>{"sessionId"}),
    api::async_command("endpoint", &endpoint, Optional<std::string>{"host"}, Optional<std::uint16_t>{"port"}),
    api::async_command("flag", &flag, Required<bool>{"localOnly"}),
    api::async_command("level", &level, Optional<KeychainLevel>{"keychainLevel"}),
    api::async_command("two", &two, Required<KeychainLevel>{"bodyType"}, Required<std::string>{"targetDir"}),
    api::async_command("nothing", &nothing),
    api::async_command("fails", &fails, Required<std::string>{"path"}),
    api::inline_command("reverse", &reverse, Required<std::vector<std::uint8_t>>{"body"}),
};
static_assert(kTable.names_are_distinct());
static_assert(kTable.mode_of(*kTable.find("reverse")) == api::Mode::Inline);
static_assert(kTable.mode_of(*kTable.find("nothing")) == api::Mode::TaskWithoutCall);
static_assert(kTable.mode_of(*kTable.find("echo")) == api::Mode::TaskWithCall);

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class Dispatch : public testing::Test {
 protected:
  struct Outcome {
    bool known = false;
    // Set when the answer came before invoke returned.
    bool answered_at_once = false;
    std::optional<api::Answer> answer;
  };

  template <class Table>
  Outcome call_on(const Table& table, std::string name, api::Payload payload) {
    auto slot = std::make_shared<std::optional<api::Answer>>();
    api::CommandCall call{std::move(name), std::move(payload), api::Caller{managed_, io_.get_executor()},
                          [slot](api::Answer a) {
                            EXPECT_FALSE(slot->has_value()) << "answered twice";
                            *slot = std::move(a);
                          }};
    Outcome out;
    out.known = table.invoke(std::move(call));
    out.answered_at_once = slot->has_value();
    io_.restart();
    io_.run();
    out.answer = *slot;
    return out;
  }
  Outcome call(std::string name, api::Payload payload) { return call_on(kTable, std::move(name), std::move(payload)); }
  Outcome call_json(std::string name, std::string_view payload) { return call(std::move(name), parse(payload)); }

  void register_state() {
    managed_->manage(std::make_shared<const vantrel::app::ProxyState>(vantrel::app::ProxyState{
        .session_events = vantrel::utils::broadcast::channel<vantrel::core::SessionEventPtr>(4).first,
        .system_proxy_events = vantrel::utils::broadcast::channel<vantrel::platform::SystemProxyStatus>(4).first}));
  }

  boost::asio::io_context io_;
  std::shared_ptr<api::ManagedState> managed_ = std::make_shared<api::ManagedState>();
};

TEST_F(Dispatch, OnlyTheExactNameIsACommandAndAnUnknownCallIsReleasedUnanswered) {
  for (const std::string name : {"Echo", "ech", "echoo", "echo ", " echo", "", "ECHO", "reverse\n"}) {
    auto slot = std::make_shared<int>(0);
    api::CommandCall call{name, json::Value::object(), api::Caller{managed_, io_.get_executor()},
                          [slot](api::Answer) { ++*slot; }};
    EXPECT_FALSE(kTable.invoke(std::move(call))) << name;
    io_.restart();
    io_.run();
    EXPECT_EQ(*slot, 0) << name;
    // Nothing of the call is kept: the responder went with it.
    EXPECT_EQ(slot.use_count(), 1) << name;
  }
  register_state();
  EXPECT_TRUE(call_json("echo", R"({"sessionId":"s"})").known);
  EXPECT_EQ(api::command_not_found_text("Echo"), "Command Echo not found");
}

TEST_F(Dispatch, TasksAnswerAfterInvokeReturnsInlineCommandsBefore) {
  const auto task = call_json("endpoint", "{}");
  EXPECT_TRUE(task.known);
  EXPECT_FALSE(task.answered_at_once);
  EXPECT_EQ(task.answer, api::Answer::success(R"("none|none")"));

  const auto at_once = call_json("reverse", R"({"body":[0,10,255]})");
  EXPECT_TRUE(at_once.answered_at_once);
  EXPECT_EQ(at_once.answer, api::Answer::success("[255,10,0]"));
}

TEST_F(Dispatch, ACommandWithoutParametersIgnoresAnyPayload) {
  for (api::Payload payload : {api::Payload(api::BytesPayload{1, 2, 3}), api::Payload(parse(R"({"x":1,"y":[2]})")),
                               api::Payload(parse("[1]"))}) {
    const auto got = call("nothing", std::move(payload));
    EXPECT_EQ(got.answer, api::Answer::success("null"));
  }
}

TEST_F(Dispatch, ABodysErrorTextIsTheAnswerUnchanged) {
  EXPECT_EQ(call_json("fails", R"({"path":"/x"})").answer, api::Answer::failure("Failed to export logs: IO error: /x"));
}

struct BadArgs {
  std::string command;
  std::string payload;  // JSON text
  std::string answer;
};

TEST_F(Dispatch, ABadArgumentIsAnsweredWithItsTextAndTheBodyDoesNotRun) {
  register_state();
  const std::vector<BadArgs> cases = {
      {"echo", R"({"session_id":"a"})",
       "invalid args `sessionId` for command `echo`: command echo missing required key sessionId"},
      {"echo", R"({"sessionid":"a"})",
       "invalid args `sessionId` for command `echo`: command echo missing required key sessionId"},
      {"echo", R"(["a"])", "invalid args `sessionId` for command `echo`: command echo missing required key sessionId"},
      {"echo", R"("a")", "invalid args `sessionId` for command `echo`: command echo missing required key sessionId"},
      {"echo", R"({"sessionId":null})",
       "invalid args `sessionId` for command `echo`: invalid type: null, expected a string"},
      {"echo", R"({"sessionId":5})",
       "invalid args `sessionId` for command `echo`: invalid type: integer `5`, expected a string"},
      {"endpoint", R"({"port":65536})",
       "invalid args `port` for command `endpoint`: invalid value: integer `65536`, expected u16"},
      {"endpoint", R"({"port":-1})",
       "invalid args `port` for command `endpoint`: invalid value: integer `-1`, expected u16"},
      {"endpoint", R"({"port":80.5})",
       "invalid args `port` for command `endpoint`: invalid type: floating point `80.5`, expected u16"},
      {"endpoint", R"({"port":"80"})",
       "invalid args `port` for command `endpoint`: invalid type: string \"80\", expected u16"},
      {"endpoint", R"({"host":7,"port":"x"})",
       "invalid args `host` for command `endpoint`: invalid type: integer `7`, expected a string"},
      {"flag", R"({"localOnly":"true"})",
       "invalid args `localOnly` for command `flag`: invalid type: string \"true\", expected a boolean"},
      {"level", R"({"keychainLevel":"root"})",
       "invalid args `keychainLevel` for command `level`: unknown variant `root`, expected `user` or `system`"},
      // The first failing parameter ends the call; the missing one after it
      // is not looked at.
      {"two", R"({"bodyType":"x"})",
       "invalid args `bodyType` for command `two`: unknown variant `x`, expected `user` or `system`"},
      {"reverse", R"({"body":[1,256]})",
       "invalid args `body` for command `reverse`: invalid value: integer `256`, expected u8"},
      {"reverse", R"({"body":null})", "invalid args `body` for command `reverse`: invalid type: null, expected a sequence"},
  };
  for (const BadArgs& c : cases) {
    const int runs = g_body_runs;
    const auto got = call_json(c.command, c.payload);
    EXPECT_TRUE(got.known) << c.payload;
    EXPECT_EQ(got.answer, api::Answer::failure(c.answer)) << c.command << " " << c.payload;
    EXPECT_EQ(g_body_runs, runs) << c.command << " " << c.payload;
  }
}

TEST_F(Dispatch, OptionalArgumentsMayBeMissingOrNullAndUnknownMembersChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "none|none"},
      {R"({"host":null,"port":null})", "none|none"},
      {R"({"port":0})", "none|0"},
      {R"({"port":65535,"host":"h","hostName":"x","extra":[1]})", "h|65535"},
      // A repeated key keeps its last value.
      {R"({"port":1,"port":2})", "none|2"},
      // A payload that is not an object has no members.
      {"[8080]", "none|none"},
      {"null", "none|none"},
  };
  for (const auto& [payload, answer] : cases) {
    EXPECT_EQ(call_json("endpoint", payload).answer, api::Answer::success(json::to_json(answer))) << payload;
  }
  EXPECT_EQ(call_json("level", R"({"keychainLevel":"system"})").answer, api::Answer::success(R"("\"system\"")"));
}

TEST_F(Dispatch, TheSharedStateComesFirstAndARawPayloadFailsOnlyPayloadParameters) {
  const int runs = g_body_runs;
  // No state registered: that is the answer, whatever the payload holds.
  for (api::Payload payload : {api::Payload(parse(R"({"sessionId":"a"})")), api::Payload(api::BytesPayload{7})}) {
    EXPECT_EQ(call("echo", std::move(payload)).answer, api::Answer::failure(api::state_not_managed_text("echo")));
  }
  EXPECT_NE(api::state_not_managed_text("echo").find("`state`"), std::string::npos);
  // Commands without the state work all the same.
  EXPECT_EQ(call_json("flag", R"({"localOnly":true})").answer, api::Answer::success("false"));

  register_state();
  EXPECT_EQ(call("echo", api::BytesPayload{7}).answer,
            api::Answer::failure("invalid args `sessionId` for command `echo`: command echo expected a value for key "
                                 "sessionId but the IPC call used a bytes payload"));
  EXPECT_EQ(call("endpoint", api::BytesPayload{}).answer,
            api::Answer::failure("invalid args `host` for command `endpoint`: command endpoint expected a value for "
                                 "key host but the IPC call used a bytes payload"));
  EXPECT_EQ(g_body_runs, runs + 1);
  EXPECT_EQ(call_json("echo", R"({"sessionId":"a\n\"\u0001中"})").answer,
            api::Answer::success(R"("a\n\"\u0001中")"));
}

TEST_F(Dispatch, TheProgramsTableHoldsItsCommandsInOrder) {
  const auto names = api::command_names();
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "start_proxy", "stop_proxy", "restart_proxy", "set_proxy_paused", "get_proxy_paused",
                       "get_proxy_running", "enable_system_proxy", "disable_system_proxy",
                       "get_system_proxy_status", "check_root_ca_status", "get_forward_rules_config",
                       "update_forward_rules_config", "upsert_forward_rule_config", "delete_forward_rule_config",
                       "get_rule_dns_configs", "update_rule_dns_configs", "get_rule_rate_limits",
                       "update_rule_rate_limits", "get_rule_settings", "update_rule_settings", "update_upstream",
                       "update_dns", "update_bypass_list", "get_bypass_list", "get_bypass_rules_store",
                       "update_bypass_rules_store", "update_downstream_list", "get_downstream_list",
                       "get_downstream_rules_store", "get_default_bypass_list", "get_default_bypass_groups",
                       "test_bypass_rule", "validate_bypass_mode", "validate_domain_pattern",
                       "batch_test_bypass_rules", "install_root_ca", "get_metrics", "get_vantrel_dat_store_schema",
                       "get_config", "update_config", "set_listen_local_only", "get_network_interfaces",
                       "get_network_info", "get_lan_ip", "test_forward_rule"}));
  struct Program {
    bool invoke(api::CommandCall call) const { return api::invoke_handler(std::move(call)); }
  } program;

  EXPECT_EQ(call_on(program, "check_root_ca_status", parse("{}")).answer,
            api::Answer::failure(api::state_not_managed_text("check_root_ca_status")));
  EXPECT_FALSE(call_on(program, "Check_root_ca_status", parse("{}")).known);

  register_state();
  // A state whose manager has no root authority: nothing is installed.
  const std::string none = R"({"installed":false,"trusted":false,"fingerprint":"","platform":"linux"})";
  for (const char* payload : {"{}", R"({"keychainLevel":null})", R"({"keychainLevel":"user"})"}) {
    EXPECT_EQ(call_on(program, "check_root_ca_status", parse(payload)).answer, api::Answer::success(none)) << payload;
  }
  EXPECT_EQ(call_on(program, "check_root_ca_status", parse(R"({"keychainLevel":"machine"})")).answer,
            api::Answer::failure("invalid args `keychainLevel` for command `check_root_ca_status`: unknown variant "
                                 "`machine`, expected `user` or `system`"));
  EXPECT_EQ(call_on(program, "install_root_ca", parse("{}")).answer,
            api::Answer::failure("Failed to install root CA: Root CA not initialized"));
}

}  // namespace
