// The interface server of `vantrel --headless` as a tool reaches it: the URL,
// port and token from ~/.vantrel/interface.json, and curl calling commands.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace vantrel::e2e;

class InterfaceTest : public HeadlessFixture {
 protected:
  fs::path interface_file() const { return data_dir() / "interface.json"; }

  struct Reply {
    std::string body;
    std::string status;
  };
  // curl's answer to a POST of `body` to /ipc/<command>; no token when
  // `token` is empty.
  Reply call(const std::string& url, const std::string& token, const std::string& command,
             const std::string& body = "{}") const {
    const IpcReply got = ipc_call(url, token, command, body);
    return {got.body, got.status};
  }
};

unsigned file_mode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

TEST_F(InterfaceTest, CurlCallsTheCertificateCommandsWithTheTokenOfTheInterfaceFile) {
  store_settings(false);
  // A port of this test's own: the programs of tests running beside it try the
  // default one first, and one of them may take it once this one has let go.
  std::ofstream(data_dir() / "interface.port") << free_port_pair() << "\n";
  Program program = start();
  ASSERT_TRUE(eventually([&] { return !read_file(interface_file()).empty(); })) << program.report();
  EXPECT_EQ(file_mode(interface_file()), 0600u);
  const auto info = nlohmann::json::parse(read_file(interface_file()));
  const std::string url = info.at("url").get<std::string>();
  const std::string token = info.at("token").get<std::string>();
  const auto port = info.at("port").get<std::uint16_t>();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(program.logged("Interface: " + url)) << program.report();
  // The address printed carries the token in its fragment; nothing else prints it.
  EXPECT_TRUE(program.logged("Interface: " + url + "#token=" + token)) << program.report();
  EXPECT_EQ(count(program.output(), token), 1);

  const Reply status = call(url, token, "check_root_ca_status");
  EXPECT_EQ(status.status, "200");
  const auto parsed = nlohmann::ordered_json::parse(status.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "trusted", "fingerprint", "platform", "cert_path"}))
      << status.body;
  // The real root file, for the certificate help to name.
  const std::string cert_path = (home_ / ".vantrel" / "certs" / "root_ca.crt").string();
  EXPECT_EQ(parsed.at("cert_path"), cert_path);
  EXPECT_TRUE(fs::exists(cert_path));
  EXPECT_EQ(parsed.at("installed"), false) << status.body;
  EXPECT_EQ(parsed.at("platform"), "linux");
  const std::string fingerprint = parsed.at("fingerprint").get<std::string>();
  EXPECT_EQ(fingerprint.size(), 40u) << status.body;

  // What went where (certutil is installed with the project's packages).
  EXPECT_EQ(call(url, token, "install_root_ca").body,
            "\"Root CA installed in the NSS database " + (home_ / ".pki" / "nssdb").string() +
                " (Chromium and other NSS programs; Firefox keeps its own) and in " + (data_dir() / "trust").string() +
                ". curl and other OpenSSL programs need --cacert " +
                (data_dir() / "certs" / "root_ca.crt").string() + " or the system bundle\"");
  const Reply after = call(url, token, "check_root_ca_status", R"({"keychainLevel":"user"})");
  EXPECT_EQ(after.body,
            R"({"installed":true,"trusted":true,"fingerprint":")" + fingerprint + R"(","platform":"linux","cert_path":")" +
                cert_path + R"("})");

  const Reply unknown = call(url, token, "check_root_ca_statu");
  EXPECT_EQ(unknown.status, "404");
  EXPECT_EQ(unknown.body, R"("Command check_root_ca_statu not found")");
  const Reply refused = call(url, "", "install_root_ca");
  EXPECT_EQ(refused.status, "401");
  const Reply wrong = call(url, std::string(64, 'f'), "check_root_ca_status");
  EXPECT_EQ(wrong.status, "401");
  const Reply bad = call(url, token, "check_root_ca_status", R"({"keychainLevel":1})");
  EXPECT_EQ(bad.status, "400");
  EXPECT_EQ(bad.body,
            R"("invalid args `keychainLevel` for command `check_root_ca_status`: invalid type: integer `1`, )"
            R"(expected string or map")")
      << bad.body;

  expect_clean_stop(program, port_, false);
  EXPECT_FALSE(fs::exists(interface_file()));
  EXPECT_FALSE(accepts(port));
}

