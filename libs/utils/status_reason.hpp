// The reason phrases of HTTP status codes: one table for the whole program.
// Every writer of a status line takes its phrase from here; each names the
// list of codes its format writes a phrase for, and every other code gets
// "Unknown". The lists share their texts: a shorter list is a subset of the
// registered codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::utils {

enum class ReasonPhrases : std::uint8_t {
  Registered,    // the 57 registered codes HAR readers expect (the HAR export)
  ProxyAnswers,  // the 16 common codes of the proxy's own answers
  PcapExport,    // the 13 codes of the PCAP export's response lines
};

// The phrase of `status` when `list` holds it, else "Unknown".
std::string_view reason_phrase(std::uint16_t status, ReasonPhrases list = ReasonPhrases::Registered) noexcept;

}  // namespace vantrel::utils
