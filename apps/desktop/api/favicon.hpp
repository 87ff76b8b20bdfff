// Site icons for the interface: `get_domain_favicon` answers with the path of a
// local image file for a host or URL, fetched once from the site's
// "/favicon.ico" (directly, never through a proxy) into the "domain-favicons"
// cache folder and served from there ever after. A site whose fetch failed is
// not asked again for ten minutes. Fetches only reach public addresses, also
// after a redirect, and only raster images are kept.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/results.hpp"
#include "platform/dirs.hpp"
#include "utils/stream.hpp"

namespace vantrel::app::api::favicon {

// The URL an icon is fetched from and the cache key of its site: the lower-case
// hex MD5 of the host, with ":" and the port when the URL names a port that is
// not its scheme's default.
struct FaviconTarget {
  std::string url;
  std::string key;
  friend bool operator==(const FaviconTarget&, const FaviconTarget&) = default;
};

// A bare host, a host with port, or an http or https URL; none for anything
// else (nothing is touched then).
std::optional<FaviconTarget> normalize_favicon_target(std::string_view input);

// The file extension of an accepted content type ("ico" when there is none);
// none for a type that is not a raster image.
std::optional<std::string> favicon_extension_for_content_type(std::optional<std::string_view> content_type);

// Whether a fetch may connect to `address`: false for unspecified, loopback,
// private, shared (100.64/10), link-local, multicast and reserved addresses,
// IPv4-mapped IPv6 ones included.
bool is_public_address(const sockaddr* address) noexcept;

inline constexpr std::size_t kMaxFaviconBytes = 524'288;

struct FetchedFavicon {
  std::string body;  // 1 to kMaxFaviconBytes bytes
  std::string extension;
  friend bool operator==(const FetchedFavicon&, const FetchedFavicon&) = default;
};

struct FaviconFetchOptions {
  // From connecting until the body has been read.
  std::chrono::milliseconds timeout{8'000};
  long max_redirects = 5;
  // Which addresses a connection may reach; empty: is_public_address. Tests
  // let their own loopback origins in, the command never does.
  std::function<bool(const sockaddr*)> connect_allowed;
  // Asked while the fetch waits; true abandons it (the program is ending).
  std::function<bool()> abandon;
};

// Blocking. None (with a debug line saying why) when the site has no usable
// icon; the error text when the client cannot be built.
std::expected<std::optional<FetchedFavicon>, std::string> fetch_favicon(const std::string& url,
                                                                        const FaviconFetchOptions& options = {});

// "<local cache>/vantrel/domain-favicons", which may not exist yet.
std::optional<std::filesystem::path> favicon_cache_folder(const platform::Folders& folders);
// The cache folder, created with its parents. Errors: "Failed to resolve cache
// directory", "Failed to create domain favicon cache directory '{}': {}".
std::expected<std::filesystem::path, std::string> favicon_cache_dir(const platform::Folders& folders);
// The regular file of the folder whose name without its last extension is
// `key`.
std::expected<std::optional<std::filesystem::path>, std::string> find_cached_favicon(
    const std::filesystem::path& dir, std::string_view key);
// Replaces every file of the key by one holding the icon, written to a
// temporary file first; the new entry's path.
std::expected<std::filesystem::path, std::string> store_cached_favicon(const std::filesystem::path& dir,
                                                                       std::string_view key,
                                                                       const FetchedFavicon& favicon);

// Keys whose last fetch failed, each with the instant until which it is not
// fetched again.
class FailureCooldowns {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCooldown{600};

  // Drops the expired entries first.
  bool suppressed(std::string_view key, Clock::time_point now);
  void record_failure(std::string_view key, Clock::time_point now);
  void clear(std::string_view key);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> until_;
};

// The process-wide cooldowns of the command.
FailureCooldowns& favicon_failure_cooldowns();
bool is_favicon_fetch_suppressed(std::string_view key);
void record_favicon_fetch_failure(std::string_view key);
void clear_favicon_fetch_failure(std::string_view key);

// The path of the cached icon, or null; an error text only when the cache
// folder fails.
utils::Awaitable<CommandResult<std::optional<std::string>>> get_domain_favicon(std::string domain_or_url);

// Everything the command takes from its surroundings.
struct FaviconEnvironment {
  const platform::Folders* folders = &platform::system_folders();
  FailureCooldowns* cooldowns = &favicon_failure_cooldowns();
  FaviconFetchOptions fetch;
};
utils::Awaitable<CommandResult<std::optional<std::string>>> get_domain_favicon_with(std::string domain_or_url,
                                                                                    FaviconEnvironment env);

}  // namespace vantrel::app::api::favicon
