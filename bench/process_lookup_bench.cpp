// Cost of naming the program behind a client connection while this process
// holds 250 loopback connections (500 sockets) besides the client's. The warm
// run keeps the lookup's fd scan between calls, as repeated lookups of one
// socket see it; the cold run clears it every time, the cost of a socket no
// scan has seen yet. Each runs with the socket found through netlink and
// through the /proc tables; BM_SocketInode times that step alone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_lookup.hpp"

namespace {

namespace ip = boost::asio::ip;
using vantrel::platform::ProcessLookup;

struct BenchFolders final : vantrel::platform::Folders {
  std::filesystem::path cache;
  std::optional<std::filesystem::path> home_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  std::optional<std::filesystem::path> local_cache_dir() const override { return cache; }
};

ip::tcp::endpoint endpoint_of(const sockaddr_in& s) {
  return {ip::address_v4(ntohl(s.sin_addr.s_addr)), ntohs(s.sin_port)};
}

// The listener, 250 connected pairs and one more client, all in this process.
class LoopbackSockets {
 public:
  static constexpr int kPairs = 250;

  LoopbackSockets() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 512) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    for (int i = 0; i <= kPairs; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
      const int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (server < 0) return;
      fds_.push_back(client);
      fds_.push_back(server);
      if (i == kPairs) {
        sockaddr_in c{};
        sockaddr_in s{};
        socklen_t cl = sizeof c;
        socklen_t sl = sizeof s;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &cl);
        ::getsockname(server, reinterpret_cast<sockaddr*>(&s), &sl);
        client_ = endpoint_of(c);
        proxy_ = endpoint_of(s);
        ready_ = true;
      }
    }
  }
  ~LoopbackSockets() {
    for (const int fd : fds_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackSockets(const LoopbackSockets&) = delete;
  LoopbackSockets& operator=(const LoopbackSockets&) = delete;

  bool ready() const { return ready_; }
  const ip::tcp::endpoint& client() const { return client_; }
  const ip::tcp::endpoint& proxy() const { return proxy_; }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
  ip::tcp::endpoint client_;
  ip::tcp::endpoint proxy_;
  bool ready_ = false;
};

void BM_ProcessLookup(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  const bool proc_tables = state.range(1) != 0;
  LoopbackSockets sockets;
  if (!sockets.ready()) {
    state.SkipWithError("could not open the loopback connections");
    return;
  }
  std::string cache_dir = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (::mkdtemp(cache_dir.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  BenchFolders folders;
  folders.cache = cache_dir;
  ProcessLookup::Options options;
  options.netlink = !proc_tables;
  ProcessLookup lookup(folders, options);
  std::uint64_t found = 0;
  for (auto _ : state) {
    if (cold) lookup.clear_cache();
    auto info = lookup.lookup(sockets.client(), sockets.proxy());
    found += info.has_value() ? 1 : 0;
    benchmark::DoNotOptimize(info);
  }
  const auto stats = lookup.stats();
  state.counters["cache_hit_rate"] =
      stats.lookups == 0 ? 0.0 : static_cast<double>(stats.cache_hits) / static_cast<double>(stats.lookups);
  state.counters["scans"] = static_cast<double>(stats.scans);
  if (found != stats.lookups) state.SkipWithError("the client was not found");
  if ((proc_tables ? stats.proc_answers : stats.netlink_answers) != stats.lookups) {
    state.SkipWithError("another path answered");
  }
  std::error_code ec;
  std::filesystem::remove_all(cache_dir, ec);
}

BENCHMARK(BM_ProcessLookup)->ArgNames({"cold", "proc"})->ArgsProduct({{0, 1}, {0, 1}});

// Finding the client's socket inode only: one netlink request, or reading and
// parsing the TCP tables the kernel formats for every socket of the system.
void BM_SocketInode(benchmark::State& state) {
  const bool proc_tables = state.range(0) != 0;
  LoopbackSockets sockets;
  if (!sockets.ready()) {
    state.SkipWithError("could not open the loopback connections");
    return;
  }
  std::uint64_t found = 0;
  for (auto _ : state) {
    std::optional<std::uint64_t> inode;
    if (proc_tables) {
      inode = vantrel::platform::find_socket_inode("/proc", sockets.client(), sockets.proxy());
    } else {
      const auto answer = vantrel::platform::query_socket_inode(sockets.client(), sockets.proxy());
      if (answer.kind == vantrel::platform::DiagAnswer::Kind::found) inode = answer.inode;
    }
    found += inode.has_value() ? 1 : 0;
    benchmark::DoNotOptimize(inode);
  }
  if (found != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("the client was not found");
}

BENCHMARK(BM_SocketInode)->ArgName("proc")->Arg(0)->Arg(1);

}  // namespace
