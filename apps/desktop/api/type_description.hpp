// Descriptions of the types that cross the command boundary: the material of
// the interface's typed bindings. A C++ type is described generically: flags,
// texts and numbers by width, optionals as nullable, vectors as lists, maps,
// and every type with a record-engine description (records, unit enumerations,
// unions) as a named type registered once in a TypeRegistry. Its keys,
// presence and order come from that one description, the one its reader and
// writer use, so the bindings cannot drift from the wire.
//
//   api::TypeRegistry registry;
//   api::TypeDescription t = api::describe_type<std::optional<SendRequestParams>>(registry);
//   // t is nullable(reference "SendRequestParams"); the registry holds its definition.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/type_docs.hpp"
#include "utils/header_map.hpp"
#include "utils/json/record.hpp"
#include "utils/type_traits.hpp"

namespace vantrel::app::api {

namespace json = utils::json;

struct Unit;  // results.hpp: the value of a command that returns nothing

enum class Primitive : std::uint8_t { Bool, Text, Char, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// A named type's identity: its name and a 64-bit key unique per type.
struct TypeIdentity {
  std::string name;
  std::uint64_t key = 0;
  friend auto operator<=>(const TypeIdentity&, const TypeIdentity&) = default;
};

// An immutable, shared, compared-by-value box: descriptions nest.
template <class T>
class Boxed {
 public:
  Boxed(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit by design
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  friend bool operator==(const Boxed& a, const Boxed& b) { return a.value_ == b.value_ || *a.value_ == *b.value_; }

 private:
  std::shared_ptr<const T> value_;
};

struct TypeDescription;
struct FieldDescription;

struct PrimitiveType {
  Primitive kind;
  friend bool operator==(const PrimitiveType&, const PrimitiveType&) = default;
};
struct ListType {
  Boxed<TypeDescription> element;
  friend bool operator==(const ListType&, const ListType&) = default;
};
struct MapType {
  Boxed<TypeDescription> key;
  Boxed<TypeDescription> value;
  friend bool operator==(const MapType&, const MapType&) = default;
};
struct NullableType {
  Boxed<TypeDescription> inner;
  friend bool operator==(const NullableType&, const NullableType&) = default;
};
// The empty tuple: JSON null.
struct NothingType {
  friend bool operator==(const NothingType&, const NothingType&) = default;
};
// A named type by name and identity. Only the shell's push channel has a
// generic argument (its item type).
struct ReferenceType {
  TypeIdentity identity;
  std::vector<TypeDescription> generics;
  friend bool operator==(const ReferenceType&, const ReferenceType&) = default;
};
struct RecordType {
  std::string name;
  std::vector<std::string> generics;
  std::vector<FieldDescription> fields;  // in declaration order
  friend bool operator==(const RecordType&, const RecordType&) = default;
};

// How an enumeration is written: a bare name or {"Name": content}; the name
// under `tag` beside the content's fields; the name under `tag` and the
// content under `content`; the content alone.
enum class EnumForm : std::uint8_t { External, Internal, Adjacent, Untagged };

struct NoContent {
  friend bool operator==(const NoContent&, const NoContent&) = default;
};
struct VariantDescription {
  std::string name;
  std::string doc;
  // None, one value, or named fields.
  std::variant<NoContent, Boxed<TypeDescription>, std::vector<FieldDescription>> content;
  friend bool operator==(const VariantDescription&, const VariantDescription&) = default;
};
struct EnumerationType {
  std::string name;
  EnumForm form = EnumForm::External;
  std::string tag;          // Internal, Adjacent
  std::string content_key;  // Adjacent
  std::vector<VariantDescription> variants;  // in declaration order
  friend bool operator==(const EnumerationType&, const EnumerationType&) = default;
};

struct TypeDescription {
  std::variant<PrimitiveType, ListType, MapType, NullableType, NothingType, ReferenceType, RecordType,
               EnumerationType>
      form;

