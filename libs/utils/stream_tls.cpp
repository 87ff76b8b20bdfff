// TLS streams over asio::ssl::stream, one template for every layer underneath:
// a TCP stream or a duplex end directly (both Asio streams bounded by their
// deadline), and any other EngineStream (TLS inside TLS, a prefixed stream)
// through an adapter that makes its callback forms an Asio stream. The
// TLS engine is touched only on the stream's strand, so a reader and a writer
// coroutine may run on any threads.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "utils/io_error.hpp"
#include "utils/stream.hpp"

namespace vantrel::utils {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using Executor = EngineStream::executor_type;
using IoExecutor = asio::io_context::executor_type;

namespace {

using Strand = asio::strand<Executor>;

// Any EngineStream as an Asio AsyncReadStream/AsyncWriteStream, through the
// stream's callback forms: nothing is spawned per operation, and the one
// allocation, recycled, holds the waiting handler. A failure below reaches the
// TLS engine as one error code, and the ProxyError itself is kept so that the
// TLS stream can hand the original on.
class StreamLayer {
 public:
  using executor_type = Executor;
  using lowest_layer_type = StreamLayer;

  explicit StreamLayer(BoxedStream next) : next_(std::move(next)) {}

  executor_type get_executor() { return next_->get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  EngineStream& stream() noexcept { return *next_; }

  // The error behind the last failed read or write, once.
  std::optional<ProxyError> take_read_error() { return std::exchange(read_error_, std::nullopt); }
  std::optional<ProxyError> take_write_error() { return std::exchange(write_error_, std::nullopt); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return start<Token>(first_buffer<asio::mutable_buffer>(buffers), true, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    const auto buf = first_buffer<asio::const_buffer>(buffers);
    return start<Token>(asio::mutable_buffer(const_cast<void*>(buf.data()), buf.size()), false,
                        std::forward<Token>(token));
  }

 private:
  // The marker code of a failure of the stream below.
  static error_code layer_failed() { return make_error_code(boost::system::errc::io_error); }

  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // One operation below, waiting with the handler of the TLS engine's.
  template <class Handler>
  class Op final : public detail::LayerOp {
    using HandlerExecutor = asio::associated_executor_t<Handler, Executor>;
    using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<const HandlerExecutor&>(),
                                                            asio::execution::outstanding_work.tracked))>;
    using Alloc = asio::recycling_allocator<Op>;

    struct Invoke {
      Handler handler;
      error_code ec;
      std::size_t n;
      void operator()() { std::move(handler)(ec, n); }
    };

   public:
    static Op* create(Handler handler, StreamLayer& layer, std::size_t size, bool is_read) {
      Alloc alloc;
      Op* op = alloc.allocate(1);
      return new (op) Op(std::move(handler), layer, size, is_read);
    }

    void complete(Result<std::size_t> result) override {
      error_code ec;
      std::size_t n = 0;
      if (!result) {
        // A cancellation from above is only that; any other failure is kept whole.
        if (result.error().cause() == ErrorCause::cancelled) {
          ec = asio::error::operation_aborted;
        } else {
          ec = layer_failed();
          (is_read_ ? layer_.read_error_ : layer_.write_error_) = std::move(result).error();
        }
      } else if (*result == 0 && is_read_ && size_ != 0) {
        ec = asio::error::eof;
      } else {
        n = *result;
      }
      Handler handler(std::move(handler_));
      WorkExecutor work(std::move(work_));
      this->~Op();
      Alloc().deallocate(this, 1);
      asio::post(work, Invoke{std::move(handler), ec, n});
    }

   private:
    Op(Handler handler, StreamLayer& layer, std::size_t size, bool is_read)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_, layer.get_executor()),
                             asio::execution::outstanding_work.tracked)),
          layer_(layer),
          size_(size),
          is_read_(is_read) {
      slot = asio::get_associated_cancellation_slot(handler_);
    }

