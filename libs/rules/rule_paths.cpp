#include "rules/rule_paths.hpp"

#include <algorithm>
#include <system_error>

#include "utils/io_error.hpp"
#include "utils/percent_encoding.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace vantrel::rules {

namespace {

namespace fs = std::filesystem;

std::string join_segments(std::span<const std::string> segments) {
  std::string out;
  for (const auto& segment : segments) {
    if (&segment != segments.data()) out += '/';
    out += segment;
  }
  return out;
}

std::string_view without_leading_slashes(std::string_view s) noexcept {
  const auto start = s.find_first_not_of('/');
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string_view without_trailing_slashes(std::string_view s) noexcept {
  const auto end = s.find_last_not_of('/');
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a
// blank, then percent escapes are decoded; bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
  std::string blanks(s);
  std::ranges::replace(blanks, '+', ' ');
  std::string out = utils::percent_decode(blanks);
  return utils::is_valid_utf8(out) ? out : utils::utf8_lossy(out);
}

void decode_form_query(std::string_view query, std::unordered_map<std::string, std::string>& out) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.insert_or_assign(form_decode(name), form_decode(value));
  }
}

// A cannot-be-a-base URL ("localhost:8080" reads as scheme and opaque path)
// takes the segments on its opaque path; "?" and "#" in them stay path text.
std::optional<std::string> join_opaque_path(const utils::Url& url, std::string_view rest) {
  std::string text;
  text.append(url.scheme()).append(":").append(without_trailing_slashes(url.pathname())).append("/");
  for (const char c : rest) {
    if (c == '?') {
      text += "%3F";
    } else if (c == '#') {
      text += "%23";
    } else {
      text += c;
    }
  }
  text.append(url.search()).append(url.hash());
  auto joined = utils::Url::parse(text);
  if (!joined) return std::nullopt;
  return std::move(*joined).take_href();
}

// Lexically normal, without a trailing separator, so that component prefixes compare.
fs::path comparable(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (out.filename().empty() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool is_within(const fs::path& base, const fs::path& p) {
  const auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

utils::Result<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(p.empty() ? fs::path(".") : p, ec);
  if (ec) return utils::fail(utils::errno_error(ec.value()));
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return utils::fail(utils::errno_error(ec.value()));
  return comparable(resolved);
}

}  // namespace

utils::Result<RuleRequestContext> request_context_from_url(std::string_view text) {
  auto url = utils::Url::parse(text);
  if (!url) {
    return utils::fail(utils::ProxyError::invalid_http_request("Failed to parse URL: " + url.error().to_string()));
  }
  RuleRequestContext request;
  request.scheme = url->scheme();
  request.host = url->hostname();
  request.path = url->pathname();
  request.method = "GET";
  if (const auto query = url->query()) decode_form_query(*query, request.query);
  request.port = url->port();
  return request;
}

std::string join_target_path(std::string_view base, std::span<const std::string> segments) {
  if (segments.empty()) return std::string(base);
  const std::string joined = join_segments(segments);
  const std::string_view rest = without_leading_slashes(joined);
  if (rest.empty()) return std::string(base);

  if (auto url = utils::Url::parse(base)) {
    if (url->has_opaque_path()) {
      if (auto text = join_opaque_path(*url, rest)) return std::move(*text);
    } else {
      std::string path(without_trailing_slashes(url->pathname()));
      path.append("/").append(rest);
      if (url->set_pathname(path)) return std::move(*url).take_href();
    }
  }
  std::string out(without_trailing_slashes(base));
  out.append("/").append(rest);
  return out;
}

utils::Result<void> check_relative_path(std::string_view text) {
  const std::string_view relative = without_leading_slashes(text);
  // Linux separates components at "/" only, and with the leading "/" gone no
  // component can make the path absolute: ".." is the one way out.
  std::string_view rest = relative;
  while (true) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return utils::fail(utils::ProxyError::invalid_http_request("非法路径: 包含上级目录"));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A path ends at its first NUL for the system: it would open something else.
  if (relative.find('\0') != std::string_view::npos) {
    return utils::fail(utils::ProxyError::invalid_http_request("非法路径: 包含空字符"));
  }
  return {};
}

utils::Result<std::string> check_local_path_safety(std::string_view base_dir, std::string_view request_path,
                                                   std::span<const std::string> segments) {
  // Names reach the proxy percent-encoded (a blank, "#", "?", "%", "&"): the
  // file is looked up by the decoded name, and the checks see what is opened.
  const std::string decoded = utils::percent_decode(segments.empty() ? request_path : join_segments(segments));
  const std::string_view relative = without_leading_slashes(decoded);
  if (relative.empty()) return std::string(base_dir);
  if (auto checked = check_relative_path(relative); !checked) return utils::fail(std::move(checked.error()));

  std::string out;
  out.reserve(base_dir.size() + 1 + relative.size());
  out.append(base_dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(relative);
  return utils::is_valid_utf8(out) ? out : utils::utf8_lossy(out);
}

utils::Result<fs::path> resolve_local_path_within(const fs::path& base_dir, const fs::path& joined_path) {
  auto base = resolve(base_dir);
  if (!base) return utils::fail(std::move(base.error()));
  auto target = resolve(joined_path);
  if (!target) return utils::fail(std::move(target.error()));
  if (!is_within(*base, *target)) {
    return utils::fail(utils::ProxyError::invalid_http_request("非法路径: 指向映射目录之外"));
  }
  return std::move(*target);
}

}  // namespace vantrel::rules
