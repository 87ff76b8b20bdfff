#pragma once
// The fixtures of the decrypted-HTTPS tests: a TLS origin that speaks only
// HTTP/1.1 behind an intercepting proxy whose root is trusted, and beside it
// an h2 origin (nginx); and a kill of the proxy right after its clients'
// answers, with the restart's count of the answered exchanges left without
// a row.
#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/nginx_origin.hpp"
#include "support/test_ca.hpp"
#include "support/tls_test_server.hpp"

namespace vantrel::e2e {

// What a kill right after the answers left: the answers the clients got, and
// the answered URLs that have no row after the restart.
struct KillOutcome {
  std::size_t answered = 0;
  std::vector<std::string> lost;
};

class InterceptionTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    origin_.add_fixed("/hello",
                      vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "decrypted hello"});
    // The proxy checks the origin as any destination: against the roots it is told to trust.
    std::ofstream(root_ / "origin-ca.pem") << origin_.ca_pem();
    store_settings(true);
  }

  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(origin_.port()) + path;
  }
  vantrel::test::ProcessResult curl(const std::string& path) const {
    return vantrel::test::run_process({"curl", "-sS", "--http1.1", "--max-time", "20", "-x",
                                       "http://127.0.0.1:" + std::to_string(port_), "--cacert",
                                       (data_dir() / "certs" / "root_ca.crt").string(), url(path)});
  }
  // Intercepted clients and a kill that comes as soon as the first of them
  // has all its answers: `transfers(c)` are client c's curl arguments past
  // the common ones.
  // `status`: the one the clients get, and their rows record.
  KillOutcome kill_right_after_the_answers(int clients, const std::function<std::vector<std::string>(int)>& transfers,
                                           const std::string& status = "200") {
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + (root_ / "origin-ca.pem").string()};
    KillOutcome outcome;
    Program program = start("vantrel", env);
    EXPECT_TRUE(program.logged(started_line(port_))) << program.report();
    trust_root();
    std::vector<vantrel::test::ProcessResult> got(static_cast<std::size_t>(clients));
    std::atomic<bool> killed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-x",
                                         "http://127.0.0.1:" + std::to_string(port_), "--cacert",
                                         (data_dir() / "certs" / "root_ca.crt").string(), "-w",
                                         "\n%{url_effective} %{http_code} %{exitcode}\n"};
        const std::vector<std::string> more = transfers(c);
        argv.insert(argv.end(), more.begin(), more.end());
        got[static_cast<std::size_t>(c)] = vantrel::test::run_process(argv);
        if (!killed.exchange(true)) program.signal(SIGKILL);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(program.wait_exit(5s), std::optional<int>(128 + SIGKILL));

    Program restarted = start("vantrel-restarted", env);
    EXPECT_TRUE(restarted.logged(started_line(port_))) << restarted.report();
    // Each row with the status it records.
    const std::string listed = query("SELECT url || ' ' || status_code FROM sessions") + "\n";
    for (const auto& result : got) {
      for (std::string_view rest = result.out; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only a transfer curl ended well had its whole answer: one the kill
        // cut off after its head still shows the status.
        const std::string seen = " " + status + " 0";
        if (!line.starts_with("https://") || !line.ends_with(seen)) continue;
        const std::string target(line.substr(0, line.size() - seen.size()));
        ++outcome.answered;
        if (listed.find(target + " " + status + "\n") == std::string::npos) outcome.lost.push_back(target);
      }
    }
    expect_clean_stop(restarted, port_);
    return outcome;
  }

  vantrel::test::TlsTestServer origin_{{.alpn = {"http/1.1"}}};
};

// HTTP/2 clients through interception: an h2 origin (nginx) is reached over
// h2, its streams sharing one destination connection, and an origin that
// speaks only HTTP/1.1 (the test server) through the conversion.
class Http2InterceptionTest : public InterceptionTest {
 protected:
  void SetUp() override {
    if (!vantrel::test::NginxOrigin::available()) GTEST_SKIP() << "nginx is not installed";
    InterceptionTest::SetUp();
    nginx_.emplace(root_ / "nginx", ca_,
                   vantrel::test::NginxOriginOptions{.http2 = true, .bodies = {{"/hello", "h2 hello"}}});
    std::ofstream(root_ / "origin-ca.pem") << origin_.ca_pem() << ca_.cert_pem();
  }

  std::string nginx_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(nginx_->port()) + path;
  }
  // curl over h2 through the proxy, printing the body then the HTTP version and status.
  vantrel::test::ProcessResult curl_h2(const std::vector<std::string>& urls, bool parallel = false) const {
    std::vector<std::string> argv = {"curl", "-sS", "--http2", "--max-time", "20", "-x",
                                     "http://127.0.0.1:" + std::to_string(port_), "--cacert",
                                     (data_dir() / "certs" / "root_ca.crt").string(), "-w",
                                     " %{http_version} %{http_code}\n"};
    if (parallel) {
      argv.push_back("-Z");
      argv.push_back("--no-progress-meter");
    }
    argv.insert(argv.end(), urls.begin(), urls.end());
    return vantrel::test::run_process(argv);
  }

  vantrel::test::TestCa ca_{"vantrel nginx test CA"};
  std::optional<vantrel::test::NginxOrigin> nginx_;
};

}  // namespace vantrel::e2e
