// nginx as a TLS origin on loopback, for the tests that need a real HTTP/2
// server: one process (no master), a certificate of the test CA for
// localhost and 127.0.0.1, and an access log that names the connection each
// request came on, so a test can tell how many connections carried them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/test_ca.hpp"

namespace vantrel::test {

struct NginxOriginOptions {
  // Offer h2 (and http/1.1) in ALPN; otherwise http/1.1 only.
  bool http2 = true;
  // Fixed answers: location path -> body (text/plain, 200).
  std::vector<std::pair<std::string, std::string>> bodies;
  // Other paths: the files under this folder, when one is given.
  std::filesystem::path files;
};

class NginxOrigin {
 public:
  NginxOrigin(std::filesystem::path dir, const TestCa& ca, NginxOriginOptions options)
      : dir_(std::move(dir)), port_(pick_port()) {
    std::filesystem::create_directories(dir_ / "tmp");
    const IssuedCert cert = ca.issue({"localhost"}, {"127.0.0.1"});
    std::ofstream(dir_ / "cert.pem") << cert.chain_pem;
    std::ofstream(dir_ / "key.pem") << cert.key_pem;
    std::ostringstream conf;
    const std::string d = dir_.string();
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n"
         << "  log_format conn '$connection $server_protocol $request_uri';\n"
         << "  access_log " << d << "/access.log conn;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " ssl" << (options.http2 ? " http2" : "") << ";\n"
         << "    ssl_certificate " << d << "/cert.pem;\n    ssl_certificate_key " << d << "/key.pem;\n";
    if (!options.files.empty()) conf << "    root " << options.files.string() << ";\n";
    for (const auto& [path, body] : options.bodies) {
      conf << "    location = " << path << " { default_type text/plain; return 200 \"" << body << "\"; }\n";
    }
    conf << "  }\n}\n";
    std::ofstream(dir_ / "nginx.conf") << conf.str();

    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = d + "/stdout";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start nginx";
    if (rc != 0) pid_ = 0;
    for (int i = 0; i < 100 && pid_ > 0 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(accepts()) << "nginx did not start: " << read(dir_ / "error.log") << read(dir_ / "stdout");
  }
  NginxOrigin(const NginxOrigin&) = delete;
  NginxOrigin& operator=(const NginxOrigin&) = delete;
  ~NginxOrigin() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::uint16_t port() const noexcept { return port_; }
  // One entry per request served: "<connection number> <protocol> <uri>".
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many connections the served requests came on.
  std::size_t connections() const {
    std::set<std::string> seen;
    for (const std::string& line : requests()) seen.insert(line.substr(0, line.find(' ')));
    return seen.size();
  }

  static bool available() { return ::access("/usr/sbin/nginx", X_OK) == 0; }

 private:
  static std::uint16_t pick_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }
  bool accepts() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::uint16_t port_;
  pid_t pid_ = 0;
};

}  // namespace vantrel::test
