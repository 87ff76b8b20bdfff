#pragma once
// What an exchange leaves of its client connection: the one answer it gives
// its connection loop, decided in one place.
#include <cstdint>

namespace vantrel::protocols::exchange {

enum class Reuse : std::uint8_t {
  Keep,      // the next request may follow on this connection
  Close,     // the connection ends after this exchange
  CloseNow,  // the proxy answered the request itself: the connection ends at once
  Abandon,   // the client went away: the connection ends at once, quietly
};

// Whether the connection stands behind a delivered response for another
// request: the request allowed it, nothing on the way took that back, and
// the response neither said close nor ran to the close.
class ReuseDecision {
 public:
  explicit ReuseDecision(bool request_allows = true) noexcept : allowed_(request_allows) {}

  // Something on the way left the connection out of step with its client (a
  // reframed body, a tunnel, a failure answer).
  void forbid() noexcept { allowed_ = false; }
  // `allows`: the response did not say close; `delimited`: its end is known
  // from its framing.
  void after_response(bool allows, bool delimited) noexcept { allowed_ = allowed_ && allows && delimited; }

  Reuse answer() const noexcept { return allowed_ ? Reuse::Keep : Reuse::Close; }

 private:
  bool allowed_;
};

}  // namespace vantrel::protocols::exchange
