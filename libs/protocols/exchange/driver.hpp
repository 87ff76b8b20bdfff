#pragma once
// The exchange driver's own parts, shared by its two files: exchange.cpp runs
// the phases in order, completion.cpp holds the one completion path and the
// ways an exchange fails. Nothing outside the driver includes this.
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_hooks.hpp"
#include "core/session_record.hpp"
#include "protocols/engines/http1/local_answers.hpp"
#include "protocols/exchange/exchange.hpp"
#include "protocols/exchange/exchange_state.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::exchange::driver {

using utils::Awaitable;
using utils::ProxyError;
using namespace http1;

inline constexpr std::string_view kProtocolLabel = "HTTP/1.1";

// What a failure on the way to the destination leaves for the loop.
struct Failure {
  ProxyError error;
  std::string message;
};

// How the exchange ended, for its one completion path: which records stay
// with the connection.
enum class Ending : std::uint8_t {
  Delivered,   // a response reached the client: recorded and counted
  ClientGone,  // the client went away: recorded, not counted
  Failed,      // the error ends the connection: the record goes with it
  Cut,         // a rule cut the response off (simulated offline): recorded and counted
};

bool is_https(const ExchangeState& ex);
// "HTTPS" inside an intercepted tunnel, else "HTTP/1.1".
std::string_view protocol_label(const Connection& conn);
LocalAnswerContext answer_context(Connection& conn, const ExchangeState& ex);
// The record's common fields, built once the exchange ends: the request's
// headers move into it.
core::SessionCompleteInfo completion_base(const Connection& conn, ExchangeState& ex);

class Driver {
 public:
  Driver(Connection& conn, ExchangeState& ex, const ExchangeOptions& options)
      : conn_(conn), ex_(ex), options_(options) {}

  // The phases in order; whatever error ends them, the session is completed.
  Awaitable<utils::Result<Reuse>> run();

 private:
  // Request head and request rules: the session opened, the rules matched
  // and their request steps applied, a local answer given when they say so.
  Awaitable<utils::Result<Reuse>> request_phases();
  // Connect, request body, response head, response rules and body, once per
  // redirect hop.
  Awaitable<utils::Result<Reuse>> forward_hops();
  // The destination's answer to a WebSocket handshake: a tunnel, or an
  // ordinary response read whole.
  Awaitable<std::optional<utils::Result<Reuse>>> upgrade_or_read(utils::EngineStream& upstream,
                                                                 utils::ReadBuffer& buffer,
                                                                 std::optional<Http1ResponseRead>& read);
  Awaitable<utils::Result<Reuse>> finish_streamed(RelayedResponse& relayed);
  Awaitable<utils::Result<Reuse>> finish_buffered(Http1Response& response, std::uint64_t head_ms);
  // A response held whole could not be staged or written.
  Awaitable<utils::Result<Reuse>> buffered_write_failed(Http1Response& response, ProxyError error);
  // Follows the redirect when its conditions hold; false: write it instead.
  bool take_redirect(const Http1Response& response);
  // A request the destination refused unprocessed (a GOAWAY past its stream,
  // REFUSED_STREAM) goes once more on a new connection, unless its body
  // streamed from the client and cannot be read again.
  bool may_send_again(const ProxyError& error);
  // Inside a tunnel: the held destination connection when this request takes
  // the same road, else none (a held one on another road is closed).
  Awaitable<utils::Result<bool>> take_held_destination(const net::DownstreamHandle& proxy);
  // Connects the destination of the current hop (TLS over it for https):
  // none once `upstream_` is connected, else how the exchange ended.
  Awaitable<std::optional<utils::Result<Reuse>>> connect_destination(const net::DownstreamHandle& proxy,
                                                                     const std::string& host);
  // The tunnel's TLS report, once per route: the client side, and the
  // destination side when `server` secured the destination connection.
  Awaitable<void> report_tls(const SecuredDestination* server);

  // The ways an exchange fails; each ends in complete().
  Awaitable<utils::Result<Reuse>> fail(Failure failure, bool request_reported);
  // The response could not be received or delivered: a client that went away
  // is a cancel, any other failure goes to the failure responder.
  Awaitable<utils::Result<Reuse>> response_failed(ProxyError error);
  Awaitable<utils::Result<Reuse>> cancelled(const ProxyError& error);
  // A response-stage offline action took the network away once the
  // destination answered: nothing reaches the client, whose connection (or
  // stream) ends at once.
  Awaitable<utils::Result<Reuse>> cut_offline(const ProxyError& error);
  // The rule's own time limit ended the exchange: nothing is written to the
  // client, but the session is not left open.
  Awaitable<utils::Result<Reuse>> rule_limit_ended();
  // Awaits `op` within the rule's own time limit counted from `since`, when
  // the exchange has one; none when the limit ended it.
  template <class T>
  Awaitable<std::optional<utils::Result<T>>> within_rule_limit(Awaitable<utils::Result<T>> op,
                                                               Clock::time_point since);
  // What ended a bounded, watched wait on the destination, as the exchange's
  // end: its time limit, the client leaving, or its own failure; none when it
  // brought what it waited for.
  template <class T>
  Awaitable<std::optional<utils::Result<Reuse>>> wait_ended(const std::optional<utils::Result<T>>& waited);
  // Awaits `op`, a wait on the destination, while watching the client: a
  // client that leaves meanwhile ends the wait, and the exchange with it.
  template <class T>
  Awaitable<utils::Result<T>> watching_client(Awaitable<utils::Result<T>> op);

  // The one completion path: every way the exchange ends is reported here.
  // After prepare_delivery it settles the prepared completion, `done`
  // correcting it.
  Awaitable<void> complete(core::SessionCompleteInfo done, Ending ending);
  // A delivered response's completion in two steps around the write of its
  // last bytes: applied and its row placed before, settled after
  // (delivered(), or complete() when the write failed).
  Awaitable<void> prepare_delivery(core::SessionCompleteInfo done);
  Awaitable<void> delivered();
  // The session's record stays with the connection (`counted`: as a handled
  // request); whoever completed it, the exchange is complete.
  void keep_record(core::CompletedSessionRecord record, bool counted);

  Connection& conn_;
  ExchangeState& ex_;
  const ExchangeOptions& options_;
  // The destination connection of the current hop; closed when the exchange
  // ends or the next hop starts.
  utils::BoxedStream upstream_;
  // Why the client left while a wait on the destination was watched.
  std::optional<ProxyError> client_left_;
  // Inside a tunnel: the road of `upstream_`, and whether it was held from an
  // earlier request (a dead one is connected and sent to once more).
  std::optional<DestinationRoute> road_;
  bool reused_ = false;
  bool resent_ = false;
  // `upstream_` is a stream on a connection the loop shares between its
  // exchanges: it is never held for a next request.
  bool shared_stream_ = false;
  // The completion prepare_delivery applied, until it is settled.
  std::optional<core::PendingCompletion> pending_;
  std::uint16_t pending_status_ = 0;
  // Held while this exchange connects a road whose connection the loop
  // shares: the road's other exchanges wait for it.
  std::shared_ptr<void> connecting_;
};


}  // namespace vantrel::protocols::exchange::driver
