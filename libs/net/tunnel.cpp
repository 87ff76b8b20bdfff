#include "net/tunnel.hpp"

#include <array>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/io_error.hpp"
#include "utils/log.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using utils::Awaitable;
using utils::EngineStream;
using utils::ProxyError;
using utils::Result;

const auto& tunnel_log() {
  static const auto log = utils::log::logger("vantrel_net::tcp");
  return log;
}

// A read that ends so is the source's end: a TLS peer that drops the
// transport without close_notify has still sent all it meant to.
bool ends_like_a_close(const ProxyError& e) { return e.cause() == utils::ErrorCause::missing_close_notify; }

// A write or shutdown that fails so met a peer that has closed its end
// entirely (typically a client that closed after its last message, answered
// with an RST). That is the end of this direction, not a failure of the
// tunnel: the other direction reads the same peer and learns there whether it
// closed in order or reset.
bool peer_has_gone(const ProxyError& e) {
  switch (e.cause()) {
    case utils::ErrorCause::reset:
    case utils::ErrorCause::aborted:
    case utils::ErrorCause::broken_pipe:
    case utils::ErrorCause::end_of_stream:
    case utils::ErrorCause::missing_close_notify:
      return true;
    default:
      return false;
  }
}

// A failed shutdown after everything was written and flushed loses nothing:
// only a cancellation of the tunnel or a deadline is its failure.
bool shutdown_lost_nothing(const ProxyError& e) {
  return e.cause() != utils::ErrorCause::cancelled && e.cause() != utils::ErrorCause::timed_out;
}

// One direction: read a piece, write all of it, count it; at the source's end
// hand the end on to the destination.
Awaitable<Result<std::uint64_t>> relay_one_way(EngineStream& from, EngineStream& to, std::span<std::uint8_t> buf) {
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n && ends_like_a_close(n.error())) break;
    if (!n) co_return utils::fail(std::move(n).error());
    if (*n == 0) break;
    auto written = co_await to.write_all(buf.first(*n));
    if (!written && peer_has_gone(written.error())) co_return total;
    if (!written) co_return utils::fail(std::move(written).error());
    total += *n;
    // The next read may wait for a long time; nothing written may sit in a
    // buffering stream meanwhile.
    auto flushed = co_await to.flush();
    if (!flushed && peer_has_gone(flushed.error())) co_return total;
    if (!flushed) co_return utils::fail(std::move(flushed).error());
  }
  auto flushed = co_await to.flush();
  if (!flushed && peer_has_gone(flushed.error())) co_return total;
  if (!flushed) co_return utils::fail(std::move(flushed).error());
  auto closed = co_await to.shutdown_write();
  if (!closed && !shutdown_lost_nothing(closed.error())) co_return utils::fail(std::move(closed).error());
  co_return total;
}

// Between two plain TCP sockets the relay calls the non-blocking socket
// directly and waits for readiness only when the kernel has nothing to give
// or take: an awaited operation per piece would cost a trip through the
// scheduler and an epoll_wait each, a third of the throughput.
//
// A direction that never has to wait yields after this many pieces, so one
// busy tunnel cannot starve the other connections of its thread.
constexpr int kPiecesBeforeYield = 16;

Awaitable<Result<std::uint64_t>> relay_tcp_one_way(utils::TcpStream& from, utils::TcpStream& to,
                                                   std::span<std::uint8_t> buf) {
  auto& source = from.socket();
  auto& sink = to.socket();
  const auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  std::uint64_t total = 0;
  int streak = 0;
  for (;;) {
    const std::size_t n = source.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block) {
      streak = 0;
      co_await source.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return utils::fail(utils::io_error(ec));
      continue;
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return utils::fail(utils::io_error(ec));
    for (std::size_t done = 0; done < n;) {
      done += sink.write_some(asio::buffer(buf.data() + done, n - done), ec);
      if (ec == asio::error::would_block) {
        co_await sink.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        ProxyError failed = utils::io_error(ec);
        if (peer_has_gone(failed)) co_return total;
        co_return utils::fail(std::move(failed));
      }
    }
    total += n;
    if (++streak == kPiecesBeforeYield) {
      streak = 0;
      co_await asio::post(ex, asio::use_awaitable);
      // A failure of the other direction while this one was queued ends it here.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return utils::fail(utils::io_error(asio::error::operation_aborted));
      }
    }
  }
  auto closed = co_await to.shutdown_write();
  if (!closed && !shutdown_lost_nothing(closed.error())) co_return utils::fail(std::move(closed).error());
  co_return total;
}

Awaitable<Result<std::uint64_t>> relay(EngineStream& from, EngineStream& to, std::span<std::uint8_t> buf) {
  auto* tcp_from = dynamic_cast<utils::TcpStream*>(&from);
  auto* tcp_to = dynamic_cast<utils::TcpStream*>(&to);
  if (tcp_from != nullptr && tcp_to != nullptr) return relay_tcp_one_way(*tcp_from, *tcp_to, buf);
  return relay_one_way(from, to, buf);
}

// The group cancels the other direction as soon as one fails; an orderly end
// of one direction leaves the other running.
struct CancelOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const Result<std::uint64_t>& result) const {
    return thrown || !result ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

ProxyError tunnel_failed(const ProxyError& cause) {
  return ProxyError::connection_failed("Tunnel failed: " + cause.description()).caused_by(cause);
}

ProxyError tunnel_failed(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    return ProxyError::connection_failed(std::string("Tunnel failed: ") + e.what())
        .with_cause(utils::io_error_cause(e.code()));
  } catch (const std::exception& e) {
    return ProxyError::connection_failed(std::string("Tunnel failed: ") + e.what());
  }
}

// Runs on a strand of its own: Asio 1.81's parallel group may cancel the
// surviving direction while the group itself completes, and on several
// threads the two would overlap.
Awaitable<Result<TunnelCounts>> run_tunnel(EngineStream& a, EngineStream& b) {
  const auto ex = co_await asio::this_coro::executor;
  // Both buffers in one allocation for the whole tunnel, never zero-filled.
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(2 * kTunnelBufferSize);
  const std::span<std::uint8_t> forward_buf(storage.get(), kTunnelBufferSize);
  const std::span<std::uint8_t> backward_buf(storage.get() + kTunnelBufferSize, kTunnelBufferSize);

  auto [order, forward_thrown, forward, backward_thrown, backward] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, relay(a, b, forward_buf), asio::deferred),
          asio::co_spawn(ex, relay(b, a, backward_buf), asio::deferred))
          .async_wait(CancelOnFailure{}, asio::use_awaitable);

  // The direction that failed first holds the cause; the other one, if it
  // failed too, was only cancelled.
  for (const std::size_t index : order) {
    const std::exception_ptr& thrown = index == 0 ? forward_thrown : backward_thrown;
    const Result<std::uint64_t>& result = index == 0 ? forward : backward;
    if (thrown) co_return utils::fail(tunnel_failed(thrown));
    if (!result) co_return utils::fail(tunnel_failed(result.error()));
  }

  const TunnelCounts counts{*forward, *backward};
  VANTREL_LOG_DEBUG(tunnel_log(), "Tunnel closed: {} bytes forward, {} bytes backward", counts.forward,
                    counts.backward);
  co_return counts;
}

}  // namespace

Awaitable<Result<TunnelCounts>> tunnel_bidirectional(EngineStream& a, EngineStream& b) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_tunnel(a, b), asio::use_awaitable);
}

}  // namespace vantrel::net
