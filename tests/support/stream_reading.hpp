// Reading a test peer's stream to its end.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::test {

// Everything up to an orderly end; an error instead of an end fails.
inline boost::asio::awaitable<utils::Result<std::string>> read_to_end(utils::EngineStream& s) {
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return utils::fail(std::move(n).error());
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

}  // namespace vantrel::test