// The proxy control and configuration commands as the interface calls them,
// from a headless start that does not listen.
class ProxyCommandsTest : public InterfaceTest {
 protected:
  void SetUp() override {
    InterfaceTest::SetUp();
    store_settings(false);
    program_.emplace(root_, home_, config_dir_, "vantrel");
    ASSERT_TRUE(eventually([&] { return !read_file(interface_file()).empty(); })) << program_->report();
    const auto info = nlohmann::json::parse(read_file(interface_file()));
    url_ = info.at("url").get<std::string>();
    token_ = info.at("token").get<std::string>();
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << program_->report();
  }
  std::string body(const std::string& command, const std::string& args = "{}") const {
    return call(url_, token_, command, args).body;
  }
  nlohmann::ordered_json config() const { return nlohmann::ordered_json::parse(body("get_config")); }

  std::optional<Program> program_;
  std::string url_;
  std::string token_;
};

TEST_F(ProxyCommandsTest, StartStopPauseAndTheStoredPortIsTheOneBound) {
  EXPECT_EQ(body("get_proxy_running"), "false");
  EXPECT_EQ(body("get_proxy_paused"), "false");
  EXPECT_EQ(body("set_proxy_paused", R"({"paused":true})"), "true");
  EXPECT_EQ(body("set_proxy_paused", R"({"paused":true})"), "true");
  EXPECT_EQ(body("get_proxy_paused"), "true");
  EXPECT_EQ(body("set_proxy_paused", R"({"paused":false})"), "false");
  const Reply not_a_flag = call(url_, token_, "set_proxy_paused", R"({"paused":"yes"})");
  EXPECT_EQ(not_a_flag.status, "400") << not_a_flag.body;

  EXPECT_EQ(body("start_proxy"), std::to_string(port_));
  EXPECT_EQ(body("get_proxy_running"), "true");
  EXPECT_TRUE(accepts(port_));
  const Reply again = call(url_, token_, "start_proxy", R"({"config":null})");
  EXPECT_EQ(again.status, "400");
  EXPECT_EQ(again.body, R"("Proxy already running")");
  EXPECT_EQ(body("stop_proxy"), "null");
  EXPECT_EQ(body("get_proxy_running"), "false");
  EXPECT_FALSE(accepts(port_));

  // The configured port is busy: the start moves on, and the settings keep
  // the port it took, not the busy one read before the start.
  const auto next = static_cast<std::uint16_t>(port_ + 1);
  {
    const Socket taken = listen_on(port_);
    ASSERT_TRUE(taken);
    EXPECT_EQ(body("start_proxy"), std::to_string(next));
  }
  EXPECT_EQ(config().at("port"), next);
  EXPECT_EQ(stored_port(), next);
  EXPECT_EQ(body("restart_proxy"), "null");
  EXPECT_TRUE(accepts(next));
  EXPECT_EQ(body("stop_proxy"), "null");
  EXPECT_EQ(body("restart_proxy"), "null");
  EXPECT_EQ(body("get_proxy_running"), "true");
  EXPECT_EQ(body("stop_proxy"), "null");
}

// Only the very first start has the proxy off: switched on or off in the
// interface, it is so again at the next start.
TEST_F(ProxyCommandsTest, TheNextStartFollowsTheSwitchTheUserLeftIt) {
  const auto stored_switch = [&] {
    vantrel::core::ConfigStore store(document_path(), {});
    return store.load_document().proxy_config.proxy_enabled;
  };
  const auto restart = [&](bool listening) {
    expect_clean_stop(*program_, port_, listening);
    fs::remove(interface_file());
    program_.emplace(root_, home_, config_dir_, "vantrel");
    ASSERT_TRUE(eventually([&] { return !read_file(interface_file()).empty(); })) << program_->report();
    const auto info = nlohmann::json::parse(read_file(interface_file()));
    url_ = info.at("url").get<std::string>();
    token_ = info.at("token").get<std::string>();
  };
  EXPECT_FALSE(stored_switch());
  EXPECT_EQ(body("start_proxy"), std::to_string(port_));
  EXPECT_TRUE(stored_switch());
  EXPECT_EQ(config().at("enabled"), true);
  restart(true);
  ASSERT_TRUE(program_->logged(started_line(port_))) << program_->report();
  EXPECT_TRUE(accepts(port_));

  EXPECT_EQ(body("stop_proxy"), "null");
  EXPECT_FALSE(stored_switch());
  EXPECT_EQ(config().at("enabled"), false);
  restart(false);
  EXPECT_FALSE(accepts(port_));
  EXPECT_EQ(body("get_proxy_running"), "false");
}

