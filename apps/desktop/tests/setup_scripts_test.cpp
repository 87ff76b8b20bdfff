// The automatic set-up scripts: every file written with the proxy and the
// certificate bundle, values that a shell, PowerShell or Node would read as
// code kept as plain data, the message and metadata that say how to load them,
// and a terminal opened on the run script that ends in a shell with the
// variables set.
#include "api/setup_scripts.hpp"

#include <gtest/gtest.h>

#include "crypto/manager.hpp"
#include <sys/stat.h>

#include <string>
#include <vector>

#include "api/ca_bundle.hpp"
#include "launch_test_support.hpp"
#include "platform/program_launch.hpp"
#include "support/async_test.hpp"
#include "support/program_files.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::setup_scripts_test {
namespace {

namespace fs = std::filesystem;
using launch::AutomaticSetupParams;
using launch::ProxyConfigParams;
using launch_test_support::HomeFolders;
using testing_support::read_file;

ProxyConfigParams proxy_at(std::string host, std::uint16_t port = 8800) {
  return ProxyConfigParams{std::move(host), port, "http://ignored:1", "http://ignored:2"};
}

class SetupScriptsTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = folders_.home;
    home_folders_.home = home_;
  }
  fs::path dir() const { return home_ / ".vantrel" / "automatic-setup"; }
  fs::path root_cert() const { return home_ / ".vantrel" / "certs" / "root_ca.crt"; }

  launch::AutomaticSetupPaths write(const ProxyConfigParams& proxy) {
    auto paths = launch::write_automatic_setup_scripts(proxy, home_folders_);
    EXPECT_TRUE(paths.has_value()) << paths.error();
    return paths.value_or(launch::AutomaticSetupPaths{});
  }

  // What `shell` prints after sourcing the POSIX environment script with
  // NO_PROXY=* inherited: the variables named, one per line.
  std::string sourced(const std::string& shell, const std::vector<std::string>& names,
                      const std::string& pre = "") const {
    std::string print;
    for (const auto& name : names) print += "printf '%s\\n' \"$" + name + "\"; ";
    const auto got =
        test::run_process({"env", "NO_PROXY=*", "no_proxy=*", "PYTHONPATH=", "RUBYLIB=", shell, "-c",
                           pre + ". \"$1\" && " + print, shell, (dir() / launch::kEnvScriptUnix).string()});
    EXPECT_EQ(got.exit_code, 0) << shell;
    return got.out;
  }

  testing_support::ProgramFolders folders_{"vantrel-setup"};
  fs::path home_;
  HomeFolders home_folders_;
};

