#pragma once
// The read buffer of one connection: bytes taken from a stream and not yet
// consumed, kept across the messages of the connection so that nothing read
// past one message (the start of a body, a pipelined request) is lost or
// copied out. Consumed from the front; the free space at the back is made
// by moving the unconsumed bytes down, and by growing only when that is not
// enough.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace vantrel::utils {

class EngineStream;

class ReadBuffer {
 public:
  // Storage is allocated at the first read, at least this large.
  static constexpr std::size_t kDefaultCapacity = 16 * 1024;

  ReadBuffer() noexcept = default;
  explicit ReadBuffer(std::string_view initial);
  ReadBuffer(ReadBuffer&&) noexcept = default;
  ReadBuffer& operator=(ReadBuffer&&) noexcept = default;

  std::span<const std::uint8_t> data() const noexcept { return {storage_.get() + begin_, end_ - begin_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(storage_.get()) + begin_, end_ - begin_};
  }
  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Drops the first n bytes (n <= size()).
  void consume(std::size_t n) noexcept;
  void clear() noexcept { begin_ = end_ = 0; }

  // At least `min` writable bytes behind the data; fill some, then commit them.
  std::span<std::uint8_t> prepare(std::size_t min);
  void commit(std::size_t n) noexcept { end_ += n; }
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text) {
    append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  // One read from the stream into at most `max` bytes of free space (0: the
  // default capacity). The count read; 0 at the end of the stream.
  boost::asio::awaitable<Result<std::size_t>> read_from(EngineStream& stream, std::size_t max = 0);

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vantrel::utils
