// Host and port as a client names them: the CONNECT target, the Host field, and
// the "host:port" texts the engines hand to the upstream connection. Each
// parser keeps its own error texts; the split itself is utils::parse_host_port.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/host_port.hpp"

namespace vantrel::protocols::http1 {

using utils::HostPort;
using utils::HostPortMessages;

// A CONNECT target, returned unchanged once the text after its last colon is a port.
utils::Result<std::string> parse_connect_target(std::string_view target);
// A Host value as "host:port": unchanged when it carries a port, else with ":80".
utils::Result<std::string> parse_host_header(std::string_view host);
// "host:port" or "[v6]:port" split; the port is required.
utils::Result<HostPort> parse_host_port(std::string_view text);
utils::Result<HostPort> parse_host_port(std::string_view text, const HostPortMessages& messages);
// The host of "host", "host:port" or "[v6]..." (brackets removed); the port is not looked at.
utils::Result<std::string> split_host_port(std::string_view text);

}  // namespace vantrel::protocols::http1
