#include "shell/embedded_files.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "platform/app_icon.hpp"
#include "shell/check_pages.hpp"
#include "utils/percent_encoding.hpp"
#include "utils/text.hpp"

namespace vantrel::app::shell {

namespace {

constexpr std::string_view kEntryPage = "index.html";

bool key_less(const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; }

// A signature and the type it stands for.
struct Signature {
  std::string_view magic;
  std::string_view type;
  std::size_t at = 0;  // where the magic starts
};

constexpr std::array<Signature, 11> kSignatures{{
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"WEBP", "image/webp", 8},
    {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
    {std::string_view("\x00" "asm", 4), "application/wasm"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
    {"OTTO", "font/otf"},
}};

// The tags that mark a text as HTML when it starts with one (after blanks),
// followed by a blank or ">".
constexpr std::array<std::string_view, 17> kHtmlTags{
    "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
    "<a",             "<style", "<title", "<b", "<body", "<br", "<p", "<!--"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool looks_like_html(std::string_view content) {
  std::size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' ||
                                content[i] == '\r' || content[i] == '\f')) {
    ++i;
  }
  content.remove_prefix(i);
  for (const std::string_view tag : kHtmlTags) {
    if (content.size() <= tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) same = lower(content[k]) == tag[k];
    const char after = content[tag.size()];
    if (same && (after == ' ' || after == '>')) return true;
  }
  return false;
}

std::string_view sniffed_type(std::string_view content) {
  for (const Signature& signature : kSignatures) {
    if (content.size() >= signature.at + signature.magic.size() &&
        content.substr(signature.at, signature.magic.size()) == signature.magic &&
        (signature.at == 0 || content.starts_with("RIFF"))) {
      return signature.type;
    }
  }
  return looks_like_html(content) ? "text/html" : std::string_view();
}

std::string_view type_of_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = path.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Entry, 16> kTypes{{
      {"css", "text/css"},       {"less", "text/css"},      {"sass", "text/css"},
      {"styl", "text/css"},      {"csv", "text/csv"},       {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},                  {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},      {"bin", "application/octet-stream"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},  {"txt", "text/plain"},
  }};
  for (const Entry& entry : kTypes) {
    if (entry.ext == ext) return entry.type;
  }
  return "text/html";
}

struct Found {
  const EmbeddedFile* file = nullptr;
  std::string content;
};

// The request path as the table's keys name it, without the leading "/"; the
// entry page for an empty one.
std::string file_path_of(std::string_view request_path) {
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = utils::utf8_lossy(utils::percent_decode(trimmed));
  if (path.empty()) {
    path = kEntryPage;
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  return path;
}

// Expands a stored stream a piece at a time, the pieces dropped but the
// first: whether it expands whole to `size`, and what it starts with.
struct Expanded {
  bool intact = false;
  std::string head;
};
Expanded expand_to_check(std::string_view stream, std::size_t size, std::size_t head_size) {
  struct Free {
    void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
  };
  const std::unique_ptr<BrotliDecoderState, Free> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  Expanded out;
  if (!state) return out;
  std::array<std::uint8_t, 16384> piece{};
  std::size_t avail_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t total = 0;
  for (;;) {
    std::size_t avail_out = piece.size();
    std::uint8_t* next_out = piece.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t got = piece.size() - avail_out;
    if (out.head.size() < head_size) {
      out.head.append(reinterpret_cast<const char*>(piece.data()), std::min(got, head_size - out.head.size()));
    }
    total += got;
    if (total > size) return out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      out.intact = total == size && avail_in == 0;
      return out;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return out;
  }
}

std::optional<Found> look_up(const EmbeddedFileTable& table, std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  key += '/';
  key += path;
  const EmbeddedFile* file = table.find(key);
  if (file == nullptr) return std::nullopt;
  auto content = expand(*file);
  if (!content) return std::nullopt;
  return Found{file, std::move(*content)};
}

void add_page(std::vector<EmbeddedFile>& files, std::vector<PageHashes>& pages, std::string_view key,
              const PreparedPage& page) {
  files.push_back({key, page.text, false, page.text.size()});
  PageHashes hashes{key, {}};
  for (const std::string& source : page.script_hashes) hashes.sources.push_back({CspHashKind::Script, source});
  pages.push_back(std::move(hashes));
}

// The program's own files come first and so win over a built file of the same
// name: the success page must stay the text the check-page writer writes, and
// the icon the one written beside it.
EmbeddedFileTable make_program_table() {
  std::vector<EmbeddedFile> files;
  std::vector<CspHashSource> global;
  std::vector<PageHashes> pages;
  add_page(files, pages, "/success.html", success_page());
  add_page(files, pages, "/failed.html", failed_page());
  if (const auto& icon = platform::app_icon_ico(); icon) files.push_back({"/favicon.ico", *icon, false, icon->size()});

  const detail::DistTable dist = detail::dist_table();
  for (const detail::DistFile& file : dist.files) {
    files.push_back({file.key, std::string_view(dist.blob + file.offset, file.stored_size), true, file.size});
  }
  for (const std::string_view source : dist.script_hashes) global.push_back({CspHashKind::Script, source});
  for (const detail::DistPageHashes& page : dist.page_hashes) {
    PageHashes hashes{page.page, {}};
    for (const std::string_view source : page.scripts) hashes.sources.push_back({CspHashKind::Script, source});
    pages.push_back(std::move(hashes));
  }
  return EmbeddedFileTable(std::move(files), std::move(global), std::move(pages));
}

}  // namespace

EmbeddedFileTable::EmbeddedFileTable(std::vector<EmbeddedFile> files, std::vector<CspHashSource> global_hashes,
                                     std::vector<PageHashes> page_hashes)
    : files_(std::move(files)), global_hashes_(std::move(global_hashes)), page_hashes_(std::move(page_hashes)) {
  std::stable_sort(files_.begin(), files_.end(), key_less);
  files_.erase(std::unique(files_.begin(), files_.end(),
                           [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key == b.key; }),
               files_.end());
  checks_ = std::make_unique<StreamCheckOnce[]>(files_.size());
  std::stable_sort(page_hashes_.begin(), page_hashes_.end(),
                   [](const PageHashes& a, const PageHashes& b) { return a.page < b.page; });
}

const EmbeddedFile* EmbeddedFileTable::find(std::string_view key) const noexcept {
  const auto it = std::lower_bound(files_.begin(), files_.end(), key,
                                   [](const EmbeddedFile& file, std::string_view k) { return file.key < k; });
  return it != files_.end() && it->key == key ? &*it : nullptr;
}

const EmbeddedFileTable::StreamCheck& EmbeddedFileTable::check_stream(const EmbeddedFile& file) const {
  StreamCheckOnce& entry = checks_[static_cast<std::size_t>(&file - files_.data())];
  std::call_once(entry.once, [&] {
    // The media type needs no more of the content than a signature or a
    // leading tag after blanks; content that is blanks as far as this reads
    // is typed from all of it.
    constexpr std::size_t kHead = 1024;
    Expanded expanded = expand_to_check(file.stored, file.size, kHead);
    if (!expanded.intact) return;
    const std::string_view path = file.key.substr(1);
    if (expanded.head.size() < file.size && expanded.head.find_first_not_of(" \t\n\r\f") > kHead - 32) {
      auto content = expand(file);
      if (!content) return;
      entry.check.media_type = media_type_of(path, *content);
    } else {
      entry.check.media_type = media_type_of(path, expanded.head);
    }
    entry.check.intact = true;
  });
  return entry.check;
}

std::span<const CspHashSource> EmbeddedFileTable::page_hashes(std::string_view page) const noexcept {
  const auto it = std::lower_bound(page_hashes_.begin(), page_hashes_.end(), page,
                                   [](const PageHashes& entry, std::string_view p) { return entry.page < p; });
  if (it == page_hashes_.end() || it->page != page) return {};
  return it->sources;
}

const EmbeddedFileTable& embedded_files() {
  static const EmbeddedFileTable table = make_program_table();
  return table;
}

std::optional<std::string> expand(const EmbeddedFile& file) {
  if (!file.compressed) return std::string(file.stored);
  std::string out(file.size, '\0');
  std::size_t written = out.size();
  // The known size is the output's cap: a stream that wants more fails.
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(file.stored.size(), reinterpret_cast<const std::uint8_t*>(file.stored.data()),
                              &written, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != file.size) return std::nullopt;
  return out;
}

std::string_view media_type_of(std::string_view path, std::string_view content) {
  if (!path.ends_with(".svg")) {
    const std::string_view sniffed = sniffed_type(content);
    if (!sniffed.empty()) return sniffed;
  }
  return type_of_extension(path);
}

bool is_content_addressed(std::string_view key) {
  constexpr std::string_view kAssets = "/assets/";
  constexpr std::size_t kHash = 8;
  if (!key.starts_with(kAssets)) return false;
  const std::string_view name = key.substr(kAssets.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < kHash + 1 || name.find('/') != std::string_view::npos) return false;
  const std::string_view hash = name.substr(dot - kHash, kHash);
  const auto hash_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  return name[dot - kHash - 1] == '-' && std::ranges::all_of(hash, hash_char);
}

std::optional<StoredFile> stored_interface_file(const EmbeddedFileTable& table, std::string_view request_path) {
  std::string key = "/" + file_path_of(request_path);
  const EmbeddedFile* file = table.find(key);
  if (file == nullptr || !file->compressed || key.ends_with(".html")) return std::nullopt;
  const EmbeddedFileTable::StreamCheck& check = table.check_stream(*file);
  if (!check.intact) return std::nullopt;
  return StoredFile{std::move(key), file->stored, check.media_type};
}

utils::Result<ServedFile> resolve_interface_file(const EmbeddedFileTable& table, std::string_view request_path) {
  const std::string path = file_path_of(request_path);
  auto found = look_up(table, path);
  if (!found) found = look_up(table, path + ".html");
  if (!found) found = look_up(table, path + "/index.html");
  if (!found) found = look_up(table, kEntryPage);
  if (!found) return utils::fail(utils::ProxyError::other(fmt::format("asset not found: {}", path)));

  ServedFile served;
  served.path = std::string(found->file->key);
  served.body = std::move(found->content);
  if (served.path.ends_with(".html")) {
    if (!utils::is_valid_utf8(served.body)) served.body = utils::utf8_lossy(served.body);
    auto policy = apply_page_policy(served.body, table.global_hashes(), table.page_hashes(served.path));
    if (!policy) return utils::fail(std::move(policy.error()));
    served.policy = std::move(*policy);
  }
  // By the path asked for, decoded, not by the fallback that answered it.
  served.media_type = media_type_of(path, served.body);
  return served;
}

}  // namespace vantrel::app::shell
