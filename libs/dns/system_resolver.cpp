#include "dns/system_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "utils/io_error.hpp"
#include "utils/oneshot.hpp"
#include "utils/timeout.hpp"

namespace vantrel::dns {

namespace asio = boost::asio;
using asio::ip::tcp;

struct SystemResolver::Pool {
  explicit Pool(std::size_t threads) : threads(threads == 0 ? 1 : threads) {}
  asio::thread_pool threads;
};

SystemLookup getaddrinfo_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  SystemLookup out;
  out.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (out.rc == EAI_SYSTEM) out.err = errno;
  if (out.rc == 0) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      tcp::endpoint e;
      std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
      e.resize(ai->ai_addrlen);
      out.addresses.push_back(e);
    }
    ::freeaddrinfo(res);
  }
  return out;
}

SystemResolver::SystemResolver(std::size_t threads, BlockingLookup blocking)
    : pool_(std::make_unique<Pool>(threads)), blocking_(std::move(blocking)) {}

// Joins the threads: a lookup still running is waited for.
SystemResolver::~SystemResolver() = default;

utils::Awaitable<utils::Result<Addresses>> SystemResolver::lookup(const utils::Host& host, std::uint16_t port,
                                                                  std::chrono::milliseconds limit) {
  if (host.is_ip()) co_return Addresses{tcp::endpoint(host.address(), port)};
  const std::string text = lookup_text(host, port);
  const std::string& name = host.text();
  // The resolver reads a C string: "a.test\0b" would look up a.test.
  if (name.find('\0') != std::string::npos) co_return utils::fail(lookup_failed(text, "name contains a NUL byte"));
  // Like a socket address, "[v6]" is taken as the address it is (a mapping may
  // name one); only names go to the resolver.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    const auto inner = utils::Host::parse(std::string_view(name).substr(1, name.size() - 2));
    if (inner.kind() == utils::Host::Kind::Ipv6) co_return Addresses{tcp::endpoint(inner.address(), port)};
  }

  auto [tx, rx] = utils::oneshot::channel<SystemLookup>();
  // The lookup cannot be interrupted: past the limit it finishes unobserved.
  asio::post(pool_->threads, [tx = std::move(tx), name, port, blocking = blocking_]() mutable {
    (void)tx.send(blocking(name, port));
  });
  auto answered = co_await utils::with_timeout(rx.recv(), limit);
  if (!answered) co_return utils::fail(lookup_timed_out(text));
  if (!*answered) co_return utils::fail(lookup_failed(text, "lookup abandoned"));
  SystemLookup& r = **answered;
  if (r.rc == EAI_SYSTEM && (r.err == EMFILE || r.err == ENFILE)) {
    co_return utils::fail(lookup_out_of_descriptors(text, r.err));
  }
  if (r.rc != 0) {
    const std::string why = r.rc == EAI_SYSTEM ? utils::errno_text(r.err) : std::string(::gai_strerror(r.rc));
    co_return utils::fail(lookup_failed(text, why));
  }
  if (r.addresses.empty()) co_return utils::fail(lookup_empty(text));
  co_return std::move(r.addresses);
}

}  // namespace vantrel::dns
