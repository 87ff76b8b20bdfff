#include "platform/process_lookup.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform_test_support.hpp"

extern char** environ;

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using testing_support::FakeFolders;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

ip::tcp::endpoint ep(const char* address, std::uint16_t port) { return {ip::make_address(address), port}; }

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One table row as the kernel writes it; addresses already in its hex form
// (each 32-bit word printed as a little-endian integer).
std::string row(const std::string& local, const std::string& remote, const char* state, std::uint64_t inode) {
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

constexpr const char* kLo = "0100007F";                          // 127.0.0.1
constexpr const char* kLan = "1401A8C0";                         // 192.168.1.20
constexpr const char* kLo6 = "00000000000000000000000001000000";  // ::1
constexpr const char* kMappedLo = "0000000000000000FFFF00000100007F";  // ::ffff:127.0.0.1

// A /proc look-alike: net/tcp, net/tcp6 and <pid>/{fd,exe,comm}.
class FakeProc {
 public:
  FakeProc() {
    write_file(root() / "net" / "tcp", kTcpHeader);
    write_file(root() / "net" / "tcp6", kTcp6Header);
  }
  const fs::path& root() const { return dir_.path(); }

  void add_tcp(const std::string& rows) { append(root() / "net" / "tcp", rows); }
  void add_tcp6(const std::string& rows) { append(root() / "net" / "tcp6", rows); }
  void add_process(std::uint32_t pid, const std::string& exe, const std::string& comm) {
    const auto dir = root() / std::to_string(pid);
    fs::create_directories(dir / "fd");
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    if (!comm.empty()) write_file(dir / "comm", comm);
  }
  void add_fd(std::uint32_t pid, int fd, const std::string& target) {
    fs::create_symlink(target, root() / std::to_string(pid) / "fd" / std::to_string(fd));
  }

 private:
  static void append(const fs::path& p, const std::string& text) {
    write_file(p, testing_support::read_file(p) + text);
  }
  TempDir dir_;
};

class LittleEndianOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows are written little-endian";
  }
};

using FindSocketInodeTest = LittleEndianOnly;

TEST_F(FindSocketInodeTest, TheFullPairPicksTheRow) {
  FakeProc proc;
  proc.add_tcp(row(std::string(kLo) + ":9C40", std::string(kLo) + ":270F", "01", 1002) +  // same port, other remote
               row(std::string(kLo) + ":1F90", std::string(kLo) + ":9C41", "01", 1003) +  // the proxy's own end
               row(std::string(kLo) + ":9C40", std::string(kLo) + ":1F90", "01", 1001) +
               row(std::string(kLo) + ":9C42", std::string(kLo) + ":1F90", "06", 0) +  // time-wait
               row(std::string(kLo) + ":9C44", std::string(kLo) + ":1f90", "01", 1005));  // lower-case hex
  proc.add_tcp6(row(std::string(kLo6) + ":9C40", std::string(kLo6) + ":1F90", "01", 2001) +
                row(std::string(kMappedLo) + ":9C45", std::string(kMappedLo) + ":1F90", "01", 2002));

  struct Case {
    const char* what;
    ip::tcp::endpoint client;
    ip::tcp::endpoint proxy;
    std::optional<std::uint64_t> inode;
  };
  const Case cases[] = {
      {"IPv4 pair", ep("127.0.0.1", 40000), ep("127.0.0.1", 8080), 1001},
      {"only the reversed row exists", ep("127.0.0.1", 40001), ep("127.0.0.1", 8080), std::nullopt},
      {"port matches, remote does not", ep("127.0.0.1", 40000), ep("127.0.0.1", 8081), std::nullopt},
      {"another local address", ep("127.0.0.3", 40000), ep("127.0.0.1", 8080), std::nullopt},
      {"time-wait row has no inode", ep("127.0.0.1", 40002), ep("127.0.0.1", 8080), std::nullopt},
      {"lower-case hex", ep("127.0.0.1", 40004), ep("127.0.0.1", 8080), 1005},
      {"IPv6 pair", ep("::1", 40000), ep("::1", 8080), 2001},
      // A dual-stack listener sees an IPv4 client as ::ffff:, its socket is in tcp.
      {"mapped endpoints, IPv4 socket", ep("::ffff:127.0.0.1", 40000), ep("::ffff:127.0.0.1", 8080), 1001},
      {"IPv4 endpoints, mapped socket", ep("127.0.0.1", 40005), ep("127.0.0.1", 8080), 2002},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_socket_inode(proc.root(), c.client, c.proxy), c.inode) << c.what;
  }
}

