// Descriptions of the types that cross the command boundary: the generic
// forms, named types registered once (also when they refer to themselves),
// the presence and order taken from each record's one description, and the
// records of the request sender and the rule tests.
#include "api/type_description.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "api/bypass.hpp"
#include "api/forward_rules.hpp"
#include "api/http_client.hpp"
#include "api/results.hpp"
#include "api/wire_types.hpp"
#include "utils/json/parse.hpp"

namespace type_description_test {

namespace api = vantrel::app::api;
namespace json = vantrel::utils::json;
using api::Primitive;
using api::TypeDescription;

// A record that holds itself.
struct Folder {
  std::string name;
  std::vector<Folder> children;
  std::optional<std::vector<Folder>> archived;
};
constexpr auto describe(json::Tag<Folder>) {
  return json::record<Folder>("Folder", json::required("name", &Folder::name),
                              json::defaulted("children", &Folder::children),
                              json::optional("archived", &Folder::archived));
}

// Every presence rule and a codec picked per field.
struct Presence {
  std::uint64_t size = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::optional<std::string> label;
  std::string legacy;
  std::optional<std::uint64_t> limit;
};
constexpr auto describe(json::Tag<Presence>) {
  using P = Presence;
  return json::record<P>("Presence", json::required<json::UsizeCodec>("size", &P::size),
                         json::required("note", &P::note), json::defaulted("flag", &P::flag, true),
                         json::required("label", &P::label).omit_none(),
                         json::optional("legacy", &P::legacy).read_only(),
                         json::optional<json::OptionalCodec<json::UsizeCodec, std::uint64_t>>("limit", &P::limit));
}

// One union of each form, with every kind of variant.
struct Idle : json::UnitVariant {};
struct Named : json::NewtypeVariant<std::string> {};
struct Span {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};
constexpr auto describe(json::Tag<Span>) {
  return json::record<Span>("Span", json::required("from", &Span::from), json::required("to", &Span::to));
}
struct Boxed : json::NewtypeVariant<Span> {};

struct External : std::variant<Idle, Named, Span> {
  using variant::variant;
};
constexpr auto describe(json::Tag<External>) {
  return json::external_union<External>("External", "idle", "named", "span");
}
struct Internal : std::variant<Idle, Boxed, Span> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Internal>) {
  return json::internal_union<Internal>("Internal", "kind", "idle", "boxed", "span");
}
struct Adjacent : std::variant<Idle, Named> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Adjacent>) {
  return json::adjacent_union<Adjacent>("Adjacent", "t", "c", "idle", "named");
}

// Two records of one wire name in different namespaces are different types.
namespace other {
struct Span {
  std::uint32_t from = 0;
};
constexpr auto describe(json::Tag<Span>) { return json::record<Span>("Span", json::required("from", &Span::from)); }
}  // namespace other

TypeDescription prim(Primitive p) { return TypeDescription::primitive(p); }
TypeDescription text() { return TypeDescription::text(); }
TypeDescription nullable(TypeDescription t) { return TypeDescription::nullable(std::move(t)); }
template <class T>
TypeDescription ref() {
  return TypeDescription::reference(api::type_identity<T>());
}

const api::RecordType& record_of(const api::TypeRegistry& registry, std::string_view name) {
  const api::NamedType* type = registry.find(name);
  EXPECT_NE(type, nullptr) << name;
  static const api::RecordType none;
  if (type == nullptr) return none;
  const auto* r = type->shape.as<api::RecordType>();
  EXPECT_NE(r, nullptr) << name;
  return r != nullptr ? *r : none;
}

const api::EnumerationType& enum_of(const api::TypeRegistry& registry, std::string_view name) {
  const api::NamedType* type = registry.find(name);
  EXPECT_NE(type, nullptr) << name;
  static const api::EnumerationType none;
  if (type == nullptr) return none;
  const auto* e = type->shape.as<api::EnumerationType>();
  EXPECT_NE(e, nullptr) << name;
  return e != nullptr ? *e : none;
}

// What the wire carries, as (key, optional, type) in field order.
struct Field {
  std::string key;
  bool optional;
  TypeDescription type;
  std::string doc{};
};