TEST_F(SetupScriptsTest, WritesEveryFileWithTheProxyAndTheCertificateBundle) {
  const auto paths = write(proxy_at("127.0.0.1"));
  EXPECT_EQ(paths.env_script_path_unix, (dir() / "vantrel_env_automatic_setup.sh").string());
  EXPECT_EQ(paths.env_script_path_windows, (dir() / "vantrel_env_automatic_setup.ps1").string());
  EXPECT_EQ(paths.run_script_path_unix, (dir() / "vantrel_env_automatic_setup_run.sh").string());
  EXPECT_EQ(paths.run_script_path_windows, (dir() / "vantrel_env_automatic_setup_run.ps1").string());
  EXPECT_EQ(paths.cert_path, root_cert().string());

  for (const char* file :
       {"vantrel_env_automatic_setup.sh", "vantrel_env_automatic_setup.ps1", "node/vantrel-node-bootstrap.js",
        "python/sitecustomize.py", "ruby/vantrel_proxy.rb", "vantrel_env_banner.txt",
        "vantrel_env_automatic_setup_run.ps1", "vantrel_env_automatic_setup_run.sh", "vantrel-ca-bundle.pem"}) {
    const std::string text = read_file(dir() / file);
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.back(), '\n') << file;
    EXPECT_EQ(text.find("\r"), std::string::npos) << file;
  }
  // The run script can be run directly.
  struct stat st {};
  ASSERT_EQ(::stat((dir() / launch::kRunScriptUnix).c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  const std::string d = dir().string();
  const std::string bundle = d + "/vantrel-ca-bundle.pem";
  EXPECT_EQ(read_file(dir() / launch::kEnvScriptUnix),
            "#!/usr/bin/env bash\n"
            "export HTTP_PROXY=\"http://127.0.0.1:8800\"\n"
            "export HTTPS_PROXY=\"http://127.0.0.1:8800\"\n"
            "export http_proxy=\"http://127.0.0.1:8800\"\n"
            "export https_proxy=\"http://127.0.0.1:8800\"\n"
            "export NO_PROXY=\"\"\n"
            "export no_proxy=\"\"\n"
            "\n"
            "export SSL_CERT_FILE=\"" +
                bundle +
                "\"\n"
                "export NODE_EXTRA_CA_CERTS=\"" +
                root_cert().string() +
                "\"\n"
                "export REQUESTS_CA_BUNDLE=\"" +
                bundle +
                "\"\n"
                "export CURL_CA_BUNDLE=\"" +
                bundle +
                "\"\n"
                "export GIT_SSL_CAINFO=\"" +
                bundle +
                "\"\n"
                "\n"
                "export GLOBAL_AGENT_HTTP_PROXY=\"http://127.0.0.1:8800\"\n"
                "export NODE_OPTIONS=\"--require " +
                d +
                "/node/vantrel-node-bootstrap.js\"\n"
                "export PYTHONPATH=\"" +
                d +
                "/python${PYTHONPATH:+:${PYTHONPATH}}\"\n"
                "export RUBYLIB=\"" +
                d + "/ruby${RUBYLIB:+:${RUBYLIB}}\"\n");
  EXPECT_EQ(read_file(dir() / launch::kEnvScriptWindows),
            "$env:HTTP_PROXY=\"http://127.0.0.1:8800\"\n"
            "$env:HTTPS_PROXY=\"http://127.0.0.1:8800\"\n"
            "$env:http_proxy=\"http://127.0.0.1:8800\"\n"
            "$env:https_proxy=\"http://127.0.0.1:8800\"\n"
            "$env:NO_PROXY=\"\"\n"
            "$env:no_proxy=\"\"\n"
            "\n"
            "$env:SSL_CERT_FILE=\"" +
                bundle +
                "\"\n"
                "$env:NODE_EXTRA_CA_CERTS=\"" +
                root_cert().string() +
                "\"\n"
                "$env:REQUESTS_CA_BUNDLE=\"" +
                bundle +
                "\"\n"
                "$env:CURL_CA_BUNDLE=\"" +
                bundle +
                "\"\n"
                "$env:GIT_SSL_CAINFO=\"" +
                bundle +
                "\"\n"
                "\n"
                "$env:GLOBAL_AGENT_HTTP_PROXY=\"http://127.0.0.1:8800\"\n"
                "$env:NODE_OPTIONS=\"--require " +
                d +
                "/node/vantrel-node-bootstrap.js\"\n"
                "$env:PYTHONPATH=\"" +
                d +
                "/python:$env:PYTHONPATH\"\n"
                "$env:RUBYLIB=\"" +
                d +
                "/ruby:$env:RUBYLIB\"\n"
                "\n"
                "Write-Host \"Vantrel Automatic Setup loaded.\"\n");
  EXPECT_EQ(read_file(dir() / launch::kRunScriptWindows), ". \"" + d + "/vantrel_env_automatic_setup.ps1\"\n" +
                                                              "Clear-Host\n" + "Write-Host (Get-Content -Raw \"" + d +
                                                              "/vantrel_env_banner.txt\")\n" + "Set-Location $HOME\n");

  // The banner: an empty line, six lines of lettering, an empty line, the last
  // words.
  const std::string banner = read_file(dir() / launch::kBannerFile);
  EXPECT_TRUE(banner.starts_with("\n"));
  EXPECT_TRUE(banner.ends_with("\n\nVantrel Proxy Environment Setup Done\n"));
  EXPECT_EQ(testing_support::count_occurrences(banner, "\n"), 9);

  // The root was made, and the bundle holds the system's roots, then ours.
  const std::string root = read_file(root_cert());
  ASSERT_TRUE(root.starts_with("-----BEGIN CERTIFICATE-----"));
  const std::string bundle_text = read_file(bundle);
  EXPECT_TRUE(bundle_text.ends_with(root));
  const std::string system = read_file(launch::kSystemCaBundle);
  if (!system.empty()) {
    EXPECT_TRUE(bundle_text.starts_with(system));
  }
}

TEST_F(SetupScriptsTest, RewritesTheSameBytesAndRemakesAMissingRoot) {
  write(proxy_at("0.0.0.0"));
  std::map<std::string, std::string> first;
  for (const auto& entry : fs::recursive_directory_iterator(dir())) {
    if (entry.is_regular_file()) first[entry.path().string()] = read_file(entry.path());
  }
  EXPECT_EQ(first.size(), 9u);
  EXPECT_NE(first[(dir() / launch::kEnvScriptUnix).string()].find("HTTP_PROXY=\"http://0.0.0.0:8800\""),
            std::string::npos);
  write(proxy_at("0.0.0.0"));
  for (const auto& [path, text] : first) EXPECT_EQ(read_file(path), text) << path;

  // The root certificate deleted: made again at the same path before the
  // scripts.
  const std::string old_root = read_file(root_cert());
  fs::remove(root_cert());
  fs::remove(home_ / ".vantrel" / "certs" / "root_ca.key");
  const auto paths = write(proxy_at("0.0.0.0"));
  EXPECT_EQ(paths.cert_path, root_cert().string());
  const std::string new_root = read_file(root_cert());
  EXPECT_TRUE(new_root.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(new_root, old_root);
  EXPECT_TRUE(read_file(dir() / "vantrel-ca-bundle.pem").ends_with(new_root));
}

// While a proxy runs, the root it signs with is the one a missing file is
// written from, never a new one: a terminal prepared then trusts what the
// proxy presents.
TEST_F(SetupScriptsTest, AMissingRootIsWrittenFromTheOneTheProxyHolds) {
  auto held = crypto::CertificateManager::create(home_folders_);
  ASSERT_TRUE(held.has_value()) << held.error();
  const auto manager = std::make_shared<const crypto::CertificateManager>(std::move(*held));
  const std::string in_use = manager->root_ca().cert_pem;
  fs::remove(root_cert());
  fs::remove(home_ / ".vantrel" / "certs" / "root_ca.key");
  auto paths = launch::write_automatic_setup_scripts(proxy_at("127.0.0.1"), home_folders_, manager);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(read_file(root_cert()), in_use);
  EXPECT_EQ(read_file(home_ / ".vantrel" / "certs" / "root_ca.key"), manager->root_ca().key_pem);
  EXPECT_TRUE(read_file(dir() / "vantrel-ca-bundle.pem").ends_with(in_use));
  // Only the certificate gone: the same.
  fs::remove(root_cert());
  ASSERT_TRUE(launch::write_automatic_setup_scripts(proxy_at("127.0.0.1"), home_folders_, manager).has_value());
  EXPECT_EQ(read_file(root_cert()), in_use);
}

// A hostile host is data in every shell that reads the script: sourcing sets
// the variables to the very text and runs nothing.
TEST_F(SetupScriptsTest, AHostileHostIsOnlyTextToEveryShell) {
  const fs::path marker = folders_.root / "ran";
  const std::string m = marker.string();
  const std::vector<std::string> hosts = {
      "$(touch " + m + ")",
      "`touch " + m + "`",
      "\"; touch " + m + "; \"",
      "'; touch " + m + "; '",
      "\\\"$(touch " + m + ")\\",
      "${HOME}$HOME",
      "-- --help",
      "../../etc",
      "a b  c",
      "“$(touch " + m + ")”",
  };
  std::vector<std::string> shells = {"sh", "bash"};
  if (platform::find_program("zsh")) shells.emplace_back("zsh");
  for (const std::string& host : hosts) {
    write(proxy_at(host, 3128));
    const std::string url = "http://" + host + ":3128";
    for (const std::string& shell : shells) {
      EXPECT_EQ(sourced(shell, {"HTTP_PROXY", "https_proxy", "GLOBAL_AGENT_HTTP_PROXY", "NO_PROXY", "no_proxy"}),
                url + "\n" + url + "\n" + url + "\n\n\n")
          << shell << " with host " << host;
    }
    EXPECT_FALSE(fs::exists(marker)) << host;
    // PowerShell sees every `$`, backquote and double quote of the value
    // escaped.
    const std::string ps = read_file(dir() / launch::kEnvScriptWindows);
    EXPECT_NE(ps.find("$env:HTTP_PROXY=" + launch::powershell_double_quoted(url) + "\n"), std::string::npos) << host;
  }
}

TEST_F(SetupScriptsTest, AValueWithAControlCharacterIsRefusedBeforeAnythingIsWritten) {
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1\ntouch x", std::string("a\0b", 3), "a\rb", "a\x7f"}) {
    const auto paths = launch::write_automatic_setup_scripts(proxy_at(host), home_folders_);
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error(), "写入自动配置脚本失败: the proxy address holds a control character");
    EXPECT_FALSE(fs::exists(home_ / ".vantrel"));
  }
  // A folder name that would split the search path list in two.
  home_folders_.home = home_ / "a:b";
  const auto split = launch::write_automatic_setup_scripts(proxy_at("h"), home_folders_);
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().starts_with("写入自动配置脚本失败: the folder ")) << split.error();
}

