#include "protocols/engines/shared/rule_actions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <expected>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rules/runtime.hpp"
#include "protocols/engines/shared/forward_url.hpp"
#include "rules/rule_outcome.hpp"
#include "rules/rule_paths.hpp"
#include "utils/content_type.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::shared {

namespace {

using utils::ProxyError;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto lg = utils::log::logger("vantrel_protocols::engines::shared::rule_actions");
  return lg;
}

constexpr std::string_view kPlainText = "text/plain";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kRejectedBody = "Request rejected by forward rule";
constexpr std::string_view kOfflineBody = "Simulated offline network";
constexpr std::string_view kBackgroundTaskFailed = "background task failed";
constexpr std::uint16_t kDefaultMissingStatus = 404;

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

SyntheticResponse make_response(std::vector<std::uint8_t> body, std::string content_type, std::uint16_t status,
                                const std::optional<utils::HeaderMap>& extra, std::optional<std::string> error) {
  SyntheticResponse out;
  out.headers = synthetic_response_headers(std::move(content_type), body.size(), extra);
  out.body = std::move(body);
  out.status_code = status;
  out.is_error = error.has_value();
  out.error_message = std::move(error);
  return out;
}

// ---------------------------------------------------------------------------
// Local files. Everything below blocks; it runs on the blocking pool.

// The path as given, and where it is opened: the same text, or with a mapped
// directory the resolved path inside it.
struct LocalRequest {
  std::string file_path;
  std::optional<std::string> content_type;
  std::uint16_t status_code = 200;
  std::uint16_t missing_status_code = kDefaultMissingStatus;
  std::optional<utils::HeaderMap> headers;
  std::optional<std::string> base_dir;
  std::uint64_t body_size_limit = 0;
};

using IoText = std::expected<void, std::string>;

std::string too_large_text(std::uint64_t limit) {
  return fmt::format("file is larger than the body size limit ({} bytes)", limit);
}

constexpr std::string_view kNotRegular = "not a regular file";

// Where `path` may be opened: itself, or within `base_dir` with its links
// resolved. The error is the text the failure answers carry.
std::expected<std::string, std::string> opening_path(const std::optional<std::string>& base_dir,
                                                     const std::string& path) {
  // The system would stop at the NUL and open a different path.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("非法路径: 包含空字符"));
  if (!base_dir) return path;
  auto resolved = rules::resolve_local_path_within(*base_dir, path);
  if (!resolved) return std::unexpected(resolved.error().text());
  return resolved->string();
}

// A regular file's bytes, up to `limit`. O_NONBLOCK keeps a FIFO swapped in
// after the type check from stalling the pool; fstat then refuses it.
std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::string& path, std::uint64_t limit,
                                                                        bool no_follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (no_follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(utils::errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(utils::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(too_large_text(limit));

  // Reading one byte past the limit shows a file that grew since fstat.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::vector<std::uint8_t> out;
  out.resize(static_cast<std::size_t>(size + 1));
  std::size_t filled = 0;
  while (true) {
    if (filled == out.size()) {
      if (filled > limit) return std::unexpected(too_large_text(limit));
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::uint64_t{filled} * 2 + 4096)));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(utils::errno_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return std::unexpected(too_large_text(limit));
  out.resize(filled);
  return out;
}

// The bytes of what `st` (the links-followed metadata of `path`) describes, when
// it is a regular file not larger than the limit. Checked before opening too:
// opening a device can act on it.
std::expected<std::vector<std::uint8_t>, std::string> read_checked(const std::string& path, const struct stat& st,
                                                                   std::uint64_t limit, bool no_follow) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large_text(limit));
  return read_regular_file(path, limit, no_follow);
}

struct Entry {
  std::string name;
  bool is_dir = false;
};

// Percent-encodes all but the unreserved characters, so a name such as "#a",
// "?b" or "a:b" stays one relative path segment.
void append_percent_encoded(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      default: out.push_back(c);
    }
  }
}

