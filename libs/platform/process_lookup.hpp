// Which local program opened a client connection: the kernel's socket
// diagnostics (or, where they are closed to us, its TCP tables under /proc)
// give the socket's inode, the process holding that inode among its open files
// gives the pid, and the pid's executable gives the name and icon.
//
// Everything here is synchronous and reads /proc: callers run it on the
// blocking pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/dirs.hpp"
#include "utils/json/record.hpp"

namespace vantrel::platform {

namespace json = utils::json;

// The local process that owns the client end of a connection. The fields are
// named after the columns of a socket listing; `user`, `fd`, `device` and
// `size_off` stay empty, `type` is "IPv4/6" and `node` "TCP".
struct ProcessInfo {
  std::string command;  // the executable's file name; empty when not UTF-8
  std::uint32_t pid = 0;
  std::string user;
  std::string fd;
  std::string type;
  std::string device;
  std::string size_off;
  std::string node;
  std::string name;  // same as `command`
  std::optional<std::string> icon_path;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};
constexpr auto describe(json::Tag<ProcessInfo>) {
  return json::record<ProcessInfo>(
      "ProcessInfo", json::required("command", &ProcessInfo::command), json::required("pid", &ProcessInfo::pid),
      json::required("user", &ProcessInfo::user), json::required("fd", &ProcessInfo::fd),
      json::required("type", &ProcessInfo::type), json::required("device", &ProcessInfo::device),
      json::required("size_off", &ProcessInfo::size_off), json::required("node", &ProcessInfo::node),
      json::required("name", &ProcessInfo::name), json::optional("icon_path", &ProcessInfo::icon_path));
}

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z: the only clients a local process can own.
bool is_loopback_client(const boost::asio::ip::address& address) noexcept;

// ---- /proc readers (the root is a parameter so tests can use a fake tree) ----

// The inode of the socket whose local address:port is `local` and whose remote
// address:port is `remote`, from <proc_root>/net/tcp and net/tcp6 (an IPv4
// endpoint also matches its ::ffff: form and the reverse). Rows with inode 0
// (time-wait, orphaned) are passed over.
std::optional<std::uint64_t> find_socket_inode(const std::filesystem::path& proc_root,
                                               const boost::asio::ip::tcp::endpoint& local,
                                               const boost::asio::ip::tcp::endpoint& remote);

// The same inode from one netlink sock_diag request: the kernel's exact lookup
// of the TCP socket whose local end is `local` and whose remote end is
// `remote`, in this process's network namespace. A socket without an inode
// (time-wait) counts as none. `unavailable` when netlink cannot be opened or
// refuses the request; the caller then reads the /proc tables instead.
struct DiagAnswer {
  enum class Kind { found, none, unavailable };
  Kind kind = Kind::unavailable;
  std::uint64_t inode = 0;  // set when found
  friend bool operator==(const DiagAnswer&, const DiagAnswer&) = default;
};
DiagAnswer query_socket_inode(const boost::asio::ip::tcp::endpoint& local,
                              const boost::asio::ip::tcp::endpoint& remote);

// Socket inode -> pid for every "socket:[N]" link under <proc_root>/<pid>/fd.
// Processes that end mid-scan and folders this user may not read are skipped.
// With several holders of one socket the lowest pid is kept.
std::unordered_map<std::uint64_t, std::uint32_t> scan_socket_owners(const std::filesystem::path& proc_root);

struct ProcessIdentity {
  // Target of <pid>/exe; nullopt when it cannot be read.
  std::optional<std::filesystem::path> executable;
  // The executable's file name, else the first line of <pid>/comm; empty when
  // neither reads or the name is not valid UTF-8.
  std::string name;
};
std::optional<ProcessIdentity> read_process_identity(const std::filesystem::path& proc_root, std::uint32_t pid);

// ---- the lookup --------------------------------------------------------------

// One per program; safe to call from several threads at once. Reading
// descriptors is the cost, so every socket seen while reading them (by a full
// scan or among a recent owner's own) is kept with its owner for `ttl` from
// when it was seen, and each pid's identity and icon likewise: a program that
// holds many connections usually has opened the next ones already when one of
// them is looked up. An inode the map lacks makes the recent owners' folders,
// then every process's, be read again.
class ProcessLookup {
 public:
  struct Options {
    std::filesystem::path proc_root = "/proc";
    std::chrono::steady_clock::duration ttl = std::chrono::seconds(5);
    // Ask netlink for the socket first; off, only the tables under
    // `proc_root` are read (a fake tree has to turn it off).
    bool netlink = true;
    // The clock the kept entries age by; the steady clock when empty (tests set it).
    std::function<std::chrono::steady_clock::time_point()> clock;
  };
  struct Stats {
    std::uint64_t lookups = 0;    // calls for a loopback client
    std::uint64_t cache_hits = 0; // inode found in the kept map, no scan
    std::uint64_t scans = 0;      // full fd scans
    std::uint64_t recent_hits = 0;  // found among the descriptors of a recent owner, no full scan
    std::uint64_t netlink_answers = 0;  // lookups whose socket netlink found or ruled out
    std::uint64_t proc_answers = 0;     // lookups that read the /proc tables instead
  };