// A home folder whose name a shell would read as code: the scripts, the run
// script and the copyable commands all keep it a name.
TEST_F(SetupScriptsTest, AHomeFolderWithQuotesAndDollarsStaysAName) {
  const fs::path marker = folders_.root / "ran";
  home_ = folders_.home / ("it's \"$(touch " + marker.string() + ")\" `x` \\ dir");
  fs::create_directories(home_);
  home_folders_.home = home_;
  const auto paths = write(proxy_at("127.0.0.1"));
  const std::string bundle = (dir() / "vantrel-ca-bundle.pem").string();

  EXPECT_EQ(sourced("sh", {"SSL_CERT_FILE", "NODE_EXTRA_CA_CERTS", "PYTHONPATH"}),
            bundle + "\n" + root_cert().string() + "\n" + (dir() / "python").string() + "\n");
  EXPECT_EQ(sourced("bash", {"PYTHONPATH", "RUBYLIB"}, "PYTHONPATH=/old; RUBYLIB=/r; "),
            (dir() / "python").string() + ":/old\n" + (dir() / "ruby").string() + ":/r\n");

  // The command the message offers for an open terminal works as given.
  const auto meta = launch::build_automatic_setup_metadata(proxy_at("127.0.0.1"), paths);
  const std::string source = meta["commands"]["sourceUnix"].get<std::string>();
  const auto got = test::run_process({"bash", "-c", source + " && printf %s \"$REQUESTS_CA_BUNDLE\""});
  EXPECT_EQ(got.out, bundle);
  EXPECT_NE(launch::format_automatic_setup_message(paths).find("\"" + source + "\""), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));

  // Node reads NODE_OPTIONS by its own rules: the path with blanks is quoted
  // for it.
  if (platform::find_program("node")) {
    const std::string env_script = (dir() / launch::kEnvScriptUnix).string();
    const auto node = test::run_process({"bash", "-c",
                                         ". \"$1\" && node -e "
                                         "'process.stdout.write(String(process.env.HTTP_PROXY))'",
                                         "bash", env_script});
    EXPECT_EQ(node.exit_code, 0);
    EXPECT_EQ(node.out, "http://127.0.0.1:8800");
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SetupScriptsTest, TheBootstrapsLoadInTheirRuntimes) {
  write(proxy_at("127.0.0.1"));
  const std::string env_script = (dir() / launch::kEnvScriptUnix).string();
  if (platform::find_program("python3")) {
    // Python imports sitecustomize from PYTHONPATH; the variables it fills
    // and the verifying HTTPS context factory.
    const auto py = test::run_process({"env", "-u", "HTTPS_PROXY", "bash", "-c",
                                       ". \"$1\" && unset HTTPS_PROXY REQUESTS_CA_BUNDLE && python3 -c "
                                       "'import os, ssl; "
                                       "print(os.environ[\"HTTPS_PROXY\"], "
                                       "os.environ[\"REQUESTS_CA_BUNDLE\"] == os.environ[\"SSL_CERT_FILE\"], "
                                       "ssl._create_default_https_context is ssl.create_default_context)'",
                                       "bash", env_script});
    EXPECT_EQ(py.exit_code, 0);
    EXPECT_EQ(py.out, "http://127.0.0.1:8800 True True\n");
  }
  if (platform::find_program("node")) {
    const auto node =
        test::run_process({"bash", "-c", ". \"$1\" && node -e 'process.stdout.write(\"loaded\")'", "bash", env_script});
    EXPECT_EQ(node.exit_code, 0);
    EXPECT_EQ(node.out, "loaded");
  }
  if (platform::find_program("ruby")) {
    const auto ruby = test::run_process({"bash", "-c",
                                         ". \"$1\" && unset https_proxy && ruby "
                                         "-rvantrel_proxy -e 'print ENV[\"https_proxy\"]'",
                                         "bash", env_script});
    EXPECT_EQ(ruby.exit_code, 0);
    EXPECT_EQ(ruby.out, "http://127.0.0.1:8800");
  }
}

