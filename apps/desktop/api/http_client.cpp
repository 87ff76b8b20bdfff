#include "api/http_client.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/curl_transfer.hpp"
#include "api/runtime_context.hpp"
#include "crypto/root_ca.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "rules/rule_outcome.hpp"
#include "utils/base64.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/loggable_url.hpp"
#include "utils/runtime.hpp"
#include "utils/status_reason.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::http_client {

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::http_client");
  return logger;
}

// Through a proxy: both holds of a breakpoint at their longest, and the time
// of a direct call beside them.
constexpr std::chrono::milliseconds kProxiedTotalTimeout =
    kDirectTotalTimeout + 2 * std::chrono::seconds(rules::kMaxBreakpointTimeoutSec);

// What the proxy is called in log lines and messages: its display form, or none.
std::string proxy_text(const std::optional<std::string>& display) { return display ? *display : "none"; }

// "30 seconds", or the milliseconds when the limit is no whole number of them.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

constexpr bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) noexcept {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Visible ASCII, blanks and tabs: what a header value may hold, going out and
// coming back.
bool is_plain_header_value(std::string_view s) noexcept {
  return std::ranges::all_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The program's own root certificates, trusted beside the system's for one call.
class ExtraRoots {
 public:
  ExtraRoots() = default;
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;
  ~ExtraRoots() {
    for (X509* cert : certs_) X509_free(cert);
  }

  // Every certificate of the PEM file; nothing when the path is unknown or the
  // file is missing or unusable.
  void load(const platform::Folders& folders) {
    const auto path = crypto::root_ca_cert_path(folders);
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs_.push_back(cert);
    BIO_free(bio);
  }
  bool empty() const noexcept { return certs_.empty(); }

  // libcurl's hook on each TLS context it makes, after the system roots are in.
  static CURLcode add_to_context(CURL*, void* ssl_ctx, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : static_cast<ExtraRoots*>(self)->certs_) X509_STORE_add_cert(store, cert);
    return CURLE_OK;
  }

 private:
  std::vector<X509*> certs_;
};

// The request as the client sends it, checked before anything goes out.
struct PreparedRequest {
  std::string url;  // serialised
  std::string method;
  std::vector<std::string> header_lines;
  std::optional<std::string> body;  // non-empty
  std::optional<ParsedProxyUrl> proxy;
  std::uint16_t proxy_port = 0;
  // The URL's and the proxy's host, and each with its port, for the failure texts.
  std::string target_host;
  std::string target;
  std::string proxy_host;
  std::string proxy_address;
  std::chrono::milliseconds total_timeout{};
};

// What the callbacks gather while the transfer runs.
struct Exchange {
  std::uint64_t max_body_bytes = 0;
  std::chrono::milliseconds body_timeout{};
  const std::atomic<bool>* cancel = nullptr;

  long block_status = 0;  // of the head being read
  utils::HeaderMap headers;
  std::optional<Clock::time_point> head_at;  // when the final head was complete
  std::uint16_t status = 0;
  std::string body;

  bool over_cap = false;
  bool body_timed_out = false;
  bool cancelled = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (x.head_at) return length;  // trailers are not response headers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new head (an interim 1xx came first): only the final one counts.
    x.headers.clear();
    x.block_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), x.block_status);
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    if (x.block_status < 200) return length;
    x.head_at = Clock::now();
    x.status = static_cast<std::uint16_t>(x.block_status);
    if (const std::string* announced_text = x.headers.find("content-length")) {
      const std::string& text = *announced_text;
      std::uint64_t announced = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
      if (ec == std::errc{} && end == text.data() + text.size()) {
        if (announced > x.max_body_bytes) {
          x.over_cap = true;
          return 0;  // ends the transfer before any of the body is read
        }
        x.body.reserve(static_cast<std::size_t>(announced));
      }
    }
    return length;
  }
  // A folded continuation line has no name of its own and is dropped.
  if (line.front() == ' ' || line.front() == '\t') return length;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (!is_plain_header_value(value)) return length;
  // Every line counts: a repeat joins the value held (Set-Cookie by a line feed).
  protocols::http1::merge_header_into_map(x.headers, utils::ascii_lowercase(line.substr(0, colon)), std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (x.body.size() + length > x.max_body_bytes) {
    x.over_cap = true;
    return 0;
  }
  x.body.append(data, length);
  return length;
}

