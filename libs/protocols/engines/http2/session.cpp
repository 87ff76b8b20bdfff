#include "protocols/engines/http2/session.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "utils/io_error.hpp"
#include "utils/process_registry.hpp"
#include "utils/log.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http2 {

namespace asio = boost::asio;
using utils::Awaitable;
using utils::ProxyError;
using utils::Result;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::http2::session");
  return log;
}

// One read from the transport; nghttp2 takes it whole.
constexpr std::size_t kReadSize = 16 * 1024;
// The writer gathers frames up to this much before one write.
constexpr std::size_t kBatchSize = 64 * 1024;
// Response heads a client stream holds unread (interim ones pile up only when
// a peer floods them); more resets the stream.
constexpr std::size_t kMaxQueuedHeads = 8;
// How long the closing half-close may take before the transport is dropped.
constexpr auto kShutdownLimit = std::chrono::seconds(1);

constexpr std::array<std::string_view, 14> kErrorCodeNames = {
    "NO_ERROR",      "PROTOCOL_ERROR",    "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
    "STREAM_CLOSED", "FRAME_SIZE_ERROR",  "REFUSED_STREAM",      "CANCEL",             "COMPRESSION_ERROR",
    "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};

constexpr std::string_view kResetPrefix = "stream reset";
constexpr std::string_view kClosedPrefix = "connection closed";
constexpr std::string_view kRefusedByGoaway = "stream refused by GOAWAY";

// Waits until the timer is cancelled (its expiry stays at the far future, so
// any number of coroutines may wait on it and cancel() wakes them all).
// True when the waiting coroutine itself was cancelled (a time limit around
// the operation, a parallel group), not merely woken.
Awaitable<bool> wait_on(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

ProxyError cancelled_error() {
  return ProxyError::http2_stream_error("operation cancelled").with_cause(utils::ErrorCause::cancelled);
}

bool is_http2_error(const ProxyError& e) {
  return e.kind() == ProxyError::Kind::Http2StreamError || e.kind() == ProxyError::Kind::Http2FrameError;
}

// The header fields as nghttp2 takes them; nghttp2 copies them on submission,
// so one buffer per thread serves every call.
std::span<const nghttp2_nv> to_nv(const H2Fields& fields) {
  thread_local std::vector<nghttp2_nv> nv;
  nv.clear();
  for (const H2Field& f : fields) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

}  // namespace

std::string error_code_name(std::uint32_t code) {
  if (code < kErrorCodeNames.size()) return std::string(kErrorCodeNames[code]);
  return fmt::format("{:#x}", code);
}

bool is_goaway(const ProxyError& e) {
  return is_http2_error(e) && e.text().find("GOAWAY") != std::string::npos;
}

bool is_connection_io(const ProxyError& e) {
  return is_http2_error(e) && e.text().find("I/O error") != std::string::npos;
}

bool is_cancelled_write(const ProxyError& e) {
  if (e.kind() != ProxyError::Kind::Http2StreamError) return false;
  const std::string_view text = e.text();
  return text.starts_with(kResetPrefix) || text.starts_with(kClosedPrefix) || text.starts_with(kRefusedByGoaway);
}

// ---------------------------------------------------------------------------

namespace {

// The window a stream starts with: small, so that streams nobody reads hold
// little; it grows while the stream is read.
std::uint32_t initial_stream_window(const H2Limits& limits) noexcept {
  constexpr std::uint32_t kInitialStreamWindow = 64 * 1024;
  return std::min<std::uint32_t>({limits.stream_window, kInitialStreamWindow, NGHTTP2_MAX_WINDOW_SIZE});
}

// Past the window budget, what a stream gets out of its connection's floor.
constexpr std::uint32_t kFloorGrant = 16 * 1024;

struct ProcessUnreadBudget {
  std::shared_ptr<H2UnreadBudget> budget = std::make_shared<H2UnreadBudget>(64 << 20);
};

}  // namespace

std::shared_ptr<H2UnreadBudget> process_unread_budget() {
  return utils::process_registry().get<ProcessUnreadBudget>().budget;
}

struct H2Session::Impl {
  Impl(H2Session& owner_, utils::BoxedStream transport_, H2Limits limits_, bool server_);
  ~Impl() {
    if (ng != nullptr) nghttp2_session_del(ng);
  }

  H2Session& owner;
  utils::BoxedStream transport;
  H2Limits limits;
  bool server;
  nghttp2_session* ng = nullptr;

  asio::steady_timer writer_wake;
  asio::steady_timer accept_wake;
  asio::steady_timer slot_wake;
  asio::steady_timer idle_timer;

  // Open streams; nghttp2 holds the same raw pointer as its stream data. A
  // stream belongs to its user once accept() or open() handed it out; until
  // then (a request head arriving, a stream waiting to be accepted) `held`
  // keeps it.
  struct Open {
    H2Stream* stream;
    std::shared_ptr<H2Stream> held;
  };
  std::unordered_map<std::int32_t, Open> streams;
  // Server role: the streams whose request head arrived, not accepted yet.
  // Only open streams are here, so nghttp2's stream limit bounds it.
  std::deque<std::int32_t> accept_queue;
  // Streams whose last frame of output is in the batch being written.
  std::vector<std::shared_ptr<H2Stream>> sent_waiters;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  // Server role: finds the peer's second SETTINGS acknowledgement (that of
  // the frame carrying our stream limit) in what it sends, to keep it from
  // nghttp2. Reads frame headers only; off once that acknowledgement passed.
  struct AckFilter {
    bool active = false;
    std::size_t preface_left = 24;  // the client's connection preface
    std::uint64_t payload_left = 0;
    std::array<std::uint8_t, 9> header{};
    std::size_t header_have = 0;
    int acks_seen = 0;
  } ack_filter;
  std::vector<std::uint8_t> filtered;
  // Bytes to give back to the connection window (of dropped bodies, or read)
  // once nghttp2 is out of its callbacks.
  std::size_t consume_later = 0;
  // Unread bytes of the streams whose connection window was given back on
  // arrival; bounded by limits.unread_allowance.
  std::size_t rx_credited = 0;
  std::shared_ptr<H2UnreadBudget> budget;
  // Client role: stream windows come out of `windows`, and once that is
  // spent out of what is left of the connection's floor. A stream whose head
  // went out waits in `unwindowed` for its first window: given once nghttp2
  // is out of its callbacks, and when neither can give it, as soon as one
  // can (`regrant`; the budget wakes us when it has room again).
  std::shared_ptr<H2WindowBudget> windows;
  std::size_t floor_left = 0;
  std::deque<std::int32_t> unwindowed;
  bool regrant = false;
  bool budget_waiting = false;
  asio::any_io_executor run_executor;  // what run() runs on

  bool peer_settings = false;
  bool running = false;
  bool ending = false;  // the writer is done; the transport is being closed
  bool ended = false;   // every stream has been ended
  bool reader_done = false;
  bool peer_eof = false;
  bool peer_ended_in_order = false;  // its transport ended cleanly (a close_notify, a FIN)
  bool close_requested = false;
  bool goaway_recv = false;
  std::uint32_t goaway_code = 0;
  std::int32_t goaway_last = 0;
  std::size_t local_open = 0;  // client role: streams opened here and not closed
  // Server role: the highest stream whose request head came in whole. A
  // GOAWAY names it as the last stream processed; nghttp2's own count takes
  // in a stream whose head had only begun (a CONTINUATION flood's).
  std::int32_t last_head_done = 0;
  std::optional<ProxyError> failure;
  // nghttp2 gave up on the session: the GOAWAY code written by hand.
  std::optional<std::uint32_t> fatal_goaway;
  std::string lib_error;  // nghttp2's last error text
  utils::EngineStream::Clock::time_point idle_since{};

  void kick() noexcept { writer_wake.cancel(); }
  void fail_with(ProxyError e) {
    if (!failure) failure = std::move(e);
  }
  ProxyError protocol_error(std::string_view what) const {
    return ProxyError::http2_frame_error(lib_error.empty() ? fmt::format("protocol error: {}", what)
                                                           : fmt::format("protocol error: {}: {}", what, lib_error));
  }
  static H2Stream* stream_of(nghttp2_session* s, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }
  void apply_consume() {
    if (consume_later == 0) return;
    nghttp2_session_consume_connection(ng, std::exchange(consume_later, 0));
  }
  // Window work put off while nghttp2 was in its callbacks.
  bool settle_pending() const noexcept { return consume_later > 0 || regrant; }
  void settle() {
    apply_consume();
    if (regrant) grant_first_windows();
  }
  void grant_first_windows();
  bool grant_first_window(H2Stream& stream);
  // Widens the stream's window by `n`: out of the budget in the client role
  // (false when it has no room).
  bool widen(H2Stream& stream, std::uint32_t n);
  void open_window(H2Stream& stream, std::uint32_t n);
  void wait_for_budget();
  bool nghttp2_done() const { return nghttp2_session_want_read(ng) == 0 && nghttp2_session_want_write(ng) == 0; }

  // The bytes read, less the acknowledgement nghttp2 must not see.
  std::span<const std::uint8_t> without_limit_ack(std::span<const std::uint8_t> got);
  // Hands the first `n` bytes of `in` to nghttp2.
  ssize_t feed(std::size_t n) {
    const std::span<const std::uint8_t> bytes = without_limit_ack({in.data(), n});
    return nghttp2_session_mem_recv(ng, bytes.data(), bytes.size());
  }
  Awaitable<Result<bool>> send_batch();
  Awaitable<Result<void>> do_handshake();
  Awaitable<void> reader();
  Awaitable<void> writer();
  Awaitable<void> idle_watch();
  // A GOAWAY with `code` and the last stream whose request was taken in.
  std::array<std::uint8_t, 17> goaway_frame(std::uint32_t code) const;
  // The GOAWAY code for nghttp2's giving up with `rv`: a flood, or too many
  // CONTINUATION frames, is ENHANCE_YOUR_CALM; anything else a protocol error.
  static std::uint32_t fatal_code(ssize_t rv) noexcept {
    return rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? std::uint32_t{NGHTTP2_ENHANCE_YOUR_CALM}
                                                                                : std::uint32_t{NGHTTP2_PROTOCOL_ERROR};
  }
  void request_close();
  // A stream object goes away while the connection runs: a stream still open
  // is reset (NO_ERROR once our side ended it, else CANCEL) and its unread
  // body is given back to the connection window.
  void forget(H2Stream& stream);
  // Takes `id` out of the open streams (its shared_ptr, if held, is returned
  // so that the stream outlives the caller's use of it).
  std::shared_ptr<H2Stream> drop(std::int32_t id);
  ProxyError stream_end_error() const;
  void finish();

  // nghttp2's callbacks; user_data is the Impl.
  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session* s, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_stream_close(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user);
  static int on_frame_send(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int on_frame_not_send(nghttp2_session* s, const nghttp2_frame* frame, int lib_error, void* user);
  static int on_error(nghttp2_session* s, int lib_error, const char* msg, std::size_t len, void* user);
  static ssize_t read_data(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user);
};

namespace {

// The callbacks every session shares (nghttp2 copies them into each session).
struct Callbacks {
  nghttp2_session_callbacks* cbs = nullptr;
  Callbacks() {
    nghttp2_session_callbacks_new(&cbs);
    using I = H2Session::Impl;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &I::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &I::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &I::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &I::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &I::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &I::on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &I::on_frame_not_send);
    nghttp2_session_callbacks_set_error_callback2(cbs, &I::on_error);
  }
  ~Callbacks() { nghttp2_session_callbacks_del(cbs); }
};

struct Options {
  nghttp2_option* opt = nullptr;
  explicit Options(const H2Limits& limits) {
    nghttp2_option_new(&opt);
    // Window updates follow what the stream's reader takes, not what arrives.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_settings(opt, 32);
    nghttp2_option_set_max_outbound_ack(opt, 1000);
    // What we send may be as large as what we take, and rules may add to it.
    nghttp2_option_set_max_send_header_block_length(opt, std::max<std::size_t>(64 * 1024, 2 * std::size_t{limits.max_header_list_size}));
    nghttp2_option_set_max_continuations(opt, 8);
    nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
    nghttp2_option_set_max_reserved_remote_streams(opt, 0);
  }
  ~Options() { nghttp2_option_del(opt); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
};

}  // namespace

H2Session::Impl::Impl(H2Session& owner_, utils::BoxedStream transport_, H2Limits limits_, bool server_)
    : owner(owner_),
      transport(std::move(transport_)),
      limits(limits_),
      server(server_),
      writer_wake(transport->get_executor(), asio::steady_timer::time_point::max()),
      accept_wake(transport->get_executor(), asio::steady_timer::time_point::max()),
      slot_wake(transport->get_executor(), asio::steady_timer::time_point::max()),
      idle_timer(transport->get_executor()),
      in(kReadSize) {
  static const Callbacks callbacks;
  const Options options(limits);
  budget = limits.unread_budget ? limits.unread_budget : process_unread_budget();
  if (!server) {
    windows = limits.window_budget ? limits.window_budget : process_window_budget();
    floor_left = limits.window_floor;
  }
  if (server) {
    nghttp2_session_server_new2(&ng, callbacks.cbs, this, options.opt);
  } else {
    nghttp2_session_client_new2(&ng, callbacks.cbs, this, options.opt);
  }
  if (ng == nullptr) throw std::bad_alloc();
  std::array<nghttp2_settings_entry, 4> iv{{
      // A destination's streams start with none: each is granted its own
      // as its head goes out, out of the budget.
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, server ? initial_stream_window(limits) : 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_size},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  }};
  if (server) {
    // nghttp2 treats a stream past an acknowledged limit as an error of the
    // whole connection, losing every stream on it; past a limit still
    // unacknowledged it refuses only that stream (REFUSED_STREAM), as a
    // stream error should be. So the limit goes in a SETTINGS frame of its
    // own whose acknowledgement nghttp2 never sees (without_limit_ack), and
    // stays the one it refuses streams by. A server announces no ENABLE_PUSH.
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv.data(), 2);
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv.data() + 2, 1);
    ack_filter.active = true;
  } else {
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  }
  const auto window =
      static_cast<std::int32_t>(std::min<std::uint32_t>(limits.connection_window, NGHTTP2_MAX_WINDOW_SIZE));
  if (window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, window);
  }
}

