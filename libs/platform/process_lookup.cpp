#include "platform/process_lookup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/process_icons.hpp"
#include "utils/text.hpp"

namespace vantrel::platform {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

namespace {

// An endpoint in one form for both tables: IPv4 as its ::ffff: mapping.
struct WireEndpoint {
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;
  friend bool operator==(const WireEndpoint&, const WireEndpoint&) = default;
};

WireEndpoint to_wire(const ip::tcp::endpoint& endpoint) {
  WireEndpoint out;
  const auto address = endpoint.address();
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    std::copy(v4.begin(), v4.end(), out.address.begin() + 12);
  } else {
    out.address = address.to_v6().to_bytes();
  }
  out.port = endpoint.port();
  return out;
}

bool is_v4_mapped(const WireEndpoint& e) {
  static constexpr std::array<unsigned char, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), e.address.begin());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints
// each 32-bit word of the address as a native integer, so the word's bytes in
// memory are the address bytes in network order.
std::optional<WireEndpoint> parse_table_endpoint(std::string_view field, bool v6) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hex = field.substr(0, colon);
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return std::nullopt;
  const auto port = parse_hex(field.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  WireEndpoint out;
  out.port = static_cast<std::uint16_t>(*port);
  std::size_t at = 0;
  if (!v6) {
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    at = 12;
  }
  for (std::size_t w = 0; w < words; ++w) {
    const auto word = parse_hex(hex.substr(w * 8, 8));
    if (!word) return std::nullopt;
    const auto value = static_cast<std::uint32_t>(*word);
    std::memcpy(out.address.data() + at + w * 4, &value, 4);
  }
  return out;
}

// Reads a whole (proc) file; its size is not known beforehand.
bool read_whole_file(const fs::path& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t used = 0;
  out.resize(64 * 1024);
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      out.resize(used);
      return n == 0;
    }
    used += static_cast<std::size_t>(n);
  }
}

std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const auto field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

std::optional<std::uint64_t> find_in_table(const fs::path& table, bool v6, const WireEndpoint& local,
                                           const WireEndpoint& remote) {
  thread_local std::string text;
  if (!read_whole_file(table, text)) return std::nullopt;
  std::string_view rest(text);
  // The first line names the columns.
  const auto header_end = rest.find('\n');
  if (header_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(header_end + 1);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    next_field(line);
    const auto local_field = next_field(line);
    const auto remote_field = next_field(line);
    const auto row_local = parse_table_endpoint(local_field, v6);
    if (!row_local || *row_local != local) continue;
    const auto row_remote = parse_table_endpoint(remote_field, v6);
    if (!row_remote || *row_remote != remote) continue;
    for (int i = 0; i < 6; ++i) next_field(line);
    const auto inode = parse_decimal(next_field(line));
    if (inode && *inode != 0) return inode;
  }
  return std::nullopt;
}

// ---- netlink sock_diag ----

// One netlink socket per thread: no lock, and a reply can only be read by
// the thread that asked. Reopened after a failed exchange so that a stray
// reply never answers a later request.
class DiagSocket {
 public:
  DiagSocket() = default;
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() { reset(); }

  int fd() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    handler_present = false;
  }
  std::uint32_t next_seq() { return ++seq_; }

  // The kernel also answers ENOENT when it has no TCP diagnostics handler,
  // so ENOENT means "no such socket" only once a probe showed the handler.
  bool handler_present = false;

 private:
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

enum class Reply { socket, no_socket, done, failed };

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

constexpr std::size_t nl_align(std::size_t n) { return (n + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1}; }