utils::Result<std::vector<Entry>> read_entries(const std::string& open_path) {
  DIR* dir = ::opendir(open_path.c_str());
  if (dir == nullptr) return utils::fail(utils::errno_error(errno));
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};
  const int dir_fd = ::dirfd(dir);

  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return utils::fail(utils::errno_error(errno));
      break;
    }
    const std::string_view raw(ent->d_name);
    if (raw == "." || raw == "..") continue;
    bool is_dir = false;
    if (ent->d_type != DT_UNKNOWN) {
      is_dir = ent->d_type == DT_DIR;
    } else {
      // The file system records no type: ask, without following a link.
      struct stat st {};
      if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return utils::fail(utils::errno_error(errno));
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{utils::is_valid_utf8(raw) ? std::string(raw) : utils::utf8_lossy(raw), is_dir});
  }
  return entries;
}

// `title_path` is the path as the rule holds it; `open_path` the one read.
utils::Result<std::string> listing_page(std::string_view title_path, const std::string& open_path) {
  auto entries = read_entries(open_path);
  if (!entries) return utils::fail(std::move(entries.error()));
  // The trailing "/" of a directory takes part in the order ("dir-x" < "dir/").
  for (Entry& e : *entries)
    if (e.is_dir) e.name.push_back('/');
  std::ranges::stable_sort(*entries, {}, &Entry::name);

  const std::string title = fmt::format("Index of {}", title_path);
  std::string page;
  page.reserve(49 + 2 * title.size() + 80 + entries->size() * 64);
  page.append("<!doctype html><html><head><meta charset=\"utf-8\">");
  page.append("<title>");
  append_escaped(page, title);
  page.append("</title></head><body><h1>");
  append_escaped(page, title);
  page.append("</h1><hr><ul>");
  std::string href;
  for (const Entry& e : *entries) {
    std::string_view name = e.name;
    if (e.is_dir) name.remove_suffix(1);
    // "./" keeps a name like "javascript:x" from reading as a scheme.
    href.assign("./");
    append_percent_encoded(href, name);
    if (e.is_dir) href.push_back('/');
    page.append("<li><a href=\"");
    append_escaped(page, href);
    page.append("\">");
    append_escaped(page, e.name);
    page.append("</a></li>");
  }
  page.append("</ul><hr></body></html>");
  return page;
}

std::string index_path_of(std::string_view dir) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append("index.html");
  return out;
}

SyntheticResponse missing_answer(const LocalRequest& req, std::string_view error_text) {
  return make_response(to_bytes(fmt::format("MapLocal文件不存在: {}", req.file_path)), std::string(kPlainText),
                       req.missing_status_code, req.headers, fmt::format("MapLocal文件读取失败: {}", error_text));
}

// The reason follows the path in the answer and the log: a file refused (not a
// regular file, over the body size limit) must say why, and the answer is what
// a session replaced at the response stage keeps of it.
SyntheticResponse unreadable_answer(const LocalRequest& req, std::string_view error_text) {
  std::string text = fmt::format("MapLocal文件读取失败: {} ({})", req.file_path, error_text);
  VANTREL_LOG_WARN(log(), "{}", text);
  return make_response(to_bytes(text), std::string(kPlainText), req.missing_status_code, req.headers,
                       fmt::format("MapLocal文件读取失败: {}", error_text));
}

SyntheticResponse served_answer(const LocalRequest& req, std::vector<std::uint8_t> body, std::string content_type) {
  return make_response(std::move(body), std::move(content_type), req.status_code, req.headers, std::nullopt);
}

