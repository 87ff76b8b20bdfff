#include "support/test_routes.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vantrel::test {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

void TestRoutes::add_fixed(const std::string& path, FixedResponse response) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(path, std::move(response));
}
void TestRoutes::add_chunked(const std::string& path, std::vector<std::string> chunks, Headers headers) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(path, Chunked{std::move(chunks), std::move(headers)});
}
void TestRoutes::add_slow(const std::string& path, std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(path, Slow{std::move(pieces), delay});
}
void TestRoutes::add_late(const std::string& path, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(path, Slow{{std::move(body)}, std::chrono::milliseconds(0), delay});
}
void TestRoutes::add_close_delimited(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(path, CloseDelimited{std::move(body)});
}
void TestRoutes::add_echo(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(path, Echo{});
}
std::vector<std::string> TestRoutes::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}
std::size_t TestRoutes::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}
bool TestRoutes::find(const std::string& path, Route& out) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(path);
  if (it == routes_.end()) return false;
  out = it->second;
  return true;
}
void TestRoutes::record_head(std::string head) {
  std::lock_guard lock(mutex_);
  heads_.push_back(std::move(head));
}
void TestRoutes::record_connection() {
  std::lock_guard lock(mutex_);
  ++connections_;
}

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr auto kDrainLimit = std::chrono::seconds(2);

struct Request {
  std::string head;
  std::string method;
  std::string target;
  std::string version;
  Headers headers;
  std::string body;
};

enum class ReadStatus { Ok, End, Bad };

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

const std::string* header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

// Reads more bytes into buf; false at end of stream or on an error.
asio::awaitable<bool> fill(utils::EngineStream& stream, std::string& buf) {
  std::uint8_t tmp[8192];
  auto n = co_await stream.read_some(tmp);
  if (!n || *n == 0) co_return false;
  buf.append(reinterpret_cast<const char*>(tmp), *n);
  co_return true;
}

bool parse_head(Request& req) {
  std::string_view rest(req.head);
  const std::size_t line_end = rest.find("\r\n");
  std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/1.")) return false;
  while (rest.size() > 2) {
    const std::size_t end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  return true;
}

// Makes sure buf holds at least n bytes.
asio::awaitable<bool> need(utils::EngineStream& stream, std::string& buf, std::size_t n) {
  bool more = true;
  while (more && buf.size() < n) more = co_await fill(stream, buf);
  co_return more;
}

asio::awaitable<bool> read_chunked(utils::EngineStream& stream, std::string& buf, std::string& body) {
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > 1024) co_return false;
      const bool more = co_await fill(stream, buf);
      if (!more) co_return false;
    }
    std::string_view line(buf.data(), eol);
    line = line.substr(0, line.find(';'));
    std::size_t size = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || ptr == line.data() || size > kMaxBody - body.size()) co_return false;
    buf.erase(0, eol + 2);
    if (size == 0) break;
    const bool complete = co_await need(stream, buf, size + 2);
    if (!complete) co_return false;
    if (buf.compare(size, 2, "\r\n") != 0) co_return false;
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
  // Trailer lines up to the empty line.
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) co_return false;
      const bool more = co_await fill(stream, buf);
      if (!more) co_return false;
    }
    buf.erase(0, eol + 2);
    if (eol == 0) co_return true;
  }
}

asio::awaitable<ReadStatus> read_request(utils::EngineStream& stream, std::string& buf, Request& req) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) co_return ReadStatus::Bad;
    const bool was_empty = buf.empty();
    const bool more = co_await fill(stream, buf);
    if (!more) co_return was_empty ? ReadStatus::End : ReadStatus::Bad;
  }
  req.head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  if (!parse_head(req)) co_return ReadStatus::Bad;
  if (const std::string* te = header(req.headers, "Transfer-Encoding"); te != nullptr && has_token(*te, "chunked")) {
    const bool complete = co_await read_chunked(stream, buf, req.body);
    co_return complete ? ReadStatus::Ok : ReadStatus::Bad;
  }
  if (const std::string* cl = header(req.headers, "Content-Length")) {
    std::size_t len = 0;
    const auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), len);
    if (ec != std::errc() || ptr != cl->data() + cl->size() || len > kMaxBody) co_return ReadStatus::Bad;
    const bool complete = co_await need(stream, buf, len);
    if (!complete) co_return ReadStatus::Bad;
    req.body = buf.substr(0, len);
    buf.erase(0, len);
  }
  co_return ReadStatus::Ok;
}

