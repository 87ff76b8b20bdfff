// The program's one error type. Every fallible function of the proxy returns
// Result<T>; an error's display form is what logs print after "error=" and what
// the interface shows the user, so the texts here are part of the interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantrel::utils {

// X(name, factory, payload, display prefix). Payload: T (text), U (unit), N (one
// number), B (body size and limit). The order is the variant index.
#define VANTREL_PROXY_ERRORS(X)                                                      \
  X(ConnectionFailed, connection_failed, T, "Connection failed: ")                   \
  X(ConnectionTimeout, connection_timeout, U, "Connection timeout")                  \
  X(TlsHandshakeFailed, tls_handshake_failed, T, "TLS handshake failed: ")           \
  X(DnsResolutionFailed, dns_resolution_failed, T, "DNS resolution failed: ")        \
  X(InvalidAddress, invalid_address, T, "Invalid address: ")                         \
  X(InvalidHttpRequest, invalid_http_request, T, "Invalid HTTP request: ")           \
  X(InvalidHttpResponse, invalid_http_response, T, "Invalid HTTP response: ")        \
  X(InvalidSocks5Request, invalid_socks5_request, T, "Invalid SOCKS5 request: ")     \
  X(UnsupportedProtocol, unsupported_protocol, U, "Unsupported protocol")            \
  X(Http2FrameError, http2_frame_error, T, "HTTP/2 frame error: ")                   \
  X(Http2StreamError, http2_stream_error, T, "HTTP/2 stream error: ")                \
  X(ProtocolDetectionFailed, protocol_detection_failed, U, "Protocol detection failed") \
  X(CertificateGenerationFailed, certificate_generation_failed, T,                   \
    "Certificate generation failed: ")                                               \
  X(CertificateRejected, certificate_rejected, U, "Certificate rejected by client")  \
  X(CertificateNotFound, certificate_not_found, T, "Certificate not found: ")        \
  X(RootCANotInitialized, root_ca_not_initialized, U, "Root CA not initialized")     \
  X(InvalidConfig, invalid_config, T, "Invalid configuration: ")                     \
  X(PortInUse, port_in_use, N, "Port ")                                              \
  X(PortBindingFailed, port_binding_failed, N, "Failed to bind to port after ")      \
  X(DownstreamProxyFailed, downstream_proxy_failed, T, "Downstream proxy failed: ")  \
  X(DownstreamAuthFailed, downstream_auth_failed, U, "Downstream authentication failed") \
  X(DownstreamTimeout, downstream_timeout, U, "Downstream proxy connection timeout") \
  X(CircularProxyChain, circular_proxy_chain, U, "Circular proxy chain detected")    \
  X(BodyTooLarge, body_too_large, B, "Body too large: ")                             \
  X(SessionLimitReached, session_limit_reached, N, "Session limit reached: ")        \
  X(MemoryLimitExceeded, memory_limit_exceeded, U, "Memory limit exceeded")          \
  X(CacheFull, cache_full, U, "Cache full")                                          \
  X(RuleMatchingFailed, rule_matching_failed, T, "Rule matching failed: ")           \
  X(RuleActionFailed, rule_action_failed, T, "Rule action failed: ")                 \
  X(RuleRejected, rule_rejected, T, "Request rejected by rule: ")                    \
  X(MapLocalFileNotFound, map_local_file_not_found, T, "File not found for mapLocal: ") \
  X(InvalidRegex, invalid_regex, T, "Invalid regex pattern: ")                       \
  X(SessionNotFound, session_not_found, T, "Session not found: ")                    \
  X(InvalidSessionData, invalid_session_data, T, "Invalid session data: ")           \
  X(ConfigLoadFailed, config_load_failed, T, "Failed to load configuration: ")       \
  X(ConfigSaveFailed, config_save_failed, T, "Failed to save configuration: ")       \
  X(BodyFileReadFailed, body_file_read_failed, T, "Failed to read body file: ")      \
  X(BodyFileWriteFailed, body_file_write_failed, T, "Failed to write body file: ")   \
  X(DatabaseError, database_error, T, "Database error: ")                            \
  X(RuleNotFound, rule_not_found, T, "Rule not found: ")                             \
  X(ShutdownTimeout, shutdown_timeout, N, "Shutdown timeout: failed to stop within ") \
  X(ProxyNotRunning, proxy_not_running, U, "Proxy not running")                      \
  X(ProxyAlreadyRunning, proxy_already_running, U, "Proxy already running")          \
  X(Io, io, T, "IO error: ")                                                         \
  X(Internal, internal, T, "Internal error: ")                                       \
  X(Other, other, T, "")

