#pragma once
// Loopback plumbing shared by the throughput benchmarks: the transfer size, a
// connected socket pair, and blocking writes for the peers and the baseline copy.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantrel::bench {

// The MiB named by `variable` (the smoke run sets a small one), else `fallback`.
inline std::uint64_t transfer_bytes_from_env(const char* variable, std::uint64_t fallback_mib = 256) {
  const char* env = ::getenv(variable);
  const std::uint64_t mib = env != nullptr ? std::stoull(env) : fallback_mib;
  return mib << 20;
}

// A connected loopback pair: {one end, the other end}.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_pair(
    boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  return {std::move(near), acceptor.accept()};
}

// `flags` MSG_NOSIGNAL where the far end may be gone: no SIGPIPE then.
inline bool write_fully(int fd, const std::uint8_t* data, std::size_t size, int flags = 0) {
  while (size > 0) {
    const ssize_t n = flags == 0 ? ::write(fd, data, size) : ::send(fd, data, size, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The baseline hop: one way, `piece`-byte reads, blocking calls, nothing else.
template <std::size_t piece>
void plain_copy_pieces(int from, int to) {
  std::uint8_t buf[piece];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_fully(to, buf, static_cast<std::size_t>(n))) break;
  }
}

}  // namespace vantrel::bench
