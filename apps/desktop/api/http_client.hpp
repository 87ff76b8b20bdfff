// The records of the request sender: the request the interface composes and
// the response it shows, as they cross the command boundary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "api/type_docs.hpp"
#include "utils/json/float_codec.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::http_client {

namespace json = utils::json;

struct SendRequestParams {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  // An http:// or socks5:// URL, possibly with a user name and password.
  std::optional<std::string> proxy;
  friend bool operator==(const SendRequestParams&, const SendRequestParams&) = default;
};
constexpr auto describe(json::Tag<SendRequestParams>) {
  using P = SendRequestParams;
  return json::record<P>("SendRequestParams", json::required("url", &P::url), json::required("method", &P::method),
                         json::required("headers", &P::headers), json::optional("body", &P::body),
                         json::optional("proxy", &P::proxy));
}

struct SendRequestResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::map<std::string, std::string> headers;  // one value per name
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

}  // namespace vantrel::app::api::http_client

namespace vantrel::app::api {

template <>
struct TypeDocs<http_client::SendRequestParams> {
  static constexpr std::string_view text = "HTTP request parameters";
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