TEST(FindSocketInode, MissingOrTruncatedTablesGiveNone) {
  TempDir empty;
  EXPECT_EQ(find_socket_inode(empty.path(), ep("127.0.0.1", 1), ep("127.0.0.1", 2)), std::nullopt);
  write_file(empty.path() / "net" / "tcp", std::string(kTcpHeader) + "   0: 0100007F:0001 0100007F");
  EXPECT_EQ(find_socket_inode(empty.path(), ep("127.0.0.1", 1), ep("127.0.0.1", 2)), std::nullopt);
}

TEST(ScanSocketOwners, MapsSocketLinksAndSkipsTheRest) {
  FakeProc proc;
  proc.add_process(100, "/usr/bin/a", "");
  proc.add_fd(100, 0, "/dev/null");
  proc.add_fd(100, 3, "socket:[1001]");
  proc.add_fd(100, 4, "pipe:[77]");
  proc.add_fd(100, 5, "socket:[not-a-number]");
  proc.add_process(300, "/usr/bin/b", "");
  proc.add_fd(300, 7, "socket:[2002]");
  proc.add_fd(300, 8, "socket:[3003]");
  proc.add_process(150, "/usr/bin/c", "");
  proc.add_fd(150, 9, "socket:[3003]");  // shared with 300 (after a fork)
  // A process that ended between the listing and the fd read.
  fs::create_directories(proc.root() / "200");
  fs::create_directories(proc.root() / "self" / "fd");

  const auto owners = scan_socket_owners(proc.root());
  const std::unordered_map<std::uint64_t, std::uint32_t> expected{{1001, 100}, {2002, 300}, {3003, 150}};
  EXPECT_EQ(owners, expected);
}

TEST(ScanSocketOwners, UnreadableFdFolderIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  FakeProc proc;
  proc.add_process(100, "/usr/bin/a", "");
  proc.add_fd(100, 3, "socket:[1001]");
  proc.add_process(101, "/usr/bin/b", "");
  proc.add_fd(101, 3, "socket:[1002]");
  fs::permissions(proc.root() / "100" / "fd", fs::perms::none);
  const auto owners = scan_socket_owners(proc.root());
  fs::permissions(proc.root() / "100" / "fd", fs::perms::owner_all);
  const std::unordered_map<std::uint64_t, std::uint32_t> expected{{1002, 101}};
  EXPECT_EQ(owners, expected);
}

TEST(ReadProcessIdentity, NameFromExecutableElseComm) {
  FakeProc proc;
  proc.add_process(10, "/usr/lib/firefox/firefox-esr", "firefox-esr\n");
  proc.add_process(11, "", "a-very-long-nam\n");
  proc.add_process(12, "", "bad\xff\xfe\n");
  proc.add_process(13, "/opt/x/tool (deleted)", "tool\n");
  proc.add_process(14, "/opt/x/\xc3\x28", "x\n");
  fs::create_directories(proc.root() / "15");

  struct Case {
    std::uint32_t pid;
    std::optional<fs::path> exe;
    std::string name;
  };
  const Case cases[] = {
      {10, fs::path("/usr/lib/firefox/firefox-esr"), "firefox-esr"},
      {11, std::nullopt, "a-very-long-nam"},
      {12, std::nullopt, ""},
      {13, fs::path("/opt/x/tool"), "tool"},
      {14, fs::path("/opt/x/\xc3\x28"), ""},
  };
  for (const auto& c : cases) {
    const auto identity = read_process_identity(proc.root(), c.pid);
    ASSERT_TRUE(identity.has_value()) << c.pid;
    EXPECT_EQ(identity->executable, c.exe) << c.pid;
    EXPECT_EQ(identity->name, c.name) << c.pid;
  }
  EXPECT_EQ(read_process_identity(proc.root(), 15), std::nullopt);  // ended
  EXPECT_EQ(read_process_identity(proc.root(), 16), std::nullopt);
}