// --- nghttp2 callbacks -----------------------------------------------------

int H2Session::Impl::on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::int32_t id = frame->hd.stream_id;
  if (self.server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto stream =
        std::shared_ptr<H2Stream>(new H2Stream(self.owner.weak_from_this(), id, self.transport->get_executor()));
    nghttp2_session_set_stream_user_data(s, id, stream.get());
    self.streams.emplace(id, Open{stream.get(), std::move(stream)});
  }
  if (H2Stream* stream = stream_of(s, id)) {
    stream->incoming_.clear();
    stream->incoming_size_ = 0;
  }
  return 0;
}

int H2Session::Impl::on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* user) {
  auto& self = *static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* stream = stream_of(s, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // The size SETTINGS_MAX_HEADER_LIST_SIZE counts: each field's name and
  // value plus 32.
  stream->incoming_size_ += namelen + valuelen + 32;
  if (stream->incoming_size_ > self.limits.max_header_list_size) {
    VANTREL_LOG_DEBUG(logger(), "[H2] Header block over {} bytes refused | stream={}", self.limits.max_header_list_size,
                      frame->hd.stream_id);
    stream->incoming_.clear();
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  stream->incoming_.push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                               std::string(reinterpret_cast<const char*>(value), valuelen)});
  return 0;
}

