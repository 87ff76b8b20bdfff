#pragma once
// Preparing a client's request for the destination (origin-form target, no
// proxy or hop-by-hop fields, one framing only), the WebSocket handshake tests,
// the framing of a response written whole, and the header removers.
//
// Names tested for their meaning compare without regard to ASCII case, except
// where a function says it lower-cases by Unicode.
#include <span>
#include <string>
#include <string_view>

#include "protocols/engines/http1/parser.hpp"

namespace vantrel::protocols::http1 {

// Origin-form target as the client wrote it, no proxy or hop-by-hop fields (a WebSocket handshake keeps
// what it needs), chunked framing kept whole and then without Content-Length,
// TE kept only as "trailers".
void prepare_request_for_upstream(Http1Request& request);

// Path and query of an absolute "http://" or "https://" target as the URL
// parser serialises them; any other target, or one that does not parse, as is.
// What rules match on; what is sent is exchange::origin_form_target.
std::string split_absolute_url(std::string_view target);

bool is_websocket_upgrade_request(const Http1Request& request);
// A WebSocket handshake as a stream of an HTTP/2 client names one: a
// Sec-WebSocket-Version, -Key or -Protocol field, or "Upgrade: websocket"
// (that one token, any case); or a CONNECT whose protocol field says
// websocket. Names and values are compared ignoring ASCII case.
bool is_h2_websocket_request(std::string_view method, const HeaderMap& headers);
bool is_websocket_upgrade_response(const Http1Response& response);

// Makes Content-Length and Transfer-Encoding agree with a response written
// whole: a present body gets its exact length and no Transfer-Encoding.
void fix_response_framing_headers(Http1Response& response);

// Removers: every entry with the name goes, whatever its ASCII case.
void remove_proxy_connection_header(HeaderMap& headers);
void remove_proxy_authenticate_header(HeaderMap& headers);
void remove_proxy_authorization_header(HeaderMap& headers);
void remove_keep_alive_header(HeaderMap& headers);
void remove_upgrade_header(HeaderMap& headers);
void remove_trailer_header(HeaderMap& headers);
void remove_te_header(HeaderMap& headers);
void remove_transfer_encoding_header(HeaderMap& headers);
void remove_content_length_header(HeaderMap& headers);
// Transfer-Encoding and Content-Length.
void remove_body_framing_headers(HeaderMap& headers);
void remove_listed_headers(HeaderMap& headers, std::span<const std::string_view> names);
void remove_listed_headers(HeaderMap& headers, std::span<const std::string> names);
// Every entry whose name, lower-cased by Unicode, is `lowercase_name` byte for
// byte; callers pass the name lower-cased already.
void remove_header_lowercase(HeaderMap& headers, std::string_view lowercase_name);

}  // namespace vantrel::protocols::http1
