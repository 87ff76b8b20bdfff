#pragma once
// The proxy's own page at /ssl: the root certificate as a file to install.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

// Answers once with the certificate (`root_ca_pem`, absent when the
// connection has no certificate manager: then a 503) and never fails: a failed write is logged. The
// caller ends the connection afterwards.
boost::asio::awaitable<void> download_root_ca(utils::EngineStream& client, std::string_view connection_id,
                                              std::optional<std::string> root_ca_pem);

// The computer's host name as the file name shows it; empty when unknown.
std::string computer_name();

}  // namespace vantrel::protocols::http1
