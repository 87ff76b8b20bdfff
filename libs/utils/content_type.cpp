#include "utils/content_type.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace vantrel::utils {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

struct Entry {
  std::string_view extension;
  std::string_view mime;
};

// 60 entries, sorted by extension.
constexpr Entry kExtensionTable[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"gzip", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"jsonld", "application/ld+json; charset=utf-8"},
    {"jsx", "text/jsx; charset=utf-8"},
    {"m4a", "audio/mp4"},
    {"markdown", "text/markdown; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mts", "text/typescript; charset=utf-8"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"toml", "application/toml"},
    {"ts", "text/typescript; charset=utf-8"},
    {"tsx", "text/tsx; charset=utf-8"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml; charset=utf-8"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"zip", "application/zip"},
};
// 55 entries, sorted by extension.
constexpr Entry kPathTable[] = {
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"icns", "image/x-icns"},
    {"ico", "image/x-icon"},
    {"ivf", "video/x-ivf"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsx", "text/javascript"},
    {"m3u8", "audio/x-mpegurl"},
    {"m4a", "audio/m4a"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"toml", "text/x-toml"},
    {"ts", "audio/vnd.dlna.mpeg-tts"},
    {"tsv", "text/tab-separated-values"},
    {"ttc", "font/collection"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
};

template <std::size_t N>
constexpr bool sorted_unique(const Entry (&table)[N]) {
  for (std::size_t i = 1; i < N; ++i) {
    if (!(table[i - 1].extension < table[i].extension)) return false;
  }
  return true;
}
static_assert(sorted_unique(kExtensionTable) && sorted_unique(kPathTable));

template <std::size_t N>
const Entry* find(const Entry (&table)[N], std::string_view extension) {
  const Entry* it = std::lower_bound(std::begin(table), std::end(table), extension,
                                     [](const Entry& e, std::string_view v) { return e.extension < v; });
  return it != std::end(table) && it->extension == extension ? it : nullptr;
}

// The extension of the path's last component, by the same rule as the standard
// path type the table came from: after the last dot, none for "..", none when the
// only dot leads. Trailing separators and "." components are not the file name.
std::optional<std::string_view> path_extension(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 1 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Checks the JSON without building a tree, and stops past 128 levels of nesting.
class JsonCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // A number too large for a double is refused, not read as infinity.
  bool number_float(number_float_t v, const string_t&) override { return std::isfinite(v); }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static constexpr int kMaxDepth = 128;
  int depth_ = 0;
};

bool is_json(std::string_view body) {
  try {
    JsonCheck check;
    return nlohmann::json::sax_parse(body.begin(), body.end(), &check);
  } catch (const nlohmann::json::exception&) {
    // The checker turns parse errors into a false answer; what still throws is no JSON either.
    return false;
  }
}

bool brackets(std::string_view t, char open, char close) {
  return t.size() >= 2 && t.front() == open && t.back() == close;
}

}  // namespace

std::string_view mime_from_extension(std::string_view extension) {
  const std::string lower = to_lowercase(extension);
  const Entry* e = find(kExtensionTable, lower);
  return e ? e->mime : kOctetStream;
}

Result<std::string> lookup_mime_by_extension(std::string_view extension) {
  if (const Entry* e = find(kPathTable, extension)) return std::string(e->mime);
  return fail(ProxyError::other("No mime type found for extension: " + std::string(extension)));
}

Result<std::string> mime_from_path(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension || !is_valid_utf8(*extension)) {
    return fail(ProxyError::other("No extension found for path: " + utf8_lossy(path)));
  }
  return lookup_mime_by_extension(*extension);
}

std::string_view sniff_text_content_type(std::string_view body) {
  const std::string_view t = trim_start(body);
  if ((brackets(t, '{', '}') || brackets(t, '[', ']')) && is_json(body)) return "application/json";
  if (t.starts_with("<!DOCTYPE") || t.starts_with("<html") || t.starts_with("<HTML")) return "text/html";
  if (t.starts_with("<?xml")) return "application/xml";
  return "text/plain";
}

std::string content_type_or_sniffed(const std::optional<std::string>& content_type, std::string_view body) {
  if (content_type) return *content_type;
  return std::string(sniff_text_content_type(body));
}

std::string content_type_for_local_file(std::string_view path, const std::optional<std::string>& rule_content_type) {
  if (rule_content_type) return *rule_content_type;
  const auto extension = path_extension(path);
  if (extension && is_valid_utf8(*extension)) {
    const std::string_view by_extension = mime_from_extension(*extension);
    if (by_extension != kOctetStream) return std::string(by_extension);
  }
  auto by_path = mime_from_path(path);
  return by_path ? std::move(*by_path) : std::string(kOctetStream);
}

}  // namespace vantrel::utils