    Handler handler_;
    WorkExecutor work_;
    StreamLayer& layer_;
    std::size_t size_;
    bool is_read_;
  };

  template <class Token>
  auto start(asio::mutable_buffer buf, bool is_read, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buf, is_read](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          detail::LayerOp* op = Op<Handler>::create(std::move(handler), *this, buf.size(), is_read);
          std::span<std::uint8_t> bytes(static_cast<std::uint8_t*>(buf.data()), buf.size());
          if (is_read) {
            next_->start_read_some(bytes, *op);
          } else {
            next_->start_write_all(bytes, *op);
          }
        },
        token);
  }

  BoxedStream next_;
  std::optional<ProxyError> read_error_;
  std::optional<ProxyError> write_error_;
};

void half_close(TcpStream& tcp, error_code& ec) {
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}
void half_close(DuplexStream& duplex, error_code& ec) {
  duplex.shutdown_send();
  ec = {};
}
void close_transport(TcpStream& tcp) { tcp.close(); }
void close_transport(DuplexStream& duplex) { duplex.close(); }
void close_transport(StreamLayer& layer) { layer.stream().close(); }
void close_finished_transport(TcpStream& tcp) { tcp.close_finished(); }
void close_finished_transport(DuplexStream& duplex) { duplex.close(); }
void close_finished_transport(StreamLayer& layer) { layer.stream().close_finished(); }

EngineStream& deadline_owner(TcpStream& tcp) { return tcp; }
EngineStream& deadline_owner(DuplexStream& duplex) { return duplex; }
EngineStream& deadline_owner(StreamLayer& layer) { return layer.stream(); }

// The layer below failed because its deadline passed. A stream below the
// adapter says so in the error it hands on.
bool deadline_expired(TcpStream& tcp) { return tcp.deadline_expired(); }
bool deadline_expired(DuplexStream& duplex) { return duplex.deadline_expired(); }
bool deadline_expired(StreamLayer&) { return false; }

// The error a failure of the layer below stood for, when it was one.
std::optional<ProxyError> layer_error(TcpStream&, bool) { return std::nullopt; }
std::optional<ProxyError> layer_error(DuplexStream&, bool) { return std::nullopt; }
std::optional<ProxyError> layer_error(StreamLayer& layer, bool read) {
  return read ? layer.take_read_error() : layer.take_write_error();
}

std::string handshake_error_text(SSL* ssl, const error_code& ec) {
  // A peer that vanishes mid-handshake did not skip a close_notify; it never
  // finished the conversation.
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return std::string(kEarlyEof);
  std::string text = io_error_text(ec);
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) fmt::format_to(std::back_inserter(text), " ({})", X509_verify_cert_error_string(result));
  }
  return text;
}

ErrorCause handshake_cause(const error_code& ec) {
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return ErrorCause::end_of_stream;
  return io_error_cause(ec);
}

template <class Next, class Base>
class TlsImpl final : public Base {
 public:
  TlsImpl(Next next, ssl::context& ctx, bool server)
      : ssl_(std::move(next), ctx), strand_(ssl_.next_layer().get_executor()), server_(server) {}

  SSL* native() { return ssl_.native_handle(); }
  void set_sent_sni(std::string name) { sent_sni_ = std::move(name); }

  Awaitable<Result<void>> handshake() override {
    if (deadline_expired(ssl_.next_layer())) {
      const ProxyError timed_out = deadline_passed();
      co_return fail(ProxyError::tls_handshake_failed(timed_out.text()).caused_by(timed_out));
    }
    if (!strand_.running_in_this_thread()) co_await hop();
    error_code ec;
    const auto side = server_ ? ssl::stream_base::server : ssl::stream_base::client;
    co_await ssl_.async_handshake(side, bound(ec));
    if (ec) {
      auto below = layer_error(ssl_.next_layer(), true);
      if (!below) below = layer_error(ssl_.next_layer(), false);
      if (!below && deadline_expired(ssl_.next_layer())) below = deadline_passed();
      if (below) co_return fail(ProxyError::tls_handshake_failed(below->text()).caused_by(*below));
      co_return fail(ProxyError::tls_handshake_failed(handshake_error_text(native(), ec)).with_cause(handshake_cause(ec)));
    }
    capture_details();
    co_return Result<void>{};
  }

