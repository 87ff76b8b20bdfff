// The byte streams every engine is written against: plain TCP, TLS as server or
// client (over any of these streams, TLS included), the prefixed stream that
// puts back bytes read ahead, and the in-memory duplex that lets tests play
// both peers without sockets.
//
// Threading contract: at most one read-side operation (read_some, read_exact,
// peek) and one write-side operation (write_all, flush, shutdown_write) may be in
// progress on a stream at a time; the two may run in different coroutines on
// different threads of the io_context. The deadline is set and cleared by one
// coroutine at a time, the stream's owner. TLS streams serialise their engine on an
// internal strand that each operation enters first (inline when the caller is
// already on it). close() must not race with the start of an
// operation: call it from the coroutine that owns the stream, or when nothing is
// in progress (the duplex tolerates it from anywhere). A stream must outlive the
// operations started on it. Buffers passed in must stay valid until the
// operation's awaitable completes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl/context.hpp>

#include "utils/error.hpp"
#include "utils/stream_buffer.hpp"
#include "utils/stream_deadline.hpp"

namespace vantrel::utils {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// What a finished TLS handshake agreed. Every field is empty before then.
struct TlsDetails {
  std::optional<std::string> alpn;     // negotiated protocol identifier; none when none was agreed
  std::optional<std::string> sni;      // client: the name sent; server: the name received
  std::optional<std::string> version;  // as OpenSSL names it: "TLSv1.3", "TLSv1.2"
  std::optional<std::string> cipher;   // IANA name: "TLS_AES_128_GCM_SHA256"
};

class TcpStream;
class AdmissionTicket;

namespace detail {
// A read or write that a layer above (TLS over this stream) waits for: the
// callback form of read_some and write_all, so a stream that layers over
// another spawns nothing per operation. complete() is called exactly once,
// from any thread, and hands the result to the waiting handler through its
// executor. `slot` is the waiting handler's cancellation slot, for the
// operation below to honour.
class LayerOp {
 public:
  virtual void complete(Result<std::size_t> result) = 0;
  boost::asio::cancellation_slot slot;

 protected:
  ~LayerOp() = default;
};
}  // namespace detail

class EngineStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  virtual ~EngineStream() = default;
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;

