#include "protocols/engines/http2/bridge.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utils/host_port.hpp"
#include "utils/http1_tokenizer.hpp"
#include "utils/io_error.hpp"
#include "utils/status_reason.hpp"
#include "utils/text.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http2 {
namespace {

using utils::Awaitable;
using utils::ErrorCause;
using utils::ProxyError;

// A head the driver writes is ours: at most the largest head it takes from a
// destination, with what rules add; past this it is not a head.
constexpr std::size_t kMaxBridgedHead = 2 * http1::kMaxResponseHeadSize;
// Request body read from the client per piece, before its chunk framing.
constexpr std::size_t kChunkPiece = 16 * 1024;
// RST_STREAM codes.
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kInternalError = 2;
constexpr std::uint32_t kRefusedStream = 7;
constexpr std::uint32_t kCancel = 8;

// Fields that name hop-by-hop behaviour of one HTTP/1.1 connection: HTTP/2
// has no place for them, and they mean nothing on the other side.
bool is_connection_field(std::string_view name) {
  for (std::string_view hop : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (utils::eq_ignore_ascii_case(name, hop)) return true;
  }
  return false;
}

// The stream went away under a read or write: for the driver, the peer
// reset its connection.
ProxyError stream_gone(const ProxyError& error) {
  return ProxyError::io(error.to_string()).with_cause(ErrorCause::reset);
}

// The same on the destination side, where a stream that cannot be opened or
// written is a request the destination never got.
ProxyError destination_gone(const ProxyError& error) {
  return ProxyError::connection_failed(error.to_string()).with_cause(ErrorCause::reset).in_head_write();
}

// A read of the destination's answer that failed: the destination's doing
// (its reset, its GOAWAY, its connection's end), never the client leaving.
// A stream it refused unprocessed (GOAWAY past it, REFUSED_STREAM) may go
// again on a new connection.
ProxyError destination_read_failed(const H2Stream& stream, const ProxyError& error) {
  if (error.is_timeout()) return error;
  ProxyError failed = ProxyError::connection_failed(fmt::format("Upstream connection closed: {}", error.text()));
  const bool refused = error.text().starts_with("stream refused by GOAWAY") ||
                       stream.peer_reset_code() == std::optional<std::uint32_t>(kRefusedStream);
  if (refused) return std::move(failed).with_cause(ErrorCause::not_processed);
  return failed;
}

// A body write the destination stopped: when it sent its whole answer and
// then RST_STREAM NO_ERROR (RFC 9113 section 8.1: a 405, 413 or 401 before
// reading an upload), the request is over and the answer stands.
ProxyError body_write_failed(const H2Stream& stream, const ProxyError& error) {
  if (stream.peer_reset_code() == 0u && stream.final_head_received()) {
    return ProxyError::connection_failed("destination answered before taking the whole request")
        .with_cause(ErrorCause::answered_early);
  }
  return destination_gone(error);
}

// One piece of body as a chunk of the chunked coding, in place of what `out`
// held (its storage reused); an empty piece is the last chunk.
void frame_chunk(std::string& out, std::span<const std::uint8_t> piece) {
  out.clear();
  if (piece.empty()) {
    out = "0\r\n\r\n";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", piece.size());
  out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  out += "\r\n";
}

// A body that has none: no framing, or a length of 0.
bool empty_body(const http1::BodyFraming& framing) {
  return framing.kind == http1::FramingKind::None ||
         (framing.kind == http1::FramingKind::Length && framing.length == 0);
}

}  // namespace

utils::Result<http1::Http1Request> request_from_head(const H2Fields& head, bool ends_stream,
                                                     std::string_view fallback_host) {
  http1::Http1Request request;
  request.minor_version = 1;
  const std::string* authority = nullptr;
  const std::string* path = nullptr;
  const std::string* host_field = nullptr;
  std::optional<std::uint64_t> length;
  std::size_t cookie_crumbs = 0;
  for (const H2Field& field : head) {
    if (field.name == ":method") {
      request.method = field.value;
    } else if (field.name == ":path") {
      path = &field.value;
    } else if (field.name == ":authority") {
      authority = &field.value;
    } else if (!field.name.empty() && field.name.front() == ':') {
      continue;  // :scheme, :protocol
    } else if (field.name == "host") {
      if (host_field == nullptr) host_field = &field.value;
    } else if (is_connection_field(field.name)) {
      continue;
    } else {
      if (field.name == "content-length") length = http1::parse_content_length(field.value);
      if (field.name == "cookie") ++cookie_crumbs;
      http1::merge_parsed_header_into_map(request.headers, field.name, field.value);
    }
  }
  if (cookie_crumbs > 1) {
    // HTTP/1.1 takes one Cookie line (RFC 9113, 8.2.3): the crumbs, joined by
    // the merging insert, become that line, where every other repeated field
    // goes on as the lines it came as.
    auto cookie = request.headers.begin();
    while (cookie->first != "cookie") ++cookie;
    request.headers.assign(cookie, std::string(cookie->second));
  }
  if (request.method.empty()) return utils::fail(ProxyError::invalid_http_request("HTTP/2 request without :method"));
  if (utils::eq_ignore_ascii_case(request.method, "CONNECT")) {
    return utils::fail(ProxyError::invalid_http_request("CONNECT method not supported over HTTP/2 stream"));
  }
  if (path == nullptr || path->empty()) {
    return utils::fail(ProxyError::invalid_http_request("HTTP/2 request without :path"));
  }
  request.target = *path;
  std::string host;
  if (authority != nullptr && !authority->empty()) {
    host = *authority;
  } else if (host_field != nullptr && !host_field->empty()) {
    host = *host_field;
  } else {
    host = std::string(fallback_host);
  }
  request.headers.insert(request.headers.begin(), "host", std::move(host));
  if (ends_stream) {
    request.framing = http1::BodyFraming::none();
    if (length && *length != 0) {
      return utils::fail(ProxyError::invalid_http_request("HTTP/2 request ended before its Content-Length"));
    }
  } else if (length) {
    request.framing = http1::BodyFraming::fixed(*length);
  } else {
    request.framing = http1::BodyFraming::chunked();
    request.headers.emplace_back("transfer-encoding", "chunked");
  }
  return request;
}

// ---- what both streams share ---------------------------------------------------

Awaitable<utils::Result<void>> MessageBridge::do_write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (writing_ == State::Done) {
      co_return utils::fail(ProxyError::connection_failed(fmt::format("HTTP/2 {} already complete", message_name())));
    }
    if (writing_ == State::Body) co_return co_await take_body(data);
    const std::size_t before = head_bytes_.size();
    head_bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
    std::size_t used = 0;
    auto taken = co_await take_head(used);
    if (!taken) co_return taken;
    if (used == 0) break;  // the head goes on in the next write
    // What followed the head in this write is the body (or the next head).
    data = data.subspan(used - before);
    head_bytes_.clear();
  }
  co_return utils::Result<void>{};
}

