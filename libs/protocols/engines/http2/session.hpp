#pragma once
// One HTTP/2 connection over any engine stream (TLS, TCP, the in-memory
// duplex), as server or client, with nghttp2 doing the framing: HPACK, stream
// multiplexing, flow control and the protocol checks. This layer only moves
// heads and body bytes between nghttp2 and coroutines; it knows nothing of HTTP
// semantics.
//
// Threading: run(), handshake(), accept(), open() and every stream operation of
// one session must be called from coroutines on one strand (a single-threaded
// io_context, or a strand the caller runs them all on). nghttp2 is not
// thread-safe; the operations interleave only at their co_await points. The
// session's timers use the transport's executor, and only wake the coroutine
// that waits, which resumes on its own executor.
//
// Errors. Connection failures are Http2FrameError; a stream's operations fail
// with Http2StreamError, whose text starts with one of:
//   "stream reset by peer: CODE"     the peer sent RST_STREAM (CODE: CANCEL, REFUSED_STREAM...)
//   "stream reset: CODE"             reset on this side (reset(), or nghttp2 refusing what it received)
//   "stream refused by GOAWAY"       the peer's GOAWAY said it will not process the stream (retry is safe)
//   "connection closed: REASON"      the connection ended with the stream open; REASON says how:
//                                    "GOAWAY from peer (CODE, last stream N)", "I/O error: ...",
//                                    "protocol error: ...", "session closed" (close(), idle limit)
//   "stream closed"                  the operation came after the stream had ended
//   "operation cancelled"            the waiting coroutine was cancelled (cause: cancelled); a
//                                    cancelled send_head/write/send_trailers resets the stream
//                                    (CANCEL), since nghttp2 may still hold the caller's bytes
// An I/O failure keeps the transport's cause (ErrorCause). is_goaway(),
// is_connection_io() and is_cancelled_write() below read these.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "protocols/engines/http2/window_budget.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http2 {

// One header field as it goes on the wire: lower-case name; pseudo headers
// (":method", ":status"...) first.
struct H2Field {
  std::string name;
  std::string value;

  friend bool operator==(const H2Field&, const H2Field&) = default;
};
using H2Fields = std::vector<H2Field>;

