// The dispatch generated from a command table, the argument readers and the
// answers, over a small table of test commands; then the program's own table.
#include "api/command_table.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "crypto/root_ca.hpp"

#include "api/command_description.hpp"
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
    api::async_command("echo", &echo, SharedState{}, Required<std::string>{"sessionId", "session_id"})
        .doc("Echo the session id"),
    api::async_command("endpoint", &endpoint, Optional<std::string>{"host"}, Optional<std::uint16_t>{"port"}),
    api::async_command("flag", &flag, Required<bool>{"localOnly", "local_only"}),
    api::async_command("level", &level, Optional<KeychainLevel>{"keychainLevel", "keychain_level"}),
    api::async_command("two", &two, Required<KeychainLevel>{"bodyType", "body_type"},
                       Required<std::string>{"targetDir", "target_dir"}),
    api::async_command("nothing", &nothing).doc("First line\n\nThird line"),
    api::async_command("fails", &fails, Required<std::string>{"path"}),
    api::inline_command("reverse", &reverse, Required<std::vector<std::uint8_t>>{"body"}).doc("Reverse a body"),
};
static_assert(kTable.names_are_distinct());
static_assert(kTable.keys_follow_names());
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
  // A byte list is answered as bytes, written out as JSON where text is asked for.
  ASSERT_TRUE(at_once.answer);
  EXPECT_TRUE(at_once.answer->ok);
  EXPECT_EQ(at_once.answer->bytes, std::optional<std::string>(std::string("\xff\x0a\x00", 3)));
  EXPECT_EQ(api::Answer(*at_once.answer).json_text(), "[255,10,0]");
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
  // The program's ninety commands in its order; those registered so far
  // stand in the table in the same order.
  static constexpr std::string_view kProgramOrder[] = {
      "start_proxy", "stop_proxy", "restart_proxy", "set_proxy_paused", "get_proxy_paused", "get_proxy_running",
      "enable_system_proxy", "disable_system_proxy", "get_system_proxy_status", "check_root_ca_status",
      "list_sessions", "update_session", "get_session_detail", "get_session_body",
      "export_session_body_to_directory", "clear_sessions", "clear_unsaved_sessions", "get_domain_stats",
      "get_process_stats", "get_device_stats", "get_matched_rule_stats", "get_dns_source_stats",
      "delete_session", "get_forward_rules_config", "update_forward_rules_config", "upsert_forward_rule_config",
      "delete_forward_rule_config", "get_rule_dns_configs", "update_rule_dns_configs", "get_rule_rate_limits",
      "update_rule_rate_limits", "get_rule_settings", "update_rule_settings", "update_upstream", "update_dns",
      "update_bypass_list", "get_bypass_list", "get_bypass_rules_store", "update_bypass_rules_store",
      "update_downstream_list", "get_downstream_list", "get_downstream_rules_store", "get_default_bypass_list",
      "get_default_bypass_groups", "test_bypass_rule", "validate_bypass_mode", "validate_domain_pattern",
      "batch_test_bypass_rules", "export_logs", "refresh_tray_menu_command", "install_root_ca", "get_metrics",
      "get_vantrel_dat_store_schema", "get_config", "update_config", "confirm_exit", "set_listen_local_only",
      "subscribe_session_events", "subscribe_system_proxy_events", "subscribe_breakpoint_events",
      "resolve_breakpoint", "get_breakpoint_runtime_config", "get_pending_breakpoint_hits",
      "update_breakpoint_runtime_config", "list_connections", "list_all_connections", "get_connection",
      "close_connection", "get_active_connections_count", "get_connection_stats", "get_network_interfaces",
      "get_network_info", "get_lan_ip", "test_forward_rule", "send_request", "get_domain_favicon",
      "decompress_content", "get_available_browsers", "launch_chrome", "launch_edge", "launch_terminal",
      "launch_electron", "launch_electron_app", "launch_docker", "launch_jvm", "launch_automatic_setup",
      "run_onboarding_curl", "prepare_existing_terminal_setup", "show_mobile_config", "show_manual_config"};
  static_assert(std::size(kProgramOrder) == 90);
  std::size_t at = 0;
  for (std::string_view name : names) {
    while (at < std::size(kProgramOrder) && kProgramOrder[at] != name) ++at;
    EXPECT_LT(at, std::size(kProgramOrder)) << name << " is out of order or not a command of the program";
  }
  struct Program {
    bool invoke(api::CommandCall call) const { return api::invoke_handler(std::move(call)); }
  } program;

  EXPECT_EQ(call_on(program, "check_root_ca_status", parse("{}")).answer,
            api::Answer::failure(api::state_not_managed_text("check_root_ca_status")));
  EXPECT_FALSE(call_on(program, "Check_root_ca_status", parse("{}")).known);

  register_state();
  // A state whose manager has no root authority: nothing is installed.
  // It still names where the root's file goes.
  const std::string none = R"({"installed":false,"trusted":false,"fingerprint":"","platform":"linux","cert_path":)" +
                           vantrel::utils::json::Value(vantrel::crypto::root_ca_cert_path()->string()).dump() + "}";
  for (const char* payload : {"{}", R"({"keychainLevel":null})", R"({"keychainLevel":"user"})"}) {
    EXPECT_EQ(call_on(program, "check_root_ca_status", parse(payload)).answer, api::Answer::success(none)) << payload;
  }
  EXPECT_EQ(call_on(program, "check_root_ca_status", parse(R"({"keychainLevel":"machine"})")).answer,
            api::Answer::failure("invalid args `keychainLevel` for command `check_root_ca_status`: unknown variant "
                                 "`machine`, expected `user` or `system`"));
  EXPECT_EQ(call_on(program, "install_root_ca", parse("{}")).answer,
            api::Answer::failure("Failed to install root CA: Root CA not initialized"));
}

