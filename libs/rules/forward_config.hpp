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

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// Operations 1 to 6 are the same on both sides: each is declared once, for a
// side, so the twins cannot drift apart; only the record name, which the
// array-form messages show, tells the request one from the response one.
namespace modify_op {
enum class Side : std::uint8_t { Request, Response };

template <Side S>
constexpr std::string_view by_side(std::string_view request, std::string_view response) {
  return S == Side::Request ? request : response;
}

template <Side S>
struct SetHeaders {
  std::vector<ModifyHeaderEntryConfig> entries;
  friend bool operator==(const SetHeaders&, const SetHeaders&) = default;
};
template <Side S>
constexpr auto describe(utils::json::Tag<SetHeaders<S>>) {
  namespace json = utils::json;
  using O = SetHeaders<S>;
  return json::record<O>(by_side<S>("SetRequestHeaders", "SetResponseHeaders"),
                         json::required("entries", &O::entries));
}

template <Side S>
struct RemoveHeaders {
  std::vector<std::string> keys;
  friend bool operator==(const RemoveHeaders&, const RemoveHeaders&) = default;
};
template <Side S>
constexpr auto describe(utils::json::Tag<RemoveHeaders<S>>) {
  namespace json = utils::json;
  using O = RemoveHeaders<S>;
  return json::record<O>(by_side<S>("RemoveRequestHeaders", "RemoveResponseHeaders"),
                         json::required("keys", &O::keys));
}

template <Side S>
struct RenameHeaders {
  std::vector<RenameHeaderEntryConfig> entries;
  friend bool operator==(const RenameHeaders&, const RenameHeaders&) = default;
};
template <Side S>
constexpr auto describe(utils::json::Tag<RenameHeaders<S>>) {
  namespace json = utils::json;
  using O = RenameHeaders<S>;
  return json::record<O>(by_side<S>("RenameRequestHeaders", "RenameResponseHeaders"),
                         json::required("entries", &O::entries));
}

// No entries (none) and an empty list are told apart, and so are no content
// type and an empty one.
template <Side S>
struct ReplaceBody {
  ReplaceBodyTypeConfig body_type = ReplaceBodyTypeConfig::Json;
  std::string content;
  std::optional<std::vector<ModifyHeaderEntryConfig>> form_entries;
  std::optional<std::string> content_type;
  friend bool operator==(const ReplaceBody&, const ReplaceBody&) = default;
};
template <Side S>
constexpr auto describe(utils::json::Tag<ReplaceBody<S>>) {
  namespace json = utils::json;
  using O = ReplaceBody<S>;
  return json::record<O>(by_side<S>("ReplaceRequestBody", "ReplaceResponseBody"),
                         json::required("bodyType", &O::body_type), json::required("content", &O::content),
                         json::optional("formEntries", &O::form_entries),
                         json::optional("contentType", &O::content_type));
}

template <Side S>
struct PatchJsonBody {
  std::vector<JsonPatchOperationConfig> operations;
  friend bool operator==(const PatchJsonBody&, const PatchJsonBody&) = default;
};
template <Side S>
constexpr auto describe(utils::json::Tag<PatchJsonBody<S>>) {
  namespace json = utils::json;
  using O = PatchJsonBody<S>;
  return json::record<O>(by_side<S>("PatchJsonRequestBody", "PatchJsonResponseBody"),
                         json::required("operations", &O::operations));
}

template <Side S>
struct TextReplaceBody {
  std::string find;
  std::string replace;
  std::optional<bool> use_regex;
  // Absent counts as true where the operation is applied.
  std::optional<bool> replace_all;
  friend bool operator==(const TextReplaceBody&, const TextReplaceBody&) = default;
};
template <Side S>
constexpr auto describe(utils::json::Tag<TextReplaceBody<S>>) {
  namespace json = utils::json;
  using O = TextReplaceBody<S>;
  return json::record<O>(by_side<S>("TextReplaceRequestBody", "TextReplaceResponseBody"),
                         json::required("find", &O::find), json::required("replace", &O::replace),
                         json::optional("useRegex", &O::use_regex), json::optional("replaceAll", &O::replace_all));
}
}  // namespace modify_op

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
using SetRequestHeaders = modify_op::SetHeaders<modify_op::Side::Request>;
using RemoveRequestHeaders = modify_op::RemoveHeaders<modify_op::Side::Request>;
using RenameRequestHeaders = modify_op::RenameHeaders<modify_op::Side::Request>;
using ReplaceRequestBody = modify_op::ReplaceBody<modify_op::Side::Request>;
using PatchJsonRequestBody = modify_op::PatchJsonBody<modify_op::Side::Request>;
using TextReplaceRequestBody = modify_op::TextReplaceBody<modify_op::Side::Request>;
}  // namespace request_op

