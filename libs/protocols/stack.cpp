#include "protocols/stack.hpp"

#include <memory>
#include <string>

#include "protocols/engines/http1/engine.hpp"
#include "protocols/engines/https/engine.hpp"
#include "protocols/engines/socks5/engine.hpp"
#include "protocols/engines/transparent/detector.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols {

utils::Awaitable<utils::Result<core::DetectedProtocol>> DefaultProtocolStack::detect_protocol(
    utils::EngineStream& stream) {
  co_return co_await transparent::detect_stream_protocol(stream);
}

// The HTTP/1 engine serves the connection to its end.
utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_http1(
    core::ProxyContext& context) {
  co_return co_await http1::Http1Engine::handle_connection(context);
}

// A new engine per connection, for a client that opened TLS on the port.
utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_https(
    core::ProxyContext& context) {
  const https::HttpsEngine engine;
  co_return co_await https::HttpsEngine::handle_connection(engine, context);
}

// A new engine per connection; no setting carries SOCKS5 credentials, so it
// asks for none.
utils::Awaitable<utils::Result<core::CompletedSessions>> DefaultProtocolStack::serve_socks5(
    core::ProxyContext& context, std::string connection_id) {
  const socks5::Socks5Engine engine;
  co_return co_await socks5::Socks5Engine::handle_connection(std::move(connection_id), engine, context);
}

void install_default_protocol_stack() { core::set_protocol_stack(std::make_shared<DefaultProtocolStack>()); }

}  // namespace vantrel::protocols
