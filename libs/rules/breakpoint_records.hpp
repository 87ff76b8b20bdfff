// The snapshots of a message held at a breakpoint, and the redirect hop it was
// held on. The rule outcome carries them from the request stage to the
// response stage; the breakpoint events show them to the user interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "utils/json/record.hpp"

namespace vantrel::rules {

struct HeaderEntry {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderEntry&, const HeaderEntry&) = default;
};
constexpr auto describe(utils::json::Tag<HeaderEntry>) {
  namespace json = utils::json;
  return json::record<HeaderEntry>("HeaderEntry", json::required("name", &HeaderEntry::name),
                                   json::required("value", &HeaderEntry::value));
}

enum class BodyPreviewKind : std::uint8_t { Text, Binary, Empty, Unknown };
constexpr auto describe(utils::json::Tag<BodyPreviewKind>) {
  return utils::json::unit_enum<BodyPreviewKind>("BodyPreviewKind", "text", "binary", "empty", "unknown");
}

// How a held message's body is shown: its kind, size and media type, and the
// body as text or as Base64 of binary data.
struct BodyPreview {
  BodyPreviewKind body_kind = BodyPreviewKind::Unknown;
  std::optional<std::uint64_t> body_size;
  std::optional<std::string> content_type;
  std::optional<std::string> body_text;
  std::optional<std::string> body_base64;
  friend bool operator==(const BodyPreview&, const BodyPreview&) = default;
};
// The preview's keys, in their place in every snapshot that carries one.
constexpr auto body_preview_fields() {
  namespace json = utils::json;
  using P = BodyPreview;
  return std::tuple{json::required("body_kind", &P::body_kind), json::optional("body_size", &P::body_size),
                    json::optional("content_type", &P::content_type), json::optional("body_text", &P::body_text),
                    json::optional("body_base64", &P::body_base64)};
}

struct BreakpointRequestSnapshot : BodyPreview {
  std::string method;
  std::string url;
  std::vector<HeaderEntry> headers;
  // The body text offered for editing; the builders give it `body_text`.
  std::optional<std::string> body;
  friend bool operator==(const BreakpointRequestSnapshot&, const BreakpointRequestSnapshot&) = default;
};
constexpr auto describe(utils::json::Tag<BreakpointRequestSnapshot>) {
  namespace json = utils::json;
  using S = BreakpointRequestSnapshot;
  return std::apply(
      [](auto... preview) {
        return json::record<S>("BreakpointRequestSnapshot", json::required("method", &S::method),
                               json::required("url", &S::url), json::required("headers", &S::headers), preview...,
                               json::optional("body", &S::body));
      },
      body_preview_fields());
}

struct BreakpointResponseSnapshot : BodyPreview {
  std::uint16_t status_code = 0;
  std::optional<std::string> status_message;
  std::vector<HeaderEntry> headers;
  // The body text offered for editing; the builders give it `body_text`.
  std::optional<std::string> body;
  friend bool operator==(const BreakpointResponseSnapshot&, const BreakpointResponseSnapshot&) = default;
};
constexpr auto describe(utils::json::Tag<BreakpointResponseSnapshot>) {
  namespace json = utils::json;
  using S = BreakpointResponseSnapshot;
  return std::apply(
      [](auto... preview) {
        return json::record<S>("BreakpointResponseSnapshot", json::required("status_code", &S::status_code),
                               json::optional("status_message", &S::status_message),
                               json::required("headers", &S::headers), preview..., json::optional("body", &S::body));
      },
      body_preview_fields());
}

struct BreakpointRedirectContext {
  std::string source_url;
  std::string location;
  std::uint16_t status_code = 0;
  std::uint16_t hop_index = 0;
  friend bool operator==(const BreakpointRedirectContext&, const BreakpointRedirectContext&) = default;
};
constexpr auto describe(utils::json::Tag<BreakpointRedirectContext>) {
  namespace json = utils::json;
  using R = BreakpointRedirectContext;
  return json::record<R>("BreakpointRedirectContext", json::required("source_url", &R::source_url),
                         json::required("location", &R::location), json::required("status_code", &R::status_code),
                         json::required("hop_index", &R::hop_index));
}

}  // namespace vantrel::rules
