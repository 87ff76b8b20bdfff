#include "shell/interface_server.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "api/commands.hpp"
#include "shell/content_policy.hpp"
#include "shell/embedded_files.hpp"
#include "shell/gathering_stream.hpp"
#include "shell/icon_files.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_services.hpp"
#include "shell/window_events.hpp"
#include "platform/app_config.hpp"
#include "utils/admission.hpp"
#include "utils/json/parse.hpp"
#include "utils/log.hpp"
#include "utils/oneshot.hpp"
#include "utils/percent_encoding.hpp"
#include "utils/text.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = utils::json;
using tcp = asio::ip::tcp;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::interface_server");
  return logger;
}

constexpr std::size_t kHeaderLimit = 16 * 1024;
// What is read and dropped of a refused body before the close, so the
// client's unsent bytes do not turn the close into a reset that loses the
// answer; the rest is never read.
constexpr std::size_t kRefusedBodyDrain = 1024 * 1024;
constexpr auto kRefusedBodyDrainTime = std::chrono::seconds(1);
constexpr int kBindAttempts = 10;

constexpr std::string_view kIpcPrefix = "/ipc/";
constexpr std::string_view kSocketPath = "/ipc";

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bview(std::string_view s) { return {s.data(), s.size()}; }

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

}  // namespace

struct InterfaceServer::Shared {
  utils::Runtime* runtime = nullptr;
  CommandHandler handler;
  std::shared_ptr<const api::ManagedState> managed;
  InterfaceServerOptions options;
  std::string token;
  // What opens the icon files (shell/icon_files.hpp), and where they are.
  std::string icon_key;
  std::vector<std::filesystem::path> icon_folders;
  std::uint16_t port = 0;
  // The port asked for, when it was taken.
  std::uint16_t port_taken = 0;
  // The exact Host values and Origins the server answers to.
  std::array<std::string, 3> hosts;
  std::array<std::string, 3> origins;
  // Owned by their accept loops, which run on the acceptors' own thread: a
  // connection on another thread that outlives the server must not be the
  // one that destroys an acceptor.
  std::vector<std::weak_ptr<tcp::acceptor>> acceptors;
  bool ipv6 = false;

  std::atomic<bool> stopped{false};
  // The sockets of the open connections, so stop() can end them from any
  // thread: a shutdown wakes whatever the connection waits on, and the
  // connection closes its own socket.
  std::mutex open_mutex;
  std::unordered_map<std::uint64_t, int> open;
  std::uint64_t next_id = 0;
  // Whether the last connection accepted was refused for the limit; a burst
  // of refusals is logged once.
  bool refusing = false;
  // The connections that have not sent a whole request head yet, by age: at
  // the limit the oldest of them goes, not the newcomer.
  std::shared_ptr<utils::Admissions> admissions = utils::Admissions::make();

  // The listeners of named events, by page connection.
  WindowEvents window_events;
  // The plug-in calls no front needs to answer.
  std::unique_ptr<ShellServices> services;
};

namespace {

using Shared = InterfaceServer::Shared;

// Keeps a connection's socket known to stop() for the connection's life. It
// holds the shared state itself: a coroutine's parameters may go in any
// order (g++ 12 destroys them first to last), and the state must outlive it.
class OpenConnection {
 public:
  OpenConnection(std::shared_ptr<Shared> shared, int fd) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->open_mutex);
    id_ = shared_->next_id++;
    shared_->open.emplace(id_, fd);
    if (shared_->stopped) ::shutdown(fd, SHUT_RDWR);
  }
  ~OpenConnection() {
    std::lock_guard lock(shared_->open_mutex);
    shared_->open.erase(id_);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_ = 0;
};

bool same_secret(std::string_view given, std::string_view token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "Bearer <token>", the scheme in any case.
bool bearer_matches(std::string_view value, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size() || !ascii_iequals(value.substr(0, kScheme.size()), kScheme)) return false;
  return same_secret(value.substr(kScheme.size()), token);
}

template <class Fields>
std::size_t count_of(const Fields& fields, http::field name) {
  const auto range = fields.equal_range(name);
  return static_cast<std::size_t>(std::distance(range.first, range.second));
}

bool one_of(std::string_view value, const std::array<std::string, 3>& allowed) {
  for (const std::string& a : allowed) {
    if (value == a) return true;
  }
  return false;
}

Response text_response(http::status status, unsigned version, std::string_view content_type, std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, bview(content_type));
  res.set(http::field::cache_control, "no-store");
  res.set(bview("X-Content-Type-Options"), "nosniff");
  res.body() = std::move(body);
  return res;
}

// An error answer of the command layer: its text as a JSON string.
Response error_response(http::status status, unsigned version, std::string_view text) {
  std::string body;
  json::append_string(body, text);
  return text_response(status, version, "application/json", std::move(body));
}

struct Verdict {
  http::status status = http::status::ok;
  std::string_view reason;
  // Whether the request carried the right token (an upgrade may bring it in
  // its first message instead).
  bool authorized = false;
};