void expect_fields(const api::RecordType& record, const std::vector<Field>& want) {
  ASSERT_EQ(record.fields.size(), want.size()) << record.name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const api::FieldDescription& got = record.fields[i];
    EXPECT_EQ(got.key, want[i].key) << record.name << " #" << i;
    EXPECT_EQ(got.optional, want[i].optional) << record.name << "." << got.key;
    EXPECT_EQ(got.type, want[i].type) << record.name << "." << got.key;
    EXPECT_EQ(got.doc, want[i].doc) << record.name << "." << got.key;
    EXPECT_FALSE(got.flattened);
    EXPECT_FALSE(got.deprecation);
  }
}

// The keys a record's writer puts out, in order.
template <class T>
std::vector<std::string> written_keys(const T& value) {
  auto parsed = json::parse(json::to_json(value));
  std::vector<std::string> keys;
  if (!parsed || !parsed->is_object()) return keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  return keys;
}

template <class T>
std::vector<std::string> described_keys(const api::TypeRegistry& registry) {
  std::vector<std::string> keys;
  for (const auto& f : record_of(registry, json::desc_of<T>.name).fields) keys.push_back(f.key);
  return keys;
}

TEST(TypeDescription, PlainTypesHaveTheirGenericForms) {
  api::TypeRegistry registry;
  const TypeDescription map_of_text = TypeDescription::map(text(), text());
  EXPECT_EQ(api::describe_type<bool>(registry), prim(Primitive::Bool));
  EXPECT_EQ(api::describe_type<std::string>(registry), text());
  EXPECT_EQ(api::describe_type<std::uint8_t>(registry), prim(Primitive::U8));
  EXPECT_EQ(api::describe_type<std::uint16_t>(registry), prim(Primitive::U16));
  EXPECT_EQ(api::describe_type<std::int32_t>(registry), prim(Primitive::I32));
  EXPECT_EQ(api::describe_type<std::uint64_t>(registry), prim(Primitive::U64));
  EXPECT_EQ(api::describe_type<std::int64_t>(registry), prim(Primitive::I64));
  EXPECT_EQ(api::describe_type<double>(registry), prim(Primitive::F64));
  EXPECT_EQ(api::describe_type<std::chrono::seconds>(registry), prim(Primitive::U64));
  EXPECT_EQ(api::describe_type<std::optional<std::string>>(registry), nullable(text()));
  EXPECT_EQ(api::describe_type<std::vector<std::uint8_t>>(registry), TypeDescription::list(prim(Primitive::U8)));
  EXPECT_EQ(api::describe_type<std::vector<std::optional<bool>>>(registry),
            TypeDescription::list(nullable(prim(Primitive::Bool))));
  EXPECT_EQ((api::describe_type<std::map<std::string, std::string>>(registry)), map_of_text);
  EXPECT_EQ((api::describe_type<std::unordered_map<std::string, std::int32_t>>(registry)),
            TypeDescription::map(text(), prim(Primitive::I32)));
  EXPECT_EQ(api::describe_type<vantrel::utils::HeaderMap>(registry), map_of_text);
  EXPECT_EQ(api::describe_type<api::Unit>(registry), TypeDescription::nothing());
  EXPECT_EQ(api::describe_type<std::monostate>(registry), TypeDescription::nothing());
  EXPECT_EQ(api::describe_type<void>(registry), TypeDescription::nothing());
  // None of these is a named type.
  EXPECT_EQ(registry.size(), 0U);
}

TEST(TypeDescription, ANamedTypeIsRegisteredOnceAndReferredToByName) {
  api::TypeRegistry registry;
  const TypeDescription one = api::describe_type<api::bypass::BatchBypassTestResult>(registry);
  const TypeDescription many = api::describe_type<std::vector<api::bypass::BatchBypassTestResult>>(registry);
  const TypeDescription maybe = api::describe_type<std::optional<api::bypass::BatchBypassTestResult>>(registry);

  ASSERT_NE(one.as<api::ReferenceType>(), nullptr);
  EXPECT_EQ(one.as<api::ReferenceType>()->identity.name, "BatchBypassTestResult");
  EXPECT_TRUE(one.as<api::ReferenceType>()->generics.empty());
  EXPECT_EQ(many, TypeDescription::list(one));
  EXPECT_EQ(maybe, nullable(one));
  EXPECT_EQ(registry.size(), 1U);
  const api::NamedType* type = registry.find(one.as<api::ReferenceType>()->identity);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->name, "BatchBypassTestResult");
  EXPECT_EQ(type->identity, api::type_identity<api::bypass::BatchBypassTestResult>());
  EXPECT_EQ(type->location, "vantrel::app::api::bypass::BatchBypassTestResult");
  EXPECT_FALSE(type->deprecation);

  // The same type defined again gives the same definition.
  api::TypeRegistry fresh;
  EXPECT_EQ(api::definition<api::bypass::BatchBypassTestResult>(fresh), *type);
}

