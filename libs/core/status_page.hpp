#pragma once
// Requests addressed to the proxy itself: a browser on this machine that opens
// http://localhost:<port>/ gets a short plain-text answer instead of a proxied
// loop back into the proxy. These are the pure decisions the accept path makes
// over the first bytes it peeked; the peeking and writing are the caller's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boost::asio::ip {
class address;
}

namespace vantrel::core {

// The whole answer, head and body, sent as it stands; the connection is closed after it.
inline constexpr std::string_view STATUS_PAGE =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 18\r\n"
    "\r\n"
    "Vantrel is running";
static_assert(STATUS_PAGE.size() == 117);

// How much of a local client's first bytes the check looks at.
inline constexpr std::size_t kStatusPagePeekSize = 512;

// How long the check waits for a local client's first bytes. It runs in the
// connection's own task, so a silent client holds up nobody else; one silent
// past it is simply not a status-page request and goes on to its engine.
inline constexpr std::chrono::milliseconds kStatusPagePeekTimeLimit{1000};

// Whether the check is made at all: the listener knows its own port (non-zero)
// and the client is on loopback (127.0.0.0/8, ::1, or 127.x seen through an
// IPv4-mapped address on a dual-stack listener). Other clients are never peeked.
bool status_page_check_applies(const boost::asio::ip::address& client, std::uint16_t local_port) noexcept;

// The root-certificate download path, which the HTTP/1 engine serves: "/ssl"
// alone, with a query or below it, or anywhere in the target. Case matters.
bool is_root_cert_path(std::string_view target) noexcept;

// Whether a Host value names this proxy: "localhost", "127.0.0.1", "0.0.0.0",
// "::1" or "[::]" exactly (case matters) with `listen_port`, or with port 80
// when the value carries no valid port after its last colon.
bool host_targets_proxy_itself(std::string_view host, std::uint16_t listen_port) noexcept;

// What the check reads from the peeked bytes (decoded as UTF-8, invalid
// sequences replaced): the second word of the first line, and the trimmed value
// of the first line starting with "host:" in any case, the request line included.
struct PeekedRequest {
  std::optional<std::string> target;
  std::optional<std::string> host;

  friend bool operator==(const PeekedRequest&, const PeekedRequest&) = default;
};
PeekedRequest read_peeked_request(std::span<const std::uint8_t> peeked);

// The whole test on the peeked bytes: a Host naming the proxy on `listen_port`,
// and a target that is not the root-certificate path.
bool request_targets_proxy_itself(std::span<const std::uint8_t> peeked, std::uint16_t listen_port);

}  // namespace vantrel::core