// The checks every request passes before anything else looks at it: the
// Host against rebinding, the Origin against other sites' pages, the token.
Verdict check_request(const Shared& shared, const http::request_header<>& head, bool upgrade) {
  if (count_of(head, http::field::host) != 1 || !one_of(view(head[http::field::host]), shared.hosts)) {
    return {http::status::forbidden, "Forbidden: unexpected Host"};
  }
  const http::verb method = head.method();
  if (method != http::verb::get && method != http::verb::post) {
    return {http::status::method_not_allowed, "Method not allowed"};
  }
  if (method == http::verb::post || upgrade) {
    // A browser always sends an Origin with these; a request without one
    // comes from a tool, which still needs the token.
    const std::size_t origins = count_of(head, http::field::origin);
    if (origins > 1 || (origins == 1 && !one_of(view(head[http::field::origin]), shared.origins))) {
      return {http::status::forbidden, "Forbidden: unexpected Origin"};
    }
  }
  // The interface's own files hold no data and a window loads them with a
  // plain GET, which cannot carry the token: the page takes it from its URL
  // fragment (never sent to a server) and sends it with every call.
  if (method == http::verb::get && !upgrade) return {http::status::ok, {}, false};
  const std::size_t authorizations = count_of(head, http::field::authorization);
  if (authorizations == 0 && upgrade) return {http::status::ok, {}, false};
  if (authorizations != 1 || !bearer_matches(view(head[http::field::authorization]), shared.token)) {
    return {http::status::unauthorized, "Unauthorized: missing or wrong token"};
  }
  return {http::status::ok, {}, true};
}

Response refusal(const Verdict& verdict, unsigned version) {
  Response res = text_response(verdict.status, version, "text/plain; charset=utf-8", std::string(verdict.reason));
  if (verdict.status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer");
  return res;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// ---- Interface files ------------------------------------------------------------

// A built asset named by its content's hash: the same name never holds other
// bytes, so a window may keep it across starts.
constexpr std::string_view kKeptAsset = "max-age=31536000, immutable";

// A weight of nothing: "0", "0." or "0." and zeros.
bool zero_weight(std::string_view q) {
  if (!q.starts_with('0')) return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  return q.front() == '.' && q.find_first_not_of('0', 1) == std::string_view::npos;
}

// The next item of a list split at `mark`, taken off its front.
std::string_view next_item(std::string_view& list, char mark) {
  const std::size_t at = list.find(mark);
  const std::string_view item = list.substr(0, at);
  list = at == std::string_view::npos ? std::string_view() : list.substr(at + 1);
  return item;
}

// Whether the request's Accept-Encoding fields name "br" with a weight, or
// "*" with one while "br" is not named.
bool takes_brotli(const http::request_header<>& head) {
  std::optional<bool> named;
  bool any = false;
  const auto [from, to] = head.equal_range(http::field::accept_encoding);
  for (auto field = from; field != to; ++field) {
    for (std::string_view list = view(field->value()); !list.empty();) {
      std::string_view params = next_item(list, ',');
      const std::string_view coding = utils::trim(next_item(params, ';'));
      bool weighted = true;
      while (!params.empty()) {
        const std::string_view param = utils::trim(next_item(params, ';'));
        if (param.size() >= 2 && utils::ascii_to_lower(param[0]) == 'q' && param[1] == '=') {
          weighted = !zero_weight(utils::trim(param.substr(2)));
        }
      }
      if (utils::eq_ignore_ascii_case(coding, "br")) {
        named = named.value_or(false) || weighted;
      } else if (coding == "*") {
        any = any || weighted;
      }
    }
  }
  return named.value_or(any);
}

// A GET of any path but the command endpoint's is a file of the interface. A
// client that takes brotli gets a built file as it is stored; else the file
// is expanded when asked for. Either is done on the blocking pool: expanding
// the largest takes milliseconds, and a file's stream is checked once.
utils::Awaitable<Response> file_response(const Shared& shared, const Request& req) {
  std::string path(path_of(view(req.target())));
  if (takes_brotli(req)) {
    auto look = [&path] { return stored_interface_file(embedded_files(), path); };
    auto stored = co_await utils::spawn_blocking(shared.runtime->blocking_pool().get_executor(), std::move(look));
    if (stored) {
      Response res = text_response(http::status::ok, req.version(), stored->media_type, std::string(stored->stream));
      res.set(http::field::content_encoding, "br");
      res.set(http::field::vary, "Accept-Encoding");
      if (is_content_addressed(stored->path)) res.set(http::field::cache_control, kKeptAsset);
      co_return res;
    }
  }
  auto resolve = [path = std::move(path)] { return resolve_interface_file(embedded_files(), path); };
  auto served = co_await utils::spawn_blocking(shared.runtime->blocking_pool().get_executor(), std::move(resolve));
  if (!served) {
    const bool missing = served.error().kind() == utils::ProxyError::Kind::Other;
    co_return text_response(missing ? http::status::not_found : http::status::internal_server_error, req.version(),
                            "text/plain; charset=utf-8", served.error().text());
  }
  Response res = text_response(http::status::ok, req.version(), served->media_type, std::move(served->body));
  res.set(http::field::vary, "Accept-Encoding");
  if (!served->policy.empty()) res.set(bview("Content-Security-Policy"), served->policy);
  // By the file that answered, not the path asked for.
  if (is_content_addressed(served->path)) res.set(http::field::cache_control, kKeptAsset);
  co_return res;
}

// ---- Icon files -----------------------------------------------------------------

// The one value of `name` in the query, percent-decoded; none when it is
// missing or repeated.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  std::optional<std::string> found;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = part.find('=');
    if (part.substr(0, eq) != name) continue;
    if (found) return std::nullopt;
    found = utils::percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
  }
  return found;
}