TEST(TypeDescription, IdentitiesTellApartTypesThatShareAWireName) {
  const api::TypeIdentity a = api::type_identity<Span>();
  const api::TypeIdentity b = api::type_identity<other::Span>();
  EXPECT_EQ(a.name, "Span");
  EXPECT_EQ(b.name, "Span");
  EXPECT_NE(a.key, b.key);
  EXPECT_EQ(a, api::type_identity<Span>());

  api::TypeRegistry registry;
  api::describe_type<Span>(registry);
  api::describe_type<other::Span>(registry);
  EXPECT_EQ(registry.size(), 2U);
}

TEST(TypeDescription, ATypeThatHoldsItselfIsDefinedOnceWithoutRecursing) {
  api::TypeRegistry registry;
  const TypeDescription folder = api::describe_type<Folder>(registry);
  EXPECT_EQ(folder, ref<Folder>());
  ASSERT_EQ(registry.size(), 1U);
  expect_fields(record_of(registry, "Folder"), {
                                                   {"name", false, text()},
                                                   {"children", true, TypeDescription::list(folder)},
                                                   {"archived", true, nullable(TypeDescription::list(folder))},
                                               });

  // Any JSON value is such a type too.
  const TypeDescription value = api::describe_type<json::Value>(registry);
  EXPECT_EQ(registry.size(), 2U);
  const api::EnumerationType& any = enum_of(registry, "JsonValue");
  EXPECT_EQ(any.form, api::EnumForm::Untagged);
  ASSERT_EQ(any.variants.size(), 6U);
  EXPECT_EQ(any.variants[4].content,
            (decltype(any.variants[4].content)(api::Boxed<TypeDescription>(TypeDescription::list(value)))));
  EXPECT_EQ(api::describe_type<std::vector<json::Value>>(registry), TypeDescription::list(value));
  EXPECT_EQ(registry.size(), 2U);
}

TEST(TypeDescription, PresenceAndCodecsComeFromTheRecordsOwnDescription) {
  api::TypeRegistry registry;
  api::describe_type<Presence>(registry);
  // Required keys are always there; optional and defaulted ones, and one left
  // out when empty, may be missing. A key that is read but never written is
  // not offered.
  expect_fields(record_of(registry, "Presence"), {
                                                     {"size", false, prim(Primitive::U64)},
                                                     {"note", false, nullable(text())},
                                                     {"flag", true, prim(Primitive::Bool)},
                                                     {"label", true, nullable(text())},
                                                     {"limit", true, nullable(prim(Primitive::U64))},
                                                 });
}

TEST(TypeDescription, EnumerationsKeepTheirWireForm) {
  api::TypeRegistry registry;
  api::describe_type<External>(registry);
  api::describe_type<Internal>(registry);
  api::describe_type<Adjacent>(registry);
  api::describe_type<vantrel::crypto::KeychainLevel>(registry);
  const std::vector<api::FieldDescription> span_fields = record_of(registry, "Span").fields;
  ASSERT_EQ(span_fields.size(), 2U);

  using Content = decltype(api::VariantDescription::content);
  const Content none = api::NoContent{};
  const Content named = api::Boxed<TypeDescription>(text());
  const Content boxed = api::Boxed<TypeDescription>(ref<Span>());
  const Content fields = span_fields;

  const api::EnumerationType& external = enum_of(registry, "External");
  EXPECT_EQ(external.form, api::EnumForm::External);
  ASSERT_EQ(external.variants.size(), 3U);
  EXPECT_EQ(external.variants[0].name, "idle");
  EXPECT_EQ(external.variants[0].content, none);
  EXPECT_EQ(external.variants[1].content, named);
  // A variant with named fields holds them itself; only the newtype's record
  // is a named type.
  EXPECT_EQ(external.variants[2].content, fields);

  const api::EnumerationType& internal = enum_of(registry, "Internal");
  EXPECT_EQ(internal.form, api::EnumForm::Internal);
  EXPECT_EQ(internal.tag, "kind");
  EXPECT_EQ(internal.variants[1].name, "boxed");
  EXPECT_EQ(internal.variants[1].content, boxed);

  const api::EnumerationType& adjacent = enum_of(registry, "Adjacent");
  EXPECT_EQ(adjacent.form, api::EnumForm::Adjacent);
  EXPECT_EQ(adjacent.tag, "t");
  EXPECT_EQ(adjacent.content_key, "c");

  const api::EnumerationType& level = enum_of(registry, "KeychainLevel");
  EXPECT_EQ(level.form, api::EnumForm::External);
  ASSERT_EQ(level.variants.size(), 2U);
  EXPECT_EQ(level.variants[0].name, "user");
  EXPECT_EQ(level.variants[1].name, "system");
  EXPECT_EQ(level.variants[1].content, none);
  EXPECT_EQ(registry.find("KeychainLevel")->doc, " The trust scope the interface may name");
  // External, Internal, Adjacent, Span, KeychainLevel.
  EXPECT_EQ(registry.size(), 5U);
}

