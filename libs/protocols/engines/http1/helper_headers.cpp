// Header-map edits, the header lists of breakpoint snapshots and patches, the
// Set-Cookie expansion, the body preview and the request snapshot.
#include <algorithm>
#include <array>

#include "protocols/engines/http1/helper.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::is_ascii;

// Removes every entry matching `lowered` except the one at `keep` (npos: none);
// returns where the first removed entry was, adjusted for the removals before
// it (npos when nothing matched), and moves `keep` to its new index.
std::size_t remove_matching(HeaderMap& headers, std::string_view lowered, std::size_t& keep) {
  std::size_t first = std::string::npos;
  std::size_t w = 0;
  for (std::size_t r = 0; r < headers.size(); ++r) {
    if (r != keep && detail::name_lowercases_to(headers[r].first, lowered)) {
      if (first == std::string::npos) first = w;
      continue;
    }
    if (r == keep) keep = w;
    if (w != r) headers[w] = std::move(headers[r]);
    ++w;
  }
  headers.resize(w);
  return first;
}

constexpr std::size_t kSniffPrefix = 4096;

constexpr std::array<std::string_view, 4> kMediaPrefixes{"image/", "audio/", "video/", "font/"};
constexpr std::array<std::string_view, 13> kBinaryTypes{
    "application/octet-stream", "application/pdf",     "application/zip",
    "application/gzip",         "application/x-gzip",  "application/x-7z-compressed",
    "application/x-bzip",       "application/x-rar",   "application/vnd.ms-cab-compressed",
    "application/protobuf",     "application/x-protobuf", "application/msgpack",
    "application/x-msgpack"};
constexpr std::array<std::string_view, 10> kTextHints{
    "json", "+json", "xml", "+xml", "yaml", "javascript", "ecmascript", "graphql", "x-www-form-urlencoded",
    "multipart/form-data"};