  // Up to buf.size() bytes; 0 means the peer ended the stream in order (and is
  // also the answer for an empty buffer). A TLS peer that dropped the connection
  // without close_notify is an I/O error, not an end.
  Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) { return do_read_some(buf); }
  // Fills buf completely; an end before that is early_eof().
  Awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf) { return do_read_exact(buf); }
  // Succeeds only when every byte was handed to the transport.
  Awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) { return do_write_all(data); }
  Awaitable<Result<void>> write_all(std::string_view text) {
    return do_write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // A gather write: the pieces in order, as one writev on plain TCP and one
  // batch of records on TLS where they fit. The span and the bytes must stay
  // valid until it completes.
  Awaitable<Result<void>> write_all(std::span<const boost::asio::const_buffer> pieces) {
    return do_write_all_gather(pieces);
  }
  // Pushes out anything the stream buffers. These streams buffer nothing, but
  // callers use it at the points where a buffering stream would need it.
  Awaitable<Result<void>> flush() { return do_flush(); }
  // One-way half-close: the peer reads end of stream, our reading goes on. TLS
  // sends close_notify and then the TCP FIN, without waiting for the peer's.
  Awaitable<Result<void>> shutdown_write() { return do_shutdown_write(); }
  // Waits until at least one byte is readable and copies what is there without
  // consuming it; 0 at end of stream. Plain TCP and the duplex only.
  Awaitable<Result<std::size_t>> peek(std::span<std::uint8_t> buf) { return do_peek(buf); }
  // What peek would copy, when that is known without waiting: the bytes
  // already there (0 at an end already seen). None when peek would have to
  // wait, or the stream cannot tell without waiting. Never blocks, so callers
  // try it before a timed peek, whose timer costs more than the bytes.
  std::optional<Result<std::size_t>> try_peek(std::span<std::uint8_t> buf) { return do_try_peek(buf); }

  // The deadline bounds every read, write, peek, handshake and connect of the
  // stream (and of the streams it runs over) until it is changed. When it
  // passes, what is pending ends with a time-out (cause timed_out, the text of
  // ETIMEDOUT) and so does every operation started later; the transport stays
  // open, and setting a new deadline makes the stream usable again. A stream
  // with no clock of its own (a test's scripted stream) ignores deadlines.
  using Clock = std::chrono::steady_clock;
  void expires_after(Clock::duration limit) { do_expires_at(Clock::now() + limit); }
  void expires_at(Clock::time_point when) { do_expires_at(when); }
  void expires_never() { do_expires_never(); }

  // The callback forms for a layer above: the bytes read (0 at the end), or
  // the count written once all of `data` is. The buffers and the op stay
  // valid until the op completes.
  void start_read_some(std::span<std::uint8_t> buf, detail::LayerOp& op) { do_start_read_some(buf, op); }
  void start_write_all(std::span<const std::uint8_t> data, detail::LayerOp& op) { do_start_write_all(data, op); }

  // Closes the transport at once (no close_notify). Pending operations end with
  // an error. Never fails.
  virtual void close() noexcept = 0;
  // Closes a destination connection whose exchange is over: its request went
  // out and its response was read whole, so nothing is left to deliver either
  // way. Over TCP it ends with a reset rather than a FIN, which leaves this
  // host no TIME-WAIT socket for it. A connection opened for every exchange
  // would otherwise leave one for each exchange of the last minute: that caps
  // the new connections a second to one destination at the local ports it has
  // (about 470 where the kernel reuses none), and the kernel's search for a
  // free port grows with them until it is most of the proxy's CPU. Streams with
  // no TCP below close as close() does.
  virtual void close_finished() noexcept { close(); }
  virtual executor_type get_executor() = 0;
  // The raw socket of a plain TCP stream; nullptr for every other stream.
  virtual boost::asio::ip::tcp::socket* tcp_socket() noexcept { return nullptr; }
  // The handshake results of a TLS stream; nullptr for every other stream.
  virtual const TlsDetails* tls_details() const noexcept { return nullptr; }
  // The plain TCP stream this one reads unchanged (itself, or the one below a
  // prefixed stream whose prefix is used up); nullptr for every other stream.
  virtual TcpStream* plain_tcp() noexcept { return nullptr; }
  // The program stopped reading from this client (TcpStream::stop_reading):
  // the end of its reads is not the client leaving.
  virtual bool reading_stopped() const noexcept { return false; }

 protected:
  EngineStream() = default;
  EngineStream(EngineStream&&) noexcept = default;
  EngineStream& operator=(EngineStream&&) noexcept = default;

  virtual Awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) = 0;
  virtual Awaitable<Result<void>> do_read_exact(std::span<std::uint8_t> buf);  // loops read_some
  virtual Awaitable<Result<void>> do_write_all(std::span<const std::uint8_t> data) = 0;
  virtual Awaitable<Result<void>> do_flush();          // nothing to do
  virtual Awaitable<Result<void>> do_shutdown_write() = 0;
  virtual Awaitable<Result<std::size_t>> do_peek(std::span<std::uint8_t> buf);  // not supported
  virtual std::optional<Result<std::size_t>> do_try_peek(std::span<std::uint8_t>) { return std::nullopt; }
  virtual Awaitable<Result<void>> do_write_all_gather(std::span<const boost::asio::const_buffer> pieces);  // one by one
  virtual void do_expires_at(Clock::time_point) {}
  virtual void do_expires_never() {}
  // Run the coroutine forms on a coroutine of their own; streams that can
  // start the operation directly do so.
  virtual void do_start_read_some(std::span<std::uint8_t> buf, detail::LayerOp& op);
  virtual void do_start_write_all(std::span<const std::uint8_t> data, detail::LayerOp& op);
};

using BoxedStream = std::unique_ptr<EngineStream>;

// A reference to a TcpStream that may outlive it: the stream clears it when it
// closes or goes. Read and used only on the executor the stream's owner runs on.
struct TcpStreamRef {
  TcpStream* stream = nullptr;
};

// Plain TCP, without Nagle's delay. It is also an Asio AsyncReadStream and
// AsyncWriteStream bounded by the deadline, so TLS runs over it directly.
class TcpStream final : public EngineStream {
 public:
  using lowest_layer_type = TcpStream;