// How the transfer ended, for the coroutine to report.
struct TransferOutcome {
  enum class Kind { BuildFailed, SendFailed, Cancelled, Answered };
  Kind kind = Kind::Answered;
  std::string failure;  // what failed, in the words of the error texts
  std::string detail;   // libcurl's own words, for the debug log
  Exchange exchange;
  CURLcode code = CURLE_OK;
};

long info_long(CURL* h, CURLINFO info) {
  long value = 0;
  curl::getinfo(h, info, &value);
  return value;
}

// ": <system message> (os error N)" for the socket error behind a failure.
std::string os_suffix(CURL* h) {
  const long err = info_long(h, CURLINFO_OS_ERRNO);
  return err != 0 ? ": " + utils::errno_text(static_cast<int>(err)) : std::string();
}

std::string socks_failure(long code, const PreparedRequest& r) {
  switch (code) {
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return fmt::format("the proxy at {} could not connect to {}: connection refused", r.proxy_address, r.target);
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_TTL_EXPIRED:
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return fmt::format("the proxy at {} cannot reach {}", r.proxy_address, r.target);
    case CURLPX_REPLY_NOT_ALLOWED:
      return fmt::format("the proxy at {} does not allow a connection to {}", r.proxy_address, r.target);
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
    case CURLPX_RECV_AUTH:
    case CURLPX_SEND_AUTH:
    case CURLPX_LONG_USER:
    case CURLPX_LONG_PASSWD:
      return fmt::format("the proxy at {} did not accept the login", r.proxy_address);
    case CURLPX_RESOLVE_HOST:
      return fmt::format("cannot resolve host {}", r.target_host);
    case CURLPX_CLOSED:
      return fmt::format("the proxy at {} closed the connection", r.proxy_address);
    default:
      return fmt::format("the SOCKS proxy at {} failed", r.proxy_address);
  }
}

