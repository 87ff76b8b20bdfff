// The HTTP/1.1 routes the test origins serve, and the connection loop that
// serves them over any EngineStream (so plain and TLS origins share it). The
// request parsing is deliberately small: enough for well-formed test traffic,
// bounded against anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/stream.hpp"

namespace vantrel::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A complete response. Content-Length is added unless the headers already
// carry Content-Length or Transfer-Encoding (so tests can send odd framing).
struct FixedResponse {
  int status = 200;
  std::string reason = "OK";
  Headers headers;
  std::string body;
};

// A route table shared between a server's connections; safe to change from
// the test thread while the server runs.
class TestRoutes {
 public:
  void add_fixed(const std::string& path, FixedResponse response);
  // Transfer-Encoding: chunked, one chunk per entry (empty entries skipped).
  void add_chunked(const std::string& path, std::vector<std::string> chunks, Headers headers = {});
  // Content-Length of the whole body, the pieces written with `delay` before
  // each one.
  void add_slow(const std::string& path, std::vector<std::string> pieces, std::chrono::milliseconds delay);
  // Nothing at all for `delay`, then 200 with `body`: a destination that is slow to answer.
  void add_late(const std::string& path, std::string body, std::chrono::milliseconds delay);
  // No Content-Length: the body ends when the server closes the connection.
  void add_close_delimited(const std::string& path, std::string body);
  // 200 whose body is the raw request head followed by the request body.
  void add_echo(const std::string& path);

  // Every request head received so far (request line to the empty line), in
  // arrival order.
  std::vector<std::string> request_heads() const;
  // Connections accepted so far.
  std::size_t connection_count() const;

  struct Chunked {
    std::vector<std::string> chunks;
    Headers headers;
  };
  struct Slow {
    std::vector<std::string> pieces;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds head_delay{0};
  };
  struct CloseDelimited {
    std::string body;
  };
  struct Echo {};
  using Route = std::variant<FixedResponse, Chunked, Slow, CloseDelimited, Echo>;

  // For the connection loop.
  bool find(const std::string& path, Route& out) const;
  void record_head(std::string head);
  void record_connection();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> heads_;
  std::size_t connections_ = 0;
};

struct ServeOptions {
  // Ends every connection after its first response by shutting down the raw
  // TCP socket (this descriptor) without a TLS close_notify.
  int abrupt_fd = -1;
};

// Serves requests on `stream` until the client closes, asks to close, or a
// route ends the connection; then closes the stream.
boost::asio::awaitable<void> serve_http1(utils::EngineStream& stream, TestRoutes& routes, ServeOptions options = {});

}  // namespace vantrel::test
