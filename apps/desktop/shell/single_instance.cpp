#include "shell/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "utils/json/parse.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"
#include "utils/timeout.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

constexpr std::string_view kLockName = "instance.lock";
constexpr std::string_view kSocketName = "instance.sock";
constexpr std::string_view kAnswer = "ok\n";
// How long the running instance waits for a later start to send its line.
constexpr auto kReadLimit = std::chrono::seconds(2);

utils::ProxyError failure(std::string what, int error) {
  return utils::ProxyError::other(what + ": " + std::strerror(error));
}

// The socket's address; none when the path does not fit.
std::optional<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Connects to the running instance, sends the line and waits for its answer.
utils::Result<void> hand_over(const sockaddr_un& address, const std::string& line,
                              std::chrono::steady_clock::time_point deadline) {
  int fd = -1;
  // The instance holding the lock may not listen yet: it takes the lock first.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return utils::fail(failure("Failed to open the instance socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    ::close(fd);
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
      return utils::fail(failure("Failed to reach the running instance", error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return utils::fail(failure("Failed to hand over to the running instance", error));
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16];
  while (answer.size() < kAnswer.size() && wait_for(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer != kAnswer) return utils::fail(utils::ProxyError::other("The running instance did not answer"));
  return {};
}

}  // namespace

std::string encode_handover(const Handover& handover) {
  std::string out;
  utils::json::Writer w(out);
  w.begin_object();
  w.key("args");
  w.begin_array();
  for (const std::string& arg : handover.args) w.string(arg);
  w.end_array();
  w.key("cwd");
  w.string(handover.cwd);
  w.end_object();
  out += '\n';
  return out;
}

std::optional<Handover> decode_handover(std::string_view line) {
  auto parsed = utils::json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto args = parsed->find("args");
  const auto cwd = parsed->find("cwd");
  if (args == parsed->end() || !args->is_array() || cwd == parsed->end() || !cwd->is_string()) return std::nullopt;
  Handover handover;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    handover.args.push_back(arg.get<std::string>());
  }
  handover.cwd = cwd->get<std::string>();
  return handover;
}

std::optional<std::string> find_scheme_link(const std::vector<std::string>& args, std::string_view scheme) {
  for (const std::string& arg : args) {
    if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      const char c = arg[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == scheme[i];
    }
    if (same) return arg;
  }
  return std::nullopt;
}

// ---- The running instance ----------------------------------------------------

struct PrimaryInstance::Serving : std::enable_shared_from_this<PrimaryInstance::Serving> {
  Serving(asio::any_io_executor executor, int fd, HandoverHandler h)
      : acceptor(executor, asio::local::stream_protocol(), fd), handler(std::move(h)) {}

  static utils::Awaitable<void> accept_loop(std::shared_ptr<Serving> self) {
    for (;;) {
      auto [ec, peer] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      if (ec) continue;
      utils::spawn(self->acceptor.get_executor(), answer(self, std::move(peer)));
    }
  }

  static utils::Awaitable<void> answer(std::shared_ptr<Serving> self, asio::local::stream_protocol::socket peer) {
    std::string line;
    auto read = asio::async_read(peer, asio::dynamic_buffer(line, kHandoverLimit + 1),
                                 asio::as_tuple(asio::use_awaitable));
    auto got = co_await utils::with_timeout(std::move(read), kReadLimit);
    // A peer that sends more than the limit or never ends its line is
    // dropped unanswered.
    if (!got || line.size() > kHandoverLimit || !line.ends_with('\n')) co_return;
    auto handover = decode_handover(std::string_view(line).substr(0, line.size() - 1));
    if (!handover) {
      VANTREL_LOG_WARN(log(), "A second start sent an unreadable hand-over: ignored");
      co_return;
    }
    self->handler(std::move(*handover));
    auto [written, n] = co_await asio::async_write(peer, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
    (void)written;
    (void)n;
  }

  asio::local::stream_protocol::acceptor acceptor;
  HandoverHandler handler;
};

PrimaryInstance::PrimaryInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

PrimaryInstance::~PrimaryInstance() {
  if (serving_) {
    auto serving = serving_;
    // The acceptor belongs to its executor: closed there, never from here
    // while an accept may be running.
    asio::post(serving->acceptor.get_executor(), [serving] {
      boost::system::error_code ignored;
      serving->acceptor.close(ignored);
    });
  } else if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
  std::error_code ignored;
  fs::remove(socket_path_, ignored);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void PrimaryInstance::serve(utils::Runtime& runtime, HandoverHandler handler) {
  if (serving_ || listen_fd_ < 0) return;
  serving_ = std::make_shared<Serving>(asio::make_strand(runtime.io_context()), listen_fd_, std::move(handler));
  listen_fd_ = -1;
  utils::spawn(serving_->acceptor.get_executor(), Serving::accept_loop(serving_));
}

utils::Result<std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>> claim_instance(
    const fs::path& dir, const Handover& mine, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const fs::path socket_path = dir / kSocketName;
  const auto address = address_of(socket_path);
  if (!address) return utils::fail(utils::ProxyError::other("The instance socket's path is too long: " + socket_path.string()));
  const fs::path lock_path = dir / kLockName;
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return utils::fail(failure("Failed to open " + lock_path.string(), errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) return utils::fail(failure("Failed to lock " + lock_path.string(), error));
    auto handed = hand_over(*address, encode_handover(mine), deadline);
    if (!handed) return utils::fail(std::move(handed.error()));
    return HandedOver{};
  }
  // First: whatever socket file is there was left by a run that ended.
  ::unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    const int error = errno;
    ::close(lock_fd);
    return utils::fail(failure("Failed to open the instance socket", error));
  }
  // Only this user may hand anything over.
  const mode_t before = ::umask(0177);
  const int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  ::umask(before);
  if (bound != 0 || ::listen(listen_fd, 16) != 0) {
    const int error = bound != 0 ? bind_error : errno;
    ::close(listen_fd);
    ::close(lock_fd);
    return utils::fail(failure("Failed to listen on " + socket_path.string(), error));
  }
  return std::make_unique<PrimaryInstance>(lock_fd, listen_fd, socket_path);
}

}  // namespace vantrel::app::shell
