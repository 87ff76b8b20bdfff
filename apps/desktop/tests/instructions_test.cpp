// The instruction texts: manual and phone set-up at this computer's LAN address
// with the root's fingerprint beside its plain-HTTP download address, Docker,
// JVM and Electron texts put together from their argument alone, and the
// result record they all answer with.
#include "api/instructions.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "crypto/root_ca.hpp"
#include "launch_test_support.hpp"
#include "support/async_test.hpp"
#include "support/program_files.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::instructions_test {
namespace {

namespace fs = std::filesystem;
using launch::InstructionFacts;
using launch::LaunchResult;
using launch::ProxyConfigParams;

// The caller's host and URLs, which the texts must never show.
const ProxyConfigParams kProxy{"caller-host.test", 8800, "http://caller-http.test:1", "http://caller-https.test:2"};
const std::string kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
    "AB:CD:EF:01:23:45:67:89";
const InstructionFacts kFacts{"192.168.1.20", kFingerprint};

std::string json_of(const LaunchResult& r) { return utils::json::to_json(r); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(InstructionsTest, ManualTextAndMetadata) {
  const LaunchResult r = launch::manual_config_result({kProxy}, kFacts);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.copyable, std::optional<bool>(true));
  EXPECT_EQ(*r.message,
            "通用代理配置\n"
            "\n"
            "代理服务器信息：\n"
            "  - 本机地址：localhost:8800\n"
            "  - 局域网地址：192.168.1.20:8800\n"
            "  - HTTP 代理：http://192.168.1.20:8800\n"
            "  - HTTPS 代理：http://192.168.1.20:8800\n"
            "\n"
            "环境变量配置：\n"
            "export HTTP_PROXY=http://192.168.1.20:8800\n"
            "export HTTPS_PROXY=http://192.168.1.20:8800\n"
            "export http_proxy=http://192.168.1.20:8800\n"
            "export https_proxy=http://192.168.1.20:8800\n"
            "\n"
            "CA 证书下载地址：\n"
            "  http://192.168.1.20:8800/ssl\n"
            "  证书 SHA-256 指纹：" +
                kFingerprint +
                "\n"
                "\n"
                "适用于：\n"
                "  - curl, wget 等命令行工具\n"
                "  - npm, pip, cargo 等包管理器\n"
                "  - Git、IDE 等开发工具\n"
                "  - 任何支持 HTTP 代理的应用程序");
  EXPECT_EQ(utils::json::to_json(*r.metadata),
            R"({"kind":"manual","localhostProxy":"localhost:8800","lanProxy":"192.168.1.20:8800",)"
            R"("httpProxy":"http://192.168.1.20:8800","httpsProxy":"http://192.168.1.20:8800",)"
            R"("certUrl":"http://192.168.1.20:8800/ssl","envVars":{"HTTP_PROXY":"http://192.168.1.20:8800",)"
            R"("HTTPS_PROXY":"http://192.168.1.20:8800","http_proxy":"http://192.168.1.20:8800",)"
            R"("https_proxy":"http://192.168.1.20:8800"},"supportedTools":["curl / wget","npm / pnpm / yarn",)"
            R"("pip / cargo","Git / IDE","其他支持 HTTP 代理的应用"],"certSha256":")" +
                kFingerprint + R"("})");
  EXPECT_EQ(json_of(r).find("caller"), std::string::npos);

  // Without a readable root the fingerprint line and key are left out; port 0
  // is printed.
  const LaunchResult bare = launch::manual_config_result({{"h", 0, "a", "b"}}, {"127.0.0.1", std::nullopt});
  EXPECT_EQ(lines_of(*bare.message).size(), 22u);
  EXPECT_EQ(lines_of(*bare.message)[15], "  http://127.0.0.1:0/ssl");
  EXPECT_FALSE(bare.metadata->contains("certSha256"));
  EXPECT_EQ(bare.metadata->at("localhostProxy"), "localhost:0");
}

