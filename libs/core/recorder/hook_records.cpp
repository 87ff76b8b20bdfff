#include "core/recorder/hook_records.hpp"

#include <array>
#include <cstring>

#include "utils/text.hpp"

namespace vantrel::core {
namespace {

// ",0" .. ",255": the text that follows the first element of a body array.
struct ByteText {
  char text[4];
  std::uint8_t size;
};
constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    ByteText& e = t[b];
    e.text[0] = ',';
    std::uint8_t n = 1;
    if (b >= 100) e.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) e.text[n++] = static_cast<char>('0' + b / 10 % 10);
    e.text[n++] = static_cast<char>('0' + b % 10);
    e.size = n;
  }
  return t;
}
constexpr auto kByteTexts = make_byte_texts();

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != haystack.npos; }

}  // namespace

json::Status BodyBytesCodec::read(const json::Value& v, std::vector<std::uint8_t>& out, json::ReadCtx c) {
  return json::SeqCodec<json::Codec<std::uint8_t>, std::uint8_t>::read(v, out, c);
}

void BodyBytesCodec::write(json::Writer& w, const std::vector<std::uint8_t>& bytes) {
  w.begin_array();
  if (!bytes.empty()) {
    std::string& out = w.buffer();
    const std::size_t mark = out.size();
    w.u64(bytes.front());
    if (out[mark] == '\n') {
      // The indented form puts every element on a line of its own: the writer knows how.
      for (std::size_t i = 1; i < bytes.size(); ++i) w.u64(bytes[i]);
    } else {
      // Compact form: bodies run to megabytes, so skip the per-element writer calls.
      std::size_t at = out.size();
      out.resize(at + (bytes.size() - 1) * 4);
      char* p = out.data();
      for (std::size_t i = 1; i < bytes.size(); ++i) {
        const ByteText& e = kByteTexts[bytes[i]];
        std::memcpy(p + at, e.text, 4);
        at += e.size;
      }
      out.resize(at);
    }
  }
  w.end_array();
}

std::string close_reason_message(const CloseReason& reason) {
  if (const auto* e = std::get_if<close_reason::Error>(&reason)) return "Error: " + e->value;
  return std::string(json::desc_of<CloseReason>.names[reason.index()]);
}

std::string body_storage_label(const BodyStorage& storage) {
  if (std::holds_alternative<body_storage::Memory>(storage)) return "memory";
  if (const auto* f = std::get_if<body_storage::File>(&storage)) return utils::utf8_lossy(f->path.native());
  return "none";
}

std::optional<std::string> body_type_from_headers(const HeaderMap& headers) {
  const std::string* value = headers.find("content-type");
  if (value == nullptr) value = headers.find("Content-Type");
  if (value == nullptr) value = headers.find("CONTENT-TYPE");
  // Any other spelling ("Content-type") names the same field.
  if (value == nullptr) value = headers.find_ignore_ascii_case("content-type");
  if (value == nullptr) return std::nullopt;
  const std::string lowered = utils::to_lowercase(*value);
  // Containment, not prefix, tests: parameters take part like any other text.
  if (contains(lowered, "application/json")) return "json";
  if (contains(lowered, "application/xml") || contains(lowered, "text/xml")) return "xml";
  if (contains(lowered, "text/html")) return "html";
  if (contains(lowered, "text/")) return "text";  // text/plain and every other text/ type
  if (contains(lowered, "application/x-www-form-urlencoded")) return "form";
  if (contains(lowered, "multipart/form-data")) return "multipart";
  if (contains(lowered, "application/octet-stream")) return "binary";
  if (contains(lowered, "image/")) return "image";
  if (contains(lowered, "video/")) return "video";
  if (contains(lowered, "audio/")) return "audio";
  return "binary";
}

std::string_view as_str(DnsSource source) { return json::enum_name(source); }

std::optional<std::string_view> as_str(std::optional<SslInterceptReason> reason) {
  if (!reason) return std::nullopt;
  return json::enum_name(*reason);
}

std::optional<std::string_view> as_str(std::optional<SslClientScope> scope) {
  if (!scope) return std::nullopt;
  return json::enum_name(*scope);
}

namespace {
template <class E>
std::optional<E> parse_exact(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto& names = json::desc_of<E>.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

std::optional<SslInterceptReason> parse_ssl_intercept_reason(std::optional<std::string_view> text) {
  return parse_exact<SslInterceptReason>(text);
}

std::optional<SslClientScope> parse_ssl_client_scope(std::optional<std::string_view> text) {
  return parse_exact<SslClientScope>(text);
}

std::string_view debug_name(SessionPhase phase) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"ConnectTunnel", "TlsHandshake", "HttpRequest"};
  const auto i = static_cast<std::size_t>(phase);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

}  // namespace vantrel::core
