// The launch and set-up commands through the real program: a terminal started
// by `launch_terminal` (a stand-in on the program's PATH that records what it
// got) sees the proxy variables and not the program's NO_PROXY=*, the automatic
// set-up opens one on its run script, and the phone instructions give the
// fingerprint of the very certificate the proxy hands out at /ssl. In a bash
// that sourced the set-up script, curl reaches an https origin through the
// intercepting proxy.
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/tls_test_server.hpp"

namespace vantrel::e2e::launch_commands {

// The program running headless, with the address and token of its interface.
class ProgramFixture : public HeadlessFixture {
 protected:
  void start_program(std::vector<std::string> env) {
    program_.emplace(root_, home_, config_dir_, "vantrel", std::move(env));
    ASSERT_TRUE(eventually([&] { return !read_file(data_dir() / "interface.json").empty(); })) << program_->report();
    const auto info = nlohmann::json::parse(read_file(data_dir() / "interface.json"));
    url_ = info.at("url").get<std::string>();
    token_ = info.at("token").get<std::string>();
  }
  void TearDown() override {
    if (HasFailure() && program_) ADD_FAILURE() << program_->report();
  }

  IpcReply call(const std::string& command, const nlohmann::json& args) const {
    return ipc_call(url_, token_, command, args.dump());
  }
  nlohmann::json proxy_config() const {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
    return {{"host", "127.0.0.1"}, {"port", port_}, {"httpProxy", proxy}, {"httpsProxy", proxy}};
  }

  std::optional<Program> program_;
  std::string url_;
  std::string token_;
};

class LaunchCommandsE2eTest : public ProgramFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    store_settings(false);
    fs::create_directories(bin());
    // Records its arguments and environment (NUL-separated), the environment
    // last.
    const std::string t = terminal().string();
    write_file(terminal(), "#!/bin/sh\n: > '" + t + ".args'\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + t +
                               ".args'; done\nenv -0 > '" + t + ".part'\nmv '" + t + ".part' '" + t + ".env'\n");
    ::chmod(terminal().c_str(), 0755);
    start_program({"PATH=" + bin().string() + ":/usr/bin:/bin"});
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path terminal() const { return bin() / "x-terminal-emulator"; }

  static std::vector<std::string> nul_separated(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    for (const char c : text) {
      if (c == '\0') {
        out.push_back(std::move(item));
        item.clear();
      } else {
        item.push_back(c);
      }
    }
    return out;
  }
  std::vector<std::string> terminal_args() const {
    if (!eventually([&] { return fs::exists(terminal().string() + ".env"); })) return {"<never started>"};
    return nul_separated(read_file(terminal().string() + ".args"));
  }
  std::map<std::string, std::string> terminal_env() const {
    std::map<std::string, std::string> env;
    if (!eventually([&] { return fs::exists(terminal().string() + ".env"); })) return env;
    for (const std::string& entry : nul_separated(read_file(terminal().string() + ".env"))) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
  }
};

TEST_F(LaunchCommandsE2eTest, TheTerminalLaunchersChildSeesTheProxyVariables) {
  const nlohmann::json env = {{"HTTP_PROXY", "http://127.0.0.1:8800"},
                              {"HTTPS_PROXY", "http://127.0.0.1:8800"},
                              {"ALL_PROXY", "http://user:s3cret-pass@127.0.0.1:8800"},
                              {"GITHUB_TOKEN", "tok-9f8e7d"},
                              {"ODD", "$(id) \"'\n--"}};
  const IpcReply reply = call("launch_terminal", {{"params", {{"env", env}}}});
  EXPECT_EQ(reply.status, "200");
  EXPECT_EQ(reply.body, R"({"success":true,"message":null,"error":null,"copyable":null,"code":null,"metadata":null})");
  EXPECT_EQ(terminal_args(), std::vector<std::string>{});
  const auto seen = terminal_env();
  for (const auto& [name, value] : env.items()) EXPECT_EQ(seen.at(name), value.get<std::string>()) << name;
  // The program runs with NO_PROXY=*; the terminal it opens does not.
  EXPECT_FALSE(seen.contains("NO_PROXY"));
  EXPECT_FALSE(seen.contains("no_proxy"));

  EXPECT_TRUE(program_->logged("launch_terminal: env={")) << program_->report();
  EXPECT_EQ(program_->output().find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(program_->output().find("tok-9f8e7d"), std::string::npos);

  const IpcReply bad = call("launch_terminal", {{"params", {{"env", {{"A", 1}}}}}});
  EXPECT_EQ(bad.status, "400");
  EXPECT_EQ(bad.body,
            R"("invalid args `params` for command `launch_terminal`: invalid type: integer `1`, expected a string")");
}

TEST_F(LaunchCommandsE2eTest, AutomaticSetupOpensATerminalOnItsRunScript) {
  const IpcReply reply = call("launch_automatic_setup", {{"params", {{"proxy_config", proxy_config()}}}});
  ASSERT_EQ(reply.status, "200") << reply.body;
  const auto result = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("copyable"), true);
  const auto& meta = result.at("metadata");
  const fs::path dir = home_ / ".vantrel" / "automatic-setup";
  EXPECT_EQ(meta.at("runScriptPathUnix"), (dir / "vantrel_env_automatic_setup_run.sh").string());
  EXPECT_EQ(meta.at("certPath"), (data_dir() / "certs" / "root_ca.crt").string());
  EXPECT_EQ(terminal_args(),
            (std::vector<std::string>{"-e", "/bin/sh", (dir / "vantrel_env_automatic_setup_run.sh").string()}));
  EXPECT_TRUE(program_->logged("launch_automatic_setup: host=127.0.0.1, port=" + std::to_string(port_)));

  // The environment script the terminal's shell loads.
  const auto sourced =
      vantrel::test::run_process({"sh", "-c", ". \"$1\" && printf '%s|%s' \"$HTTPS_PROXY\" \"$SSL_CERT_FILE\"", "sh",
                                  meta.at("envScriptPathUnix").get<std::string>()});
  EXPECT_EQ(sourced.out, "http://127.0.0.1:" + std::to_string(port_) + "|" + (dir / "vantrel-ca-bundle.pem").string());

  // The same files for a terminal already open; a record short of a key is
  // refused.
  const IpcReply prepared = call("prepare_existing_terminal_setup", {{"params", {{"proxy_config", proxy_config()}}}});
  EXPECT_EQ(nlohmann::ordered_json::parse(prepared.body).at("message"), result.at("message"));
  nlohmann::json incomplete = proxy_config();
  incomplete.erase("httpsProxy");
  const IpcReply refused = call("prepare_existing_terminal_setup", {{"params", {{"proxy_config", incomplete}}}});
  EXPECT_EQ(refused.status, "400");
  EXPECT_EQ(refused.body,
            R"("invalid args `params` for command `prepare_existing_terminal_setup`: missing field `httpsProxy`")");
}

