#include "protocols/engines/http1/chunked.hpp"

#include <fmt/format.h>

#include "utils/http1_tokenizer.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::ProxyError;

constexpr std::string_view kInvalidSize = "Invalid chunk size '{}': {}";
constexpr std::string_view kInvalidExtension = "Invalid chunk extension";
constexpr std::string_view kBareLineEnd = "Invalid line ending in chunked body";
constexpr std::string_view kInvalidTrailer = "Invalid trailer field: {}";
constexpr std::string_view kTrailersTooLarge = "Trailers exceed maximum size";

bool extension_byte(std::uint8_t b) noexcept { return b == '\t' || (b >= 0x20 && b != 0x7F); }

std::string_view fault_text(int fault) noexcept {
  switch (fault) {
    case 0:
      return "cannot parse integer from empty string";
    case 2:
      return "number too large to fit in target type";
    default:
      return "invalid digit found in string";
  }
}

}  // namespace

const ChunkedErrors kResponseReaderChunkedErrors{
    .invalid_size = {ProxyError::invalid_http_response, kInvalidSize},
    .invalid_extension = {ProxyError::invalid_http_response, kInvalidExtension},
    .bare_line_end = {ProxyError::invalid_http_response, kBareLineEnd},
    .data_end = {ProxyError::invalid_http_response, "Expected empty line after chunk data"},
    .line_too_long = {ProxyError::invalid_http_response, "Line too long"},
    .invalid_trailer = {ProxyError::invalid_http_response, kInvalidTrailer},
    .trailers_too_large = {ProxyError::invalid_http_response, kTrailersTooLarge},
    .closed_in_line = {ProxyError::invalid_http_response, "Connection closed while reading line"},
    .closed_in_data = {ProxyError::invalid_http_response, "Failed to read data: early eof"},
    .read_failed_in_data = {ProxyError::invalid_http_response, "Failed to read data: {}"},
};

const ChunkedErrors kRelayChunkedErrors{
    .invalid_size = {ProxyError::invalid_http_response, kInvalidSize},
    .invalid_extension = {ProxyError::invalid_http_response, kInvalidExtension},
    .bare_line_end = {ProxyError::invalid_http_response, kBareLineEnd},
    .data_end = {ProxyError::invalid_http_response, "Invalid chunk framing"},
    .line_too_long = {ProxyError::invalid_http_response, "Chunk size line exceeds maximum size"},
    .invalid_trailer = {ProxyError::invalid_http_response, kInvalidTrailer},
    .trailers_too_large = {ProxyError::invalid_http_response, kTrailersTooLarge},
    .closed_in_line = {ProxyError::invalid_http_response, "Connection closed before chunked body complete"},
    .closed_in_data = {ProxyError::connection_failed, "Connection closed during chunked body"},
    .read_failed_in_data = {ProxyError::connection_failed, "Failed to read chunk data: {}"},
};

ProxyError on_request_side(ProxyError error) {
  if (error.kind() != ProxyError::Kind::InvalidHttpResponse) return error;
  return ProxyError::invalid_http_request(std::string(error.text()));
}

ProxyError ChunkedDecoder::error(const ChunkedErrorText& e) const { return e.make(std::string(e.text)); }

ProxyError ChunkedDecoder::size_error() const {
  const ChunkedErrorText& e = errors_->invalid_size;
  return e.make(fmt::format(fmt::runtime(e.text), utils::utf8_lossy(size_text_),
                            fault_text(static_cast<int>(fault_))));
}

utils::Result<void> ChunkedDecoder::size_line_done() {
  size_text_.clear();
  line_bytes_ = 0;
  if (size_ == 0) {
    state_ = State::TrailerStart;
    return {};
  }
  // Exact sum, saturated where it would not fit: far above any limit anyway.
  const std::uint64_t total =
      size_ > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                 : total_ + size_;
  if (total > limit_) return utils::fail(ProxyError::body_too_large(total, limit_));
  total_ = total;
  remaining_ = size_;
  state_ = State::Data;
  return {};
}

utils::Result<void> ChunkedDecoder::trailers_done() {
  state_ = State::Done;
  if (trailer_block_.empty()) return {};
  trailer_block_ += "\r\n";
  utils::http1::HeaderSlots slots;
  std::size_t count = 0;
  const auto parsed = utils::http1::parse_fields(trailer_block_, slots, count);
  if (!parsed.is_complete()) {
    const std::string_view why = parsed.is_error() ? parsed.error_text() : "incomplete";
    const ChunkedErrorText& e = errors_->invalid_trailer;
    return utils::fail(e.make(fmt::format(fmt::runtime(e.text), why)));
  }
  trailers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    trailers_.emplace_back(std::string(slots[i].name), utils::utf8_lossy(slots[i].value));
  }
  trailer_block_.clear();
  return {};
}