// A key is the camelCase form of its snake_case parameter name, checked when
// the table is compiled.
static_assert(api::is_camel_case_of("sessionId", "session_id"));
static_assert(api::is_camel_case_of("domainOrUrl", "domain_or_url"));
static_assert(api::is_camel_case_of("id", "id"));
static_assert(api::is_camel_case_of("ipv4Only", "ipv4_only"));
static_assert(!api::is_camel_case_of("session_id", "session_id"));
static_assert(!api::is_camel_case_of("sessionid", "session_id"));
static_assert(!api::is_camel_case_of("SessionId", "session_id"));
static_assert(!api::is_camel_case_of("sessionId", "sessionId"));  // a name is snake_case
static_assert(!api::is_camel_case_of("sessionId", "session__id"));
static_assert(!api::is_camel_case_of("sessionId", "session_id_"));
static_assert(!api::is_camel_case_of("", ""));
static_assert(!api::is_camel_case_of("sessionIdx", "session_id"));
// A camelCase key without its name written out is not a one-word name.
static_assert(!api::CommandTable{api::async_command("echo", &echo, SharedState{}, Required<std::string>{"sessionId"})}
                   .keys_follow_names());
static_assert(!api::CommandTable{api::async_command("flag", &flag, Required<bool>{"localOnly", "localonly"})}
                   .keys_follow_names());

TEST(CommandDescriptions, EachCommandIsDescribedFromItsEntry) {
  api::TypeRegistry registry;
  const std::vector<api::CommandDescription> described = api::describe_commands(kTable, registry);
  ASSERT_EQ(described.size(), kTable.kSize);
  const auto names = kTable.names();
  for (std::size_t i = 0; i < described.size(); ++i) {
    EXPECT_EQ(described[i].name, names[i]);
    EXPECT_EQ(described[i].asynchronous, described[i].name != "reverse") << described[i].name;
    EXPECT_FALSE(described[i].deprecation) << described[i].name;
    EXPECT_FALSE(described[i].no_result) << described[i].name;
    EXPECT_EQ(described[i].result.error, api::TypeDescription::text()) << described[i].name;
  }
  const auto text = api::TypeDescription::text();
  const auto by_name = [&](std::string_view name) -> const api::CommandDescription& {
    return described[*kTable.find(name)];
  };

  // The shared state is not an argument; the name is the declared one.
  const api::CommandDescription& echo = by_name("echo");
  EXPECT_EQ(echo.doc, " Echo the session id");
  EXPECT_EQ(echo.arguments, (std::vector<api::CommandArgument>{{"session_id", text}}));
  EXPECT_EQ(echo.result.value, text);

  // Optional arguments are nullable; a one-word name is its own key.
  EXPECT_EQ(by_name("endpoint").arguments,
            (std::vector<api::CommandArgument>{
                {"host", api::TypeDescription::nullable(text)},
                {"port", api::TypeDescription::nullable(api::TypeDescription::primitive(api::Primitive::U16))}}));
  EXPECT_EQ(by_name("endpoint").doc, "");

  const auto level = api::type_reference<KeychainLevel>(registry);
  EXPECT_EQ(by_name("level").arguments,
            (std::vector<api::CommandArgument>{{"keychain_level", api::TypeDescription::nullable(level)}}));
  EXPECT_EQ(by_name("two").arguments,
            (std::vector<api::CommandArgument>{{"body_type", level}, {"target_dir", text}}));

  const api::CommandDescription& nothing = by_name("nothing");
  EXPECT_TRUE(nothing.arguments.empty());
  EXPECT_EQ(nothing.result.value, api::TypeDescription::nothing());
  EXPECT_EQ(nothing.doc, " First line\n\n Third line");

  const auto bytes = api::TypeDescription::list(api::TypeDescription::primitive(api::Primitive::U8));
  EXPECT_EQ(by_name("reverse").arguments, (std::vector<api::CommandArgument>{{"body", bytes}}));
  EXPECT_EQ(by_name("reverse").result.value, bytes);
  EXPECT_EQ(by_name("flag").result.value, api::TypeDescription::primitive(api::Primitive::Bool));

  // KeychainLevel, used by two commands, is held once.
  EXPECT_EQ(registry.size(), 1U);
}