int H2Session::Impl::on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Impl*>(user);
  const std::int32_t id = frame->hd.stream_id;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        self.peer_settings = true;
        self.slot_wake.cancel();  // the peer's stream limit may have grown
      }
      break;
    case NGHTTP2_GOAWAY: {
      self.goaway_recv = true;
      self.goaway_code = frame->goaway.error_code;
      self.goaway_last = frame->goaway.last_stream_id;
      VANTREL_LOG_DEBUG(logger(), "[H2] GOAWAY received | code={} last_stream={}", error_code_name(self.goaway_code),
                        self.goaway_last);
      if (self.goaway_code != NGHTTP2_NO_ERROR) {
        std::string_view debug(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len);
        self.fail_with(ProxyError::http2_frame_error(
            debug.empty() ? fmt::format("GOAWAY from peer: {}", error_code_name(self.goaway_code))
                          : fmt::format("GOAWAY from peer: {}: {}", error_code_name(self.goaway_code), debug)));
      }
      self.accept_wake.cancel();
      self.slot_wake.cancel();
      break;
    }
    case NGHTTP2_HEADERS: {
      H2Stream* stream = stream_of(s, id);
      if (stream == nullptr) break;
      const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (!stream->head_done_ && self.server) {
        self.last_head_done = std::max(self.last_head_done, id);
        stream->request_head_ = std::move(stream->incoming_);
        stream->head_done_ = true;
        stream->head_ended_stream_ = end;
        self.accept_queue.push_back(id);
        self.accept_wake.cancel();
      } else if (!stream->head_done_) {
        const bool interim = !stream->incoming_.empty() && stream->incoming_.front().name == ":status" &&
                             stream->incoming_.front().value.starts_with('1');
        if (stream->heads_.size() >= kMaxQueuedHeads) {
          nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
          break;
        }
        stream->heads_.push_back(std::move(stream->incoming_));
        if (!interim) stream->head_done_ = true;
      } else {
        stream->trailers_ = std::move(stream->incoming_);
      }
      stream->incoming_.clear();
      if (end) stream->rx_eof_ = true;
      stream->wake();
      break;
    }
    case NGHTTP2_DATA:
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (H2Stream* stream = stream_of(s, id)) {
          stream->rx_eof_ = true;
          stream->wake();
        }
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (H2Stream* stream = stream_of(s, id)) stream->peer_reset_ = frame->rst_stream.error_code;
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::Impl::on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                   std::size_t len, void* user) {
  auto& self = *static_cast<Impl*>(user);
  H2Stream* stream = stream_of(s, id);
  if (stream == nullptr || stream->error_) {
    self.consume_later += len;
    return 0;
  }
  // The connection window is given back as the bytes arrive while little is
  // held so (what a stream holds is bounded by its own window, which grows
  // only while it is read), so one stream nobody reads never stops the
  // others; past the allowance, or the process's budget, only as they are
  // read, so many unread streams cannot take more than the window.
  if (!stream->rx_budget_) stream->rx_budget_ = self.budget;
  if (self.rx_credited + len <= self.limits.unread_allowance && self.budget->room_for(len)) {
    self.consume_later += len;
    self.rx_credited += len;
    stream->rx_credited_ += len;
  } else {
    stream->rx_owed_ += len;
  }
  stream->rx_budget_->hold(len);
  stream->rx_.append({data, len});
  stream->wake();
  return 0;
}

int H2Session::Impl::on_stream_close(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user) {
  auto& self = *static_cast<Impl*>(user);
  H2Stream* stream = stream_of(s, id);
  if (stream == nullptr) return 0;
  const std::shared_ptr<H2Stream> keep = self.drop(id);
  stream->closed_ = true;
  if (!stream->error_ && (code != NGHTTP2_NO_ERROR || stream->peer_reset_ || !stream->rx_eof_)) {
    if (stream->peer_reset_) {
      stream->error_ = ProxyError::http2_stream_error(fmt::format("stream reset by peer: {}", error_code_name(code)));
    } else if (code == NGHTTP2_REFUSED_STREAM && self.goaway_recv && id > self.goaway_last) {
      stream->error_ = ProxyError::http2_stream_error(std::string(kRefusedByGoaway));
    } else {
      stream->error_ = ProxyError::http2_stream_error(fmt::format("stream reset: {}", error_code_name(code)));
    }
    VANTREL_LOG_DEBUG(logger(), "[H2] Stream ended early | stream={} error={}", id, *stream->error_);
  }
  // A body that will never be read completely is dropped (the connection
  // window had its bytes back as they came), but for what the peer sent
  // before its own reset: that is read before the reset is, so a relay
  // passes it on first.
  if (stream->error_ && !stream->rx_eof_ && !stream->peer_reset_) {
    stream->drop_unread(&self);
  }
  stream->trim_window(&self);
  if (self.server && !stream->accepted_ && stream->error_) {
    auto q = std::find(self.accept_queue.begin(), self.accept_queue.end(), id);
    if (q != self.accept_queue.end()) self.accept_queue.erase(q);
  }
  stream->wake();
  return 0;
}