// One operation of a `modify_request` action, tagged by `type`. Read inside an
// action, the tag may also be the variant's position (0 to 6).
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
  // Any 16-bit number; not narrowed to the HTTP status range.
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
using SetResponseHeaders = modify_op::SetHeaders<modify_op::Side::Response>;
using RemoveResponseHeaders = modify_op::RemoveHeaders<modify_op::Side::Response>;
using RenameResponseHeaders = modify_op::RenameHeaders<modify_op::Side::Response>;
using ReplaceResponseBody = modify_op::ReplaceBody<modify_op::Side::Response>;
using PatchJsonResponseBody = modify_op::PatchJsonBody<modify_op::Side::Response>;
using TextReplaceResponseBody = modify_op::TextReplaceBody<modify_op::Side::Response>;
}  // namespace response_op

// The response twin of ModifyRequestOperationConfig: the same keys, classes and
// order after its own tag words.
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

namespace vantrel::utils::json {
// The union's own codec: a `Range` is an object only, while a record read by the
// engine would also take an array, and [100, 200] is no delay in either format.
template <>
struct Codec<rules::DelayMsConfig> {
  static Status read(const Value& v, rules::DelayMsConfig& out, ReadCtx c) {
    // Fixed first, then Range; why an attempt failed is not reported.
    const ReadCtx held = c.as_buffered();
    if (std::uint32_t ms = 0; Codec<std::uint32_t>::read(v, ms, held)) {
      out = rules::DelayMsConfig::Fixed{{ms}};
      return {};
    }
    if (rules::DelayMsConfig::Range range; v.is_object() && Codec<rules::DelayMsConfig::Range>::read(v, range, held)) {
      out = range;
      return {};
    }
    return error(untagged_mismatch(desc_of<rules::DelayMsConfig>.name));
  }
  static void write(Writer& w, const rules::DelayMsConfig& d) {
    if (const auto* fixed = std::get_if<rules::DelayMsConfig::Fixed>(&d)) {
      Codec<std::uint32_t>::write(w, fixed->value);
    } else {
      Codec<rules::DelayMsConfig::Range>::write(w, std::get<rules::DelayMsConfig::Range>(d));
    }
  }
};
}  // namespace vantrel::utils::json