  // Over a connected socket.
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  // Not connected yet: connect() first.
  explicit TcpStream(executor_type ex);
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&&) = delete;
  ~TcpStream() override;

  // Connects to `to`, bounded by the deadline; the socket is opened as needed.
  // With `by`, the connect is bounded by that time instead, and the stream's
  // deadline is set (and lifted again) only if the connect has to wait: a
  // handshake already done when connect() returns costs no timer.
  Awaitable<Result<void>> connect(const boost::asio::ip::tcp::endpoint& to,
                                  std::optional<Clock::time_point> by = std::nullopt);
  // Waits until the socket is readable (or the deadline passes).
  Awaitable<Result<void>> wait_readable();

  // In non-blocking mode (set at construction); use it for async work only.
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
  void close() noexcept override;
  void close_finished() noexcept override;
  executor_type get_executor() override { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket* tcp_socket() noexcept override { return &socket_; }
  TcpStream* plain_tcp() noexcept override { return this; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  // The deadline passed: what failed since failed for that.
  bool deadline_expired() const noexcept { return deadline_.expired(); }
  // The server's place for this connection (utils/admission.hpp): told before
  // the socket closes, and kept as long as the stream.
  void hold_admission(std::shared_ptr<AdmissionTicket> ticket) noexcept { admission_ = std::move(ticket); }

  // A reference that outlives the stream (made on the first call).
  const std::shared_ptr<TcpStreamRef>& reference();
  // Nothing more is read from the peer: a read waiting now ends as at the
  // peer's end, and every later one at once, also where the peer's next bytes
  // have arrived already. Writes go on, so what was read may still be answered.
  void stop_reading() noexcept;
  // Both directions end at once: what waits on the socket ends with an error.
  void cut() noexcept;
  bool reading_stopped() const noexcept override { return reading_stopped_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (reading_stopped_) {
            boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code(boost::asio::error::eof),
                                                  std::size_t{0}));
            return;
          }
          const StreamDeadline::Watch watch = deadline_.watch();
          socket_.async_read_some(b, std::move(handler));
          watch.cancel_if_expired();
        },
        token, buffers);
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          const StreamDeadline::Watch watch = deadline_.watch();
          socket_.async_write_some(b, std::move(handler));
          watch.cancel_if_expired();
        },
        token, buffers);
  }

 protected:
  Awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;
  Awaitable<Result<void>> do_write_all(std::span<const std::uint8_t> data) override;
  Awaitable<Result<void>> do_write_all_gather(std::span<const boost::asio::const_buffer> pieces) override;
  Awaitable<Result<void>> do_shutdown_write() override;
  Awaitable<Result<std::size_t>> do_peek(std::span<std::uint8_t> buf) override;
  std::optional<Result<std::size_t>> do_try_peek(std::span<std::uint8_t> buf) override;
  void do_expires_at(Clock::time_point when) override { deadline_.expires_at(socket_.get_executor(), when); }
  void do_expires_never() override { deadline_.expires_never(); }
  void do_start_read_some(std::span<std::uint8_t> buf, detail::LayerOp& op) override;
  void do_start_write_all(std::span<const std::uint8_t> data, detail::LayerOp& op) override;

 private:
  static void cancel_pending(void* self) noexcept;
  void set_options() noexcept;
  // The FIN after what was written, or a reset that leaves no TIME-WAIT.
  void close_socket(bool reset) noexcept;
  // The error for a failed operation: the time-out when the deadline passed.
  ProxyError failure(const boost::system::error_code& ec) const;

  boost::asio::ip::tcp::socket socket_;
  StreamDeadline deadline_;
  // Asio's reactor can wait forever for a second end of stream (no new epoll
  // edge comes after a FIN), so the end is remembered and answered from here.
  bool read_eof_ = false;
  bool reading_stopped_ = false;
  std::shared_ptr<TcpStreamRef> ref_;
  std::shared_ptr<AdmissionTicket> admission_;

  // Reads and writes the kernel can serve at once complete without waiting;
  // after this many in a row one goes through the reactor, so a busy stream
  // lets the other connections of its thread run.
  static constexpr int kDirectStreak = 16;
  bool may_skip_the_wait() noexcept;
  int direct_streak_ = 0;
  // Something was written since the last read: the next read waits for the
  // peer's answer, which is seldom there yet, so it is not tried at once
  // (asio's own read still takes bytes already waiting).
  bool answer_awaited_ = false;
};

BoxedStream make_tcp_stream(boost::asio::ip::tcp::socket socket);

