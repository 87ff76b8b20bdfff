// What the end-to-end tests share: the built `vantrel --headless` run as a
// process with a temporary home and a stored configuration, and plain sockets
// that talk to it over loopback the way a client does.
#pragma once
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/async_test.hpp"
#include "support/eventually.hpp"
#include "support/program_files.hpp"

#include "core/config_store.hpp"
#include "crypto/cert_status.hpp"
#include "rules/bypass_store.hpp"
#include "support/loopback_server.hpp"

namespace vantrel::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kDeadline = 10s;

using vantrel::testing_support::read_file;
using vantrel::testing_support::write_file;

inline int count(const std::string& text, const std::string& needle) {
  return vantrel::testing_support::count_occurrences(text, needle);
}

// Polls `done` until it holds or the deadline passes; its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
  return testing_support::eventually(done, limit, 10ms);
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected client socket with a 5 s receive limit, or an empty one.
inline Socket connect_to(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Socket();
  const timeval limit{5, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

inline bool accepts(std::uint16_t port) { return static_cast<bool>(connect_to(port)); }

// A listener of the test's own on `port`; empty when the port is
// taken. Like the program's, it binds over connections still in TIME_WAIT.
inline Socket listen_on(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = loopback(port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd(), 16) != 0) {
    return Socket();
  }
  return s;
}

inline void send_all(const Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Up to `n` bytes: fewer when the peer closes or goes quiet for 5 s.
inline std::string receive(const Socket& s, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t got = ::recv(s.fd(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// One response with a Content-Length body (or none): its head and body.
inline std::string receive_response(const Socket& s) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (::recv(s.fd(), &c, 1, 0) != 1) return out;
    out.push_back(c);
  }
  std::size_t length = 0;
  const auto at = out.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(out.substr(at + 16));
  return out + receive(s, length);
}

// Two free loopback ports in a row: the first is returned. Taken below the
// ephemeral range, where client connections of this and other tests running
// at the same time do not land between the choice and the program's bind.
inline std::uint16_t free_port_pair() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<unsigned> pick(10000, std::max(10001u, low) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const Socket first = listen_on(port);
    if (first && listen_on(static_cast<std::uint16_t>(port + 1))) return port;
  }
  ADD_FAILURE() << "no two free ports in a row";
  return 0;
}

// The echo peer a tunnel leads to.
inline asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(socket, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

class Program {
 public:
  // `extra_env`: "NAME=value" entries beside the fixed environment, or in
  // place of a fixed one; `options` the command line after the program's name.
  Program(const fs::path& root, const fs::path& home, const fs::path& config_dir, const std::string& name,
          const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& options = {"--headless"})
      : out_(root / (name + ".out")), err_(root / (name + ".err")) {
    std::vector<std::string> args = {VANTREL_BINARY};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env = {"HOME=" + home.string(), "VANTREL_PLATFORM_DIR=" + config_dir.string(),
                                    "PATH=/usr/bin:/bin", "VANTREL_LOG=info"};
    // A sanitizer build's program checks itself as the tests do (the leak
    // suppressions included).
    for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(variable)) env.push_back(std::string(variable) + "=" + value);
    }
    // An entry of `extra_env` replaces the fixed one of its name (PATH).
    for (const std::string& entry : extra_env) {
      const std::string key = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& fixed) { return fixed.starts_with(key); });
      env.push_back(entry);
    }
    // The desktop's real proxy settings are never read or changed by a test.
    if (std::none_of(extra_env.begin(), extra_env.end(),
                     [](const std::string& e) { return e.starts_with("GSETTINGS_BACKEND="); })) {
      env.emplace_back("GSETTINGS_BACKEND=memory");
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, VANTREL_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << VANTREL_BINARY;
    if (rc != 0) pid_ = 0;
    pidfd_ = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(out_); }
  // The end of the output and the whole error stream, for a failed test's report.
  std::string report() const {
    const std::string out = output();
    return "program output (tail):\n" + out.substr(out.size() > 4000 ? out.size() - 4000 : 0) + "\nerrors:\n" +
           read_file(err_);
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit = kDeadline) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }
  void signal(int signo) const { ::kill(pid_, signo); }

  // The exit code (128 + signal for a killed process), or none when it still
  // runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

  std::size_t open_descriptors() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid_) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  std::optional<int> exit_code_;
};

