#include "utils/stream_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "utils/stream.hpp"

namespace vantrel::utils {

ReadBuffer::ReadBuffer(std::string_view initial) { append(initial); }

void ReadBuffer::consume(std::size_t n) noexcept {
  begin_ += std::min(n, size());
  // An emptied buffer starts over at the front: no move is needed later.
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<std::uint8_t> ReadBuffer::prepare(std::size_t min) {
  if (capacity_ - end_ < min) {
    const std::size_t held = size();
    if (capacity_ - held >= min && storage_) {
      std::memmove(storage_.get(), storage_.get() + begin_, held);
    } else {
      const std::size_t grown = std::max({kDefaultCapacity, capacity_ * 2, held + min});
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (held != 0) std::memcpy(bigger.get(), storage_.get() + begin_, held);
      storage_ = std::move(bigger);
      capacity_ = grown;
    }
    begin_ = 0;
    end_ = held;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void ReadBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const auto space = prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

Awaitable<Result<std::size_t>> ReadBuffer::read_from(EngineStream& stream, std::size_t max) {
  if (max == 0) max = kDefaultCapacity;
  auto space = prepare(max).first(max);
  auto n = co_await stream.read_some(space);
  if (n) commit(*n);
  co_return n;
}

}  // namespace vantrel::utils