TEST_F(LaunchCommandsE2eTest, PhoneInstructionsGiveTheFingerprintOfTheServedRoot) {
  ASSERT_EQ(call("start_proxy", nlohmann::json::object()).body, std::to_string(port_));
  const IpcReply reply =
      call("show_mobile_config", {{"params", {{"type", "android"}, {"proxy_config", proxy_config()}}}});
  ASSERT_EQ(reply.status, "200") << reply.body;
  const auto meta = nlohmann::ordered_json::parse(reply.body).at("metadata");
  const std::string fingerprint = meta.at("certSha256").get<std::string>();
  EXPECT_NE(nlohmann::ordered_json::parse(reply.body).at("message").get<std::string>().find(fingerprint),
            std::string::npos);

  // What a phone downloads from the proxy's own port, fingerprinted by openssl.
  const fs::path served = root_ / "served.crt";
  const auto fetched =
      vantrel::test::run_process({"curl", "-sS", "--noproxy", "*", "--max-time", "10", "-o", served.string(),
                                  "http://127.0.0.1:" + std::to_string(port_) + "/ssl"});
  ASSERT_EQ(fetched.exit_code, 0);
  const auto openssl =
      vantrel::test::run_process({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", served.string()});
  ASSERT_EQ(openssl.exit_code, 0);
  EXPECT_EQ(openssl.out, "sha256 Fingerprint=" + fingerprint + "\n");

  const IpcReply jvm = call("launch_jvm", {{"params", nullptr}});
  EXPECT_EQ(jvm.status, "400");
  EXPECT_EQ(jvm.body,
            R"("invalid args `params` for command `launch_jvm`: invalid type: null, expected struct JvmParams")");
  EXPECT_EQ(call("stop_proxy", nlohmann::json::object()).body, "null");
}

// The proxy running and intercepting, with the loopback origin's root among
// the roots it checks destinations against.
class SetupScriptCurlE2eTest : public ProgramFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    origin_.add_fixed("/hello",
                      vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello over tls"});
    write_file(root_ / "origin-ca.pem", origin_.ca_pem());
    store_settings(true);
    start_program({"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()});
    ASSERT_TRUE(program_->logged(started_line(port_))) << program_->report();
  }

  vantrel::test::TlsTestServer origin_{{.alpn = {"http/1.1"}}};
};

TEST_F(SetupScriptCurlE2eTest, CurlInABashThatSourcedTheScriptReachesAnInterceptedHttpsOrigin) {
  trust_root_for_interception();
  const IpcReply reply = call("prepare_existing_terminal_setup", {{"params", {{"proxy_config", proxy_config()}}}});
  ASSERT_EQ(reply.status, "200") << reply.body;
  const std::string script = nlohmann::json::parse(reply.body).at("metadata").at("envScriptPathUnix");
  const std::string page = "https://localhost:" + std::to_string(origin_.port()) + "/hello";

  // A login environment that names the system's bundle for curl (as many
  // do), and one that leaves curl to its own default.
  const std::vector<std::vector<std::string>> environments = {
      {"env", "CURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt", "NO_PROXY=*", "no_proxy=*"},
      {"env", "-u", "CURL_CA_BUNDLE", "-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR"},
  };
  for (const auto& environment : environments) {
    std::vector<std::string> argv = environment;
    argv.insert(argv.end(), {"bash", "-c", "source \"$1\" && curl -sS --max-time 20 \"$2\"", "bash", script, page});
    const auto got = vantrel::test::run_process(argv);
    EXPECT_EQ(got.exit_code, 0) << testing::PrintToString(environment) << "\n" << got.out;
    EXPECT_EQ(got.out, "hello over tls") << testing::PrintToString(environment);
  }
  // Through the proxy, decrypted: the page is a session each time.
  EXPECT_TRUE(eventually([&] {
    return query("SELECT count(*) FROM sessions WHERE url = '" + page + "' AND status_code = 200") == "2";
  })) << query("SELECT method, url, status_code FROM sessions");
  expect_clean_stop(*program_, port_);
}

}  // namespace vantrel::e2e::launch_commands