bool content_type_says_binary(std::string_view ct) {
  if (ct.starts_with("text/")) return false;
  for (auto hint : kTextHints) {
    if (ct.find(hint) != std::string_view::npos) return false;
  }
  for (auto prefix : kMediaPrefixes) {
    if (ct.starts_with(prefix)) return true;
  }
  for (auto type : kBinaryTypes) {
    if (ct.find(type) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> preview_content_type(std::span<const rules::HeaderEntry> headers) {
  for (const auto& h : headers) {
    if (!utils::eq_ignore_ascii_case(h.name, "content-type")) continue;
    if (utils::trim(h.value).empty()) return h.value;
    std::string_view media = h.value;
    media = media.substr(0, media.find(';'));
    return utils::ascii_lowercase(utils::trim(media));
  }
  return std::nullopt;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool detail::name_lowercases_to(std::string_view name, std::string_view lowered) {
  if (is_ascii(name)) {
    if (name.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (utils::ascii_to_lower(name[i]) != lowered[i]) return false;
    }
    return true;
  }
  // Full lower-casing can turn a non-ASCII letter into ASCII (KELVIN SIGN is 'k').
  return utils::to_lowercase(name) == lowered;
}

void set_header(HeaderMap& headers, std::string_view name, std::string_view value) {
  const std::string lowered = utils::to_lowercase(name);
  std::size_t keep = std::string::npos;
  const std::size_t at = remove_matching(headers, lowered, keep);
  // Where the field was, so that a replaced field keeps its place in the head.
  const auto pos = at == std::string::npos ? headers.end() : headers.begin() + static_cast<std::ptrdiff_t>(at);
  headers.emplace(pos, std::string(name), std::string(value));
}

void rename_header(HeaderMap& headers, std::string_view old_name, std::string_view new_name) {
  const std::string old_lowered = utils::to_lowercase(old_name);
  std::size_t index = std::string::npos;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (detail::name_lowercases_to(headers[i].first, old_lowered)) {
      index = i;
      break;
    }
  }
  if (index == std::string::npos) return;
  remove_matching(headers, utils::to_lowercase(new_name), index);
  headers[index].first.assign(new_name);
}

std::vector<rules::HeaderEntry> collect_header_entries(const HeaderMap& headers) {
  std::vector<rules::HeaderEntry> entries;
  entries.reserve(headers.size());
  for (const auto& [name, value] : headers) entries.push_back({name, value});
  return entries;
}

std::vector<rules::HeaderEntry> collect_response_header_entries(const Http1Response& response) {
  std::vector<rules::HeaderEntry> entries;
  entries.reserve(response.headers.size() + response.set_cookies.size());
  for (const auto& [name, value] : response.headers) entries.push_back({name, value});
  for (const auto& cookie : response.set_cookies) entries.push_back({"Set-Cookie", cookie});
  return entries;
}

HeaderMap request_headers_to_map(std::span<const rules::HeaderEntry> entries) {
  HeaderMap map;
  map.reserve(entries.size());
  for (const auto& e : entries) {
    if (utils::trim(e.name).empty()) continue;
    map.set(e.name, e.value);
  }
  return map;
}

std::pair<HeaderMap, std::vector<std::string>> response_headers_to_map(std::span<const rules::HeaderEntry> entries) {
  std::pair<HeaderMap, std::vector<std::string>> out;
  out.first.reserve(entries.size());
  for (const auto& e : entries) {
    const auto trimmed = utils::trim(e.name);
    if (trimmed.empty()) continue;
    if (utils::eq_ignore_ascii_case(trimmed, "set-cookie")) {
      out.second.push_back(e.value);
    } else {
      out.first.set(e.name, e.value);
    }
  }
  return out;
}

std::vector<std::string> collect_set_cookie_values(const Http1Response& response) {
  std::vector<std::string> lines;
  lines.reserve(response.set_cookies.size());
  for (const auto& cookie : response.set_cookies) {
    const auto t = utils::trim(cookie);
    if (!t.empty()) lines.emplace_back(t);
  }
  for (const auto& [name, value] : response.headers) {
    if (!utils::eq_ignore_ascii_case(name, "set-cookie")) continue;
    std::string_view rest = value;
    while (true) {
      const auto nl = rest.find('\n');
      const auto t = utils::trim(rest.substr(0, nl));
      if (!t.empty()) lines.emplace_back(t);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return lines;
}

bool looks_binary(std::span<const std::uint8_t> body) {
  if (std::find(body.begin(), body.end(), std::uint8_t{0}) != body.end()) return true;
  const auto prefix = as_text(body.first(std::min(body.size(), kSniffPrefix)));
  // A character cut by the prefix boundary counts as invalid too.
  if (!utils::validate_utf8(prefix)) return true;
  std::size_t chars = 0;
  std::size_t controls = 0;
  for (std::size_t i = 0; i < prefix.size();) {
    const auto b = static_cast<unsigned char>(prefix[i]);
    std::uint32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
      // Only the C1 controls U+0080..U+009F matter among multi-byte characters.
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(prefix[i + 1]) & 0x3Fu);
    }
    ++chars;
    if ((cp < 32 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 127 && cp <= 159)) ++controls;
    i += len;
  }
  // More than 5 percent, exactly 5 is still text.
  return controls * 20 > chars;
}

BodyPreview build_body_preview(std::span<const rules::HeaderEntry> headers,
                               std::optional<std::span<const std::uint8_t>> body) {
  BodyPreview p;
  p.content_type = preview_content_type(headers);
  if (!body) return p;
  p.body_size = body->size();
  if (body->empty()) {
    p.body_kind = rules::BodyPreviewKind::Empty;
    p.body_text.emplace();
    return p;
  }
  const bool binary = (p.content_type && content_type_says_binary(*p.content_type)) || looks_binary(*body) ||
                      !utils::is_valid_utf8(as_text(*body));
  if (binary) {
    p.body_kind = rules::BodyPreviewKind::Binary;
    p.body_base64 = utils::base64_encode(*body);
  } else {
    p.body_kind = rules::BodyPreviewKind::Text;
    p.body_text.emplace(as_text(*body));
  }
  return p;
}

rules::BreakpointRequestSnapshot build_request_snapshot(const Http1Request& request, std::string_view url) {
  rules::BreakpointRequestSnapshot s;
  s.method = request.method;
  s.url = std::string(url);
  s.headers = collect_header_entries(request.headers);
  std::optional<std::span<const std::uint8_t>> body;
  if (request.body) body = std::span<const std::uint8_t>(*request.body);
  auto preview = build_body_preview(s.headers, body);
  s.body_kind = preview.body_kind;
  s.body_size = preview.body_size;
  s.content_type = std::move(preview.content_type);
  s.body = preview.body_text;
  s.body_text = std::move(preview.body_text);
  s.body_base64 = std::move(preview.body_base64);
  return s;
}

core::BodyStorage to_body_storage(const std::optional<Body>& body) {
  if (body && !body->empty()) return core::body_storage::Memory{*body};
  return core::body_storage::None{};
}

}  // namespace vantrel::protocols::http1