bool keep_alive(const Request& req) {
  const std::string* conn = header(req.headers, "Connection");
  if (req.version == "HTTP/1.0") return conn != nullptr && has_token(*conn, "keep-alive");
  return conn == nullptr || !has_token(*conn, "close");
}

std::string route_path(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const std::size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

std::string status_line(int status, std::string_view reason) { return fmt::format("HTTP/1.1 {} {}\r\n", status, reason); }

void append_headers(std::string& out, const Headers& headers) {
  for (const auto& [k, v] : headers) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, v);
}

asio::awaitable<bool> write(utils::EngineStream& stream, std::string_view data) {
  const auto written = co_await stream.write_all(data);
  co_return written.has_value();
}

// Writes the response for one request; false when the connection must end.
asio::awaitable<bool> respond(utils::EngineStream& stream, const TestRoutes& routes, const Request& req) {
  const bool head_only = req.method == "HEAD";
  TestRoutes::Route route;
  if (!routes.find(route_path(req.target), route)) {
    std::string_view out = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
    if (head_only) out.remove_suffix(9);
    co_return co_await write(stream, out);
  }
  if (auto* fixed = std::get_if<FixedResponse>(&route)) {
    std::string out = status_line(fixed->status, fixed->reason);
    append_headers(out, fixed->headers);
    if (!header(fixed->headers, "Content-Length") && !header(fixed->headers, "Transfer-Encoding")) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", fixed->body.size());
    }
    out += "\r\n";
    if (!head_only) out += fixed->body;
    co_return co_await write(stream, out);
  }
  if (std::holds_alternative<TestRoutes::Echo>(route)) {
    const std::size_t size = req.head.size() + req.body.size();
    std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n", size);
    if (!head_only) out += req.head + req.body;
    co_return co_await write(stream, out);
  }
  if (auto* chunked = std::get_if<TestRoutes::Chunked>(&route)) {
    std::string out = status_line(200, "OK");
    append_headers(out, chunked->headers);
    out += "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = co_await write(stream, out);
    if (!ok || head_only) co_return ok;
    for (const std::string& chunk : chunked->chunks) {
      if (chunk.empty()) continue;
      const std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
      ok = co_await write(stream, framed);
      if (!ok) co_return false;
    }
    co_return co_await write(stream, "0\r\n\r\n");
  }
  if (auto* slow = std::get_if<TestRoutes::Slow>(&route)) {
    std::size_t total = 0;
    for (const std::string& piece : slow->pieces) total += piece.size();
    const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (slow->head_delay.count() > 0) {
      timer.expires_after(slow->head_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    bool ok = co_await write(stream, head);
    if (!ok || head_only) co_return ok;
    for (const std::string& piece : slow->pieces) {
      timer.expires_after(slow->delay);
      co_await timer.async_wait(asio::use_awaitable);
      ok = co_await write(stream, piece);
      if (!ok) co_return false;
    }
    co_return true;
  }
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  if (!head_only) out += std::get<TestRoutes::CloseDelimited>(route).body;
  co_await write(stream, out);
  co_return false;  // the close is the end of the body
}

asio::awaitable<void> drain(utils::EngineStream& stream) {
  std::uint8_t tmp[4096];
  for (int i = 0; i < 4096; ++i) {  // bounded: at most 16 MiB of late input
    auto n = co_await stream.read_some(tmp);
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_http1(utils::EngineStream& stream, TestRoutes& routes, ServeOptions options) {
  routes.record_connection();
  std::string buf;
  for (;;) {
    Request req;
    const ReadStatus status = co_await read_request(stream, buf, req);
    if (status == ReadStatus::End) break;
    if (status == ReadStatus::Bad) {
      co_await write(stream, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      break;
    }
    routes.record_head(req.head);
    const bool open = co_await respond(stream, routes, req);
    if (!open || !keep_alive(req) || options.abrupt_fd >= 0) break;
  }
  // End our side, then wait (bounded) for the client to finish, so a close with
  // unread input never turns into a reset that could cut off our response.
  if (options.abrupt_fd >= 0) {
    ::shutdown(options.abrupt_fd, SHUT_WR);
  } else {
    co_await stream.shutdown_write();
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, kDrainLimit);
  co_await (drain(stream) || timer.async_wait(asio::use_awaitable));
  stream.close();
}

}  // namespace vantrel::test