// A command called with curl over the interface server: `POST /ipc/<command>`
// with `args`, and the token when one is given. The reply body and the HTTP
// status.
struct IpcReply {
  std::string body;
  std::string status;
};
inline IpcReply ipc_call(const std::string& url, const std::string& token, const std::string& command,
                         const std::string& args = "{}") {
  std::vector<std::string> argv = {"curl", "-sS",  "--noproxy",     "*", "--max-time", "20", "-w", "\n%{http_code}",
                                   "-X",   "POST", "--data-binary", args};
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

class HeadlessFixture : public testing::Test {
 protected:
  void SetUp() override { port_ = free_port_pair(); }

  fs::path data_dir() const { return home_ / ".vantrel"; }
  fs::path document_path() const { return data_dir() / "vantrel.dat"; }
  fs::path lock_path() const { return data_dir() / "vantrel.lock"; }

  // The stored settings: listen on `host`:`port`, started at launch when
  // `enabled`, and, with `bypass_loopback`, 127.0.0.1 on the bypass list, so
  // CONNECTs to it are tunnelled.
  void store_settings(bool enabled, const std::string& host = "127.0.0.1", bool bypass_loopback = true) {
    auto store = vantrel::core::init_config_store(document_path());
    ASSERT_TRUE(store) << store.error();
    auto document = vantrel::core::VantrelDatStore::default_document();
    document.proxy_config.proxy_host = host;
    document.proxy_config.proxy_port = port_;
    document.proxy_config.proxy_enabled = enabled;
    namespace rules = vantrel::rules;
    if (!bypass_loopback) {
      document.bypass_rules.mode = rules::BypassListMode::Disabled;
      ASSERT_TRUE((*store)->save_document(document));
      return;
    }
    document.bypass_rules.mode = rules::BypassListMode::Blacklist;
    document.bypass_rules.blacklist_groups = {rules::BypassRuleGroup::make(
        "custom", "loopback", false, {rules::BypassRuleEntry{rules::DomainPattern::classify("127.0.0.1"), true}})};
    ASSERT_TRUE((*store)->save_document(document));
  }

  fs::path database() const { return data_dir() / "db" / "vantrel.db"; }

  // The proxy's root, written at its first start.
  fs::path root_ca() const { return data_dir() / "certs" / "root_ca.crt"; }
  // The proxy decrypts once its root is in the user's trust folder, under its
  // thumbprint. Only the folder: no browser's certificate database is touched.
  void trust_root() const {
    std::string root;
    ASSERT_TRUE(eventually([&] {
      root = read_file(root_ca());
      return !root.empty();
    }));
    const std::optional<std::string> sha1 = vantrel::crypto::cert_sha1_fingerprint(root);
    ASSERT_TRUE(sha1) << root;
    fs::create_directories(data_dir() / "trust");
    ASSERT_TRUE(write_file(data_dir() / "trust" / (*sha1 + ".crt"), root));
  }

  // The rows of `sql`, one line each, columns separated by '|'.
  std::string query(const std::string& sql) const {
    const auto got = vantrel::test::run_process(
        {"sqlite3", "-batch", "-noheader", "-readonly", "-cmd", ".timeout 5000", database().string(), sql});
    EXPECT_EQ(got.exit_code, 0) << sql;
    std::string out = got.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  long long number(const std::string& sql) const {
    const std::string text = query(sql);
    long long n = -1;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
  }
  // Polls until `sql` counts `n` (30 s at most, the database being written
  // behind the traffic); the last count.
  long long await_count(const std::string& sql, long long n) const {
    long long last = -1;
    eventually(
        [&] {
          last = number(sql);
          return last == n;
        },
        30s);
    return last;
  }

  // The proxy decrypts once its root is in the user's trust folder, named by
  // its SHA-1 as openssl prints it. Only the folder: an NSS database a browser
  // would read stays as it is.
  void trust_root_for_interception() const {
    const fs::path root = data_dir() / "certs" / "root_ca.crt";
    ASSERT_TRUE(eventually([&] { return !read_file(root).empty(); }));
    const auto got =
        vantrel::test::run_process({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", root.string()});
    ASSERT_EQ(got.exit_code, 0) << got.out;
    std::string sha1 = got.out.substr(got.out.find('=') + 1);
    std::erase(sha1, ':');
    std::erase(sha1, '\n');
    fs::create_directories(data_dir() / "trust");
    write_file(data_dir() / "trust" / (sha1 + ".crt"), read_file(root));
  }

  std::uint16_t stored_port() const {
    vantrel::core::ConfigStore store(document_path(), {});
    return store.load_document().proxy_config.proxy_port;
  }

  Program start(const std::string& name = "vantrel", const std::vector<std::string>& extra_env = {}) {
    return Program(root_, home_, config_dir_, name, extra_env);
  }

  std::string started_line(std::uint16_t port) const { return "✓ 代理已自动启动在端口 " + std::to_string(port); }

  // The signal, and another while the clean-up runs; then a clean exit with the
  // listener (when there was one) stopped, the port closed and the lock file gone.
  void expect_clean_stop(Program& program, std::uint16_t port, bool listening = true, int signo = SIGTERM) {
    program.signal(signo);
    EXPECT_TRUE(program.logged("执行退出前清理操作...")) << program.output();
    program.signal(signo);
    EXPECT_EQ(program.wait_exit(5s), std::optional<int>(0)) << program.output();
    EXPECT_FALSE(fs::exists(lock_path()));
    EXPECT_FALSE(accepts(port));
    const std::string out = program.output();
    const std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(count(out, "执行退出前清理操作..."), 1) << tail;
    EXPECT_EQ(count(out, "✓ 代理服务器已停止"), listening ? 1 : 0) << tail;
    EXPECT_EQ(count(out, "清理完成"), 1) << tail;
  }

  vantrel::testing_support::ProgramFolders folders_{"vantrel-headless"};
  const fs::path& root_ = folders_.root;
  const fs::path& home_ = folders_.home;
  const fs::path& config_dir_ = folders_.config;
  std::uint16_t port_ = 0;
};

// A test that drives the running program's commands as the interface does:
// the program started on the stored configuration, the interface's address
// and token taken from interface.json, and a clean stop at the end.
class CommandsFixture : public HeadlessFixture {
 protected:
  void start_program(const std::vector<std::string>& extra_env = {}) {
    program_.emplace(root_, home_, config_dir_, "vantrel", extra_env);
    ASSERT_TRUE(program_->logged(started_line(port_))) << program_->output();
    const fs::path file = data_dir() / "interface.json";
    ASSERT_TRUE(eventually([&] { return !read_file(file).empty(); })) << program_->report();
    const auto info = nlohmann::json::parse(read_file(file));
    url_ = info.at("url").get<std::string>();
    token_ = info.at("token").get<std::string>();
  }
  void TearDown() override {
    if (!program_) return;
    expect_clean_stop(*program_, port_);
    if (HasFailure()) ADD_FAILURE() << program_->report();
  }

  IpcReply call(const std::string& command, const std::string& args = "{}") const {
    return ipc_call(url_, token_, command, args);
  }
  std::string body(const std::string& command, const std::string& args = "{}") const {
    return call(command, args).body;
  }

  std::optional<Program> program_;
  std::string url_;
  std::string token_;
};

}  // namespace vantrel::e2e
