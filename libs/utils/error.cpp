#include "utils/error.hpp"

#include <array>
#include <ostream>

#include "utils/text.hpp"

namespace vantrel::utils {
namespace {

using Kind = ProxyError::Kind;

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
};

constexpr std::array<KindInfo, ProxyError::kKindCount> kKinds = {{
#define VANTREL_X(name, factory, payload, prefix) {#name, prefix},
    VANTREL_PROXY_ERRORS(VANTREL_X)
#undef VANTREL_X
}};

const KindInfo& info(Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool any_of_kinds(Kind k, std::initializer_list<Kind> kinds) {
  for (Kind candidate : kinds) {
    if (candidate == k) return true;
  }
  return false;
}

}  // namespace

#define VANTREL_T(name, factory) \
  ProxyError ProxyError::factory(std::string text) { return ProxyError(Kind::name, std::move(text)); }
#define VANTREL_U(name, factory) \
  ProxyError ProxyError::factory() { return ProxyError(Kind::name, {}); }
#define VANTREL_N(name, factory) \
  ProxyError ProxyError::factory(std::uint64_t number) { return ProxyError(Kind::name, {}, number); }
#define VANTREL_B(name, factory)                                        \
  ProxyError ProxyError::factory(std::uint64_t size, std::uint64_t limit) { \
    return ProxyError(Kind::name, {}, size, limit);                     \
  }
#define VANTREL_X(name, factory, payload, prefix) VANTREL_##payload(name, factory)
VANTREL_PROXY_ERRORS(VANTREL_X)
#undef VANTREL_X
#undef VANTREL_T
#undef VANTREL_U
#undef VANTREL_N
#undef VANTREL_B

std::string_view ProxyError::kind_name() const noexcept { return info(kind_).name; }

std::string ProxyError::to_string() const {
  std::string out(info(kind_).prefix);
  switch (kind_) {
    case Kind::PortInUse:
      fmt::format_to(std::back_inserter(out), "{} is already in use", number_);
      break;
    case Kind::PortBindingFailed:
      fmt::format_to(std::back_inserter(out), "{} attempts", number_);
      break;
    case Kind::BodyTooLarge:
      fmt::format_to(std::back_inserter(out), "{} bytes exceeds limit of {} bytes", number_, limit_);
      break;
    case Kind::SessionLimitReached:
      fmt::format_to(std::back_inserter(out), "{} sessions", number_);
      break;
    case Kind::ShutdownTimeout:
      fmt::format_to(std::back_inserter(out), "{} seconds", number_);
      break;
    default:
      out += text_;
  }
  return out;
}

std::string ProxyError::debug_string() const {
  std::string out(info(kind_).name);
  switch (kind_) {
    case Kind::PortInUse:
    case Kind::PortBindingFailed:
    case Kind::SessionLimitReached:
    case Kind::ShutdownTimeout:
      fmt::format_to(std::back_inserter(out), "({})", number_);
      break;
    case Kind::BodyTooLarge:
      fmt::format_to(std::back_inserter(out), "({}, {})", number_, limit_);
      break;
    case Kind::ConnectionTimeout:
    case Kind::UnsupportedProtocol:
    case Kind::ProtocolDetectionFailed:
    case Kind::CertificateRejected:
    case Kind::RootCANotInitialized:
    case Kind::DownstreamAuthFailed:
    case Kind::DownstreamTimeout:
    case Kind::CircularProxyChain:
    case Kind::MemoryLimitExceeded:
    case Kind::CacheFull:
    case Kind::ProxyNotRunning:
    case Kind::ProxyAlreadyRunning:
      break;
    default:
      out.push_back('(');
      append_debug_quoted(out, text_);
      out.push_back(')');
  }
  return out;
}

namespace {
constexpr std::string_view kCloseNotify = "peer closed connection without sending TLS close_notify";
constexpr std::string_view kDisconnectPhrases[] = {"broken pipe", "connection reset", "connection aborted"};
constexpr std::string_view kWritePhrases[] = {"Failed to write request line", "Failed to write header",
                                              "Failed to write header terminator"};

bool has_disconnect_phrase(std::string_view text) {
  for (std::string_view p : kDisconnectPhrases) {
    if (contains(text, p)) return true;
  }
  return false;
}
}  // namespace

bool ProxyError::is_missing_close_notify() const {
  const bool typed = cause_ != ErrorCause::none;
  if (kind_ == Kind::Io) {
    if (typed) return cause_ == ErrorCause::missing_close_notify;
    return contains(text_, "unexpected eof") || contains(text_, kCloseNotify);
  }
  if (any_of_kinds(kind_, {Kind::ConnectionFailed, Kind::InvalidHttpRequest, Kind::InvalidHttpResponse,
                           Kind::Http2FrameError, Kind::Http2StreamError, Kind::Internal, Kind::Other})) {
    if (typed) return cause_ == ErrorCause::missing_close_notify;
    return contains(text_, kCloseNotify);
  }
  return false;
}

bool ProxyError::is_client_disconnect() const {
  if (!any_of_kinds(kind_, {Kind::ConnectionFailed, Kind::InvalidHttpRequest, Kind::InvalidHttpResponse,
                            Kind::Internal, Kind::Other, Kind::Io})) {
    return false;
  }
  if (cause_ != ErrorCause::none) {
    return cause_ == ErrorCause::reset || cause_ == ErrorCause::aborted || cause_ == ErrorCause::broken_pipe;
  }
  if (kind_ == Kind::Io && has_disconnect_phrase(text_)) return true;
  return has_disconnect_phrase(ascii_lower(text_));
}

bool ProxyError::is_write_failure() const {
  if (!any_of_kinds(kind_, {Kind::ConnectionFailed, Kind::InvalidHttpRequest, Kind::InvalidHttpResponse,
                            Kind::Internal, Kind::Other})) {
    return false;
  }
  if (head_write_ || cause_ != ErrorCause::none) return head_write_;
  for (std::string_view p : kWritePhrases) {
    if (contains(text_, p)) return true;
  }
  return false;
}

std::string_view cause_name(ErrorCause cause) noexcept {
  switch (cause) {
    case ErrorCause::none: return "none";
    case ErrorCause::timed_out: return "timed out";
    case ErrorCause::end_of_stream: return "end of stream";
    case ErrorCause::reset: return "reset";
    case ErrorCause::aborted: return "aborted";
    case ErrorCause::broken_pipe: return "broken pipe";
    case ErrorCause::cancelled: return "cancelled";
    case ErrorCause::missing_close_notify: return "missing close_notify";
    case ErrorCause::refused: return "refused";
    case ErrorCause::network_unreachable: return "network unreachable";
    case ErrorCause::host_unreachable: return "host unreachable";
    case ErrorCause::unresolved: return "unresolved";
    case ErrorCause::not_allowed: return "not allowed";
    case ErrorCause::answered_early: return "answered early";
    case ErrorCause::not_processed: return "not processed";
    case ErrorCause::simulated_offline: return "simulated offline";
    case ErrorCause::other_io: return "other I/O";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, const ProxyError& e) {
  os << e.debug_string();
  if (e.cause() != ErrorCause::none) os << " [" << cause_name(e.cause()) << ']';
  return os;
}

}  // namespace vantrel::utils