TEST_F(ProxyCommandsTest, UpdateConfigStoresWithoutMovingTheListenerAndListenLocalOnlyRestartsIt) {
  nlohmann::ordered_json current = config();
  std::vector<std::string> keys;
  for (const auto& [key, value] : current.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "enable_mitm", "bypass_list", "downstream_list",
                                            "downstream_proxy", "dns_config", "enabled", "max_sessions",
                                            "connection_timeout", "request_body_threshold_bytes",
                                            "response_body_threshold_bytes", "capture_full_body_enabled",
                                            "body_size_limit"}));
  EXPECT_EQ(current.at("port"), port_);
  EXPECT_EQ(body("start_proxy"), std::to_string(port_));

  nlohmann::ordered_json zero = current;
  zero["port"] = 0;
  EXPECT_EQ(body("update_config", nlohmann::json{{"config", zero}}.dump()),
            R"("Failed to update config: Invalid configuration: Port cannot be 0")");
  EXPECT_EQ(config().at("port"), port_);
  const Reply missing = call(url_, token_, "update_config", "{}");
  EXPECT_EQ(missing.status, "400") << missing.body;

  const auto next = static_cast<std::uint16_t>(port_ + 1);
  nlohmann::ordered_json moved = current;
  moved["port"] = next;
  moved["host"] = "0.0.0.0";
  EXPECT_EQ(body("update_config", nlohmann::json{{"config", moved}}.dump()), "null");
  EXPECT_EQ(config().at("port"), next);
  EXPECT_EQ(stored_port(), next);
  EXPECT_TRUE(accepts(port_));
  EXPECT_FALSE(accepts(next));

  const auto local = nlohmann::ordered_json::parse(body("set_listen_local_only", R"({"localOnly":true})"));
  EXPECT_EQ(local.at("host"), "127.0.0.1");
  EXPECT_EQ(local.at("port"), next);
  EXPECT_EQ(body("get_proxy_running"), "true");
  EXPECT_TRUE(accepts(next));
  EXPECT_FALSE(accepts(port_));
  EXPECT_EQ(body("stop_proxy"), "null");
}

TEST_F(ProxyCommandsTest, NetworkInformationNamesTheLoopbackAddress) {
  const auto info = nlohmann::ordered_json::parse(body("get_network_info"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "lan_ipv4", "lan_ipv6", "interfaces"}));
  const auto interfaces = nlohmann::json::parse(body("get_network_interfaces"));
  EXPECT_EQ(nlohmann::json(info.at("interfaces")), interfaces);
  bool loopback = false;
  for (const auto& entry : interfaces) {
    loopback = loopback || (entry.at("ip") == "127.0.0.1" && entry.at("is_loopback") == true &&
                            entry.at("ip_type") == "IPv4");
  }
  EXPECT_TRUE(loopback) << interfaces.dump();
  const std::string lan = info.at("lan_ipv4").is_null() ? "127.0.0.1" : info.at("lan_ipv4").get<std::string>();
  EXPECT_EQ(body("get_lan_ip"), "\"" + lan + "\"");
}