// What failed, said in the program's words, from libcurl's code and the
// handle's record of the transfer. Names hosts and ports, never credentials.
std::string failure_text(CURL* h, CURLcode code, const PreparedRequest& r) {
  if (r.proxy) {
    // An http(s) proxy's answer to the tunnel request, when it refused it.
    const long tunnel = info_long(h, CURLINFO_HTTP_CONNECTCODE);
    if (tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
      return fmt::format("the proxy at {} refused the tunnel to {}: {} {}", r.proxy_address, r.target, tunnel,
                         status_text(static_cast<std::uint16_t>(tunnel)));
    }
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("cannot resolve the proxy's host {}", r.proxy_host);
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("cannot resolve host {}", r.target_host);
    case CURLE_COULDNT_CONNECT:
      if (r.proxy) return fmt::format("cannot connect to the proxy at {}{}", r.proxy_address, os_suffix(h));
      return fmt::format("cannot connect to {}{}", r.target, os_suffix(h));
    case CURLE_PROXY:
      return socks_failure(info_long(h, CURLINFO_PROXY_ERROR), r);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("no response within {}", duration_text(r.total_timeout));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: {
      const long proxy_verify = r.proxy ? info_long(h, CURLINFO_PROXY_SSL_VERIFYRESULT) : 0;
      const long verify = proxy_verify != 0 ? proxy_verify : info_long(h, CURLINFO_SSL_VERIFYRESULT);
      const std::string& who = proxy_verify != 0 ? r.proxy_address : r.target;
      if (verify == 0) return fmt::format("the certificate of {} is not issued for that name", who);
      return fmt::format("the certificate of {} is not trusted: {}", who, X509_verify_cert_error_string(verify));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return fmt::format("the TLS handshake with {} failed", r.target);
    case CURLE_GOT_NOTHING:
      return fmt::format("{} closed the connection without answering", r.proxy ? r.proxy_address : r.target);
    case CURLE_SEND_ERROR:
      return fmt::format("the connection broke while the request was sent{}", os_suffix(h));
    case CURLE_RECV_ERROR:
      return fmt::format("the connection broke while the response was read{}", os_suffix(h));
    case CURLE_PARTIAL_FILE:
      return "the connection closed before the whole body arrived";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return fmt::format("the answer from {} is not valid HTTP", r.proxy ? r.proxy_address : r.target);
    case CURLE_URL_MALFORMAT:
      return "the HTTP client cannot use the URL";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return fmt::format("the transfer failed ({})", curl::strerror(code));
  }
}

// Runs on a blocking-pool thread: builds the client, sends, reads. A call
// whose runtime stops (the program is ending) is abandoned like a cancelled
// one, so no exit waits for a slow peer.
TransferOutcome run_transfer(const PreparedRequest& request, const SenderOptions& options,
                             const boost::asio::io_context* runtime) {
  TransferOutcome out;
  Exchange& x = out.exchange;
  x.max_body_bytes = options.max_body_bytes;
  x.body_timeout = options.body_timeout;
  x.cancel = options.cancel.get();

  curl::Easy easy = curl::make_easy();
  if (!easy) {
    out.kind = TransferOutcome::Kind::BuildFailed;
    out.failure = "libcurl is not available";
    return out;
  }
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl::setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  if (request.proxy) {
    curl::setopt(h, CURLOPT_PROXY, request.proxy->url.c_str());
    curl::setopt(h, CURLOPT_PROXYPORT, static_cast<long>(request.proxy_port));
    // The given proxy for every host: the program's NO_PROXY=* must not apply.
    curl::setopt(h, CURLOPT_NOPROXY, "");
    curl::setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    // Direct, whatever the environment's proxy variables say.
    curl::setopt(h, CURLOPT_PROXY, "");
  }

  ExtraRoots roots;
  if (options.folders != nullptr) roots.load(*options.folders);
  if (!roots.empty()) {
    curl::setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ExtraRoots::add_to_context);
    curl::setopt(h, CURLOPT_SSL_CTX_DATA, &roots);
  }

  curl::setopt(h, CURLOPT_URL, request.url.c_str());
  curl::setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl::setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl::setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl::setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Raw bytes: no Accept-Encoding is offered and nothing is decoded.
  curl::setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  curl::Slist headers;
  for (const std::string& line : request.header_lines) {
    if (!curl::append(headers, line.c_str())) {
      out.kind = TransferOutcome::Kind::BuildFailed;
      out.failure = "out of memory";
      return out;
    }
  }
  curl::setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "HEAD") {
    curl::setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl::setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl::setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl::setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  curl::setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl::setopt(h, CURLOPT_HEADERDATA, &x);
  curl::setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl::setopt(h, CURLOPT_WRITEDATA, &x);

  const auto should_stop = [&x, runtime] {
    if ((x.cancel != nullptr && x.cancel->load(std::memory_order_relaxed)) ||
        (runtime != nullptr && runtime->stopped())) {
      x.cancelled = true;
      return true;
    }
    if (x.head_at && Clock::now() - *x.head_at >= x.body_timeout) {
      x.body_timed_out = true;
      return true;
    }
    return false;
  };
  out.code = curl::perform(h, should_stop);
  out.detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl::strerror(out.code));
  if (out.code != CURLE_OK) out.failure = failure_text(h, out.code, request);

  if (x.cancelled) {
    out.kind = TransferOutcome::Kind::Cancelled;
  } else if (!x.head_at && out.code == CURLE_OK) {
    // A response without a head of its own cannot arrive (HTTP/0.9 is off);
    // should one, it still counts as answered now.
    x.head_at = Clock::now();
    long status = 0;
    curl::getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    x.status = static_cast<std::uint16_t>(status);
    out.kind = TransferOutcome::Kind::Answered;
  } else if (!x.head_at) {
    out.kind = TransferOutcome::Kind::SendFailed;
  } else {
    out.kind = TransferOutcome::Kind::Answered;
  }
  return out;
}

