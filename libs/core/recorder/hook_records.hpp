// The records in which the engines report what a session exchanged: request and
// response, TLS handshakes, the DNS answer, the downstream proxy, why a client
// connection ended and the client's process. They travel unchanged into the
// session events, the aggregated session and storage, so each has one JSON form
// here (every key written, absent values as null). Also the two helpers that
// fill record fields: `body_type_from_headers` and `body_storage_label`.
// Last, the two records an engine opens and closes a session with
// (`SessionStartInfo`, `SessionCompleteInfo`); they only cross the hooks and
// have no JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dns/dns_result.hpp"
#include "platform/process_lookup.hpp"
#include "utils/header_map.hpp"
#include "utils/json/header_map_codec.hpp"
#include "utils/json/record.hpp"

namespace vantrel::core {

namespace json = utils::json;

// Header fields of a reported message, in the order the engine handed them over.
using utils::HeaderMap;

// Body bytes, written as an array of numbers 0..255.
struct BodyBytesCodec {
  static json::Status read(const json::Value& v, std::vector<std::uint8_t>& out, json::ReadCtx c);
  static void write(json::Writer& w, const std::vector<std::uint8_t>& bytes);
};
using OptionalBodyCodec = json::OptionalCodec<BodyBytesCodec, std::vector<std::uint8_t>>;

// The local process that owns the client end of a connection.
using platform::ProcessInfo;

// One side of a TLS connection.
struct TlsConnectionInfo {
  std::optional<std::string> version;
  std::optional<std::string> cipher;
  std::optional<std::string> alpn;
  std::vector<std::string> peer_certificates;

  friend bool operator==(const TlsConnectionInfo&, const TlsConnectionInfo&) = default;
};
constexpr auto describe(json::Tag<TlsConnectionInfo>) {
  return json::record<TlsConnectionInfo>(
      "TlsConnectionInfo", json::optional("version", &TlsConnectionInfo::version),
      json::optional("cipher", &TlsConnectionInfo::cipher), json::optional("alpn", &TlsConnectionInfo::alpn),
      json::defaulted("peer_certificates", &TlsConnectionInfo::peer_certificates));
}

struct TlsInfo {
  std::optional<std::string> sni;
  std::optional<std::string> alpn;
  // Client handshake plus the destination handshake when one was made.
  std::uint64_t handshake_duration_ms = 0;
  std::optional<std::uint64_t> handshake_started_at_ms;
  std::optional<std::uint64_t> handshake_completed_at_ms;
  // The destination handshake alone; 0 when none was made.
  std::uint64_t handshake_without_mitm_duration_ms = 0;
  std::optional<TlsConnectionInfo> client;
  std::optional<TlsConnectionInfo> server;

  friend bool operator==(const TlsInfo&, const TlsInfo&) = default;
};
constexpr auto describe(json::Tag<TlsInfo>) {
  return json::record<TlsInfo>(
      "TlsInfo", json::optional("sni", &TlsInfo::sni), json::optional("alpn", &TlsInfo::alpn),
      json::required("handshake_duration_ms", &TlsInfo::handshake_duration_ms),
      json::optional("handshake_started_at_ms", &TlsInfo::handshake_started_at_ms),
      json::optional("handshake_completed_at_ms", &TlsInfo::handshake_completed_at_ms),
      json::required("handshake_without_mitm_duration_ms", &TlsInfo::handshake_without_mitm_duration_ms),
      json::optional("client", &TlsInfo::client), json::optional("server", &TlsInfo::server));
}

// The session's DNS record is the one the connector reports.
using dns::DnsResult;
using dns::DnsSource;

// The downstream proxy a connection was chained through. Credentials never
// appear: `auth` only says "basic" when there are some.
struct ProxyInfo {
  std::string proxy_type;  // "Http", "Https" or "Socks5"
  std::string address;     // "host:port"
  std::optional<std::string> auth;
  std::optional<std::string> config_name;
  std::optional<std::string> config_id;
  bool insecure = false;

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};
constexpr auto describe(json::Tag<ProxyInfo>) {
  return json::record<ProxyInfo>("ProxyInfo", json::required("proxy_type", &ProxyInfo::proxy_type),
                                 json::required("address", &ProxyInfo::address),
                                 json::optional("auth", &ProxyInfo::auth),
                                 json::optional("config_name", &ProxyInfo::config_name),
                                 json::optional("config_id", &ProxyInfo::config_id),
                                 json::defaulted("insecure", &ProxyInfo::insecure, false));
}

enum class SslInterceptReason : std::uint8_t { RootCaNotInstalled, RootCaNotTrusted, DomainNotEnabled, Unknown };
constexpr auto describe(json::Tag<SslInterceptReason>) {
  return json::unit_enum<SslInterceptReason>("SslInterceptReason", "root_ca_not_installed", "root_ca_not_trusted",
                                             "domain_not_enabled", "unknown");
}

enum class SslClientScope : std::uint8_t { Local, Lan };
constexpr auto describe(json::Tag<SslClientScope>) { return json::unit_enum<SslClientScope>("SslClientScope", "local", "lan"); }

// Why a tunnel was passed on without being decrypted.
struct ResponseSslInfo {
  bool encrypted = false;
  std::optional<SslInterceptReason> reason;
  std::optional<std::string> domain;
  std::optional<std::string> client_ip;
  std::optional<SslClientScope> client_scope;