TEST_F(SetupScriptsTest, FailuresEndWithTheirTextAndLeaveTheFilesWrittenBefore) {
  // The environment script's place is taken by a folder: the first write fails,
  // nothing after it is written.
  fs::create_directories(dir() / launch::kEnvScriptUnix);
  const auto taken = launch::write_automatic_setup_scripts(proxy_at("127.0.0.1"), home_folders_);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "写入自动配置脚本失败: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir() / launch::kEnvScriptWindows));
  EXPECT_FALSE(fs::exists(dir() / launch::kBannerFile));
  fs::remove(dir() / launch::kEnvScriptUnix);

  fs::create_directories(dir() / launch::kBannerFile);
  const auto banner = launch::write_automatic_setup_scripts(proxy_at("127.0.0.1"), home_folders_);
  ASSERT_FALSE(banner.has_value());
  EXPECT_EQ(banner.error(), "写入 Banner 失败: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(dir() / "ruby" / "vantrel_proxy.rb"));
  EXPECT_FALSE(fs::exists(dir() / launch::kRunScriptWindows));

  HomeFolders nowhere;
  const auto no_home = launch::write_automatic_setup_scripts(proxy_at("127.0.0.1"), nowhere);
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error(), "无法获取用户目录");

  // The setup folder cannot be made under a file.
  testing_support::write_file(home_ / "file-home", "x");
  home_folders_.home = home_ / "file-home";
  const auto no_dir = launch::write_automatic_setup_scripts(proxy_at("127.0.0.1"), home_folders_);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("创建自动配置目录失败: ")) << no_dir.error();
}

