#include "protocols/exchange/client_watch.hpp"

#include <cstdint>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/upstream_connect.hpp"
#include "utils/io_error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::exchange {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

enum class Look : std::uint8_t {
  Quiet,  // nothing to read yet: the client waits too
  Data,   // the client sent more (a following request): it is there
  Gone,   // the client closed or reset its connection
};

// What the client's socket says without waiting (the socket is non-blocking).
Look look(tcp::socket& socket, std::optional<utils::ProxyError>& gone) {
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Look::Quiet;
  if (ec == asio::error::eof || (!ec && n == 0)) {
    gone = utils::early_eof();
    return Look::Gone;
  }
  if (ec) {
    gone = utils::io_error(ec);
    return Look::Gone;
  }
  return Look::Data;
}

}  // namespace

struct ClientWatch::State {
  utils::EngineStream* client = nullptr;
  tcp::socket* socket = nullptr;
  AbandonableStream* abandonable = nullptr;
  // What a client that leaves ends: the destination's stream, or its connect.
  utils::EngineStream* upstream = nullptr;
  net::ConnectAbort* connect = nullptr;
  asio::any_io_executor executor;
  bool armed = false;     // a wait is pending on the socket
  bool watching = false;  // between begin() and end(); only then are the pointers valid
  std::optional<utils::ProxyError> gone;
};

namespace {

void client_left(ClientWatch::State& state) {
  if (state.upstream != nullptr) state.upstream->close();
  if (state.connect != nullptr) state.connect->abort();
}

void arm(const std::shared_ptr<ClientWatch::State>& state) {
  state->armed = true;
  auto on_readable = [state](boost::system::error_code ec) {
    state->armed = false;
    // Outside a watch the socket may be gone already: nothing of it is touched.
    if (ec || !state->watching) return;
    // The program itself stopped reading (at exit): the exchange may finish.
    if (state->client->reading_stopped()) return;
    switch (look(*state->socket, state->gone)) {
      case Look::Quiet:
        arm(state);
        break;
      case Look::Data:
        break;
      case Look::Gone:
        client_left(*state);
        break;
    }
  };
  state->socket->async_wait(tcp::socket::wait_read, asio::bind_executor(state->executor, std::move(on_readable)));
}

}  // namespace

void ClientWatch::begin(utils::EngineStream& client, utils::EngineStream& upstream,
                        const asio::any_io_executor& executor) {
  start(client, &upstream, nullptr, executor);
}

void ClientWatch::begin(utils::EngineStream& client, net::ConnectAbort& connect, const asio::any_io_executor& executor) {
  start(client, nullptr, &connect, executor);
}

void ClientWatch::start(utils::EngineStream& client, utils::EngineStream* upstream, net::ConnectAbort* connect,
                        const asio::any_io_executor& executor) {
  tcp::socket* socket = client.tcp_socket();
  auto* abandonable = socket == nullptr ? dynamic_cast<AbandonableStream*>(&client) : nullptr;
  if (socket == nullptr && abandonable == nullptr) return;
  // Reads end at once once the program stopped them: that is not the client leaving.
  if (client.reading_stopped()) return;
  if (!state_) state_ = std::make_shared<State>();
  State& state = *state_;
  state.client = &client;
  state.socket = socket;
  state.abandonable = abandonable;
  state.upstream = upstream;
  state.connect = connect;
  state.executor = executor;
  state.watching = true;
  state.gone.reset();
  if (abandonable != nullptr) {
    abandonable->on_abandoned([weak = std::weak_ptr<State>(state_)] {
      const auto held = weak.lock();
      if (!held || !held->watching) return;
      held->gone = utils::ProxyError::io("client reset the stream").with_cause(utils::ErrorCause::reset);
      client_left(*held);
    });
    return;
  }
  // A wait armed before (by an earlier watch of this exchange or connection)
  // sees every end that came since. A new one needs no look of its own for
  // an end that came before it: a wait on a socket with no read pending
  // re-arms the socket in epoll (EPOLL_CTL_MOD), and the kernel then reports
  // what is already readable, an end included, as a fresh edge. So the wait
  // completes at the next turn of the reactor and takes its look then; a
  // look here would cost every exchange a read that finds nothing.
  if (state.armed) return;
  arm(state_);
}

std::optional<utils::ProxyError> ClientWatch::end() noexcept {
  if (!state_ || !state_->watching) return std::nullopt;
  state_->watching = false;
  if (state_->abandonable != nullptr) state_->abandonable->on_abandoned({});
  state_->abandonable = nullptr;
  state_->upstream = nullptr;
  state_->connect = nullptr;
  state_->socket = nullptr;
  state_->client = nullptr;
  return std::exchange(state_->gone, std::nullopt);
}

}  // namespace vantrel::protocols::exchange
