// The protocol stack the program serves connections with, and its installer.
#pragma once

#include <string>

#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"

namespace vantrel::protocols {

// Detection runs the stream detector; HTTP/1, direct TLS and SOCKS5
// connections go to their engines. Holds no state.
class DefaultProtocolStack final : public core::ProtocolStack {
 public:
  utils::Awaitable<utils::Result<core::DetectedProtocol>> detect_protocol(utils::EngineStream& stream) override;
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_http1(core::ProxyContext& context) override;
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_https(core::ProxyContext& context) override;
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_socks5(core::ProxyContext& context,
                                                                       std::string connection_id) override;
};

// Installs a DefaultProtocolStack in the process-wide slot; a stack installed
// earlier stays.
void install_default_protocol_stack();

}  // namespace vantrel::protocols