TEST(TypeDescription, DocTextsBeginEachLineWithOneBlank) {
  EXPECT_EQ(api::doc_comment(""), "");
  EXPECT_EQ(api::doc_comment("Pattern type information"), " Pattern type information");
  EXPECT_EQ(api::doc_comment("First\n\nThird"), " First\n\n Third");
  EXPECT_EQ(api::doc_comment("订阅断点事件"), " 订阅断点事件");

  api::TypeRegistry registry;
  api::describe_type<api::bypass::PatternTypeInfo>(registry);
  EXPECT_EQ(registry.find("PatternTypeInfo")->doc, " Pattern type information");
  // A type without doc text has none.
  api::describe_type<Span>(registry);
  EXPECT_EQ(registry.find("Span")->doc, "");
}

TEST(TypeDescription, TheRequestSenderRecords) {
  api::TypeRegistry registry;
  api::describe_type<api::http_client::SendRequestParams>(registry);
  api::describe_type<api::http_client::SendRequestResponse>(registry);
  const TypeDescription headers = TypeDescription::map(text(), text());

  EXPECT_EQ(registry.find("SendRequestParams")->doc, " HTTP request parameters");
  // The body in either form, the proxy and keep_host may be left out (the
  // first three null too).
  expect_fields(record_of(registry, "SendRequestParams"),
                {
                    {"url", false, text()},
                    {"method", false, text()},
                    {"headers", false, headers},
                    {"body", true, nullable(text())},
                    {"body_base64", true, nullable(text()),
                     " Base64 of the body's bytes, for a body that is not text; given instead of body"},
                    {"proxy", true, nullable(text())},
                    {"keep_host", true, prim(Primitive::Bool),
                     " Send a Host header even when it names another authority than the URL"},
                });
  EXPECT_EQ(registry.find("SendRequestResponse")->doc, " HTTP response result");
  // body_base64 is always there, null for a text body.
  expect_fields(record_of(registry, "SendRequestResponse"),
                {
                    {"status", false, prim(Primitive::U16)},
                    {"status_text", false, text()},
                    {"headers", false, headers},
                    {"body", false, text()},
                    {"body_base64", false, nullable(text()),
                     " Base64 encoded binary data (only present if is_binary is true)"},
                    {"is_binary", false, prim(Primitive::Bool), " Whether the response body is binary data"},
                    {"time", false, prim(Primitive::F64)},
                    {"size", false, prim(Primitive::F64)},
                });
}

