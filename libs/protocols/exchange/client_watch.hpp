#pragma once
// Notices a client that leaves while its exchange waits on the destination
// (to connect, for the response head, or a response read whole), so a destination that
// answers late or never does not hold the exchange. Watching costs one wait
// on the client's socket, armed once and left armed across exchanges until the
// socket next becomes readable; nothing is spawned and no timer runs.
//
// A plain TCP client is watched on its socket, a client stream that is one of
// many on its connection (an HTTP/2 stream) through AbandonableStream; for
// any other stream begin() does nothing.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils
namespace vantrel::net {
class ConnectAbort;
}  // namespace vantrel::net

namespace vantrel::protocols::exchange {

// A client stream with no socket of its own to watch, which tells when its
// client abandons it.
class AbandonableStream {
 public:
  // `gone` runs at most once, on the stream's executor, when the client
  // abandons the stream while it is set; a later call replaces it, an empty
  // one clears it.
  virtual void on_abandoned(std::function<void()> gone) = 0;

 protected:
  ~AbandonableStream() = default;
};

class ClientWatch {
 public:
  // From here to end(), a client that closes or resets its connection closes
  // `upstream`, so whatever waits on it ends at once. `executor` is the one
  // the caller runs on (the connection's strand): the watch acts only there,
  // never beside the caller. Both streams outlive the watch's end().
  void begin(utils::EngineStream& client, utils::EngineStream& upstream, const boost::asio::any_io_executor& executor);
  // The same while the destination is being connected: a client that leaves
  // aborts the connect.
  void begin(utils::EngineStream& client, net::ConnectAbort& connect, const boost::asio::any_io_executor& executor);
  // Stops watching; the client's error when it left meanwhile.
  std::optional<utils::ProxyError> end() noexcept;

  struct State;

 private:
  void start(utils::EngineStream& client, utils::EngineStream* upstream, net::ConnectAbort* connect,
             const boost::asio::any_io_executor& executor);
  // Shared with the pending wait, which may complete after the connection's end.
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::protocols::exchange
