#pragma once
// Where the request loops run one exchange differently. The driver asks these,
// never which loop it serves; each loop passes its own set: the plain
// connection loop, the loop inside an intercepted tunnel, the loop of a
// client that opened TLS on the proxy port directly, and a stream of an
// HTTP/2 client. Every loop has the driver carry out all request steps of
// the rule result in list order, answer locally through the one set of local
// answers, and decide keep-alive on every response.
#include <cstdint>

namespace vantrel::protocols::exchange {

struct ExchangeOptions {
  // Connecting always uses 30 s (TCP) and 10 s (DNS), whatever time limit a
  // forward rule sets, and offers the destination only http/1.1.
  bool fixed_connect_limits = false;
  // A request whose sending fails on a reused destination connection that
  // turns out to be dead is connected and sent once more.
  bool resend_on_dead_connection = false;
  // A failure on the way to the destination is offered to the response rules,
  // which may turn it into an answer; otherwise it only completes the session.
  bool failure_response = true;
  // A forward rule's time limit bounds every response read, not only the
  // head of a WebSocket handshake.
  bool rule_limit_bounds_every_read = true;
  // A response read whole that cannot be written to the client ends the loop
  // with the error; otherwise the exchange is recorded as answered.
  bool write_failure_ends_loop = false;
  // A WebSocket handshake that no rule answers is refused with 501: the
  // client's stream (HTTP/2) cannot carry the tunnel.
  bool refuse_websocket = false;

  // The plain HTTP/1 connection loop's set.
  static constexpr ExchangeOptions plain_http1() noexcept { return ExchangeOptions{}; }
  // The set of the loop inside an intercepted CONNECT tunnel.
  static constexpr ExchangeOptions intercepted_tunnel() noexcept {
    return ExchangeOptions{.fixed_connect_limits = true,
                           .resend_on_dead_connection = true,
                           .failure_response = false,
                           .rule_limit_bounds_every_read = false,
                           .write_failure_ends_loop = true,
                           .refuse_websocket = false};
  }
  // The set of the loop of a client that opened TLS on the proxy port: as in a
  // tunnel, but a forward rule's time limit bounds connecting and every
  // response read, and a failure may be answered by the response rules. A
  // dead kept connection is resent to once, and a response that cannot reach
  // the client ends the loop, so it is never recorded as delivered.
  static constexpr ExchangeOptions https_engine() noexcept {
    ExchangeOptions options = intercepted_tunnel();
    options.fixed_connect_limits = false;
    options.failure_response = true;
    options.rule_limit_bounds_every_read = true;
    return options;
  }
  // The set of one stream of an intercepted HTTP/2 connection: as in a
  // tunnel (fixed connect limits, a dead kept connection resent to once, a
  // response that cannot reach the client ends the stream), but a failure
  // may be answered by the response rules.
  static constexpr ExchangeOptions http2_stream() noexcept {
    ExchangeOptions options = intercepted_tunnel();
    options.failure_response = true;
    options.refuse_websocket = true;
    return options;
  }
};

}  // namespace vantrel::protocols::exchange