  // `folders` gives the icon cache; it must outlive the lookup.
  explicit ProcessLookup(const Folders& folders);
  ProcessLookup(const Folders& folders, Options options);
  ProcessLookup(const ProcessLookup&) = delete;
  ProcessLookup& operator=(const ProcessLookup&) = delete;

  // The process owning the client's socket of the connection `client` ->
  // `proxy_local` (the proxy's end). None for a client that is not loopback
  // (without reading anything), and when no row or no holder is found.
  std::optional<ProcessInfo> lookup(const boost::asio::ip::tcp::endpoint& client,
                                    const boost::asio::ip::tcp::endpoint& proxy_local);

  // Forgets the kept map and identities (the next lookup scans).
  void clear_cache();
  Stats stats() const;

 private:
  struct CachedProcess {
    std::optional<ProcessIdentity> identity;
    std::optional<std::string> icon_path;
    std::chrono::steady_clock::time_point at;
  };

  struct KnownSocket {
    std::uint32_t pid = 0;
    std::chrono::steady_clock::time_point seen;
  };

  std::optional<std::uint32_t> owner_of(std::uint64_t inode);
  // Called with mutex_ held: the socket's owner when it was seen within `ttl`.
  std::optional<std::uint32_t> known_owner(std::uint64_t inode, std::chrono::steady_clock::time_point now) const;
  // Called with mutex_ held: keeps what a read of descriptors found, dropping
  // what has expired once the map has grown.
  void keep_sockets(const std::unordered_map<std::uint64_t, std::uint32_t>& sockets,
                    std::chrono::steady_clock::time_point now);
  std::optional<std::uint32_t> find_among(const std::vector<std::uint32_t>& pids, std::uint64_t inode);
  void remember_owner(std::uint32_t pid);
  std::optional<ProcessInfo> describe_process(std::uint32_t pid);
  std::chrono::steady_clock::time_point now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
  }

  const Folders& folders_;
  Options options_;

  mutable std::mutex mutex_;  // guards everything below
  std::unordered_map<std::uint64_t, KnownSocket> owners_;
  std::size_t prune_at_ = kPruneFloor;  // the map's size that makes keep_sockets drop expired entries
  static constexpr std::size_t kPruneFloor = 1024;
  std::uint64_t scan_generation_ = 0;
  // The latest owners found, newest first: a program that opened one
  // connection usually opens the next.
  std::vector<std::uint32_t> recent_owners_;
  std::unordered_map<std::uint32_t, CachedProcess> processes_;
  Stats stats_;

  std::mutex scan_mutex_;  // one scan at a time; the others wait and reuse it
};

}  // namespace vantrel::platform
