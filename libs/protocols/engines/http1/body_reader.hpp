#pragma once
// Reads one message body whole into memory, for the steps that must see or
// change it before anything is sent on (rule steps, breakpoints). Bodies that
// only pass through go through the streaming relays instead. Every read is
// capped: a body past the limit is BodyTooLarge, found before it is held.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "protocols/engines/http1/framing.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::http1 {

// The body as `framing` delimits it, taking the bytes already in `buffer`
// first; afterwards the buffer holds what followed the body. A Length body
// takes nothing past itself from the stream; a chunked body is checked by the
// one chunked decoder (its trailers are dropped); an UntilClose body runs to
// the end of the stream; None reads nothing. More than `limit` bytes (for
// Length, declared) is BodyTooLarge.
boost::asio::awaitable<utils::Result<Body>> relay_chunked_body(utils::EngineStream& reader, ReadBuffer& buffer,
                                                               BodyFraming framing, std::uint64_t limit);

}  // namespace vantrel::protocols::http1