// The index file of a directory mapping, when it can be served; nullopt sends
// the caller on to the listing.
std::optional<std::vector<std::uint8_t>> read_index(const LocalRequest& req, const std::string& open_dir) {
  std::string index = index_path_of(open_dir);
  if (req.base_dir) {
    // A link named index.html may not lead out of the mapped directory.
    auto within = rules::resolve_local_path_within(*req.base_dir, index);
    if (!within) {
      VANTREL_LOG_WARN(log(), "MapLocal读取 index.html 失败: {}", within.error().text());
      return std::nullopt;
    }
    index = within->string();
  }
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = read_checked(index, st, req.body_size_limit, req.base_dir.has_value());
  if (!bytes) {
    VANTREL_LOG_WARN(log(), "MapLocal读取 index.html 失败: {}", bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

SyntheticResponse serve_local(const LocalRequest& req) {
  auto open_path = opening_path(req.base_dir, req.file_path);
  if (!open_path) return missing_answer(req, open_path.error());

  struct stat st {};
  if (::stat(open_path->c_str(), &st) != 0) return missing_answer(req, utils::errno_text(errno));

  if (!S_ISDIR(st.st_mode)) {
    auto bytes = read_checked(*open_path, st, req.body_size_limit, req.base_dir.has_value());
    if (!bytes) return unreadable_answer(req, bytes.error());
    return served_answer(req, std::move(*bytes), local_file_content_type(req.content_type, req.file_path));
  }

  if (auto index = read_index(req, *open_path)) {
    return served_answer(req, std::move(*index),
                         local_file_content_type(req.content_type, index_path_of(req.file_path)));
  }

  auto page = listing_page(req.file_path, *open_path);
  if (!page) {
    const std::string error = page.error().to_string();
    return make_response(to_bytes(fmt::format("MapLocal目录读取失败: {} ({})", req.file_path, error)),
                         std::string(kPlainText), req.missing_status_code, req.headers,
                         fmt::format("MapLocal目录读取失败: {}", error));
  }
  return served_answer(req, to_bytes(*page), req.content_type ? *req.content_type : std::string(kHtml));
}

}  // namespace

// ---------------------------------------------------------------------------

utils::HeaderMap synthetic_response_headers(std::string content_type, std::size_t body_length,
                                            const std::optional<utils::HeaderMap>& extra) {
  utils::HeaderMap headers;
  headers.reserve(3 + (extra ? extra->size() : 0));
  headers.emplace_back("Content-Type", std::move(content_type));
  headers.emplace_back("Content-Length", std::to_string(body_length));
  headers.emplace_back("Connection", "close");
  if (extra) {
    // A rule's "content-type" replaces ours: names compare without case.
    for (const auto& [name, value] : *extra) {
      auto at = std::find_if(headers.begin(), headers.end(),
                             [&name](const auto& entry) { return utils::eq_ignore_ascii_case(entry.first, name); });
      if (at != headers.end()) {
        headers.assign(at, value);
      } else {
        headers.emplace_back(name, value);
      }
    }
  }
  return headers;
}

SyntheticResponse synthetic_content_response(std::string content, std::optional<std::string> content_type,
                                             std::uint16_t status_code, std::optional<utils::HeaderMap> headers) {
  std::string type = content_type ? std::move(*content_type) : utils::content_type_or_sniffed(std::nullopt, content);
  return make_response(to_bytes(content), std::move(type), status_code, headers, std::nullopt);
}

SyntheticResponse build_reject_response(std::uint16_t status_code, std::optional<std::string> reason) {
  return make_response(to_bytes(reason ? std::string_view(*reason) : kRejectedBody), std::string(kPlainText),
                       status_code, std::nullopt,
                       fmt::format("Request rejected by forward rule with status {}", status_code));
}

SyntheticResponse simulated_offline_response() {
  static const std::optional<utils::HeaderMap> marker = utils::HeaderMap{{"X-Vantrel-Simulated", "offline"}};
  return make_response(to_bytes(kOfflineBody), std::string(kPlainText), 503, marker, std::string(kOfflineBody));
}

ProxyError simulated_offline_cut() {
  return ProxyError::other(std::string(kOfflineBody)).with_cause(utils::ErrorCause::simulated_offline);
}

bool is_simulated_offline_cut(const ProxyError& error) noexcept {
  return error.cause() == utils::ErrorCause::simulated_offline;
}

SyntheticResponse synthetic_error_response(std::string message) {
  auto body = to_bytes(message);
  return make_response(std::move(body), std::string(kPlainText), 599, std::nullopt, std::move(message));
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string local_file_content_type(const std::optional<std::string>& content_type, std::string_view path) {
  return utils::content_type_for_local_file(path, content_type);
}

boost::asio::awaitable<utils::Result<std::string>> render_directory_listing(std::string dir_path) {
  auto job = [path = std::move(dir_path)]() -> utils::Result<std::string> {
    if (path.find('\0') != std::string::npos) return utils::fail(utils::errno_error(EINVAL));
    return listing_page(path, path);
  };
  try {
    auto page = co_await utils::spawn_blocking(std::move(job));
    co_return page;
  } catch (const std::exception& e) {
    if (utils::is_cancellation(std::current_exception())) throw;
    VANTREL_LOG_WARN(log(), "{}: {}", kBackgroundTaskFailed, e.what());
  }
  co_return utils::fail(ProxyError::io(std::string(kBackgroundTaskFailed)));
}

boost::asio::awaitable<SyntheticResponse> build_terminal_action_response(
    std::string file_path, std::optional<std::string> content_type, std::uint16_t status_code,
    std::optional<std::uint16_t> missing_status_code, std::optional<utils::HeaderMap> headers,
    std::optional<std::string> base_dir, std::uint64_t body_size_limit) {
  // One pool job for the whole answer: the steps run in order either way, and
  // each hop between the threads costs more than the calls themselves.
  auto req = std::make_shared<LocalRequest>(LocalRequest{
      .file_path = std::move(file_path),
      .content_type = std::move(content_type),
      .status_code = status_code,
      .missing_status_code = missing_status_code.value_or(kDefaultMissingStatus),
      .headers = std::move(headers),
      .base_dir = std::move(base_dir),
      .body_size_limit = body_size_limit,
  });
  auto job = [req] { return serve_local(*req); };
  try {
    auto answer = co_await utils::spawn_blocking(std::move(job));
    co_return answer;
  } catch (const std::exception& e) {
    if (utils::is_cancellation(std::current_exception())) throw;
    VANTREL_LOG_WARN(log(), "{}: {}", kBackgroundTaskFailed, e.what());
  }
  co_return missing_answer(*req, kBackgroundTaskFailed);
}

utils::Result<ForwardToUrlResult> apply_forward_to_url(std::string_view request_url, std::string_view target) {
  auto base = parse_forward_url(request_url);
  if (!base) return utils::fail(std::move(base.error()));
  auto resolved = resolve_forward_url_target(target, *base);
  if (!resolved) return utils::fail(std::move(resolved.error()));
  if (resolved->host.empty()) return utils::fail(ProxyError::invalid_http_request("ForwardToUrl缺少主机名"));

  ForwardToUrlResult out;
  out.target_addr = forward_url_authority(*resolved);
  out.scheme = std::move(resolved->scheme);
  out.host = std::move(resolved->host);
  out.path = std::move(resolved->path);
  out.full_url = std::move(resolved->url);
  out.port = resolved->port;
  VANTREL_LOG_DEBUG(log(),
                    "ForwardToUrlResult apply_forward_to_url old_url={} new_url={} new_scheme={} new_host={} "
                    "new_port={} new_target_addr={} new_path={} new_full_url={}",
                    loggable_url(request_url), loggable_url(target), out.scheme, out.host, out.port, out.target_addr,
                    loggable_url(out.path), loggable_url(out.full_url));
  return out;
}

void trace_map_remote_rewrite(const std::shared_ptr<spdlog::logger>& engine_log, std::string_view session_id,
                              std::string_view original_url, std::string_view effective_upstream_url,
                              bool scheme_changed, bool is_websocket_upgrade) {
  VANTREL_LOG_INFO(engine_log,
                   "[规则转发][map_remote_rewrite] session_id={} original_url={} effective_upstream_url={} "
                   "scheme_changed={} is_websocket_upgrade={}",
                   session_id, loggable_url(original_url), loggable_url(effective_upstream_url), scheme_changed,
                   is_websocket_upgrade);
}

void trace_websocket_upgrade_skip_response(const std::shared_ptr<spdlog::logger>& engine_log,
                                           std::string_view session_id, const rules::RuleApplyOutcome& outcome) {
  if (!rules::rule_logging_enabled()) return;
  const bool pending =
      outcome.map_local.has_value() || !outcome.deferred_response_rules.empty() || !outcome.response_actions.empty();
  if (!pending) return;
  VANTREL_LOG_INFO(engine_log,
                   "[规则追踪][websocket_upgrade_skip_response] session_id={} reason=protocol_upgraded_to_websocket",
                   session_id);
}

const std::shared_ptr<spdlog::logger>& https_engine_log() {
  static const auto lg = utils::log::logger("vantrel_protocols::engines::https::engine");
  return lg;
}


}  // namespace vantrel::protocols::shared