std::shared_ptr<H2Stream> H2Session::Impl::drop(std::int32_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return nullptr;
  std::shared_ptr<H2Stream> held = std::move(it->second.held);
  streams.erase(it);
  if (!server && local_open > 0) {
    --local_open;
    slot_wake.cancel();
  }
  if (streams.empty()) idle_since = utils::EngineStream::Clock::now();
  return held;
}

void H2Session::Impl::forget(H2Stream& stream) {
  if (stream.id_ > 0 && !stream.closed_) {
    (void)drop(stream.id_);
    nghttp2_session_set_stream_user_data(ng, stream.id_, nullptr);
    if (!stream.error_) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream.id_,
                                stream.local_ended_ ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    }
  }
  kick();
}

int H2Session::Impl::on_frame_send(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Impl*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      H2Stream* stream = stream_of(s, frame->hd.stream_id);
      if (stream == nullptr) break;
      if (frame->hd.type == NGHTTP2_HEADERS && stream->open_head_unsent_) {
        stream->open_head_unsent_ = false;
        self.unwindowed.push_back(frame->hd.stream_id);
        self.regrant = true;
        stream->wake();  // a body write may wait for the stream to exist
        break;
      }
      if (stream->tx_ != H2Stream::Tx::submitted || stream->tx_is_data_ != (frame->hd.type == NGHTTP2_DATA)) break;
      if (stream->tx_is_data_) {
        if (!stream->tx_data_eof_) break;
        stream->tx_data_eof_ = false;
      }
      stream->tx_ = H2Stream::Tx::packed;
      self.sent_waiters.push_back(stream->shared_from_this());
      break;
    }
    case NGHTTP2_GOAWAY:
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        VANTREL_LOG_DEBUG(logger(), "[H2] GOAWAY sent | code={} reason={}", error_code_name(frame->goaway.error_code),
                          self.lib_error);
        self.fail_with(self.protocol_error(error_code_name(frame->goaway.error_code)));
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::Impl::on_frame_not_send(nghttp2_session* s, const nghttp2_frame* frame, int lib_error, void* user) {
  auto& self = *static_cast<Impl*>(user);
  const std::int32_t id = frame->hd.stream_id;
  // A request head that never went out (GOAWAY came first, or the stream was
  // reset before): the stream never existed for nghttp2, so no close follows.
  auto it = frame->hd.type == NGHTTP2_HEADERS ? self.streams.find(id) : self.streams.end();
  if (it != self.streams.end() && it->second.stream->open_head_unsent_) {
    H2Stream* stream = it->second.stream;
    const std::shared_ptr<H2Stream> keep = self.drop(id);
    stream->open_head_unsent_ = false;
    stream->closed_ = true;
    if (!stream->error_) {
      stream->error_ = self.goaway_recv ? ProxyError::http2_stream_error(std::string(kRefusedByGoaway))
                                        : ProxyError::http2_stream_error(fmt::format(
                                              "stream reset: request head not sent: {}", nghttp2_strerror(lib_error)));
    }
    stream->wake();
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
    if (H2Stream* stream = stream_of(s, frame->hd.stream_id)) stream->wake();
  }
  return 0;
}

int H2Session::Impl::on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* user) {
  auto& self = *static_cast<Impl*>(user);
  self.lib_error.assign(msg, len);
  VANTREL_LOG_DEBUG(logger(), "[H2] nghttp2: {}", self.lib_error);
  return 0;
}

ssize_t H2Session::Impl::read_data(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                   std::uint32_t* data_flags, nghttp2_data_source*, void*) {
  // By the stream data rather than the source: a stream object that went
  // away has cleared it.
  H2Stream* stream = stream_of(s, id);
  if (stream == nullptr || stream->error_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, stream->tx_data_.size() - stream->tx_off_);
  if (n > 0) std::memcpy(buf, stream->tx_data_.data() + stream->tx_off_, n);
  stream->tx_off_ += n;
  if (stream->tx_off_ == stream->tx_data_.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    stream->tx_data_eof_ = true;
    stream->tx_data_ = {};
    stream->tx_off_ = 0;
  }
  return static_cast<ssize_t>(n);
}

// --- I/O -------------------------------------------------------------------

Awaitable<Result<bool>> H2Session::Impl::send_batch() {
  settle();
  out.clear();
  while (out.size() < kBatchSize) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(ng, &data);
    if (n < 0) co_return utils::fail(protocol_error(nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) {
      if (!settle_pending()) break;
      settle();
      continue;
    }
    out.insert(out.end(), data, data + n);
  }
  if (out.empty()) co_return false;
  auto written = co_await transport->write_all(std::span<const std::uint8_t>(out));
  if (!written) co_return utils::fail(std::move(written).error());
  for (const auto& stream : sent_waiters) {
    if (stream->tx_ == H2Stream::Tx::packed) stream->tx_ = H2Stream::Tx::idle;
    stream->wake();
  }
  sent_waiters.clear();
  co_return true;
}

std::span<const std::uint8_t> H2Session::Impl::without_limit_ack(std::span<const std::uint8_t> got) {
  AckFilter& f = ack_filter;
  if (!f.active) return got;
  filtered.clear();
  std::size_t at = 0;
  const auto pass = [&](std::size_t n) {
    filtered.insert(filtered.end(), got.begin() + static_cast<std::ptrdiff_t>(at),
                    got.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  };
  while (at < got.size()) {
    const std::size_t left = got.size() - at;
    if (!f.active) {
      pass(left);
    } else if (f.preface_left > 0) {
      const std::size_t n = std::min(left, f.preface_left);
      f.preface_left -= n;
      pass(n);
    } else if (f.payload_left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, f.payload_left));
      f.payload_left -= n;
      pass(n);
    } else {
      // A frame header is held back until it is whole.
      const std::size_t n = std::min(left, f.header.size() - f.header_have);
      std::copy_n(got.begin() + static_cast<std::ptrdiff_t>(at), n, f.header.begin() + f.header_have);
      f.header_have += n;
      at += n;
      if (f.header_have < f.header.size()) break;
      f.header_have = 0;
      const auto& h = f.header;
      const std::uint32_t length = (std::uint32_t{h[0]} << 16) | (std::uint32_t{h[1]} << 8) | h[2];
      const bool ack = h[3] == NGHTTP2_SETTINGS && (h[4] & NGHTTP2_FLAG_ACK) != 0 && length == 0;
      if (ack && ++f.acks_seen == 2) {
        f.active = false;
        continue;
      }
      filtered.insert(filtered.end(), h.begin(), h.end());
      f.payload_left = length;
    }
  }
  return filtered;
}

