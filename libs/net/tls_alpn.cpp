#include "net/tls_alpn.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/log.hpp"
#include "utils/stream.hpp"

namespace vantrel::net {
namespace {

const std::shared_ptr<spdlog::logger>& alpn_log() {
  static const auto log = utils::log::logger("vantrel_net::alpn");
  return log;
}

}  // namespace

std::string_view alpn_display_text(AlpnProtocol protocol) noexcept {
  switch (protocol) {
    case AlpnProtocol::Http2: return "h2";
    case AlpnProtocol::Http11: return "http/1.1";
    case AlpnProtocol::None: break;
  }
  return "none (fallback to http/1.1)";
}

std::vector<AlpnProtocol> alpn_offer_all() { return {AlpnProtocol::Http2, AlpnProtocol::Http11}; }
std::vector<AlpnProtocol> alpn_offer_http11_only() { return {AlpnProtocol::Http11}; }

std::vector<std::string> alpn_wire_list(std::span<const AlpnProtocol> protocols) {
  std::vector<std::string> wire;
  wire.reserve(protocols.size());
  for (const AlpnProtocol p : protocols) wire.emplace_back(p == AlpnProtocol::Http2 ? "h2" : "http/1.1");
  return wire;
}

AlpnProtocol alpn_from_negotiated(std::optional<std::string_view> negotiated) {
  if (!negotiated) {
    VANTREL_LOG_DEBUG(alpn_log(), "No ALPN protocol negotiated, falling back to HTTP/1.1");
    return AlpnProtocol::None;
  }
  if (*negotiated == "h2") {
    VANTREL_LOG_DEBUG(alpn_log(), "ALPN negotiated: HTTP/2");
    return AlpnProtocol::Http2;
  }
  if (*negotiated == "http/1.1") {
    VANTREL_LOG_DEBUG(alpn_log(), "ALPN negotiated: HTTP/1.1");
    return AlpnProtocol::Http11;
  }
  std::vector<unsigned> bytes;
  bytes.reserve(negotiated->size());
  for (const char c : *negotiated) bytes.push_back(static_cast<unsigned char>(c));
  VANTREL_LOG_WARN(alpn_log(), "Unknown ALPN protocol negotiated: [{}], falling back to HTTP/1.1",
                   fmt::join(bytes, ", "));
  return AlpnProtocol::None;
}

AlpnProtocol alpn_from_connection(const utils::EngineStream& stream) {
  const utils::TlsDetails* details = stream.tls_details();
  if (details == nullptr || !details->alpn) return alpn_from_negotiated(std::nullopt);
  return alpn_from_negotiated(std::string_view(*details->alpn));
}

}  // namespace vantrel::net