// Whether a Host value names the URL's own authority (letter case and a
// written default port aside).
bool names_authority(std::string_view value, const utils::Url& url) {
  const std::string_view host = trim_blanks(value);
  if (host.empty() || host.find_first_of("/\\?#@") != std::string_view::npos) return false;
  const auto parsed = utils::Url::parse(fmt::format("{}://{}/", url.scheme(), host));
  return parsed && parsed->host() == url.host();
}

// "host:port", the port written out even when it is the scheme's default.
std::string authority_of(const utils::Url& url) {
  return fmt::format("{}:{}", url.hostname(), url.port_or_default().value_or(0));
}

bool sendable_as_typed(std::string_view url) noexcept {
  for (const char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  }
  return true;
}

// Step 7 of a call: the checks the client makes while it builds the request.
// An error here ends the call like a failed send, before anything goes out.
// The framing lines are the sender's own: Content-Length is counted from the
// body that goes out, so a given one (a captured request's, a body edited
// since) can neither cut the body nor leave the server waiting for more.
std::expected<void, std::string> prepare_request(const SendRequestParams& params, std::optional<std::string> body,
                                                 PreparedRequest& request) {
  const auto url = utils::Url::parse(params.url);
  if (!url) return std::unexpected(fmt::format("invalid URL: {}", url.error().text()));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(
        fmt::format("unsupported URL scheme {} (only http and https are sent)", utils::debug_quote(url->scheme())));
  }
  if (url->hostname().empty()) return std::unexpected(std::string("the URL has no host"));
  // A URL the client can send as it stands goes as typed: a signed query
  // ("d=it's", "e=1;f=2") must reach the server byte for byte. Only one
  // that holds what a request line cannot carry (blanks, other than ASCII) or
  // what the parser reads in its own way (a backslash) goes in its parsed form.
  request.url = sendable_as_typed(params.url) ? params.url : std::string(url->href());
  request.target_host = std::string(url->hostname());
  request.target = authority_of(*url);
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : params.headers) {
    if (!is_token(name)) return std::unexpected(fmt::format("invalid header name {}", utils::debug_quote(name)));
    if (!is_plain_header_value(value)) {
      return std::unexpected(fmt::format("invalid value of header {}", utils::debug_quote(name)));
    }
    if (utils::eq_ignore_ascii_case(name, "content-length") || utils::eq_ignore_ascii_case(name, "proxy-connection")) {
      continue;
    }
    // A Host for another authority (a captured request sent to a new URL)
    // gives way to the URL's, unless the caller typed it on purpose. libcurl
    // writes a kept one first, as "Host", where its own would stand.
    if (utils::eq_ignore_ascii_case(name, "host") && !params.keep_host && !names_authority(value, *url)) continue;
    has_content_type = has_content_type || utils::eq_ignore_ascii_case(name, "content-type");
    has_expect = has_expect || utils::eq_ignore_ascii_case(name, "expect");
    // "name;" is libcurl's form of a header with an empty value.
    request.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (body && !body->empty()) request.body = std::move(body);
  // libcurl's own defaults beside Accept and Host: a form content type for a
  // body and "Expect: 100-continue" for a large one. Neither goes out unless
  // the caller gave it.
  if (request.body && !has_content_type) request.header_lines.emplace_back("Content-Type:");
  if (!has_expect) request.header_lines.emplace_back("Expect:");
  return {};
}

std::uint16_t proxy_port_of(const ParsedProxyUrl& proxy) {
  const auto url = utils::Url::parse(proxy.url);
  if (url && url->port()) return *url->port();
  if (proxy.scheme == "http") return 80;
  if (proxy.scheme == "https") return 443;
  return 1080;
}

// "32 MiB", or the bytes when the size is no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

