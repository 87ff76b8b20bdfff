// The browser launchers of `vantrel --headless` with the real Chromium: the
// command starts the browser found on PATH (a script of the test that records
// what it was given and runs /usr/bin/chromium headless, dumping the page),
// which loads an intercepted https page of a loopback origin through the
// proxy without a certificate warning. The user's NSS database is never
// touched: the browser trusts the root through the switch it was given.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/loopback_server.hpp"
#include "support/tls_test_server.hpp"

namespace vantrel::e2e::browser_launch_e2e {
namespace {

using vantrel::test::FixedResponse;

constexpr std::string_view kChromium = "/usr/bin/chromium";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What openssl makes of the root's file: `command` run over it.
std::string openssl_over(const fs::path& pem, const std::string& command) {
  const auto got = vantrel::test::run_process({"sh", "-c", "(" + command + ") < '" + pem.string() + "'"});
  EXPECT_EQ(got.exit_code, 0) << command << got.out;
  std::string out = got.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class BrowserLaunchTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    if (::access(std::string(kChromium).c_str(), X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
    // The script changes the page's body, which only a page really shown does.
    origin_.add_fixed("/page", FixedResponse{200,
                                             "OK",
                                             {{"Content-Type", "text/html"}},
                                             "<html><body><p>hello through vantrel</p>"
                                             "<script>document.body.dataset.shown = 'yes'</script></body></html>"});
    std::ofstream(root_ / "origin-ca.pem") << origin_.ca_pem();
    store_settings(true);
    write_browser_script();
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string(),
                                          "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin"};
    program_.emplace(root_, home_, config_dir_, "vantrel", env);
    ASSERT_TRUE(program_->logged(started_line(port_))) << program_->report();
    ASSERT_TRUE(eventually([&] { return !read_file(data_dir() / "interface.json").empty(); }));
    const auto info = nlohmann::json::parse(read_file(data_dir() / "interface.json"));
    url_ = info.at("url").get<std::string>();
    token_ = info.at("token").get<std::string>();
  }
  void TearDown() override {
    if (HasFailure() && program_) ADD_FAILURE() << program_->report() << "\nbrowser:\n" << read_file(root_ / "err");
  }

  // Found on PATH before /usr/bin/chromium. Headless, and bounded in time:
  // the test's own switches, which no command can give.
  void write_browser_script() const {
    fs::create_directories(root_ / "bin");
    const fs::path script = root_ / "bin" / "google-chrome";
    const std::string r = root_.string();
    write_file(script,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > '" +
                   r + "/args.tmp'; mv '" + r + "/args.tmp' '" + r +
                   "/args'\n"
                   "env > '" +
                   r +
                   "/env'\n"
                   "timeout 60 " +
                   std::string(kChromium) + " --headless=new --dump-dom --proxy-bypass-list='<-loopback>' \"$@\" > '" +
                   r + "/dom.tmp' 2> '" + r +
                   "/err'\n"
                   "mv '" +
                   r + "/dom.tmp' '" + r + "/dom'\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  std::string call(const std::string& command, const std::string& args = "{}") const {
    return ipc_call(url_, token_, command, args).body;
  }
  std::string page_url() const { return "https://localhost:" + std::to_string(origin_.port()) + "/page"; }
  std::string params(const std::string& url) const {
    return R"({"params":{"profile":"Vantrel","proxy_server":"127.0.0.1:)" + std::to_string(port_) +
           R"(","mode":null,"close_confirmed":null,"url":)" + nlohmann::json(url).dump() + "}}";
  }

  vantrel::test::TlsTestServer origin_{{.alpn = {"http/1.1"}}};
  std::optional<Program> program_;
  std::string url_;
  std::string token_;
};

TEST_F(BrowserLaunchTest, LaunchChromeLoadsAnInterceptedHttpsPageWithoutACertificateWarning) {
  trust_root();
  const std::string available = call("get_available_browsers");
  EXPECT_TRUE(available.starts_with(R"({"chrome":true,"edge":)")) << available;
  EXPECT_TRUE(available.ends_with(R"(,"preferred":"chrome"})")) << available;

  // A page that is not an http(s) address starts nothing.
  const std::string refused = call("launch_chrome", params("--remote-debugging-port=9222"));
  EXPECT_EQ(refused, R"({"success":false,"message":null,"error":"无法打开该地址，只支持 http 或 https 网址: )"
                     R"(--remote-debugging-port=9222","copyable":null,"code":null,"metadata":null})");
  EXPECT_FALSE(fs::exists(root_ / "args"));

  EXPECT_EQ(call("launch_chrome", params(page_url())),
            R"({"success":true,"message":null,"error":null,"copyable":null,"code":null,"metadata":null})");
  EXPECT_TRUE(program_->logged("launch_chrome: profile=Vantrel, proxy=127.0.0.1:" + std::to_string(port_)));
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "dom"); }, 60s)) << read_file(root_ / "err");
  const std::string dom = read_file(root_ / "dom");
  EXPECT_NE(dom.find("hello through vantrel"), std::string::npos) << dom << read_file(root_ / "err");
  EXPECT_NE(dom.find(R"(data-shown="yes")"), std::string::npos) << dom;

  // It went through the proxy, decrypted: the origin's page is a session.
  EXPECT_TRUE(eventually([&] {
    return query("SELECT method, status_code FROM sessions WHERE url = '" + page_url() + "'") == "GET|200";
  })) << query("SELECT method, url, status_code FROM sessions");
  EXPECT_FALSE(program_->logged("客户端拒绝 MITM 证书", 0ms));

  // A fresh profile of its own, the root's key digest as openssl computes it,
  // and the page last, after the end of the switches.
  const std::vector<std::string> args = lines_of(read_file(root_ / "args"));
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args.front(), "--user-data-dir=" + (home_ / ".local/share/Vantrel/Chrome/Vantrel").string());
  EXPECT_TRUE(fs::is_directory(home_ / ".local/share/Vantrel/Chrome/Vantrel"));
  const std::string spki = openssl_over(data_dir() / "certs" / "root_ca.crt",
                                        "openssl x509 -noout -pubkey | openssl pkey -pubin -outform der | "
                                        "openssl dgst -sha256 -binary | base64");
  EXPECT_NE(std::find(args.begin(), args.end(), "--ignore-certificate-errors-spki-list=" + spki), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--proxy-server=127.0.0.1:" + std::to_string(port_)), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-sandbox") != args.end(), ::geteuid() == 0);
  EXPECT_EQ((std::vector<std::string>(args.end() - 2, args.end())), (std::vector<std::string>{"--", page_url()}));
  EXPECT_FALSE(fs::exists(home_ / ".pki"));
  // The browser's own traffic is off; search suggestions through the
  // profile, which the browser kept as it was given.
  for (const char* quiet : {"--disable-background-networking", "--disable-sync", "--disable-component-update"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), quiet), args.end()) << quiet;
  }
  auto prefs = nlohmann::json::parse(read_file(home_ / ".local/share/Vantrel/Chrome/Vantrel/Default/Preferences"),
                                     nullptr, false);
  ASSERT_TRUE(prefs.is_object());
  EXPECT_EQ(prefs["search"]["suggest_enabled"], false);

  // The program's own "connect directly to every host" does not follow the browser.
  const std::string env = read_file(root_ / "env");
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(env.find("NO_PROXY="), std::string::npos) << env;
  EXPECT_EQ(env.find("no_proxy="), std::string::npos) << env;
  expect_clean_stop(*program_, port_);
}