TEST(IsLoopbackClient, OnlyLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.255.3.4", true},   {"::1", true},         {"::ffff:127.0.0.2", true},
      {"10.0.0.1", false},         {"0.0.0.0", false},      {"::", false},         {"::ffff:10.0.0.1", false},
      {"fe80::1", false},          {"::127.0.0.1", false},  {"128.0.0.1", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(is_loopback_client(ip::make_address(address)), loopback) << address;
  }
}

class ProcessLookupFakeTest : public LittleEndianOnly {
 protected:
  void SetUp() override {
    LittleEndianOnly::SetUp();
    folders_.cache = cache_.path();
    proc_.add_process(4242, "/usr/bin/fakeclient", "fakeclient\n");
    proc_.add_fd(4242, 5, "socket:[1001]");
    proc_.add_tcp(row(std::string(kLo) + ":9C40", std::string(kLo) + ":1F90", "01", 1001) +
                  row(std::string(kLan) + ":9C40", "0A01A8C0:1F90", "01", 1001) +
                  row(std::string(kLo) + ":9C41", std::string(kLo) + ":1F90", "01", 1002));
  }
  ProcessLookup::Options options(std::chrono::steady_clock::duration ttl = std::chrono::seconds(5)) const {
    return {proc_.root(), ttl, /*netlink=*/false};
  }

  TempDir cache_;
  TempDir xdg_;
  // Keeps the icon search off the machine's own desktop entries.
  ScopedEnv data_home_{"XDG_DATA_HOME", (xdg_.path() / "home").string()};
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", (xdg_.path() / "share").string()};
  FakeFolders folders_;
  FakeProc proc_;
};

TEST_F(ProcessLookupFakeTest, FillsTheRecordAndKeepsTheScan) {
  ProcessLookup lookup(folders_, options());
  const auto info = lookup.lookup(ep("127.0.0.1", 40000), ep("127.0.0.1", 8080));
  const ProcessInfo expected{"fakeclient", 4242, "", "", "IPv4/6", "", "", "TCP", "fakeclient", std::nullopt};
  EXPECT_EQ(info, expected);
  EXPECT_EQ(lookup.lookup(ep("127.0.0.1", 40000), ep("127.0.0.1", 8080)), expected);
  auto stats = lookup.stats();
  EXPECT_EQ(stats.lookups, 2u);
  EXPECT_EQ(stats.scans, 1u);
  EXPECT_EQ(stats.cache_hits, 1u);
  EXPECT_EQ(stats.proc_answers, 2u);
  EXPECT_EQ(stats.netlink_answers, 0u);

  // A socket the same program opened after the scan: its own descriptors are
  // read, no full scan.
  proc_.add_fd(4242, 6, "socket:[1002]");
  EXPECT_EQ(lookup.lookup(ep("127.0.0.1", 40001), ep("127.0.0.1", 8080)), expected);
  EXPECT_EQ(lookup.stats().scans, 1u);
  EXPECT_EQ(lookup.stats().recent_hits, 1u);

  // A socket of another program: the recent owner lacks it, one scan finds it.
  proc_.add_process(4343, "/usr/bin/otherclient", "otherclient\n");
  proc_.add_fd(4343, 3, "socket:[1004]");
  proc_.add_tcp(row(std::string(kLo) + ":9C43", std::string(kLo) + ":1F90", "01", 1004));
  const auto other = lookup.lookup(ep("127.0.0.1", 40003), ep("127.0.0.1", 8080));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->pid, 4343u);
  EXPECT_EQ(lookup.stats().scans, 2u);

  // A row nobody holds costs one scan and gives none.
  proc_.add_tcp(row(std::string(kLo) + ":9C42", std::string(kLo) + ":1F90", "01", 1003));
  EXPECT_EQ(lookup.lookup(ep("127.0.0.1", 40002), ep("127.0.0.1", 8080)), std::nullopt);
  EXPECT_EQ(lookup.stats().scans, 3u);

  lookup.clear_cache();
  EXPECT_EQ(lookup.lookup(ep("127.0.0.1", 40000), ep("127.0.0.1", 8080)), expected);
  EXPECT_EQ(lookup.stats().scans, 4u);
}

