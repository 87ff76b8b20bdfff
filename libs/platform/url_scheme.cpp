#include "platform/url_scheme.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/private_file.hpp"
#include "platform/text_file.hpp"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

// An absolute folder from `variable`, else `fallback` under the home folder.
std::optional<fs::path> xdg_folder(const char* variable, const fs::path& home, std::string_view fallback) {
  if (const auto set = env_text(variable); set && fs::path(*set).is_absolute()) return fs::path(*set);
  if (home.empty()) return std::nullopt;
  return home / fallback;
}

// One argument of an Exec line: in double quotes, with the characters the
// format reserves inside quotes escaped by a backslash, and "%" doubled
// (field codes). The backslashes are then escaped again, as every value of
// the file's string type is.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

bool has_control(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

utils::Result<UrlSchemeFolders> url_scheme_folders() {
  const fs::path home = env_text("HOME").value_or("");
  const auto data = xdg_folder("XDG_DATA_HOME", home, ".local/share");
  const auto config = xdg_folder("XDG_CONFIG_HOME", home, ".config");
  if (!data || !config) return utils::fail(utils::ProxyError::other("No home folder to register the URL scheme in"));
  return UrlSchemeFolders{*data / "applications", *config};
}

std::string url_scheme_entry_name(std::string_view scheme) { return fmt::format("{}-handler.desktop", scheme); }

utils::Result<std::string> url_scheme_entry(std::string_view scheme, std::string_view product_name,
                                            const fs::path& executable) {
  if (has_control(executable.native()) || has_control(product_name)) {
    return utils::fail(utils::ProxyError::other("Cannot register a path with control characters: " +
                                                executable.string()));
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      product_name, exec_argument(executable.native()), scheme);
}

std::string with_scheme_handler(std::string_view mimeapps, std::string_view scheme, std::string_view entry) {
  const std::string key = fmt::format("x-scheme-handler/{}", scheme);
  const std::string line = fmt::format("{}={}", key, entry);
  std::string out;
  bool in_default = false;
  bool written = false;
  std::size_t pos = 0;
  while (pos < mimeapps.size()) {
    const std::size_t end = mimeapps.find('\n', pos);
    const std::string_view raw = mimeapps.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? mimeapps.size() : end + 1;
    const std::string_view t = trimmed(raw);
    if (t.starts_with('[')) {
      // Leaving the group without the key in it: it goes at the group's end.
      if (in_default && !written) {
        out += line + "\n";
        written = true;
      }
      in_default = t == kDefaultGroup;
    } else if (in_default) {
      const std::size_t equals = t.find('=');
      if (equals != std::string_view::npos && trimmed(t.substr(0, equals)) == key) {
        if (!written) out += line + "\n";
        written = true;
        continue;
      }
    }
    out += raw;
    out += '\n';
  }
  if (!written) {
    if (!in_default) {
      if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
      out += std::string(kDefaultGroup) + "\n";
    }
    out += line + "\n";
  }
  return out;
}

utils::Result<void> register_url_scheme(const UrlSchemeFolders& folders, std::string_view scheme,
                                        std::string_view product_name, const fs::path& executable) {
  const std::string name = url_scheme_entry_name(scheme);
  auto entry = url_scheme_entry(scheme, product_name, executable);
  if (!entry) return utils::fail(std::move(entry.error()));
  if (auto written = write_private_file(folders.applications / name, *entry); !written) return written;
  const fs::path mimeapps = folders.config / "mimeapps.list";
  std::string current;
  std::error_code ec;
  if (fs::exists(mimeapps, ec)) {
    auto read = read_text_file(mimeapps);
    // A file that cannot be read is not replaced: the user's other
    // associations would be lost with it.
    if (!read) return utils::fail(std::move(read.error()));
    current = std::move(*read);
  }
  return write_private_file(mimeapps, with_scheme_handler(current, scheme, name));
}

}  // namespace vantrel::platform