  friend bool operator==(const ResponseSslInfo&, const ResponseSslInfo&) = default;
};
constexpr auto describe(json::Tag<ResponseSslInfo>) {
  return json::record<ResponseSslInfo>(
      "ResponseSslInfo", json::required("encrypted", &ResponseSslInfo::encrypted),
      json::optional("reason", &ResponseSslInfo::reason), json::optional("domain", &ResponseSslInfo::domain),
      json::optional("client_ip", &ResponseSslInfo::client_ip),
      json::optional("client_scope", &ResponseSslInfo::client_scope));
}

struct RequestInfo {
  std::string method;
  std::string url;
  HeaderMap headers;
  std::optional<std::string> http_version;
  std::optional<std::uint64_t> body_size;
  bool body_truncated = false;
  std::optional<std::uint64_t> content_length;
  // "memory", "none", "streaming", "file" or the body file's name.
  std::optional<std::string> body_storage;
  std::optional<std::string> body_type;
  std::optional<std::vector<std::uint8_t>> body;

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};
constexpr auto describe(json::Tag<RequestInfo>) {
  return json::record<RequestInfo>(
      "RequestInfo", json::required("method", &RequestInfo::method), json::required("url", &RequestInfo::url),
      json::required("headers", &RequestInfo::headers), json::optional("http_version", &RequestInfo::http_version),
      json::optional("body_size", &RequestInfo::body_size),
      json::defaulted("body_truncated", &RequestInfo::body_truncated, false),
      json::optional("content_length", &RequestInfo::content_length),
      json::optional("body_storage", &RequestInfo::body_storage), json::optional("body_type", &RequestInfo::body_type),
      json::optional<OptionalBodyCodec>("body", &RequestInfo::body));
}

struct ResponseInfo {
  std::uint16_t status_code = 0;
  std::optional<std::string> status_message;
  HeaderMap headers;
  // Every Set-Cookie value, in arrival order.
  std::vector<std::string> set_cookies;
  std::optional<std::string> http_version;
  std::optional<std::uint64_t> body_size;
  bool body_truncated = false;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> body_storage;
  std::optional<std::string> body_type;
  std::optional<std::vector<std::uint8_t>> body;
  std::optional<bool> is_streaming;
  std::optional<bool> response_cancelled;
  std::optional<ResponseSslInfo> ssl;

  friend bool operator==(const ResponseInfo&, const ResponseInfo&) = default;
};
constexpr auto describe(json::Tag<ResponseInfo>) {
  return json::record<ResponseInfo>(
      "ResponseInfo", json::required("status_code", &ResponseInfo::status_code),
      json::optional("status_message", &ResponseInfo::status_message),
      json::required("headers", &ResponseInfo::headers), json::required("set_cookies", &ResponseInfo::set_cookies),
      json::optional("http_version", &ResponseInfo::http_version),
      json::optional("body_size", &ResponseInfo::body_size),
      json::defaulted("body_truncated", &ResponseInfo::body_truncated, false),
      json::optional("content_length", &ResponseInfo::content_length),
      json::optional("body_storage", &ResponseInfo::body_storage),
      json::optional("body_type", &ResponseInfo::body_type),
      json::optional<OptionalBodyCodec>("body", &ResponseInfo::body),
      json::optional("is_streaming", &ResponseInfo::is_streaming),
      json::optional("response_cancelled", &ResponseInfo::response_cancelled),
      json::defaulted("ssl", &ResponseInfo::ssl));
}

// Why a client connection ended. `Error` carries the error's message.
namespace close_reason {
struct Normal : json::UnitVariant {};
struct ClientDisconnect : json::UnitVariant {};
struct ServerDisconnect : json::UnitVariant {};
struct Timeout : json::UnitVariant {};
struct Error : json::NewtypeVariant<std::string> {};
struct RuleRejected : json::UnitVariant {};
}  // namespace close_reason
struct CloseReason : std::variant<close_reason::Normal, close_reason::ClientDisconnect, close_reason::ServerDisconnect,
                                  close_reason::Timeout, close_reason::Error, close_reason::RuleRejected> {
  using variant::variant;
};
constexpr auto describe(json::Tag<CloseReason>) {
  return json::external_union<CloseReason>("CloseReason", "Normal", "ClientDisconnect", "ServerDisconnect", "Timeout",
                                           "Error", "RuleRejected");
}

// The display text: the variant's name, or "Error: {message}".
std::string close_reason_message(const CloseReason& reason);

// Where a completed session's body lies, as the engines hand it over.
namespace body_storage {
struct Memory {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Memory&, const Memory&) = default;
};
struct File {
  std::filesystem::path path;
  friend bool operator==(const File&, const File&) = default;
};
struct None {
  friend bool operator==(const None&, const None&) = default;
};
}  // namespace body_storage
struct BodyStorage : std::variant<body_storage::Memory, body_storage::File, body_storage::None> {
  using variant::variant;
  BodyStorage() : variant(body_storage::None{}) {}
};