TEST(TypeDescription, TheRuleTestRecords) {
  api::TypeRegistry registry;
  api::describe_type<api::forward_rules::ForwardRuleTestResult>(registry);
  api::describe_type<api::bypass::BypassTestResult>(registry);
  api::describe_type<api::bypass::PatternTypeInfo>(registry);
  api::describe_type<api::bypass::BatchBypassTestResult>(registry);

  struct Doc {
    std::string type;
    std::string doc;
  };
  const std::vector<Doc> docs = {{"ForwardRuleTestResult", " Test result for forward rule matching"},
                                 {"BypassTestResult", " Test result for bypass rule matching"},
                                 {"PatternTypeInfo", " Pattern type information"},
                                 {"BatchBypassTestResult", " Batch test multiple domains against bypass rules"}};
  for (const Doc& d : docs) {
    ASSERT_NE(registry.find(d.type), nullptr) << d.type;
    EXPECT_EQ(registry.find(d.type)->doc, d.doc);
  }
  // camelCase `ruleId` beside the snake_case keys of the bypass results.
  expect_fields(record_of(registry, "ForwardRuleTestResult"),
                {{"matched", false, prim(Primitive::Bool)}, {"ruleId", false, nullable(text())}});
  expect_fields(record_of(registry, "BypassTestResult"), {
                                                             {"should_bypass", false, prim(Primitive::Bool)},
                                                             {"should_process", false, prim(Primitive::Bool)},
                                                             {"mode", false, text()},
                                                             {"matched_pattern", false, nullable(text())},
                                                         });
  expect_fields(record_of(registry, "PatternTypeInfo"),
                {{"pattern", false, text()}, {"pattern_type", false, text()}});
  expect_fields(record_of(registry, "BatchBypassTestResult"), {
                                                                  {"domain", false, text()},
                                                                  {"should_bypass", false, prim(Primitive::Bool)},
                                                                  {"should_process", false, prim(Primitive::Bool)},
                                                              });
}

TEST(TypeDescription, DescribedKeysAreTheKeysTheWriterPutsOut) {
  api::TypeRegistry registry;
  api::describe_type<api::http_client::SendRequestResponse>(registry);
  api::describe_type<api::forward_rules::ForwardRuleTestResult>(registry);
  api::describe_type<api::bypass::BypassTestResult>(registry);
  api::describe_type<vantrel::crypto::CertificateStatus>(registry);

  EXPECT_EQ(written_keys(api::http_client::SendRequestResponse{}),
            described_keys<api::http_client::SendRequestResponse>(registry));
  EXPECT_EQ(written_keys(api::forward_rules::ForwardRuleTestResult{}),
            described_keys<api::forward_rules::ForwardRuleTestResult>(registry));
  EXPECT_EQ(written_keys(api::bypass::BypassTestResult{}), described_keys<api::bypass::BypassTestResult>(registry));
  EXPECT_EQ(written_keys(vantrel::crypto::CertificateStatus{}),
            described_keys<vantrel::crypto::CertificateStatus>(registry));
  // A record the commands answer with is written whole, nulls included.
  EXPECT_EQ(json::to_json(api::forward_rules::ForwardRuleTestResult{}), R"({"matched":false,"ruleId":null})");
  api::http_client::SendRequestResponse endless;
  endless.time = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_json(endless),
            R"({"status":0,"status_text":"","headers":{},"body":"","body_base64":null,"is_binary":false,)"
            R"("time":null,"size":0.0})");
}

TEST(TypeDescription, ArgumentRecordsReadWithTheirDescribedPresence) {
  // body, body_base64, proxy and keep_host may be missing; the other keys may
  // not. Headers keep the object's order and their names' letter case.
  auto read = json::from_value<api::http_client::SendRequestParams>(
      *json::parse(R"({"url":"http://127.0.0.1:1/","method":"GET","headers":{"b":"1","A":"2","a":"3"}})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->headers, (vantrel::utils::HeaderMap{{"b", "1"}, {"A", "2"}, {"a", "3"}}));
  EXPECT_FALSE(read->body);
  EXPECT_FALSE(read->body_base64);
  EXPECT_FALSE(read->proxy);
  EXPECT_FALSE(read->keep_host);
  auto missing = json::from_value<api::http_client::SendRequestParams>(*json::parse(R"({"url":"u","method":"GET"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `headers`");
}

TEST(TypeRegistry, APlaceholderHoldsTheIdentityUntilItIsDefined) {
  api::TypeRegistry registry;
  const api::TypeIdentity id{"Thing", 7};
  EXPECT_TRUE(registry.reserve(id));
  EXPECT_FALSE(registry.reserve(id));
  EXPECT_TRUE(registry.contains(id));
  EXPECT_EQ(registry.find(id), nullptr);
  api::NamedType thing;
  thing.name = "Thing";
  thing.identity = id;
  thing.shape = TypeDescription::nothing();
  registry.define(thing);
  ASSERT_NE(registry.find(id), nullptr);
  EXPECT_EQ(registry.find("Thing"), registry.find(id));
  EXPECT_EQ(registry.size(), 1U);
}

}  // namespace type_description_test