Awaitable<Result<void>> H2Session::Impl::do_handshake() {
  auto sent = co_await send_batch();
  if (!sent) {
    co_return utils::fail(
        ProxyError::http2_frame_error(fmt::format("handshake failed: I/O error: {}", sent.error().description()))
            .caused_by(sent.error()));
  }
  while (!peer_settings) {
    auto n = co_await transport->read_some(in);
    if (!n) {
      const ProxyError& e = n.error();
      if (e.is_timeout()) co_return utils::fail(ProxyError::http2_frame_error("handshake timed out").caused_by(e));
      co_return utils::fail(
          ProxyError::http2_frame_error(fmt::format("handshake failed: I/O error: {}", e.description())).caused_by(e));
    }
    if (*n == 0) {
      co_return utils::fail(ProxyError::http2_frame_error("handshake failed: peer closed the connection")
                                .caused_by(utils::early_eof()));
    }
    const ssize_t rv = feed(*n);
    if (rv < 0) {
      // nghttp2 gave up on the peer's first frames and sends nothing more;
      // a peer that is not speaking HTTP/2 at all is told nothing.
      if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        const auto frame = goaway_frame(fatal_code(rv));
        transport->expires_after(kShutdownLimit);
        (void)co_await transport->write_all(std::span<const std::uint8_t>(frame));
        transport->expires_never();
      }
      co_return utils::fail(
          ProxyError::http2_frame_error(fmt::format("handshake failed: {}", nghttp2_strerror(static_cast<int>(rv)))));
    }
    if (peer_settings) break;
    // When nghttp2 gave up on the peer (it sent something else than SETTINGS
    // first) it queued a GOAWAY saying why; once that is out it wants nothing
    // more.
    (void)co_await send_batch();
    if (nghttp2_session_want_read(ng) == 0) {
      co_return utils::fail(ProxyError::http2_frame_error(
          fmt::format("handshake failed: {}", lib_error.empty() ? "protocol error" : lib_error)));
    }
  }
  co_return Result<void>{};
}

