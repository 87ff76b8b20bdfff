#include "api/instructions.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <utility>
#include <vector>

#include "api/terminal.hpp"
#include "crypto/pem.hpp"
#include "crypto/root_ca.hpp"
#include "platform/text_file.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::launch {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::launch");
  return logger;
}

// Lines joined by line feeds, none after the last.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

// The record as the launch log lines print it, proxy URLs without credentials.
std::string proxy_config_debug(const ProxyConfigParams& p) {
  std::string out;
  utils::debug::Formatter f(out);
  f.debug_struct("ProxyConfigParams")
      .field("host", p.host)
      .field("port", p.port)
      .field("http_proxy", loggable_proxy(p.http_proxy))
      .field("https_proxy", loggable_proxy(p.https_proxy))
      .finish();
  return out;
}

struct LanAddresses {
  std::string port;
  std::string lan_proxy;  // 192.168.1.20:8800
  std::string proxy_url;  // http://192.168.1.20:8800
  std::string cert_url;   // http://192.168.1.20:8800/ssl
};

LanAddresses lan_addresses(std::uint16_t port, const InstructionFacts& facts) {
  LanAddresses a;
  a.port = std::to_string(port);
  a.lan_proxy = facts.lan_ip + ":" + a.port;
  a.proxy_url = "http://" + a.lan_proxy;
  a.cert_url = a.proxy_url + "/ssl";
  return a;
}

constexpr std::string_view kDockerHost = "host.docker.internal";

}  // namespace

std::optional<std::string> certificate_sha256_fingerprint(std::string_view pem) {
  const auto der = crypto::parse_certificate_pem(pem);
  if (!der) return std::nullopt;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der->data(), der->size(), md);
  std::string out;
  out.reserve(3 * SHA256_DIGEST_LENGTH);
  for (const unsigned char b : md) {
    if (!out.empty()) out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:02X}", b);
  }
  return out;
}

InstructionFacts instruction_facts(const network::NetworkSource& network, const platform::Folders& folders) {
  InstructionFacts facts;
  facts.lan_ip = network::lan_ip(network);
  if (const auto path = crypto::root_ca_cert_path(folders)) {
    if (const auto pem = platform::read_text_file(*path)) facts.root_sha256 = certificate_sha256_fingerprint(*pem);
  }
  return facts;
}

LaunchResult manual_config_result(const ManualConfigParams& params, const InstructionFacts& facts) {
  const LanAddresses a = lan_addresses(params.proxy_config.port, facts);
  const std::string local_proxy = "localhost:" + a.port;
  std::vector<std::string> lines{
      "通用代理配置",
      "",
      "代理服务器信息：",
      "  - 本机地址：" + local_proxy,
      "  - 局域网地址：" + a.lan_proxy,
      "  - HTTP 代理：" + a.proxy_url,
      "  - HTTPS 代理：" + a.proxy_url,
      "",
      "环境变量配置：",
      "export HTTP_PROXY=" + a.proxy_url,
      "export HTTPS_PROXY=" + a.proxy_url,
      "export http_proxy=" + a.proxy_url,
      "export https_proxy=" + a.proxy_url,
      "",
      "CA 证书下载地址：",
      "  " + a.cert_url,
  };
  if (facts.root_sha256) lines.push_back("  证书 SHA-256 指纹：" + *facts.root_sha256);
  append(lines, {
                    "",
                    "适用于：",
                    "  - curl, wget 等命令行工具",
                    "  - npm, pip, cargo 等包管理器",
                    "  - Git、IDE 等开发工具",
                    "  - 任何支持 HTTP 代理的应用程序",
                });

  utils::json::Value env = utils::json::Value::object();
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) env[name] = a.proxy_url;
  utils::json::Value meta = utils::json::Value::object();
  meta["kind"] = "manual";
  meta["localhostProxy"] = local_proxy;
  meta["lanProxy"] = a.lan_proxy;
  meta["httpProxy"] = a.proxy_url;
  meta["httpsProxy"] = a.proxy_url;
  meta["certUrl"] = a.cert_url;
  meta["envVars"] = std::move(env);
  meta["supportedTools"] = utils::json::Value::array(
      {"curl / wget", "npm / pnpm / yarn", "pip / cargo", "Git / IDE", "其他支持 HTTP 代理的应用"});
  if (facts.root_sha256) meta["certSha256"] = *facts.root_sha256;
  return LaunchResult::with_metadata(joined(lines), std::move(meta));
}