// An icon of the caches for an <img> of the page: the key, then the file;
// every refusal says the same whatever the file is.
utils::Awaitable<Response> icon_file_response(const Shared& shared, const Request& req) {
  const std::string_view target = view(req.target());
  const auto key = query_value(target, "key");
  if (!key || !same_secret(*key, shared.icon_key)) {
    co_return text_response(http::status::forbidden, req.version(), "text/plain; charset=utf-8",
                            "Forbidden: missing or wrong icon key");
  }
  auto path = query_value(target, "path");
  std::optional<IconFile> file;
  if (path) {
    auto read = [&folders = shared.icon_folders, path = std::move(*path)] { return read_icon_file(folders, path); };
    file = co_await utils::spawn_blocking(shared.runtime->blocking_pool().get_executor(), std::move(read));
  }
  if (!file) co_return text_response(http::status::not_found, req.version(), "text/plain; charset=utf-8", "Not found");
  Response res = text_response(http::status::ok, req.version(), file->media_type, std::move(file->body));
  // The table and the side list show one icon in many rows, and rows come
  // and go as they scroll.
  res.set(http::field::cache_control, "private, max-age=300");
  res.set(bview("Cross-Origin-Resource-Policy"), "same-origin");
  res.set(bview("Content-Security-Policy"), "default-src 'none'");
  co_return res;
}

// ---- Command permissions --------------------------------------------------------

// The window a call comes from: the page names it in this header (over the
// WebSocket, in the header of the upgrade or in its first message); a page
// that names none is the main window.
constexpr std::string_view kWindowHeader = "X-Vantrel-Window";
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kInvalidWindow = "Invalid window label";

// The label the request names, "main" when it names none, or nothing when
// what it names cannot be a window's label.
std::optional<std::string> window_of(const http::request_header<>& head) {
  const std::size_t named = head.count(bview(kWindowHeader));
  if (named == 0) return std::string(kMainWindow);
  if (named > 1) return std::nullopt;
  const std::string_view label = view(head[bview(kWindowHeader)]);
  if (!is_window_label(label)) return std::nullopt;
  return std::string(label);
}

// Whether `window` may call `command`, checked before the command runs:
// nothing else happens for a refused call. Every page the server answers
// is the program's own interface (another site's page is refused by its
// Origin), so calls are local.
std::expected<void, std::string> permit_call(std::string_view command, std::string_view window) {
  auto granted = authorize_command(command_policy(), command, CallSite{window, window, true});
  if (!granted) return std::unexpected(std::move(granted.error()));
  return {};
}

// The call's arguments from a POST body: raw bytes when the client says so,
// else JSON (an empty body is no arguments at all).
std::expected<api::Payload, std::string> payload_of(const Request& req) {
  if (view(req[http::field::content_type]).starts_with("application/octet-stream")) {
    const std::string& body = req.body();
    return api::Payload(api::BytesPayload(body.begin(), body.end()));
  }
  if (req.body().empty()) return api::Payload(json::Value());
  // A repeated key is refused rather than one of its values picked.
  auto parsed = json::parse_unique(req.body());
  if (!parsed) return std::unexpected("Invalid JSON arguments: " + parsed.error());
  return api::Payload(std::move(*parsed));
}

constexpr std::string_view kPluginPrefix = "plugin:";

// The page a plug-in call comes from: its connection's membership of the
// named events and its window's label; neither for a POST.
struct PluginCaller {
  std::optional<WindowEvents::MemberId> member;
  std::string_view window_label;
};

// Every call of a shell plug-in ("plugin:<name>|<command>"), over the socket
// or a POST, is answered here, never by the command table: the named events
// at once (the answer comes back), else the front, else the shell's
// services, through `responder`. False when none of them knows the name.
bool call_plugin(Shared& shared, std::string_view name, const json::Value& args, const PluginCaller& caller,
                 std::optional<api::Answer>& at_once, api::Responder& responder) {
  at_once = shared.window_events.call(name, args, caller.member);
  if (at_once) return true;
  if (shared.options.plugins && shared.options.plugins(name, args, caller.window_label, responder)) return true;
  return shared.services->call(name, args, responder);
}

utils::Awaitable<Response> call_command(std::shared_ptr<Shared> shared, const Request& req, std::string name,
                                        asio::any_io_executor executor) {
  const auto window = window_of(req);
  if (!window) co_return error_response(http::status::bad_request, req.version(), kInvalidWindow);
  if (auto permitted = permit_call(name, *window); !permitted) {
    co_return error_response(http::status::forbidden, req.version(), permitted.error());
  }
  auto payload = payload_of(req);
  if (!payload) co_return error_response(http::status::bad_request, req.version(), payload.error());
  auto [tx, rx] = utils::oneshot::channel<api::Answer>();
  api::Responder responder = [tx = std::move(tx)](api::Answer answer) mutable { (void)tx.send(std::move(answer)); };
  if (std::string_view(name).starts_with(kPluginPrefix)) {
    const auto* args = std::get_if<json::Value>(&*payload);
    const json::Value none;
    std::optional<api::Answer> answer;
    if (!call_plugin(*shared, name, args != nullptr ? *args : none, PluginCaller{std::nullopt, *window}, answer,
                     responder)) {
      co_return error_response(http::status::not_found, req.version(), api::command_not_found_text(name));
    }
    if (answer) {
      if (!answer->ok) co_return error_response(http::status::bad_request, req.version(), answer->text);
      co_return text_response(http::status::ok, req.version(), "application/json", std::move(answer->text));
    }
  } else {
    api::CommandCall call{name, std::move(*payload), api::Caller{shared->managed, std::move(executor)},
                          std::move(responder)};
    if (!shared->handler(std::move(call))) {
      co_return error_response(http::status::not_found, req.version(), api::command_not_found_text(name));
    }
  }
  auto answer = co_await rx.recv();
  if (!answer) {
    co_return error_response(http::status::internal_server_error, req.version(), "Command ended without an answer");
  }
  if (!answer->ok) co_return error_response(http::status::bad_request, req.version(), answer->text);
  co_return text_response(http::status::ok, req.version(), "application/json", std::move(*answer).json_text());
}