// ---- the client's stream -----------------------------------------------------

ClientStreamBridge::ClientStreamBridge(std::shared_ptr<H2Stream> stream, http1::BodyFraming request_framing,
                                       bool head_request, executor_type executor)
    : stream_(std::move(stream)),
      executor_(std::move(executor)),
      abandon_(std::make_shared<Abandon>()),
      request_framing_(request_framing),
      request_left_(request_framing.kind == http1::FramingKind::Length ? request_framing.length : 0),
      request_ended_(request_framing.kind == http1::FramingKind::None),
      head_request_(head_request) {}

struct ClientStreamBridge::Abandon {
  std::function<void()> gone;
  bool watching = false;
  bool answered = false;  // the whole response went out: an end now is no abandonment
};

ClientStreamBridge::~ClientStreamBridge() {
  abandon_->gone = nullptr;
  close();
}

void ClientStreamBridge::on_abandoned(std::function<void()> gone) {
  abandon_->gone = std::move(gone);
  if (!abandon_->gone || abandon_->watching) return;
  // One watch on the stream's end for the stream's life, started the first time it is asked for.
  abandon_->watching = true;
  auto watch = [](std::shared_ptr<H2Stream> stream, std::shared_ptr<Abandon> abandon) -> Awaitable<void> {
    co_await stream->wait_closed();
    if (abandon->answered || !abandon->gone) co_return;
    auto tell = std::move(abandon->gone);
    tell();
  };
  boost::asio::co_spawn(executor_, watch(stream_, abandon_), boost::asio::detached);
}

void ClientStreamBridge::close() noexcept {
  if (writing_ != State::Done && stream_) {
    // The response did not reach its end: the client must not take what it
    // got for all of it.
    stream_->reset(kInternalError);
    writing_ = State::Done;
  }
}