utils::Result<ChunkedDecoder::Step> ChunkedDecoder::decode(std::span<const std::uint8_t> input) {
  if (state_ == State::Done) return Step{0, {}, true};
  const std::size_t n = input.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (state_ == State::Data) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - pos));
      const auto data = input.subspan(pos, take);
      pos += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::DataCr;
      return Step{pos, data, false};
    }
    const std::uint8_t b = input[pos++];
    switch (state_) {
      case State::SizeStart:
      case State::Size:
      case State::BadSize:
      case State::Extension:
        if (++line_bytes_ > kMaxChunkLineSize) return utils::fail(error(errors_->line_too_long));
        break;
      default:
        break;
    }
    switch (state_) {
      case State::SizeStart:
      case State::Size: {
        const int digit = utils::hex_digit_value(static_cast<char>(b));
        if (digit >= 0) {
          size_text_.push_back(static_cast<char>(b));
          if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            fault_ = SizeFault::TooLarge;
            state_ = State::BadSize;
          } else {
            size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
            state_ = State::Size;
          }
          break;
        }
        if (b == ';' || b == '\r') {
          if (state_ == State::SizeStart) {
            fault_ = SizeFault::Empty;
            return utils::fail(size_error());
          }
          state_ = b == ';' ? State::Extension : State::SizeLf;
          break;
        }
        if (b == '\n') return utils::fail(error(errors_->bare_line_end));
        size_text_.push_back(static_cast<char>(b));
        fault_ = SizeFault::Digit;
        state_ = State::BadSize;
        break;
      }
      case State::BadSize:
        if (b == ';' || b == '\r' || b == '\n') return utils::fail(size_error());
        size_text_.push_back(static_cast<char>(b));
        break;
      case State::Extension:
        if (b == '\r') {
          state_ = State::SizeLf;
        } else if (b == '\n') {
          return utils::fail(error(errors_->bare_line_end));
        } else if (!extension_byte(b)) {
          return utils::fail(error(errors_->invalid_extension));
        }
        break;
      case State::SizeLf:
        if (b != '\n') return utils::fail(error(errors_->bare_line_end));
        if (auto done = size_line_done(); !done) return utils::fail(std::move(done).error());
        size_ = 0;
        break;
      case State::DataCr:
        if (b != '\r') return utils::fail(error(errors_->data_end));
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (b != '\n') return utils::fail(error(errors_->data_end));
        state_ = State::SizeStart;
        break;
      case State::TrailerStart:
        if (b == '\r') {
          state_ = State::FinalLf;
          break;
        }
        if (b == '\n') return utils::fail(error(errors_->bare_line_end));
        state_ = State::TrailerLine;
        [[fallthrough]];
      case State::TrailerLine:
        if (b == '\r') {
          state_ = State::TrailerLf;
          break;
        }
        if (b == '\n') return utils::fail(error(errors_->bare_line_end));
        if (trailer_block_.size() + 3 > kMaxTrailerSize)  // with this byte and its CR LF
          return utils::fail(error(errors_->trailers_too_large));
        trailer_block_.push_back(static_cast<char>(b));
        break;
      case State::TrailerLf:
        if (b != '\n') return utils::fail(error(errors_->bare_line_end));
        trailer_block_ += "\r\n";
        state_ = State::TrailerStart;
        break;
      case State::FinalLf: {
        if (b != '\n') return utils::fail(error(errors_->bare_line_end));
        auto done = trailers_done();
        if (!done) return utils::fail(std::move(done).error());
        return Step{pos, {}, true};
      }
      case State::Data:
      case State::Done:
        break;
    }
  }
  return Step{pos, {}, state_ == State::Done};
}

ProxyError ChunkedDecoder::end_of_stream() const {
  if (state_ == State::Data) return error(errors_->closed_in_data);
  return error(errors_->closed_in_line);
}

ProxyError ChunkedDecoder::read_failed(const ProxyError& failure) const {
  if (state_ != State::Data) return failure;
  const ChunkedErrorText& e = errors_->read_failed_in_data;
  return e.make(fmt::format(fmt::runtime(e.text), failure.text())).caused_by(failure);
}

}  // namespace vantrel::protocols::http1

namespace vantrel::protocols::http1 {

std::optional<std::vector<std::uint8_t>> decode_stored_chunked(std::span<const std::uint8_t> wire) {
  ChunkedDecoder decoder(kRelayChunkedErrors);
  std::vector<std::uint8_t> body;
  body.reserve(wire.size());
  bool done = false;
  while (!wire.empty()) {
    auto step = decoder.decode(wire);
    // A fault once data came (a cut capture) ends the body where it is.
    if (!step) break;
    body.insert(body.end(), step->data.begin(), step->data.end());
    done = step->done;
    if (step->done || step->consumed == 0) break;
    wire = wire.subspan(step->consumed);
  }
  // Bytes that gave no chunk data and no last chunk are no chunked body.
  if (body.empty() && !done) return std::nullopt;
  return body;
}

bool crossed_chunked(const utils::HeaderMap& headers) {
  const std::string* coding = headers.find_ignore_ascii_case("transfer-encoding");
  return coding != nullptr && utils::ascii_lowercase(*coding).find("chunked") != std::string::npos;
}

}  // namespace vantrel::protocols::http1