LaunchResult mobile_config_result(const MobileConfigParams& params, const InstructionFacts& facts) {
  const LanAddresses a = lan_addresses(params.proxy_config.port, facts);
  std::optional<std::string> fingerprint_line;
  if (facts.root_sha256) fingerprint_line = "   - 安装前核对证书 SHA-256 指纹：" + *facts.root_sha256;
  std::vector<std::string> lines;
  if (params.type == "ios") {
    lines = {
        "iOS 设备代理配置",
        "",
        "1. 确保 iPhone/iPad 和电脑在同一局域网内",
        "",
        "2. 打开 设置 > Wi-Fi",
        "",
        "3. 点击当前连接的 Wi-Fi 右侧的 (i) 按钮",
        "",
        "4. 滚动到底部，找到\"HTTP 代理\"",
        "",
        "5. 选择\"手动\"并填入：",
        "   - 服务器：" + facts.lan_ip,
        "   - 端口：" + a.port,
        "",
        "6. 安装 CA 证书（用于 HTTPS）：",
        "   - 在 Safari 中访问：" + a.cert_url,
    };
    if (fingerprint_line) lines.push_back(*fingerprint_line);
    append(lines, {
                      "   - 按提示安装配置描述文件",
                      "   - 前往 设置 > 通用 > 关于本机 > 证书信任设置",
                      "   - 启用对 Vantrel 证书的完全信任",
                      "",
                      "7. 配置完成",
                  });
  } else if (params.type == "android") {
    lines = {
        "Android 设备代理配置",
        "",
        "1. 确保手机和电脑在同一局域网内",
        "",
        "2. 打开 Wi-Fi 设置：",
        "   - 长按当前连接的 Wi-Fi",
        "   - 选择\"修改网络\"或\"高级选项\"",
        "",
        "3. 配置代理：",
        "   - 代理：手动",
        "   - 代理主机名：" + facts.lan_ip,
        "   - 代理端口：" + a.port,
        "",
        "4. 安装 CA 证书（用于 HTTPS）：",
        "   - 在手机浏览器中访问：" + a.cert_url,
    };
    if (fingerprint_line) lines.push_back(*fingerprint_line);
    append(lines, {
                      "   - 下载并安装证书",
                      "   - Android 7+ 需要在\"安全\"设置中信任用户证书",
                      "",
                      "5. 完成后点击保存",
                  });
  } else {
    lines = {"不支持的设备类型"};
  }

  utils::json::Value meta = utils::json::Value::object();
  meta["kind"] = "mobile";
  meta["deviceType"] = params.type;
  meta["proxyHost"] = facts.lan_ip;
  meta["proxyPort"] = params.proxy_config.port;
  meta["proxyAddress"] = a.lan_proxy;
  meta["certUrl"] = a.cert_url;
  if (facts.root_sha256) meta["certSha256"] = *facts.root_sha256;
  return LaunchResult::with_metadata(joined(lines), std::move(meta));
}

LaunchResult docker_config_result(const DockerParams& params) {
  const std::string host(kDockerHost);
  const std::string port = std::to_string(params.proxy_config.port);
  const std::string url = "http://" + host + ":" + port;
  const std::string indent(11, ' ');
  const std::vector<std::string> run_block{
      "docker run -e HTTP_PROXY=" + url + " \\",
      indent + "-e HTTPS_PROXY=" + url + " \\",
      indent + "-e http_proxy=" + url + " \\",
      indent + "-e https_proxy=" + url + " \\",
      indent + "your-image",
  };
  const std::vector<std::string> dockerfile_block{"ENV HTTP_PROXY=" + url, "ENV HTTPS_PROXY=" + url};
  const std::vector<std::string> compose_block{
      "services:", "  your-service:", "    environment:", "      - HTTP_PROXY=" + url, "      - HTTPS_PROXY=" + url,
  };
  const std::string note = "容器内使用 " + host + " 访问宿主机代理服务。";

  std::vector<std::string> lines{"Docker 容器代理配置", "", "1. 运行容器时设置代理环境变量："};
  append(lines, run_block);
  append(lines, {"", "2. 或者在 Dockerfile 中添加："});
  append(lines, dockerfile_block);
  append(lines, {"", "3. Docker Compose 配置："});
  append(lines, compose_block);
  append(lines, {"", "提示：" + note});

  utils::json::Value meta = utils::json::Value::object();
  meta["kind"] = "docker";
  meta["dockerProxyHost"] = host;
  meta["proxyPort"] = params.proxy_config.port;
  meta["proxyUrl"] = url;
  meta["dockerRunCommand"] = joined(run_block);
  meta["dockerfileEnv"] = joined(dockerfile_block);
  meta["composeSnippet"] = joined(compose_block);
  meta["note"] = note;
  return LaunchResult::with_metadata(joined(lines), std::move(meta));
}