TEST(InstructionsTest, PhoneTextsByDeviceType) {
  struct Case {
    std::string type;
    std::string first_line;
    std::size_t lines;
    std::string cert_line;  // the line with the certificate URL, then the fingerprint's
  };
  const Case cases[] = {
      {"ios", "iOS 设备代理配置", 22, "   - 在 Safari 中访问：http://192.168.1.20:8800/ssl"},
      {"android", "Android 设备代理配置", 20, "   - 在手机浏览器中访问：http://192.168.1.20:8800/ssl"},
      {"IOS", "不支持的设备类型", 1, ""},
      {" ios", "不支持的设备类型", 1, ""},
      {"windows", "不支持的设备类型", 1, ""},
      {"", "不支持的设备类型", 1, ""},
  };
  for (const Case& c : cases) {
    const LaunchResult r = launch::mobile_config_result({c.type, kProxy}, kFacts);
    const auto lines = lines_of(*r.message);
    EXPECT_TRUE(r.success) << c.type;
    EXPECT_EQ(r.copyable, std::optional<bool>(true));
    EXPECT_EQ(lines.front(), c.first_line) << c.type;
    EXPECT_EQ(lines.size(), c.lines) << c.type;
    if (!c.cert_line.empty()) {
      const auto at = std::find(lines.begin(), lines.end(), c.cert_line);
      ASSERT_NE(at, lines.end()) << c.type;
      EXPECT_EQ(*(at + 1), "   - 安装前核对证书 SHA-256 指纹：" + kFingerprint);
    }
    EXPECT_EQ(utils::json::to_json(*r.metadata),
              R"({"kind":"mobile","deviceType":)" + utils::json::to_json(c.type) +
                  R"(,"proxyHost":"192.168.1.20","proxyPort":8800,"proxyAddress":"192.168.1.20:8800",)"
                  R"("certUrl":"http://192.168.1.20:8800/ssl","certSha256":")" +
                  kFingerprint + R"("})");
    EXPECT_EQ(json_of(r).find("caller"), std::string::npos);
  }
  const auto ios = lines_of(*launch::mobile_config_result({"ios", kProxy}, kFacts).message);
  EXPECT_EQ(ios[11], "   - 服务器：192.168.1.20");
  EXPECT_EQ(ios[12], "   - 端口：8800");
  EXPECT_EQ(ios[8], "4. 滚动到底部，找到\"HTTP 代理\"");
  EXPECT_EQ(ios.back(), "7. 配置完成");
  const auto android = lines_of(*launch::mobile_config_result({"android", kProxy}, kFacts).message);
  EXPECT_EQ(android[10], "   - 代理主机名：192.168.1.20");
  EXPECT_EQ(android[11], "   - 代理端口：8800");
  EXPECT_EQ(android.back(), "5. 完成后点击保存");
  EXPECT_EQ(lines_of(*launch::mobile_config_result({"android", kProxy}, {"127.0.0.1", std::nullopt}).message).size(),
            19u);
}

