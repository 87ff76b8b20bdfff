// The TCP stream under a page's WebSocket, able to gather many messages into
// one send. A page subscribed to the live session events gets several small
// messages for every exchange through the proxy; written one send each (and
// one trip through the runtime's queue each, behind the proxy's own work),
// they fall behind the traffic. Here every write is copied into one buffer and
// completes at once; while the writer holds the stream nothing is sent, and
// release() sends the lot and waits until it is out. The page's messages are
// appended as whole text frames (gather_text_frame), without a round through
// the WebSocket's writer; the WebSocket's own writes (its handshake answer,
// pings, pongs, the close frame) arrive through async_write_some, each in one
// call, so frames never interleave and leave in the order they were written.
//
// Every operation runs on the stream's executor (the page connection's strand).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vantrel::app::shell {

class GatheringStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit GatheringStream(next_layer_type stream)
      : state_(std::make_shared<State>(std::move(stream))) {}

  executor_type get_executor() noexcept { return state_->next.get_executor(); }
  next_layer_type& next_layer() noexcept { return state_->next; }
  const next_layer_type& next_layer() const noexcept { return state_->next; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, const ConstBuffers& data) {
          if (state->failed) {
            boost::asio::post(state->next.get_executor(), boost::asio::append(std::move(handler), state->failed, 0));
            return;
          }
          std::size_t size = 0;
          for (const auto b : boost::beast::buffers_range_ref(data)) {
            state->gathered.append(static_cast<const char*>(b.data()), b.size());
            size += b.size();
          }
          if (!state->held) start_send(state);
          boost::asio::post(state->next.get_executor(),
                            boost::asio::append(std::move(handler), boost::system::error_code{}, size));
        },
        token, buffers);
  }

  // Appends one unfragmented, unmasked text frame (the server's side of a
  // WebSocket, without compression) whose payload is the parts in order.
  void gather_text_frame(std::initializer_list<std::string_view> parts) { gather_frame(static_cast<char>(0x81), parts); }
  // The same as a binary frame.
  void gather_binary_frame(std::initializer_list<std::string_view> parts) { gather_frame(static_cast<char>(0x82), parts); }

  // From now on writes gather until release().
  void hold() noexcept { state_->held = true; }
  // Whether a send failed (the stream is then of no further use).
  bool failed() const noexcept { return static_cast<bool>(state_->failed); }
  bool held() const noexcept { return state_->held; }
  // Bytes gathered and not yet sent.
  std::size_t gathered_bytes() const noexcept { return state_->gathered.size(); }

  // Sends what was gathered and completes once every byte written so far is
  // out, with the first send error (also that of an earlier send).
  template <class Token>
  auto async_release(Token&& token) {
    state_->held = false;
    return async_flush(std::forward<Token>(token));
  }

  // Completes once every byte written so far is out, sending what is
  // gathered even while the stream is held.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          start_send(state);
          if (!state->sending) {
            boost::asio::post(state->next.get_executor(), boost::asio::append(std::move(handler), state->failed));
            return;
          }
          state->flushed.emplace_back(std::move(handler));
        },
        token);
  }

 private:
  void gather_frame(char first_byte, std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const auto part : parts) size += part.size();
    std::string& out = state_->gathered;
    out.push_back(static_cast<char>(first_byte));  // FIN and the opcode
    if (size < 126) {
      out.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(size >> 8));
      out.push_back(static_cast<char>(size & 0xff));
    } else {
      out.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    for (const auto part : parts) out.append(part);
    if (!state_->held) start_send(state_);
  }

  struct State {
    explicit State(next_layer_type s) : next(std::move(s)) {}
    next_layer_type next;
    std::string gathered;  // written, waiting for the next send
    std::string sending_bytes;
    bool held = false;
    bool sending = false;
    boost::system::error_code failed;
    // Waiting for every byte to be out.
    std::vector<boost::asio::any_completion_handler<void(boost::system::error_code)>> flushed;
  };

  // The end of one send. A runtime that shuts down while a send is under way
  // destroys this unrun; it then destroys the flush waiters with it: they are
  // tasks of the stream's owner, which holds this state, so otherwise the two
  // would keep each other alive for good.
  class SendDone {
   public:
    explicit SendDone(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    SendDone(SendDone&&) noexcept = default;
    SendDone& operator=(SendDone&&) = delete;
    ~SendDone() {
      if (!state_) return;
      auto unwoken = std::move(state_->flushed);
      state_->flushed.clear();
    }

    void operator()(boost::system::error_code ec, std::size_t) {
      const std::shared_ptr<State> state = std::move(state_);
      state->sending = false;
      state->sending_bytes.clear();
      if (ec && !state->failed) state->failed = ec;
      // Gathered meanwhile: sent on, unless the writer still holds the
      // stream and nobody waits for it.
      if (!state->failed && !state->gathered.empty() && (!state->held || !state->flushed.empty())) {
        start_send(state);
        return;
      }
      auto waiting = std::move(state->flushed);
      state->flushed.clear();
      for (auto& h : waiting) {
        boost::asio::post(state->next.get_executor(), boost::asio::append(std::move(h), state->failed));
      }
    }

   private:
    std::shared_ptr<State> state_;
  };

  static void start_send(const std::shared_ptr<State>& state) {
    if (state->sending || state->gathered.empty()) return;
    state->sending = true;
    std::swap(state->sending_bytes, state->gathered);
    boost::asio::async_write(state->next, boost::asio::buffer(state->sending_bytes), SendDone(state));
  }

  std::shared_ptr<State> state_;
};

// The WebSocket's closing handshake ends with a teardown of the stream: the
// close frame it wrote may still be gathered, so it is sent first.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatheringStream& stream, TeardownHandler&& handler) {
  stream.async_flush([&stream, role, handler = std::forward<TeardownHandler>(handler)](
                         boost::system::error_code) mutable {
    boost::beast::async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

inline void teardown(boost::beast::role_type role, GatheringStream& stream, boost::system::error_code& ec) {
  boost::beast::teardown(role, stream.next_layer(), ec);
}

}  // namespace vantrel::app::shell
