// The HTTP/2 header fields and the request URI parser.
#include "protocols/engines/http2/message.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace vantrel::protocols::http2 {

const std::string* Http2HeaderMap::get(std::string_view name) const noexcept {
  for (const auto& field : fields_) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

std::size_t Http2HeaderMap::count(std::string_view name) const noexcept {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const value_type& f) { return f.first == name; }));
}

void Http2HeaderMap::append(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Http2HeaderMap::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const value_type& f) { return f.first == name; });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  const auto index = first - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + index + 1, fields_.end(),
                               [&](const value_type& f) { return f.first == name; }),
                fields_.end());
}

std::optional<std::string> Http2HeaderMap::remove(std::string_view name) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const value_type& f) { return f.first == name; });
  if (first == fields_.end()) return std::nullopt;
  std::optional<std::string> value = std::move(first->second);
  fields_.erase(std::remove_if(first, fields_.end(), [&](const value_type& f) { return f.first == name; }),
                fields_.end());
  return value;
}

std::string_view RequestUri::path() const noexcept {
  const std::string_view all = path_and_query;
  return all.substr(0, all.find('?'));
}

std::optional<std::string_view> RequestUri::query() const noexcept {
  const std::string_view all = path_and_query;
  const auto q = all.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return all.substr(q + 1);
}

std::string RequestUri::to_string() const {
  if (scheme.empty()) return path_and_query;
  std::string out;
  out.reserve(scheme.size() + 3 + authority.size() + path_and_query.size());
  out.append(scheme).append("://").append(authority).append(path_and_query);
  return out;
}

namespace {

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool valid_scheme(std::string_view s) noexcept {
  if (s.empty() || !is_alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// unreserved, percent signs, sub-delims, and the authority's own ":", "[" and
// "]". No "@": HTTP/2 may not carry user-info in :authority.
bool is_authority_char(char c) noexcept {
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

bool valid_authority(std::string_view a) noexcept {
  if (!std::all_of(a.begin(), a.end(), is_authority_char)) return false;
  const auto bracket = a.rfind(']');
  auto colon = a.rfind(':');
  if (bracket != std::string_view::npos && colon != std::string_view::npos && colon < bracket) {
    colon = std::string_view::npos;
  }
  const std::string_view host = a.substr(0, colon);
  if (host.empty()) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = a.substr(colon + 1);
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return false;
  std::uint32_t value = 0;
  for (const char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value <= 65535;
}

}  // namespace

std::optional<RequestUri> parse_request_uri(std::string_view input) {
  // Visible ASCII only, up to a fragment (which is dropped): anything else must
  // arrive percent-encoded.
  std::size_t n = 0;
  while (n < input.size() && input[n] != '#') {
    const auto b = static_cast<unsigned char>(input[n]);
    if (b <= 0x20 || b >= 0x7F) return std::nullopt;
    ++n;
  }
  const std::string_view text = input.substr(0, n);
  if (text.empty()) return std::nullopt;
  if (text == "*") return RequestUri{{}, {}, "*"};
  if (text.front() == '/') return RequestUri{{}, {}, std::string(text)};

  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || !valid_scheme(text.substr(0, sep))) return std::nullopt;
  const std::string_view rest = text.substr(sep + 3);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?') ++end;
  if (!valid_authority(rest.substr(0, end))) return std::nullopt;
  RequestUri uri;
  uri.scheme = utils::ascii_lowercase(text.substr(0, sep));
  uri.authority.assign(rest.data(), end);
  if (end == rest.size() || rest[end] == '?') uri.path_and_query = "/";
  uri.path_and_query.append(rest.data() + end, rest.size() - end);
  return uri;
}

}  // namespace vantrel::protocols::http2