// Commands run on the connection's own thread: an answer then needs no wake-up
// of another thread, which costs more than a trivial command itself.
utils::Awaitable<Response> route(std::shared_ptr<Shared> shared, const Request& req, asio::any_io_executor executor) {
  const std::string_view path = path_of(view(req.target()));
  if (req.method() == http::verb::post && path.starts_with(kIpcPrefix)) {
    co_return co_await call_command(std::move(shared), req, utils::percent_decode(path.substr(kIpcPrefix.size())),
                                    std::move(executor));
  }
  if (req.method() == http::verb::get && path == kIconFileRoute) co_return co_await icon_file_response(*shared, req);
  if (req.method() == http::verb::get && path != kSocketPath && !path.starts_with(kIpcPrefix)) {
    co_return co_await file_response(*shared, req);
  }
  co_return text_response(http::status::not_found, req.version(), "text/plain; charset=utf-8", "Not found");
}

// ---- WebSocket ---------------------------------------------------------------

// One upgraded connection. Answers come from command tasks on any thread;
// they are handed to the connection's strand and written one at a time.
// Calls of one WebSocket that may wait for their answers at once, counting
// answers not yet written: past it the socket is not read until one is
// written, so a client that sends faster than its commands end, or that does
// not read its answers, holds itself back instead of piling them up here.
constexpr std::size_t kMaxCallsInFlight = 1024;
// Pushes of one WebSocket queued and not yet written. A push past it waits
// for room, so a page that reads slower than its subscriptions publish makes
// them fall behind (their own backlogs fill and then lose the oldest items)
// instead of growing this queue.
constexpr std::size_t kMaxQueuedPushes = 4096;
// Messages queued together leave in one send of at most about this many bytes.
constexpr std::size_t kGatheredSendBytes = 256 * 1024;

// A message for the page: a call's answer as it stands, or a push, written as
// {"channel":N,"message":<body>} around the body.
struct Outgoing {
  std::string text;
  std::optional<std::uint32_t> channel;
  // An answer sent as a binary frame: the call's id (four bytes, little
  // endian), then the bytes of the list the command answered.
  bool binary = false;
};

// Answers of at least this size that are lists of byte values (a body, a
// decoded body) go to a page that asked for it as binary frames: a third of
// the size, and nothing for the page to parse.
constexpr std::size_t kBinaryAnswerMinText = 64 * 1024;

