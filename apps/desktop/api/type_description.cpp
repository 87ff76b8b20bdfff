#include "api/type_description.hpp"

#include <utility>

namespace vantrel::app::api {

bool TypeRegistry::reserve(const TypeIdentity& identity) { return types_.try_emplace(identity).second; }

void TypeRegistry::define(NamedType type) {
  TypeIdentity identity = type.identity;
  types_.insert_or_assign(std::move(identity), std::optional<NamedType>(std::move(type)));
}

const NamedType* TypeRegistry::find(const TypeIdentity& identity) const {
  const auto it = types_.find(identity);
  return it == types_.end() || !it->second ? nullptr : &*it->second;
}

const NamedType* TypeRegistry::find(std::string_view name) const {
  for (const auto& [identity, type] : types_) {
    if (identity.name == name && type) return &*type;
  }
  return nullptr;
}

std::string doc_comment(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() + 8);
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) {
      out += ' ';
      out += line;
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

std::uint64_t identity_key(std::string_view qualified_name) {
  // FNV-1a: stable across builds and runs, which is all a key needs here.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : qualified_name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

TypeDescription push_channel(TypeDescription item) {
  std::vector<TypeDescription> generics;
  generics.push_back(std::move(item));
  return TypeDescription::reference(TypeIdentity{"Channel", identity_key("vantrel::app::api::Channel")},
                                    std::move(generics));
}

TypeDescription json_value_reference(TypeRegistry& registry) {
  constexpr std::string_view kLocation = "vantrel::utils::json::Value";
  TypeIdentity identity{"JsonValue", identity_key(kLocation)};
  if (registry.reserve(identity)) {
    // Its arrays and objects hold JSON values again: the reference below
    // finds the placeholder.
    const TypeDescription self = TypeDescription::reference(identity);
    auto one = [](std::string name, TypeDescription type) {
      return VariantDescription{std::move(name), {}, Boxed<TypeDescription>(std::move(type))};
    };
    EnumerationType shape{"JsonValue", EnumForm::Untagged, {}, {}, {}};
    shape.variants.push_back(VariantDescription{"Null", {}, NoContent{}});
    shape.variants.push_back(one("Bool", TypeDescription::primitive(Primitive::Bool)));
    shape.variants.push_back(one("Number", TypeDescription::primitive(Primitive::F64)));
    shape.variants.push_back(one("String", TypeDescription::text()));
    shape.variants.push_back(one("Array", TypeDescription::list(self)));
    shape.variants.push_back(one("Object", TypeDescription::map(TypeDescription::text(), self)));
    registry.define(NamedType{
        .name = identity.name,
        .doc = {},
        .deprecation = std::nullopt,
        .identity = identity,
        .location = std::string(kLocation),
        .shape = {std::move(shape)},
    });
  }
  return TypeDescription::reference(std::move(identity));
}

}  // namespace vantrel::app::api