template <class T>
Awaitable<utils::Result<T>> MessageBridge::within_deadline(Awaitable<utils::Result<T>> read) {
  if (!deadline_) co_return co_await std::move(read);
  if (Clock::now() >= *deadline_) co_return utils::fail(utils::deadline_passed());
  using namespace boost::asio::experimental::awaitable_operators;
  // The stream's reads end cleanly when cancelled: the one that loses the race
  // leaves the stream as it was.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline_);
  auto raced = co_await (std::move(read) || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 1) co_return utils::fail(utils::deadline_passed());
  co_return std::move(std::get<0>(raced));
}

Awaitable<utils::Result<std::size_t>> ClientStreamBridge::do_read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (request_framing_.kind != http1::FramingKind::Chunked) {
    if (request_ended_ || request_left_ == 0) co_return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), request_left_));
    auto got = co_await within_deadline(stream_->read_some(buf.first(want)));
    if (!got && got.error().is_timeout()) co_return utils::fail(std::move(got).error());
    if (!got) co_return utils::fail(stream_gone(got.error()));
    if (*got == 0) co_return utils::fail(utils::early_eof());
    request_left_ -= *got;
    co_return *got;
  }
  // Chunked: each piece the client sent becomes one chunk.
  if (chunk_at_ == chunk_out_.size()) {
    if (request_ended_) co_return std::size_t{0};
    chunk_at_ = 0;
    std::array<std::uint8_t, kChunkPiece> piece;  // filled by the read
    auto got = co_await within_deadline(stream_->read_some(std::span(piece)));
    if (!got && got.error().is_timeout()) co_return utils::fail(std::move(got).error());
    if (!got) co_return utils::fail(stream_gone(got.error()));
    request_ended_ = *got == 0;
    frame_chunk(chunk_out_, {piece.data(), *got});
  }
  const std::size_t n = std::min(buf.size(), chunk_out_.size() - chunk_at_);
  std::copy_n(chunk_out_.data() + chunk_at_, n, buf.data());
  chunk_at_ += n;
  co_return n;
}

