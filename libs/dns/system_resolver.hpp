// The operating system's resolver (getaddrinfo) on a small pool of threads of
// its own: a lookup blocks its thread for as long as the name servers take, so
// slow names wait among themselves and never hold up the runtime's blocking
// pool, where SQLite and file work run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dns/resolver.hpp"

namespace vantrel::dns {

// One blocking lookup's outcome, as the C library reports it.
struct SystemLookup {
  int rc = 0;   // getaddrinfo's code; 0 is success
  int err = 0;  // errno, for EAI_SYSTEM
  Addresses addresses;
};

// Blocks; the real one calls getaddrinfo. Tests put a slow one in its place.
using BlockingLookup = std::function<SystemLookup(const std::string& host, std::uint16_t port)>;

SystemLookup getaddrinfo_lookup(const std::string& host, std::uint16_t port);

class SystemResolver final : public Resolver {
 public:
  static constexpr std::size_t kDefaultThreads = 4;

  explicit SystemResolver(std::size_t threads = kDefaultThreads, BlockingLookup blocking = getaddrinfo_lookup);
  ~SystemResolver() override;

  utils::Awaitable<utils::Result<Addresses>> lookup(const utils::Host& host, std::uint16_t port,
                                                    std::chrono::milliseconds limit) override;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  BlockingLookup blocking_;
};

}  // namespace vantrel::dns
