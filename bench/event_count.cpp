// The live-event reader of bench/proxy: a page's WebSocket to the interface
// server that subscribes to the session events in the lean form and takes
// them the way the interface's session table does. It reads the interface's
// address and token from the file the program writes, subscribes, and counts
// every push until SIGTERM or SIGINT. Told that events were lost on their way
// ("EventsMissed"), it catches up from the database as the table does: at the
// end it asks for the session list and takes its total. Then it prints
//   events <events> completed <SessionCompleted events> missed <events lost>
//   caught_up <the list's total, or -1 with none lost> bytes <message bytes>
//   vantrel_event_count ~/.vantrel/interface.json
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The value of a string or number member of the small file the program
// writes (`"key": "value"` or `"key": 123`); empty when missing.
std::string member(const std::string& text, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto at = text.find(quoted);
  if (at == std::string::npos) return {};
  at = text.find(':', at + quoted.size());
  if (at == std::string::npos) return {};
  at = text.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos) return {};
  if (text[at] == '"') {
    const auto end = text.find('"', at + 1);
    return end == std::string::npos ? std::string{} : text.substr(at + 1, end - at - 1);
  }
  const auto end = text.find_first_of(",}\r\n ", at);
  return text.substr(at, end - at);
}

struct Counts {
  long events = 0;
  long completed = 0;
  long long missed = 0;
  long long bytes = 0;
};

// Occurrences of `needle` in `text`.
long occurrences(std::string_view text, std::string_view needle) {
  long n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Counts the events of one push: one event's object, or an array of them.
void count(std::string_view message, Counts& counts) {
  counts.bytes += static_cast<long long>(message.size());
  counts.events += occurrences(message, R"({"type":")");
  counts.completed += occurrences(message, R"({"type":"SessionCompleted")");
  constexpr std::string_view kMissed = R"({"type":"EventsMissed","data":{"count":)";
  for (auto at = message.find(kMissed); at != std::string_view::npos; at = message.find(kMissed, at + 1)) {
    counts.missed += std::atoll(std::string(message.substr(at + kMissed.size(), 24)).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantrel_event_count <interface.json>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream file;
  file << in.rdbuf();
  const std::string port = member(file.str(), "port");
  const std::string token = member(file.str(), "token");
  if (port.empty() || token.empty()) {
    std::fprintf(stderr, "vantrel_event_count: no port and token in %s\n", argv[1]);
    return 1;
  }

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  boost::system::error_code ec;
  ws.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))}, ec);
  if (ec) {
    std::fprintf(stderr, "vantrel_event_count: connect: %s\n", ec.message().c_str());
    return 1;
  }
  ws.set_option(websocket::stream_base::decorator(
      [&token](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + token); }));
  ws.handshake("127.0.0.1:" + port, "/ipc", ec);
  if (ec) {
    std::fprintf(stderr, "vantrel_event_count: handshake: %s\n", ec.message().c_str());
    return 1;
  }
  ws.text(true);
  ws.write(asio::buffer(std::string_view(
      R"({"id":1,"cmd":"subscribe_session_events","args":{"onEvent":"__CHANNEL__:1","form":"lean"}})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  if (beast::buffers_to_string(buffer.data()) != R"({"id":1,"ok":null})") {
    std::fprintf(stderr, "vantrel_event_count: subscribe answered %s\n", beast::buffers_to_string(buffer.data()).c_str());
    return 1;
  }
  std::printf("subscribed\n");
  std::fflush(stdout);

  Counts counts;
  long long caught_up = -1;
  bool catching_up = false;
  static constexpr std::string_view kList =
      R"({"id":2,"cmd":"list_sessions","args":{"filter":{"page":1,"page_size":1},"query":null}})";
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    if (counts.missed == 0) {
      ws.next_layer().cancel();
      return;
    }
    // The reads go on until the list's answer is in.
    catching_up = true;
    ws.async_write(asio::buffer(kList), [&ws](boost::system::error_code write_ec, std::size_t) {
      if (write_ec) ws.next_layer().cancel();
    });
  });
  if (std::getenv("EVENT_COUNT_RAW") != nullptr) {
    // Only the bytes: the fastest a reader can be.
    static char raw[1 << 16];
    std::function<void()> read_raw = [&] {
      ws.next_layer().async_read_some(asio::buffer(raw), [&](boost::system::error_code read_ec, std::size_t n) {
        if (read_ec) {
          signals.cancel();
          return;
        }
        counts.bytes += static_cast<long long>(n);
        read_raw();
      });
    };
    read_raw();
    io.run();
    std::printf("raw bytes %lld\n", counts.bytes);
    return 0;
  }
  std::function<void()> read_next = [&] {
    buffer.clear();
    ws.async_read(buffer, [&](boost::system::error_code read_ec, std::size_t) {
      if (read_ec) {
        signals.cancel();
        return;
      }
      const auto data = buffer.cdata();
      const std::string_view message(static_cast<const char*>(data.data()), data.size());
      if (catching_up && message.starts_with(R"({"id":2,)")) {
        const std::string total = member(std::string(message), "total");
        caught_up = total.empty() ? 0 : std::atoll(total.c_str());
        ws.next_layer().cancel();
        return;
      }
      count(message, counts);
      read_next();
    });
  };
  read_next();
  io.run();
  std::printf("events %ld completed %ld missed %lld caught_up %lld bytes %lld\n", counts.events, counts.completed,
              counts.missed, caught_up, counts.bytes);
  return 0;
}