TEST_F(ProcessLookupFakeTest, AnExpiredScanIsRepeated) {
  ProcessLookup lookup(folders_, options(std::chrono::seconds(0)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lookup.lookup(ep("127.0.0.1", 40000), ep("127.0.0.1", 8080)).has_value());
  // The kept map is never trusted; after the first scan the owner's own
  // descriptors, read afresh each time, answer.
  EXPECT_EQ(lookup.stats().scans, 1u);
  EXPECT_EQ(lookup.stats().recent_hits, 2u);
  EXPECT_EQ(lookup.stats().cache_hits, 0u);
}

// A client with many connections: the sockets read among its descriptors for
// one lookup answer the next lookups without a read, for the time limit from
// when they were read, not from the last full scan.
TEST_F(ProcessLookupFakeTest, SocketsSeenAmongAnOwnersDescriptorsAreKeptFromWhenTheyWereSeen) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto opts = options(std::chrono::seconds(5));
  opts.clock = [&now] { return now; };
  ProcessLookup lookup(folders_, opts);
  ASSERT_TRUE(lookup.lookup(ep("127.0.0.1", 40000), ep("127.0.0.1", 8080)));  // the full scan
  EXPECT_EQ(lookup.stats().scans, 1u);

  // Long after the scan the program has opened two more connections.
  now += std::chrono::seconds(4);
  proc_.add_fd(4242, 6, "socket:[1002]");
  proc_.add_fd(4242, 7, "socket:[1005]");
  proc_.add_tcp(row(std::string(kLo) + ":9C45", std::string(kLo) + ":1F90", "01", 1005));
  now += std::chrono::seconds(3);
  EXPECT_EQ(lookup.lookup(ep("127.0.0.1", 40001), ep("127.0.0.1", 8080))->pid, 4242u);
  EXPECT_EQ(lookup.stats().recent_hits, 1u);
  // Its other new socket was seen by that read: no read at all now.
  now += std::chrono::seconds(4);
  EXPECT_EQ(lookup.lookup(ep("127.0.0.1", 40005), ep("127.0.0.1", 8080))->pid, 4242u);
  EXPECT_EQ(lookup.stats().cache_hits, 1u);
  EXPECT_EQ(lookup.stats().recent_hits, 1u);
  // Past its time the entry is not trusted: the owner's folder is read again.
  now += std::chrono::seconds(2);
  EXPECT_EQ(lookup.lookup(ep("127.0.0.1", 40005), ep("127.0.0.1", 8080))->pid, 4242u);
  EXPECT_EQ(lookup.stats().recent_hits, 2u);
  EXPECT_EQ(lookup.stats().scans, 1u);
}

TEST_F(ProcessLookupFakeTest, NonLoopbackClientIsNoneWithoutReading) {
  ProcessLookup lookup(folders_, options());
  // The table does hold a matching row for the LAN client; it is never read.
  for (const auto& client : {ep("192.168.1.20", 40000), ep("::ffff:192.168.1.20", 40000), ep("fe80::1", 40000)}) {
    EXPECT_EQ(lookup.lookup(client, ep("192.168.1.10", 8080)), std::nullopt) << client;
  }
  EXPECT_EQ(lookup.stats().lookups, 0u);
  EXPECT_EQ(lookup.stats().scans, 0u);
}

TEST_F(ProcessLookupFakeTest, AProcessThatEndedIsNone) {
  ProcessLookup lookup(folders_, options());
  fs::remove_all(proc_.root() / "4242");
  EXPECT_EQ(lookup.lookup(ep("127.0.0.1", 40000), ep("127.0.0.1", 8080)), std::nullopt);
}

// ---- against the running system ----

struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

ip::tcp::endpoint endpoint_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &s6.sin6_addr, bytes.size());
    return {ip::address_v6(bytes, s6.sin6_scope_id), ntohs(s6.sin6_port)};
  }
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
  return {ip::address_v4(ntohl(s4.sin_addr.s_addr)), ntohs(s4.sin_port)};
}

std::uint64_t inode_of(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

ip::tcp::endpoint local_endpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return endpoint_of(ss);
}

// The loopback address of `family` with port 0 (the system picks one).
socklen_t loopback_address(int family, sockaddr_storage& addr) {
  addr = {};
  if (family == AF_INET6) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(addr);
    s6.sin6_family = AF_INET6;
    s6.sin6_addr = in6addr_loopback;
    return sizeof s6;
  }
  auto& s4 = reinterpret_cast<sockaddr_in&>(addr);
  s4.sin_family = AF_INET;
  s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof s4;
}