namespace detail {
struct DuplexCore;

// A duplex operation waiting to complete. The handler's executor stays typed:
// nothing is type-erased per operation but this one recycled allocation.
class DuplexOp {
 public:
  // Posts the handler to its executor with the result; frees the operation.
  virtual void complete(boost::system::error_code ec, std::size_t n) = 0;
  // Frees the operation without running the handler.
  virtual void destroy() noexcept = 0;
  boost::asio::cancellation_slot slot;

 protected:
  ~DuplexOp() = default;
};

template <class Handler>
class DuplexOpImpl final : public DuplexOp {
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;
  using Alloc = boost::asio::recycling_allocator<DuplexOpImpl>;

  struct Invoke {
    Handler handler;
    boost::system::error_code ec;
    std::size_t n;
    void operator()() { std::move(handler)(ec, n); }
  };

 public:
  static DuplexOp* create(Handler handler, const boost::asio::any_io_executor& fallback) {
    Alloc alloc;
    DuplexOpImpl* op = alloc.allocate(1);
    return new (op) DuplexOpImpl(std::move(handler), fallback);
  }

  void complete(boost::system::error_code ec, std::size_t n) override {
    Handler handler(std::move(handler_));
    WorkExecutor work(std::move(work_));
    free_self();
    boost::asio::post(work, Invoke{std::move(handler), ec, n});
  }
  void destroy() noexcept override { free_self(); }

 private:
  DuplexOpImpl(Handler handler, const boost::asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, fallback),
                                  boost::asio::execution::outstanding_work.tracked)) {
    slot = boost::asio::get_associated_cancellation_slot(handler_);
  }
  void free_self() noexcept {
    this->~DuplexOpImpl();
    Alloc().deallocate(this, 1);
  }

  Handler handler_;
  WorkExecutor work_;
};
}  // namespace detail

// One end of an in-memory connection made by make_duplex. It behaves like a
// connected socket: bytes written here are read at the other end through a
// bounded buffer (a writer waits while the peer's buffer is full), a half-close
// gives the peer end of stream after the buffered bytes, and once this end is
// closed the peer's writes fail with a broken pipe and its reads see the end.
// It is also an Asio AsyncReadStream/AsyncWriteStream, so asio::ssl::stream can
// run over it. Operations honour per-operation cancellation.
class DuplexStream final : public EngineStream {
 public:
  using lowest_layer_type = DuplexStream;

  DuplexStream(std::shared_ptr<detail::DuplexCore> core, int side, executor_type ex);
  DuplexStream(DuplexStream&& other) noexcept;
  DuplexStream& operator=(DuplexStream&&) = delete;
  ~DuplexStream() override;

  executor_type get_executor() override { return ex_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  void close() noexcept override;
  // Synchronous half-close (what shutdown_write does).
  void shutdown_send() noexcept;
  bool deadline_expired() const noexcept { return deadline_.expired(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return start<Token>(first_buffer<boost::asio::mutable_buffer>(buffers), true, false,
                        std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto buf = first_buffer<boost::asio::const_buffer>(buffers);
    // The core only reads through a write's buffer.
    return start<Token>(boost::asio::mutable_buffer(const_cast<void*>(buf.data()), buf.size()), false, false,
                        std::forward<Token>(token));
  }

 protected:
  Awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;
  Awaitable<Result<void>> do_read_exact(std::span<std::uint8_t> buf) override;
  Awaitable<Result<void>> do_write_all(std::span<const std::uint8_t> data) override;
  Awaitable<Result<void>> do_shutdown_write() override;
  Awaitable<Result<std::size_t>> do_peek(std::span<std::uint8_t> buf) override;
  void do_expires_at(Clock::time_point when) override { deadline_.expires_at(ex_, when); }
  void do_expires_never() override { deadline_.expires_never(); }

 private:
  static void cancel_pending(void* self) noexcept;
  ProxyError failure(const boost::system::error_code& ec) const;

  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  template <class Token>
  auto start(boost::asio::mutable_buffer buf, bool is_read, bool peek, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buf, is_read, peek](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          detail::DuplexOp* op = detail::DuplexOpImpl<Handler>::create(std::move(handler), ex_);
          // Past the deadline nothing starts, not even what could complete at once.
          if (deadline_.expired()) {
            op->complete(boost::asio::error::operation_aborted, 0);
            return;
          }
          const StreamDeadline::Watch watch = deadline_.watch();
          start_op(buf, is_read, peek, op);
          watch.cancel_if_expired();
        },
        token);
  }
  void start_op(boost::asio::mutable_buffer buf, bool is_read, bool peek, detail::DuplexOp* op);

  std::shared_ptr<detail::DuplexCore> core_;
  int side_;
  executor_type ex_;
  StreamDeadline deadline_;
};

// Two connected duplex ends. max_buffer bounds each direction (at least 1).
std::pair<BoxedStream, BoxedStream> make_duplex(EngineStream::executor_type ex, std::size_t max_buffer = 64 * 1024);

// A stream with bytes already read from it put back in front: what a CONNECT
// head or a protocol detection read past its end reaches the next layer (TLS,
// the HTTP/1 reader) first, so no layer has to read byte by byte to avoid
// over-reading. Writes, flush and half-close go straight to the stream below.
class PrefixedStream final : public EngineStream {
 public:
  PrefixedStream(ReadBuffer prefix, BoxedStream next);
  PrefixedStream(std::span<const std::uint8_t> prefix, BoxedStream next);

