#include "protocols/engines/http1/body_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protocols/engines/http1/chunked.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::ProxyError;

// Bytes asked of the stream per read.
constexpr std::size_t kReadPiece = 8192;

ProxyError read_failed(const ProxyError& e) {
  return ProxyError::connection_failed(fmt::format("Failed to read body: {}", e.text())).caused_by(e);
}

// Moves what the buffer holds of the body (at most `want` bytes) to its end.
void take_buffered(ReadBuffer& buffer, Body& body, std::size_t want) {
  const std::size_t n = std::min(want, buffer.size());
  body.insert(body.end(), buffer.data().begin(), buffer.data().begin() + static_cast<std::ptrdiff_t>(n));
  buffer.consume(n);
}

Awaitable<utils::Result<Body>> read_length(utils::EngineStream& reader, ReadBuffer& buffer, std::uint64_t length,
                                           std::uint64_t limit) {
  if (length > limit) co_return utils::fail(ProxyError::body_too_large(length, limit));
  const auto n = static_cast<std::size_t>(length);
  Body body;
  take_buffered(buffer, body, n);
  // Grows with the data, never past what the body still needs: nothing after it leaves the stream.
  while (body.size() < n) {
    const std::size_t have = body.size();
    const std::size_t ask = std::min(n - have, kReadPiece);
    body.resize(have + ask);
    auto got = co_await reader.read_some(std::span(body.data() + have, ask));
    if (!got) co_return utils::fail(read_failed(got.error()));
    if (*got == 0) co_return utils::fail(ProxyError::connection_failed("Connection closed before body complete"));
    body.resize(have + *got);
  }
  co_return body;
}

Awaitable<utils::Result<Body>> read_until_close(utils::EngineStream& reader, ReadBuffer& buffer,
                                                std::uint64_t limit) {
  Body body;
  take_buffered(buffer, body, buffer.size());
  for (;;) {
    if (body.size() > limit) co_return utils::fail(ProxyError::body_too_large(body.size(), limit));
    const std::size_t have = body.size();
    body.resize(have + kReadPiece);
    auto got = co_await reader.read_some(std::span(body.data() + have, kReadPiece));
    // The close is the body's end, with or without the TLS peer's close_notify.
    if (!got && got.error().is_missing_close_notify()) got = std::size_t{0};
    if (!got) co_return utils::fail(read_failed(got.error()));
    body.resize(have + *got);
    if (*got == 0) co_return body;
  }
}

}  // namespace

Awaitable<utils::Result<Body>> relay_chunked_body(utils::EngineStream& reader, ReadBuffer& buffer,
                                                  BodyFraming framing, std::uint64_t limit) {
  utils::Result<Body> body;
  switch (framing.kind) {
    case FramingKind::None:
      break;
    case FramingKind::Length:
      body = co_await read_length(reader, buffer, framing.length, limit);
      break;
    case FramingKind::Chunked:
      body = co_await read_whole_chunked_body(reader, buffer, limit, kRelayChunkedErrors, kReadPiece);
      break;
    case FramingKind::UntilClose:
      body = co_await read_until_close(reader, buffer, limit);
      break;
  }
  co_return body;
}

}  // namespace vantrel::protocols::http1
