#include "api/favicon.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/curl_transfer.hpp"
#include "api/runtime_context.hpp"
#include "platform/process_icons.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/loggable_url.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::favicon {

namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::favicon");
  return logger;
}

std::string system_text(const std::error_code& ec) { return utils::errno_text(ec.value()); }

bool is_public_ipv4(std::uint32_t a) noexcept {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||    // "this network", 0.0.0.0
           in(0x0a000000, 8) ||    // 10/8
           in(0x64400000, 10) ||   // 100.64/10, carrier-grade NAT
           in(0x7f000000, 8) ||    // loopback
           in(0xa9fe0000, 16) ||   // link-local
           in(0xac100000, 12) ||   // 172.16/12
           in(0xc0a80000, 16) ||   // 192.168/16
           in(0xe0000000, 4) ||    // multicast
           in(0xf0000000, 4));     // reserved, broadcast
}

std::uint32_t ipv4_at(const std::uint8_t* bytes) noexcept {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

bool is_public_ipv6(const std::uint8_t* b) noexcept {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kZero[12] = {};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) return is_public_ipv4(ipv4_at(b + 12));
  // ::, ::1 and the old IPv4-compatible form.
  if (std::memcmp(b, kZero, 12) == 0) return ipv4_at(b + 12) > 1 && is_public_ipv4(ipv4_at(b + 12));
  if ((b[0] & 0xfe) == 0xfc) return false;                   // unique local, fc00::/7
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;  // link-local and site-local, fe80::/9
  if (b[0] == 0xff) return false;                            // multicast
  return true;
}

// What the header and body callbacks gather; a redirect starts a new head.
struct IconExchange {
  long status = 0;
  std::optional<std::string> content_type;
  bool content_type_seen = false;
  std::string body;
  bool too_large = false;
  const std::function<bool(const sockaddr*)>* connect_allowed = nullptr;
  bool refused_address = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<IconExchange*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    x.status = 0;
    x.content_type.reset();
    x.content_type_seen = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), x.status);
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || x.content_type_seen) return length;
  if (!utils::eq_ignore_ascii_case(line.substr(0, colon), "content-type")) return length;
  x.content_type_seen = true;  // only the first one counts
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  const bool printable = std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
  if (printable) x.content_type = std::string(value);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<IconExchange*>(user);
  const std::size_t length = size * count;
  if (x.status < 200 || x.status > 299) return length;  // judged by its status alone
  if (x.body.size() + length > kMaxFaviconBytes) {
    // One byte over the limit is enough to reject it; the rest is not read.
    x.body.append(data, std::min(length, kMaxFaviconBytes + 1 - x.body.size()));
    x.too_large = true;
    return 0;
  }
  x.body.append(data, length);
  return length;
}

// Every connection of a fetch, the first and those after a redirect, is
// checked here against the address it is about to reach.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& x = *static_cast<IconExchange*>(user);
  const bool allowed =
      *x.connect_allowed ? (*x.connect_allowed)(&address->addr) : is_public_address(&address->addr);
  if (!allowed) {
    x.refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Held for the whole of a store, so two stores never share a temporary file.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

template <class Visit>
std::expected<void, std::string> for_each_entry(const fs::path& dir, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to read domain favicon cache directory '{}': {}", dir.string(), system_text(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!visit(*it)) return {};
  }
  if (ec) {
    return std::unexpected(fmt::format("Failed to read an entry from domain favicon cache directory '{}': {}",
                                       dir.string(), system_text(ec)));
  }
  return {};
}

bool belongs_to(const fs::directory_entry& entry, std::string_view key) {
  std::error_code ec;
  return entry.is_regular_file(ec) && entry.path().stem().string() == key;
}

std::string path_text(const fs::path& path) { return utils::utf8_lossy(path.string()); }

// Steps 2 to 6 of the command: all of it file work or a blocking fetch.
CommandResult<std::optional<std::string>> lookup_or_fetch(const FaviconTarget& target, const FaviconEnvironment& env) {
  const auto dir = favicon_cache_dir(*env.folders);
  if (!dir) return std::unexpected(dir.error());
  const auto cached = find_cached_favicon(*dir, target.key);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) return path_text(**cached);
  const auto now = FailureCooldowns::Clock::now;
  if (env.cooldowns->suppressed(target.key, now())) return std::optional<std::string>();
  const auto fetched = fetch_favicon(target.url, env.fetch);
  if (!fetched || !*fetched) {
    if (!fetched) {
      VANTREL_LOG_WARN(log(), "Failed to fetch favicon for {}: {}", utils::loggable_url(target.url), fetched.error());
    }
    env.cooldowns->record_failure(target.key, now());
    return std::optional<std::string>();
  }
  const auto stored = store_cached_favicon(*dir, target.key, **fetched);
  if (!stored) return std::unexpected(stored.error());
  env.cooldowns->clear(target.key);
  return path_text(*stored);
}

}  // namespace