// Sends one request and reads its reply. The kernel answers inside sendto,
// so the reply is already queued and the read never waits.
Reply exchange(DiagSocket& diag, std::uint8_t family, const inet_diag_sockid& id, bool dump, std::uint64_t& inode) {
  const int fd = diag.fd();
  if (fd < 0) return Reply::failed;
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  const std::uint32_t seq = diag.next_seq();
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // The probe selects no state, so the dump lists nothing and ends at once.
  request.body.idiag_states = dump ? 0u : ~0u;
  request.body.id = id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return Reply::failed;

  alignas(nlmsghdr) std::array<unsigned char, 8192> buffer;
  while (true) {
    ssize_t n = 0;
    do {
      n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Reply::failed;
    const auto size = static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) return Reply::failed;
      const unsigned char* payload = buffer.data() + at + NLMSG_HDRLEN;
      const std::size_t payload_size = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN);
      at += nl_align(header.nlmsg_len);
      if (header.nlmsg_seq != seq) continue;  // left over from an earlier request
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error;
        if (payload_size < sizeof error) return Reply::failed;
        std::memcpy(&error, payload, sizeof error);
        return error.error == -ENOENT ? Reply::no_socket : Reply::failed;
      }
      if (header.nlmsg_type == NLMSG_DONE) {
        // A dump that failed says so in the payload: a negative errno.
        int code = 0;
        if (payload_size >= sizeof code) std::memcpy(&code, payload, sizeof code);
        return code < 0 ? Reply::failed : Reply::done;
      }
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        inet_diag_msg message;
        if (payload_size < sizeof message) return Reply::failed;
        std::memcpy(&message, payload, sizeof message);
        // The exact lookup falls back to a listener bound to the local end;
        // that is not the connection asked for.
        if (!dump && (message.idiag_state == TCP_LISTEN || message.id.idiag_dport != id.idiag_dport)) {
          return Reply::no_socket;
        }
        inode = message.idiag_inode;
        return Reply::socket;
      }
    }
  }
}

inet_diag_sockid diag_id(const WireEndpoint& local, const WireEndpoint& remote, bool v4) {
  inet_diag_sockid id{};
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  const std::size_t offset = v4 ? 12 : 0;
  std::memcpy(id.idiag_src, local.address.data() + offset, local.address.size() - offset);
  std::memcpy(id.idiag_dst, remote.address.data() + offset, remote.address.size() - offset);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return id;
}

// One exact lookup; `unavailable` for anything but an answer.
DiagAnswer ask(DiagSocket& diag, std::uint8_t family, const inet_diag_sockid& id) {
  std::uint64_t inode = 0;
  switch (exchange(diag, family, id, false, inode)) {
    case Reply::socket:
      if (inode == 0) return {DiagAnswer::Kind::none, 0};
      return {DiagAnswer::Kind::found, inode};
    case Reply::no_socket:
      if (!diag.handler_present) {
        std::uint64_t unused = 0;
        if (exchange(diag, family, inet_diag_sockid{}, true, unused) != Reply::done) {
          diag.reset();
          return {};
        }
        diag.handler_present = true;
      }
      return {DiagAnswer::Kind::none, 0};
    case Reply::done:
    case Reply::failed:
      break;
  }
  diag.reset();
  return {};
}

