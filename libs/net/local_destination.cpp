#include "net/local_destination.hpp"

#include <fmt/format.h>

namespace vantrel::net {

namespace asio = boost::asio;

namespace {

bool is_local_v4(const asio::ip::address_v4& a) noexcept {
  const auto bytes = a.to_bytes();
  return bytes[0] == 127 || bytes[0] == 0 || (bytes[0] == 169 && bytes[1] == 254);
}

}  // namespace

bool is_local_destination(const asio::ip::address& address) noexcept {
  if (address.is_v4()) return is_local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  return v6.is_loopback() || v6.is_unspecified() || link_local;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  const auto& a = e.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

utils::Result<void> check_destination(const asio::ip::tcp::endpoint& destination, DestinationPolicy policy) {
  if (policy == DestinationPolicy::AllowLocal || !is_local_destination(destination.address())) return {};
  return utils::fail(utils::ProxyError::connection_failed(
      fmt::format("destination {} is a loopback or link-local address of this machine, which clients on other "
                  "machines may not reach through the proxy",
                  endpoint_text(destination)))
                       .with_cause(utils::ErrorCause::not_allowed));
}

}  // namespace vantrel::net
