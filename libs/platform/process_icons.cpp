#include "platform/process_icons.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/private_file.hpp"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
// Icons are small; anything larger is not worth copying into the cache.
constexpr std::uintmax_t kMaxIconBytes = 8u << 20;
constexpr std::uintmax_t kMaxDesktopEntryBytes = 1u << 20;
constexpr int kPreferredMaxSize = 256;

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.gcount() != static_cast<std::streamsize>(data.size())) return std::nullopt;
  return data;
}

bool has_png_signature(std::string_view bytes) { return bytes.starts_with(kPngSignature); }

bool is_png_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> head{};
  if (!in.read(head.data(), head.size())) return false;
  return has_png_signature(std::string_view(head.data(), head.size()));
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::vector<fs::path> split_dirs(const char* value, bool absolute_only) {
  std::vector<fs::path> out;
  if (value == nullptr) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto item = rest.substr(0, colon);
    if (!item.empty() && (!absolute_only || item.front() == '/')) out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct DesktopEntry {
  std::string try_exec;
  std::string exec;
  std::string icon;
};

// The unlocalised TryExec, Exec and Icon of the [Desktop Entry] group.
DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_main_group = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, eq));
    const auto value = std::string(trim(line.substr(eq + 1)));
    if (key == "TryExec") {
      entry.try_exec = value;
    } else if (key == "Exec") {
      entry.exec = value;
    } else if (key == "Icon") {
      entry.icon = value;
    }
  }
  return entry;
}

// The program an Exec line starts: its first word, which may be quoted.
std::string first_exec_token(std::string_view exec) {
  std::string token;
  if (exec.starts_with('"')) {
    for (std::size_t i = 1; i < exec.size(); ++i) {
      const char c = exec[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < exec.size()) {
        token.push_back(exec[++i]);
      } else {
        token.push_back(c);
      }
    }
    return token;
  }
  const auto end = exec.find_first_of(" \t");
  return std::string(exec.substr(0, end));
}

fs::path comparable(const fs::path& p) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : canonical;
}

enum class Match { None, SameFileName, Exact };

Match token_matches(const std::string& token, const fs::path& executable, const fs::path& executable_canonical,
                    const std::vector<fs::path>& path_dirs) {
  if (token.empty()) return Match::None;
  const fs::path program(token);
  if (program.is_absolute()) {
    if (program == executable || comparable(program) == executable_canonical) return Match::Exact;
  } else if (token.find('/') == std::string::npos) {
    for (const auto& dir : path_dirs) {
      const auto candidate = dir / program;
      if (!is_file(candidate)) continue;
      if (comparable(candidate) == executable_canonical) return Match::Exact;
      break;  // PATH resolves to the first hit only
    }
  }
  return program.filename() == executable.filename() ? Match::SameFileName : Match::None;
}

// "48x48" -> 48; anything else (scalable, symbolic, "48x48@2") -> nullopt.
std::optional<int> icon_size(const std::string& dir_name) {
  const auto x = dir_name.find('x');
  if (x == std::string::npos || x == 0 || dir_name.substr(0, x) != dir_name.substr(x + 1)) return std::nullopt;
  int size = 0;
  for (std::size_t i = 0; i < x; ++i) {
    if (dir_name[i] < '0' || dir_name[i] > '9' || size > 100000) return std::nullopt;
    size = size * 10 + (dir_name[i] - '0');
  }
  return size;
}

