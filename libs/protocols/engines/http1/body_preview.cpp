// How a body is shown at a breakpoint and kept for the session record.
#include "protocols/engines/http1/body_preview.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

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

core::BodyStorage to_body_storage(const std::optional<Body>& body) {
  if (body && !body->empty()) return core::body_storage::Memory{*body};
  return core::body_storage::None{};
}

}  // namespace vantrel::protocols::http1