  void close() noexcept override { close_transport(ssl_.next_layer()); }
  void close_finished() noexcept override { close_finished_transport(ssl_.next_layer()); }
  Executor get_executor() override { return ssl_.next_layer().get_executor(); }
  const TlsDetails* tls_details() const noexcept override { return &details_; }

 protected:
  Awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    if (read_end_ == asio::error::eof) co_return 0;
    if (read_end_) co_return fail(io_error(read_end_));
    if (deadline_expired(ssl_.next_layer())) co_return fail(deadline_passed());
    if (!strand_.running_in_this_thread()) co_await hop();
    error_code ec;
    const std::size_t n = co_await ssl_.async_read_some(asio::buffer(buf.data(), buf.size()), bound(ec));
    remember_end(ec);
    if (ec == asio::error::eof) co_return 0;  // the peer's close_notify
    if (ec) co_return fail(failure(ec, true));
    co_return n;
  }

  Awaitable<Result<void>> do_read_exact(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return Result<void>{};
    if (read_end_ == asio::error::eof) co_return fail(early_eof());
    if (read_end_) co_return fail(io_error(read_end_));
    if (deadline_expired(ssl_.next_layer())) co_return fail(deadline_passed());
    if (!strand_.running_in_this_thread()) co_await hop();
    error_code ec;
    co_await asio::async_read(ssl_, asio::buffer(buf.data(), buf.size()), bound(ec));
    remember_end(ec);
    if (ec == asio::error::eof) co_return fail(early_eof());
    if (ec) co_return fail(failure(ec, true));
    co_return Result<void>{};
  }

  Awaitable<Result<void>> do_write_all(std::span<const std::uint8_t> data) override {
    if (deadline_expired(ssl_.next_layer())) co_return fail(deadline_passed());
    if (!strand_.running_in_this_thread()) co_await hop();
    error_code ec;
    const std::size_t n = co_await asio::async_write(ssl_, asio::buffer(data.data(), data.size()), bound(ec));
    if (ec) co_return fail(failure(ec, false));
    if (n != data.size()) co_return fail(errno_error(EPIPE));
    co_return Result<void>{};
  }

  // Pieces that fit one record go out as one: a head and its first body
  // piece become one record and one write below.
  Awaitable<Result<void>> do_write_all_gather(std::span<const asio::const_buffer> pieces) override {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    if (pieces.size() < 2 || total > kRecordBatch) co_return co_await EngineStream::do_write_all_gather(pieces);
    batch_.clear();
    for (const auto& piece : pieces) {
      const auto* bytes = static_cast<const std::uint8_t*>(piece.data());
      batch_.insert(batch_.end(), bytes, bytes + piece.size());
    }
    co_return co_await do_write_all(batch_);
  }

  void do_expires_at(EngineStream::Clock::time_point when) override {
    deadline_owner(ssl_.next_layer()).expires_at(when);
  }
  void do_expires_never() override { deadline_owner(ssl_.next_layer()).expires_never(); }

  // The callback forms, for a TLS stream layered over this one: the engine's
  // own operations started on the strand, nothing spawned.
  void do_start_read_some(std::span<std::uint8_t> buf, detail::LayerOp& op) override {
    if (buf.empty() || read_end_ == asio::error::eof) return op.complete(0);
    if (read_end_) return op.complete(fail(io_error(read_end_)));
    if (deadline_expired(ssl_.next_layer())) return op.complete(fail(deadline_passed()));
    asio::dispatch(strand_, [this, buf, &op] {
      ssl_.async_read_some(asio::buffer(buf.data(), buf.size()),
                           asio::bind_cancellation_slot(
                               op.slot, asio::bind_executor(strand_, [this, &op](error_code ec, std::size_t n) {
                                 remember_end(ec);
                                 if (ec == asio::error::eof) return op.complete(0);
                                 if (ec) return op.complete(fail(failure(ec, true)));
                                 op.complete(n);
                               })));
    });
  }

  void do_start_write_all(std::span<const std::uint8_t> data, detail::LayerOp& op) override {
    if (deadline_expired(ssl_.next_layer())) return op.complete(fail(deadline_passed()));
    asio::dispatch(strand_, [this, data, &op] {
      asio::async_write(ssl_, asio::buffer(data.data(), data.size()),
                        asio::bind_cancellation_slot(
                            op.slot, asio::bind_executor(strand_, [this, &op, want = data.size()](error_code ec,
                                                                                                std::size_t n) {
                              if (ec) return op.complete(fail(failure(ec, false)));
                              if (n != want) return op.complete(fail(errno_error(EPIPE)));
                              op.complete(n);
                            })));
    });
  }

  Awaitable<Result<void>> do_shutdown_write() override {
    if (!strand_.running_in_this_thread()) co_await hop();
    error_code ec;
    auto token = bound(ec);
    co_await asio::async_initiate<decltype(token), void(error_code)>(
        [this](auto handler) {
          // Asio's shutdown sends our close_notify and then waits to read the
          // peer's. Marking the peer's as received for the length of the call
          // makes OpenSSL report the shutdown done once ours is out; the mark
          // is undone before anything else runs on the strand, so reads go on.
          SSL* s = native();
          const int before = SSL_get_shutdown(s);
          SSL_set_shutdown(s, before | SSL_RECEIVED_SHUTDOWN);
          ssl_.async_shutdown(std::move(handler));
          SSL_set_shutdown(s, (SSL_get_shutdown(s) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
        },
        token);
    if (ec) co_return fail(failure(ec, false));
    if constexpr (std::is_same_v<Next, StreamLayer>) {
      co_return co_await ssl_.next_layer().stream().shutdown_write();
    } else {
      half_close(ssl_.next_layer(), ec);
      if (ec) co_return fail(io_error(ec));
      co_return Result<void>{};
    }
  }

 private:
  auto bound(error_code& ec) { return asio::bind_executor(strand_, asio::redirect_error(asio::use_awaitable, ec)); }

  ProxyError failure(const error_code& ec, bool read) {
    if (auto below = layer_error(ssl_.next_layer(), read)) return std::move(*below);
    if (deadline_expired(ssl_.next_layer())) return deadline_passed();
    return io_error(ec);
  }
  Awaitable<void> hop() { return asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable)); }

  // An end of the read side (close_notify, truncation, transport error) is
  // final. Answering later reads from here keeps them from waiting on a
  // socket that will never signal again; a cancelled read is not an end.
  void remember_end(const error_code& ec) {
    if (ec && ec != asio::error::operation_aborted) read_end_ = ec;
  }

  void capture_details() {
    SSL* s = native();
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(s, &alpn, &alpn_len);
    if (alpn != nullptr && alpn_len != 0) details_.alpn.emplace(reinterpret_cast<const char*>(alpn), alpn_len);
    if (server_) {
      if (const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) details_.sni.emplace(name);
    } else if (!sent_sni_.empty()) {
      details_.sni = sent_sni_;
    }
    details_.version.emplace(SSL_get_version(s));
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(s)) {
      const char* name = SSL_CIPHER_standard_name(cipher);
      details_.cipher.emplace(name != nullptr ? name : SSL_CIPHER_get_name(cipher));
    }
  }

  ssl::stream<Next> ssl_;
  // Kept typed: binding a typed strand costs no allocation per operation,
  // where a strand inside an any_io_executor would outgrow its inline buffer.
  Strand strand_;
  bool server_;
  std::string sent_sni_;
  TlsDetails details_;
  error_code read_end_;  // touched by the reader only
  // The largest plaintext of one TLS record.
  static constexpr std::size_t kRecordBatch = 16 * 1024;
  std::vector<std::uint8_t> batch_;  // the writer's only
};