// A body held in memory is stored in its session's row up to this many bytes;
// a larger one goes to a body file. Captures keep bodies up to this size in
// memory, so a small body never costs a file.
inline constexpr std::size_t kInlineBodyLimit = 0xFFFF;

// "memory", the file's path (bytes that are not UTF-8 become U+FFFD), or "none".
std::string body_storage_label(const BodyStorage& storage);

// The step of a connection at which an engine opens a session; only logged.
enum class SessionPhase : std::uint8_t { ConnectTunnel, TlsHandshake, HttpRequest };
// Its name in log lines: "ConnectTunnel", "TlsHandshake", "HttpRequest".
std::string_view debug_name(SessionPhase phase) noexcept;

// A new exchange as the engine knows it when it begins.
struct SessionStartInfo {
  std::string connection_id;
  std::string protocol;
  // The session this one continues: for requests inside an intercepted
  // CONNECT tunnel, the CONNECT session.
  std::optional<std::string> parent_session_id;
  std::optional<std::string> server_addr;
  std::optional<std::string> method;
  std::optional<std::string> url;
  // HTTP/2 stream number; absent for HTTP/1.
  std::optional<std::uint32_t> stream_id;
  SessionPhase phase = SessionPhase::HttpRequest;

  friend bool operator==(const SessionStartInfo&, const SessionStartInfo&) = default;
};

// The engine's account of a finished exchange. Every field is optional and a
// default-constructed one is the empty account every engine starts from: the
// recorder changes only what a present field names.
struct SessionCompleteInfo {
  std::optional<std::uint64_t> response_body_size;
  // The session's total time; 0 counts as not measured.
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> domain;
  std::optional<std::string> protocol;
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> status_message;
  std::optional<bool> error;
  std::optional<std::string> error_msg;
  std::optional<bool> response_cancelled;
  std::optional<std::vector<std::string>> set_cookies;
  std::optional<std::string> client_ip;
  std::optional<std::uint16_t> client_port;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> user_agent;
  std::optional<std::string> server_addr;
  std::optional<std::string> downstream_proxy_addr;
  // These three replace the session's values even when absent.
  std::optional<std::string> parent_session_id;
  std::optional<std::string> resource_type;
  std::optional<std::uint32_t> stream_id;
  std::optional<ResponseSslInfo> response_ssl;
  std::optional<BodyStorage> request_body_storage;
  std::optional<BodyStorage> response_body_storage;
  std::optional<HeaderMap> request_headers;
  std::optional<HeaderMap> response_headers;

  friend bool operator==(const SessionCompleteInfo&, const SessionCompleteInfo&) = default;
};

// The class of a body from its Content-Type ("json", "xml", "html", "text",
// "form", "multipart", "binary", "image", "video", "audio"); absent when there is
// no Content-Type. "content-type", "Content-Type" and "CONTENT-TYPE" are looked
// for in that order, then the name in any other letter case.
std::optional<std::string> body_type_from_headers(const HeaderMap& headers);

// Text forms of the enumerations (also their stored column values). The readers
// accept only the exact texts; anything else, or no text, gives no value.
std::string_view as_str(DnsSource source);
std::optional<std::string_view> as_str(std::optional<SslInterceptReason> reason);
std::optional<std::string_view> as_str(std::optional<SslClientScope> scope);
std::optional<SslInterceptReason> parse_ssl_intercept_reason(std::optional<std::string_view> text);
std::optional<SslClientScope> parse_ssl_client_scope(std::optional<std::string_view> text);

}  // namespace vantrel::core
