// The proxy's own DNS resolver object, built from the user's DNS settings: the
// custom servers that parsed, a hosts table of the entries whose address
// parsed, a second table filled at run time, the DNS-over-TLS flag, and a
// c-ares channel aimed at a fixed set of public upstream servers. The
// operating system's list of name servers is never read.
//
// The proxy manager holds it and the resolver settings command replaces it,
// but destination lookups do not go through it: a destination name is looked
// up in the connection's DNS configurations and then by the system's resolver
// (the `Resolver` of the services object). Asking the fixed public servers
// instead would miss the names only the local network's own name servers
// know (a VPN's, an office's, a container network's), which a debugging proxy
// in front of such services must reach.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "utils/async_rwlock.hpp"

struct ares_channeldata;

namespace vantrel::dns {

// A hash keyed with random bits of its own (SipHash-1-3), so names chosen by
// outsiders cannot be made to collide.
class SeededHash {
 public:
  using is_transparent = void;  // lookups by string_view, no copy
  // Fresh random keys.
  SeededHash();
  std::size_t operator()(std::string_view text) const noexcept;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

struct SeededEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Host name (as the user wrote it) to address.
using HostTable = std::unordered_map<std::string, boost::asio::ip::address, SeededHash, SeededEqual>;

// A table and the lock that guards it, shared by everyone holding the handle.
template <class Map>
struct LockedTable {
  utils::AsyncRwLock lock;
  Map map;
};
using SharedHostTable = std::shared_ptr<LockedTable<HostTable>>;

// An IPv4 address with ":port", or a bracketed IPv6 address (an optional
// numeric "%scope" inside the brackets) with ":port"; the port is 0..65535 in
// decimal. Nothing else: no names, no spaces.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
// A plain IPv4 or IPv6 address, no brackets, no port, no spaces.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);
// A custom server text: a socket address, or a bare address with port 53.
std::optional<boost::asio::ip::tcp::endpoint> parse_custom_server(std::string_view text);

class DnsResolver {
 public:
  static constexpr std::uint16_t kDnsPort = 53;

  // Never fails: texts that do not parse are dropped without a message. Only
  // builds, never waits, so it may be called from a coroutine directly.
  static DnsResolver create(const std::vector<std::string>& custom_servers,
                            const std::map<std::string, std::string>& hosts, bool enable_dot);

  DnsResolver(DnsResolver&&) noexcept = default;
  DnsResolver& operator=(DnsResolver&&) noexcept = default;
  ~DnsResolver() = default;

  const std::vector<boost::asio::ip::tcp::endpoint>& custom_servers() const noexcept { return custom_servers_; }
  const SharedHostTable& hosts() const noexcept { return hosts_; }
  // Empty at construction; what run-time lookups learn goes here.
  const SharedHostTable& learned() const noexcept { return learned_; }
  bool enable_dot() const noexcept { return enable_dot_; }

  // The c-ares channel; null only when c-ares could not create one (out of
  // memory), which leaves the rest of the resolver usable.
  ares_channeldata* channel() const noexcept { return channel_.get(); }
  // The channel's upstream servers, read back from c-ares (port 53 for both
  // UDP and TCP each).
  std::vector<boost::asio::ip::tcp::endpoint> upstream_servers() const;

 private:
  struct ChannelDeleter {
    void operator()(ares_channeldata* channel) const noexcept;
  };
  using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

  DnsResolver(Channel channel, std::vector<boost::asio::ip::tcp::endpoint> custom_servers, SharedHostTable hosts,
              SharedHostTable learned, bool enable_dot);

  Channel channel_;
  std::vector<boost::asio::ip::tcp::endpoint> custom_servers_;
  SharedHostTable hosts_;
  SharedHostTable learned_;
  bool enable_dot_ = false;
};

}  // namespace vantrel::dns
