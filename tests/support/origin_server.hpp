// A plain HTTP/1.1 origin on 127.0.0.1 for tests: fixed, chunked, slow,
// close-delimited and echo routes, keep-alive, and a record of the raw request
// heads it received. Runs on its own thread; stops in its destructor.
#pragma once

#include <cstdint>

#include "support/loopback_server.hpp"
#include "support/test_routes.hpp"

namespace vantrel::test {

class OriginServer : public TestRoutes {
 public:
  OriginServer();
  std::uint16_t port() const noexcept { return server_.port(); }

 private:
  LoopbackServer server_;  // last: stops before the routes go away
};

}  // namespace vantrel::test