// The bytes of a compact JSON list of integers 0-255 ("[1,2,255]"), or none
// when the text is anything else.
std::optional<std::string> byte_list_bytes(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::string out;
  out.reserve(text.size() / 3 + 1);
  std::size_t i = 1;
  const std::size_t end = text.size() - 1;
  if (i == end) return out;
  for (;;) {
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    out.push_back(static_cast<char>(value));
    if (i == end) return out;
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
}

class SocketSession final : public std::enable_shared_from_this<SocketSession>, public api::PushTarget {
 public:
  explicit SocketSession(beast::tcp_stream stream)
      : ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        room_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        push_room_(ws_.get_executor(), asio::steady_timer::time_point::max()) {}

  websocket::stream<GatheringStream>& ws() { return ws_; }
  // The window of the page on the other end.
  const std::string& window() const { return window_; }
  void set_window(std::string label) { window_ = std::move(label); }

  // The page's membership of the named events, once it is authorized.
  std::optional<WindowEvents::MemberId> member;

  // Whether the page asked for answers of byte lists as binary frames.
  bool binary_answers() const { return binary_answers_; }
  void set_binary_answers(bool on) { binary_answers_ = on; }

  // On the strand.
  void send(std::string text) { enqueue(Outgoing{std::move(text), std::nullopt}); }
  void send(Outgoing message) { enqueue(std::move(message)); }
  void close() {
    closed_ = true;
    queue_.clear();
    queued_pushes_ = 0;
    queued_answers_ = 0;
    room_.cancel();
    push_room_.cancel();
  }

  // On the strand. A call went to its command: its answer comes through answered().
  void dispatched() { ++in_flight_; }
  void answered(std::string text) { answered(Outgoing{std::move(text), std::nullopt}); }
  void answered(Outgoing message) {
    if (in_flight_ > 0) --in_flight_;
    room_.cancel();
    send(std::move(message));
  }
  // Until fewer than kMaxCallsInFlight calls wait for their answers or for
  // those to be written, or the session closed.
  utils::Awaitable<void> room_for_a_call() {
    while (in_flight_ + queued_answers_ >= kMaxCallsInFlight && !closed_) {
      auto [ec] = co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  // From any thread: the answer goes to the strand, and nowhere once the
  // session is gone.
  static void deliver(const std::weak_ptr<SocketSession>& weak, const asio::any_io_executor& strand,
                      Outgoing message) {
    asio::post(strand, [weak, message = std::move(message)]() mutable {
      if (auto session = weak.lock()) session->answered(std::move(message));
    });
  }

  // ---- api::PushTarget ----
  asio::any_io_executor push_executor() const override { return executor_; }

  // On the strand. Several subscriptions may wait here at once: the timer's
  // expiry stays at the far end, so a new wait never cancels another's, and
  // cancel() wakes them all to look again.
  utils::Awaitable<std::expected<void, std::string>> push(std::uint32_t channel, std::string body) override {
    const std::shared_ptr<SocketSession> self = shared_from_this();
    while (!closed_ && queued_pushes_ >= kMaxQueuedPushes) {
      auto [ec] = co_await push_room_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    if (closed_) co_return std::unexpected(std::string(api::kPageGoneText));
    ++queued_pushes_;
    enqueue(Outgoing{std::move(body), channel});
    co_return std::expected<void, std::string>{};
  }

  void post_push(std::uint32_t channel, std::string body) override {
    asio::post(executor_, [weak = weak_from_this(), channel, body = std::move(body)]() mutable {
      const std::shared_ptr<SocketSession> self = weak.lock();
      if (!self || self->closed_ || self->queued_pushes_ >= kMaxQueuedPushes) return;
      ++self->queued_pushes_;
      self->enqueue(Outgoing{std::move(body), channel});
    });
  }

 private:
  void enqueue(Outgoing message) {
    if (closed_) return;
    if (!message.channel) ++queued_answers_;
    queue_.push_back(std::move(message));
    if (writing_) return;
    writing_ = true;
    utils::spawn(ws_.get_executor(), write_queued(shared_from_this()));
  }

  // Writes the queue in batches: whole frames of what is queued go into one
  // send of up to kGatheredSendBytes, without a trip through the runtime per
  // message, and the next batch waits for that send. Nothing is written once
  // the WebSocket has begun to close.
  static utils::Awaitable<void> write_queued(std::shared_ptr<SocketSession> self) {
    std::array<char, 48> head{};
    GatheringStream& out = self->ws_.next_layer();
    while (!self->queue_.empty() && !self->closed_) {
      out.hold();
      while (!self->queue_.empty() && !self->closed_ && self->ws_.is_open() &&
             out.gathered_bytes() < kGatheredSendBytes) {
        const Outgoing message = std::move(self->queue_.front());
        self->queue_.pop_front();
        if (message.channel) {
          if (self->queued_pushes_-- == kMaxQueuedPushes) self->push_room_.cancel();
          const auto end = fmt::format_to_n(head.data(), head.size(), R"({{"channel":{},"message":)", *message.channel);
          out.gather_text_frame({std::string_view(head.data(), end.size), message.text, "}"});
        } else {
          if (self->queued_answers_ > 0 && self->queued_answers_-- + self->in_flight_ == kMaxCallsInFlight) {
            self->room_.cancel();
          }
          if (message.binary) {
            out.gather_binary_frame({message.text});
          } else {
            out.gather_text_frame({message.text});
          }
        }
      }
      auto [ec] = co_await out.async_release(asio::as_tuple(asio::use_awaitable));
      if (ec || !self->ws_.is_open()) {
        self->close();
        break;
      }
    }
    self->writing_ = false;
  }

  websocket::stream<GatheringStream> ws_;
  std::string window_{kMainWindow};
  const asio::any_io_executor executor_;  // the connection's strand
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool binary_answers_ = false;
  std::size_t in_flight_ = 0;
  std::size_t queued_answers_ = 0;
  std::size_t queued_pushes_ = 0;
  asio::steady_timer room_;       // woken when a call is answered
  asio::steady_timer push_room_;  // woken when a full push queue has room again
};

std::string socket_answer(const json::Value& id, api::Answer answer) {
  if (answer.bytes) answer.text = std::move(answer).json_text();
  std::string out;
  out.reserve(answer.text.size() + 32);
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.value(id);
  if (answer.ok) {
    w.key("ok");
    w.raw(answer.text);
  } else {
    w.key("err");
    w.string(answer.text);
  }
  w.end_object();
  return out;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &*it;
  }
  return nullptr;
}

// The message that carries an answer to the page: a binary frame when the
// page takes those, the id fits four bytes and the answer is a byte list (a
// body) or a long list of byte values as text; else the usual text.
Outgoing answer_message(const json::Value& id, api::Answer answer, bool binary) {
  if (binary && answer.ok && id.is_number_unsigned() && id.get<std::uint64_t>() <= 0xffffffffu) {
    std::optional<std::string> bytes = std::move(answer.bytes);
    answer.bytes.reset();
    if (!bytes && answer.text.size() >= kBinaryAnswerMinText) bytes = byte_list_bytes(answer.text);
    if (bytes) {
      const auto n = static_cast<std::uint32_t>(id.get<std::uint64_t>());
      std::string payload;
      payload.reserve(bytes->size() + 4);
      for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<char>((n >> shift) & 0xff));
      payload.append(*bytes);
      return Outgoing{std::move(payload), std::nullopt, true};
    }
  }
  return Outgoing{socket_answer(id, std::move(answer)), std::nullopt};
}

constexpr std::string_view kMessageShape = "Invalid message: expected an object with `id`, `cmd` and `args`";

void handle_message(Shared& shared, const std::shared_ptr<SocketSession>& session, std::string_view text) {
  auto parsed = json::parse_unique(text);
  if (!parsed) {
    session->send(socket_answer(json::Value(), api::Answer::failure("Invalid message: " + parsed.error())));
    return;
  }
  json::Value& message = *parsed;
  const json::Value* id_member = member(message, "id");
  json::Value id = id_member != nullptr ? *id_member : json::Value();
  const json::Value* cmd = member(message, "cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    session->send(socket_answer(id, api::Answer::failure(std::string(kMessageShape))));
    return;
  }
  std::string name = cmd->get<std::string>();
  json::Value args;
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (it.key() == "args") args = std::move(*it);
  }
  if (auto permitted = permit_call(name, session->window()); !permitted) {
    session->send(socket_answer(id, api::Answer::failure(std::move(permitted.error()))));
    return;
  }
  api::Responder responder = [weak = std::weak_ptr<SocketSession>(session), strand = session->ws().get_executor(), id,
                              binary = session->binary_answers()](api::Answer answer) {
    SocketSession::deliver(weak, strand, answer_message(id, std::move(answer), binary));
  };
  if (std::string_view(name).starts_with(kPluginPrefix)) {
    // Answered like a command, unless the named events answer at once.
    session->dispatched();
    std::optional<api::Answer> answer;
    if (!call_plugin(shared, name, args, PluginCaller{session->member, session->window()}, answer, responder)) {
      session->answered(socket_answer(id, api::Answer::failure(api::command_not_found_text(name))));
    } else if (answer) {
      session->answered(answer_message(id, std::move(*answer), session->binary_answers()));
    }
    return;
  }
  api::CommandCall call{name, std::move(args), api::Caller{shared.managed, session->ws().get_executor(), session},
                        std::move(responder)};
  session->dispatched();
  if (!shared.handler(std::move(call))) {
    session->answered(socket_answer(id, api::Answer::failure(api::command_not_found_text(name))));
  }
}

// The first message of a connection whose upgrade carried no token.
bool token_message_matches(const Shared& shared, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return false;
  const json::Value* token = member(*parsed, "token");
  return token != nullptr && token->is_string() && same_secret(token->get_ref<const std::string&>(), shared.token);
}

// Whether the first message asks for long byte lists as binary frames
// ("binary": true).
bool hello_wants_binary(std::string_view text) {
  auto parsed = json::parse(text);
  const json::Value* binary = parsed ? member(*parsed, "binary") : nullptr;
  return binary != nullptr && binary->is_boolean() && binary->get<bool>();
}

// The window the first message names in its "window" member, `current` when
// it names none, nothing when it names no possible label.
std::optional<std::string> hello_window(std::string_view text, const std::string& current) {
  auto parsed = json::parse(text);
  const json::Value* window = parsed ? member(*parsed, "window") : nullptr;
  if (window == nullptr) return current;
  if (!window->is_string() || !is_window_label(window->get_ref<const std::string&>())) return std::nullopt;
  return window->get<std::string>();
}

utils::Awaitable<void> answer_and_close(beast::tcp_stream& stream, Response res);

// Closes the session's socket unless the token was shown by then.
utils::Awaitable<void> await_token(std::shared_ptr<SocketSession> session, std::shared_ptr<bool> shown,
                                   std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (*shown) co_return;
  boost::system::error_code ignored;
  beast::get_lowest_layer(session->ws()).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

utils::Awaitable<void> serve_socket(std::shared_ptr<Shared> shared, beast::tcp_stream stream, Request req,
                                    bool authorized) {
  auto window = window_of(req);
  if (!window) {
    co_await answer_and_close(stream, error_response(http::status::bad_request, req.version(), kInvalidWindow));
    co_return;
  }
  stream.expires_never();
  auto session = std::make_shared<SocketSession>(std::move(stream));
  session->set_window(std::move(*window));
  auto& ws = session->ws();
  // A page may sit idle for hours: pings keep a live peer's connection, and
  // one that answers none is closed.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "vantrel"); }));
  ws.read_message_max(shared->options.body_limit);
  auto [accept_ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  ws.text(true);
  // A page joins the named events under its window once that is settled: at
  // the upgrade, or with the first message when that carries the token.
  if (authorized) session->member = shared->window_events.join(session->window(), session);
  auto shown = std::make_shared<bool>(authorized);
  if (!authorized) utils::spawn(session->ws().get_executor(), await_token(session, shown, shared->options.token_deadline));
  beast::flat_buffer buffer;
  for (;;) {
    co_await session->room_for_a_call();
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    const auto data = buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (!authorized) {
      if (!token_message_matches(*shared, text)) {
        auto [closed] = co_await ws.async_close(
            websocket::close_reason(websocket::close_code::policy_error, "Unauthorized: missing or wrong token"),
            asio::as_tuple(asio::use_awaitable));
        (void)closed;
        break;
      }
      auto named = hello_window(text, session->window());
      if (!named) {
        auto [closed] = co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, bview(kInvalidWindow)),
                                                asio::as_tuple(asio::use_awaitable));
        (void)closed;
        break;
      }
      session->set_window(std::move(*named));
      session->set_binary_answers(hello_wants_binary(text));
      session->member = shared->window_events.join(session->window(), session);
      authorized = true;
      *shown = true;
      continue;
    }
    handle_message(*shared, session, text);
  }
  if (session->member) shared->window_events.leave(*session->member);
  session->close();
}

// ---- HTTP ---------------------------------------------------------------------

template <class Message>
utils::Awaitable<bool> write_message(beast::tcp_stream& stream, Message& message) {
  auto [ec, n] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Answers and closes; what the client still sends is read and dropped up to a
// bound, so the close does not reset the connection before the answer is read.
utils::Awaitable<void> answer_and_close(beast::tcp_stream& stream, Response res) {
  res.keep_alive(false);
  res.prepare_payload();
  const bool written = co_await write_message(stream, res);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!written) co_return;
  stream.expires_after(kRefusedBodyDrainTime);
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < kRefusedBodyDrain) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

Response too_large(const Shared& shared, unsigned version) {
  return text_response(http::status::payload_too_large, version, "text/plain; charset=utf-8",
                       fmt::format("Payload too large: the limit is {} bytes", shared.options.body_limit));
}

// Tells the admissions before the socket closes, so that no later shutdown
// reaches a socket that reused its descriptor.
struct ClosingNotice {
  std::shared_ptr<utils::AdmissionTicket> ticket;
  ~ClosingNotice() { ticket->socket_closing(); }
};

// `open` counts the connection from its accept on.
utils::Awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket socket,
                                        [[maybe_unused]] std::unique_ptr<OpenConnection> open,
                                        std::shared_ptr<utils::AdmissionTicket> admission) {
  beast::tcp_stream stream(std::move(socket));
  const ClosingNotice notice{admission};
  beast::flat_buffer buffer;
  bool shown_token = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(shared->options.body_limit);
    if (shown_token) {
      stream.expires_after(shared->options.idle_limit);
    } else {
      stream.expires_after(shared->options.token_deadline);
    }
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::body_limit) {
      co_await answer_and_close(stream, too_large(*shared, 11));
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await answer_and_close(stream, text_response(http::status::request_header_fields_too_large, 11,
                                                      "text/plain; charset=utf-8", "Request head too large"));
      co_return;
    }
    if (ec) co_return;
    stream.expires_never();
    admission->engaged();

    const auto& head = parser.get();
    const bool upgrade = websocket::is_upgrade(head);
    const Verdict verdict = check_request(*shared, head, upgrade);
    shown_token = shown_token || verdict.authorized;
    if (verdict.status != http::status::ok) {
      Response res = refusal(verdict, head.version());
      // A body that was not read would be taken for the next request.
      if (!parser.is_done() || !head.keep_alive() || upgrade) {
        co_await answer_and_close(stream, std::move(res));
        co_return;
      }
      res.keep_alive(true);
      res.prepare_payload();
      const bool written = co_await write_message(stream, res);
      if (!written) co_return;
      continue;
    }
    if (upgrade) {
      if (path_of(view(head.target())) != kSocketPath) {
        co_await answer_and_close(stream, text_response(http::status::not_found, head.version(),
                                                        "text/plain; charset=utf-8", "Not found"));
        co_return;
      }
      co_await serve_socket(shared, std::move(stream), parser.release(), verdict.authorized);
      co_return;
    }
    if (const auto length = parser.content_length(); length && *length > shared->options.body_limit) {
      co_await answer_and_close(stream, too_large(*shared, head.version()));
      co_return;
    }
    if (!parser.is_done()) {
      if (ascii_iequals(view(head[http::field::expect]), "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, head.version()};
        const bool written = co_await write_message(stream, go_on);
        if (!written) co_return;
      }
      stream.expires_after(shared->options.idle_limit);
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)body_n;
      if (body_ec == http::error::body_limit) {
        co_await answer_and_close(stream, too_large(*shared, head.version()));
        co_return;
      }
      if (body_ec) co_return;
      stream.expires_never();
    }

    Request req = parser.release();
    Response res = co_await route(shared, req, stream.get_executor());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    const bool written = co_await write_message(stream, res);
    if (!written || !res.keep_alive()) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