TEST_F(ProxyCommandsTest, MetricsStartAtZeroAndTheSchemaIsTheDefaultDocument) {
  EXPECT_EQ(body("get_metrics"), R"({"total_connections":0,"active_connections":0,"total_bytes_sent":0,)"
                                 R"("total_bytes_received":0,"protocol_counts":{},"total_sessions":0})");
  // Stored settings of its own do not show in the defaults.
  nlohmann::ordered_json changed = config();
  changed["max_sessions"] = 7;
  EXPECT_EQ(body("update_config", nlohmann::json{{"config", changed}}.dump()), "null");
  const auto schema = nlohmann::ordered_json::parse(body("get_vantrel_dat_store_schema"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : schema.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"proxyConfig", "forwardRules", "bypassRules", "downstreamRules",
                                            "dnsConfigs", "rateLimits", "ruleSettings"}));
  EXPECT_EQ(schema.at("forwardRules"), nlohmann::json::array());
  EXPECT_EQ(schema.at("proxyConfig").at("max_sessions"), 10000) << schema.dump();
  EXPECT_EQ(schema.at("downstreamRules").at("mode"), "Disabled");
  EXPECT_TRUE(schema.at("downstreamRules").at("proxy").is_null());
  EXPECT_EQ(schema.at("ruleSettings").at("enableLogging"), true) << schema.dump();
}

TEST_F(ProxyCommandsTest, TheSystemProxyPointsHereAndIsGivenBack) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  auto status = [&] { return nlohmann::json::parse(body("get_system_proxy_status")); };
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"enabled":false,"host":"127.0.0.1","port":)" + std::to_string(port_) +
                                            R"(,"proxy_address":")" + own + R"(","is_self_proxy":false})"));
  EXPECT_EQ(body("enable_system_proxy"), "null");
  EXPECT_EQ(status().at("is_self_proxy"), true);
  EXPECT_EQ(status().at("proxy_address"), own);
  const Reply bad = call(url_, token_, "enable_system_proxy", R"({"host":"::1"})");
  EXPECT_EQ(bad.status, "400");
  EXPECT_EQ(bad.body, R"("Failed to enable system proxy: Invalid proxy address format (expected host:port): ::1:)" +
                          std::to_string(port_) + "\"");
  EXPECT_EQ(body("disable_system_proxy"), "null");
  EXPECT_EQ(status().at("enabled"), false);
  EXPECT_EQ(status().at("is_self_proxy"), false);
  // Already off: nothing to do, and that is what was asked.
  EXPECT_EQ(body("disable_system_proxy"), "null");

  // Pointing at another port is not this program: left on, and the answer says so.
  const std::uint16_t other = static_cast<std::uint16_t>(port_ == 65535 ? 1 : port_ + 1);
  EXPECT_EQ(body("enable_system_proxy", R"({"port":)" + std::to_string(other) + "}"), "null");
  EXPECT_EQ(status().at("is_self_proxy"), false);
  const Reply left = call(url_, token_, "disable_system_proxy");
  EXPECT_EQ(left.status, "400");
  EXPECT_EQ(left.body, "\"System proxy left as it is: it points at 127.0.0.1:" + std::to_string(other) +
                           ", not at this program (" + own + ")\"");
  EXPECT_EQ(status().at("enabled"), true);
}

TEST_F(ProxyCommandsTest, ConfirmExitCleansUpOnceAndEndsTheProgram) {
  EXPECT_EQ(body("refresh_tray_menu_command"), "null");  // no tray in this run
  EXPECT_EQ(body("start_proxy"), std::to_string(port_));
  EXPECT_EQ(body("confirm_exit"), "null");
  ASSERT_EQ(program_->wait_exit(10s), std::optional<int>(0)) << program_->output();
  const std::string out = program_->output();
  EXPECT_EQ(count(out, "执行退出前清理操作..."), 1) << out;
  EXPECT_EQ(count(out, "✓ 代理服务器已停止"), 1) << out;
  EXPECT_EQ(count(out, "清理完成"), 1) << out;
  EXPECT_EQ(count(out, "清理操作已执行过，跳过重复调用"), 1) << out;
  EXPECT_FALSE(accepts(port_));
  EXPECT_FALSE(fs::exists(lock_path()));
  EXPECT_FALSE(fs::exists(interface_file()));
}

