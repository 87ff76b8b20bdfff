#include "tools/typescript_bindings.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vantrel::app::tools {

namespace {

using api::TypeDescription;

// Names the module defines itself or imports.
constexpr std::array<std::string_view, 5> kOwnNames = {"Result", "Channel", "commands", "direct", "subscriptions"};
constexpr std::string_view kChannelName = "Channel";
// Objects and unions whose line would be longer than this take one line per
// member.
constexpr std::size_t kLineWidth = 100;

constexpr std::array<std::string_view, 45> kReservedWords = {
    "await",   "break",      "case",      "catch",   "class",     "const",     "continue", "debugger", "default",
    "delete",  "do",         "else",      "enum",    "export",    "extends",   "false",    "finally",  "for",
    "function", "if",        "implements", "import", "in",        "instanceof", "interface", "let",    "new",
    "null",    "package",    "private",   "protected", "public",  "return",    "static",   "super",    "switch",
    "this",    "throw",      "true",      "try",     "typeof",    "var",       "void",     "while",    "with"};

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_reserved(std::string_view s) {
  for (const std::string_view w : kReservedWords) {
    if (w == s) return true;
  }
  return false;
}

// A JSON string literal, which is also a TypeScript one.
std::string string_literal(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string property_name(std::string_view key) { return is_identifier(key) ? std::string(key) : string_literal(key); }

// A JSDoc block of a described doc text (each line after its one blank), at
// the given indentation; nothing for an empty text.
std::string js_doc(std::string_view doc, std::string_view indent) {
  if (doc.empty()) return {};
  std::vector<std::string> lines;
  while (true) {
    const std::size_t end = doc.find('\n');
    std::string_view line = doc.substr(0, end);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::string text(line);
    // The comment must not end early.
    for (std::size_t at = text.find("*/"); at != std::string::npos; at = text.find("*/", at + 2)) {
      text.insert(at + 1, "\\");
    }
    lines.push_back(std::move(text));
    if (end == std::string_view::npos) break;
    doc.remove_prefix(end + 1);
  }
  std::string out;
  if (lines.size() == 1) return fmt::format("{}/** {} */\n", indent, lines.front());
  out += fmt::format("{}/**\n", indent);
  for (const std::string& line : lines) {
    out += line.empty() ? fmt::format("{} *\n", indent) : fmt::format("{} * {}\n", indent, line);
  }
  out += fmt::format("{} */\n", indent);
  return out;
}

// A rendered type and whether it is a union or intersection at the top (and
// so needs parentheses inside a list).
struct Rendered {
  std::string text;
  bool compound = false;
};

class Writer {
 public:
  explicit Writer(const api::TypeRegistry& registry) : registry_(registry) {}

  std::expected<Rendered, std::string> type(const TypeDescription& t) {
    using namespace api;
    if (const auto* p = t.as<PrimitiveType>()) return Rendered{primitive(p->kind)};
    if (const auto* l = t.as<ListType>()) {
      auto inner = type(*l->element);
      if (!inner) return inner;
      return Rendered{inner->compound ? "(" + inner->text + ")[]" : inner->text + "[]"};
    }
    if (const auto* m = t.as<MapType>()) {
      auto key = type(*m->key);
      if (!key) return key;
      auto value = type(*m->value);
      if (!value) return value;
      if (m->key->as<api::PrimitiveType>() != nullptr && key->text == "string") {
        return Rendered{fmt::format("{{ [key: string]: {} }}", value->text)};
      }
      return Rendered{fmt::format("{{ [key in {}]: {} }}", key->text, value->text)};
    }
    if (const auto* n = t.as<NullableType>()) {
      if (n->inner->as<NullableType>() != nullptr || n->inner->as<NothingType>() != nullptr) return type(*n->inner);
      auto inner = type(*n->inner);
      if (!inner) return inner;
      return Rendered{inner->text + " | null", true};
    }
    if (t.as<NothingType>() != nullptr) return Rendered{"null"};
    if (const auto* r = t.as<ReferenceType>()) return reference(*r);
    if (const auto* r = t.as<RecordType>()) return record(r->fields, "");
    if (const auto* e = t.as<EnumerationType>()) return enumeration(*e, "");
    return std::unexpected(std::string("a type description of an unknown form"));
  }

  // `export type Name = ...;` with its doc block.
  std::expected<std::string, std::string> named(const api::NamedType& named) {
    std::string out = js_doc(named.doc, "");
    // "export type " and " = " and ";"
    const std::size_t lead = named.name.size() + 16;
    if (const auto* r = named.shape.as<api::RecordType>()) {
      auto body = record(r->fields, "", "", lead);
      if (!body) return std::unexpected(body.error());
      return out + fmt::format("export type {} = {};\n", named.name, body->text);
    }
    if (const auto* e = named.shape.as<api::EnumerationType>()) {
      auto body = enumeration(*e, "", lead);
      if (!body) return std::unexpected(body.error());
      return out + fmt::format("export type {} ={}{};\n", named.name, body->text.starts_with("\n") ? "" : " ",
                               body->text);
    }
    auto body = type(named.shape);
    if (!body) return std::unexpected(body.error());
    return out + fmt::format("export type {} = {};\n", named.name, body->text);
  }

  bool uses_channel() const { return uses_channel_; }

 private:
  static std::string primitive(api::Primitive kind) {
    switch (kind) {
      case api::Primitive::Bool: return "boolean";
      case api::Primitive::Text:
      case api::Primitive::Char: return "string";
      default: return "number";
    }
  }

  std::expected<Rendered, std::string> reference(const api::ReferenceType& r) {
    const std::string& name = r.identity.name;
    if (name == kChannelName) {
      uses_channel_ = true;
    } else if (registry_.find(r.identity) == nullptr) {
      return std::unexpected(fmt::format("the type {} is referred to but never defined", name));
    }
    if (r.generics.empty()) return Rendered{name};
    std::string out = name + "<";
    for (std::size_t i = 0; i < r.generics.size(); ++i) {
      auto g = type(r.generics[i]);
      if (!g) return g;
      out += (i == 0 ? "" : ", ") + g->text;
    }
    return Rendered{out + ">"};
  }

  // An object type: on one line when it is short and has no doc, else one
  // field per line with its doc. `lead` comes first (an enumeration's tag).
  std::expected<Rendered, std::string> record(const std::vector<api::FieldDescription>& fields,
                                              const std::string& lead, std::string_view indent = "",
                                              std::size_t lead_width = 0) {
    std::vector<std::pair<std::string, std::string>> members;  // doc, "key: type"
    if (!lead.empty()) members.emplace_back("", lead);
    bool documented = false;
    for (const api::FieldDescription& f : fields) {
      auto t = type(f.type);
      if (!t) return t;
      members.emplace_back(f.doc, fmt::format("{}{}: {}", property_name(f.key), f.optional ? "?" : "", t->text));
      documented = documented || !f.doc.empty();
    }
    if (members.empty()) return Rendered{"Record<string, never>"};
    std::size_t width = lead_width + indent.size() + 4;
    for (const auto& member : members) width += member.second.size() + 2;
    std::string out = "{";
    if (documented || width > kLineWidth) {
      const std::string inner = std::string(indent) + "  ";
      out += "\n";
      for (const auto& [doc, member] : members) out += js_doc(doc, inner) + inner + member + ";\n";
      out += std::string(indent) + "}";
      return Rendered{out};
    }
    for (std::size_t i = 0; i < members.size(); ++i) out += (i == 0 ? " " : "; ") + members[i].second;
    return Rendered{out + " }"};
  }

  std::expected<Rendered, std::string> variant(const api::EnumerationType& e, const api::VariantDescription& v) {
    using api::EnumForm;
    const std::string name = string_literal(v.name);
    const std::string tag_member = fmt::format("{}: {}", property_name(e.tag), name);
    const auto* one = std::get_if<api::Boxed<TypeDescription>>(&v.content);
    const auto* fields = std::get_if<std::vector<api::FieldDescription>>(&v.content);
    std::expected<Rendered, std::string> content = Rendered{};
    if (one != nullptr) content = type(**one);
    if (fields != nullptr) content = record(*fields, "", "  ");
    if (!content) return content;
    const bool unit = one == nullptr && fields == nullptr;
    switch (e.form) {
      case EnumForm::External:
        if (unit) return Rendered{name};
        return Rendered{fmt::format("{{ {}: {} }}", property_name(v.name), content->text)};
      case EnumForm::Internal:
        if (unit) return Rendered{fmt::format("{{ {} }}", tag_member)};
        if (fields != nullptr) return record(*fields, tag_member, "  ");
        return Rendered{fmt::format("({{ {} }} & {})", tag_member, content->text)};
      case EnumForm::Adjacent:
        if (unit) return Rendered{fmt::format("{{ {} }}", tag_member)};
        return Rendered{fmt::format("{{ {}; {}: {} }}", tag_member, property_name(e.content_key), content->text)};
      case EnumForm::Untagged:
        if (unit) return Rendered{"null"};
        return content;
    }
    return content;
  }

  // On one line when no variant has a doc and the line stays short; else one
  // variant per line, each after "| ".
  std::expected<Rendered, std::string> enumeration(const api::EnumerationType& e, std::string_view indent,
                                                   std::size_t lead_width = 0) {
    if (e.variants.empty()) return Rendered{"never"};
    std::vector<std::pair<std::string, std::string>> parts;  // doc, type
    bool documented = false;
    std::size_t width = lead_width;
    for (const api::VariantDescription& v : e.variants) {
      auto t = variant(e, v);
      if (!t) return t;
      width += t->text.size() + 3;
      documented = documented || !v.doc.empty();
      parts.emplace_back(v.doc, std::move(t->text));
    }
    if (parts.size() == 1) return Rendered{parts.front().second};
    std::string out;
    if (!documented && width <= kLineWidth) {
      for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : " | ") + parts[i].second;
      return Rendered{out, true};
    }
    const std::string inner = std::string(indent) + "  ";
    for (const auto& [doc, text] : parts) out += "\n" + js_doc(doc, inner) + inner + "| " + text;
    // js_doc ends in a line feed; the first line break belongs to the caller.
    return Rendered{out, true};
  }

  const api::TypeRegistry& registry_;
  bool uses_channel_ = false;
};

// A push channel argument: the transport's Channel of its items.
bool is_push_channel(const TypeDescription& t) {
  const auto* r = t.as<api::ReferenceType>();
  return r != nullptr && r->identity.name == kChannelName;
}

std::string_view argument_name(std::string_view camel, std::string& storage) {
  if (!is_reserved(camel)) return camel;
  storage = std::string(camel) + "_";
  return storage;
}

constexpr std::string_view kPreamble = R"(// The backend's commands and the types they carry, generated by vantrel_bindings
// from the command table. Do not edit by hand: scripts/bindings regenerates it.

)";