  // The bytes not yet read again.
  std::size_t prefix_size() const noexcept { return prefix_.size(); }
  void close() noexcept override { next_->close(); }
  void close_finished() noexcept override { next_->close_finished(); }
  executor_type get_executor() override { return next_->get_executor(); }
  // For addresses and socket options only: reading it directly would skip the prefix.
  boost::asio::ip::tcp::socket* tcp_socket() noexcept override { return next_->tcp_socket(); }
  const TlsDetails* tls_details() const noexcept override { return next_->tls_details(); }
  TcpStream* plain_tcp() noexcept override { return prefix_.empty() ? next_->plain_tcp() : nullptr; }
  bool reading_stopped() const noexcept override { return next_->reading_stopped(); }

 protected:
  Awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;
  Awaitable<Result<void>> do_read_exact(std::span<std::uint8_t> buf) override;
  Awaitable<Result<void>> do_write_all(std::span<const std::uint8_t> data) override;
  Awaitable<Result<void>> do_flush() override;
  Awaitable<Result<void>> do_shutdown_write() override;
  // The prefix when it holds bytes (no wait), else the stream below's peek.
  Awaitable<Result<std::size_t>> do_peek(std::span<std::uint8_t> buf) override;
  std::optional<Result<std::size_t>> do_try_peek(std::span<std::uint8_t> buf) override;
  Awaitable<Result<void>> do_write_all_gather(std::span<const boost::asio::const_buffer> pieces) override;
  void do_expires_at(Clock::time_point when) override { next_->expires_at(when); }
  void do_expires_never() override { next_->expires_never(); }
  void do_start_read_some(std::span<std::uint8_t> buf, detail::LayerOp& op) override;
  void do_start_write_all(std::span<const std::uint8_t> data, detail::LayerOp& op) override;

 private:
  std::size_t take_prefix(std::span<std::uint8_t> buf) noexcept;

  ReadBuffer prefix_;
  BoxedStream next_;
};

// A TLS stream; handshake() must succeed before data is exchanged.
class TlsStream : public EngineStream {
 public:
  virtual Awaitable<Result<void>> handshake() = 0;
};

// The server side of TLS (the peer is a TLS client). Handshake failures are
// TlsHandshakeFailed with the TLS library's reason.
class TlsServerStream : public TlsStream {
 public:
  // The context only needs to live through the call.
  static Result<std::unique_ptr<TlsServerStream>> create(boost::asio::ip::tcp::socket socket,
                                                         boost::asio::ssl::context& ctx);
  // Over any stream: TCP, the duplex, another TLS stream (a tunnel inside
  // TLS), a PrefixedStream.
  static Result<std::unique_ptr<TlsServerStream>> create(BoxedStream next, boost::asio::ssl::context& ctx);
};

struct TlsClientOptions {
  // Sent as SNI (unless it is an IP address) and, when the context verifies,
  // the name or address the certificate must match. Verification needs it.
  std::string server_name;
  // Offered ALPN protocols in order; empty sends no ALPN extension.
  std::vector<std::string> alpn;
};

// The client side of TLS (the peer is a TLS server).
class TlsClientStream : public TlsStream {
 public:
  static Result<std::unique_ptr<TlsClientStream>> create(boost::asio::ip::tcp::socket socket,
                                                         boost::asio::ssl::context& ctx,
                                                         const TlsClientOptions& options);
  static Result<std::unique_ptr<TlsClientStream>> create(BoxedStream next, boost::asio::ssl::context& ctx,
                                                         const TlsClientOptions& options);
};

}  // namespace vantrel::utils