std::optional<std::uint32_t> parse_pid(const char* name) {
  const auto v = parse_decimal(name);
  if (!v || *v == 0 || *v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// "socket:[12345]" -> 12345.
std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  return parse_decimal(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

void scan_fds(int proc_fd, const char* pid_name, std::uint32_t pid,
              std::unordered_map<std::uint64_t, std::uint32_t>& owners) {
  std::array<char, 64> fd_dir_name{};
  std::snprintf(fd_dir_name.data(), fd_dir_name.size(), "%s/fd", pid_name);
  const int fd_dir = ::openat(proc_fd, fd_dir_name.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return;  // ended, or not ours to read
  DIR* dir = ::fdopendir(fd_dir);
  if (dir == nullptr) {
    ::close(fd_dir);
    return;
  }
  std::array<char, 64> link{};
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(fd_dir, entry->d_name, link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) continue;  // closed meanwhile, or no socket
    const auto inode = socket_inode(std::string_view(link.data(), static_cast<std::size_t>(n)));
    if (!inode) continue;
    auto [it, inserted] = owners.emplace(*inode, pid);
    if (!inserted && pid < it->second) it->second = pid;
  }
  ::closedir(dir);
}

std::optional<std::string> read_link(const fs::path& path) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 64 * 1024) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool is_loopback_client(const ip::address& address) noexcept {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
}

std::optional<std::uint64_t> find_socket_inode(const fs::path& proc_root, const ip::tcp::endpoint& local,
                                               const ip::tcp::endpoint& remote) {
  const auto wire_local = to_wire(local);
  const auto wire_remote = to_wire(remote);
  // An IPv4 client's socket is in tcp, unless it is an IPv6 socket talking
  // to mapped addresses; a native IPv6 one can only be in tcp6.
  if (is_v4_mapped(wire_local) && is_v4_mapped(wire_remote)) {
    if (auto inode = find_in_table(proc_root / "net" / "tcp", false, wire_local, wire_remote)) return inode;
  }
  return find_in_table(proc_root / "net" / "tcp6", true, wire_local, wire_remote);
}

DiagAnswer query_socket_inode(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
  thread_local DiagSocket diag;
  const auto wire_local = to_wire(local);
  const auto wire_remote = to_wire(remote);
  if (is_v4_mapped(wire_local) && is_v4_mapped(wire_remote)) {
    // An IPv4 socket, or an IPv6 one talking to mapped addresses.
    const auto v4 = ask(diag, AF_INET, diag_id(wire_local, wire_remote, true));
    if (v4.kind != DiagAnswer::Kind::none) return v4;
  }
  return ask(diag, AF_INET6, diag_id(wire_local, wire_remote, false));
}

std::unordered_map<std::uint64_t, std::uint32_t> scan_socket_owners(const fs::path& proc_root) {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  const int proc_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return owners;
  DIR* dir = ::fdopendir(proc_fd);
  if (dir == nullptr) {
    ::close(proc_fd);
    return owners;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    scan_fds(proc_fd, entry->d_name, *pid, owners);
  }
  ::closedir(dir);
  return owners;
}

std::optional<ProcessIdentity> read_process_identity(const fs::path& proc_root, std::uint32_t pid) {
  const auto dir = proc_root / std::to_string(pid);
  ProcessIdentity identity;
  if (auto exe = read_link(dir / "exe")) {
    // An executable replaced on disk (an upgrade) shows as "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat st{};
    if (exe->ends_with(kDeleted) && ::lstat(exe->c_str(), &st) != 0) exe->resize(exe->size() - kDeleted.size());
    if (!exe->empty()) identity.executable = fs::path(*exe);
  }
  std::string name;
  if (identity.executable) {
    name = identity.executable->filename().native();
  } else {
    std::string comm;
    if (!read_whole_file(dir / "comm", comm)) return std::nullopt;  // gone
    name = comm.substr(0, comm.find('\n'));
  }
  if (utils::is_valid_utf8(name)) identity.name = std::move(name);
  return identity;
}

ProcessLookup::ProcessLookup(const Folders& folders) : ProcessLookup(folders, Options{}) {}

ProcessLookup::ProcessLookup(const Folders& folders, Options options)
    : folders_(folders), options_(std::move(options)) {}

std::optional<ProcessInfo> ProcessLookup::lookup(const ip::tcp::endpoint& client, const ip::tcp::endpoint& proxy_local) {
  if (!is_loopback_client(client.address())) return std::nullopt;
  std::optional<std::uint64_t> inode;
  bool from_netlink = false;
  if (options_.netlink) {
    const auto answer = query_socket_inode(client, proxy_local);
    from_netlink = answer.kind != DiagAnswer::Kind::unavailable;
    if (answer.kind == DiagAnswer::Kind::found) inode = answer.inode;
  }
  if (!from_netlink) inode = find_socket_inode(options_.proc_root, client, proxy_local);
  {
    std::lock_guard lock(mutex_);
    ++stats_.lookups;
    ++(from_netlink ? stats_.netlink_answers : stats_.proc_answers);
  }
  if (!inode) return std::nullopt;
  const auto pid = owner_of(*inode);
  if (!pid) return std::nullopt;
  return describe_process(*pid);
}

std::optional<std::uint32_t> ProcessLookup::known_owner(std::uint64_t inode,
                                                        std::chrono::steady_clock::time_point now) const {
  const auto it = owners_.find(inode);
  if (it == owners_.end() || now - it->second.seen >= options_.ttl) return std::nullopt;
  return it->second.pid;
}

void ProcessLookup::keep_sockets(const std::unordered_map<std::uint64_t, std::uint32_t>& sockets,
                                 std::chrono::steady_clock::time_point now) {
  for (const auto& [inode, pid] : sockets) owners_.insert_or_assign(inode, KnownSocket{pid, now});
  if (owners_.size() < prune_at_) return;
  std::erase_if(owners_, [&](const auto& entry) { return now - entry.second.seen >= options_.ttl; });
  prune_at_ = std::max(kPruneFloor, owners_.size() * 2);
}

std::optional<std::uint32_t> ProcessLookup::owner_of(std::uint64_t inode) {
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> recent;
  {
    std::lock_guard lock(mutex_);
    if (const auto pid = known_owner(inode, now())) {
      ++stats_.cache_hits;
      remember_owner(*pid);
      return pid;
    }
    generation = scan_generation_;
    recent = recent_owners_;
  }
  // A new socket of a program seen lately costs a read of that program's own
  // descriptors, not of every process on the machine.
  if (auto found = find_among(recent, inode)) {
    std::lock_guard lock(mutex_);
    ++stats_.recent_hits;
    return found;
  }
  std::lock_guard scan_lock(scan_mutex_);
  {
    // Another thread may have scanned while this one waited.
    std::lock_guard lock(mutex_);
    if (scan_generation_ != generation) {
      if (const auto pid = known_owner(inode, now())) {
        ++stats_.cache_hits;
        return pid;
      }
    }
  }
  auto owners = scan_socket_owners(options_.proc_root);
  std::lock_guard lock(mutex_);
  // A full scan sees every socket there is: what it lacks has closed.
  owners_.clear();
  keep_sockets(owners, now());
  ++scan_generation_;
  ++stats_.scans;
  if (auto it = owners.find(inode); it != owners.end()) {
    remember_owner(it->second);
    return it->second;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ProcessLookup::find_among(const std::vector<std::uint32_t>& pids, std::uint64_t inode) {
  if (pids.empty()) return std::nullopt;
  const int proc_fd = ::open(options_.proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return std::nullopt;
  std::optional<std::uint32_t> found;
  std::unordered_map<std::uint64_t, std::uint32_t> sockets;
  for (std::uint32_t pid : pids) {
    sockets.clear();
    scan_fds(proc_fd, std::to_string(pid).c_str(), pid, sockets);
    if (sockets.contains(inode)) {
      found = pid;
      break;
    }
  }
  ::close(proc_fd);
  if (found) {
    std::lock_guard lock(mutex_);
    // The program's other sockets are known now as well, those it opened
    // and has not connected to us yet among them.
    keep_sockets(sockets, now());
    remember_owner(*found);
  }
  return found;
}

// Called with mutex_ held.
void ProcessLookup::remember_owner(std::uint32_t pid) {
  constexpr std::size_t kRecentOwners = 4;
  std::erase(recent_owners_, pid);
  recent_owners_.insert(recent_owners_.begin(), pid);
  if (recent_owners_.size() > kRecentOwners) recent_owners_.resize(kRecentOwners);
}

std::optional<ProcessInfo> ProcessLookup::describe_process(std::uint32_t pid) {
  const auto make = [pid](const CachedProcess& p) {
    ProcessInfo info;
    info.command = p.identity->name;
    info.pid = pid;
    info.type = "IPv4/6";
    info.node = "TCP";
    info.name = p.identity->name;
    info.icon_path = p.icon_path;
    return info;
  };
  const auto at = now();
  {
    std::lock_guard lock(mutex_);
    if (auto it = processes_.find(pid); it != processes_.end() && at - it->second.at < options_.ttl) {
      return make(it->second);
    }
  }
  CachedProcess entry;
  entry.identity = read_process_identity(options_.proc_root, pid);
  if (!entry.identity) return std::nullopt;
  if (entry.identity->executable) {
    if (auto icon = icon_for_executable(*entry.identity->executable, folders_)) entry.icon_path = icon->string();
  }
  entry.at = at;
  auto info = make(entry);
  std::lock_guard lock(mutex_);
  std::erase_if(processes_, [&](const auto& kv) { return at - kv.second.at >= options_.ttl; });
  processes_.insert_or_assign(pid, std::move(entry));
  return info;
}

void ProcessLookup::clear_cache() {
  std::lock_guard lock(mutex_);
  owners_.clear();
  prune_at_ = kPruneFloor;
  recent_owners_.clear();
  processes_.clear();
}

ProcessLookup::Stats ProcessLookup::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace vantrel::platform