Awaitable<void> H2Session::Impl::reader() {
  while (!ending) {
    auto n = co_await transport->read_some(in);
    if (ending) break;
    if (!n) {
      const ProxyError& e = n.error();
      // A peer that goes away with no stream open has ended the connection,
      // however its transport tells it (a TLS peer without close_notify, a
      // reset after its last answer).
      const utils::ErrorCause cause = e.cause();
      if (streams.empty() && (cause == utils::ErrorCause::missing_close_notify ||
                              cause == utils::ErrorCause::end_of_stream || cause == utils::ErrorCause::reset)) {
        peer_eof = true;
        break;
      }
      fail_with(ProxyError::http2_frame_error(fmt::format("I/O error: {}", e.description())).caused_by(e));
      break;
    }
    if (*n == 0) {
      peer_eof = true;
      peer_ended_in_order = true;
      break;
    }
    const ssize_t rv = feed(*n);
    apply_consume();
    kick();
    if (rv < 0) {
      // nghttp2 gave up on the session (too many CONTINUATION frames, a
      // flood, a bad preface) and sends nothing more: the GOAWAY that tells
      // the peer why is written by hand.
      fatal_goaway = fatal_code(rv);
      fail_with(protocol_error(nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    if (nghttp2_session_want_read(ng) == 0) break;
  }
  reader_done = true;
  kick();
}

std::array<std::uint8_t, 17> H2Session::Impl::goaway_frame(std::uint32_t code) const {
  const auto last = static_cast<std::uint32_t>(last_head_done);
  std::array<std::uint8_t, 17> frame{};
  frame[2] = 8;     // length
  frame[3] = 0x07;  // GOAWAY
  for (int i = 0; i < 4; ++i) {
    frame[9 + i] = static_cast<std::uint8_t>((last >> (24 - 8 * i)) & 0xff);
    frame[13 + i] = static_cast<std::uint8_t>((code >> (24 - 8 * i)) & 0xff);
  }
  frame[9] &= 0x7f;
  return frame;
}

Awaitable<void> H2Session::Impl::writer() {
  bool cancelled = false;
  for (;;) {
    auto wrote = co_await send_batch();
    if (!wrote) {
      const ProxyError& e = wrote.error();
      if (e.kind() == ProxyError::Kind::Http2FrameError) {
        fail_with(e);
      } else if (!reader_done) {
        fail_with(ProxyError::http2_frame_error(fmt::format("I/O error: {}", e.description())).caused_by(e));
      }
      break;
    }
    if (*wrote) continue;
    if (reader_done || ending || nghttp2_done()) break;
    cancelled = co_await wait_on(writer_wake);
    if (cancelled) break;  // run() itself was cancelled: the connection ends at once
  }
  ending = true;
  idle_timer.cancel();
  if (fatal_goaway && !cancelled) {
    const auto frame = goaway_frame(*fatal_goaway);
    transport->expires_after(kShutdownLimit);
    (void)co_await transport->write_all(std::span<const std::uint8_t>(frame));
    transport->expires_never();
  }
  // An orderly end from the peer (its close_notify) is answered with ours.
  if (!failure && (!peer_eof || peer_ended_in_order) && !cancelled) {
    transport->expires_after(kShutdownLimit);
    (void)co_await transport->shutdown_write();
  }
  transport->close();
}

Awaitable<void> H2Session::Impl::idle_watch() {
  if (limits.idle_timeout.count() <= 0) co_return;
  while (!ending) {
    if (streams.empty()) {
      const auto deadline = idle_since + limits.idle_timeout;
      if (utils::EngineStream::Clock::now() >= deadline) {
        VANTREL_LOG_DEBUG(logger(), "[H2] Idle for {} ms, closing", limits.idle_timeout.count());
        request_close();
        co_return;
      }
      idle_timer.expires_at(deadline);
    } else {
      idle_timer.expires_after(limits.idle_timeout);
    }
    const bool cancelled = co_await wait_on(idle_timer);
    if (cancelled) co_return;
  }
}

void H2Session::Impl::request_close() {
  if (ended || close_requested) return;
  close_requested = true;
  nghttp2_session_terminate_session(ng, NGHTTP2_NO_ERROR);
  accept_wake.cancel();
  slot_wake.cancel();
  kick();
}

ProxyError H2Session::Impl::stream_end_error() const {
  if (failure) {
    if (is_connection_io(*failure)) {
      return ProxyError::http2_stream_error(fmt::format("connection closed: {}", failure->text())).caused_by(*failure);
    }
    return ProxyError::http2_stream_error(fmt::format("connection closed: {}", failure->text()));
  }
  if (goaway_recv) {
    return ProxyError::http2_stream_error(fmt::format("connection closed: GOAWAY from peer ({}, last stream {})",
                                                      error_code_name(goaway_code), goaway_last));
  }
  if (peer_eof) {
    return ProxyError::http2_stream_error("connection closed: I/O error: peer closed the connection")
        .caused_by(utils::early_eof());
  }
  return ProxyError::http2_stream_error("connection closed: session closed");
}

void H2Session::Impl::finish() {
  if (ended) return;
  // A peer that just went away with streams open cut them off.
  if (peer_eof && !failure && !streams.empty() && !goaway_recv) {
    fail_with(ProxyError::http2_frame_error(
                  fmt::format("I/O error: peer closed the connection with {} streams open", streams.size()))
                  .caused_by(utils::early_eof()));
  }
  ended = true;
  const ProxyError end = stream_end_error();
  for (auto& [id, open] : streams) {
    H2Stream* stream = open.stream;
    if (!stream->error_) stream->error_ = end;
    stream->closed_ = true;
    stream->trim_window(this);
    stream->wake();
  }
  unwindowed.clear();
  for (auto& stream : sent_waiters) {
    if (!stream->error_ && stream->tx_ != H2Stream::Tx::idle) stream->error_ = end;
    stream->wake();
  }
  VANTREL_LOG_DEBUG(logger(), "[H2] Connection ended | streams_open={} reason={}", streams.size(),
                    failure ? failure->to_string() : std::string("clean"));
  streams.clear();
  accept_queue.clear();
  sent_waiters.clear();
  accept_wake.cancel();
  slot_wake.cancel();
  writer_wake.cancel();
  idle_timer.cancel();
}

// --- H2Session ---------------------------------------------------------------

H2Session::H2Session(utils::BoxedStream transport, H2Limits limits, bool server)
    : impl_(std::make_unique<Impl>(*this, std::move(transport), limits, server)) {}

H2Session::~H2Session() {
  impl_->finish();
}

std::shared_ptr<H2Session> H2Session::server(utils::BoxedStream transport, H2Limits limits) {
  return std::shared_ptr<H2Session>(new H2Session(std::move(transport), limits, true));
}

std::shared_ptr<H2Session> H2Session::client(utils::BoxedStream transport, H2Limits limits) {
  return std::shared_ptr<H2Session>(new H2Session(std::move(transport), limits, false));
}

Awaitable<Result<void>> H2Session::handshake() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  m.transport->expires_after(m.limits.handshake_timeout);
  auto result = co_await m.do_handshake();
  m.transport->expires_never();
  if (!result) VANTREL_LOG_DEBUG(logger(), "[H2] Handshake failed | error={}", result.error());
  co_return result;
}

Awaitable<Result<void>> H2Session::run() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (m.running || m.ended) co_return utils::fail(ProxyError::http2_frame_error("the session has already run"));
  m.running = true;
  m.run_executor = co_await asio::this_coro::executor;
  m.idle_since = utils::EngineStream::Clock::now();
  std::exception_ptr thrown;
  try {
    co_await (m.reader() && m.writer() && m.idle_watch());
  } catch (...) {
    // Cancelled from outside (an operation in a cancelled coroutine throws)
    // or out of memory: the streams are ended all the same.
    thrown = std::current_exception();
  }
  if (thrown) {
    m.ending = true;
    m.transport->close();
  }
  m.finish();
  if (thrown) std::rethrow_exception(thrown);
  if (m.failure) co_return utils::fail(*m.failure);
  co_return Result<void>{};
}

Awaitable<Result<std::shared_ptr<H2Stream>>> H2Session::accept() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  for (;;) {
    while (!m.accept_queue.empty()) {
      const std::int32_t id = m.accept_queue.front();
      m.accept_queue.pop_front();
      auto it = m.streams.find(id);
      if (it == m.streams.end() || !it->second.held) continue;
      std::shared_ptr<H2Stream> stream = std::move(it->second.held);
      stream->accepted_ = true;
      co_return stream;
    }
    if (m.ended) {
      if (m.failure) co_return utils::fail(*m.failure);
      co_return nullptr;
    }
    if (m.goaway_recv || m.close_requested || !m.server) co_return nullptr;
    const bool cancelled = co_await wait_on(m.accept_wake);
    if (cancelled) co_return utils::fail(cancelled_error());
  }
}