TEST_F(SetupScriptsTest, MessageAndMetadataSayWhereTheScriptsAreAndHowToLoadThem) {
  const launch::AutomaticSetupPaths paths{"/h/s.sh", "/h/s.ps1", "/h/r.sh", "/h/r.ps1", "/h/c/root_ca.crt"};
  EXPECT_EQ(launch::format_automatic_setup_message(paths),
            "自动配置完成。\n"
            "\n"
            "脚本位置:\n"
            "- macOS/Linux: /h/s.sh\n"
            "- Windows: /h/s.ps1\n"
            "\n"
            "如果要在已有终端中启用，请执行:\n"
            "- macOS/Linux: \"source /h/s.sh\"\n"
            "- Windows PowerShell: \". /h/s.ps1\"\n"
            "\n"
            "或使用运行脚本:\n"
            "- macOS/Linux: \"/h/r.sh\"\n"
            "- Windows PowerShell: \"/h/r.ps1\"\n"
            "\n"
            "证书路径:\n"
            "/h/c/root_ca.crt");
  EXPECT_EQ(utils::json::to_json(launch::build_automatic_setup_metadata(proxy_at("0.0.0.0"), paths)),
            R"({"kind":"automatic_setup","proxyHost":"0.0.0.0","proxyPort":8800,"proxyUrl":"http://0.0.0.0:8800",)"
            R"("envScriptPathUnix":"/h/s.sh","envScriptPathWindows":"/h/s.ps1","runScriptPathUnix":"/h/r.sh",)"
            R"("runScriptPathWindows":"/h/r.ps1","certPath":"/h/c/root_ca.crt","commands":{"sourceUnix":)"
            R"("source /h/s.sh","sourceWindows":". /h/s.ps1","runUnix":"/h/r.sh","runWindows":"/h/r.ps1"}})");
}