utils::Awaitable<void> accept_loop(std::shared_ptr<Shared> shared, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    // Each connection on a strand of the side thread, away from the proxy's
    // connections: a page's calls, answers and live events do not wait in
    // line behind their traffic. Its reads, writes and answers are never run
    // at once.
    const asio::any_io_executor strand = asio::make_strand(shared->runtime->side_executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (shared->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait rather than spin.
      VANTREL_LOG_WARN(log(), "Interface server accept failed: {}", ec.message());
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)waited;
      continue;
    }
    boost::system::error_code ignored;
    bool full = false;
    bool first_refusal = false;
    {
      std::lock_guard lock(shared->open_mutex);
      full = shared->open.size() >= shared->options.max_connections && !shared->admissions->let_oldest_waiting_go();
      first_refusal = full && !shared->refusing;
      shared->refusing = full;
    }
    if (full) {
      if (first_refusal) {
        VANTREL_LOG_WARN(log(), "Interface server: {} connections open, refusing new ones until some close",
                         shared->options.max_connections);
      }
      socket.close(ignored);
      continue;
    }
    // Answers are small writes of their own: they go out at once.
    socket.set_option(tcp::no_delay(true), ignored);
    // Counted now, not once the connection first runs on its strand: a burst
    // of accepts would otherwise pass the cap before any of them is counted.
    auto open = std::make_unique<OpenConnection>(shared, socket.native_handle());
    auto admission = shared->admissions->enter(socket.native_handle());
    utils::spawn(strand, serve_connection(shared, std::move(socket), std::move(open), std::move(admission)));
  }
}