LaunchResult jvm_config_result(const JvmParams& params) {
  const std::string& host = params.proxy_host;
  const std::string port = std::to_string(params.proxy_port);
  return LaunchResult::instructions(joined({
      "JVM 代理配置",
      "",
      "1. 命令行参数方式：",
      "java -Dhttp.proxyHost=" + host + " \\",
      "     -Dhttp.proxyPort=" + port + " \\",
      "     -Dhttps.proxyHost=" + host + " \\",
      "     -Dhttps.proxyPort=" + port + " \\",
      "     -jar your-app.jar",
      "",
      "2. Gradle 配置 (gradle.properties)：",
      "systemProp.http.proxyHost=" + host,
      "systemProp.http.proxyPort=" + port,
      "systemProp.https.proxyHost=" + host,
      "systemProp.https.proxyPort=" + port,
      "",
      "3. Maven 配置 (settings.xml)：",
      "<proxies>",
      "  <proxy>",
      "    <id>vantrel</id>",
      "    <active>true</active>",
      "    <protocol>http</protocol>",
      "    <host>" + host + "</host>",
      "    <port>" + port + "</port>",
      "  </proxy>",
      "</proxies>",
      "",
      "4. 代码中设置：",
      "System.setProperty(\"http.proxyHost\", \"" + host + "\");",
      "System.setProperty(\"http.proxyPort\", \"" + port + "\");",
      "System.setProperty(\"https.proxyHost\", \"" + host + "\");",
      "System.setProperty(\"https.proxyPort\", \"" + port + "\");",
  }));
}

LaunchResult electron_config_result(const ElectronParams& params) {
  const std::string& proxy = params.proxy_server;
  return LaunchResult::instructions(joined({
      "要启动 Electron 应用并通过代理，请使用以下命令：",
      "",
      "方法一：使用环境变量",
      "export HTTPS_PROXY=http://" + proxy,
      "your-electron-app",
      "",
      "方法二：使用命令行参数",
      "your-electron-app --proxy-server=" + proxy,
      "",
      "方法三：使用 electron 命令",
      "electron --proxy-server=" + proxy + " your-app.js",
      "",
      "注意：请将 \"your-electron-app\" 替换为实际的应用路径。",
  }));
}

utils::Awaitable<CommandResult<LaunchResult>> show_manual_config(ManualConfigParams params) {
  VANTREL_LOG_INFO(log(), "show_manual_config: config={}", proxy_config_debug(params.proxy_config));
  auto job = [] { return instruction_facts(); };
  const InstructionFacts facts = co_await utils::spawn_blocking(std::move(job));
  co_return manual_config_result(params, facts);
}

utils::Awaitable<CommandResult<LaunchResult>> show_mobile_config(MobileConfigParams params) {
  VANTREL_LOG_INFO(log(), "show_mobile_config: type={}, config={}", params.type,
                   proxy_config_debug(params.proxy_config));
  auto job = [] { return instruction_facts(); };
  const InstructionFacts facts = co_await utils::spawn_blocking(std::move(job));
  co_return mobile_config_result(params, facts);
}

utils::Awaitable<CommandResult<LaunchResult>> launch_docker(DockerParams params) {
  VANTREL_LOG_INFO(log(), "launch_docker: config={}", proxy_config_debug(params.proxy_config));
  co_return docker_config_result(params);
}

utils::Awaitable<CommandResult<LaunchResult>> launch_jvm(JvmParams params) {
  VANTREL_LOG_INFO(log(), "launch_jvm: host={}, port={}", params.proxy_host, params.proxy_port);
  co_return jvm_config_result(params);
}

utils::Awaitable<CommandResult<LaunchResult>> launch_electron(ElectronParams params) {
  VANTREL_LOG_INFO(log(), "launch_electron: proxy={}", loggable_proxy(params.proxy_server));
  co_return electron_config_result(params);
}

}  // namespace vantrel::app::api::launch
