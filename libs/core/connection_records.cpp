#include "core/connection_records.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "utils/debug_format.hpp"
#include "utils/text.hpp"

namespace vantrel::core {

namespace {

constexpr std::string_view kBadSocketAddr = "invalid socket address syntax";

// Decimal digits only, no sign, within u16.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// RFC 5952 text: lower-case groups without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) as "::", and the dotted
// form only for IPv4-mapped addresses. glibc's inet_ntop also writes the
// deprecated IPv4-compatible form, so "::2" would come back as "::0.0.0.2".
std::string ipv6_text(const unsigned char (&bytes)[16]) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  const bool mapped = std::all_of(groups, groups + 5, [](std::uint16_t g) { return g == 0; }) && groups[5] == 0xFFFF;
  const int hex_groups = mapped ? 6 : 8;
  int best_start = -1;
  int best_len = 1;
  for (int i = 0; i < hex_groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < hex_groups && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < hex_groups; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  if (mapped) {
    if (out.back() != ':') out.push_back(':');
    out += fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  return out;
}

// Dotted decimal, as inet_ntop writes it, without its trip through printf:
// every session's client address is read back this way.
std::string ipv4_text(const unsigned char* bytes) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    const unsigned v = bytes[i];
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
  return out;
}

// The canonical text of an address of `family`, or none when `text` is not one.
std::optional<std::string> canonical_ip(int family, std::string_view text) {
  // inet_pton needs a terminated string; addresses are short.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char input[INET6_ADDRSTRLEN] = {};
  text.copy(input, text.size());
  unsigned char bytes[16];
  if (inet_pton(family, input, bytes) != 1) return std::nullopt;
  if (family == AF_INET6) return ipv6_text(bytes);
  return ipv4_text(bytes);
}

}  // namespace

std::string SocketAddr::to_string() const {
  std::string out;
  const bool v6 = ip.find(':') != std::string::npos;
  if (v6) out.push_back('[');
  out += ip;
  if (v6) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

std::string HostAddr::host_text() const {
  if (host.find(':') == std::string::npos) return host;
  std::string out;
  out.reserve(host.size() + 2);
  out.push_back('[');
  out += host;
  out.push_back(']');
  return out;
}

std::string HostAddr::to_string() const {
  std::string out = host_text();
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

HostAddr parse_host_addr(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close != std::string_view::npos) {
      HostAddr addr{std::string(text.substr(1, close - 1)), std::nullopt};
      const std::string_view rest = text.substr(close + 1);
      if (rest.starts_with(':')) addr.port = parse_port(rest.substr(1));
      return addr;
    }
  }
  const auto colon = text.rfind(':');
  // No port, or an IPv6 address written without brackets.
  if (colon == std::string_view::npos || text.find(':') != colon) return HostAddr{std::string(text), std::nullopt};
  return HostAddr{std::string(text.substr(0, colon)), parse_port(text.substr(colon + 1))};
}

SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return SocketAddr{ipv4_text(address.to_v4().to_bytes().data()), endpoint.port()};
  return SocketAddr{address.to_string(), endpoint.port()};
}

std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  const auto bad = [] { return std::unexpected(std::string(kBadSocketAddr)); };
  std::optional<std::string> ip;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    ip = canonical_ip(AF_INET6, text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    ip = canonical_ip(AF_INET, text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!ip || !port) return bad();
  return SocketAddr{std::move(*ip), *port};
}

std::string_view stored_state_text(ConnectionState state) {
  return state == ConnectionState::Active ? "active" : "completed";
}

std::optional<ConnectionState> parse_stored_state(std::string_view text) {
  if (text == "active") return ConnectionState::Active;
  if (text == "completed") return ConnectionState::Completed;
  return std::nullopt;
}

std::string_view display_name(DetectedProtocol protocol) {
  switch (protocol) {
    case DetectedProtocol::Http1: return "HTTP/1.1";
    case DetectedProtocol::Tls: return "TLS";
    case DetectedProtocol::Socks5: return "SOCKS5";
    case DetectedProtocol::Unknown: break;
  }
  return "Unknown";
}

namespace {

bool matches(const Connection& c, const ConnectionFilter& f) {
  // The state filter compares the stored text, so the capitalised wire forms match nothing.
  if (f.state && *f.state != stored_state_text(c.state)) return false;
  if (f.protocol && !utils::eq_ignore_ascii_case(*f.protocol, c.protocol)) return false;
  if (f.client_addr && c.client_addr.to_string().find(*f.client_addr) == std::string::npos) return false;
  return true;
}

}  // namespace

ConnectionListResponse list_connections(std::span<const Connection> stored, const ConnectionFilter& filter) {
  ConnectionListResponse out;
  std::uint64_t skip = filter.offset.value_or(0);
  for (const auto& c : stored) {
    if (!matches(c, filter)) continue;
    ++out.total;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (filter.limit && out.connections.size() >= *filter.limit) continue;
    out.connections.push_back(c);
  }
  return out;
}

ConnectionStats count_connections(std::span<const Connection> stored) {
  ConnectionStats stats;
  for (const auto& c : stored) {
    ++stats.total;
    if (c.state == ConnectionState::Active) {
      ++stats.active;
    } else {
      ++stats.completed;
    }
    ++stats.by_protocol[c.protocol];
  }
  return stats;
}

std::string serialize_connection_list(const ConnectionListResponse& list) { return json::to_json(list); }
std::string serialize_connection_stats(const ConnectionStats& stats) { return json::to_json(stats); }

std::expected<ConnectionFilter, std::string> read_connection_filter(const json::Value& value) {
  return json::from_value<ConnectionFilter>(value);
}

std::string debug_text(const ConnectionFilter& f) {
  std::string out;
  utils::debug::Formatter fmt(out);
  fmt.debug_struct("ConnectionFilter")
      .field("state", f.state)
      .field("protocol", f.protocol)
      .field("client_addr", f.client_addr)
      .field("limit", f.limit)
      .field("offset", f.offset)
      .finish();
  return out;
}

}  // namespace vantrel::core

namespace vantrel::utils::json {

Status Codec<core::SocketAddr>::read(const Value& v, core::SocketAddr& out, ReadCtx) {
  if (!v.is_string()) return error(invalid_type(v, "socket address"));
  auto parsed = core::parse_socket_addr(v.get_ref<const std::string&>());
  if (!parsed) return error(std::move(parsed.error()));
  out = std::move(*parsed);
  return {};
}

void Codec<core::SocketAddr>::write(Writer& w, const core::SocketAddr& a) { w.string(a.to_string()); }

Status Codec<core::HostAddr>::read(const Value& v, core::HostAddr& out, ReadCtx) {
  if (!v.is_string()) return error(invalid_type(v, "host address"));
  out = core::parse_host_addr(v.get_ref<const std::string&>());
  return {};
}

void Codec<core::HostAddr>::write(Writer& w, const core::HostAddr& a) { w.string(a.to_string()); }

}  // namespace vantrel::utils::json