template <class Base, class Next>
Result<std::unique_ptr<TlsImpl<Next, Base>>> make_impl(Next next, ssl::context& ctx, bool server) {
  try {
    return std::make_unique<TlsImpl<Next, Base>>(std::move(next), ctx, server);
  } catch (const std::exception& e) {  // SSL_new failed
    return fail(ProxyError::tls_handshake_failed(e.what()));
  }
}

template <class Next>
Result<std::unique_ptr<TlsServerStream>> make_server(Next next, ssl::context& ctx) {
  auto impl = make_impl<TlsServerStream>(std::move(next), ctx, true);
  if (!impl) return fail(std::move(impl).error());
  return std::unique_ptr<TlsServerStream>(std::move(*impl));
}

std::string alpn_wire(const std::vector<std::string>& protocols, bool& ok) {
  std::string wire;
  ok = true;
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) {
      ok = false;
      return {};
    }
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

template <class Next>
Result<std::unique_ptr<TlsClientStream>> make_client(Next next, ssl::context& ctx, const TlsClientOptions& options) {
  const std::string& name = options.server_name;
  if (name.find('\0') != std::string::npos) {
    return fail(ProxyError::tls_handshake_failed("server name contains a NUL byte"));
  }
  bool alpn_ok = false;
  const std::string wire = alpn_wire(options.alpn, alpn_ok);
  if (!alpn_ok) return fail(ProxyError::tls_handshake_failed("ALPN protocol names must be 1 to 255 bytes"));

  const bool verify = (SSL_CTX_get_verify_mode(ctx.native_handle()) & SSL_VERIFY_PEER) != 0;
  if (verify && name.empty()) {
    return fail(ProxyError::tls_handshake_failed("certificate verification needs a server name"));
  }

  auto made = make_impl<TlsClientStream>(std::move(next), ctx, false);
  if (!made) return fail(std::move(made).error());
  auto& impl = *made;
  SSL* s = impl->native();
  if (!name.empty()) {
    error_code not_ip;
    asio::ip::make_address(name, not_ip);
    const bool is_ip = !not_ip;
    // SNI carries host names only; an address is matched against the
    // certificate's IP entries instead.
    if (!is_ip) {
      if (SSL_set_tlsext_host_name(s, name.c_str()) != 1) {
        return fail(ProxyError::tls_handshake_failed("invalid server name: " + name));
      }
      impl->set_sent_sni(name);
    }
    if (verify) {
      const int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str())
                            : SSL_set1_host(s, name.c_str());
      if (set != 1) return fail(ProxyError::tls_handshake_failed("invalid server name: " + name));
    }
  }
  if (!wire.empty() &&
      SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size())) != 0) {
    return fail(ProxyError::tls_handshake_failed("could not set the ALPN list"));
  }
  return std::unique_ptr<TlsClientStream>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<TlsServerStream>> TlsServerStream::create(asio::ip::tcp::socket socket, ssl::context& ctx) {
  return make_server(TcpStream(std::move(socket)), ctx);
}

Result<std::unique_ptr<TlsServerStream>> TlsServerStream::create(BoxedStream next, ssl::context& ctx) {
  if (auto* tcp = dynamic_cast<TcpStream*>(next.get())) return make_server(std::move(*tcp), ctx);
  if (auto* duplex = dynamic_cast<DuplexStream*>(next.get())) return make_server(std::move(*duplex), ctx);
  return make_server(StreamLayer(std::move(next)), ctx);
}

Result<std::unique_ptr<TlsClientStream>> TlsClientStream::create(asio::ip::tcp::socket socket, ssl::context& ctx,
                                                                 const TlsClientOptions& options) {
  return make_client(TcpStream(std::move(socket)), ctx, options);
}

Result<std::unique_ptr<TlsClientStream>> TlsClientStream::create(BoxedStream next, ssl::context& ctx,
                                                                 const TlsClientOptions& options) {
  if (auto* tcp = dynamic_cast<TcpStream*>(next.get())) return make_client(std::move(*tcp), ctx, options);
  if (auto* duplex = dynamic_cast<DuplexStream*>(next.get())) return make_client(std::move(*duplex), ctx, options);
  return make_client(StreamLayer(std::move(next)), ctx, options);
}

}  // namespace vantrel::utils