// The interface's own store, in its own data folder, and the restart the
// settings window asks for after an update: the same program runs again.
TEST_F(InterfaceTest, TheStoreKeepsItsFileApartAndARestartRunsTheSameProgramAgain) {
  store_settings(true);
  // A port of this test's own: while this program starts again, one of the
  // programs of the tests beside it could take the default one.
  std::ofstream(data_dir() / "interface.port") << free_port_pair() << "\n";
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  ASSERT_TRUE(eventually([&] { return !read_file(interface_file()).empty(); })) << program.report();
  auto info = nlohmann::json::parse(read_file(interface_file()));
  std::string url = info.at("url").get<std::string>();
  std::string token = info.at("token").get<std::string>();

  const Reply loaded = call(url, token, "plugin:store|load", R"({"path":"vantrel.dat"})");
  ASSERT_EQ(loaded.status, "200") << loaded.body;
  const std::string rid = loaded.body;
  EXPECT_EQ(call(url, token, "plugin:store|set", R"({"rid":)" + rid + R"(,"key":"appearance.theme","value":"dark"})")
                .body,
            "null");
  EXPECT_EQ(call(url, token, "plugin:store|save", R"({"rid":)" + rid + "}").body, "null");
  const fs::path folder = home_ / ".local" / "share" / "com.vantrel.app";
  EXPECT_EQ(read_file(folder / "vantrel.dat"), "{\n  \"appearance.theme\": \"dark\"\n}\n");
  EXPECT_EQ(file_mode(folder / "vantrel.dat"), 0600u);
  EXPECT_EQ(file_mode(folder), 0700u);
  EXPECT_NE(read_file(document_path()).find("proxyConfig"), std::string::npos) << "the settings document is apart";

  EXPECT_EQ(call(url, token, "plugin:process|restart").body, "null");
  ASSERT_TRUE(program.logged("Restarting: a new run of the program with the same command line")) << program.report();
  // The same process, cleaned up once by the old run, listening again in the new one.
  ASSERT_TRUE(eventually([&] { return count(program.output(), started_line(port_)) == 2; }, 30s)) << program.report();
  ASSERT_TRUE(eventually([&] { return count(program.output(), "Interface: ") == 2; }, 30s)) << program.report();
  ASSERT_TRUE(eventually([&] { return !read_file(interface_file()).empty(); })) << program.report();
  EXPECT_FALSE(program.wait_exit(0ms));
  // The new run keeps the address and the token: a page left open reconnects.
  info = nlohmann::json::parse(read_file(interface_file()));
  EXPECT_EQ(info.at("url").get<std::string>(), url);
  EXPECT_EQ(info.at("token").get<std::string>(), token);
  const Reply again = call(url, token, "plugin:store|load", R"({"path":"vantrel.dat"})");
  ASSERT_EQ(again.status, "200") << again.body;
  EXPECT_EQ(call(url, token, "plugin:store|get", R"({"rid":)" + again.body + R"(,"key":"appearance.theme"})").body,
            R"(["dark",true])");
  const std::string out = program.output();
  EXPECT_EQ(count(out, "执行退出前清理操作..."), 1) << out;
  EXPECT_EQ(count(out, "Interface: "), 2) << out;

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0)) << program.report();
  EXPECT_FALSE(accepts(port_));
  EXPECT_FALSE(fs::exists(interface_file()));
}

// directories.base_dir pointed at the interface's data folder: the store
// would be the settings document, and is refused.
TEST_F(InterfaceTest, AStoreThatWouldBeTheSettingsDocumentIsRefused) {
  const fs::path folder = home_ / ".local" / "share" / "com.vantrel.app";
  std::ofstream(config_dir_ / "config.yaml") << "directories:\n  base_dir: " << folder.string() << "\n";
  Program program = start();
  const fs::path interface = data_dir() / "interface.json";
  ASSERT_TRUE(eventually([&] { return !read_file(interface).empty(); })) << program.report();
  const auto info = nlohmann::json::parse(read_file(interface));
  const std::string url = info.at("url").get<std::string>();
  const std::string token = info.at("token").get<std::string>();
  ASSERT_TRUE(fs::exists(folder / "vantrel.dat")) << "the settings document was written there";
  const std::string before = read_file(folder / "vantrel.dat");
  const Reply refused = call(url, token, "plugin:store|load", R"({"path":"vantrel.dat"})");
  EXPECT_EQ(refused.status, "400");
  EXPECT_NE(refused.body.find("is the backend's settings document"), std::string::npos) << refused.body;
  EXPECT_EQ(read_file(folder / "vantrel.dat"), before);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0)) << program.report();
}

}  // namespace