  static TypeDescription primitive(Primitive kind) { return {PrimitiveType{kind}}; }
  static TypeDescription text() { return primitive(Primitive::Text); }
  static TypeDescription nothing() { return {NothingType{}}; }
  static TypeDescription list(TypeDescription element) { return {ListType{std::move(element)}}; }
  static TypeDescription map(TypeDescription key, TypeDescription value) {
    return {MapType{std::move(key), std::move(value)}};
  }
  static TypeDescription nullable(TypeDescription inner) { return {NullableType{std::move(inner)}}; }
  static TypeDescription reference(TypeIdentity identity, std::vector<TypeDescription> generics = {}) {
    return {ReferenceType{std::move(identity), std::move(generics)}};
  }

  template <class F>
  const F* as() const {
    return std::get_if<F>(&form);
  }
  friend bool operator==(const TypeDescription&, const TypeDescription&) = default;
};

struct FieldDescription {
  std::string key;
  std::string doc;
  std::optional<std::string> deprecation;
  // The key may be left out of the object (a present key may still hold null
  // when the type is nullable).
  bool optional = false;
  bool flattened = false;
  TypeDescription type;
  friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};

// A named type's definition, held once in the registry.
struct NamedType {
  std::string name;
  std::string doc;
  std::optional<std::string> deprecation;
  TypeIdentity identity;
  std::string location;  // the C++ type that declares it
  TypeDescription shape;
  friend bool operator==(const NamedType&, const NamedType&) = default;
};

// Every named type met while describing, once, by identity. A type being
// defined holds a placeholder, so a type that refers to itself finds itself
// registered and the description does not recurse.
class TypeRegistry {
 public:
  // True when the identity was new: a placeholder holds its place until
  // define() stores the definition.
  bool reserve(const TypeIdentity& identity);
  void define(NamedType type);

  bool contains(const TypeIdentity& identity) const { return types_.contains(identity); }
  // nullptr when unknown or still a placeholder.
  const NamedType* find(const TypeIdentity& identity) const;
  // The first definition of that name (names are unique in a sound registry).
  const NamedType* find(std::string_view name) const;
  std::size_t size() const { return types_.size(); }
  // Every entry in identity order; a placeholder is an empty optional.
  const std::map<TypeIdentity, std::optional<NamedType>>& entries() const { return types_; }