void fill_body(SendRequestResponse& response, std::string bytes) {
  response.size = static_cast<double>(bytes.size());
  if (utils::is_valid_utf8(bytes)) {
    response.body = std::move(bytes);
    response.is_binary = false;
    response.body_base64.reset();
    return;
  }
  response.body = fmt::format("[Binary data, {} bytes]", bytes.size());
  response.body_base64 = utils::base64_encode(std::string_view(bytes));
  response.is_binary = true;
}

}  // namespace

std::string_view status_text(std::uint16_t status) noexcept {
  // Codes the shared table does not hold, and 203 as this client's table
  // spells it.
  switch (status) {
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 203: return "Non Authoritative Information";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    default: return utils::reason_phrase(status);
  }
}

std::expected<ParsedProxyUrl, std::string> parse_proxy_url(std::string_view text) {
  const std::string_view trimmed = utils::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("Proxy URL cannot be empty"));
  ParsedProxyUrl out;
  std::string candidate(trimmed);
  if (trimmed.find("://") == std::string_view::npos) {
    candidate = "http://" + candidate;
    out.auto_prefixed = true;
  }
  auto url = utils::Url::parse(candidate);
  if (!url) return std::unexpected(fmt::format("Invalid proxy URL '{}': {}", text, url.error().text()));
  out.scheme = utils::ascii_lowercase(url->scheme());
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "socks5" && out.scheme != "socks5h") {
    return std::unexpected(
        fmt::format("Unsupported proxy scheme '{}'. Use http, https, socks5 or socks5h", out.scheme));
  }
  out.url = std::string(url->href());
  utils::Url display = *url;
  if (!display.username().empty()) (void)display.set_username("****");
  if (!display.password().empty()) (void)display.set_password("****");
  out.display_url = std::string(display.href());
  return out;
}

std::chrono::milliseconds total_timeout_for(const SenderOptions& options, bool through_proxy) noexcept {
  if (options.total_timeout) return *options.total_timeout;
  return through_proxy ? kProxiedTotalTimeout : std::chrono::milliseconds(kDirectTotalTimeout);
}

utils::Awaitable<CommandResult<SendRequestResponse>> send_request(SendRequestParams params) {
  co_return co_await send_request_with(std::move(params), SenderOptions{});
}

