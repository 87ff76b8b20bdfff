#include "protocols/stack.hpp"

#include <memory>

#include "protocols/engines/transparent/detector.hpp"

namespace vantrel::protocols {

namespace {
utils::ProxyError engine_not_available(std::string_view engine) {
  return utils::ProxyError::internal(std::string(engine) + " engine is not available");
}
}  // namespace

utils::Awaitable<utils::Result<core::DetectedProtocol>> DefaultProtocolStack::detect_protocol(
    utils::EngineStream& stream) {
  co_return co_await transparent::detect_stream_protocol(stream);
}

utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_http1(core::ProxyContext&) {
  co_return utils::fail(engine_not_available("HTTP/1.1"));
}

utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_https(core::ProxyContext&) {
  co_return utils::fail(engine_not_available("HTTPS"));
}

utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_socks5(core::ProxyContext&,
                                                                                           std::string) {
  co_return utils::fail(engine_not_available("SOCKS5"));
}

void install_default_protocol_stack() { core::set_protocol_stack(std::make_shared<DefaultProtocolStack>()); }

}  // namespace vantrel::protocols
