#include "core/breakpoint/preview.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace vantrel::core::breakpoint {

namespace {

constexpr std::size_t kSniffWindow = 4096;

constexpr std::array<std::string_view, 4> kMediaPrefixes{"image/", "audio/", "video/", "font/"};
constexpr std::array<std::string_view, 13> kBinaryTypes{
    "application/octet-stream", "application/pdf",        "application/zip",
    "application/gzip",         "application/x-gzip",     "application/x-7z-compressed",
    "application/x-bzip",       "application/x-rar",      "application/vnd.ms-cab-compressed",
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

std::size_t utf8_sequence_length(unsigned char lead) noexcept {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The sniffed window: the first 4096 bytes, stretched to the end of a
// character that the boundary cuts when the body completes it validly; none
// when the window is not valid UTF-8.
std::optional<std::string_view> sniff_window(std::span<const std::uint8_t> body) {
  const std::string_view all = as_text(body);
  std::string_view window = all.substr(0, std::min(all.size(), kSniffWindow));
  auto valid = utils::validate_utf8(window);
  if (valid) return window;
  // Only an incomplete sequence at the very end may be completed by the rest.
  if (valid.error().error_len || window.size() == all.size()) return std::nullopt;
  const std::size_t start = valid.error().valid_up_to;
  const std::size_t end = start + utf8_sequence_length(static_cast<unsigned char>(all[start]));
  if (end > all.size()) return std::nullopt;
  window = all.substr(0, end);
  if (!utils::is_valid_utf8(window.substr(start))) return std::nullopt;
  return window;
}

}  // namespace

bool looks_binary(std::span<const std::uint8_t> body) {
  if (std::find(body.begin(), body.end(), std::uint8_t{0}) != body.end()) return true;
  const auto window = sniff_window(body);
  if (!window) return true;
  const std::string_view text = *window;
  std::size_t chars = 0;
  std::size_t controls = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = utf8_sequence_length(b);
    std::uint32_t cp = b;
    // Only the C1 controls U+0080..U+009F matter among multi-byte characters.
    if (len == 2) cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    ++chars;
    if ((cp < 32 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 127 && cp <= 159)) ++controls;
    i += len;
  }
  // More than 5 percent; exactly 5 is still text.
  return controls * 20 > chars;
}

rules::BodyPreview build_body_preview(std::span<const rules::HeaderEntry> headers,
                                      std::optional<std::span<const std::uint8_t>> body) {
  rules::BodyPreview p;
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

}  // namespace vantrel::core::breakpoint
