#include "protocols/engines/alpn.hpp"

#include "utils/log.hpp"

namespace vantrel::protocols {

std::string_view alpn_protocol_name(AlpnProtocol protocol) noexcept {
  switch (protocol) {
    case AlpnProtocol::Http2:
      return "h2";
    case AlpnProtocol::Http11:
      return "http/1.1";
    case AlpnProtocol::None:
      break;
  }
  return {};
}

std::vector<AlpnProtocol> upstream_alpn_protocols(std::optional<AlpnProtocol> client, std::string_view label) {
  // The target log filters already name for the TLS handshake lines.
  static const auto log = utils::log::logger("vantrel_protocols::engines::mitm_tls_handshake");
  if (!client) {
    VANTREL_LOG_DEBUG(log, "[{}][TLS-S] 未指定 ALPN 偏好，向服务器请求 HTTP/2 和 HTTP/1.1", label);
    return {AlpnProtocol::Http2, AlpnProtocol::Http11};
  }
  switch (*client) {
    case AlpnProtocol::Http2:
      return {AlpnProtocol::Http2, AlpnProtocol::Http11};
    case AlpnProtocol::Http11:
      VANTREL_LOG_DEBUG(log, "[{}][TLS-S] 客户端使用 HTTP/1.1，只向服务器请求 HTTP/1.1", label);
      break;
    case AlpnProtocol::None:
      VANTREL_LOG_DEBUG(log, "[{}][TLS-S] 客户端未协商 ALPN，按 HTTP/1.1 链路仅请求 HTTP/1.1", label);
      break;
  }
  return {AlpnProtocol::Http11};
}

}  // namespace vantrel::protocols