std::shared_ptr<tcp::acceptor> listen_on(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                         boost::system::error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return nullptr;
  // The port of the last run is taken again at once, with its closed
  // connections still waiting out their time; a listener on it still refuses.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return nullptr;
  if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (ec) return nullptr;
  acceptor->bind(endpoint, ec);
  if (ec) return nullptr;
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acceptor;
}

}  // namespace

utils::Result<std::string> make_interface_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return utils::fail(utils::ProxyError::internal("Failed to draw the interface token"));
  }
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

utils::Result<std::unique_ptr<InterfaceServer>> InterfaceServer::start(utils::Runtime& runtime, CommandHandler handler,
                                                                       std::shared_ptr<const api::ManagedState> managed,
                                                                       InterfaceServerOptions options) {
  auto token = options.token.empty() ? make_interface_token() : utils::Result<std::string>(options.token);
  if (!token) return utils::fail(std::move(token.error()));
  auto shared = std::make_shared<Shared>();
  shared->runtime = &runtime;
  shared->handler = std::move(handler);
  shared->managed = std::move(managed);
  shared->options = options;
  shared->token = std::move(*token);
  shared->icon_key = icon_file_key(shared->token);
  shared->icon_folders =
      options.icon_folders.empty() ? icon_cache_folders(platform::system_folders()) : options.icon_folders;
  StoreLocation store{options.store_folder, options.settings_document};
  if (store.folder.empty()) store.folder = app_data_folder().value_or(std::filesystem::path());
  if (store.settings_document.empty()) {
    store.settings_document = platform::global_app_config().resolve_paths().data_store_path;
  }
  shared->services = std::make_unique<ShellServices>(
      ShellServicesOptions{.store = std::move(store), .runtime = &runtime, .managed = shared->managed});

  const asio::any_io_executor executor = runtime.executor();
  boost::system::error_code ec;
  std::vector<std::shared_ptr<tcp::acceptor>> listening;
  // Port 0 asks the kernel for one; the port asked for is tried once.
  const auto bind_both = [&](std::uint16_t wanted) {
    auto v4 = listen_on(executor, tcp::endpoint(asio::ip::address_v4::loopback(), wanted), ec);
    if (!v4) return false;
    const std::uint16_t port = v4->local_endpoint().port();
    auto v6 = listen_on(executor, tcp::endpoint(asio::ip::address_v6::loopback(), port), ec);
    if (!v6 && ec == asio::error::address_in_use) return false;  // the port is taken on ::1
    shared->port = port;
    listening.push_back(std::move(v4));
    if (v6) {
      listening.push_back(std::move(v6));
      shared->ipv6 = true;
    } else {
      VANTREL_LOG_INFO(log(), "Interface server without ::1: {}", ec.message());
    }
    ec.clear();
    return true;
  };
  if (options.port != 0 && !bind_both(options.port)) {
    VANTREL_LOG_WARN(log(), "Interface port {} is taken ({}); another one is used", options.port, ec.message());
    shared->port_taken = options.port;
  }
  for (int attempt = 0; listening.empty() && attempt < kBindAttempts; ++attempt) {
    if (!bind_both(0) && listening.empty() && ec != asio::error::address_in_use) break;
  }
  if (listening.empty()) {
    return utils::fail(utils::ProxyError::io(fmt::format("Failed to listen for the interface: {}", ec.message())));
  }
  const std::string port_text = std::to_string(shared->port);
  shared->hosts = {"127.0.0.1:" + port_text, "localhost:" + port_text, "[::1]:" + port_text};
  for (std::size_t i = 0; i < shared->hosts.size(); ++i) shared->origins[i] = "http://" + shared->hosts[i];

  for (auto& acceptor : listening) {
    shared->acceptors.push_back(acceptor);
    utils::spawn(executor, accept_loop(shared, std::move(acceptor)));
  }
  VANTREL_LOG_INFO(log(), "Interface server listening on http://127.0.0.1:{}/", shared->port);
  return std::unique_ptr<InterfaceServer>(new InterfaceServer(std::move(shared)));
}

InterfaceServer::~InterfaceServer() { stop(); }

std::uint16_t InterfaceServer::port() const noexcept { return shared_->port; }
std::uint16_t InterfaceServer::port_taken() const noexcept { return shared_->port_taken; }
const std::string& InterfaceServer::token() const noexcept { return shared_->token; }
std::string InterfaceServer::url() const { return fmt::format("http://127.0.0.1:{}/", shared_->port); }

void InterfaceServer::emit(std::string_view event, std::string_view payload_json) {
  shared_->window_events.emit_all(event, payload_json);
}
bool InterfaceServer::listens_on_ipv6() const noexcept { return shared_->ipv6; }

void InterfaceServer::window_closed(std::string_view label) { shared_->window_events.forget_window(label); }

void InterfaceServer::stop() {
  if (shared_->stopped.exchange(true)) return;
  for (const auto& weak : shared_->acceptors) {
    auto acceptor = weak.lock();
    if (!acceptor) continue;
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  std::lock_guard lock(shared_->open_mutex);
  for (const auto& [id, fd] : shared_->open) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vantrel::app::shell