 private:
  std::map<TypeIdentity, std::optional<NamedType>> types_;
};

// A documentation text in its described form: lines joined by line feeds,
// every non-empty line beginning with one blank.
std::string doc_comment(std::string_view text);

// The stable 64-bit key of a type, from its qualified C++ name.
std::uint64_t identity_key(std::string_view qualified_name);

// The shell's push channel delivering items of `item` to the page.
TypeDescription push_channel(TypeDescription item);

// Any JSON value: the named, self-referring type "JsonValue".
TypeDescription json_value_reference(TypeRegistry& registry);

// Descriptions of C++ types that have neither a record-engine description nor
// a generic one (a hand-written Codec, a codec picked per field): specialise
// with `static TypeDescription describe(TypeRegistry&)` for the wire form.
template <class T>
struct WireType;

template <class T>
TypeDescription describe_type(TypeRegistry& registry);

template <json::Described T>
TypeIdentity type_identity();
template <json::Described T>
NamedType definition(TypeRegistry& registry);
template <json::Described T>
TypeDescription type_reference(TypeRegistry& registry);

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

// The qualified C++ name of T, from the compiler's text of this function.
template <class T>
constexpr std::string_view qualified_name() {
  constexpr std::string_view text = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  constexpr std::size_t start = text.find(marker) + marker.size();
  constexpr std::size_t end = text.find_first_of(";]", start);
  return text.substr(start, end - start);
}

using utils::IsArray, utils::IsOptional, utils::IsVector;
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsTextMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <std::integral I>
constexpr Primitive integer_kind() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? Primitive::I8 : Primitive::U8;
    case 2: return s ? Primitive::I16 : Primitive::U16;
    case 4: return s ? Primitive::I32 : Primitive::U32;
    default: return s ? Primitive::I64 : Primitive::U64;
  }
}

// The wire form a field's codec writes. The codecs of the record engine are
// seen through; any other codec needs a WireType of its own.
template <class C>
struct CodecWire {
  static TypeDescription describe(TypeRegistry& registry) {
    static_assert(requires { WireType<C>::describe(registry); },
                  "a field with a codec of its own needs a WireType<Codec> describing what it writes "
                  "(api/wire_types.hpp)");
    return WireType<C>::describe(registry);
  }
};
template <class T, class E>
struct CodecWire<json::Codec<T, E>> {
  static TypeDescription describe(TypeRegistry& registry) { return describe_type<T>(registry); }
};
template <class I, json::Lit Name>
struct CodecWire<json::IntCodec<I, Name>> {
  static TypeDescription describe(TypeRegistry&) { return TypeDescription::primitive(integer_kind<I>()); }
};
template <class Inner, class T>
struct CodecWire<json::OptionalCodec<Inner, T>> {
  static TypeDescription describe(TypeRegistry& registry) {
    return TypeDescription::nullable(CodecWire<Inner>::describe(registry));
  }
};
template <class Inner, class T>
struct CodecWire<json::SeqCodec<Inner, T>> {
  static TypeDescription describe(TypeRegistry& registry) {
    return TypeDescription::list(CodecWire<Inner>::describe(registry));
  }
};

template <class T>
std::string_view type_doc() {
  if constexpr (requires { TypeDocs<T>::text; }) {
    return TypeDocs<T>::text;
  } else {
    return {};
  }
}
// The documentation of one field or variant of T, empty when it has none.
template <class T>
std::string_view member_doc(std::string_view key) {
  if constexpr (requires { TypeDocs<T>::fields; }) {
    for (const FieldDoc& doc : TypeDocs<T>::fields) {
      if (doc.key == key) return doc.text;
    }
  }
  return {};
}

// The fields of a described record as they are written: read-only keys are
// never written, so the bindings do not offer them.
template <class Docs, class Desc>
std::vector<FieldDescription> describe_fields(const Desc& desc, TypeRegistry& registry) {
  std::vector<FieldDescription> fields;
  fields.reserve(Desc::size);
  json::detail::for_each_indexed(desc.fields, [&](auto, const auto& f) {
    if (f.read_only_key) return;
    using F = std::remove_cvref_t<decltype(f)>;
    fields.push_back(FieldDescription{
        .key = std::string(f.key),
        .doc = doc_comment(member_doc<Docs>(f.key)),
        .deprecation = std::nullopt,
        .optional = f.presence != json::Presence::Required || f.skip_if_none,
        .flattened = false,
        .type = CodecWire<typename F::codec>::describe(registry),
    });
  });
  return fields;
}

template <class V, class A>
VariantDescription describe_variant(std::string_view name, TypeRegistry& registry) {
  VariantDescription variant{std::string(name), doc_comment(member_doc<V>(name)), NoContent{}};
  if constexpr (json::detail::UnitAlt<A>) {
    // no content
  } else if constexpr (json::detail::NewtypeAlt<A>) {
    variant.content = Boxed<TypeDescription>(describe_type<typename A::newtype_value_type>(registry));
  } else {
    variant.content = describe_fields<A>(json::desc_of<A>, registry);
  }
  return variant;
}

constexpr EnumForm enum_form(json::UnionForm form) {
  switch (form) {
    case json::UnionForm::External: return EnumForm::External;
    case json::UnionForm::Internal: return EnumForm::Internal;
    case json::UnionForm::Adjacent: return EnumForm::Adjacent;
    case json::UnionForm::Untagged: return EnumForm::Untagged;
  }
  return EnumForm::External;
}

template <class T>
TypeDescription shape_of(TypeRegistry& registry) {
  constexpr auto& desc = json::desc_of<T>;
  if constexpr (json::DescribedRecord<T>) {
    return {RecordType{std::string(desc.name), {}, describe_fields<T>(desc, registry)}};
  } else if constexpr (json::DescribedEnum<T>) {
    EnumerationType e{std::string(desc.name), EnumForm::External, {}, {}, {}};
    for (const std::string_view name : desc.names) {
      e.variants.push_back(VariantDescription{std::string(name), doc_comment(member_doc<T>(name)), NoContent{}});
    }
    return {std::move(e)};
  } else {
    using Var = json::detail::variant_of<T>;
    EnumerationType e{std::string(desc.name), enum_form(desc.form), std::string(desc.tag), std::string(desc.content),
                      {}};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (e.variants.push_back(describe_variant<T, std::variant_alternative_t<I, Var>>(desc.names[I], registry)), ...);
    }(std::make_index_sequence<std::variant_size_v<Var>>{});
    return {std::move(e)};
  }
}

}  // namespace detail

