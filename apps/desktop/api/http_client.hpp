// The request sender of the request composer: the request the interface
// composes, the response it shows, and `send_request`, which sends the one
// request with a client of its own (optionally through a proxy given as a URL)
// and never follows a redirect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/results.hpp"
#include "api/type_docs.hpp"
#include "platform/dirs.hpp"
#include "utils/header_map.hpp"
#include "utils/json/float_codec.hpp"
#include "utils/json/header_map_codec.hpp"
#include "utils/json/record.hpp"
#include "utils/stream.hpp"

namespace vantrel::app::api::http_client {

namespace json = utils::json;

struct SendRequestParams {
  std::string url;
  std::string method;
  // Sent as given, names and order kept; Content-Length and Proxy-Connection
  // are the sender's own, and a Host naming another authority than the URL's
  // only with keep_host.
  utils::HeaderMap headers;
  // Text, sent as its UTF-8 bytes.
  std::optional<std::string> body;
  // An http:// or socks5:// URL, possibly with a user name and password.
  std::optional<std::string> proxy;
  // The body's bytes in base64, for bodies that are not text; never beside `body`.
  std::optional<std::string> body_base64;
  // The caller typed the Host header: it goes out even when it names another
  // authority than the URL.
  bool keep_host = false;
  friend bool operator==(const SendRequestParams&, const SendRequestParams&) = default;
};
constexpr auto describe(json::Tag<SendRequestParams>) {
  using P = SendRequestParams;
  return json::record<P>("SendRequestParams", json::required("url", &P::url), json::required("method", &P::method),
                         json::required("headers", &P::headers), json::optional("body", &P::body),
                         json::optional("body_base64", &P::body_base64), json::optional("proxy", &P::proxy),
                         json::defaulted("keep_host", &P::keep_host));
}

struct SendRequestResponse {
  std::uint16_t status = 0;
  std::string status_text;
  // Names in lower case, in the order they came; a repeated name's lines
  // joined into one value (Set-Cookie by line feeds, others by ", ").
  utils::HeaderMap headers;
  std::string body;
  std::optional<std::string> body_base64;  // set only for a binary body
  bool is_binary = false;
  double time = 0;  // milliseconds
  double size = 0;  // bytes
  friend bool operator==(const SendRequestResponse&, const SendRequestResponse&) = default;
};
constexpr auto describe(json::Tag<SendRequestResponse>) {
  using R = SendRequestResponse;
  return json::record<R>("SendRequestResponse", json::required("status", &R::status),
                         json::required("status_text", &R::status_text), json::required("headers", &R::headers),
                         json::required("body", &R::body), json::required("body_base64", &R::body_base64),
                         json::required("is_binary", &R::is_binary), json::required("time", &R::time),
                         json::required("size", &R::size));
}

// A proxy text read as a URL: what the client is given (credentials
// included) and the form every log line and message shows.
struct ParsedProxyUrl {
  std::string url;
  // The user name and the password, when there are any, as "****".
  std::string display_url;
  // "http", "https", "socks5" or "socks5h".
  std::string scheme;
  // "http://" was put in front of a text without "://".
  bool auto_prefixed = false;
  friend bool operator==(const ParsedProxyUrl&, const ParsedProxyUrl&) = default;
};

// Trims the text, puts "http://" in front when it holds no "://", and parses
// it. Errors: "Proxy URL cannot be empty", "Invalid proxy URL '{text}': {parser
// message}", "Unsupported proxy scheme '{scheme}'. Use http, https, socks5 or
// socks5h".
std::expected<ParsedProxyUrl, std::string> parse_proxy_url(std::string_view text);

// The largest response body a call keeps: the body goes back to the interface
// whole, as text or as base64.
inline constexpr std::uint64_t kMaxResponseBodyBytes = std::uint64_t{32} << 20;

// The total limit of a direct call.
inline constexpr std::chrono::seconds kDirectTotalTimeout{30};

// The limits and surroundings of one call. `send_request` uses the defaults;
// tests shorten the limits and give folders of their own.
struct SenderOptions {
  // From the start of the transfer until the body has been read; none gives
  // the limit of the call's route (total_timeout_for).
  std::optional<std::chrono::milliseconds> total_timeout;
  // From the arrival of the response head until the body has been read; the
  // call then succeeds with an empty body.
  std::chrono::milliseconds body_timeout{8'000};
  // A longer body fails the call, and no more of it is read.
  std::uint64_t max_body_bytes = kMaxResponseBodyBytes;
  // Where the program's root certificate is looked up (trusted beside the
  // system's roots).
  const platform::Folders* folders = &platform::system_folders();
  // Set from anywhere to abandon the call: its connection is closed within a
  // poll interval and the call fails with kCancelledText.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// The total limit a call runs under: the options' own, else the route's. A
// call through a proxy may be held at a breakpoint (in this program's proxy)
// at the request stage and again at the response stage; its limit lets both
// holds run their longest and leaves a direct call's time for the exchange.
std::chrono::milliseconds total_timeout_for(const SenderOptions& options, bool through_proxy) noexcept;

inline constexpr std::string_view kCancelledText = "request cancelled";

// Sends `params` once and returns the response, or an error text: "Proxy error:
// {..}", "Invalid proxy URL '{..}': {..}", "Invalid HTTP method: invalid HTTP
// method", "Invalid request body: {..}", "Failed to send request: {what
// failed}. URL: {url}, Proxy: {proxy, or none}", or a body over
// kMaxResponseBodyBytes. A body that cannot be read in time is returned empty.
utils::Awaitable<CommandResult<SendRequestResponse>> send_request(SendRequestParams params);
utils::Awaitable<CommandResult<SendRequestResponse>> send_request_with(SendRequestParams params,
                                                                       SenderOptions options);

// "Unknown" for a code without a phrase of its own.
std::string_view status_text(std::uint16_t status) noexcept;

}  // namespace vantrel::app::api::http_client

namespace vantrel::app::api {

template <>
struct TypeDocs<http_client::SendRequestParams> {
  static constexpr std::string_view text = "HTTP request parameters";
  static constexpr FieldDoc fields[] = {
      {"body_base64", "Base64 of the body's bytes, for a body that is not text; given instead of body"},
      {"keep_host", "Send a Host header even when it names another authority than the URL"},
  };
};

template <>
struct TypeDocs<http_client::SendRequestResponse> {
  static constexpr std::string_view text = "HTTP response result";
  static constexpr FieldDoc fields[] = {
      {"body_base64", "Base64 encoded binary data (only present if is_binary is true)"},
      {"is_binary", "Whether the response body is binary data"},
  };
};

}  // namespace vantrel::app::api