TEST(ShellQuotingTest, EachLanguageKeepsTheTextAsData) {
  struct Case {
    std::string text, posix_double, posix_word, powershell;
  };
  const Case cases[] = {
      {"/home/dev/a.sh", "\"/home/dev/a.sh\"", "/home/dev/a.sh", "\"/home/dev/a.sh\""},
      {"", "\"\"", "''", "\"\""},
      {"a b", "\"a b\"", "'a b'", "\"a b\""},
      {"$(x)`y`", "\"\\$(x)\\`y\\`\"", "'$(x)`y`'", "\"`$(x)``y``\""},
      {"it's", "\"it's\"", "'it'\\''s'", "\"it's\""},
      {"q\"\\", "\"q\\\"\\\\\"", "'q\"\\'", "\"q`\"\\\""},
      {"“x”„", "\"“x”„\"", "'“x”„'", "\"`“x`”`„\""},
      {"-- ../a,b=c:d@e%f+g", "\"-- ../a,b=c:d@e%f+g\"", "'-- ../a,b=c:d@e%f+g'", "\"-- ../a,b=c:d@e%f+g\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launch::posix_double_quoted(c.text), c.posix_double) << c.text;
    EXPECT_EQ(launch::posix_word(c.text), c.posix_word) << c.text;
    EXPECT_EQ(launch::powershell_double_quoted(c.text), c.powershell) << c.text;
    // What sh makes of the two POSIX forms is the text itself.
    const auto got = test::run_process({"sh", "-c", "printf %s " + c.posix_double + " " + c.posix_word + " ."});
    EXPECT_EQ(got.out, c.text + c.text + ".") << c.text;
  }
  EXPECT_EQ(launch::doubled_backslashes(R"(C:\Users\dev)"), R"(C:\\Users\\dev)");
}

// Through a terminal: a stand-in emulator on a PATH of the test's own runs the
// command it is given, as a real one does; the run script then hands over to
// the user's shell (a stand-in too) with the proxy variables set and NO_PROXY
// empty.
TEST_F(SetupScriptsTest, TheTerminalRunsTheRunScriptIntoAShellWithTheVariables) {
  const launch_test_support::ProgramNoProxy program_env;
  const fs::path bin = folders_.root / "bin";
  const fs::path terminal = bin / "x-terminal-emulator";
  const fs::path shell = folders_.root / "user-shell";
  launch_test_support::write_recording_program(shell, "pwd > '" + shell.string() + ".pwd'\n");
  launch_test_support::write_recording_program(terminal, "", "shift\nSHELL='" + shell.string() + "' exec \"$@\"\n");

  const AutomaticSetupParams params{proxy_at("127.0.0.1"), "fish"};
  const auto result = launch::run_automatic_setup(params, true, home_folders_, bin.string());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->copyable, std::optional<bool>(true));
  EXPECT_EQ(launch_test_support::recorded_args(terminal),
            (std::vector<std::string>{"-e", "/bin/sh", (dir() / launch::kRunScriptUnix).string()}));
  // The terminal itself does not carry the program's NO_PROXY=*.
  const auto terminal_env = launch_test_support::recorded_env(terminal);
  EXPECT_FALSE(terminal_env.contains("NO_PROXY"));
  EXPECT_FALSE(terminal_env.contains("no_proxy"));

  EXPECT_EQ(launch_test_support::recorded_args(shell), (std::vector<std::string>{"-i"}));
  const auto env = launch_test_support::recorded_env(shell);
  EXPECT_EQ(env.at("HTTP_PROXY"), "http://127.0.0.1:8800");
  EXPECT_EQ(env.at("https_proxy"), "http://127.0.0.1:8800");
  EXPECT_EQ(env.at("NO_PROXY"), "");
  EXPECT_EQ(env.at("SSL_CERT_FILE"), (dir() / "vantrel-ca-bundle.pem").string());
  EXPECT_EQ(env.at("NODE_EXTRA_CA_CERTS"), root_cert().string());
  const char* home = std::getenv("HOME");
  if (home != nullptr) {
    EXPECT_EQ(read_file(shell.string() + ".pwd"), fs::path(home).string() + "\n");
  }

  // With no terminal installed the files are in place and the answer says
  // where, in the text the interface shows and as the metadata of a success.
  fs::remove(terminal);
  const auto none = launch::run_automatic_setup(params, true, home_folders_, bin.string());
  ASSERT_TRUE(none.has_value());
  const auto written = launch::write_automatic_setup_scripts(params.proxy_config, home_folders_).value();
  EXPECT_FALSE(none->success);
  EXPECT_EQ(none->message, std::nullopt);
  EXPECT_EQ(none->error, "启动终端失败\n\n" + launch::format_automatic_setup_message(written));
  EXPECT_NE(none->error->find("source " + (dir() / launch::kEnvScriptUnix).string()), std::string::npos);
  EXPECT_EQ(none->copyable, std::nullopt);
  EXPECT_EQ(none->metadata, launch::build_automatic_setup_metadata(params.proxy_config, written));
  // The same set-up for an open terminal starts nothing and succeeds.
  const auto prepared = launch::run_automatic_setup(params, false, home_folders_, bin.string());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->success);
  EXPECT_EQ(prepared->message, std::optional<std::string>(launch::format_automatic_setup_message(
                                   launch::write_automatic_setup_scripts(params.proxy_config, home_folders_).value())));
}

}  // namespace
}  // namespace vantrel::app::api::setup_scripts_test