std::optional<FaviconTarget> normalize_favicon_target(std::string_view input) {
  const std::string_view text = utils::trim(input);
  if (text.empty()) return std::nullopt;
  auto url = text.find("://") != std::string_view::npos ? utils::Url::parse(text)
                                                        : utils::Url::parse("https://" + std::string(text));
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->hostname().empty()) return std::nullopt;
  std::string site = utils::ascii_lowercase(url->hostname());
  if (url->port()) site += ":" + std::to_string(*url->port());
  if (!url->set_pathname("/favicon.ico") || !url->set_query(std::nullopt) || !url->set_fragment(std::nullopt)) {
    return std::nullopt;
  }
  return FaviconTarget{std::string(url->href()), platform::md5_hex(site)};
}

std::optional<std::string> favicon_extension_for_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return "ico";
  const std::string type = utils::ascii_lowercase(utils::trim(content_type->substr(0, content_type->find(';'))));
  if (type.empty() || type == "image/ico" || type == "image/x-icon" || type == "image/vnd.microsoft.icon" ||
      type == "application/octet-stream") {
    return "ico";
  }
  if (type == "image/png") return "png";
  if (type == "image/jpg" || type == "image/jpeg") return "jpg";
  if (type == "image/gif") return "gif";
  if (type == "image/bmp") return "bmp";
  if (type == "image/webp") return "webp";
  if (type == "image/avif") return "avif";
  if (!type.starts_with("image/")) return std::nullopt;
  std::string_view subtype = type;
  while (subtype.starts_with("image/")) subtype.remove_prefix(6);
  const auto plus = subtype.find('+');
  // Vector images are documents that can carry scripts and links: only
  // raster images are kept.
  if (plus != std::string_view::npos && subtype.substr(plus + 1) == "xml") return std::nullopt;
  subtype = subtype.substr(0, plus);
  std::string extension;
  for (const char c : subtype) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) extension.push_back(c);
  }
  if (extension.starts_with("svg")) return std::nullopt;
  if (extension.empty()) return "ico";
  return extension;
}

bool is_public_address(const sockaddr* address) noexcept {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return is_public_ipv4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return is_public_ipv6(v6->sin6_addr.s6_addr);
  }
  return false;
}

std::expected<std::optional<FetchedFavicon>, std::string> fetch_favicon(const std::string& url,
                                                                        const FaviconFetchOptions& options) {
  curl::Easy easy = curl::make_easy();
  if (!easy) return std::unexpected(std::string("Failed to build favicon HTTP client: builder error"));
  CURL* h = easy.get();
  IconExchange x;
  x.connect_allowed = &options.connect_allowed;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl::setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl::setopt(h, CURLOPT_URL, url.c_str());
  curl::setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl::setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl::setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl::setopt(h, CURLOPT_PROXY, "");  // no proxy of any kind
  curl::setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
  curl::setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  curl::setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  curl::setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl::setopt(h, CURLOPT_HEADERDATA, &x);
  curl::setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl::setopt(h, CURLOPT_WRITEDATA, &x);

  const CURLcode code = curl::perform(h, [&options] { return options.abandon && options.abandon(); });
  const std::string shown = utils::loggable_url(url);
  const bool answered = x.status != 0;
  if (!answered || (code != CURLE_OK && !x.too_large && (x.status < 200 || x.status > 299))) {
    std::string error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl::strerror(code));
    if (x.refused_address) error += " (refused: not a public address)";
    VANTREL_LOG_DEBUG(log(), "favicon request failed for {}: {}", shown, error);
    return std::optional<FetchedFavicon>();
  }
  if (x.status < 200 || x.status > 299) {
    VANTREL_LOG_DEBUG(log(), "favicon response rejected for {} with status {}", shown, x.status);
    return std::optional<FetchedFavicon>();
  }
  auto extension = favicon_extension_for_content_type(x.content_type);
  if (!extension) {
    VANTREL_LOG_DEBUG(log(), "favicon response rejected for {} due to non-image content-type", shown);
    return std::optional<FetchedFavicon>();
  }
  if (x.too_large) {
    VANTREL_LOG_DEBUG(log(), "favicon response body too large for {}: {} bytes", shown, x.body.size());
    return std::optional<FetchedFavicon>();
  }
  if (code != CURLE_OK) {
    const std::string error =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl::strerror(code));
    VANTREL_LOG_DEBUG(log(), "favicon response body read failed for {}: {}", shown, error);
    return std::optional<FetchedFavicon>();
  }
  if (x.body.empty()) {
    VANTREL_LOG_DEBUG(log(), "favicon response body is empty for {}", shown);
    return std::optional<FetchedFavicon>();
  }
  return FetchedFavicon{std::move(x.body), std::move(*extension)};
}

