#include "support/origin_server.hpp"

#include "utils/stream.hpp"

namespace vantrel::test {

namespace asio = boost::asio;

OriginServer::OriginServer()
    : server_([this](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
        utils::TcpStream stream(std::move(socket));
        co_await serve_http1(stream, *this);
      }) {}

}  // namespace vantrel::test
