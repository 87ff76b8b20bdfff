// The interface server of `vantrel --headless` as a tool reaches it: the URL,
// port and token from ~/.vantrel/interface.json, and curl calling commands.
#include <sys/stat.h>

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
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "20", "-w", "\n%{http_code}",
                                     "-X", "POST", "--data", body};
    if (!token.empty()) {
      argv.push_back("-H");
      argv.push_back("Authorization: Bearer " + token);
    }
    argv.push_back(url + "ipc/" + command);
    const auto got = vantrel::test::run_process(argv);
    EXPECT_EQ(got.exit_code, 0) << command;
    const auto cut = got.out.rfind('\n');
    if (cut == std::string::npos) return {got.out, ""};
    return {got.out.substr(0, cut), got.out.substr(cut + 1)};
  }
};

unsigned file_mode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

TEST_F(InterfaceTest, CurlCallsTheCertificateCommandsWithTheTokenOfTheInterfaceFile) {
  store_settings(false);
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
  // The token is in the file, not in the output.
  EXPECT_EQ(program.output().find(token), std::string::npos);

  const Reply status = call(url, token, "check_root_ca_status");
  EXPECT_EQ(status.status, "200");
  const auto parsed = nlohmann::ordered_json::parse(status.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "trusted", "fingerprint", "platform"})) << status.body;
  EXPECT_EQ(parsed.at("installed"), false) << status.body;
  EXPECT_EQ(parsed.at("platform"), "linux");
  const std::string fingerprint = parsed.at("fingerprint").get<std::string>();
  EXPECT_EQ(fingerprint.size(), 40u) << status.body;

  EXPECT_EQ(call(url, token, "install_root_ca").body, R"("Root CA installed successfully")");
  const Reply after = call(url, token, "check_root_ca_status", R"({"keychainLevel":"user"})");
  EXPECT_EQ(after.body,
            R"({"installed":true,"trusted":true,"fingerprint":")" + fingerprint + R"(","platform":"linux"})");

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

}  // namespace