TEST(InstructionsTest, TheFingerprintIsTheRootFilesSha256) {
  testing_support::ProgramFolders folders{"vantrel-instructions"};
  launch_test_support::HomeFolders home;
  home.home = folders.home;
  const auto root = crypto::load_or_generate_root_ca(home);
  ASSERT_TRUE(root.has_value()) << root.error();
  const fs::path cert = folders.home / ".vantrel" / "certs" / "root_ca.crt";
  const auto openssl =
      test::run_process({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert.string()});
  ASSERT_EQ(openssl.exit_code, 0);
  // "sha256 Fingerprint=AB:CD:...\n"
  const std::string expected = openssl.out.substr(openssl.out.find('=') + 1, 95);

  // No adapter but loopback: the LAN address falls back to 127.0.0.1.
  network::NetworkSource loopback_only;
  loopback_only.adapter_addresses = [] {
    network::AdapterAddress lo;
    lo.name = "lo";
    auto* in = reinterpret_cast<sockaddr_in*>(&lo.address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    lo.length = sizeof(sockaddr_in);
    return std::vector<network::AdapterAddress>{lo};
  };
  loopback_only.route_probe = [] { return std::optional<network::AdapterAddress>{}; };
  loopback_only.host_name = [] { return std::optional<std::string>("box"); };
  const InstructionFacts facts = launch::instruction_facts(loopback_only, home);
  EXPECT_EQ(facts.lan_ip, "127.0.0.1");
  EXPECT_EQ(facts.root_sha256, std::optional<std::string>(expected));
  EXPECT_EQ(launch::certificate_sha256_fingerprint(root->cert_pem), std::optional<std::string>(expected));

  fs::remove(cert);
  EXPECT_EQ(launch::instruction_facts(loopback_only, home).root_sha256, std::nullopt);
  EXPECT_EQ(launch::certificate_sha256_fingerprint("not a certificate"), std::nullopt);
}

TEST(InstructionsTest, DockerTextAndItsBlocks) {
  const LaunchResult r = launch::docker_config_result({kProxy});
  const std::string u = "http://host.docker.internal:8800";
  const std::string run_block = "docker run -e HTTP_PROXY=" + u + " \\\n           -e HTTPS_PROXY=" + u +
                                " \\\n           -e http_proxy=" + u + " \\\n           -e https_proxy=" + u +
                                " \\\n           your-image";
  const std::string dockerfile = "ENV HTTP_PROXY=" + u + "\nENV HTTPS_PROXY=" + u;
  const std::string compose =
      "services:\n  your-service:\n    environment:\n      - HTTP_PROXY=" + u + "\n      - HTTPS_PROXY=" + u;
  EXPECT_EQ(*r.message, "Docker 容器代理配置\n\n1. 运行容器时设置代理环境变量：\n" + run_block +
                            "\n\n2. 或者在 Dockerfile 中添加：\n" + dockerfile + "\n\n3. Docker Compose 配置：\n" +
                            compose + "\n\n提示：容器内使用 host.docker.internal 访问宿主机代理服务。");
  EXPECT_EQ(json_of(r), R"({"success":true,"message":)" + utils::json::to_json(*r.message) +
                            R"(,"error":null,"copyable":true,"code":null,"metadata":{"kind":"docker",)"
                            R"("dockerProxyHost":"host.docker.internal","proxyPort":8800,"proxyUrl":")" +
                            u + R"(","dockerRunCommand":)" + utils::json::to_json(run_block) + R"(,"dockerfileEnv":)" +
                            utils::json::to_json(dockerfile) + R"(,"composeSnippet":)" + utils::json::to_json(compose) +
                            R"(,"note":"容器内使用 host.docker.internal 访问宿主机代理服务。"}})");
  EXPECT_EQ(json_of(r).find("caller"), std::string::npos);
}

TEST(InstructionsTest, JvmTextPutsTheValuesInVerbatim) {
  const LaunchResult r = launch::jvm_config_result({"10.0.0.5", 3128});
  EXPECT_TRUE(json_of(r).starts_with(R"({"success":true,"message":"JVM 代理配置\n\n1.)")) << json_of(r);
  EXPECT_EQ(r.metadata, std::nullopt);
  EXPECT_EQ(r.copyable, std::optional<bool>(true));
  const auto lines = lines_of(*r.message);
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[3], "java -Dhttp.proxyHost=10.0.0.5 \\");
  EXPECT_EQ(lines[4], "     -Dhttp.proxyPort=3128 \\");
  EXPECT_EQ(lines[7], "     -jar your-app.jar");
  EXPECT_EQ(lines[21], "    <host>10.0.0.5</host>");
  EXPECT_EQ(lines[22], "    <port>3128</port>");
  EXPECT_EQ(lines[30], "System.setProperty(\"https.proxyPort\", \"3128\");");
  EXPECT_EQ(testing_support::count_occurrences(*r.message, "10.0.0.5"), 7);
  EXPECT_EQ(testing_support::count_occurrences(*r.message, "3128"), 7);
  // Unescaped, as the text is only shown.
  const auto quoted = lines_of(*launch::jvm_config_result({"a\"b", 1}).message);
  EXPECT_EQ(quoted[27], "System.setProperty(\"http.proxyHost\", \"a\"b\");");
}

TEST(InstructionsTest, ElectronText) {
  const auto lines = lines_of(*launch::electron_config_result({"localhost:8800"}).message);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "要启动 Electron 应用并通过代理，请使用以下命令：");
  EXPECT_EQ(lines[3], "export HTTPS_PROXY=http://localhost:8800");
  EXPECT_EQ(lines[7], "your-electron-app --proxy-server=localhost:8800");
  EXPECT_EQ(lines[10], "electron --proxy-server=localhost:8800 your-app.js");
  EXPECT_EQ(lines[12], "注意：请将 \"your-electron-app\" 替换为实际的应用路径。");
  const auto empty = lines_of(*launch::electron_config_result({""}).message);
  EXPECT_EQ(empty[7], "your-electron-app --proxy-server=");
  EXPECT_EQ(empty[10], "electron --proxy-server= your-app.js");
}