std::optional<fs::path> resolve_icon(const std::string& icon, const IconSearchPaths& search) {
  if (icon.empty()) return std::nullopt;
  const fs::path given(icon);
  if (given.is_absolute()) {
    if (is_file(given) && is_png_file(given)) return given;
    return std::nullopt;
  }
  if (icon.find('/') != std::string::npos) return std::nullopt;
  std::string name = icon;
  if (given.extension() == ".png") name = given.stem().string();
  const auto file_name = name + ".png";

  struct Candidate {
    int size;
    std::size_t order;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (const auto& data_dir : search.data_dirs) {
    std::error_code ec;
    const auto theme = data_dir / "icons" / "hicolor";
    for (fs::directory_iterator it(theme, ec), end; !ec && it != end; it.increment(ec)) {
      const auto size = icon_size(it->path().filename().string());
      if (!size) continue;
      auto path = it->path() / "apps" / file_name;
      if (is_file(path)) candidates.push_back({*size, candidates.size(), std::move(path)});
    }
  }
  // Largest up to the preferred size first, then the smallest above it; on a
  // tie the earlier data folder wins.
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    const bool a_fits = a.size <= kPreferredMaxSize;
    const bool b_fits = b.size <= kPreferredMaxSize;
    if (a_fits != b_fits) return a_fits;
    if (a.size != b.size) return a_fits ? a.size > b.size : a.size < b.size;
    return a.order < b.order;
  });
  for (const auto& c : candidates) {
    if (is_png_file(c.path)) return c.path;
  }
  for (const auto& dir : search.pixmap_dirs) {
    const auto path = dir / file_name;
    if (is_file(path) && is_png_file(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

IconSearchPaths IconSearchPaths::from_environment(const Folders& folders) {
  IconSearchPaths search;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    search.data_dirs.emplace_back(data_home);
  } else if (auto home = folders.home_dir()) {
    search.data_dirs.push_back(*home / ".local" / "share");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  auto system_dirs = split_dirs(data_dirs != nullptr && data_dirs[0] != '\0' ? data_dirs : "/usr/local/share:/usr/share",
                                /*absolute_only=*/true);
  search.data_dirs.insert(search.data_dirs.end(), system_dirs.begin(), system_dirs.end());
  search.pixmap_dirs.emplace_back("/usr/share/pixmaps");
  search.path_dirs = split_dirs(std::getenv("PATH"), /*absolute_only=*/true);
  return search;
}

std::string md5_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::optional<fs::path> icon_cache_folder(const Folders& folders) {
  auto cache = folders.local_cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "vantrel" / "icons";
}

std::optional<fs::path> icon_cache_file(const fs::path& executable, const Folders& folders) {
  auto folder = icon_cache_folder(folders);
  if (!folder) return std::nullopt;
  const auto digest = md5_hex(executable.native());
  if (digest.empty()) return std::nullopt;
  return *folder / (digest + ".png");
}

std::optional<fs::path> find_icon_source(const fs::path& executable, const IconSearchPaths& search) {
  const auto executable_canonical = comparable(executable);
  std::vector<std::string> fallback_icons;  // entries that only share the file name
  for (const auto& data_dir : search.data_dirs) {
    std::error_code ec;
    const auto apps = data_dir / "applications";
    for (fs::recursive_directory_iterator it(apps, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop" || !is_file(it->path())) continue;
      const auto text = read_small_file(it->path(), kMaxDesktopEntryBytes);
      if (!text) continue;
      const auto entry = parse_desktop_entry(*text);
      if (entry.icon.empty()) continue;
      const auto by_try_exec = token_matches(entry.try_exec, executable, executable_canonical, search.path_dirs);
      const auto by_exec =
          token_matches(first_exec_token(entry.exec), executable, executable_canonical, search.path_dirs);
      if (by_try_exec == Match::Exact || by_exec == Match::Exact) {
        if (auto icon = resolve_icon(entry.icon, search)) return icon;
      } else if (by_try_exec == Match::SameFileName || by_exec == Match::SameFileName) {
        fallback_icons.push_back(entry.icon);
      }
    }
  }
  for (const auto& icon : fallback_icons) {
    if (auto path = resolve_icon(icon, search)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> icon_for_executable(const fs::path& executable, const Folders& folders) {
  return icon_for_executable(executable, folders, IconSearchPaths::from_environment(folders));
}

std::optional<fs::path> icon_for_executable(const fs::path& executable, const Folders& folders,
                                            const IconSearchPaths& search) {
  const auto cache_file = icon_cache_file(executable, folders);
  if (!cache_file) return std::nullopt;
  if (!create_private_dirs(cache_file->parent_path())) return std::nullopt;
  struct stat st{};
  if (::stat(cache_file->c_str(), &st) == 0) return cache_file;

  const auto source = find_icon_source(executable, search);
  if (!source) return std::nullopt;
  const auto bytes = read_small_file(*source, kMaxIconBytes);
  if (!bytes || !has_png_signature(*bytes)) return std::nullopt;
  // Temporary file and rename: two lookups racing for one program both write
  // whole files, and a reader never sees a partial one.
  if (!write_private_file(*cache_file, *bytes)) return std::nullopt;
  return cache_file;
}

}  // namespace vantrel::platform
