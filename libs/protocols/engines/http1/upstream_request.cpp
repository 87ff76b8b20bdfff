// Preparing a client's request for the destination, the WebSocket handshake
// tests, the framing of responses written whole, and the header removers.
#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <utility>

#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "protocols/exchange/destination.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::eq_ignore_ascii_case;

template <class Pred>
void remove_if_name(HeaderMap& headers, Pred pred) {
  headers.erase_if([&](const auto& entry) { return pred(std::string_view(entry.first)); });
}

void remove_named(HeaderMap& headers, std::string_view name) {
  remove_if_name(headers, [name](std::string_view n) { return eq_ignore_ascii_case(n, name); });
}

const std::string* first_named(const HeaderMap& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (eq_ignore_ascii_case(k, name)) return &v;
  }
  return nullptr;
}

// Calls `f` with each comma-separated piece of `value`, trimmed; stops when it
// returns true and says so.
template <class F>
bool any_list_item(std::string_view value, F f) {
  while (true) {
    const auto comma = value.find(',');
    const auto item = utils::trim(value.substr(0, comma));
    if (!item.empty() && f(item)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool connection_lists_upgrade(const HeaderMap& headers) {
  const std::string* connection = first_named(headers, "connection");
  if (connection == nullptr) return false;
  return any_list_item(*connection, [](std::string_view item) { return eq_ignore_ascii_case(item, "upgrade"); });
}

bool upgrade_is_websocket(const HeaderMap& headers) {
  const std::string* upgrade = first_named(headers, "upgrade");
  return upgrade != nullptr && eq_ignore_ascii_case(*upgrade, "websocket");
}

// The first Host entry gets the value and every other spelling goes; none: one is added.
void set_host(HeaderMap& headers, std::string_view authority) {
  auto first = headers.begin();
  while (first != headers.end() && !eq_ignore_ascii_case(first->first, "host")) ++first;
  if (first == headers.end()) {
    headers.emplace_back("Host", std::string(authority));
    return;
  }
  headers.assign(first, std::string(authority));
  const std::string* kept = &first->second;
  headers.erase_if([kept](const auto& entry) { return &entry.second != kept && eq_ignore_ascii_case(entry.first, "host"); });
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [name](std::string_view n) { return eq_ignore_ascii_case(name, n); });
}

}  // namespace

std::string split_absolute_url(std::string_view target) {
  if (!target.starts_with("http://") && !target.starts_with("https://")) return std::string(target);
  const auto url = utils::Url::parse(target);
  if (!url) return std::string(target);
  const auto path = url->pathname();
  const auto query = url->query();
  std::string out;
  out.reserve(path.size() + (query ? query->size() + 1 : 0) + 1);
  if (path.empty()) {
    out.push_back('/');
  } else {
    out.append(path);
  }
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  return out;
}

bool is_h2_websocket_request(std::string_view method, const HeaderMap& headers) {
  bool handshake = false;
  bool protocol = false;
  for (const auto& [name, value] : headers.raw_fields()) {
    if (utils::eq_ignore_ascii_case(name, "sec-websocket-version") ||
        utils::eq_ignore_ascii_case(name, "sec-websocket-key") ||
        utils::eq_ignore_ascii_case(name, "sec-websocket-protocol") ||
        (utils::eq_ignore_ascii_case(name, "upgrade") && utils::eq_ignore_ascii_case(value, "websocket"))) {
      handshake = true;
    } else if ((utils::eq_ignore_ascii_case(name, "protocol") || utils::eq_ignore_ascii_case(name, ":protocol")) &&
               utils::eq_ignore_ascii_case(value, "websocket")) {
      protocol = true;
    }
  }
  return handshake || (protocol && utils::eq_ignore_ascii_case(method, "CONNECT"));
}

bool is_websocket_upgrade_request(const Http1Request& request) {
  return connection_lists_upgrade(request.headers) && upgrade_is_websocket(request.headers);
}

bool is_websocket_upgrade_response(const Http1Response& response) {
  return response.status_code == 101 && upgrade_is_websocket(response.headers);
}

void prepare_request_for_upstream(Http1Request& request) {
  HeaderMap& headers = request.headers;

  // The framing the head reader decided, which is how the body is relayed: the
  // fields sent on must describe exactly that. A body set since (by a rule) is
  // sent with its own length.
  const bool chunked = !request.body && request.framing.is_chunked();

  // The absolute form names the destination, and the Host sent is its
  // authority, whatever Host the client added. The path goes on as the client
  // wrote it: re-writing it (dot segments, escapes) could let it name another
  // resource than the one the rules saw.
  if (const std::string_view authority = exchange::absolute_target_authority(request.target); !authority.empty()) {
    set_host(headers, authority);
    request.target = exchange::origin_form_target(request.target);
  }
  if (request.target.empty()) request.target.push_back('/');

  // Decided before anything is removed: none of the removals below can change
  // the fields these tests read, except by the Connection list, which the
  // combined pass accounts for.
  const bool websocket = is_websocket_upgrade_request(request);
  const std::string* te = first_named(headers, "te");
  const bool keep_te = te != nullptr && eq_ignore_ascii_case(*te, "trailers");

  // A view of the Connection value: the removal pass tests every entry before
  // any entry moves, so it stays valid for the whole pass.
  const std::string* connection = websocket ? nullptr : first_named(headers, "connection");
  const std::string_view listed = connection != nullptr ? std::string_view(*connection) : std::string_view();

  remove_if_name(headers, [&](std::string_view name) {
    if (is_one_of(name, {"proxy-connection", "proxy-authenticate", "proxy-authorization"})) return true;
    const bool content_length = eq_ignore_ascii_case(name, "content-length");
    const bool transfer_encoding = eq_ignore_ascii_case(name, "transfer-encoding");
    // A body framed both ways goes on chunked only, so the destination cannot
    // read it by a length the client chose separately (request smuggling).
    if (content_length && chunked) return true;
    if (transfer_encoding && !chunked) return true;
    if (!websocket) {
      if (is_one_of(name, {"keep-alive", "upgrade", "trailer"})) return true;
      // The framing fields are not the client's to strip through Connection:
      // the body still follows in the framing they describe.
      if (!content_length && !transfer_encoding &&
          any_list_item(listed, [name](std::string_view item) { return eq_ignore_ascii_case(item, name); })) {
        return true;
      }
    }
    return eq_ignore_ascii_case(name, "te") && !keep_te;
  });
}

void fix_response_framing_headers(Http1Response& response) {
  HeaderMap& headers = response.headers;
  if (!response.body) {
    if (first_named(headers, "transfer-encoding") == nullptr) return;
    const bool chunked = is_chunked(headers);
    remove_transfer_encoding_header(headers);
    // The length came beside a chunked coding that overrides it; it says
    // nothing reliable about the message.
    if (chunked) remove_content_length_header(headers);
    if (first_named(headers, "content-length") == nullptr) headers.emplace_back("Content-Length", "0");
    return;
  }
  remove_body_framing_headers(headers);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, response.body->size()).ptr;
  headers.emplace_back("Content-Length", std::string(digits, end));
}

