#pragma once
// The phases one exchange moves through, in order. A failure is recorded by
// the phase it happened in: from the response head on the destination had the
// request, and the session gets 599; before it, no status.
#include <cstdint>

namespace vantrel::protocols::exchange {

enum class Phase : std::uint8_t {
  RequestHead,    // read; the session is opened
  RequestRules,   // rules matched, request steps applied, local answers given
  Connect,        // route chosen, destination connected (TLS when https)
  RequestBody,    // head and body sent to the destination
  ResponseHead,   // waiting for the destination's answer
  ResponseRules,  // the response stage of the matched rules
  ResponseBody,   // the body relayed or written to the client
  Complete,       // the completion recorded
};

constexpr bool destination_had_request(Phase phase) noexcept { return phase >= Phase::ResponseHead; }

}  // namespace vantrel::protocols::exchange