namespace vantrel::rules {

// ---- Match conditions ------------------------------------------------------

enum class StringMatcherTypeConfig : std::uint8_t { Exact, Wildcard, Regex, Exists, Template };
constexpr auto describe(utils::json::Tag<StringMatcherTypeConfig>) {
  return utils::json::unit_enum<StringMatcherTypeConfig>("StringMatcherTypeConfig", "exact", "wildcard", "regex",
                                                         "exists", "template");
}

struct StringMatcherConfig {
  StringMatcherTypeConfig matcher_type = StringMatcherTypeConfig::Exact;
  // Required also for "exists", where it takes no part.
  std::string value;
  friend bool operator==(const StringMatcherConfig&, const StringMatcherConfig&) = default;
};
constexpr auto describe(utils::json::Tag<StringMatcherConfig>) {
  namespace json = utils::json;
  using M = StringMatcherConfig;
  return json::record<M>("StringMatcherConfig", json::required("type", &M::matcher_type),
                         json::required("value", &M::value));
}

enum class OriginProtocolConfig : std::uint8_t { Http, Https, All };
constexpr auto describe(utils::json::Tag<OriginProtocolConfig>) {
  return utils::json::unit_enum<OriginProtocolConfig>("OriginProtocolConfig", "http", "https", "all");
}

// Read and written back as given; the matcher goes by the value's shape.
enum class PortMatcherTypeConfig : std::uint8_t { Single, Range, List };
constexpr auto describe(utils::json::Tag<PortMatcherTypeConfig>) {
  return utils::json::unit_enum<PortMatcherTypeConfig>("PortMatcherTypeConfig", "single", "range", "list");
}

namespace port_value {
struct Single : utils::json::NewtypeVariant<std::uint16_t> {};
// From the first port to the second, both included.
struct Range : utils::json::NewtypeVariant<std::array<std::uint16_t, 2>> {};
struct List : utils::json::NewtypeVariant<std::vector<std::uint16_t>> {};
}  // namespace port_value

// A number, or an array; tried Single, Range, List, so a two-element array is
// always a range.
struct PortMatcherValueConfig : std::variant<port_value::Single, port_value::Range, port_value::List> {
  using variant::variant;
  using Single = port_value::Single;
  using Range = port_value::Range;
  using List = port_value::List;
};
constexpr auto describe(utils::json::Tag<PortMatcherValueConfig>) {
  return utils::json::untagged_union<PortMatcherValueConfig>("PortMatcherValueConfig", "Single", "Range", "List");
}

struct PortMatcherConfig {
  PortMatcherTypeConfig matcher_type = PortMatcherTypeConfig::Single;
  PortMatcherValueConfig value;
  friend bool operator==(const PortMatcherConfig&, const PortMatcherConfig&) = default;
};
constexpr auto describe(utils::json::Tag<PortMatcherConfig>) {
  namespace json = utils::json;
  using M = PortMatcherConfig;
  return json::record<M>("PortMatcherConfig", json::required("type", &M::matcher_type),
                         json::required("value", &M::value));
}

enum class MethodMatcherTypeConfig : std::uint8_t { Single, List };
constexpr auto describe(utils::json::Tag<MethodMatcherTypeConfig>) {
  return utils::json::unit_enum<MethodMatcherTypeConfig>("MethodMatcherTypeConfig", "single", "list");
}

namespace method_value {
struct Single : utils::json::NewtypeVariant<std::string> {};
struct List : utils::json::NewtypeVariant<std::vector<std::string>> {};
}  // namespace method_value

struct MethodMatcherValueConfig : std::variant<method_value::Single, method_value::List> {
  using variant::variant;
  using Single = method_value::Single;
  using List = method_value::List;
};
constexpr auto describe(utils::json::Tag<MethodMatcherValueConfig>) {
  return utils::json::untagged_union<MethodMatcherValueConfig>("MethodMatcherValueConfig", "Single", "List");
}

struct MethodMatcherConfig {
  MethodMatcherTypeConfig matcher_type = MethodMatcherTypeConfig::Single;
  MethodMatcherValueConfig value;
  friend bool operator==(const MethodMatcherConfig&, const MethodMatcherConfig&) = default;
};
constexpr auto describe(utils::json::Tag<MethodMatcherConfig>) {
  namespace json = utils::json;
  using M = MethodMatcherConfig;
  return json::record<M>("MethodMatcherConfig", json::required("type", &M::matcher_type),
                         json::required("value", &M::value));
}

using StringMatcherMap = std::map<std::string, StringMatcherConfig>;

// Every condition absent restricts nothing. An absent list or map differs from
// an empty one.
struct RuleMatchConfig {
  std::optional<StringMatcherConfig> domain;
  // When present it is used and `domain` is not consulted.
  std::optional<std::vector<StringMatcherConfig>> domains;
  std::optional<OriginProtocolConfig> origin_protocol;
  std::optional<PortMatcherConfig> port;
  std::optional<StringMatcherConfig> path;
  std::optional<StringMatcherMap> query;
  std::optional<MethodMatcherConfig> method;
  std::optional<StringMatcherMap> headers;
  friend bool operator==(const RuleMatchConfig&, const RuleMatchConfig&) = default;
};
constexpr auto describe(utils::json::Tag<RuleMatchConfig>) {
  namespace json = utils::json;
  using M = RuleMatchConfig;
  return json::record<M>("RuleMatchConfig", json::optional("domain", &M::domain), json::defaulted("domains", &M::domains),
                         json::optional("originProtocol", &M::origin_protocol), json::optional("port", &M::port),
                         json::optional("path", &M::path), json::optional("query", &M::query),
                         json::optional("method", &M::method), json::optional("headers", &M::headers));
}

// ---- Response filter -------------------------------------------------------------

enum class ResponseFilterLogicConfig : std::uint8_t { Or, And };
constexpr auto describe(utils::json::Tag<ResponseFilterLogicConfig>) {
  return utils::json::unit_enum<ResponseFilterLogicConfig>("ResponseFilterLogicConfig", "or", "and");
}

// "eq" and "equals" are values of their own; not-equal is "neq" here.
enum class ResponseFilterComparisonConfig : std::uint8_t {
  Eq, Neq, Gt, Lt, Gte, Lte, Contains, Equals, Exists, Regex
};
constexpr auto describe(utils::json::Tag<ResponseFilterComparisonConfig>) {
  return utils::json::unit_enum<ResponseFilterComparisonConfig>("ResponseFilterComparisonConfig", "eq", "neq", "gt",
                                                                "lt", "gte", "lte", "contains", "equals", "exists",
                                                                "regex");
}

// Local: answered by the proxy itself; remote: from the upstream server.
enum class ResponseSourceConfig : std::uint8_t { Local, Remote };
constexpr auto describe(utils::json::Tag<ResponseSourceConfig>) {
  return utils::json::unit_enum<ResponseSourceConfig>("ResponseSourceConfig", "local", "remote");
}

namespace response_condition {
struct Status {
  ResponseFilterComparisonConfig op = ResponseFilterComparisonConfig::Eq;
  std::int32_t value = 0;
  friend bool operator==(const Status&, const Status&) = default;
};
constexpr auto describe(utils::json::Tag<Status>) {
  namespace json = utils::json;
  return json::record<Status>("Status", json::required("op", &Status::op), json::required("value", &Status::value));
}
struct Header {
  std::string key;
  ResponseFilterComparisonConfig op = ResponseFilterComparisonConfig::Eq;
  std::optional<std::string> value;
  friend bool operator==(const Header&, const Header&) = default;
};
constexpr auto describe(utils::json::Tag<Header>) {
  namespace json = utils::json;
  return json::record<Header>("Header", json::required("key", &Header::key), json::required("op", &Header::op),
                              json::optional("value", &Header::value));
}
struct ContentType {
  ResponseFilterComparisonConfig op = ResponseFilterComparisonConfig::Eq;
  std::string value;
  friend bool operator==(const ContentType&, const ContentType&) = default;
};
constexpr auto describe(utils::json::Tag<ContentType>) {
  namespace json = utils::json;
  return json::record<ContentType>("ContentType", json::required("op", &ContentType::op),
                                   json::required("value", &ContentType::value));
}
struct Body {
  ResponseFilterComparisonConfig op = ResponseFilterComparisonConfig::Eq;
  std::string value;
  friend bool operator==(const Body&, const Body&) = default;
};
constexpr auto describe(utils::json::Tag<Body>) {
  namespace json = utils::json;
  return json::record<Body>("Body", json::required("op", &Body::op), json::required("value", &Body::value));
}
struct ResponseSource {
  ResponseFilterComparisonConfig op = ResponseFilterComparisonConfig::Eq;
  ResponseSourceConfig value = ResponseSourceConfig::Remote;
  friend bool operator==(const ResponseSource&, const ResponseSource&) = default;
};
constexpr auto describe(utils::json::Tag<ResponseSource>) {
  namespace json = utils::json;
  return json::record<ResponseSource>("ResponseSource", json::required("op", &ResponseSource::op),
                                      json::required("value", &ResponseSource::value));
}
}  // namespace response_condition

// Tagged by `field`, written first. Read straight from the rule, so the tag is
// a word only (no variant index); the variants' words (`op`, the source) are
// read from the held body and also take {} as their unit value, unlike `logic`.
struct ResponseConditionConfig
    : std::variant<response_condition::Status, response_condition::Header, response_condition::ContentType,
                   response_condition::Body, response_condition::ResponseSource> {
  using variant::variant;
  using Status = response_condition::Status;
  using Header = response_condition::Header;
  using ContentType = response_condition::ContentType;
  using Body = response_condition::Body;
  using ResponseSource = response_condition::ResponseSource;
};
constexpr auto describe(utils::json::Tag<ResponseConditionConfig>) {
  return utils::json::internal_union<ResponseConditionConfig>("ResponseConditionConfig", "field", "status", "header",
                                                              "content_type", "body", "response_source");
}

struct ResponseFilterConfig {
  ResponseFilterLogicConfig logic = ResponseFilterLogicConfig::And;
  std::vector<ResponseConditionConfig> conditions;
  friend bool operator==(const ResponseFilterConfig&, const ResponseFilterConfig&) = default;
};
constexpr auto describe(utils::json::Tag<ResponseFilterConfig>) {
  namespace json = utils::json;
  using F = ResponseFilterConfig;
  return json::record<F>("ResponseFilterConfig",
                         json::defaulted("logic", &F::logic, ResponseFilterLogicConfig::And),
                         json::defaulted("conditions", &F::conditions));
}

// ---- Breakpoint conditions ---------------------------------------------------------

// Not-equal is "not_eq" here, unlike the response filter's "neq".
enum class BreakpointOperator : std::uint8_t { Eq, NotEq, Contains, NotContains, Gt, Gte, Lt, Lte, Exists };
constexpr auto describe(utils::json::Tag<BreakpointOperator>) {
  return utils::json::unit_enum<BreakpointOperator>("BreakpointOperator", "eq", "not_eq", "contains", "not_contains",
                                                    "gt", "gte", "lt", "lte", "exists");
}

struct BreakpointCondition {
  // A field name of the breakpoint-condition vocabulary, read without check.
  std::string field;
  // The key is `operator`.
  BreakpointOperator op = BreakpointOperator::Eq;
  std::string value;
  friend bool operator==(const BreakpointCondition&, const BreakpointCondition&) = default;
};
constexpr auto describe(utils::json::Tag<BreakpointCondition>) {
  namespace json = utils::json;
  using C = BreakpointCondition;
  return json::record<C>("BreakpointCondition", json::required("field", &C::field),
                         json::required("operator", &C::op), json::defaulted("value", &C::value));
}

// `logic` is free text: "or" in any letter case is any-of, everything else
// (and absence) all-of. Read only from the breakpoint action's held body: a
// surplus array element reports "N elements in sequence", and `operator` takes
// {} as its unit value.
struct BreakpointConditionGroup {
  std::optional<std::string> logic;
  std::vector<BreakpointCondition> conditions;
  friend bool operator==(const BreakpointConditionGroup&, const BreakpointConditionGroup&) = default;
};
constexpr auto describe(utils::json::Tag<BreakpointConditionGroup>) {
  namespace json = utils::json;
  using G = BreakpointConditionGroup;
  return json::record<G>("BreakpointConditionGroup", json::defaulted("logic", &G::logic),
                         json::defaulted("conditions", &G::conditions));
}

// ---- Actions ---------------------------------------------------------------------

enum class RejectModeConfig : std::uint8_t { Response, NetworkError };
constexpr auto describe(utils::json::Tag<RejectModeConfig>) {
  return utils::json::unit_enum<RejectModeConfig>("RejectModeConfig", "response", "network_error");
}

enum class RateLimitModeConfig : std::uint8_t { Throttle, Offline };
constexpr auto describe(utils::json::Tag<RateLimitModeConfig>) {
  return utils::json::unit_enum<RateLimitModeConfig>("RateLimitModeConfig", "throttle", "offline");
}

enum class DnsResolveMode : std::uint8_t { Default, Custom };
constexpr auto describe(utils::json::Tag<DnsResolveMode>) {
  return utils::json::unit_enum<DnsResolveMode>("DnsResolveMode", "default", "custom");
}

enum class BreakpointMode : std::uint8_t { Request, Response, Both };
constexpr auto describe(utils::json::Tag<BreakpointMode>) {
  return utils::json::unit_enum<BreakpointMode>("BreakpointMode", "request", "response", "both");
}

// The payloads of the two modify actions; on the wire their keys stand beside
// the action's `type`.
struct ModifyRequestConfig {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  std::vector<ModifyRequestOperationConfig> operations;
  friend bool operator==(const ModifyRequestConfig&, const ModifyRequestConfig&) = default;
};
constexpr auto describe(utils::json::Tag<ModifyRequestConfig>) {
  namespace json = utils::json;
  using M = ModifyRequestConfig;
  return json::record<M>("ModifyRequestConfig", json::optional("id", &M::id), json::defaulted("enabled", &M::enabled),
                         json::defaulted("operations", &M::operations));
}

struct ModifyResponseConfig {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  std::vector<ModifyResponseOperationConfig> operations;
  friend bool operator==(const ModifyResponseConfig&, const ModifyResponseConfig&) = default;
};
constexpr auto describe(utils::json::Tag<ModifyResponseConfig>) {
  namespace json = utils::json;
  using M = ModifyResponseConfig;
  return json::record<M>("ModifyResponseConfig", json::optional("id", &M::id), json::defaulted("enabled", &M::enabled),
                         json::defaulted("operations", &M::operations));
}

// Every action starts with `id` (free text) and `enabled` (absent or null:
// enabled; only false switches it off).
namespace rule_action {

// `sub_type` picks what it does: "content", "local_file", "local_dir" or
// "service", compared exactly; any other text does nothing.
struct Forward {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  std::string sub_type;
  // "service": the URL, which may hold capture references.
  std::optional<std::string> target;
  // "local_file" / "local_dir": the file or folder, which may hold capture references.
  std::optional<std::string> file_path;
  std::optional<std::string> mime_type;
  std::optional<std::string> content;
  std::optional<StringMap> headers;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint16_t> missing_status_code;
  std::optional<bool> follow_redirects;
  std::optional<std::uint32_t> timeout_ms;
  // Scheme for a `target` without "://"; used only when "http" or "https".
  std::optional<std::string> protocol;
  friend bool operator==(const Forward&, const Forward&) = default;
};
constexpr auto describe(utils::json::Tag<Forward>) {
  namespace json = utils::json;
  using A = Forward;
  return json::record<A>("Forward", json::optional("id", &A::id), json::defaulted("enabled", &A::enabled),
                         json::required("subType", &A::sub_type), json::optional("target", &A::target),
                         json::optional("filePath", &A::file_path), json::optional("mimeType", &A::mime_type),
                         json::optional("content", &A::content), json::optional("headers", &A::headers),
                         json::optional("statusCode", &A::status_code),
                         json::optional("missingStatusCode", &A::missing_status_code),
                         json::optional("followRedirects", &A::follow_redirects),
                         json::optional("timeoutMs", &A::timeout_ms), json::optional("protocol", &A::protocol));
}

struct ModifyRequest : utils::json::NewtypeVariant<ModifyRequestConfig> {};
struct ModifyResponse : utils::json::NewtypeVariant<ModifyResponseConfig> {};

struct Reject {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  RejectModeConfig mode = RejectModeConfig::Response;
  // Required in both modes, though a network error sends no response.
  std::uint16_t status = 0;
  // Body of the rejection response; absent gives a fixed text.
  std::optional<std::string> reason;
  friend bool operator==(const Reject&, const Reject&) = default;
};
constexpr auto describe(utils::json::Tag<Reject>) {
  namespace json = utils::json;
  using A = Reject;
  return json::record<A>("Reject", json::optional("id", &A::id), json::defaulted("enabled", &A::enabled),
                         json::defaulted("mode", &A::mode, RejectModeConfig::Response),
                         json::required("status", &A::status), json::optional("reason", &A::reason));
}

struct RateLimit {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  RateLimitModeConfig mode = RateLimitModeConfig::Throttle;
  // Towards the destination.
  std::optional<SpeedLimitConfig> request_speed;
  // Back to the client.
  std::optional<SpeedLimitConfig> response_speed;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};
constexpr auto describe(utils::json::Tag<RateLimit>) {
  namespace json = utils::json;
  using A = RateLimit;
  return json::record<A>("RateLimit", json::optional("id", &A::id), json::defaulted("enabled", &A::enabled),
                         json::defaulted("mode", &A::mode, RateLimitModeConfig::Throttle),
                         json::optional("requestSpeed", &A::request_speed),
                         json::optional("responseSpeed", &A::response_speed));
}

struct DelayRequest {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  DelayMsConfig delay_ms;
  friend bool operator==(const DelayRequest&, const DelayRequest&) = default;
};
constexpr auto describe(utils::json::Tag<DelayRequest>) {
  namespace json = utils::json;
  using A = DelayRequest;
  return json::record<A>("DelayRequest", json::optional("id", &A::id), json::defaulted("enabled", &A::enabled),
                         json::required("delayMs", &A::delay_ms));
}

struct DelayResponse {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  DelayMsConfig delay_ms;
  friend bool operator==(const DelayResponse&, const DelayResponse&) = default;
};
constexpr auto describe(utils::json::Tag<DelayResponse>) {
  namespace json = utils::json;
  using A = DelayResponse;
  return json::record<A>("DelayResponse", json::optional("id", &A::id), json::defaulted("enabled", &A::enabled),
                         json::required("delayMs", &A::delay_ms));
}

struct SelectUpstreamProxy {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  ProxyType proxy_type = ProxyType::Http;
  std::string host;
  std::uint16_t port = 0;
  // The one difference between the stored document and the commands: the
  // document holds the password protected, a command as given; ProxyAuth's
  // codec does both.
  std::optional<ProxyAuth> auth;
  bool tls_insecure = false;
  friend bool operator==(const SelectUpstreamProxy&, const SelectUpstreamProxy&) = default;
};
constexpr auto describe(utils::json::Tag<SelectUpstreamProxy>) {
  namespace json = utils::json;
  using A = SelectUpstreamProxy;
  return json::record<A>("SelectUpstreamProxy", json::optional("id", &A::id), json::defaulted("enabled", &A::enabled),
                         json::required("proxyType", &A::proxy_type), json::required("host", &A::host),
                         json::required("port", &A::port), json::optional("auth", &A::auth),
                         json::defaulted("tlsInsecure", &A::tls_insecure, false));
}

struct DnsResolve {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  DnsResolveMode mode = DnsResolveMode::Default;
  // The address in "custom" mode.
  std::optional<std::string> ip;
  friend bool operator==(const DnsResolve&, const DnsResolve&) = default;
};
constexpr auto describe(utils::json::Tag<DnsResolve>) {
  namespace json = utils::json;
  using A = DnsResolve;
  return json::record<A>("DnsResolve", json::optional("id", &A::id), json::defaulted("enabled", &A::enabled),
                         json::defaulted("mode", &A::mode, DnsResolveMode::Default), json::optional("ip", &A::ip));
}

struct Breakpoint {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  BreakpointMode mode = BreakpointMode::Request;
  // Seconds; absent gives 60, a value is held within 30..120 where applied.
  std::optional<std::uint16_t> timeout_sec;
  // Absent: held whenever the stage matches.
  std::optional<BreakpointConditionGroup> condition;
  std::optional<std::int32_t> priority;
  // Kept for the user interface only.
  std::optional<std::string> preset;
  friend bool operator==(const Breakpoint&, const Breakpoint&) = default;
};
constexpr auto describe(utils::json::Tag<Breakpoint>) {
  namespace json = utils::json;
  using A = Breakpoint;
  return json::record<A>("Breakpoint", json::optional("id", &A::id), json::defaulted("enabled", &A::enabled),
                         json::required("mode", &A::mode), json::optional("timeoutSec", &A::timeout_sec),
                         json::optional("condition", &A::condition), json::optional("priority", &A::priority),
                         json::optional("preset", &A::preset));
}

}  // namespace rule_action

// A rate limit with a response speed and no request speed works at the
// response stage (throttling the response, or cutting it when offline); any
// other works at the request stage.
bool is_response_stage_rate_limit(const rule_action::RateLimit& action) noexcept;

// One action of a rule's pipeline, tagged by `type`.
struct RuleActionConfig
    : std::variant<rule_action::Forward, rule_action::ModifyRequest, rule_action::ModifyResponse,
                   rule_action::Reject, rule_action::RateLimit, rule_action::DelayRequest, rule_action::DelayResponse,
                   rule_action::SelectUpstreamProxy, rule_action::DnsResolve, rule_action::Breakpoint> {
  using variant::variant;
  using Forward = rule_action::Forward;
  using ModifyRequest = rule_action::ModifyRequest;
  using ModifyResponse = rule_action::ModifyResponse;
  using Reject = rule_action::Reject;
  using RateLimit = rule_action::RateLimit;
  using DelayRequest = rule_action::DelayRequest;
  using DelayResponse = rule_action::DelayResponse;
  using SelectUpstreamProxy = rule_action::SelectUpstreamProxy;
  using DnsResolve = rule_action::DnsResolve;
  using Breakpoint = rule_action::Breakpoint;

  const std::optional<std::string>& id() const noexcept;
  const std::optional<bool>& enabled() const noexcept;
  // Only an explicit false switches an action off.
  bool is_enabled() const noexcept { return enabled().value_or(true); }
  // The `type` text ("forward", "modify_request", ...).
  std::string_view type_name() const noexcept;

  // The action's place in the pipeline: local answers and rejections first,
  // then routing (DNS, upstream proxy), request-stage work, response-stage work.
  std::uint16_t pipeline_order() const noexcept;
  // The action with its values in canonical form: unusable speeds dropped,
  // bursts raised to the rate, proxy host and user name and DNS address trimmed,
  // a DNS action with an address in custom mode.
  RuleActionConfig normalized() const&;
  RuleActionConfig normalized() &&;
};
constexpr auto describe(utils::json::Tag<RuleActionConfig>) {
  return utils::json::internal_union<RuleActionConfig>("RuleActionConfig", "type", "forward", "modify_request",
                                                       "modify_response", "reject", "rate_limit", "delay_request",
                                                       "delay_response", "select_upstream_proxy", "dns_resolve",
                                                       "breakpoint");
}

// ---- Rules and settings ------------------------------------------------------------

struct ForwardRuleConfig {
  std::string id;
  std::string description;
  // A disabled rule is skipped by the matcher.
  bool enabled = false;
  bool builtin = false;
  // When this rule matches, no later rule is tried.
  bool stop_after_matched = false;
  RuleMatchConfig match;
  std::optional<ResponseFilterConfig> response_filter;
  // Applied in pipeline order, not in this stored order.
  std::vector<RuleActionConfig> actions;
  friend bool operator==(const ForwardRuleConfig&, const ForwardRuleConfig&) = default;
};
constexpr auto describe(utils::json::Tag<ForwardRuleConfig>) {
  namespace json = utils::json;
  using R = ForwardRuleConfig;
  return json::record<R>("ForwardRuleConfig", json::required("id", &R::id),
                         json::required("description", &R::description), json::required("enabled", &R::enabled),
                         json::defaulted("builtin", &R::builtin, false),
                         json::defaulted("stopAfterMatched", &R::stop_after_matched, false),
                         json::defaulted("match", &R::match), json::defaulted("responseFilter", &R::response_filter),
                         json::defaulted("actions", &R::actions));
}

// The rule with its actions normalised and in pipeline order (a stable sort:
// actions with the same key keep their stored order); nothing else changes.
ForwardRuleConfig sort_rule_actions(ForwardRuleConfig rule);

// `ruleSettings` of the configuration document; {} reads as logging on.
struct RuleEngineSettings {
  bool enable_logging = true;
  friend bool operator==(const RuleEngineSettings&, const RuleEngineSettings&) = default;
};
constexpr auto describe(utils::json::Tag<RuleEngineSettings>) {
  namespace json = utils::json;
  return json::record<RuleEngineSettings>("RuleEngineSettings",
                                          json::defaulted("enableLogging", &RuleEngineSettings::enable_logging, true));
}

}  // namespace vantrel::rules