// Body bytes received and not read yet, over every session that counts
// them (the process's, by default): past `limit` no session gives the
// connection window back on arrival any more, only as its streams are read.
class H2UnreadBudget {
 public:
  explicit H2UnreadBudget(std::size_t limit) noexcept : limit_(limit) {}
  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }
  bool room_for(std::size_t n) const noexcept { return held() + n <= limit_; }
  void hold(std::size_t n) noexcept { held_.fetch_add(n, std::memory_order_relaxed); }
  void release(std::size_t n) noexcept { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The process's budget (64 MiB), in the process registry.
std::shared_ptr<H2UnreadBudget> process_unread_budget();

struct H2Limits {
  std::uint32_t max_concurrent_streams = 128;          // announced in our SETTINGS (both roles)
  std::uint32_t max_header_list_size = 64 * 1024;      // announced; larger header blocks are refused
  // The largest stream receive window: bounds what one stream buffers. A
  // stream starts with at most 64 KiB and its window doubles up to this each
  // time its reader has taken all it had, so a stream nobody reads holds
  // little and one read at speed is not held back.
  std::uint32_t stream_window = 1 << 20;
  // Our connection receive window. Its bytes are given back as they arrive
  // while what the connection holds so credited stays under
  // `unread_allowance` (and the budget has room), else as they are read: what
  // unread streams hold is bounded by the two together.
  std::uint32_t connection_window = 16 << 20;
  std::size_t unread_allowance = 4 << 20;
  // Null: the process's.
  std::shared_ptr<H2UnreadBudget> unread_budget;
  // Client role: a stream's window is taken from `window_budget` (null: the
  // process's) as it is granted and grows, and given back as the stream ends
  // and is read; past the budget a connection still grants its streams up to
  // `window_floor` in all, 16 KiB each. What unread streams to destinations
  // hold is bounded by the budget and one floor per connection, however many
  // streams and connections there are.
  std::shared_ptr<H2WindowBudget> window_budget;
  std::size_t window_floor = 64 * 1024;
  std::chrono::milliseconds handshake_timeout{10'000};  // the peer's preface/SETTINGS must arrive in this time
  std::chrono::milliseconds idle_timeout{0};  // 0: none; else a connection with no open stream this long is closed
};

// The name of an HTTP/2 error code ("CANCEL"); "0x1f" for one it does not know.
std::string error_code_name(std::uint32_t code);

// The peer's GOAWAY ended the connection or refused the stream.
bool is_goaway(const utils::ProxyError& e);
// The connection ended by a transport failure (read or write).
bool is_connection_io(const utils::ProxyError& e);
// A write that failed because the other side does not want it any more: the
// stream was reset (by the peer: CANCEL, NO_ERROR...; or here) or the
// connection ended under it.
bool is_cancelled_write(const utils::ProxyError& e);

class H2Stream;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  struct Impl;

  static std::shared_ptr<H2Session> server(utils::BoxedStream transport, H2Limits limits = {});
  static std::shared_ptr<H2Session> client(utils::BoxedStream transport, H2Limits limits = {});
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Sends our preface (client) and SETTINGS, then waits (handshake_timeout)
  // until the peer's preface has arrived: the server role waits for the client
  // magic and its SETTINGS, the client role for the server's SETTINGS.
  // Http2FrameError with the reason: nghttp2's text, "handshake timed out", the
  // transport's error. Called once, before run().
  utils::Awaitable<utils::Result<void>> handshake();

  // Drives the connection until it ends: the peer closed it, GOAWAY was
  // exchanged and every stream is done, a protocol error (nghttp2 sends GOAWAY
  // itself), a transport failure, close(), or the idle limit. Every stream
  // still open then ends and its waits wake with an error. The error says why
  // when the end was a failure; a clean end (close, idle, the peer's orderly
  // close or GOAWAY(NO_ERROR)) succeeds. Keeps the session alive while it runs.
  utils::Awaitable<utils::Result<void>> run();

  // Server role: the next stream whose request head has arrived, in arrival
  // order; nullptr once no further stream will come (the peer's GOAWAY, our
  // close, the connection's orderly end). The connection's error when it
  // failed. Runs alongside run(), which produces what this hands out.
  utils::Awaitable<utils::Result<std::shared_ptr<H2Stream>>> accept();

  // Client role: opens a stream whose request head is `head` (pseudo headers
  // included); `end_stream`: no body follows. Http2StreamError when no new
  // stream can be taken: "session closed", "peer sent GOAWAY",
  // "peer's concurrent stream limit reached (N)", "stream ids exhausted".
  utils::Result<std::shared_ptr<H2Stream>> open(const H2Fields& head, bool end_stream);
  // Until a new stream could be opened or no stream ever can (closed, GOAWAY).
  utils::Awaitable<void> wait_open_slot();
  bool can_open() const noexcept;
  bool goaway_received() const noexcept;  // the peer sent GOAWAY
  bool closed() const noexcept;           // run() ended or is ending
  // Sends GOAWAY(NO_ERROR) after the pending output, then closes the
  // transport; run() returns. Streams still open end. Before run() it only
  // queues the GOAWAY: run() sends it and returns.
  void close();
  // For the TLS details of the connection.
  utils::EngineStream& transport() noexcept;

 private:
  friend class H2Stream;
  H2Session(utils::BoxedStream transport, H2Limits limits, bool server);

  std::unique_ptr<Impl> impl_;
};

// One stream of a session. It may outlive its session; its operations then
// fail cleanly. At most one reading operation (read_head, read_some) and one
// writing operation (send_head, write, send_trailers) at a time. Dropping the
// last reference to a stream that is still open resets it: RST_STREAM
// NO_ERROR once our side has ended it (a complete response while the request
// body still comes), CANCEL otherwise.
// Body bytes received and not read yet, in blocks of up to 16 KiB in arrival
// order: a body buffered whole (a stream nobody reads yet) is copied in once,
// never moved again by the regrowth of one large buffer; a reader that keeps
// up reuses the one block.
class H2RxQueue {
 public:
  std::size_t size() const noexcept { return size_; }
  void append(std::span<const std::uint8_t> data);
  // Copies up to out.size() bytes from the front and drops them.
  std::size_t take(std::span<std::uint8_t> out) noexcept;
  void clear() noexcept;

 private:
  static constexpr std::size_t kBlock = 16 * 1024;
  std::deque<std::vector<std::uint8_t>> blocks_;
  std::size_t front_at_ = 0;  // read position in the front block
  std::size_t size_ = 0;
};

class H2Stream : public std::enable_shared_from_this<H2Stream> {
 public:
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;
  ~H2Stream();

  std::int32_t id() const noexcept { return id_; }
  // Server role: the request head as received. Client role: empty.
  const H2Fields& request_head() const noexcept { return request_head_; }
  // Server role: the request head carried END_STREAM (no body follows).
  bool head_ended_stream() const noexcept { return head_ended_stream_; }

  // Client role: the next response head; interim (1xx) heads come one per
  // call, before the final one. Fails when the stream was reset or the
  // connection ended first (see the texts at the top).
  utils::Awaitable<utils::Result<H2Fields>> read_head();
  // Body in: up to buf.size() bytes, 0 at END_STREAM. What is handed out is
  // given back to the stream's flow-control window, so a slow reader throttles
  // the sender on this stream alone; the bytes buffered here stay within our
  // stream window. The connection window is given back as bytes arrive, so a
  // stream nobody reads never holds up the others.
  utils::Awaitable<utils::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // The trailing HEADERS, when the body ended with them.
  const H2Fields& trailers() const noexcept { return trailers_; }
  // Body bytes received and not read yet (at most our stream window).
  std::size_t buffered_bytes() const noexcept { return rx_.size(); }

  // Server role: a response head, ":status" first; 1xx heads (end_stream
  // false) may precede the final one. Completes once the HEADERS are written.
  utils::Awaitable<utils::Result<void>> send_head(const H2Fields& head, bool end_stream);
  // Body out: completes once nghttp2 took every byte within the peer's
  // flow-control windows (waiting for WINDOW_UPDATE as needed) and the frames
  // are written. `end_stream` puts END_STREAM on the last DATA frame; an empty
  // `data` with it ends the stream. `data` is read in place, never copied
  // whole, and must stay valid until this completes.
  utils::Awaitable<utils::Result<void>> write(std::span<const std::uint8_t> data, bool end_stream);
  // Trailing HEADERS that end the stream.
  utils::Awaitable<utils::Result<void>> send_trailers(const H2Fields& trailers);
  // RST_STREAM with `error_code` (0 NO_ERROR, 2 INTERNAL_ERROR, 8 CANCEL...).
  // Pending operations of this stream fail. No-op once closed.
  void reset(std::uint32_t error_code);

  // Client role: the final response head arrived (it may not be read yet).
  bool final_head_received() const noexcept { return head_done_; }
  // The peer's RST_STREAM code, when it reset the stream.
  std::optional<std::uint32_t> peer_reset_code() const noexcept { return peer_reset_; }
  bool closed() const noexcept { return closed_; }
  // Until the stream is closed or reset. Never fails.
  utils::Awaitable<void> wait_closed();

 private:
  friend class H2Session;
  friend struct H2Session::Impl;
  H2Stream(std::weak_ptr<H2Session> session, std::int32_t id, const boost::asio::any_io_executor& ex);

  // The session while its connection runs; nullptr afterwards.
  std::shared_ptr<H2Session> live_session() const;
  // Waits for the next wake-up of this stream; true when the waiting
  // coroutine was cancelled instead.
  utils::Awaitable<bool> wait();
  void wake() noexcept { wake_.cancel(); }
  // Client role: waits until the request head of open() is sent, so that the
  // stream exists in nghttp2 before a body or trailers are submitted.
  utils::Awaitable<utils::Result<void>> wait_open_head();
  // Waits until the unit of output submitted last is written out.
  utils::Awaitable<utils::Result<void>> wait_sent();
  utils::ProxyError failure() const;

  std::weak_ptr<H2Session> session_;
  std::int32_t id_;
  boost::asio::steady_timer wake_;

  H2Fields request_head_;
  H2Fields trailers_;
  H2Fields incoming_;              // the header block being received
  std::size_t incoming_size_ = 0;  // its size as SETTINGS_MAX_HEADER_LIST_SIZE counts it
  std::deque<H2Fields> heads_;     // client role: response heads not read yet
  bool head_done_ = false;         // server: the request head arrived; client: the final response head
  bool head_ended_stream_ = false;
  bool accepted_ = false;

  H2RxQueue rx_;  // body bytes not read yet
  bool rx_eof_ = false;
  // Of rx_: bytes the connection window had back on arrival, and bytes it
  // gets back when read.
  std::size_t rx_credited_ = 0;
  std::size_t rx_owed_ = 0;
  std::uint32_t window_ = 0;  // our receive window for the stream, as announced
  std::size_t read_since_growth_ = 0;
  std::shared_ptr<H2UnreadBudget> rx_budget_;  // what rx_ is counted in
  // Drops what rx_ holds: the connection window gets back what it is owed.
  void drop_unread(H2Session::Impl* session) noexcept;
  // Client role: of window_, what was taken from the budget and from the
  // connection's floor.
  std::shared_ptr<H2WindowBudget> window_budget_;
  std::size_t window_taken_ = 0;
  std::size_t window_floor_ = 0;
  // Gives `n` of the window back, the floor's part first (to the session,
  // when it still runs).
  void give_back_window(H2Session::Impl* session, std::size_t n) noexcept;
  // The stream takes nothing more in: what its window granted past what it
  // holds goes back.
  void trim_window(H2Session::Impl* session) noexcept;

  // The output unit in flight (a head, a body piece, trailers): submitted to
  // nghttp2, then packed (its last frame is in the writer's batch), then idle
  // again once that batch is written.
  enum class Tx : std::uint8_t { idle, submitted, packed };
  Tx tx_ = Tx::idle;
  std::span<const std::uint8_t> tx_data_;  // the body piece being taken
  std::size_t tx_off_ = 0;
  bool tx_is_data_ = false;   // the unit is a body piece (else HEADERS)
  bool tx_data_eof_ = false;  // the piece was taken whole; its last DATA frame is being packed
  bool open_head_unsent_ = false;  // client role: the request head of open() is not sent yet
  bool local_ended_ = false;       // END_STREAM is submitted on our side

  bool closed_ = false;
  std::optional<std::uint32_t> peer_reset_;
  std::optional<utils::ProxyError> error_;  // why the stream ended early
};

}  // namespace vantrel::protocols::http2