TEST_F(BrowserLaunchTest, AMissingBrowserIsAClearAnswerAndBadArgumentsAreRefusedByTheCommandLayer) {
  for (const char* edge : {"/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable", "/opt/microsoft/msedge"}) {
    if (fs::exists(edge)) GTEST_SKIP() << "Edge is installed";
  }
  EXPECT_EQ(call("launch_edge", params(page_url())),
            R"({"success":false,"message":null,"error":"未找到 Edge 浏览器。请确保已安装 Microsoft Edge。",)"
            R"("copyable":null,"code":null,"metadata":null})");
  const IpcReply missing = ipc_call(url_, token_, "launch_chrome", R"({"params":{"profile":"Vantrel"}})");
  EXPECT_EQ(missing.status, "400");
  EXPECT_EQ(missing.body, R"("invalid args `params` for command `launch_chrome`: missing field `proxy_server`")");
  const std::string traversal =
      call("launch_chrome", R"({"params":{"profile":"../../.ssh","proxy_server":"127.0.0.1:1","url":null}})");
  EXPECT_EQ(traversal, R"({"success":false,"message":null,"error":"无效的配置名称: ../../.ssh","copyable":null,)"
                       R"("code":null,"metadata":null})");
  EXPECT_FALSE(fs::exists(root_ / "args"));
  EXPECT_FALSE(fs::exists(home_ / ".local"));
  expect_clean_stop(*program_, port_);
}

// A browser with a window, as a user gets it, for a few seconds: every request
// it makes goes to a listener of the test that keeps the first line and
// answers 502, so nothing leaves the machine. The vendor's account checks and
// optimization hints, which a fresh profile sends at each start, stay away.
TEST_F(BrowserLaunchTest, AFreshProfileSendsNoRequestOfTheBrowsersOwn) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "no xvfb-run";
  std::mutex mutex;
  std::vector<std::string> first_lines;
  vantrel::test::LoopbackServer proxy([&](boost::asio::ip::tcp::socket socket) -> boost::asio::awaitable<void> {
    namespace asio = boost::asio;
    asio::streambuf head;
    const auto [ec, n] = co_await asio::async_read_until(socket, head, "\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<long>(n));
    {
      const std::lock_guard lock(mutex);
      first_lines.push_back(line);
    }
    constexpr std::string_view refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(refused), asio::as_tuple(asio::use_awaitable));
  });
  const std::string r = root_.string();
  write_file(root_ / "bin" / "google-chrome",
             "#!/bin/bash\n"
             "printf '%s\\n' \"$@\" > '" +
                 r +
                 "/args'\n"
                 "args=(); for a in \"$@\"; do case \"$a\" in --proxy-server=*) args+=(--proxy-server=127.0.0.1:" +
                 std::to_string(proxy.port()) +
                 ");; *) args+=(\"$a\");; esac; done\n"
                 "timeout 12 xvfb-run -a " +
                 std::string(kChromium) + " --proxy-bypass-list='<-loopback>' \"${args[@]}\" > /dev/null 2> '" + r +
                 "/err'\n"
                 "touch '" +
                 r + "/dom'\n");
  EXPECT_EQ(call("launch_chrome", params(page_url())),
            R"({"success":true,"message":null,"error":null,"copyable":null,"code":null,"metadata":null})");
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "dom"); }, 60s)) << read_file(root_ / "err");
  const std::lock_guard lock(mutex);
  const std::string page_connect = "CONNECT localhost:" + std::to_string(origin_.port()) + " ";
  EXPECT_TRUE(std::ranges::any_of(first_lines, [&](const std::string& l) { return l.starts_with(page_connect); }))
      << read_file(root_ / "err");
  for (const std::string& line : first_lines) EXPECT_TRUE(line.starts_with(page_connect)) << line;
  expect_clean_stop(*program_, port_);
}

}  // namespace
}  // namespace vantrel::e2e::browser_launch_e2e