constexpr std::string_view kResultAndCall = R"(
export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

// A rejection with the backend's error text becomes an error result; any other
// failure (the call could not be delivered) is raised to the caller.
async function call<T>(command: string, args: Record<string, unknown>): Promise<Result<T, string>> {
  try {
    return { status: "ok", data: (await invoke(command, args)) as T };
  } catch (error) {
    if (typeof error === "string") return { status: "error", error };
    throw error;
  }
}
)";

}  // namespace

std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool raise = false;
  for (const char c : snake) {
    if (c == '_') {
      raise = true;
      continue;
    }
    out += raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    raise = false;
  }
  return out;
}

std::expected<std::string, std::string> typescript_bindings(const std::vector<api::CommandDescription>& commands,
                                                            const api::TypeRegistry& registry) {
  // Every name once, none of the module's own.
  std::map<std::string, const api::NamedType*> by_name;
  for (const auto& [identity, type] : registry.entries()) {
    if (!type) return std::unexpected(fmt::format("the type {} was never defined", identity.name));
    for (const std::string_view own : kOwnNames) {
      if (identity.name == own) return std::unexpected(fmt::format("a type may not be named {}", identity.name));
    }
    const auto [it, fresh] = by_name.emplace(identity.name, &*type);
    if (!fresh) {
      return std::unexpected(fmt::format("two types are named {}: {} and {}", identity.name, it->second->location,
                                         type->location));
    }
  }

  Writer writer(registry);
  std::string methods;
  std::string direct;
  std::string subscriptions;
  for (const api::CommandDescription& c : commands) {
    std::string params;
    std::string args;
    std::optional<std::string> channel;
    for (const api::CommandArgument& a : c.arguments) {
      auto t = writer.type(a.type);
      if (!t) return std::unexpected(fmt::format("command {}: {}", c.name, t.error()));
      const std::string key = camel_case(a.name);
      std::string storage;
      const std::string_view local = argument_name(key, storage);
      params += fmt::format("{}{}: {}", params.empty() ? "" : ", ", local, t->text);
      args += fmt::format("{}{}", args.empty() ? " " : ", ",
                          local == key ? key : fmt::format("{}: {}", property_name(key), local));
      if (is_push_channel(a.type)) {
        // A subscription names one key; a second channel would have none.
        if (channel) return std::unexpected(fmt::format("command {}: more than one push channel", c.name));
        channel = key;
      }
    }
    auto value = writer.type(c.result.value);
    if (!value) return std::unexpected(fmt::format("command {}: {}", c.name, value.error()));
    auto error = writer.type(c.result.error);
    if (!error) return std::unexpected(fmt::format("command {}: {}", c.name, error.error()));
    const std::string method = camel_case(c.name);
    const std::string payload = fmt::format("{{{}{}}}", args, args.empty() ? "" : " ");
    methods += js_doc(c.doc, "  ");
    methods += fmt::format("  async {}({}): Promise<Result<{}, {}>> {{\n", method, params, value->text, error->text);
    // The call's data is the command's value, as the backend wrote it.
    methods += fmt::format("    return call(\"{}\", {});\n  }},\n", c.name, payload);
    if (c.direct) {
      direct += js_doc(c.doc, "  ");
      direct += fmt::format("  async {}({}): Promise<{}> {{\n", method, params, value->text);
      direct += fmt::format("    return invoke<{}>(\"{}\", {});\n  }},\n", value->text, c.name, payload);
    }
    if (channel) {
      subscriptions += fmt::format("  {}: {{ command: {}, channel: {} }},\n", method, string_literal(c.name),
                                   string_literal(*channel));
    }
  }

  std::string types;
  for (const auto& [name, type] : by_name) {
    auto text = writer.named(*type);
    if (!text) return std::unexpected(fmt::format("type {}: {}", name, text.error()));
    types += "\n" + *text;
  }

  std::string out(kPreamble);
  out += fmt::format("import {{ invoke }} from \"{}\";\n", kTransportModule);
  if (writer.uses_channel()) out += fmt::format("import type {{ Channel }} from \"{}\";\n", kTransportModule);
  out += kResultAndCall;
  out += "\nexport const commands = {\n" + methods + "};\n";
  out += "\n// The marked commands called directly: each resolves to the command's value and\n"
         "// rejects with the backend's error text.\n";
  out += "export const direct = {\n" + direct + "};\n";
  out += "\n// Each command that takes a push channel, with the key its channel goes under.\n";
  out += "export const subscriptions = {\n" + subscriptions + "} as const;\n";
  out += types;
  return out;
}

}  // namespace vantrel::app::tools
