#include "core/status_page.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/process_lookup.hpp"
#include "utils/host_port.hpp"
#include "utils/text.hpp"

namespace vantrel::core {

namespace {

// Splits off the next word; words are separated by runs of White_Space, as the
// trimming helpers define it.
std::string_view next_word(std::string_view& rest) noexcept {
  rest = utils::trim_start(rest);
  std::size_t end = 0;
  // trim_start leaves a suffix unchanged exactly when it does not start with white space.
  while (end < rest.size() && utils::trim_start(rest.substr(end)).size() == rest.size() - end) ++end;
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// The next line up to its line feed, without a carriage return at its end.
std::string_view next_line(std::string_view& rest) noexcept {
  const auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

bool status_page_check_applies(const boost::asio::ip::address& client, std::uint16_t local_port) noexcept {
  return local_port != 0 && platform::is_loopback_client(client);
}

bool is_root_cert_path(std::string_view target) noexcept {
  // Covers "/ssl" alone and every target starting with "/ssl?" or "/ssl/".
  return target.ends_with("/ssl") || target.find("/ssl?") != std::string_view::npos ||
         target.find("/ssl/") != std::string_view::npos;
}

bool host_targets_proxy_itself(std::string_view host, std::uint16_t listen_port) noexcept {
  std::uint16_t port = 80;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (const auto given = utils::parse_port(host.substr(colon + 1))) {
      port = *given;
      host = host.substr(0, colon);
    }
  }
  if (port != listen_port) return false;
  return host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1" || host == "[::]";
}

PeekedRequest read_peeked_request(std::span<const std::uint8_t> peeked) {
  const std::string text = utils::utf8_lossy({reinterpret_cast<const char*>(peeked.data()), peeked.size()});
  PeekedRequest out;
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty() && !out.host) {
    const std::string_view line = next_line(rest);
    if (first) {
      first = false;
      std::string_view words = line;
      next_word(words);
      if (const auto target = next_word(words); !target.empty()) out.target.emplace(target);
    }
    // No blank may stand before the colon; the value keeps the case it was sent in.
    if (line.size() >= 5 && utils::eq_ignore_ascii_case(line.substr(0, 5), "host:")) {
      out.host.emplace(utils::trim(line.substr(5)));
    }
  }
  return out;
}

namespace {

// The authority of an absolute-form target ("http://host:port/path"), without
// user-info; none for any other form.
std::optional<std::string_view> absolute_target_authority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view authority = target.substr(scheme_end + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

}  // namespace

bool request_targets_proxy_itself(std::span<const std::uint8_t> peeked, std::uint16_t listen_port) {
  const PeekedRequest request = read_peeked_request(peeked);
  if (!request.host) return false;
  if (request.target && is_root_cert_path(*request.target)) return false;
  // A proxy request names its destination in the target, and a Host header
  // beside it does not count (some clients send the proxy's own address there).
  if (request.target) {
    if (const auto authority = absolute_target_authority(*request.target)) {
      return host_targets_proxy_itself(*authority, listen_port);
    }
  }
  return host_targets_proxy_itself(*request.host, listen_port);
}

}  // namespace vantrel::core
