// The forward-rule model: a rule's request conditions, its response filter and
// its action pipeline, with every action and modify operation. These are the
// stored form of the rules (the configuration document's `forwardRules`) and
// the form the rule commands exchange; JSON keys are camelCase, enumeration
// texts lower or snake case. Writing writes every key in declaration order, an
// absent value as null; reading skips unknown keys.
//
// Unions derive from std::variant; each alternative lives in a namespace of its
// own and is also named inside the union (`RuleActionConfig::Forward`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rules/proxy.hpp"
#include "rules/speed_limits.hpp"
#include "utils/json/record.hpp"

namespace vantrel::rules {

// Header and query maps of the rule model. Ordered, so that a rule list renders
// to the same text every time it is written.
using StringMap = std::map<std::string, std::string>;

// ---- Modify operations -------------------------------------------------------

// One header to set, or one entry of a form body.
struct ModifyHeaderEntryConfig {
  std::string key;
  std::string value;
  friend bool operator==(const ModifyHeaderEntryConfig&, const ModifyHeaderEntryConfig&) = default;
};
constexpr auto describe(utils::json::Tag<ModifyHeaderEntryConfig>) {
  namespace json = utils::json;
  using E = ModifyHeaderEntryConfig;
  return json::record<E>("ModifyHeaderEntryConfig", json::required("key", &E::key), json::required("value", &E::value));
}

struct RenameHeaderEntryConfig {
  std::string old_key;
  std::string new_key;
  friend bool operator==(const RenameHeaderEntryConfig&, const RenameHeaderEntryConfig&) = default;
};
constexpr auto describe(utils::json::Tag<RenameHeaderEntryConfig>) {
  namespace json = utils::json;
  using E = RenameHeaderEntryConfig;
  return json::record<E>("RenameHeaderEntryConfig", json::required("oldKey", &E::old_key),
                         json::required("newKey", &E::new_key));
}

// How the user composed a replacement body; stored, never read when applying.
enum class ReplaceBodyTypeConfig : std::uint8_t { Json, Raw, XWwwFormUrlencoded };
constexpr auto describe(utils::json::Tag<ReplaceBodyTypeConfig>) {
  return utils::json::unit_enum<ReplaceBodyTypeConfig>("ReplaceBodyTypeConfig", "json", "raw",
                                                       "x-www-form-urlencoded");
}

namespace json_patch {
// Every node `path` selects becomes `value` (null included).
struct Set {
  std::string path;
  utils::json::Value value;
  friend bool operator==(const Set&, const Set&) = default;
};
constexpr auto describe(utils::json::Tag<Set>) {
  namespace json = utils::json;
  return json::record<Set>("Set", json::required("path", &Set::path), json::required("value", &Set::value));
}
struct Remove {
  std::string path;
  friend bool operator==(const Remove&, const Remove&) = default;
};
constexpr auto describe(utils::json::Tag<Remove>) {
  namespace json = utils::json;
  return json::record<Remove>("Remove", json::required("path", &Remove::path));
}
// Moves the top-level member `from` of an object body to the name `to`.
struct Rename {
  std::string from;
  std::string to;
  friend bool operator==(const Rename&, const Rename&) = default;
};
constexpr auto describe(utils::json::Tag<Rename>) {
  namespace json = utils::json;
  return json::record<Rename>("Rename", json::required("from", &Rename::from), json::required("to", &Rename::to));
}
}  // namespace json_patch

struct JsonPatchOperationConfig : std::variant<json_patch::Set, json_patch::Remove, json_patch::Rename> {
  using variant::variant;
  using Set = json_patch::Set;
  using Remove = json_patch::Remove;
  using Rename = json_patch::Rename;
};
constexpr auto describe(utils::json::Tag<JsonPatchOperationConfig>) {
  return utils::json::internal_union<JsonPatchOperationConfig>("JsonPatchOperationConfig", "op", "set", "remove",
                                                               "rename");
}

namespace request_op {
struct RewriteRequestTarget {
  std::optional<std::string> method;
  std::optional<std::string> url;
  friend bool operator==(const RewriteRequestTarget&, const RewriteRequestTarget&) = default;
};
constexpr auto describe(utils::json::Tag<RewriteRequestTarget>) {
  namespace json = utils::json;
  using O = RewriteRequestTarget;
  return json::record<O>("RewriteRequestTarget", json::optional("method", &O::method), json::optional("url", &O::url));
}
struct SetRequestHeaders {
  std::vector<ModifyHeaderEntryConfig> entries;
  friend bool operator==(const SetRequestHeaders&, const SetRequestHeaders&) = default;
};
constexpr auto describe(utils::json::Tag<SetRequestHeaders>) {
  namespace json = utils::json;
  return json::record<SetRequestHeaders>("SetRequestHeaders", json::required("entries", &SetRequestHeaders::entries));
}
struct RemoveRequestHeaders {
  std::vector<std::string> keys;
  friend bool operator==(const RemoveRequestHeaders&, const RemoveRequestHeaders&) = default;
};
constexpr auto describe(utils::json::Tag<RemoveRequestHeaders>) {
  namespace json = utils::json;
  return json::record<RemoveRequestHeaders>("RemoveRequestHeaders", json::required("keys", &RemoveRequestHeaders::keys));
}
struct RenameRequestHeaders {
  std::vector<RenameHeaderEntryConfig> entries;
  friend bool operator==(const RenameRequestHeaders&, const RenameRequestHeaders&) = default;
};
constexpr auto describe(utils::json::Tag<RenameRequestHeaders>) {
  namespace json = utils::json;
  return json::record<RenameRequestHeaders>("RenameRequestHeaders",
                                            json::required("entries", &RenameRequestHeaders::entries));
}
struct ReplaceRequestBody {
  ReplaceBodyTypeConfig body_type = ReplaceBodyTypeConfig::Json;
  std::string content;
  std::optional<std::vector<ModifyHeaderEntryConfig>> form_entries;
  std::optional<std::string> content_type;
  friend bool operator==(const ReplaceRequestBody&, const ReplaceRequestBody&) = default;
};
constexpr auto describe(utils::json::Tag<ReplaceRequestBody>) {
  namespace json = utils::json;
  using O = ReplaceRequestBody;
  return json::record<O>("ReplaceRequestBody", json::required("bodyType", &O::body_type),
                         json::required("content", &O::content), json::optional("formEntries", &O::form_entries),
                         json::optional("contentType", &O::content_type));
}
struct PatchJsonRequestBody {
  std::vector<JsonPatchOperationConfig> operations;
  friend bool operator==(const PatchJsonRequestBody&, const PatchJsonRequestBody&) = default;
};
constexpr auto describe(utils::json::Tag<PatchJsonRequestBody>) {
  namespace json = utils::json;
  return json::record<PatchJsonRequestBody>("PatchJsonRequestBody",
                                            json::required("operations", &PatchJsonRequestBody::operations));
}
struct TextReplaceRequestBody {
  std::string find;
  std::string replace;
  std::optional<bool> use_regex;
  // Absent counts as true where the operation is applied.
  std::optional<bool> replace_all;
  friend bool operator==(const TextReplaceRequestBody&, const TextReplaceRequestBody&) = default;
};
constexpr auto describe(utils::json::Tag<TextReplaceRequestBody>) {
  namespace json = utils::json;
  using O = TextReplaceRequestBody;
  return json::record<O>("TextReplaceRequestBody", json::required("find", &O::find),
                         json::required("replace", &O::replace), json::optional("useRegex", &O::use_regex),
                         json::optional("replaceAll", &O::replace_all));
}
}  // namespace request_op

struct ModifyRequestOperationConfig
    : std::variant<request_op::RewriteRequestTarget, request_op::SetRequestHeaders, request_op::RemoveRequestHeaders,
                   request_op::RenameRequestHeaders, request_op::ReplaceRequestBody, request_op::PatchJsonRequestBody,
                   request_op::TextReplaceRequestBody> {
  using variant::variant;
  using RewriteRequestTarget = request_op::RewriteRequestTarget;
  using SetRequestHeaders = request_op::SetRequestHeaders;
  using RemoveRequestHeaders = request_op::RemoveRequestHeaders;
  using RenameRequestHeaders = request_op::RenameRequestHeaders;
  using ReplaceRequestBody = request_op::ReplaceRequestBody;
  using PatchJsonRequestBody = request_op::PatchJsonRequestBody;
  using TextReplaceRequestBody = request_op::TextReplaceRequestBody;
};
constexpr auto describe(utils::json::Tag<ModifyRequestOperationConfig>) {
  return utils::json::internal_union<ModifyRequestOperationConfig>(
      "ModifyRequestOperationConfig", "type", "rewrite_request_target", "set_request_headers",
      "remove_request_headers", "rename_request_headers", "replace_request_body", "patch_json_request_body",
      "text_replace_request_body");
}

namespace response_op {
struct RewriteResponseStatus {
  std::optional<std::uint16_t> status_code;
  // The reason phrase, where the protocol has one.
  std::optional<std::string> status_message;
  friend bool operator==(const RewriteResponseStatus&, const RewriteResponseStatus&) = default;
};
constexpr auto describe(utils::json::Tag<RewriteResponseStatus>) {
  namespace json = utils::json;
  using O = RewriteResponseStatus;
  return json::record<O>("RewriteResponseStatus", json::optional("statusCode", &O::status_code),
                         json::optional("statusMessage", &O::status_message));
}
struct SetResponseHeaders {
  std::vector<ModifyHeaderEntryConfig> entries;
  friend bool operator==(const SetResponseHeaders&, const SetResponseHeaders&) = default;
};
constexpr auto describe(utils::json::Tag<SetResponseHeaders>) {
  namespace json = utils::json;
  return json::record<SetResponseHeaders>("SetResponseHeaders", json::required("entries", &SetResponseHeaders::entries));
}
struct RemoveResponseHeaders {
  std::vector<std::string> keys;
  friend bool operator==(const RemoveResponseHeaders&, const RemoveResponseHeaders&) = default;
};
constexpr auto describe(utils::json::Tag<RemoveResponseHeaders>) {
  namespace json = utils::json;
  return json::record<RemoveResponseHeaders>("RemoveResponseHeaders",
                                             json::required("keys", &RemoveResponseHeaders::keys));
}
struct RenameResponseHeaders {
  std::vector<RenameHeaderEntryConfig> entries;
  friend bool operator==(const RenameResponseHeaders&, const RenameResponseHeaders&) = default;
};
constexpr auto describe(utils::json::Tag<RenameResponseHeaders>) {
  namespace json = utils::json;
  return json::record<RenameResponseHeaders>("RenameResponseHeaders",
                                             json::required("entries", &RenameResponseHeaders::entries));
}
struct ReplaceResponseBody {
  ReplaceBodyTypeConfig body_type = ReplaceBodyTypeConfig::Json;
  std::string content;
  std::optional<std::vector<ModifyHeaderEntryConfig>> form_entries;
  std::optional<std::string> content_type;
  friend bool operator==(const ReplaceResponseBody&, const ReplaceResponseBody&) = default;
};
constexpr auto describe(utils::json::Tag<ReplaceResponseBody>) {
  namespace json = utils::json;
  using O = ReplaceResponseBody;
  return json::record<O>("ReplaceResponseBody", json::required("bodyType", &O::body_type),
                         json::required("content", &O::content), json::optional("formEntries", &O::form_entries),
                         json::optional("contentType", &O::content_type));
}
struct PatchJsonResponseBody {
  std::vector<JsonPatchOperationConfig> operations;
  friend bool operator==(const PatchJsonResponseBody&, const PatchJsonResponseBody&) = default;
};
constexpr auto describe(utils::json::Tag<PatchJsonResponseBody>) {
  namespace json = utils::json;
  return json::record<PatchJsonResponseBody>("PatchJsonResponseBody",
                                             json::required("operations", &PatchJsonResponseBody::operations));
}
struct TextReplaceResponseBody {
  std::string find;
  std::string replace;
  std::optional<bool> use_regex;
  // Absent counts as true where the operation is applied.
  std::optional<bool> replace_all;
  friend bool operator==(const TextReplaceResponseBody&, const TextReplaceResponseBody&) = default;
};
constexpr auto describe(utils::json::Tag<TextReplaceResponseBody>) {
  namespace json = utils::json;
  using O = TextReplaceResponseBody;
  return json::record<O>("TextReplaceResponseBody", json::required("find", &O::find),
                         json::required("replace", &O::replace), json::optional("useRegex", &O::use_regex),
                         json::optional("replaceAll", &O::replace_all));
}
}  // namespace response_op

struct ModifyResponseOperationConfig
    : std::variant<response_op::RewriteResponseStatus, response_op::SetResponseHeaders,
                   response_op::RemoveResponseHeaders, response_op::RenameResponseHeaders,
                   response_op::ReplaceResponseBody, response_op::PatchJsonResponseBody,
                   response_op::TextReplaceResponseBody> {
  using variant::variant;
  using RewriteResponseStatus = response_op::RewriteResponseStatus;
  using SetResponseHeaders = response_op::SetResponseHeaders;
  using RemoveResponseHeaders = response_op::RemoveResponseHeaders;
  using RenameResponseHeaders = response_op::RenameResponseHeaders;
  using ReplaceResponseBody = response_op::ReplaceResponseBody;
  using PatchJsonResponseBody = response_op::PatchJsonResponseBody;
  using TextReplaceResponseBody = response_op::TextReplaceResponseBody;
};
constexpr auto describe(utils::json::Tag<ModifyResponseOperationConfig>) {
  return utils::json::internal_union<ModifyResponseOperationConfig>(
      "ModifyResponseOperationConfig", "type", "rewrite_response_status", "set_response_headers",
      "remove_response_headers", "rename_response_headers", "replace_response_body", "patch_json_response_body",
      "text_replace_response_body");
}

// ---- Delays --------------------------------------------------------------------

namespace delay_ms {
struct Fixed : utils::json::NewtypeVariant<std::uint32_t> {};
// Drawn anew each time, uniformly from `min` to `max` inclusive.
struct Range {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
constexpr auto describe(utils::json::Tag<Range>) {
  namespace json = utils::json;
  return json::record<Range>("Range", json::required("min", &Range::min), json::required("max", &Range::max));
}
}  // namespace delay_ms

// Milliseconds: a number, or {"min": a, "max": b}; read Fixed first, then Range.
struct DelayMsConfig : std::variant<delay_ms::Fixed, delay_ms::Range> {
  using variant::variant;
  using Fixed = delay_ms::Fixed;
  using Range = delay_ms::Range;

  // The delay to carry out now. A stored range whose bounds are the wrong way
  // round draws between them as if swapped.
  std::uint32_t sample_ms() const;
};
constexpr auto describe(utils::json::Tag<DelayMsConfig>) {
  return utils::json::untagged_union<DelayMsConfig>("DelayMsConfig", "Fixed", "Range");
}

}  // namespace vantrel::rules