// A connected loopback pair in this process. `client_family` AF_INET6 with a
// 127.0.0.1 listener makes a dual-stack socket talking to mapped addresses.
struct LoopbackPair {
  Socket listener;
  Socket client;
  Socket server;
  bool ok = false;

  LoopbackPair(int listen_family, int client_family)
      : listener(::socket(listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        client(::socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        server(-1) {
    if (listener.fd < 0 || client.fd < 0) return;
    sockaddr_storage addr{};
    const socklen_t addr_len = loopback_address(listen_family, addr);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(listener.fd, 4) != 0) return;
    const auto port = local_endpoint(listener.fd).port();
    sockaddr_storage target{};
    socklen_t target_len = 0;
    if (client_family == AF_INET6) {
      auto& s6 = reinterpret_cast<sockaddr_in6&>(target);
      s6.sin6_family = AF_INET6;
      s6.sin6_port = htons(port);
      if (listen_family == AF_INET6) {
        s6.sin6_addr = in6addr_loopback;
      } else {
        const int off = 0;
        ::setsockopt(client.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &s6.sin6_addr);
      }
      target_len = sizeof s6;
    } else {
      auto& s4 = reinterpret_cast<sockaddr_in&>(target);
      s4.sin_family = AF_INET;
      s4.sin_port = htons(port);
      s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      target_len = sizeof s4;
    }
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&target), target_len) != 0) return;
    server.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ok = server.fd >= 0;
  }
  // The client as the accepting side sees it.
  ip::tcp::endpoint client_seen() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getpeername(server.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return endpoint_of(ss);
  }
};

ip::tcp::endpoint as_mapped(const ip::tcp::endpoint& e) {
  return {ip::make_address_v6(ip::v4_mapped, e.address().to_v4()), e.port()};
}

// Netlink and the /proc tables must name the same socket; the inode is the
// one fstat gives for the socket's descriptor.
TEST(QuerySocketInode, AgreesWithTheTablesOnRealSockets) {
  LoopbackPair v4(AF_INET, AF_INET);
  LoopbackPair v6(AF_INET6, AF_INET6);
  LoopbackPair dual(AF_INET, AF_INET6);
  ASSERT_TRUE(v4.ok);
  ASSERT_TRUE(dual.ok || !v6.ok) << "dual-stack client failed while IPv6 works";
  const auto proxy4 = local_endpoint(v4.server.fd);

  struct Case {
    const char* what;
    const LoopbackPair* pair;
    ip::tcp::endpoint local;
    ip::tcp::endpoint remote;
    std::optional<std::uint64_t> inode;  // nullopt: no such socket
  };
  std::vector<Case> cases{
      {"IPv4 client", &v4, v4.client_seen(), proxy4, inode_of(v4.client.fd)},
      {"the proxy's own end", &v4, proxy4, v4.client_seen(), inode_of(v4.server.fd)},
      {"mapped endpoints of an IPv4 socket", &v4, as_mapped(v4.client_seen()), as_mapped(proxy4),
       inode_of(v4.client.fd)},
      {"a remote nobody is connected to", &v4, v4.client_seen(), {proxy4.address(), 1}, std::nullopt},
      // The kernel's lookup falls back to a listener bound to the local end.
      {"the listener's address, unknown remote", &v4, proxy4, {proxy4.address(), 1}, std::nullopt},
      {"other local address", &v4, {ip::make_address("127.0.0.2"), v4.client_seen().port()}, proxy4, std::nullopt},
  };
  if (v6.ok) {
    cases.push_back({"IPv6 client", &v6, v6.client_seen(), local_endpoint(v6.server.fd), inode_of(v6.client.fd)});
    cases.push_back({"IPv6 socket on mapped addresses", &dual, dual.client_seen(), local_endpoint(dual.server.fd),
                     inode_of(dual.client.fd)});
  }
  for (const auto& c : cases) {
    const auto answer = query_socket_inode(c.local, c.remote);
    const DiagAnswer expected = c.inode ? DiagAnswer{DiagAnswer::Kind::found, *c.inode}
                                        : DiagAnswer{DiagAnswer::Kind::none, 0};
    EXPECT_EQ(answer, expected) << c.what << " (kind " << static_cast<int>(answer.kind) << ")";
    EXPECT_EQ(find_socket_inode("/proc", c.local, c.remote), c.inode) << c.what;
  }
}

