// The chunked-body decoder: a state machine over bytes fed in any pieces, so
// that the reader can take the stream in blocks and hand back what lies past
// the body, and so that tests and the fuzzer drive it without a stream.
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "protocols/engines/http1/parser.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::ProxyError;

std::unexpected<ProxyError> invalid_request(std::string text) {
  return utils::fail(ProxyError::invalid_http_request(std::move(text)));
}

}  // namespace

utils::Result<ChunkedDecoder::Progress> ChunkedDecoder::feed(std::span<const std::uint8_t> input, Body& body) {
  const std::uint8_t* const data = input.data();
  const std::size_t n = input.size();
  std::size_t pos = 0;
  while (pos < n && state_ != State::Done) {
    if (state_ == State::Data) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - pos));
      body.insert(body.end(), data + pos, data + pos + take);
      pos += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::DataEnd;
      continue;
    }

    // A line: only CR LF ends it; a bare LF stays part of it. The length
    // counts every byte before the closing LF, as the line reader does.
    const std::uint8_t* const begin = data + pos;
    const std::size_t avail = n - pos;
    std::size_t from = 0;
    for (;;) {
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(begin + from, '\n', avail - from));
      if (lf == nullptr) {
        if (line_.size() + avail > kMaxLineSize) return invalid_request("Line too long");
        line_.append(reinterpret_cast<const char*>(begin), avail);
        pos = n;
        break;
      }
      const auto j = static_cast<std::size_t>(lf - begin);
      const bool after_cr = j > 0 ? begin[j - 1] == '\r' : !line_.empty() && line_.back() == '\r';
      if (!after_cr) {
        from = j + 1;
        continue;
      }
      if (line_.size() + j > kMaxLineSize) return invalid_request("Line too long");
      pos += j + 1;
      utils::Result<void> handled;
      if (line_.empty()) {
        handled = on_line(std::string_view(reinterpret_cast<const char*>(begin), j - 1));
      } else {
        line_.append(reinterpret_cast<const char*>(begin), j);
        line_.pop_back();
        handled = on_line(line_);
        line_.clear();
      }
      if (!handled) return utils::fail(std::move(handled).error());
      if (state_ == State::Data) {
        // Storage for the chunk, after the limit test; doubling keeps many
        // small chunks from reallocating each time.
        const auto needed = body.size() + static_cast<std::size_t>(remaining_);
        if (needed > body.capacity()) {
          const auto grown = std::min<std::uint64_t>(body.capacity() * 2, limit_);
          body.reserve(std::max<std::size_t>(needed, static_cast<std::size_t>(grown)));
        }
      }
      break;
    }
  }
  return Progress{pos, state_ == State::Done};
}

utils::Result<void> ChunkedDecoder::on_line(std::string_view line) {
  if (auto valid = utils::validate_utf8(line); !valid) {
    return invalid_request(fmt::format("Invalid UTF-8 in line: {}", valid.error().to_string()));
  }
  switch (state_) {
    case State::SizeLine: {
      // The size is the hex digits before any extension.
      const std::string_view text = utils::trim(line.substr(0, line.find(';')));
      const auto size = utils::parse_int<std::uint64_t>(text, 16);
      if (!size) return invalid_request(fmt::format("Invalid chunk size '{}': {}", text, size.error().message()));
      if (*size == 0) {
        state_ = State::Trailer;
        return {};
      }
      // Exact sum, saturated where it would not fit: far above any limit anyway.
      const std::uint64_t total = *size > std::numeric_limits<std::uint64_t>::max() - total_
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : total_ + *size;
      if (total > limit_) return utils::fail(ProxyError::body_too_large(total, limit_));
      total_ = total;
      remaining_ = *size;
      state_ = State::Data;
      return {};
    }
    case State::DataEnd:
      if (!line.empty()) return invalid_request("Expected empty line after chunk data");
      state_ = State::SizeLine;
      return {};
    case State::Trailer:
      if (line.empty()) {
        state_ = State::Done;
        return {};
      }
      // Trailers are dropped, but bounded like a head so that they cannot run forever.
      trailer_bytes_ += line.size() + 2;
      if (trailer_bytes_ > kMaxHeadSize) return invalid_request("Trailers exceed maximum size");
      return {};
    case State::Data:
    case State::Done:
      break;
  }
  return {};
}

utils::ProxyError ChunkedDecoder::end_of_stream() const {
  if (state_ == State::Data) return ProxyError::invalid_http_request("Failed to read data: early eof");
  return ProxyError::invalid_http_request("Connection closed while reading line");
}

utils::ProxyError ChunkedDecoder::read_failed(const utils::ProxyError& error) const {
  if (state_ == State::Data) return ProxyError::invalid_http_request(fmt::format("Failed to read data: {}", error.text()));
  return error;
}

}  // namespace vantrel::protocols::http1
