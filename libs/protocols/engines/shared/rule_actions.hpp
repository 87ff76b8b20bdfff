#pragma once
// What the engines need to carry out a rule outcome themselves: the answers the
// proxy makes (returned content, local files and directory listings, rejects,
// the simulated offline reply, failure replies), the new upstream target of a
// forward-to-URL step, and the rule traces written around those steps.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocols/engines/shared/synthetic_response.hpp"
#include "utils/error.hpp"
#include "utils/loggable_url.hpp"
#include "utils/header_map.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace vantrel::rules {
struct RuleApplyOutcome;
}  // namespace vantrel::rules

namespace vantrel::protocols::shared {

// The fields every synthetic answer starts with, in this order: Content-Type,
// Content-Length (the body's byte count), "Connection: close"; then each extra
// header, replacing an entry of exactly the same name and added beside one
// that differs only in letter case.
utils::HeaderMap synthetic_response_headers(std::string content_type, std::size_t body_length,
                                            const std::optional<utils::HeaderMap>& extra = std::nullopt);

// The content a rule returns; without a content type, one is guessed from the
// content (an empty given type stays empty).
SyntheticResponse synthetic_content_response(std::string content, std::optional<std::string> content_type,
                                             std::uint16_t status_code, std::optional<utils::HeaderMap> headers);

// A reject in response mode: the reason (even empty) or the standard text.
SyntheticResponse build_reject_response(std::uint16_t status_code, std::optional<std::string> reason);

// 503 "Simulated offline network", marked with X-Vantrel-Simulated: offline.
SyntheticResponse simulated_offline_response();

// What the response stage ends with when an offline action works there: the
// error "Simulated offline network" of cause simulated_offline. Nothing of
// the response has been written; the exchange cuts the client off.
utils::ProxyError simulated_offline_cut();
bool is_simulated_offline_cut(const utils::ProxyError& error) noexcept;

// Status 599 carrying `message` as body and error text.
SyntheticResponse synthetic_error_response(std::string message);

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string escape_html(std::string_view text);

// The given content type, else the one the file's extension names, else
// "application/octet-stream".
std::string local_file_content_type(const std::optional<std::string>& content_type, std::string_view path);

// The "Index of" page of a directory: its entries by name (links are listed,
// never followed), sorted by bytes, directories with a trailing "/". Runs on
// the blocking pool. Error: Io with the text of the failed call.
boost::asio::awaitable<utils::Result<std::string>> render_directory_listing(std::string dir_path);

// The answer of a map-local action: the file at `file_path`, a directory's
// "index.html", or the directory's listing. With `base_dir` (a directory
// mapping) nothing outside that directory is served, links resolved. Files are
// served up to `body_size_limit` bytes; only regular files are read. Every
// failure is an answer with `missing_status_code` (404 when absent). All file
// work runs on the blocking pool.
boost::asio::awaitable<SyntheticResponse> build_terminal_action_response(
    std::string file_path, std::optional<std::string> content_type, std::uint16_t status_code,
    std::optional<std::uint16_t> missing_status_code, std::optional<utils::HeaderMap> headers,
    std::optional<std::string> base_dir, std::uint64_t body_size_limit);

// The upstream target after a forward-to-URL step.
struct ForwardToUrlResult {
  std::string scheme;
  std::string host;         // never empty; IPv6 in brackets
  std::string target_addr;  // host ":" port
  std::string path;         // path, then "?" and the query when there is one
  std::string full_url;     // the text that parsed
  std::uint16_t port = 80;

  friend bool operator==(const ForwardToUrlResult&, const ForwardToUrlResult&) = default;
};

// Resolves `target` (absolute, "//host/...", "/path" or "host/...") against
// the request's absolute URL. Errors are InvalidHttpRequest: "Invalid forward
// URL: {}" or "ForwardToUrl缺少主机名".
utils::Result<ForwardToUrlResult> apply_forward_to_url(std::string_view request_url, std::string_view target);

using utils::loggable_url;

// The rule traces an engine writes, to that engine's log. After a successful
// forward-to-URL rewrite, always, at info level:
void trace_map_remote_rewrite(const std::shared_ptr<spdlog::logger>& engine_log, std::string_view session_id,
                              std::string_view original_url, std::string_view effective_upstream_url,
                              bool scheme_changed, bool is_websocket_upgrade);
// When a WebSocket upgrade skips the response stage: only with rule logging on
// and response-stage work pending.
void trace_websocket_upgrade_skip_response(const std::shared_ptr<spdlog::logger>& engine_log,
                                           std::string_view session_id, const rules::RuleApplyOutcome& outcome);

// The HTTPS engine's log, where its two rule traces go.
const std::shared_ptr<spdlog::logger>& https_engine_log();

}  // namespace vantrel::protocols::shared