TEST(QuerySocketInode, AClosedClientIsNone) {
  LoopbackPair pair(AF_INET, AF_INET);
  ASSERT_TRUE(pair.ok);
  const auto client = pair.client_seen();
  const auto proxy = local_endpoint(pair.server.fd);
  ASSERT_EQ(query_socket_inode(client, proxy).kind, DiagAnswer::Kind::found);
  // Closed first, the client's end lingers (fin-wait, time-wait) without an inode.
  ::close(pair.client.fd);
  pair.client.fd = -1;
  EXPECT_EQ(query_socket_inode(client, proxy), (DiagAnswer{DiagAnswer::Kind::none, 0}));
  EXPECT_EQ(find_socket_inode("/proc", client, proxy), std::nullopt);
}

// Each thread has its own netlink socket; answers never cross.
TEST(QuerySocketInode, ThreadsGetTheirOwnAnswers) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<LoopbackPair>> pairs;
  for (int i = 0; i < kThreads; ++i) {
    pairs.push_back(std::make_unique<LoopbackPair>(AF_INET, AF_INET));
    ASSERT_TRUE(pairs.back()->ok);
  }
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto& p = *pairs[static_cast<std::size_t>(i)];
      const DiagAnswer expected{DiagAnswer::Kind::found, inode_of(p.client.fd)};
      for (int n = 0; n < 200; ++n) {
        if (query_socket_inode(p.client_seen(), local_endpoint(p.server.fd)) != expected) ++wrong[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// The family of the loopback listener, and whether netlink may answer.
class ProcessLookupCurlTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  TempDir cache_;
  TempDir xdg_;
  ScopedEnv data_home_{"XDG_DATA_HOME", (xdg_.path() / "home").string()};
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", (xdg_.path() / "share").string()};
};

TEST_P(ProcessLookupCurlTest, FindsCurl) {
  const auto [family, netlink] = GetParam();
  Socket listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.fd, 0);
  sockaddr_storage bound{};
  const socklen_t bound_len = loopback_address(family, bound);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&bound), bound_len) != 0) {
    if (family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback";
    FAIL() << "bind: " << std::strerror(errno);
  }
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  sockaddr_storage listening{};
  socklen_t len = sizeof listening;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&listening), &len), 0);
  const auto port = endpoint_of(listening).port();
  const std::string url =
      family == AF_INET6 ? "http://[::1]:" + std::to_string(port) + "/" : "http://127.0.0.1:" + std::to_string(port) + "/";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"curl", "-s", "-g", "--noproxy", "*", "--max-time", "20", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) GTEST_SKIP() << "curl is not installed";

  pollfd pfd{listener.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "curl did not connect";
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  Socket conn(::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
  ASSERT_GE(conn.fd, 0);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ASSERT_EQ(::getsockname(conn.fd, reinterpret_cast<sockaddr*>(&local), &local_len), 0);

  FakeFolders folders;
  folders.cache = cache_.path();
  ProcessLookup::Options options;
  options.netlink = netlink;
  ProcessLookup lookup(folders, options);
  const auto info = lookup.lookup(endpoint_of(peer), endpoint_of(local));
  const auto stats = lookup.stats();

  const std::string_view response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::write(conn.fd, response.data(), response.size());
  ::shutdown(conn.fd, SHUT_WR);
  int status = 0;
  ::waitpid(child, &status, 0);

  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(info->command, "curl");
  EXPECT_EQ(info->name, "curl");
  EXPECT_EQ(info->type, "IPv4/6");
  EXPECT_EQ(info->node, "TCP");
  EXPECT_EQ(stats.lookups, 1u);
  EXPECT_EQ(stats.netlink_answers, netlink ? 1u : 0u);
  EXPECT_EQ(stats.proc_answers, netlink ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, ProcessLookupCurlTest,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6), ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) == AF_INET6 ? "Ipv6" : "Ipv4") +
                                  (std::get<1>(p.param) ? "Netlink" : "ProcTables");
                         });

}  // namespace
}  // namespace vantrel::platform
