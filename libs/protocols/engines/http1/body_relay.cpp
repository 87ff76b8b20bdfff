#include "protocols/engines/http1/body_relay.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "protocols/engines/http1/chunked.hpp"
#include "utils/stream.hpp"
#include "utils/stream_buffer.hpp"

namespace vantrel::protocols::http1 {

using utils::ProxyError;
template <class T>
using Awaitable = boost::asio::awaitable<T>;

namespace {

constexpr std::string_view kCrLf = "\r\n";

ProxyError read_body_failed(const ProxyError& e) {
  return ProxyError::connection_failed(fmt::format("Failed to read body: {}", e.text())).caused_by(e);
}

ProxyError closed_before_body_complete() {
  return ProxyError::connection_failed("Connection closed before body complete");
}

// Writes the front `n` bytes of the buffer as one piece and consumes them.
Awaitable<utils::Result<void>> pass_buffered(utils::EngineStream* destination, ReadBuffer& buffer, std::size_t n,
                                             std::optional<TokenBucket>& limiter, BodyCaptureFile* file,
                                             BodyCaptureState* state) {
  auto written = co_await write_body_preview(destination, limiter, buffer.data().first(n), file, state);
  if (!written) co_return written;
  buffer.consume(n);
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<std::uint64_t>> relay_chunked(utils::EngineStream& source, utils::EngineStream* destination,
                                                      ReadBuffer& buffer, std::optional<TokenBucket>& limiter,
                                                      BodyCaptureFile* file, BodyCaptureState* state,
                                                      std::size_t* held) {
  ChunkedDecoder decoder(kRelayChunkedErrors);
  std::uint64_t count = 0;
  // The data pieces of one read, captured in place of the wire bytes when
  // the message crossed without chunked framing.
  const bool payload = state != nullptr && state->payload_only;
  std::vector<std::span<const std::uint8_t>> pieces;
  for (;;) {
    if (buffer.empty()) {
      auto n = co_await buffer.read_from(source, kRelayPieceSize);
      if (!n) co_return utils::fail(decoder.read_failed(n.error()));
      if (*n == 0) co_return utils::fail(decoder.end_of_stream());
    }
    // Everything the piece holds is decoded first and passed on in one write:
    // a chunk's size line, data and CR LF are not three packets.
    const auto input = buffer.data().first(std::min(buffer.size(), kRelayPieceSize));
    std::size_t consumed = 0;
    bool done = false;
    std::optional<ProxyError> refused;
    pieces.clear();
    while (consumed < input.size() && !done) {
      auto step = decoder.decode(input.subspan(consumed));
      if (!step) {
        refused = std::move(step).error();
        break;
      }
      // The count is the message body's length, as the session reports it:
      // the framing around the data is not part of it.
      if (payload && !step->data.empty()) pieces.push_back(step->data);
      count += step->data.size();
      if (step->consumed == 0) break;
      consumed += step->consumed;
      done = step->done;
    }
    if (done && !refused && held != nullptr && !limiter) {
      // The piece that ends the body waits in the buffer for the caller.
      if (!payload && file != nullptr) co_await capture_body_piece(input.first(consumed), file, state);
      for (const auto piece : pieces) co_await capture_body_piece(piece, file, state);
      *held = consumed;
      co_return count;
    }
    // What was valid before a refused byte still goes on, as it would have piece by piece.
    if (consumed > 0) {
      auto passed = co_await pass_buffered(destination, buffer, consumed, limiter, payload ? nullptr : file, state);
      if (!passed) co_return utils::fail(std::move(passed).error());
      // The pieces point into the bytes just passed on: the buffer's storage
      // still holds them until the next read.
      for (const auto piece : pieces) co_await capture_body_piece(piece, file, state);
    }
    if (refused) co_return utils::fail(std::move(*refused));
    if (done) co_return count;
  }
}

// Content-Length (`length` set) or until the source ends.
Awaitable<utils::Result<std::uint64_t>> relay_plain(utils::EngineStream& source, utils::EngineStream* destination,
                                                    ReadBuffer& buffer, std::optional<std::uint64_t> length,
                                                    std::optional<TokenBucket>& limiter, BodyCaptureFile* file,
                                                    BodyCaptureState* state, std::size_t* held) {
  std::uint64_t count = 0;
  // A limiter paces pieces no larger than its smallest bucket.
  std::size_t piece = kRelayPieceSize;
  const std::size_t largest_piece = limiter ? kRelayPieceSize : kUnpacedPieceSize;
  for (;;) {
    const std::uint64_t owed = length ? *length - count : std::numeric_limits<std::uint64_t>::max();
    if (owed == 0) co_return count;
    if (buffer.empty()) {
      // Never more than the body still needs: the next message stays unread.
      const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(owed, piece));
      auto n = co_await buffer.read_from(source, asked);
      // A TLS peer that drops the transport without close_notify still ends a body the close delimits.
      if (!n && !length && n.error().is_missing_close_notify()) co_return count;
      if (!n) co_return utils::fail(read_body_failed(n.error()));
      if (*n == piece && piece < largest_piece) piece *= 2;
      if (*n == 0) {
        if (length) co_return utils::fail(closed_before_body_complete());
        co_return count;
      }
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>({owed, buffer.size(), piece}));
    if (length && take == owed && held != nullptr && !limiter) {
      // The piece that ends the body waits in the buffer for the caller.
      if (file != nullptr) co_await capture_body_piece(buffer.data().first(take), file, state);
      *held = take;
      co_return count + take;
    }
    auto passed = co_await pass_buffered(destination, buffer, take, limiter, file, state);
    if (!passed) co_return utils::fail(std::move(passed).error());
    count += take;
  }
}

Awaitable<utils::Result<std::uint64_t>> relay_body(BodyFraming framing, utils::EngineStream& source,
                                                   utils::EngineStream* destination, ReadBuffer& buffer,
                                                   std::optional<TokenBucket>& limiter, BodyCaptureFile* file,
                                                   BodyCaptureState* state, std::size_t* held = nullptr) {
  switch (framing.kind) {
    case FramingKind::None:
      break;
    case FramingKind::Chunked:
      co_return co_await relay_chunked(source, destination, buffer, limiter, file, state, held);
    case FramingKind::Length:
      co_return co_await relay_plain(source, destination, buffer, framing.length, limiter, file, state, held);
    case FramingKind::UntilClose:
      co_return co_await relay_plain(source, destination, buffer, std::nullopt, limiter, file, state, nullptr);
  }
  co_return std::uint64_t{0};
}

}  // namespace

Awaitable<utils::Result<void>> wait_for_throttle(utils::EngineStream& destination,
                                                 std::optional<TokenBucket>& limiter,
                                                 std::span<const std::uint8_t> piece, std::string_view label) {
  if (limiter) co_await net::throttle_wait(limiter, piece.size());
  auto written = co_await destination.write_all(piece);
  if (!written) {
    co_return utils::fail(ProxyError::connection_failed(fmt::format("Failed to write {}: {}", label, written.error().text()))
                              .caused_by(written.error()));
  }
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<void>> write_body_preview(utils::EngineStream* destination,
                                                  std::optional<TokenBucket>& limiter,
                                                  std::span<const std::uint8_t> piece, BodyCaptureFile* file,
                                                  BodyCaptureState* state) {
  if (limiter) co_await net::throttle_wait(limiter, piece.size());
  if (destination != nullptr) {
    auto written = co_await destination->write_all(piece);
    if (!written) {
      co_return utils::fail(
          ProxyError::connection_failed(fmt::format("Failed to write body data: {}", written.error().text()))
              .caused_by(written.error()));
    }
  }
  if (file != nullptr) co_await capture_body_piece(piece, file, state);
  co_return utils::Result<void>{};
}

Awaitable<utils::Result<std::string>> read_chunk_size_line(utils::EngineStream& source, ReadBuffer& buffer) {
  std::size_t scanned = 0;  // bytes known to hold no CR LF but perhaps a final CR
  for (;;) {
    const std::string_view held = buffer.view();
    if (held.size() >= 2) {
      const auto end = held.find(kCrLf, scanned);
      if (end != std::string_view::npos) {
        std::string line(held.substr(0, end + 2));
        buffer.consume(end + 2);
        co_return line;
      }
      scanned = held.size() - 1;
    }
    if (held.size() >= kMaxChunkLineSize) {
      co_return utils::fail(ProxyError::invalid_http_response("Chunk size line exceeds maximum size"));
    }
    auto n = co_await buffer.read_from(source, kRelayPieceSize);
    if (!n) co_return utils::fail(std::move(n).error());
    if (*n == 0) co_return utils::fail(ProxyError::invalid_http_response("Connection closed before chunked body complete"));
  }
}

Awaitable<utils::Result<Body>> relay_fixed_length_body(utils::EngineStream& source, ReadBuffer& buffer,
                                                       std::uint64_t n, std::uint64_t limit) {
  if (n > limit) co_return utils::fail(ProxyError::body_too_large(n, limit));
  const auto size = static_cast<std::size_t>(n);
  const std::size_t from_buffer = std::min(size, buffer.size());
  Body body(size);
  std::copy_n(buffer.data().begin(), from_buffer, body.begin());
  buffer.consume(from_buffer);
  std::size_t have = from_buffer;
  while (have < size) {
    auto got = co_await source.read_some(std::span(body).subspan(have));
    if (!got) {
      co_return utils::fail(
          ProxyError::connection_failed(fmt::format("Failed to read chunk body: {}", got.error().text()))
              .caused_by(got.error()));
    }
    if (*got == 0) co_return utils::fail(closed_before_body_complete());
    have += *got;
  }
  co_return body;
}

Awaitable<utils::Result<std::uint64_t>> relay_body_with_preview(BodyFraming framing, utils::EngineStream& source,
                                                                utils::EngineStream& destination, ReadBuffer& buffer,
                                                                std::optional<TokenBucket>& limiter,
                                                                BodyCaptureFile* file, BodyCaptureState* state,
                                                                std::size_t* held) {
  if (held != nullptr) *held = 0;
  co_return co_await relay_body(framing, source, &destination, buffer, limiter, file, state, held);
}

Awaitable<utils::Result<std::uint64_t>> drain_body(BodyFraming framing, utils::EngineStream& source,
                                                   ReadBuffer& buffer) {
  std::optional<TokenBucket> no_limit;
  co_return co_await relay_body(framing, source, nullptr, buffer, no_limit, nullptr, nullptr);
}

}  // namespace vantrel::protocols::http1