bool H2Session::can_open() const noexcept {
  const Impl& m = *impl_;
  if (m.server || m.ended || m.ending || m.close_requested || m.goaway_recv) return false;
  if (nghttp2_session_get_next_stream_id(m.ng) > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return m.local_open < nghttp2_session_get_remote_settings(m.ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

Result<std::shared_ptr<H2Stream>> H2Session::open(const H2Fields& head, bool end_stream) {
  Impl& m = *impl_;
  if (m.server) return utils::fail(ProxyError::http2_stream_error("cannot open a stream: server role"));
  if (m.goaway_recv) return utils::fail(ProxyError::http2_stream_error("cannot open a stream: peer sent GOAWAY"));
  if (m.ended || m.ending || m.close_requested) {
    return utils::fail(ProxyError::http2_stream_error("cannot open a stream: session closed"));
  }
  if (nghttp2_session_get_next_stream_id(m.ng) > static_cast<std::uint32_t>(INT32_MAX)) {
    return utils::fail(ProxyError::http2_stream_error("cannot open a stream: stream ids exhausted"));
  }
  const std::uint32_t limit = nghttp2_session_get_remote_settings(m.ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  if (m.local_open >= limit) {
    return utils::fail(ProxyError::http2_stream_error(
        fmt::format("cannot open a stream: peer's concurrent stream limit reached ({})", limit)));
  }
  auto stream = std::shared_ptr<H2Stream>(new H2Stream(weak_from_this(), 0, m.transport->get_executor()));
  const auto nv = to_nv(head);
  const std::int32_t id = nghttp2_submit_headers(m.ng, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1,
                                                 nullptr, nv.data(), nv.size(), stream.get());
  if (id < 0) {
    return utils::fail(ProxyError::http2_stream_error(fmt::format("cannot open a stream: {}", nghttp2_strerror(id))));
  }
  stream->id_ = id;
  stream->open_head_unsent_ = true;
  stream->local_ended_ = end_stream;
  m.streams.emplace(id, Impl::Open{stream.get(), nullptr});
  ++m.local_open;
  m.kick();
  return stream;
}

Awaitable<void> H2Session::wait_open_slot() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  while (!can_open() && !m.server && !m.ended && !m.ending && !m.close_requested && !m.goaway_recv) {
    const bool cancelled = co_await wait_on(m.slot_wake);
    if (cancelled) co_return;
  }
}

bool H2Session::goaway_received() const noexcept { return impl_->goaway_recv; }

bool H2Session::closed() const noexcept { return impl_->ended || impl_->ending || impl_->close_requested; }

void H2Session::close() { impl_->request_close(); }

utils::EngineStream& H2Session::transport() noexcept { return *impl_->transport; }

// --- H2Stream ----------------------------------------------------------------

H2Stream::H2Stream(std::weak_ptr<H2Session> session, std::int32_t id, const boost::asio::any_io_executor& ex)
    : session_(std::move(session)), id_(id), wake_(ex, boost::asio::steady_timer::time_point::max()) {}

H2Stream::~H2Stream() {
  auto s = session_.lock();
  const bool live = s && !s->impl_->ended;
  drop_unread(live ? s->impl_.get() : nullptr);
  if (live) s->impl_->forget(*this);
}

void H2Stream::drop_unread(H2Session::Impl* session) noexcept {
  if (rx_budget_) rx_budget_->release(rx_.size());
  if (session != nullptr) {
    session->rx_credited -= std::min(session->rx_credited, rx_credited_);
    session->consume_later += rx_owed_;
  }
  rx_credited_ = 0;
  rx_owed_ = 0;
  rx_.clear();
  // Nothing it takes in any more is kept.
  give_back_window(session, window_taken_ + window_floor_);
}

void H2Stream::give_back_window(H2Session::Impl* session, std::size_t n) noexcept {
  const std::size_t floor = std::min(n, window_floor_);
  window_floor_ -= floor;
  if (floor > 0 && session != nullptr && !session->ended) {
    session->floor_left += floor;
    if (!session->unwindowed.empty()) {
      session->regrant = true;
      session->kick();
    }
  }
  const std::size_t taken = std::min(n - floor, window_taken_);
  window_taken_ -= taken;
  if (taken > 0) window_budget_->give_back(taken);
}

void H2Stream::trim_window(H2Session::Impl* session) noexcept {
  const std::size_t granted = window_taken_ + window_floor_;
  if (granted > rx_.size()) give_back_window(session, granted - rx_.size());
}

// --- stream windows (client role) --------------------------------------------

void H2Session::Impl::open_window(H2Stream& stream, std::uint32_t n) {
  stream.window_ += n;
  // By what nghttp2 holds as the window, not ours: before the peer has
  // acknowledged our SETTINGS it still counts the default.
  const std::int32_t now = std::max(0, nghttp2_session_get_stream_effective_local_window_size(ng, stream.id_));
  nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, stream.id_, now + static_cast<std::int32_t>(n));
}

bool H2Session::Impl::widen(H2Stream& stream, std::uint32_t n) {
  if (!server) {
    if (!windows->try_take(n)) return false;
    stream.window_budget_ = windows;
    stream.window_taken_ += n;
  }
  open_window(stream, n);
  return true;
}

bool H2Session::Impl::grant_first_window(H2Stream& stream) {
  const std::uint32_t initial = initial_stream_window(limits);
  if (widen(stream, initial)) return true;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>({kFloorGrant, initial, floor_left}));
  if (n == 0) return false;
  floor_left -= n;
  stream.window_floor_ += n;
  open_window(stream, n);
  return true;
}

void H2Session::Impl::grant_first_windows() {
  regrant = false;
  while (!unwindowed.empty()) {
    H2Stream* stream = stream_of(ng, unwindowed.front());
    // In order: a later stream takes nothing an earlier one waits for.
    if (stream != nullptr && !stream->closed_ && !stream->error_ && !grant_first_window(*stream)) break;
    unwindowed.pop_front();
  }
  if (!unwindowed.empty()) wait_for_budget();
}

void H2Session::Impl::wait_for_budget() {
  if (budget_waiting || !run_executor) return;
  budget_waiting = true;
  windows->when_room(initial_stream_window(limits), [weak = owner.weak_from_this(), executor = run_executor] {
    asio::post(executor, [weak] {
      const std::shared_ptr<H2Session> session = weak.lock();
      if (!session) return;
      Impl& m = *session->impl_;
      m.budget_waiting = false;
      if (m.ended) return;
      m.regrant = true;
      m.kick();
    });
  });
}

std::shared_ptr<H2Session> H2Stream::live_session() const {
  auto s = session_.lock();
  if (!s || s->impl_->ended) return nullptr;
  return s;
}

Awaitable<bool> H2Stream::wait() { co_return co_await wait_on(wake_); }

ProxyError H2Stream::failure() const {
  if (error_) return *error_;
  if (closed_) return ProxyError::http2_stream_error("stream closed");
  return ProxyError::http2_stream_error("connection closed: session closed");
}

Awaitable<Result<void>> H2Stream::wait_sent() {
  for (;;) {
    if (tx_ == Tx::idle) co_return Result<void>{};
    // A stream that closed normally went with its last frame, which may
    // still be on its way out.
    if (error_ || !live_session() || (closed_ && tx_ == Tx::submitted)) {
      tx_ = Tx::idle;
      tx_data_ = {};
      co_return utils::fail(failure());
    }
    const bool cancelled = co_await wait();
    if (cancelled) {
      // nghttp2 may still hold the caller's bytes: the stream cannot go on.
      reset(NGHTTP2_CANCEL);
      tx_ = Tx::idle;
      tx_data_ = {};
      co_return utils::fail(cancelled_error());
    }
  }
}

Awaitable<Result<void>> H2Stream::wait_open_head() {
  while (open_head_unsent_) {
    if (error_ || closed_ || !live_session()) co_return utils::fail(failure());
    const bool cancelled = co_await wait();
    if (cancelled) co_return utils::fail(cancelled_error());
  }
  co_return Result<void>{};
}

// --- H2RxQueue ------------------------------------------------------------------

void H2RxQueue::append(std::span<const std::uint8_t> data) {
  size_ += data.size();
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    std::vector<std::uint8_t>& back = blocks_.back();
    const std::size_t n = std::min(data.size(), kBlock - back.size());
    back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
}

std::size_t H2RxQueue::take(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size() && size_ > 0) {
    std::vector<std::uint8_t>& front = blocks_.front();
    const std::size_t n = std::min(out.size() - done, front.size() - front_at_);
    std::memcpy(out.data() + done, front.data() + front_at_, n);
    done += n;
    front_at_ += n;
    size_ -= n;
    if (front_at_ == front.size()) {
      front_at_ = 0;
      // The last block stays, emptied, for the next bytes.
      if (blocks_.size() == 1) {
        front.clear();
      } else {
        blocks_.pop_front();
      }
    }
  }
  return done;
}

