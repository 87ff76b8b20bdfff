// Name resolution behind one small interface: the connector asks a Resolver for
// the addresses of a name, so the system resolver, a resolver that asks chosen
// servers, and the fake of the tests are interchangeable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "utils/error.hpp"
#include "utils/host_port.hpp"
#include "utils/stream.hpp"

namespace vantrel::dns {

// The answer, in the resolver's order.
using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

class Resolver {
 public:
  virtual ~Resolver() = default;

  // The addresses of host with port, within limit. An IP literal is its own
  // answer. Failures are ConnectionFailed: "DNS解析超时: {}", "DNS解析失败 {}: {}"
  // or "DNS解析无结果: {}", where {} is lookup_text(host, port). When the caller
  // stops waiting, a lookup already running finishes unobserved.
  virtual utils::Awaitable<utils::Result<Addresses>> lookup(const utils::Host& host, std::uint16_t port,
                                                            std::chrono::milliseconds limit) = 0;
};

// "host:port" with the host as written (a bracketed address keeps its brackets).
std::string lookup_text(const utils::Host& host, std::uint16_t port);

utils::ProxyError lookup_timed_out(std::string_view lookup_text);
utils::ProxyError lookup_failed(std::string_view lookup_text, std::string_view reason);
utils::ProxyError lookup_empty(std::string_view lookup_text);
// The process (EMFILE) or the system (ENFILE) had no descriptor left for the
// lookup's socket or files: "no file descriptor left to look up {}: {}", with
// the system's text; not a fault of the name.
utils::ProxyError lookup_out_of_descriptors(std::string_view lookup_text, int err);

// The resolver a lookup falls back to when its caller passes none (tests,
// tools): the system resolver, kept in the process registry (a scoped registry
// gets its own). The program hands every connection the resolver of its
// services object instead, so its lookups never reach this slot.
std::shared_ptr<Resolver> process_resolver();
// Replaces it in the registry in use; later lookups go to the new one.
void set_process_resolver(std::shared_ptr<Resolver> resolver);

}  // namespace vantrel::dns
