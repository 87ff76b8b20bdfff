// Real upstream proxies from Debian (tinyproxy, microsocks), started by a test
// on a loopback port and stopped with it. Neither program can listen on port 0
// and say which port it got, so a port is chosen, the program started on it,
// and the start counts only once that very process listens there (another
// program may take the port in between: then it is tried again on another).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace vantrel::net::testing {

inline std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin", "/sbin"}) {
    const auto path = std::filesystem::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return std::nullopt;
}

// A port that was free a moment ago; see wait_for_listener.
inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// One child process with its output discarded; killed and reaped when dropped.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  bool alive() const noexcept { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// The inodes of the listening TCP sockets on this port, any address.
inline std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

// True when the process holds a socket listening on the port.
inline bool process_listens_on(pid_t pid, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// Waits (bounded) until the child itself listens on the port; false when it
// ended first (the port was taken) or never got there.
inline bool wait_for_listener(std::uint16_t port, const ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && child.alive()) {
    if (process_listens_on(child.pid(), port)) return true;
    // Polling: the programs give no other sign that they are ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct RealProxy {
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> process;
  std::filesystem::path config;
  ~RealProxy() {
    process.reset();
    if (!config.empty()) std::filesystem::remove(config);
  }
};

// tinyproxy with Basic authentication, loopback only. Empty `skip` on success.
inline std::unique_ptr<RealProxy> start_tinyproxy(const std::string& user, const std::string& password,
                                                  std::string& skip) {
  auto bin = find_program("tinyproxy");
  if (!bin) {
    skip = "tinyproxy is not installed (scripts/setup installs it)";
    return nullptr;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto proxy = std::make_unique<RealProxy>();
    proxy->port = free_loopback_port();
    proxy->config = std::filesystem::temp_directory_path() / ("vantrel-tinyproxy-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(proxy->port) + ".conf");
    {
      std::ofstream conf(proxy->config);
      conf << "Port " << proxy->port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
           << "LogLevel Critical\nBasicAuth " << user << " " << password << "\n";
      if (::geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
    }
    proxy->process =
        std::make_unique<ChildProcess>(std::vector<std::string>{*bin, "-d", "-c", proxy->config.string()});
    if (!proxy->process->started()) break;
    if (wait_for_listener(proxy->port, *proxy->process)) return proxy;
  }
  skip.clear();
  return nullptr;
}

// microsocks with a user name and password, loopback only.
inline std::unique_ptr<RealProxy> start_microsocks(const std::string& user, const std::string& password,
                                                   std::string& skip) {
  auto bin = find_program("microsocks");
  if (!bin) {
    skip = "microsocks is not installed (scripts/setup installs it)";
    return nullptr;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto proxy = std::make_unique<RealProxy>();
    proxy->port = free_loopback_port();
    proxy->process = std::make_unique<ChildProcess>(std::vector<std::string>{
        *bin, "-i", "127.0.0.1", "-p", std::to_string(proxy->port), "-u", user, "-P", password});
    if (!proxy->process->started()) break;
    if (wait_for_listener(proxy->port, *proxy->process)) return proxy;
  }
  return nullptr;
}

}  // namespace vantrel::net::testing