TEST(LaunchResultTest, EachFormWritesAllSixKeys) {
  utils::json::Value meta = utils::json::Value::object();
  meta["zeta"] = 1;
  meta["alpha"] = "a";
  const std::pair<LaunchResult, std::string> cases[] = {
      {LaunchResult::failure("启动终端失败"),
       R"({"success":false,"message":null,"error":"启动终端失败","copyable":null,"code":null,"metadata":null})"},
      {LaunchResult::plain_success(),
       R"({"success":true,"message":null,"error":null,"copyable":null,"code":null,"metadata":null})"},
      {LaunchResult::succeeded("ok"),
       R"({"success":true,"message":"ok","error":null,"copyable":null,"code":null,"metadata":null})"},
      {LaunchResult::instructions("do"),
       R"({"success":true,"message":"do","error":null,"copyable":true,"code":null,"metadata":null})"},
      {LaunchResult::with_metadata("m", meta),
       R"({"success":true,"message":"m","error":null,"copyable":true,"code":null,"metadata":{"zeta":1,"alpha":"a"}})"},
      {LaunchResult::failure_with_code("e", "close_confirm_required"),
       R"({"success":false,"message":null,"error":"e","copyable":null,"code":"close_confirm_required","metadata":null})"},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(json_of(result), expected);
}

TEST(LaunchParamsTest, TheSetupAndInstructionRecordsRead) {
  const std::string proxy =
      R"({"host":"127.0.0.1","port":8800,"httpProxy":"http://127.0.0.1:8800","httpsProxy":"http://127.0.0.1:8800"})";
  const auto parsed = [](const std::string& text) { return utils::json::parse(text).value(); };
  const auto error_of = [&]<class T>(const std::string& text, std::type_identity<T>) {
    auto r = utils::json::from_value<T>(parsed(text));
    return r ? std::string("<ok>") : r.error();
  };
  using launch::AutomaticSetupParams;
  // The shell may be missing, null or any text: the same proxy either way.
  for (const std::string shell : {"", R"(,"shell":null)", R"(,"shell":"bash")", R"(,"shell":"/usr/bin/fish")"}) {
    const auto read =
        utils::json::from_value<AutomaticSetupParams>(parsed(R"({"proxy_config":)" + proxy + shell + "}"));
    ASSERT_TRUE(read.has_value()) << shell;
    EXPECT_EQ(read->proxy_config.port, 8800);
  }
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      {error_of(R"({"proxy_config":{"host":"h","port":1,"httpProxy":"a"}})",
                std::type_identity<AutomaticSetupParams>{}),
       "missing field `httpsProxy`"},
      {error_of(R"([)" + proxy + "]", std::type_identity<AutomaticSetupParams>{}),
       "invalid length 1, expected struct AutomaticSetupParams with 2 "
       "elements"},
      {error_of(R"({"path_to_application":"/a"})", std::type_identity<launch::ElectronAppParams>{}),
       "missing field `proxy_server`"},
      {error_of("{}", std::type_identity<launch::ElectronAppParams>{}), "missing field `path_to_application`"},
      {error_of(R"({"proxy_server":1})", std::type_identity<launch::ElectronParams>{}),
       "invalid type: integer `1`, expected a string"},
      {error_of(R"([)" + proxy + "]", std::type_identity<launch::DockerParams>{}), "<ok>"},
      {error_of("[]", std::type_identity<launch::DockerParams>{}),
       "invalid length 0, expected struct DockerParams with 1 element"},
      {error_of("[]", std::type_identity<launch::ManualConfigParams>{}),
       "invalid length 0, expected struct ManualConfigParams with 1 element"},
      {error_of("null", std::type_identity<launch::JvmParams>{}), "invalid type: null, expected struct JvmParams"},
      {error_of("true", std::type_identity<launch::JvmParams>{}),
       "invalid type: boolean `true`, expected struct JvmParams"},
      {error_of(R"({"proxy_port":1})", std::type_identity<launch::JvmParams>{}), "missing field `proxy_host`"},
      {error_of(R"({"proxy_host":"h","proxy_port":65536})", std::type_identity<launch::JvmParams>{}),
       "invalid value: integer `65536`, expected u16"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace vantrel::app::api::instructions_test
