// The records at the command boundary: the launch and set-up arguments read
// by object and by position, every argument record as the command layer hands
// its reading error back ("invalid args `<key>` for command `<command>`: ..."),
// and the compact reply bodies of the status, settings, DNS, bypass and
// connection results.
#include "api/launcher_params.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/arguments.hpp"
#include "api/results.hpp"
#include "core/breakpoint/events.hpp"
#include "core/config.hpp"
#include "core/connection_records.hpp"
#include "core/session.hpp"
#include "crypto/cert_status.hpp"
#include "platform/system_proxy.hpp"
#include "protocols/engines/shared/encoding.hpp"
#include "rules/bypass.hpp"
#include "rules/dns.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::app::api::command_records_test {
namespace {

using launch::ChromeParams;
using launch::MobileConfigParams;
using launch::OnboardingCurlParams;
using launch::ProxyConfigParams;
using launch::TerminalParams;

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

// The reading error of `text` as T, or "<ok>".
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_value<T>(parsed(text));
  return r ? std::string("<ok>") : r.error();
}

template <class T>
T read_value(std::string_view text) {
  auto r = json::from_value<T>(parsed(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(T{});
}

// The argument `key` of `command` read from the call payload {key: value}, as
// the command layer reads it; "<ok>" or the call's error text.
template <class T>
std::string argument_error(std::string_view command, std::string_view key, std::string_view value) {
  json::Value payload = json::Value::object();
  payload[std::string(key)] = parsed(value);
  auto r = extract_required<T>(command, key, Payload(std::move(payload)));
  return r ? std::string("<ok>") : r.error();
}

struct Case {
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;
};

constexpr std::string_view kProxy =
    R"({"host":"127.0.0.1","port":8800,"httpProxy":"http://127.0.0.1:8800","httpsProxy":"http://127.0.0.1:8800"})";

TEST(LauncherParamsTest, ReadingAndItsErrors) {
  const std::string proxy(kProxy);
  const Case cases[] = {
      // Browser launch: two required texts, three optional values.
      {read_error<ChromeParams>, R"({"profile":"Default","proxy_server":"localhost:8800"})", "<ok>"},
      {read_error<ChromeParams>, R"({"profile":"a","proxy_server":"b","extra":[1,{"profile":5}]})", "<ok>"},
      {read_error<ChromeParams>, R"({"proxy_server":"localhost:8800"})", "missing field `profile`"},
      {read_error<ChromeParams>, "{}", "missing field `profile`"},
      {read_error<ChromeParams>, R"({"Profile":"Default","proxy_server":"localhost:8800"})", "missing field `profile`"},
      {read_error<ChromeParams>, R"({"profile":"Default"})", "missing field `proxy_server`"},
      {read_error<ChromeParams>, R"({"profile":null,"proxy_server":"b"})", "invalid type: null, expected a string"},
      {read_error<ChromeParams>, R"({"profile":"a","proxy_server":"b","close_confirmed":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {read_error<ChromeParams>, R"({"profile":"a","proxy_server":"b","mode":1})",
       "invalid type: integer `1`, expected a string"},
      {read_error<ChromeParams>, R"(["Default","localhost:8800"])",
       "invalid length 2, expected struct ChromeParams with 5 elements"},
      {read_error<ChromeParams>, R"(["Default","localhost:8800",null,null,null])", "<ok>"},
      {read_error<ChromeParams>, R"(["Default","localhost:8800",null,null,null,null])",
       "invalid length 6, expected fewer elements in array"},
      {read_error<ChromeParams>, "null", "invalid type: null, expected struct ChromeParams"},
      {read_error<ChromeParams>, R"("Default")", "invalid type: string \"Default\", expected struct ChromeParams"},

      // Onboarding request: the port and the time-out are 16-bit numbers.
      {read_error<OnboardingCurlParams>, R"({"host":"127.0.0.1","port":70000,"url":"http://a.test/"})",
       "invalid value: integer `70000`, expected u16"},
      {read_error<OnboardingCurlParams>, R"({"host":"127.0.0.1","port":-1,"url":"http://a.test/"})",
       "invalid value: integer `-1`, expected u16"},
      {read_error<OnboardingCurlParams>, R"({"host":"127.0.0.1","port":"8800","url":"http://a.test/"})",
       "invalid type: string \"8800\", expected u16"},
      {read_error<OnboardingCurlParams>, R"({"host":"127.0.0.1","port":8800.0,"url":"http://a.test/"})",
       "invalid type: floating point `8800.0`, expected u16"},
      {read_error<OnboardingCurlParams>, R"({"host":"h","port":1,"url":"u","timeout_secs":65536})",
       "invalid value: integer `65536`, expected u16"},
      {read_error<OnboardingCurlParams>, R"({"url":"u","host":"h"})", "missing field `port`"},
      {read_error<OnboardingCurlParams>, R"({"port":1})", "missing field `host`"},
      {read_error<OnboardingCurlParams>, R"(["h",1,"u"])",
       "invalid length 3, expected struct OnboardingCurlParams with 4 elements"},
      {read_error<OnboardingCurlParams>, R"(["h",1,"u",null])", "<ok>"},
      {read_error<OnboardingCurlParams>, "true", "invalid type: boolean `true`, expected struct OnboardingCurlParams"},

      // Terminal: one map of texts, which may be empty.
      {read_error<TerminalParams>, R"({"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {read_error<TerminalParams>, R"({"env":null})", "invalid type: null, expected a map"},
      {read_error<TerminalParams>, R"({"env":[]})", "invalid type: sequence, expected a map"},
      {read_error<TerminalParams>, "{}", "missing field `env`"},
      {read_error<TerminalParams>, R"({"Env":{}})", "missing field `env`"},
      {read_error<TerminalParams>, "[]", "invalid length 0, expected struct TerminalParams with 1 element"},
      {read_error<TerminalParams>, "[{}]", "<ok>"},
      {read_error<TerminalParams>, "[{},{}]", "invalid length 2, expected fewer elements in array"},

      // Phone set-up and the nested proxy record, whose errors come through unchanged.
      {read_error<MobileConfigParams>, R"({"type":"windows","proxy_config":)" + proxy + "}", "<ok>"},
      {read_error<MobileConfigParams>,
       R"({"type":"ios","proxy_config":{"host":"h","port":1,"httpProxy":"http://h:1"}})",
       "missing field `httpsProxy`"},
      {read_error<MobileConfigParams>,
       R"({"type":"ios","proxy_config":{"host":"h","port":1,"http_proxy":"a","https_proxy":"b"}})",
       "missing field `httpProxy`"},
      {read_error<MobileConfigParams>, R"({"proxy_config":)" + proxy + "}", "missing field `type`"},
      {read_error<MobileConfigParams>, R"({"type":"ios"})", "missing field `proxy_config`"},
      {read_error<MobileConfigParams>, R"({"type":"ios","proxy_config":null})",
       "invalid type: null, expected struct ProxyConfigParams"},
      {read_error<MobileConfigParams>, R"({"type":"ios","proxy_config":{"host":"h","port":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {read_error<MobileConfigParams>, R"(["android",["h",1,"a","b"]])", "<ok>"},
      {read_error<MobileConfigParams>, R"(["android",["h",1,"a"]])",
       "invalid length 3, expected struct ProxyConfigParams with 4 elements"},
      {read_error<MobileConfigParams>, R"(["android"])",
       "invalid length 1, expected struct MobileConfigParams with 2 elements"},
      {read_error<ProxyConfigParams>, R"(["h",1,"a","b","c"])", "invalid length 5, expected fewer elements in array"},
      {read_error<ProxyConfigParams>, "7", "invalid type: integer `7`, expected struct ProxyConfigParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

TEST(LauncherParamsTest, ValuesRead) {
  // Absent and null optional values are alike: empty.
  const ChromeParams bare{"Default", "localhost:8800", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(read_value<ChromeParams>(R"({"profile":"Default","proxy_server":"localhost:8800"})"), bare);
  EXPECT_EQ(read_value<ChromeParams>(R"({"mode":null,"url":null,"profile":"Default","proxy_server":"localhost:8800"})"),
            bare);
  EXPECT_EQ(read_value<ChromeParams>(R"(["Default","localhost:8800",null,null,null])"), bare);
  // By position, every value in its place; texts are taken as sent.
  EXPECT_EQ(read_value<ChromeParams>(R"(["","127.0.0.1:1","existing",false,"https://a.test/?q"])"),
            (ChromeParams{"", "127.0.0.1:1", "existing", false, "https://a.test/?q"}));

  // A time-out of 0 is a time-out, not an absent one.
  const auto curl = read_value<OnboardingCurlParams>(
      R"({"host":"127.0.0.1","port":8800,"url":"http://a.test/","timeout_secs":0})");
  EXPECT_EQ(curl, (OnboardingCurlParams{"127.0.0.1", 8800, "http://a.test/", 0}));
  EXPECT_EQ(read_value<OnboardingCurlParams>(R"(["h",65535,"u",null])"), (OnboardingCurlParams{"h", 65535, "u", {}}));

  // The terminal's variables, an empty value kept; the later of a repeated name wins.
  EXPECT_EQ(read_value<TerminalParams>(R"({"env":{"HTTP_PROXY":"http://127.0.0.1:8800","NO_PROXY":""}})").env,
            (std::map<std::string, std::string>{{"HTTP_PROXY", "http://127.0.0.1:8800"}, {"NO_PROXY", ""}}));
  EXPECT_EQ(read_value<TerminalParams>(R"({"env":{"A":"1","A":"2"}})").env,
            (std::map<std::string, std::string>{{"A", "2"}}));

  // The proxy record keeps its two camelCase keys apart from the others.
  const ProxyConfigParams proxy{"127.0.0.1", 8800, "http://127.0.0.1:8800", "http://127.0.0.1:8800"};
  EXPECT_EQ(read_value<MobileConfigParams>(R"({"type":"windows","proxy_config":)" + std::string(kProxy) + "}"),
            (MobileConfigParams{"windows", proxy}));
  EXPECT_EQ(read_value<ProxyConfigParams>(R"({"httpsProxy":"s","host":"h","httpProxy":"p","port":0})"),
            (ProxyConfigParams{"h", 0, "p", "s"}));
}

TEST(CommandArgumentsTest, EachArgumentRecordThroughTheCommandLayer) {
  using Decision = core::breakpoint::BreakpointDecisionRequest;
  const std::string dns = R"({"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":60})";
  const std::string config = R"({"port":8800,"enable_mitm":true,"bypass_list":"Disabled","dns_config":)" + dns +
                             R"(,"enabled":false,"max_sessions":10000,"connection_timeout":30})";
  struct ArgCase {
    std::string (*read)(std::string_view, std::string_view, std::string_view);
    const char* command;
    const char* key;
    std::string value;
    std::string expected;  // the reason after the call's prefix, or "<ok>"
  };
  const ArgCase cases[] = {
      {argument_error<Decision>, "resolve_breakpoint", "decision", R"({"hit_id":"h1","action":"abort"})", "<ok>"},
      {argument_error<Decision>, "resolve_breakpoint", "decision", R"({"hit_id":"h1"})", "missing field `action`"},
      {argument_error<Decision>, "resolve_breakpoint", "decision", R"({"hitId":"h1","action":"abort"})",
       "missing field `hit_id`"},
      {argument_error<Decision>, "resolve_breakpoint", "decision", R"({"hit_id":"h1","action":"Continue"})",
       "unknown variant `Continue`, expected one of `continue`, `continue_with_patch`, `abort`"},
      {argument_error<Decision>, "resolve_breakpoint", "decision",
       R"({"hit_id":"h1","action":{"continue_with_patch":null}})", "<ok>"},
      {argument_error<Decision>, "resolve_breakpoint", "decision",
       R"({"hit_id":"h1","action":"continue_with_patch","patch":{"status_code":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {argument_error<core::SessionFilter>, "list_sessions", "filter", "{}", "<ok>"},
      {argument_error<core::SessionFilter>, "list_sessions", "filter", R"({"status_code":65535})", "<ok>"},
      {argument_error<core::SessionFilter>, "list_sessions", "filter", R"({"status_code":65536})",
       "invalid value: integer `65536`, expected u16"},
      {argument_error<core::SessionFilter>, "list_sessions", "filter", R"({"time_range":[1,2,3]})",
       "invalid length 3, expected fewer elements in array"},
      {argument_error<core::SessionFilter>, "list_sessions", "filter", R"({"time_range":[1]})",
       "invalid length 1, expected a tuple of size 2"},
      {argument_error<OnboardingCurlParams>, "run_onboarding_curl", "params",
       R"({"host":"h","port":1,"url":"u","timeout_secs":65536})", "invalid value: integer `65536`, expected u16"},
      {argument_error<ChromeParams>, "launch_chrome", "params", R"({"proxy_server":"localhost:8800"})",
       "missing field `profile`"},
      {argument_error<ChromeParams>, "launch_edge", "params", R"(["Default"])",
       "invalid length 1, expected struct ChromeParams with 5 elements"},
      {argument_error<TerminalParams>, "launch_terminal", "params", R"({"env":{}})", "<ok>"},
      {argument_error<MobileConfigParams>, "show_mobile_config", "params", R"({"type":"android"})",
       "missing field `proxy_config`"},
      {argument_error<core::ProxyConfig>, "start_proxy", "config", config, "<ok>"},
      {argument_error<core::ProxyConfig>, "update_config", "config", "[]",
       "invalid length 1, expected struct ProxyConfig with 14 elements"},
      {argument_error<core::ProxyConfig>, "start_proxy", "config",
       R"({"port":8800,"enable_mitm":true,"bypass_list":"Disabled","enabled":false,"max_sessions":1,)"
       R"("connection_timeout":30})",
       "missing field `dns_config`"},
      {argument_error<core::ExportFormat>, "export_logs", "format", R"("json")",
       "unknown variant `json`, expected one of `Json`, `Har`, `Pcap`"},
      {argument_error<core::ExportFormat>, "export_logs", "format", R"({"Har":null})", "<ok>"},
      {argument_error<protocols::shared::ContentEncoding>, "decompress_content", "encoding", R"("br")",
       "unknown variant `br`, expected one of `gzip`, `deflate`, `brotli`, `identity`"},
      {argument_error<protocols::shared::ContentEncoding>, "decompress_content", "encoding", R"("identity")", "<ok>"},
      {argument_error<rules::BypassMode>, "update_bypass_list", "bypassMode", R"("Whitelist")",
       "invalid type: unit variant, expected newtype variant"},
      {argument_error<rules::BypassMode>, "validate_bypass_mode", "bypassMode", R"({"Whitelist":[]})", "<ok>"},
      {argument_error<rules::BypassMode>, "update_downstream_list", "downstreamMode",
       R"({"Blacklist":[{"Exact":"a"},"b"]})",
       "unknown variant `b`, expected one of `Exact`, `Wildcard`, `WildcardSuffix`"},
      {argument_error<core::DnsResolverConfig>, "update_dns", "dnsConfig",
       R"({"custom_servers":[],"hosts":{},"enable_dot":false})", "missing field `cache_ttl`"},
      {argument_error<rules::DnsConfigs>, "update_rule_dns_configs", "configs", "{}", "<ok>"},
  };
  for (const auto& c : cases) {
    const std::string expected = c.expected == "<ok>" ? c.expected
                                                      : "invalid args `" + std::string(c.key) + "` for command `" +
                                                            c.command + "`: " + c.expected;
    EXPECT_EQ(c.read(c.command, c.key, c.value), expected) << c.command << " " << c.value;
  }

  // A patch given as null is no patch, as when it is left out.
  const auto decision = [](std::string_view text) {
    json::Value payload = json::Value::object();
    payload["decision"] = parsed(text);
    return extract_required<Decision>("resolve_breakpoint", "decision", Payload(std::move(payload)));
  };
  const auto without = decision(R"({"hit_id":"h1","action":"abort","extra":[1,2]})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->patch);
  EXPECT_EQ(decision(R"({"hit_id":"h1","action":"abort","patch":null})"), without);

  // An upstream password in an argument is the password itself, whatever it
  // looks like: only the stored document holds protected ones.
  json::Value payload = json::Value::object();
  payload["config"] = parsed(config);
  payload["config"]["downstream_proxy"] = parsed(
      R"({"proxy_type":"Http","host":"10.0.0.2","port":3128,"auth":{"username":"u","password":"enc:v1:AAAA"},)"
      R"("tls_insecure":false})");
  const auto with_auth = extract_required<core::ProxyConfig>("update_config", "config", Payload(std::move(payload)));
  ASSERT_TRUE(with_auth) << with_auth.error();
  ASSERT_TRUE(with_auth->downstream_proxy && with_auth->downstream_proxy->auth);
  EXPECT_EQ(with_auth->downstream_proxy->auth->password, "enc:v1:AAAA");
}

TEST(CommandResultsTest, ReplyBodies) {
  // Status with nothing set: all five keys, the empty ones null.
  EXPECT_EQ(to_ipc_body(platform::SystemProxyStatus{}),
            R"({"enabled":false,"host":null,"port":null,"proxy_address":null,"is_self_proxy":false})");
  EXPECT_EQ(to_ipc_body(platform::SystemProxyStatus{true, "127.0.0.1", 8800, "127.0.0.1:8800", true}),
            R"({"enabled":true,"host":"127.0.0.1","port":8800,"proxy_address":"127.0.0.1:8800","is_self_proxy":true})");
  EXPECT_EQ(to_ipc_body(crypto::CertificateStatus{true, false, "AB01", "linux", "/r/root_ca.crt"}),
            R"({"installed":true,"trusted":false,"fingerprint":"AB01","platform":"linux","cert_path":"/r/root_ca.crt"})");

  // Bypass modes: a bare name without a list, an empty list still an array.
  EXPECT_EQ(to_ipc_body(rules::BypassMode(rules::BypassMode::Disabled{})), R"("Disabled")");
  EXPECT_EQ(to_ipc_body(rules::BypassMode(rules::BypassMode::Whitelist{})), R"({"Whitelist":[]})");
  EXPECT_EQ(to_ipc_body(rules::BypassMode(rules::BypassMode::Blacklist{
                {{rules::DomainPattern::exact("a.test"), rules::DomainPattern::wildcard_suffix("*.corp.*")}}})),
            R"({"Blacklist":[{"Exact":"a.test"},{"WildcardSuffix":"*.corp.*"}]})");

  // Host entries read from bare addresses are written as full entries.
  const auto dns = read_value<rules::DnsConfigs>(
      R"({"environments":{"dev":{"hosts":{"b.test":"::1"}}},"globalHosts":{"a.test":"10.0.0.1"}})");
  EXPECT_EQ(to_ipc_body(dns),
            R"({"defaultEnvironment":"prod","environments":{"dev":{"hosts":{"b.test":{"ip":"::1","enabled":true}}}},)"
            R"("globalHosts":{"a.test":{"ip":"10.0.0.1","enabled":true}}})");

  // Settings: the timeout in whole seconds, no upstream proxy as null; with one,
  // its password as the program holds it. Read back as an argument, the same record.
  core::ProxyConfig config;
  config.downstream_proxy.reset();
  config.connection_timeout = std::chrono::seconds(30);
  const std::string body = to_ipc_body(config);
  EXPECT_NE(body.find(R"("downstream_proxy":null,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("connection_timeout":30,)"), std::string::npos) << body;
  rules::DownstreamConfig upstream;
  upstream.host = "10.0.0.2";
  upstream.port = 3128;
  upstream.auth = rules::ProxyAuth{"u", "plain secret"};
  config.downstream_proxy = upstream;
  const std::string with_proxy = to_ipc_body(config);
  EXPECT_NE(with_proxy.find(R"("auth":{"username":"u","password":"plain secret"})"), std::string::npos) << with_proxy;
  for (const auto& written : {body, with_proxy}) {
    json::Value payload = json::Value::object();
    payload["config"] = parsed(written);
    auto back = extract_required<core::ProxyConfig>("update_config", "config", Payload(std::move(payload)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(to_ipc_body(*back), written);
  }

  // An open connection: no end, no reason; a closed one with an error and a
  // process that has no icon.
  core::Connection open;
  open.id = "c1";
  open.client_addr = {"127.0.0.1", 50000};
  open.protocol = "HTTP";
  open.created_at = 1700000000000;
  EXPECT_EQ(to_ipc_body(open),
            R"({"id":"c1","client_addr":"127.0.0.1:50000","server_addr":null,"protocol":"HTTP","state":"Active",)"
            R"("created_at":1700000000000,"closed_at":null,"client_process_info":null,"close_reason":null,)"
            R"("close_reason_message":null})");
  core::Connection closed = open;
  closed.client_addr = {"::1", 50000};
  closed.server_addr = core::SocketAddr{"93.184.216.34", 443};
  closed.state = core::ConnectionState::Completed;
  closed.closed_at = 1700000000500;
  closed.client_process_info = platform::ProcessInfo{"curl", 42, "me", "5u", "IPv6", "0x1", "0t0", "TCP", "curl", {}};
  closed.close_reason = core::CloseReason(core::close_reason::Error{{"reset"}});
  closed.close_reason_message = "Error: reset";
  EXPECT_EQ(to_ipc_body(closed),
            R"({"id":"c1","client_addr":"[::1]:50000","server_addr":"93.184.216.34:443","protocol":"HTTP",)"
            R"("state":"Completed","created_at":1700000000000,"closed_at":1700000000500,)"
            R"("client_process_info":{"command":"curl","pid":42,"user":"me","fd":"5u","type":"IPv6","device":"0x1",)"
            R"("size_off":"0t0","node":"TCP","name":"curl","icon_path":null},"close_reason":{"Error":"reset"},)"
            R"("close_reason_message":"Error: reset"})");
}

}  // namespace
}  // namespace vantrel::app::api::command_records_test