std::optional<fs::path> favicon_cache_folder(const platform::Folders& folders) {
  const auto base = folders.local_cache_dir();
  if (!base) return std::nullopt;
  return *base / "vantrel" / "domain-favicons";
}

std::expected<fs::path, std::string> favicon_cache_dir(const platform::Folders& folders) {
  const auto folder = favicon_cache_folder(folders);
  if (!folder) return std::unexpected(std::string("Failed to resolve cache directory"));
  fs::path dir = *folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to create domain favicon cache directory '{}': {}", dir.string(), system_text(ec)));
  }
  return dir;
}

std::expected<std::optional<fs::path>, std::string> find_cached_favicon(const fs::path& dir, std::string_view key) {
  std::optional<fs::path> found;
  auto listed = for_each_entry(dir, [&](const fs::directory_entry& entry) {
    if (!belongs_to(entry, key)) return true;
    found = entry.path();
    return false;
  });
  if (!listed) return std::unexpected(listed.error());
  return found;
}

std::expected<fs::path, std::string> store_cached_favicon(const fs::path& dir, std::string_view key,
                                                         const FetchedFavicon& favicon) {
  std::lock_guard lock(store_mutex());
  std::vector<fs::path> stale;
  auto listed = for_each_entry(dir, [&](const fs::directory_entry& entry) {
    if (belongs_to(entry, key)) stale.push_back(entry.path());
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  for (const fs::path& path : stale) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("Failed to remove stale favicon cache '{}': {}", path.string(), system_text(ec)));
    }
  }
  const fs::path final_path = dir / fmt::format("{}.{}", key, favicon.extension);
  const fs::path temp_path = dir / fmt::format("{}.{}.tmp", key, ::getpid());
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    out.write(favicon.body.data(), static_cast<std::streamsize>(favicon.body.size()));
    out.close();
    if (!out) {
      const int err = errno != 0 ? errno : EIO;
      return std::unexpected(fmt::format("Failed to write favicon temp file '{}': {}", temp_path.string(),
                                         utils::errno_text(err)));
    }
  }
  std::error_code ec;
  fs::rename(temp_path, final_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return std::unexpected(fmt::format("Failed to move favicon temp file '{}' to '{}': {}", temp_path.string(),
                                       final_path.string(), system_text(ec)));
  }
  return final_path;
}

bool FailureCooldowns::suppressed(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
  const auto it = until_.find(key);
  return it != until_.end() && it->second > now;
}

void FailureCooldowns::record_failure(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  until_.insert_or_assign(std::string(key), now + kCooldown);
}

void FailureCooldowns::clear(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto it = until_.find(key); it != until_.end()) until_.erase(it);
}

FailureCooldowns& favicon_failure_cooldowns() {
  static FailureCooldowns cooldowns;
  return cooldowns;
}

bool is_favicon_fetch_suppressed(std::string_view key) {
  return favicon_failure_cooldowns().suppressed(key, FailureCooldowns::Clock::now());
}
void record_favicon_fetch_failure(std::string_view key) {
  favicon_failure_cooldowns().record_failure(key, FailureCooldowns::Clock::now());
}
void clear_favicon_fetch_failure(std::string_view key) { favicon_failure_cooldowns().clear(key); }

utils::Awaitable<CommandResult<std::optional<std::string>>> get_domain_favicon(std::string domain_or_url) {
  co_return co_await get_domain_favicon_with(std::move(domain_or_url), FaviconEnvironment{});
}

utils::Awaitable<CommandResult<std::optional<std::string>>> get_domain_favicon_with(std::string domain_or_url,
                                                                                    FaviconEnvironment env) {
  auto target = normalize_favicon_target(domain_or_url);
  if (!target) co_return std::optional<std::string>();
  // A fetch still waiting when the runtime stops ends then, not 8 seconds later.
  const boost::asio::io_context* runtime = awaiting_context(co_await boost::asio::this_coro::executor);
  if (!env.fetch.abandon && runtime != nullptr) env.fetch.abandon = [runtime] { return runtime->stopped(); };
  auto job = [&target, &env] { return lookup_or_fetch(*target, env); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

}  // namespace vantrel::app::api::favicon
