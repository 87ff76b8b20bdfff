// The program's one URL parser, after the WHATWG URL Standard: absolute URLs,
// references joined to a base, the special schemes with their default ports,
// hosts (domains through IDNA to ASCII, IPv4 in all its number forms, IPv6,
// opaque hosts), percent-encoding per component, dot segments and the file
// scheme's drive letters.
//
// A Url is one serialised string plus component offsets, so parsing allocates
// the output once and every accessor is a view into it. Parsing never throws and
// reports the first fatal problem as a UrlError; the standard's non-fatal
// validation errors are not reported.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::utils {

enum class UrlErrorKind : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  CannotBeABase,
  CannotHaveCredentialsOrPort,
  InvalidScheme,
  SchemeChangeNotAllowed,
  Overflow,
};

struct UrlError {
  UrlErrorKind kind;

  // Short, stable, lower-case texts that callers put inside their own messages:
  // "empty host", "invalid international domain name", "invalid port number",
  // "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
  // "relative URL without a base", "relative URL with a cannot-be-a-base base",
  // "a cannot-be-a-base URL doesn't have a host to set", "cannot-be-a-base URL",
  // "URL cannot have credentials or a port", "invalid scheme",
  // "scheme change not allowed", "URLs more than 4 GB are not supported".
  std::string_view text() const noexcept;
  std::string to_string() const { return std::string(text()); }
  friend bool operator==(const UrlError&, const UrlError&) = default;
};

// What kind of host a URL has. None: no host at all ("mailto:x", "foo:/p");
// Empty: an empty host ("file:///p", "foo:///p").
enum class HostKind : std::uint8_t { None, Empty, Domain, Ipv4, Ipv6, Opaque };

// A tuple origin: scheme, serialised host and the port written in the URL (none
// when it was absent or the scheme's default).
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;

  // "https://example.com", "http://[::1]:8080".
  std::string serialize() const;
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for every other
// scheme (file included). The scheme is compared as given (lower case).
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

class Url {
 public:
  // Parses `input` on its own, or as a reference against `base` when given. The
  // input may hold any bytes; invalid UTF-8 outside the host is percent-encoded
  // byte by byte.
  static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

  // parse(input, this).
  std::expected<Url, UrlError> join(std::string_view input) const { return parse(input, this); }

  // The whole serialisation ("href").
  std::string_view href() const noexcept { return href_; }
  std::string take_href() && noexcept { return std::move(href_); }

  // Lower case, without the ":".
  std::string_view scheme() const noexcept { return std::string_view(href_).substr(0, scheme_end_); }
  bool is_special() const noexcept { return scheme_type_ != SchemeType::Other; }

  std::string_view username() const noexcept;
  std::string_view password() const noexcept;

  bool has_host() const noexcept { return host_kind_ != HostKind::None; }
  HostKind host_kind() const noexcept { return host_kind_; }
  // The serialised host, IPv6 in brackets; empty without a host.
  std::string_view hostname() const noexcept;
  // hostname() followed by ":" and the port when the URL has one.
  std::string_view host() const noexcept;

  // The port written in the URL; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // port(), else the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const noexcept;

  // The serialised path ("/a/b"); the whole opaque path for URLs like "mailto:x".
  std::string_view pathname() const noexcept;
  bool has_opaque_path() const noexcept { return opaque_path_; }

  // The query without "?"; none when the URL has no query, empty for a bare "?".
  std::optional<std::string_view> query() const noexcept;
  // "?" and the query; empty when the query is absent or empty.
  std::string_view search() const noexcept;
  // The fragment without "#"; none when the URL has none.
  std::optional<std::string_view> fragment() const noexcept;
  // "#" and the fragment; empty when the fragment is absent or empty.
  std::string_view hash() const noexcept;

  // The tuple origin of http, https, ws, wss and ftp URLs (and of blob URLs
  // wrapping an http or https URL); none for an opaque origin.
  std::optional<UrlOrigin> origin() const;

  // Setters with the standard's rules. A refused value leaves the URL as it was
  // and says why. Tabs and newlines in the value are dropped, except for the
  // credentials, which are percent-encoded as given.
  std::expected<void, UrlError> set_scheme(std::string_view value);
  std::expected<void, UrlError> set_username(std::string_view value);
  std::expected<void, UrlError> set_password(std::string_view value);
  // "host[:port]"; a port part that does not parse leaves the port alone.
  std::expected<void, UrlError> set_host(std::string_view value);
  // A host without port; a value with a port is refused.
  std::expected<void, UrlError> set_hostname(std::string_view value);
  // Leading digits count ("8080abc" is 8080); empty removes the port.
  std::expected<void, UrlError> set_port(std::string_view value);
  std::expected<void, UrlError> set_pathname(std::string_view value);
  // One leading "?" is dropped; an empty value removes the query.
  std::expected<void, UrlError> set_search(std::string_view value);
  // The query as given (no "?" dropped); none removes it, empty leaves a bare "?".
  std::expected<void, UrlError> set_query(std::optional<std::string_view> value);
  // One leading "#" is dropped; an empty value removes the fragment.
  std::expected<void, UrlError> set_hash(std::string_view value);
  // The fragment as given; none removes it.
  std::expected<void, UrlError> set_fragment(std::optional<std::string_view> value);

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  enum class SchemeType : std::uint8_t { Http, Https, Ws, Wss, Ftp, File, Other };
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Component views for rebuilding the serialisation after a setter.
  struct Parts;
  Parts parts() const noexcept;
  std::expected<void, UrlError> assemble(const Parts& p, SchemeType type);

  Url() = default;
  static SchemeType scheme_type_of(std::string_view scheme) noexcept;
  static std::optional<std::uint16_t> default_port_of(SchemeType type) noexcept;
  std::size_t path_end() const noexcept;
  std::string_view first_path_segment() const noexcept;
  bool includes_credentials() const noexcept;
  bool cannot_have_credentials_or_port() const noexcept;
  std::expected<void, UrlError> set_host_impl(std::string_view value, bool with_port);

  // scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path
  // ["?" query] ["#" fragment]
  std::string href_;
  std::uint32_t scheme_end_ = 0;    // the ":" after the scheme
  std::uint32_t username_end_ = 0;  // end of the username (== host_start_ without credentials)
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = kNone;     // the "?"
  std::uint32_t fragment_start_ = kNone;  // the "#"
  std::optional<std::uint16_t> port_;
  SchemeType scheme_type_ = SchemeType::Other;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
};

namespace detail {
// The host parser: appends the serialised host of `input` (percent-encoded as
// written, not yet decoded) to `out`. `special` selects domain processing;
// otherwise a host that is not an IPv6 literal is opaque.
std::expected<HostKind, UrlError> append_host(std::string& out, std::string_view input, bool special);
}  // namespace detail

}  // namespace vantrel::utils