void remove_proxy_connection_header(HeaderMap& headers) { remove_named(headers, "proxy-connection"); }
void remove_proxy_authenticate_header(HeaderMap& headers) { remove_named(headers, "proxy-authenticate"); }
void remove_proxy_authorization_header(HeaderMap& headers) { remove_named(headers, "proxy-authorization"); }
void remove_keep_alive_header(HeaderMap& headers) { remove_named(headers, "keep-alive"); }
void remove_upgrade_header(HeaderMap& headers) { remove_named(headers, "upgrade"); }
void remove_trailer_header(HeaderMap& headers) { remove_named(headers, "trailer"); }
void remove_te_header(HeaderMap& headers) { remove_named(headers, "te"); }
void remove_transfer_encoding_header(HeaderMap& headers) { remove_named(headers, "transfer-encoding"); }
void remove_content_length_header(HeaderMap& headers) { remove_named(headers, "content-length"); }

void remove_body_framing_headers(HeaderMap& headers) {
  remove_if_name(headers, [](std::string_view n) {
    return eq_ignore_ascii_case(n, "transfer-encoding") || eq_ignore_ascii_case(n, "content-length");
  });
}

void remove_listed_headers(HeaderMap& headers, std::span<const std::string_view> names) {
  if (names.empty()) return;
  remove_if_name(headers, [names](std::string_view n) {
    return std::any_of(names.begin(), names.end(), [n](std::string_view l) { return eq_ignore_ascii_case(n, l); });
  });
}

void remove_listed_headers(HeaderMap& headers, std::span<const std::string> names) {
  if (names.empty()) return;
  remove_if_name(headers, [names](std::string_view n) {
    return std::any_of(names.begin(), names.end(), [n](std::string_view l) { return eq_ignore_ascii_case(n, l); });
  });
}

void remove_header_lowercase(HeaderMap& headers, std::string_view lowercase_name) {
  remove_if_name(headers, [lowercase_name](std::string_view n) {
    return detail::name_lowercases_to(n, lowercase_name);
  });
}

}  // namespace vantrel::protocols::http1