TEST(CommandDescriptions, TheProgramsCommandsInTableOrder) {
  api::TypeRegistry registry;
  const std::vector<api::CommandDescription> described = api::collect_command_specs(registry);
  const auto names = api::command_names();
  ASSERT_EQ(described.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(described[i].name, names[i]);
  const auto by_name = [&](std::string_view name) -> const api::CommandDescription& {
    const auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    return described[static_cast<std::size_t>(it - names.begin())];
  };
  // Exactly three commands run inline; decoding a body may take long, so it
  // runs as a task.
  const std::vector<std::string_view> inline_ones = {"get_network_interfaces", "get_network_info", "get_lan_ip"};
  for (const api::CommandDescription& d : described) {
    EXPECT_EQ(d.asynchronous, std::find(inline_ones.begin(), inline_ones.end(), d.name) == inline_ones.end())
        << d.name;
    EXPECT_EQ(d.result.error, api::TypeDescription::text()) << d.name;
    EXPECT_FALSE(d.deprecation) << d.name;
  }

  const api::CommandDescription& status = by_name("check_root_ca_status");
  EXPECT_EQ(status.doc, " Check whether the root CA is installed and trusted");
  ASSERT_EQ(status.arguments.size(), 1U);
  EXPECT_EQ(status.arguments[0].name, "keychain_level");
  EXPECT_EQ(status.arguments[0].type,
            api::TypeDescription::nullable(api::TypeDescription::reference(api::type_identity<KeychainLevel>())));
  EXPECT_EQ(status.result.value,
            api::TypeDescription::reference(api::type_identity<vantrel::crypto::CertificateStatus>()));

  const api::CommandDescription& install = by_name("install_root_ca");
  EXPECT_EQ(install.doc,
            " Install root CA certificate to system trust store\n"
            " 12.8: install_root_ca command for certificate installation");
  EXPECT_TRUE(install.arguments.empty());
  EXPECT_EQ(install.result.value, api::TypeDescription::text());

  // A command without doc text; the shared state is never an argument.
  EXPECT_EQ(by_name("restart_proxy").doc, "");
  EXPECT_TRUE(by_name("restart_proxy").arguments.empty());
  EXPECT_EQ(by_name("set_listen_local_only").arguments,
            (std::vector<api::CommandArgument>{{"local_only", api::TypeDescription::primitive(api::Primitive::Bool)}}));
  EXPECT_EQ(by_name("start_proxy").result.value, api::TypeDescription::primitive(api::Primitive::U16));

  // ProxyConfig, taken by two commands and answered by two, is held once.
  std::size_t proxy_configs = 0;
  for (const auto& [identity, type] : registry.entries()) proxy_configs += identity.name == "ProxyConfig" ? 1 : 0;
  EXPECT_EQ(proxy_configs, 1U);
  EXPECT_EQ(by_name("start_proxy").arguments[0].type,
            api::TypeDescription::nullable(by_name("get_config").result.value));
  ASSERT_NE(registry.find("CertificateStatus"), nullptr);
  ASSERT_NE(registry.find("KeychainLevel"), nullptr);
  ASSERT_NE(registry.find("NetworkInfo"), nullptr);
  EXPECT_EQ(registry.find("NetworkInfo")->doc, " Network information result");

  // A second pass gives the same descriptions.
  api::TypeRegistry again;
  const auto second = api::collect_command_specs(again);
  EXPECT_EQ(again.entries(), registry.entries());
  EXPECT_EQ(second[0].arguments, described[0].arguments);
}

}  // namespace