Awaitable<utils::Result<void>> ClientStreamBridge::take_head(std::size_t& used) {
  used = 0;
  utils::http1::HeaderSlots slots;
  std::vector<utils::http1::Header> spill;
  utils::http1::ResponseHead head(slots);
  const auto parsed = utils::http1::parse_response_any_count(head_bytes_, head, spill);
  if (parsed.is_partial()) {
    if (head_bytes_.size() > kMaxBridgedHead) {
      co_return utils::fail(ProxyError::internal("HTTP/2 response head too large"));
    }
    co_return utils::Result<void>{};
  }
  if (parsed.is_error()) {
    co_return utils::fail(ProxyError::internal(fmt::format("HTTP/2 response head: {}", parsed.error_text())));
  }
  if (head.status == 101) {
    co_return utils::fail(ProxyError::internal("HTTP/2 has no protocol switch"));
  }
  const bool interim = head.status >= 100 && head.status < 200;
  auto framing = http1::response_framing(head.headers(), head.status, head_request_);
  if (!framing) co_return utils::fail(std::move(framing).error());

  H2Fields fields;
  fields.reserve(head.header_count + 1);
  fields.push_back({":status", std::to_string(head.status)});
  for (const auto& field : head.headers()) {
    if (is_connection_field(field.name)) continue;
    fields.push_back({utils::ascii_lowercase(field.name), std::string(field.value)});
  }
  const bool no_body = empty_body(*framing);
  auto sent = co_await stream_->send_head(fields, !interim && no_body);
  if (!sent) co_return utils::fail(stream_gone(sent.error()));
  used = parsed.length;
  if (interim) co_return utils::Result<void>{};  // the final head follows
  response_framing_ = *framing;
  response_left_ = framing->length;
  if (response_framing_.kind == http1::FramingKind::Chunked) decoder_.emplace(http1::kRelayChunkedErrors);
  writing_ = no_body ? State::Done : State::Body;
  abandon_->answered = writing_ == State::Done;
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> ClientStreamBridge::take_body(std::span<const std::uint8_t> data) {
  switch (response_framing_.kind) {
    case http1::FramingKind::Length: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), response_left_));
      response_left_ -= n;
      const bool last = response_left_ == 0;
      auto sent = co_await stream_->write(data.first(n), last);
      if (!sent) co_return utils::fail(stream_gone(sent.error()));
      if (last) {
        writing_ = State::Done;
        abandon_->answered = true;
      }
      co_return utils::Result<void>{};
    }
    case http1::FramingKind::Chunked: {
      while (!data.empty() && writing_ == State::Body) {
        auto step = decoder_->decode(data);
        if (!step) co_return utils::fail(std::move(step).error());
        data = data.subspan(step->consumed);
        if (!step->data.empty()) {
          auto sent = co_await stream_->write(step->data, false);
          if (!sent) co_return utils::fail(stream_gone(sent.error()));
        }
        if (step->done) {
          auto ended = co_await end_body();
          if (!ended) co_return ended;
        }
      }
      co_return utils::Result<void>{};
    }
    case http1::FramingKind::UntilClose: {
      auto sent = co_await stream_->write(data, false);
      if (!sent) co_return utils::fail(stream_gone(sent.error()));
      co_return utils::Result<void>{};
    }
    case http1::FramingKind::None:
      break;
  }
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> ClientStreamBridge::end_body() {
  writing_ = State::Done;
  abandon_->answered = writing_ == State::Done;
  auto sent = co_await stream_->write({}, true);
  if (!sent) co_return utils::fail(stream_gone(sent.error()));
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> ClientStreamBridge::do_shutdown_write() {
  if (writing_ == State::Body && response_framing_.kind == http1::FramingKind::UntilClose) {
    auto ended = co_await end_body();
    co_return ended;
  }
  if (writing_ == State::Head) {
    // Closed with nothing written (a reject in network-error mode): the
    // stream ends with RST_STREAM NO_ERROR and no HEADERS.
    stream_->reset(kNoError);
    writing_ = State::Done;
    abandon_->answered = true;
  }
  co_return utils::Result<void>{};
}

// ---- a stream on a destination's connection ----------------------------------

DestinationStreamBridge::DestinationStreamBridge(std::shared_ptr<H2Session> session, executor_type executor)
    : session_(std::move(session)), executor_(std::move(executor)) {}

DestinationStreamBridge::~DestinationStreamBridge() { close(); }

void DestinationStreamBridge::close() noexcept {
  if (stream_ && !(response_ended_ && writing_ == State::Done)) stream_->reset(kCancel);
  response_ended_ = true;
  writing_ = State::Done;
}

const utils::TlsDetails* DestinationStreamBridge::tls_details() const noexcept {
  return session_->transport().tls_details();
}

Awaitable<utils::Result<void>> DestinationStreamBridge::take_head(std::size_t& used) {
  used = 0;
  utils::http1::HeaderSlots slots;
  std::vector<utils::http1::Header> spill;
  utils::http1::RequestHead head(slots);
  const auto parsed = utils::http1::parse_request_any_count(head_bytes_, head, spill);
  if (parsed.is_partial()) {
    if (head_bytes_.size() > kMaxBridgedHead) {
      co_return utils::fail(ProxyError::internal("HTTP/2 request head too large"));
    }
    co_return utils::Result<void>{};
  }
  if (parsed.is_error()) {
    co_return utils::fail(ProxyError::internal(fmt::format("HTTP/2 request head: {}", parsed.error_text())));
  }
  auto framing = http1::request_framing(head.headers());
  if (!framing) co_return utils::fail(std::move(framing).error());
  head_request_ = head.method == "HEAD";

  H2Fields fields;
  fields.reserve(head.header_count + 4);
  fields.push_back({":method", std::string(head.method)});
  fields.push_back({":scheme", "https"});
  fields.push_back({":authority", {}});
  fields.push_back({":path", std::string(head.target)});
  for (const auto& field : head.headers()) {
    if (utils::eq_ignore_ascii_case(field.name, "host")) {
      if (fields[2].value.empty()) fields[2].value = std::string(field.value);
      continue;
    }
    if (is_connection_field(field.name)) continue;
    if (utils::eq_ignore_ascii_case(field.name, "te") && !utils::eq_ignore_ascii_case(field.value, "trailers")) {
      continue;
    }
    fields.push_back({utils::ascii_lowercase(field.name), std::string(field.value)});
  }
  if (fields[2].value.empty()) fields.erase(fields.begin() + 2);
  const bool no_body = empty_body(*framing);
  for (;;) {
    auto opened = session_->open(fields, no_body);
    if (opened) {
      stream_ = std::move(*opened);
      break;
    }
    if (session_->closed() || session_->goaway_received()) co_return utils::fail(destination_gone(opened.error()));
    // The destination's limit of concurrent streams is reached: wait for one to end.
    co_await session_->wait_open_slot();
  }
  used = parsed.length;
  request_framing_ = *framing;
  request_left_ = framing->length;
  if (request_framing_.kind == http1::FramingKind::Chunked) decoder_.emplace(http1::kRelayChunkedErrors);
  writing_ = no_body ? State::Done : State::Body;
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> DestinationStreamBridge::take_body(std::span<const std::uint8_t> data) {
  if (request_framing_.kind == http1::FramingKind::Length) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), request_left_));
    request_left_ -= n;
    const bool last = request_left_ == 0;
    auto sent = co_await stream_->write(data.first(n), last);
    if (!sent) co_return utils::fail(body_write_failed(*stream_, sent.error()));
    if (last) writing_ = State::Done;
    co_return utils::Result<void>{};
  }
  while (!data.empty() && writing_ == State::Body) {
    auto step = decoder_->decode(data);
    if (!step) co_return utils::fail(http1::on_request_side(std::move(step).error()));
    data = data.subspan(step->consumed);
    if (!step->data.empty()) {
      auto sent = co_await stream_->write(step->data, false);
      if (!sent) co_return utils::fail(body_write_failed(*stream_, sent.error()));
    }
    if (step->done) {
      writing_ = State::Done;
      auto sent = co_await stream_->write({}, true);
      if (!sent) co_return utils::fail(body_write_failed(*stream_, sent.error()));
    }
  }
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> DestinationStreamBridge::do_shutdown_write() { co_return utils::Result<void>{}; }