// What an I/O failure was, for the decisions the code takes on it. The display
// text says the same for people; code asks the cause. `none` is an error that
// did not come from I/O (a parser's, a rule's) or was made from a text alone.
enum class ErrorCause : std::uint8_t {
  none,
  timed_out,             // the stream's deadline passed (the kernel's ETIMEDOUT is other_io)
  end_of_stream,         // the peer ended the stream before the bytes needed ("early eof")
  reset,                 // the peer reset the connection
  aborted,               // the connection was aborted on this side
  broken_pipe,           // a write after the peer stopped reading
  cancelled,             // the operation was cancelled
  missing_close_notify,  // a TLS peer closed the transport without close_notify
  refused,               // nothing listens at the destination
  network_unreachable,   // no route to the destination's network
  host_unreachable,      // no route to the destination host
  unresolved,            // the destination's name gave no address
  not_allowed,           // the proxy does not dial that destination (a local one, itself)
  answered_early,        // the destination answered whole and wants no more of the request
  not_processed,         // the destination refused the request unprocessed: it may go again
  simulated_offline,     // a rule took the network away: the response is cut, not delivered
  other_io,              // any other I/O failure
};

std::string_view cause_name(ErrorCause cause) noexcept;

class ProxyError {
 public:
  enum class Kind : std::uint8_t {
#define VANTREL_X(name, factory, payload, prefix) name,
    VANTREL_PROXY_ERRORS(VANTREL_X)
#undef VANTREL_X
  };
  static constexpr int kKindCount = static_cast<int>(Kind::Other) + 1;

  // One named constructor per variant, taking the variant's payload.
#define VANTREL_T(factory) static ProxyError factory(std::string text);
#define VANTREL_U(factory) static ProxyError factory();
#define VANTREL_N(factory) static ProxyError factory(std::uint64_t number);
#define VANTREL_B(factory) static ProxyError factory(std::uint64_t size, std::uint64_t limit);
#define VANTREL_X(name, factory, payload, prefix) VANTREL_##payload(factory)
  VANTREL_PROXY_ERRORS(VANTREL_X)
#undef VANTREL_X
#undef VANTREL_T
#undef VANTREL_U
#undef VANTREL_N
#undef VANTREL_B

  Kind kind() const noexcept { return kind_; }
  // The variant name ("ConnectionFailed").
  std::string_view kind_name() const noexcept;
  // The text payload; empty for unit and numeric variants.
  const std::string& text() const noexcept { return text_; }
  // First and second numeric payload (port, attempts, body size and limit...).
  std::uint64_t number() const noexcept { return number_; }
  std::uint64_t limit() const noexcept { return limit_; }

  // The typed cause; none unless an I/O failure set it.
  ErrorCause cause() const noexcept { return cause_; }
  // This error with the given cause (the display text is unchanged).
  ProxyError with_cause(ErrorCause cause) && noexcept {
    cause_ = cause;
    return std::move(*this);
  }
  // This error with the cause and the head-write mark of the one it wraps, so a
  // wrapper's text can change while the decisions taken on it stay.
  ProxyError caused_by(const ProxyError& inner) && noexcept {
    cause_ = inner.cause_;
    head_write_ = head_write_ || inner.head_write_;
    return std::move(*this);
  }
  // Marks an error that arose while writing a request head (see is_write_failure).
  ProxyError in_head_write() && noexcept {
    head_write_ = true;
    return std::move(*this);
  }
  bool is_timeout() const noexcept { return cause_ == ErrorCause::timed_out; }

  // Display form: the error's message everywhere.
  std::string to_string() const;
  // What a wrapper puts after its own words: an I/O error's description
  // without "IO error: ", any other error as it displays.
  std::string description() const { return kind_ == Kind::Io ? text_ : to_string(); }
  // Debug form: `ConnectionFailed("reset")`, `BodyTooLarge(10, 5)`, `CacheFull`.
  std::string debug_string() const;

  // The predicates decide on the cause and the head-write mark, each for the
  // variants it inspects. An error that carries no cause (made from a text
  // alone by code that does not pass causes on yet) is read by its text.
  //
  // The peer ended a TLS connection without close_notify.
  bool is_missing_close_notify() const;
  // An ordinary end of the connection: reset, aborted, broken pipe.
  bool is_client_disconnect() const;
  // The error arose while writing a request head.
  bool is_write_failure() const;

  friend bool operator==(const ProxyError&, const ProxyError&) = default;

 private:
  ProxyError(Kind kind, std::string text, std::uint64_t number = 0, std::uint64_t limit = 0)
      : kind_(kind), text_(std::move(text)), number_(number), limit_(limit) {}

  Kind kind_;
  std::string text_;
  std::uint64_t number_ = 0;
  std::uint64_t limit_ = 0;
  ErrorCause cause_ = ErrorCause::none;
  bool head_write_ = false;
};

template <class T>
using Result = std::expected<T, ProxyError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<ProxyError> fail(ProxyError e) { return std::unexpected(std::move(e)); }

// For GoogleTest and ostream users.
std::ostream& operator<<(std::ostream& os, const ProxyError& e);

}  // namespace vantrel::utils

template <>
struct fmt::formatter<vantrel::utils::ProxyError> : fmt::formatter<std::string_view> {
  auto format(const vantrel::utils::ProxyError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
