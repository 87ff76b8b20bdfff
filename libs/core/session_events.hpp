// The live session events: what the proxy core tells the user interface, step by
// step, about each client connection and each exchange on it. The session hooks
// build one per reported step and publish it; the command layer writes each as
// one JSON text, {"type":"<variant>","data":{...}}. Events go out only; nothing
// reads them back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/connection_records.hpp"
#include "core/recorder/hook_records.hpp"
#include "metrics/timing.hpp"
#include "rules/matched_rule.hpp"

namespace vantrel::core {

// Wall-clock Unix milliseconds of every event timestamp: truncated, 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept;
std::uint64_t current_timestamp_ms() noexcept;

namespace session_event {

struct ConnectionAccepted {
  std::string connection_id;
  std::string client_addr;
  std::string protocol;
  std::string proxy_protocol;
  std::uint64_t timestamp = 0;
  std::optional<ProcessInfo> client_process_info;
};
constexpr auto describe(json::Tag<ConnectionAccepted>) {
  using E = ConnectionAccepted;
  return json::record<E>("ConnectionAccepted", json::required("connection_id", &E::connection_id),
                         json::required("client_addr", &E::client_addr), json::required("protocol", &E::protocol),
                         json::required("proxy_protocol", &E::proxy_protocol),
                         json::required("timestamp", &E::timestamp),
                         json::optional("client_process_info", &E::client_process_info));
}

struct ConnectionClosed {
  std::string connection_id;
  CloseReason reason;
  // close_reason_message(reason)
  std::string reason_message;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<ConnectionClosed>) {
  using E = ConnectionClosed;
  return json::record<E>("ConnectionClosed", json::required("connection_id", &E::connection_id),
                         json::required("reason", &E::reason), json::required("reason_message", &E::reason_message),
                         json::required("timestamp", &E::timestamp));
}

struct SessionStarted {
  std::string session_id;
  std::string connection_id;
  std::string protocol;
  std::uint64_t timestamp = 0;
  std::string server_addr;
  // The CONNECT session a request inside a tunnel belongs to.
  std::optional<std::string> parent_session_id;
  std::optional<std::uint32_t> stream_id;
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<std::string> process_icon_path;
};
constexpr auto describe(json::Tag<SessionStarted>) {
  using E = SessionStarted;
  return json::record<E>("SessionStarted", json::required("session_id", &E::session_id),
                         json::required("connection_id", &E::connection_id), json::required("protocol", &E::protocol),
                         json::required("timestamp", &E::timestamp), json::required("server_addr", &E::server_addr),
                         json::optional("parent_session_id", &E::parent_session_id),
                         json::optional("stream_id", &E::stream_id), json::optional("method", &E::method),
                         json::optional("url", &E::url), json::optional("process_icon_path", &E::process_icon_path));
}

// A part of a finished session that its live event shares with the session's
// snapshot instead of copying it out; null when the session has none.
template <class T>
using SharedPart = std::shared_ptr<const T>;

// A part of its own, for an event made without a snapshot.
template <class T>
SharedPart<std::remove_cvref_t<T>> share(T&& part) {
  return std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(part));
}

// The JSON of a shared part is that of the part itself, null when there is none.
template <class T>
struct SharedPartCodec {
  static json::Status read(const json::Value& v, SharedPart<T>& out, json::ReadCtx c) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto s = json::Codec<T>::read(v, inner, c); !s) return s;
    out = std::make_shared<const T>(std::move(inner));
    return {};
  }
  static void write(json::Writer& w, const SharedPart<T>& v) {
    if (v) {
      json::Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// The whole aggregated session, the same data that storage receives. The
// request and response (heads and bodies) and the other records are the
// snapshot's own.
struct SessionCompleted {
  std::string session_id;
  std::string connection_id;
  std::string protocol;
  std::optional<std::string> domain;
  std::string method;
  std::string url;
  std::uint16_t status_code = 0;
  std::optional<std::string> status_message;
  // Simplified timing, kept for older readers.
  metrics::Timing timing;
  SharedPart<metrics::StageTiming> timing_detail;
  bool error = false;
  std::optional<std::string> error_msg;
  SharedPart<TlsInfo> tls;
  SharedPart<ProxyInfo> proxy;
  SharedPart<RequestInfo> request;
  SharedPart<ResponseInfo> response;
  SharedPart<DnsResult> dns;
  std::uint64_t timestamp = 0;
  // Written as their "host:port" texts.
  SharedPart<HostAddr> server_addr;
  SharedPart<HostAddr> downstream_proxy_addr;
  std::optional<std::string> user_agent;
  std::optional<std::string> client_ip;
  std::optional<std::string> client_port;
  std::optional<std::string> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> process_icon_path;
  std::optional<std::string> parent_session_id;
  std::optional<std::uint32_t> stream_id;
  std::optional<std::string> resource_type;
  std::vector<rules::MatchedRule> matched_rules;
};
constexpr auto describe(json::Tag<SessionCompleted>) {
  using E = SessionCompleted;
  return json::record<E>(
      "SessionCompleted", json::required("session_id", &E::session_id),
      json::required("connection_id", &E::connection_id), json::required("protocol", &E::protocol),
      json::optional("domain", &E::domain), json::required("method", &E::method), json::required("url", &E::url),
      json::required("status_code", &E::status_code), json::optional("status_message", &E::status_message),
      json::required("timing", &E::timing), json::optional<SharedPartCodec<metrics::StageTiming>>("timing_detail", &E::timing_detail),
      json::required("error", &E::error), json::optional("error_msg", &E::error_msg), json::optional<SharedPartCodec<TlsInfo>>("tls", &E::tls),
      json::optional<SharedPartCodec<ProxyInfo>>("proxy", &E::proxy), json::optional<SharedPartCodec<RequestInfo>>("request", &E::request),
      json::optional<SharedPartCodec<ResponseInfo>>("response", &E::response), json::optional<SharedPartCodec<DnsResult>>("dns", &E::dns),
      json::required("timestamp", &E::timestamp), json::optional<SharedPartCodec<HostAddr>>("server_addr", &E::server_addr),
      json::optional<SharedPartCodec<HostAddr>>("downstream_proxy_addr", &E::downstream_proxy_addr), json::optional("user_agent", &E::user_agent),
      json::optional("client_ip", &E::client_ip), json::optional("client_port", &E::client_port),
      json::optional("process_id", &E::process_id), json::optional("process_name", &E::process_name),
      json::optional("process_icon_path", &E::process_icon_path),
      json::optional("parent_session_id", &E::parent_session_id), json::optional("stream_id", &E::stream_id),
      json::optional("resource_type", &E::resource_type), json::required("matched_rules", &E::matched_rules));
}

struct TcpConnected {
  std::string session_id;
  std::uint64_t connect_duration_ms = 0;
  std::uint64_t dns_ms = 0;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<TcpConnected>) {
  using E = TcpConnected;
  return json::record<E>("TcpConnected", json::required("session_id", &E::session_id),
                         json::required("connect_duration_ms", &E::connect_duration_ms),
                         json::required("dns_ms", &E::dns_ms), json::required("timestamp", &E::timestamp));
}

struct TlsHandshakeComplete {
  std::string connection_id;
  // The session the reporting engine attributes the handshake to.
  std::string session_connect_id;
  TlsInfo tls;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<TlsHandshakeComplete>) {
  using E = TlsHandshakeComplete;
  return json::record<E>("TlsHandshakeComplete", json::required("connection_id", &E::connection_id),
                         json::required("session_connect_id", &E::session_connect_id),
                         json::required("tls", &E::tls), json::required("timestamp", &E::timestamp));
}

struct TlsHandshakeFailed {
  std::string session_id;
  std::string error;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<TlsHandshakeFailed>) {
  using E = TlsHandshakeFailed;
  return json::record<E>("TlsHandshakeFailed", json::required("session_id", &E::session_id),
                         json::required("error", &E::error), json::required("timestamp", &E::timestamp));
}

struct ProxySelected {
  std::string session_id;
  ProxyInfo proxy;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<ProxySelected>) {
  using E = ProxySelected;
  return json::record<E>("ProxySelected", json::required("session_id", &E::session_id),
                         json::required("proxy", &E::proxy), json::required("timestamp", &E::timestamp));
}

struct DnsResolved {
  std::string session_id;
  DnsResult result;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<DnsResolved>) {
  using E = DnsResolved;
  return json::record<E>("DnsResolved", json::required("session_id", &E::session_id),
                         json::required("result", &E::result), json::required("timestamp", &E::timestamp));
}

struct RequestReceived {
  std::string session_id;
  RequestInfo request;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<RequestReceived>) {
  using E = RequestReceived;
  return json::record<E>("RequestReceived", json::required("session_id", &E::session_id),
                         json::required("request", &E::request), json::required("timestamp", &E::timestamp));
}

struct ResponseReceived {
  std::string session_id;
  ResponseInfo response;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<ResponseReceived>) {
  using E = ResponseReceived;
  return json::record<E>("ResponseReceived", json::required("session_id", &E::session_id),
                         json::required("response", &E::response), json::required("timestamp", &E::timestamp));
}

// Byte counts of a relay that has ended (a tunnel passed through, for instance).
struct DataTransferred {
  std::string session_id;
  std::uint64_t bytes_sent = 0;      // client toward server
  std::uint64_t bytes_received = 0;  // server back to client
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<DataTransferred>) {
  using E = DataTransferred;
  return json::record<E>("DataTransferred", json::required("session_id", &E::session_id),
                         json::required("bytes_sent", &E::bytes_sent),
                         json::required("bytes_received", &E::bytes_received),
                         json::required("timestamp", &E::timestamp));
}

struct ServerConnected {
  std::string session_id;
  // Both written in their text form, "1.2.3.4:443" or "[::1]:443".
  SocketAddr server_addr;
  // Absent on a direct connection.
  std::optional<SocketAddr> downstream_proxy_addr;
  std::uint64_t timestamp = 0;
};
constexpr auto describe(json::Tag<ServerConnected>) {
  using E = ServerConnected;
  return json::record<E>("ServerConnected", json::required("session_id", &E::session_id),
                         json::required("server_addr", &E::server_addr),
                         json::optional("downstream_proxy_addr", &E::downstream_proxy_addr),
                         json::required("timestamp", &E::timestamp));
}

}  // namespace session_event

struct SessionEvent
    : std::variant<session_event::ConnectionAccepted, session_event::ConnectionClosed, session_event::SessionStarted,
                   session_event::SessionCompleted, session_event::TcpConnected, session_event::TlsHandshakeComplete,
                   session_event::TlsHandshakeFailed, session_event::ProxySelected, session_event::DnsResolved,
                   session_event::RequestReceived, session_event::ResponseReceived, session_event::DataTransferred,
                   session_event::ServerConnected> {
  using variant::variant;
};

// Adjacently tagged: {"type": name, "data": payload}.
constexpr auto describe(json::Tag<SessionEvent>) {
  return json::adjacent_union<SessionEvent>(
      "SessionEvent", "type", "data", "ConnectionAccepted", "ConnectionClosed", "SessionStarted", "SessionCompleted",
      "TcpConnected", "TlsHandshakeComplete", "TlsHandshakeFailed", "ProxySelected", "DnsResolved", "RequestReceived",
      "ResponseReceived", "DataTransferred", "ServerConnected");
}

// The variant's name, the "type" of the written event ("ConnectionAccepted", ...).
std::string_view session_event_type(const SessionEvent& event) noexcept;

// Appends the event's compact JSON to `out` (a buffer the caller reuses).
void append_session_event_json(std::string& out, const SessionEvent& event);

}  // namespace vantrel::core