Awaitable<utils::Result<void>> DestinationStreamBridge::read_response_head() {
  auto head = co_await within_deadline(stream_->read_head());
  if (!head) co_return utils::fail(destination_read_failed(*stream_, head.error()));
  std::uint16_t status = 0;
  for (const H2Field& field : *head) {
    if (field.name == ":status") {
      const auto parsed = utils::parse_port(field.value);  // three digits within 16 bits
      status = parsed.value_or(0);
    }
  }
  if (status < 100 || status > 999) {
    co_return utils::fail(ProxyError::invalid_http_response("HTTP/2 response without a valid :status"));
  }
  const bool interim = status < 200;
  out_ = fmt::format("HTTP/1.1 {} {}\r\n", status, utils::reason_phrase(status));
  bool has_length = false;
  for (const H2Field& field : *head) {
    if (field.name.empty() || field.name.front() == ':' || is_connection_field(field.name)) continue;
    if (field.name == "content-length") has_length = true;
    out_ += field.name;
    out_ += ": ";
    out_ += field.value;
    out_ += "\r\n";
  }
  const bool body_allowed = !interim && !head_request_ && status != 204 && status != 304;
  chunked_out_ = body_allowed && !has_length;
  if (chunked_out_) out_ += "transfer-encoding: chunked\r\n";
  out_ += "\r\n";
  out_at_ = 0;
  if (!interim) response_state_ = body_allowed ? State::Body : State::Done;
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<std::size_t>> DestinationStreamBridge::do_read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (!stream_) co_return utils::fail(ProxyError::connection_failed("HTTP/2 request not sent"));
  for (;;) {
    if (out_at_ < out_.size()) {
      const std::size_t n = std::min(buf.size(), out_.size() - out_at_);
      std::copy_n(out_.data() + out_at_, n, buf.data());
      out_at_ += n;
      co_return n;
    }
    if (response_state_ == State::Head) {
      auto read = co_await read_response_head();
      if (!read) co_return utils::fail(std::move(read).error());
      continue;
    }
    if (response_state_ == State::Done) {
      response_ended_ = true;
      co_return std::size_t{0};
    }
    if (!chunked_out_) {
      auto got = co_await within_deadline(stream_->read_some(buf));
      if (!got) co_return utils::fail(destination_read_failed(*stream_, got.error()));
      if (*got == 0) response_state_ = State::Done;
      if (*got == 0) continue;
      co_return *got;
    }
    std::array<std::uint8_t, kChunkPiece> piece;  // filled by the read
    auto got = co_await within_deadline(stream_->read_some(piece));
    if (!got) co_return utils::fail(destination_read_failed(*stream_, got.error()));
    out_at_ = 0;
    if (*got == 0) response_state_ = State::Done;
    frame_chunk(out_, {piece.data(), *got});
  }
}

}  // namespace vantrel::protocols::http2