utils::Awaitable<CommandResult<SendRequestResponse>> send_request_with(SendRequestParams params,
                                                                       SenderOptions options) {
  std::optional<ParsedProxyUrl> proxy;
  std::optional<std::string> proxy_parse_error;
  if (params.proxy) {
    auto parsed = parse_proxy_url(*params.proxy);
    if (parsed) {
      proxy = std::move(*parsed);
    } else {
      proxy_parse_error = std::move(parsed.error());
    }
  }
  // What log lines and messages show of the proxy: never the text as typed.
  std::optional<std::string> proxy_display;
  if (params.proxy) proxy_display = proxy ? proxy->display_url : std::string("****");
  const std::string log_url = utils::loggable_url(params.url);
  VANTREL_LOG_INFO(log(), "send_request command invoked: method={}, url={}, proxy={}", params.method, log_url,
                   proxy_text(proxy_display));

  const Clock::time_point start = Clock::now();
  PreparedRequest request;
  if (proxy_parse_error) co_return std::unexpected("Proxy error: " + *proxy_parse_error);
  if (proxy) {
    if (!curl::accepts_url(proxy->url.c_str())) {
      co_return std::unexpected(
          fmt::format("Invalid proxy URL '{}': the HTTP client cannot use it", proxy->display_url));
    }
    request.proxy_port = proxy_port_of(*proxy);
    if (const auto parsed = utils::Url::parse(proxy->url)) request.proxy_host = std::string(parsed->hostname());
    request.proxy_address = fmt::format("{}:{}", request.proxy_host, request.proxy_port);
    request.proxy = proxy;
    VANTREL_LOG_DEBUG(log(), "Configured proxy: {} (scheme={}){}", proxy->display_url, proxy->scheme,
                      proxy->auto_prefixed ? " [auto-added http:// prefix]" : "");
  }
  request.total_timeout = total_timeout_for(options, request.proxy.has_value());
  if (!is_token(params.method)) co_return std::unexpected(std::string("Invalid HTTP method: invalid HTTP method"));
  request.method = params.method;

  // The bytes that go out: the text's, or the base64 form's, never a mix.
  std::optional<std::string> body = std::move(params.body);
  if (params.body_base64) {
    if (body) co_return std::unexpected(std::string("Invalid request body: give body or body_base64, not both"));
    auto bytes = utils::base64_decode(*params.body_base64);
    if (!bytes) co_return std::unexpected("Invalid request body: body_base64 is not base64: " + bytes.error());
    body = std::string(bytes->begin(), bytes->end());
  }
  // libcurl sends HEAD without the body it was given; the call would report a
  // body sent that never went out.
  if (request.method == "HEAD" && body && !body->empty()) {
    co_return std::unexpected(std::string("Invalid request body: a HEAD request cannot carry one"));
  }

  const std::string proxy_shown = proxy_text(proxy ? std::optional<std::string>(proxy->display_url) : std::nullopt);
  const auto send_failed = [&](std::string_view failure) {
    VANTREL_LOG_ERROR(log(), "Request failed: url={}, proxy={}, error={}", log_url, proxy_shown, failure);
    return std::unexpected(
        fmt::format("Failed to send request: {}. URL: {}, Proxy: {}", failure, params.url, proxy_shown));
  };
  if (auto prepared = prepare_request(params, std::move(body), request); !prepared) {
    co_return send_failed(prepared.error());
  }

  const boost::asio::io_context* runtime = awaiting_context(co_await boost::asio::this_coro::executor);
  auto job = [&request, &options, runtime] { return run_transfer(request, options, runtime); };
  TransferOutcome outcome = co_await utils::spawn_blocking(std::move(job));
  Exchange& x = outcome.exchange;
  using Kind = TransferOutcome::Kind;
  switch (outcome.kind) {
    case Kind::BuildFailed:
      co_return std::unexpected("Failed to build HTTP client: " + outcome.failure);
    case Kind::Cancelled:
      co_return std::unexpected(std::string(kCancelledText));
    case Kind::SendFailed:
      VANTREL_LOG_DEBUG(log(), "Request to {} failed in the client: {}", log_url, outcome.detail);
      co_return send_failed(outcome.failure);
    case Kind::Answered: break;
  }

  SendRequestResponse response;
  response.time = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(*x.head_at - start).count());
  response.status = x.status;
  response.status_text = std::string(status_text(x.status));
  response.headers = std::move(x.headers);
  if (x.over_cap) {
    VANTREL_LOG_WARN(log(), "Response body of {} over {} bytes (status={}); not kept", log_url, options.max_body_bytes,
                     x.status);
    co_return std::unexpected(
        fmt::format("Failed to read response body: larger than the {} limit. URL: {}", size_text(options.max_body_bytes),
                    params.url));
  }
  std::string received;
  if (x.body_timed_out) {
    VANTREL_LOG_WARN(log(), "Timed out reading response body (status={}). Returning empty body.", x.status);
  } else if (outcome.code != CURLE_OK) {
    VANTREL_LOG_DEBUG(log(), "Response body of {} failed in the client: {}", log_url, outcome.detail);
    const std::string failure = outcome.code == CURLE_OPERATION_TIMEDOUT
                                    ? "the body did not arrive within " + duration_text(request.total_timeout)
                                    : outcome.failure;
    VANTREL_LOG_WARN(log(), "Failed to decode response body (status={}): {}. Returning empty body.", x.status,
                     failure);
  } else {
    received = std::move(x.body);
  }
  fill_body(response, std::move(received));
  VANTREL_LOG_INFO(log(), "Request completed: status={}, time={}ms, size={}, is_binary={}", response.status,
                   static_cast<std::uint64_t>(response.time), static_cast<std::uint64_t>(response.size),
                   response.is_binary);
  co_return response;
}

}  // namespace vantrel::app::api::http_client
