#include "dns/dns_resolver.hpp"

#include <arpa/inet.h>
#include <ares.h>

#include <array>
#include <cstring>
#include <mutex>
#include <random>

#include "utils/log.hpp"
#include "utils/siphash.hpp"

namespace vantrel::dns {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::uint64_t random_key() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Decimal digits only, at most 65535; leading zeros allowed.
std::optional<std::uint16_t> parse_decimal_port(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint32_t> parse_scope(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
  // inet_pton wants a C string and is strict: four decimal parts, no leading
  // zeros. A NUL would end that string early and let "10.0.0.1\0junk" through.
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buffer[16] = {};
  std::memcpy(buffer, text.data(), text.size());
  in_addr raw{};
  if (::inet_pton(AF_INET, buffer, &raw) != 1) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &raw, bytes.size());
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buffer[46] = {};
  std::memcpy(buffer, text.data(), text.size());
  in6_addr raw{};
  if (::inet_pton(AF_INET6, buffer, &raw) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &raw, bytes.size());
  return asio::ip::address_v6(bytes);
}

// Public resolvers the library asks; never taken from the settings.
constexpr std::array<std::string_view, 4> kUpstreamServers = {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888",
                                                              "2001:4860:4860::8844"};

void init_cares_library() {
  static std::once_flag once;
  std::call_once(once, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

SeededHash::SeededHash() : k0_(random_key()), k1_(random_key()) {}

std::size_t SeededHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(utils::siphash(1, 3, k0_, k1_, text));
}

std::optional<asio::ip::address> parse_ip_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (auto v6 = parse_v6(text)) return asio::ip::address(*v6);
    return std::nullopt;
  }
  if (auto v4 = parse_v4(text)) return asio::ip::address(*v4);
  return std::nullopt;
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::optional<std::uint32_t> scope;
    if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
      scope = parse_scope(inside.substr(percent + 1));
      if (!scope) return std::nullopt;
      inside = inside.substr(0, percent);
    }
    auto v6 = parse_v6(inside);
    const auto port = parse_decimal_port(text.substr(close + 2));
    if (!v6 || !port) return std::nullopt;
    if (scope) v6->scope_id(*scope);
    return tcp::endpoint(asio::ip::address(*v6), *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto v4 = parse_v4(text.substr(0, colon));
  const auto port = parse_decimal_port(text.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return tcp::endpoint(asio::ip::address(*v4), *port);
}

std::optional<tcp::endpoint> parse_custom_server(std::string_view text) {
  if (auto socket = parse_socket_address(text)) return socket;
  if (auto address = parse_ip_address(text)) return tcp::endpoint(*address, DnsResolver::kDnsPort);
  return std::nullopt;
}

void DnsResolver::ChannelDeleter::operator()(ares_channeldata* channel) const noexcept { ::ares_destroy(channel); }

namespace {

// The channel with the fixed upstream set: the library's usual options, set
// explicitly so that neither resolv.conf nor RES_OPTIONS/LOCALDOMAIN change them.
ares_channeldata* make_channel() {
  static const auto log = utils::log::logger("vantrel_dns::resolver");
  init_cares_library();

  ares_options options{};
  int mask = 0;
  // Recursion desired, no EDNS0, no TCP-only, truncated answers retried over TCP.
  options.flags = 0;
  mask |= ARES_OPT_FLAGS;
  options.timeout = 5000;
  mask |= ARES_OPT_TIMEOUTMS;
  options.tries = 2;
  mask |= ARES_OPT_TRIES;
  options.ndots = 1;
  mask |= ARES_OPT_NDOTS;
  options.domains = nullptr;
  options.ndomains = 0;
  mask |= ARES_OPT_DOMAINS;
  // The hosts file first, then the name servers.
  char lookups[] = "fb";
  options.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  mask |= ARES_OPT_NOROTATE;
  // Keeps the system's name servers out: they are replaced below anyway, and
  // an empty file adds no sort list either.
  char resolv_conf[] = "/dev/null";
  options.resolvconf_path = resolv_conf;
  mask |= ARES_OPT_RESOLVCONF;

  ares_channel channel = nullptr;
  if (const int rc = ::ares_init_options(&channel, &options, mask); rc != ARES_SUCCESS) {
    VANTREL_LOG_ERROR(log, "c-ares channel not created: {}", ::ares_strerror(rc));
    return nullptr;
  }

  std::array<ares_addr_port_node, kUpstreamServers.size()> nodes{};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto address = parse_ip_address(kUpstreamServers[i]);
    auto& node = nodes[i];
    node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    node.udp_port = DnsResolver::kDnsPort;
    node.tcp_port = DnsResolver::kDnsPort;
    if (address->is_v4()) {
      node.family = AF_INET;
      const auto bytes = address->to_v4().to_bytes();
      std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
    } else {
      node.family = AF_INET6;
      const auto bytes = address->to_v6().to_bytes();
      std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
    }
  }
  if (const int rc = ::ares_set_servers_ports(channel, nodes.data()); rc != ARES_SUCCESS) {
    VANTREL_LOG_ERROR(log, "c-ares upstream servers not set: {}", ::ares_strerror(rc));
    ::ares_destroy(channel);
    return nullptr;
  }
  return channel;
}

}  // namespace

DnsResolver::DnsResolver(Channel channel, std::vector<tcp::endpoint> custom_servers, SharedHostTable hosts,
                         SharedHostTable learned, bool enable_dot)
    : channel_(std::move(channel)),
      custom_servers_(std::move(custom_servers)),
      hosts_(std::move(hosts)),
      learned_(std::move(learned)),
      enable_dot_(enable_dot) {}

DnsResolver DnsResolver::create(const std::vector<std::string>& custom_servers,
                                const std::map<std::string, std::string>& hosts, bool enable_dot) {
  static const auto log = utils::log::logger("vantrel_dns::resolver");

  auto host_table = std::make_shared<LockedTable<HostTable>>();
  host_table->map.reserve(hosts.size());
  for (const auto& [name, text] : hosts) {
    if (auto address = parse_ip_address(text)) host_table->map.emplace(name, *address);
  }

  std::vector<tcp::endpoint> servers;
  servers.reserve(custom_servers.size());
  for (const auto& text : custom_servers) {
    if (auto server = parse_custom_server(text)) servers.push_back(*server);
  }

  Channel channel(make_channel());

  VANTREL_LOG_DEBUG(log, "DNS resolver created: {} custom servers, {} hosts, DoT={}", servers.size(),
                    host_table->map.size(), enable_dot);

  auto learned = std::make_shared<LockedTable<HostTable>>();
  return DnsResolver(std::move(channel), std::move(servers), std::move(host_table), std::move(learned), enable_dot);
}

std::vector<tcp::endpoint> DnsResolver::upstream_servers() const {
  std::vector<tcp::endpoint> out;
  if (!channel_) return out;
  ares_addr_port_node* list = nullptr;
  if (::ares_get_servers_ports(channel_.get(), &list) != ARES_SUCCESS) return out;
  for (const ares_addr_port_node* node = list; node != nullptr; node = node->next) {
    if (node->family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &node->addr.addr4, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes), static_cast<std::uint16_t>(node->udp_port));
    } else if (node->family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &node->addr.addr6, bytes.size());
      out.emplace_back(asio::ip::address_v6(bytes), static_cast<std::uint16_t>(node->udp_port));
    }
  }
  ::ares_free_data(list);
  return out;
}

}  // namespace vantrel::dns