void H2RxQueue::clear() noexcept {
  blocks_.clear();
  front_at_ = 0;
  size_ = 0;
}

Awaitable<Result<H2Fields>> H2Stream::read_head() {
  for (;;) {
    if (!heads_.empty()) {
      H2Fields head = std::move(heads_.front());
      heads_.pop_front();
      co_return head;
    }
    if (error_ || closed_ || !live_session()) co_return utils::fail(failure());
    const bool cancelled = co_await wait();
    if (cancelled) co_return utils::fail(cancelled_error());
  }
}

Awaitable<Result<std::size_t>> H2Stream::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    if (rx_.size() > 0 && !buf.empty()) {
      const std::size_t n = rx_.take(buf);
      if (rx_budget_) rx_budget_->release(n);
      const std::size_t owed = std::min(n, rx_owed_);
      rx_owed_ -= owed;
      const std::size_t credited = std::min(n - owed, rx_credited_);
      rx_credited_ -= credited;
      const std::shared_ptr<H2Session> s = live_session();
      // An ended stream's window is what it still holds.
      if (closed_) give_back_window(s ? s->impl_.get() : nullptr, n);
      if (s) {
        H2Session::Impl& m = *s->impl_;
        m.rx_credited -= std::min(m.rx_credited, credited);
        // The connection's window had the rest back on arrival.
        m.consume_later += owed;
        nghttp2_session_consume_stream(m.ng, id_, n);
        // A reader that took a whole window's worth and all there was keeps
        // up: a larger window lets the sender go faster. One that stops
        // (a relay whose client reads no more) holds at most the window.
        if (window_ == 0 && m.server) window_ = initial_stream_window(m.limits);
        read_since_growth_ += n;
        if (rx_.size() == 0 && window_ > 0 && read_since_growth_ >= window_ && window_ < m.limits.stream_window &&
            !closed_) {
          const std::uint32_t grown = std::min<std::uint32_t>(
              std::min<std::uint32_t>(window_ * 2, m.limits.stream_window), NGHTTP2_MAX_WINDOW_SIZE);
          // Past the budget it stays as it is, and tries again on a later read.
          if (m.widen(*this, grown - window_)) read_since_growth_ = 0;
        }
        m.kick();
      }
      co_return n;
    }
    if (rx_eof_ || buf.empty()) co_return 0;
    if (error_ || closed_ || !live_session()) co_return utils::fail(failure());
    const bool cancelled = co_await wait();
    if (cancelled) co_return utils::fail(cancelled_error());
  }
}

Awaitable<Result<void>> H2Stream::send_head(const H2Fields& head, bool end_stream) {
  auto s = live_session();
  if (error_ || closed_ || !s) co_return utils::fail(failure());
  if (tx_ != Tx::idle) co_return utils::fail(ProxyError::http2_stream_error("another write is in progress"));
  const auto nv = to_nv(head);
  const int rv = nghttp2_submit_headers(s->impl_->ng, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id_,
                                        nullptr, nv.data(), nv.size(), nullptr);
  if (rv < 0) {
    co_return utils::fail(ProxyError::http2_stream_error(fmt::format("HEADERS refused: {}", nghttp2_strerror(rv))));
  }
  tx_ = Tx::submitted;
  tx_is_data_ = false;
  local_ended_ = local_ended_ || end_stream;
  s->impl_->kick();
  s.reset();
  co_return co_await wait_sent();
}

Awaitable<Result<void>> H2Stream::write(std::span<const std::uint8_t> data, bool end_stream) {
  auto head_sent = co_await wait_open_head();
  if (!head_sent) co_return head_sent;
  auto s = live_session();
  if (error_ || closed_ || !s) co_return utils::fail(failure());
  if (tx_ != Tx::idle) co_return utils::fail(ProxyError::http2_stream_error("another write is in progress"));
  if (data.empty() && !end_stream) co_return Result<void>{};
  tx_data_ = data;
  tx_off_ = 0;
  tx_data_eof_ = false;
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Session::Impl::read_data;
  const int rv =
      nghttp2_submit_data(s->impl_->ng, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id_, &provider);
  if (rv < 0) {
    tx_data_ = {};
    co_return utils::fail(ProxyError::http2_stream_error(fmt::format("DATA refused: {}", nghttp2_strerror(rv))));
  }
  tx_ = Tx::submitted;
  tx_is_data_ = true;
  local_ended_ = local_ended_ || end_stream;
  s->impl_->kick();
  s.reset();
  co_return co_await wait_sent();
}

Awaitable<Result<void>> H2Stream::send_trailers(const H2Fields& trailers) {
  auto head_sent = co_await wait_open_head();
  if (!head_sent) co_return head_sent;
  auto s = live_session();
  if (error_ || closed_ || !s) co_return utils::fail(failure());
  if (tx_ != Tx::idle) co_return utils::fail(ProxyError::http2_stream_error("another write is in progress"));
  const auto nv = to_nv(trailers);
  const int rv = nghttp2_submit_trailer(s->impl_->ng, id_, nv.data(), nv.size());
  if (rv < 0) {
    co_return utils::fail(ProxyError::http2_stream_error(fmt::format("trailers refused: {}", nghttp2_strerror(rv))));
  }
  tx_ = Tx::submitted;
  tx_is_data_ = false;
  local_ended_ = true;
  s->impl_->kick();
  s.reset();
  co_return co_await wait_sent();
}

void H2Stream::reset(std::uint32_t error_code) {
  auto s = live_session();
  if (!s || closed_ || error_) return;
  error_ = ProxyError::http2_stream_error(fmt::format("stream reset: {}", error_code_name(error_code)));
  drop_unread(s->impl_.get());
  nghttp2_submit_rst_stream(s->impl_->ng, NGHTTP2_FLAG_NONE, id_, error_code);
  s->impl_->kick();
  wake();
}

Awaitable<void> H2Stream::wait_closed() {
  while (!closed_ && !error_ && live_session()) {
    const bool cancelled = co_await wait();
    if (cancelled) co_return;
  }
}

}  // namespace vantrel::protocols::http2
