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

#include <boost/asio/ip/tcp.hpp>

#include "core/recorder/hook_records.hpp"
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
// The address of a socket's end. An IPv4-mapped IPv6 address keeps its IPv6 form.
SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint);

// A destination as a session records it: the host an engine named (a name as
// written, or an IP address, IPv6 without brackets) and the port when one was
// named. Engines report a destination as "host:port" text before it is
// connected and as a socket address once it is; both become this.
struct HostAddr {
  std::string host;
  std::optional<std::uint16_t> port;

  static HostAddr of(const SocketAddr& addr) { return HostAddr{addr.ip, addr.port}; }
  // The host, in brackets when it is an IPv6 address ("[::1]").
  std::string host_text() const;
  // "host:port", or the host alone; an IPv6 address in brackets.
  std::string to_string() const;
  friend bool operator==(const HostAddr&, const HostAddr&) = default;
};
// Reads "host:port", "[v6]:port", "[v6]", a bare IPv6 address or a bare host.
// A port that is not a decimal number up to 65535 is not kept (the text before
// its colon is the host); never fails.
HostAddr parse_host_addr(std::string_view text);

enum class ConnectionState : std::uint8_t { Active, Completed };
constexpr auto describe(json::Tag<ConnectionState>) {
  return json::unit_enum<ConnectionState>("ConnectionState", "Active", "Completed");
}
// The store's lower-case text: "active", "completed".
std::string_view stored_state_text(ConnectionState state);
// Exactly "active" or "completed"; anything else is none (the store then takes Active).
std::optional<ConnectionState> parse_stored_state(std::string_view text);

// "Connection entity representing a TCP connection".
struct Connection {
  std::string id;
  SocketAddr client_addr;
  std::optional<SocketAddr> server_addr;
  std::string protocol;
  ConnectionState state = ConnectionState::Active;
  // Milliseconds since the Unix epoch.
  std::int64_t created_at = 0;
  std::optional<std::int64_t> closed_at;
  std::optional<ProcessInfo> client_process_info;
  std::optional<CloseReason> close_reason;
  std::optional<std::string> close_reason_message;
  friend bool operator==(const Connection&, const Connection&) = default;
};
constexpr auto describe(json::Tag<Connection>) {
  using C = Connection;
  return json::record<C>("Connection", json::required("id", &C::id), json::required("client_addr", &C::client_addr),
                         json::optional("server_addr", &C::server_addr), json::required("protocol", &C::protocol),
                         json::required("state", &C::state), json::required("created_at", &C::created_at),
                         json::optional("closed_at", &C::closed_at),
                         json::optional("client_process_info", &C::client_process_info),
                         json::optional("close_reason", &C::close_reason),
                         json::optional("close_reason_message", &C::close_reason_message));
}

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

struct ConnectionListResponse {
  std::vector<Connection> connections;
  // Connections that passed the filter, before offset and limit.
  std::uint64_t total = 0;
  friend bool operator==(const ConnectionListResponse&, const ConnectionListResponse&) = default;
};
constexpr auto describe(json::Tag<ConnectionListResponse>) {
  using L = ConnectionListResponse;
  return json::record<L>("ConnectionListResponse", json::required("connections", &L::connections),
                         json::required("total", &L::total));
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

// Keeps the stored connections (in store order) that match every present filter
// field, counts them, then skips `offset` and keeps at most `limit`.
ConnectionListResponse list_connections(std::span<const Connection> stored, const ConnectionFilter& filter);
// One pass: the total, the Active and Completed ones, and the count per protocol label.
ConnectionStats count_connections(std::span<const Connection> stored);

std::string serialize_connection_list(const ConnectionListResponse& list);
std::string serialize_connection_stats(const ConnectionStats& stats);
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

// So does a recorded destination.
template <>
struct Codec<core::HostAddr> {
  static Status read(const Value& v, core::HostAddr& out, ReadCtx c);
  static void write(Writer& w, const core::HostAddr& a);
};

}  // namespace vantrel::utils::json
