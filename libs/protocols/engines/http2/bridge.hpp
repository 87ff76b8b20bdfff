#pragma once
// HTTP/2 streams as the exchange driver sees them: each one an HTTP/1.1
// connection that carries exactly one exchange. The driver reads and writes
// HTTP/1.1 on these streams, and they translate to and from the frames of
// their HTTP/2 stream, so the one exchange pipeline (rules, breakpoints,
// throttling, capture, records) serves HTTP/2 as it serves HTTP/1. Neither
// stream buffers a body: each read or write moves one piece.
//
// Both run on the executor of their HTTP/2 session (the client connection's
// strand), like everything that touches the session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocols/engines/http1/chunked.hpp"
#include "protocols/engines/http1/framing.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/engines/http2/session.hpp"
#include "protocols/exchange/client_watch.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http2 {

// The request a client's stream carries, as the driver takes it: the method,
// the path as an origin-form target, Host from ":authority" (else the host
// field, else `fallback_host`), the fields less the pseudo ones and those
// HTTP/1.1 gives another meaning, with cookie crumbs joined into one Cookie
// field ("; "); any other repeated field stays one field per value, in order.
// The body's framing: none when the head ended the stream, its
// Content-Length when it has a valid one, else chunked (the client stream
// then reads it chunked). InvalidHttpRequest for a head HTTP/1.1 cannot carry
// (no method or path, CONNECT).
utils::Result<http1::Http1Request> request_from_head(const H2Fields& head, bool ends_stream,
                                                     std::string_view fallback_host);

// What both streams share: the driver writes one message on each, its head
// gathered until it is whole and then taken at once, its body piece by piece
// as it comes.
class MessageBridge : public utils::EngineStream {
 protected:
  enum class State : std::uint8_t { Head, Body, Done };

  utils::Awaitable<utils::Result<void>> do_write_all(std::span<const std::uint8_t> data) final;
  // The gathered bytes hold a head: takes it (moving `writing_` on) and says
  // how many of them it was; 0 while the head is not whole yet.
  virtual utils::Awaitable<utils::Result<void>> take_head(std::size_t& used) = 0;
  virtual utils::Awaitable<utils::Result<void>> take_body(std::span<const std::uint8_t> data) = 0;
  // What a write after the whole message says.
  virtual std::string_view message_name() const noexcept = 0;
  // The deadline bounds the reads of the stream (the request body's idle
  // limit on a client's stream, a forward rule's time limit on a
  // destination's).
  void do_expires_at(Clock::time_point when) override { deadline_ = when; }
  void do_expires_never() override { deadline_.reset(); }
  // A read of the stream within the deadline; past it, the deadline's error.
  template <class T>
  utils::Awaitable<utils::Result<T>> within_deadline(utils::Awaitable<utils::Result<T>> read);

  State writing_ = State::Head;
  std::string head_bytes_;
  std::optional<Clock::time_point> deadline_;
};

// A client's stream (the proxy is the server). Reads give the request body
// in the framing request_from_head chose; writes take the HTTP/1.1 response
// the driver writes, head (interim ones included) and body in its framing,
// and send it as the stream's HEADERS and DATA. A half-close ends a response
// that runs to the close; closing before the response is complete resets the
// stream.
class ClientStreamBridge final : public MessageBridge, public exchange::AbandonableStream {
 public:
  ClientStreamBridge(std::shared_ptr<H2Stream> stream, http1::BodyFraming request_framing, bool head_request,
                     executor_type executor);
  ~ClientStreamBridge() override;

  void close() noexcept override;
  // The client reset the stream, or its connection ended, before the whole
  // response was sent.
  void on_abandoned(std::function<void()> gone) override;
  executor_type get_executor() override { return executor_; }
  // The whole response reached the stream.
  bool response_complete() const noexcept { return writing_ == State::Done; }

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override;
  utils::Awaitable<utils::Result<void>> take_head(std::size_t& used) override;
  utils::Awaitable<utils::Result<void>> take_body(std::span<const std::uint8_t> data) override;
  std::string_view message_name() const noexcept override { return "response"; }

 private:
  utils::Awaitable<utils::Result<void>> end_body();

  struct Abandon;
  std::shared_ptr<H2Stream> stream_;
  executor_type executor_;
  // Shared with the watch on the stream's end, which may outlive this stream.
  std::shared_ptr<Abandon> abandon_;
  // Request side.
  http1::BodyFraming request_framing_;
  std::uint64_t request_left_ = 0;
  bool request_ended_ = false;
  std::string chunk_out_;  // chunked framing not yet read out
  std::size_t chunk_at_ = 0;
  // Response side.
  bool head_request_;
  http1::BodyFraming response_framing_;
  std::uint64_t response_left_ = 0;
  std::optional<http1::ChunkedDecoder> decoder_;
};

// A stream on a destination's h2 connection (the proxy is the client).
// Writes take the HTTP/1.1 request the driver writes: its head opens the
// stream, its body goes out as DATA. Reads give the destination's response
// as HTTP/1.1: interim heads, then the final head, framed by its
// Content-Length or else chunked, and its body. Closing before the exchange
// is complete resets the stream.
class DestinationStreamBridge final : public MessageBridge {
 public:
  DestinationStreamBridge(std::shared_ptr<H2Session> session, executor_type executor);
  ~DestinationStreamBridge() override;

  void close() noexcept override;
  executor_type get_executor() override { return executor_; }
  const utils::TlsDetails* tls_details() const noexcept override;

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override;
  utils::Awaitable<utils::Result<void>> take_head(std::size_t& used) override;
  utils::Awaitable<utils::Result<void>> take_body(std::span<const std::uint8_t> data) override;
  std::string_view message_name() const noexcept override { return "request"; }

 private:
  utils::Awaitable<utils::Result<void>> read_response_head();

  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> stream_;
  executor_type executor_;
  // Request side.
  bool head_request_ = false;
  http1::BodyFraming request_framing_;
  std::uint64_t request_left_ = 0;
  std::optional<http1::ChunkedDecoder> decoder_;
  // Response side.
  State response_state_ = State::Head;
  std::string out_;  // head or framing text not yet read out
  std::size_t out_at_ = 0;
  bool chunked_out_ = false;
  bool response_ended_ = false;
};

}  // namespace vantrel::protocols::http2
