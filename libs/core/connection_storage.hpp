// The connection records: one accepted client connection as the connection
// store keeps it and the user interface lists it, its state with the stored
// texts, the list query with its answer, the connection counts, and the display
// names of the protocol detected on a new connection. Also the filtering and
// counting that the connection commands apply to the stored list.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace vantrel::core {

namespace json = utils::json;

// An IP address with a port. `ip` is the address in its standard notation
// (dotted decimal, or IPv6 text without brackets); the text form puts an IPv6
// address in brackets: "127.0.0.1:8080", "[::1]:8080".
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;

  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};
// Reads "a.b.c.d:port" or "[v6]:port"; the address comes back in its canonical
// text. Fails with "invalid socket address syntax".
std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text);

enum class ConnectionState : std::uint8_t { Active, Completed };
constexpr auto describe(json::Tag<ConnectionState>) {
  return json::unit_enum<ConnectionState>("ConnectionState", "Active", "Completed");
}
// The store's lower-case text: "active", "completed".
std::string_view stored_state_text(ConnectionState state);
// Exactly "active" or "completed"; anything else is none (the store then takes Active).
std::optional<ConnectionState> parse_stored_state(std::string_view text);

struct ConnectionFilter {
  std::optional<std::string> state;
  std::optional<std::string> protocol;
  std::optional<std::string> client_addr;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  friend bool operator==(const ConnectionFilter&, const ConnectionFilter&) = default;
};
constexpr auto describe(json::Tag<ConnectionFilter>) {
  using F = ConnectionFilter;
  using Usize = json::OptionalCodec<json::UsizeCodec, std::uint64_t>;
  return json::record<F>("ConnectionFilter", json::optional("state", &F::state),
                         json::optional("protocol", &F::protocol), json::optional("client_addr", &F::client_addr),
                         json::optional<Usize>("limit", &F::limit), json::optional<Usize>("offset", &F::offset));
}

struct ConnectionStats {
  std::uint64_t total = 0;
  std::uint64_t active = 0;
  std::uint64_t completed = 0;
  std::map<std::string, std::uint64_t> by_protocol;
  friend bool operator==(const ConnectionStats&, const ConnectionStats&) = default;
};
constexpr auto describe(json::Tag<ConnectionStats>) {
  using S = ConnectionStats;
  return json::record<S>("ConnectionStats", json::required("total", &S::total), json::required("active", &S::active),
                         json::required("completed", &S::completed), json::required("by_protocol", &S::by_protocol));
}

// What the protocol detection finds in the first bytes of a new connection.
enum class DetectedProtocol : std::uint8_t { Http1, Tls, Socks5, Unknown };
// "HTTP/1.1", "TLS", "SOCKS5", "Unknown".
std::string_view display_name(DetectedProtocol protocol);

std::expected<ConnectionFilter, std::string> read_connection_filter(const json::Value& value);

// "ConnectionFilter { state: None, protocol: Some(\"https\"), ... }", for log lines.
std::string debug_text(const ConnectionFilter& filter);

}  // namespace vantrel::core

namespace vantrel::utils::json {

// A socket address travels as its text form.
template <>
struct Codec<core::SocketAddr> {
  static Status read(const Value& v, core::SocketAddr& out, ReadCtx c);
  static void write(Writer& w, const core::SocketAddr& a);
};

}  // namespace vantrel::utils::json