template <json::Described T>
TypeIdentity type_identity() {
  return TypeIdentity{std::string(json::desc_of<T>.name), identity_key(detail::qualified_name<T>())};
}

template <json::Described T>
NamedType definition(TypeRegistry& registry) {
  TypeIdentity identity = type_identity<T>();
  std::string name = identity.name;
  return NamedType{
      .name = std::move(name),
      .doc = doc_comment(detail::type_doc<T>()),
      .deprecation = std::nullopt,
      .identity = std::move(identity),
      .location = std::string(detail::qualified_name<T>()),
      .shape = detail::shape_of<T>(registry),
  };
}

template <json::Described T>
TypeDescription type_reference(TypeRegistry& registry) {
  TypeIdentity identity = type_identity<T>();
  if (registry.reserve(identity)) registry.define(definition<T>(registry));
  return TypeDescription::reference(std::move(identity));
}

template <class T>
TypeDescription describe_type(TypeRegistry& registry) {
  using detail::IsOptional, detail::IsVector, detail::IsArray, detail::IsTextMap, detail::IsDuration;
  if constexpr (std::is_same_v<T, bool>) {
    return TypeDescription::primitive(Primitive::Bool);
  } else if constexpr (std::is_same_v<T, char>) {
    return TypeDescription::primitive(Primitive::Char);
  } else if constexpr (std::is_integral_v<T>) {
    return TypeDescription::primitive(detail::integer_kind<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return TypeDescription::primitive(Primitive::F32);
  } else if constexpr (std::is_same_v<T, double>) {
    return TypeDescription::primitive(Primitive::F64);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return TypeDescription::text();
  } else if constexpr (std::is_void_v<T> || std::is_same_v<T, std::monostate> || std::is_same_v<T, Unit>) {
    return TypeDescription::nothing();
  } else if constexpr (IsDuration<T>::value) {
    return TypeDescription::primitive(Primitive::U64);  // whole seconds
  } else if constexpr (IsOptional<T>::value) {
    return TypeDescription::nullable(describe_type<typename T::value_type>(registry));
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    // A fixed-size tuple is an array of exactly its size on the wire.
    return TypeDescription::list(describe_type<typename T::value_type>(registry));
  } else if constexpr (IsTextMap<T>::value) {
    return TypeDescription::map(TypeDescription::text(), describe_type<typename T::mapped_type>(registry));
  } else if constexpr (std::is_same_v<T, utils::HeaderMap>) {
    return TypeDescription::map(TypeDescription::text(), TypeDescription::text());
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return json_value_reference(registry);
  } else if constexpr (json::Described<T>) {
    return type_reference<T>(registry);
  } else if constexpr (requires { WireType<T>::describe(registry); }) {
    return WireType<T>::describe(registry);
  } else {
    static_assert(detail::kAlwaysFalse<T>,
                  "no description for this type: give it a json describe() or a WireType<T> specialisation "
                  "(api/wire_types.hpp)");
  }
}

}  // namespace vantrel::app::api
