// Feeds arbitrary bytes to the URL parser, as a URL on its own and, line by line,
// as a reference joined to a base with a setter applied afterwards:
//   line 1: the reference; line 2: the base; line 3: a setter selector byte and its value.
// Every URL that comes out must serialise to a text that parses back to the same URL
// with the same components; a violation traps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/url.hpp"

namespace {

using vantrel::utils::HostKind;
using vantrel::utils::Url;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_url(const Url& url) {
  const std::string_view href = url.href();
  check(href.size() > url.scheme().size() && href[url.scheme().size()] == ':');
  for (const char c : url.scheme()) check(!(c >= 'A' && c <= 'Z'));
  check(within(url.hostname(), href) && within(url.host(), href) && within(url.pathname(), href));
  check(within(url.username(), href) && within(url.password(), href));
  check(url.has_host() == (url.host_kind() != HostKind::None));
  if (url.is_special() && url.scheme() != "file") check(!url.hostname().empty());
  if (url.port()) check(url.port() != vantrel::utils::default_port(url.scheme()));

  const auto again = Url::parse(href);
  check(again.has_value());
  check(again->href() == href);
  check(again->hostname() == url.hostname() && again->host_kind() == url.host_kind());
  check(again->port() == url.port() && again->pathname() == url.pathname());
  check(again->query() == url.query() && again->fragment() == url.fragment());
  check(again->username() == url.username() && again->password() == url.password());
  check(again->has_opaque_path() == url.has_opaque_path());
}

void apply_setter(Url& url, unsigned char selector, std::string_view value) {
  switch (selector % 12) {
    case 0: (void)url.set_scheme(value); break;
    case 1: (void)url.set_username(value); break;
    case 2: (void)url.set_password(value); break;
    case 3: (void)url.set_host(value); break;
    case 4: (void)url.set_hostname(value); break;
    case 5: (void)url.set_port(value); break;
    case 6: (void)url.set_pathname(value); break;
    case 7: (void)url.set_search(value); break;
    case 8: (void)url.set_query(value); break;
    case 9: (void)url.set_hash(value); break;
    case 10: (void)url.set_fragment(value); break;
    default: (void)url.set_query(std::nullopt); break;
  }
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto url = Url::parse(input)) check_url(*url);

  std::string_view rest = input;
  const std::string_view reference = next_line(rest);
  if (rest.empty()) return 0;
  const std::string_view base_text = next_line(rest);
  const auto base = Url::parse(base_text);
  if (!base) return 0;
  check_url(*base);
  auto joined = Url::parse(reference, &*base);
  if (joined) check_url(*joined);
  Url target = joined ? *joined : *base;
  if (!rest.empty()) {
    const std::string_view setter = next_line(rest);
    if (!setter.empty()) {
      apply_setter(target, static_cast<unsigned char>(setter[0]), setter.substr(1));
      check_url(target);
    }
  }
  return 0;
}
