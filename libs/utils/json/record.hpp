// Records, unit enumerations and unions described once, declaratively; their
// readers and writers come from the description. A type describes itself with
// a `describe` function found by argument-dependent lookup, next to the type:
//
//   struct Matcher { std::string type; std::string value; std::optional<int> n; };
//   constexpr auto describe(json::Tag<Matcher>) {
//     return json::record<Matcher>("StringMatcherConfig",
//         json::required("type", &Matcher::type),
//         json::required("value", &Matcher::value),
//         json::optional("n", &Matcher::n));
//   }
//
// Record reading follows the object form (keys in any order, unknown keys
// skipped, missing keys settled in declaration order) and the array form
// (values by position, trailing defaulted fields may be left off).
#pragma once

#include <bitset>
#include <tuple>
#include <type_traits>
#include <variant>

#include "utils/json/codec.hpp"

namespace vantrel::utils::json {

template <class T>
struct Tag {};

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct NoDefault {};

// C = void picks Codec<M>.
template <class R, class M, class C, class D>
struct Field {
  using record_type = R;
  using member_type = M;
  using codec = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

  std::string_view key;
  M R::*member;
  Presence presence;
  D default_value;
  // Leave the key out of the written object when it holds no value.
  bool skip_if_none = false;
  // Read, never written: an older key the record still understands.
  bool read_only_key = false;
  // A second key that fills the same field.
  std::string_view alias{};

  M make_default() const {
    if constexpr (std::is_invocable_v<const D&>) {
      return default_value();
    } else if constexpr (std::is_same_v<D, NoDefault>) {
      return M{};
    } else {
      return M(default_value);
    }
  }
  constexpr Field omit_none() const {
    Field f = *this;
    f.skip_if_none = true;
    return f;
  }
  constexpr Field read_only() const {
    Field f = *this;
    f.read_only_key = true;
    return f;
  }
  constexpr Field also(std::string_view second_key) const {
    Field f = *this;
    f.alias = second_key;
    return f;
  }
};

// The key must be present.
template <class C = void, class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
  return Field<R, M, C, NoDefault>{key, member, Presence::Required, {}};
}
// The key may be absent; absent and null mean no value. The array form still
// needs the element.
template <class C = void, class R, class M>
constexpr auto optional(std::string_view key, M R::*member) {
  return Field<R, M, C, NoDefault>{key, member, Presence::Optional, {}};
}
// Absent takes the default (a value or a function returning one); the array
// form may leave it off at the end.
template <class C = void, class R, class M, class D = NoDefault>
constexpr auto defaulted(std::string_view key, M R::*member, D def = {}) {
  return Field<R, M, C, D>{key, member, Presence::Defaulted, def};
}

template <class R, class... Fs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

template <class R, class... Fs>
constexpr auto record(std::string_view name, Fs... fields) {
  static_assert(sizeof...(Fs) <= 64, "records hold at most 64 fields");
  return RecordDesc<R, Fs...>{name, std::tuple<Fs...>{fields...}};
}

// Unit enumerations: an enum class with values 0..N-1.
template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::string_view, N> names;
};
template <class E, class... S>
constexpr auto unit_enum(std::string_view name, S... names) {
  return EnumDesc<E, sizeof...(S)>{name, {std::string_view(names)...}};
}

// Union alternatives: a variant without content derives from UnitVariant, one
// holding a single value from NewtypeVariant<T>, and one with named fields is a
// described record.
struct UnitVariant {
  friend constexpr bool operator==(const UnitVariant&, const UnitVariant&) = default;
};
template <class T>
struct NewtypeVariant {
  using newtype_value_type = T;
  T value{};
  friend constexpr bool operator==(const NewtypeVariant&, const NewtypeVariant&) = default;
};

enum class UnionForm : std::uint8_t { External, Internal, Untagged, Adjacent };

template <class V, std::size_t N>
struct UnionDesc {
  std::string_view name;
  UnionForm form;
  std::string_view tag;  // internally and adjacently tagged
  std::array<std::string_view, N> names;
  std::string_view content{};  // adjacently tagged: the key of the variant's content
};
template <class V, class... S>
constexpr auto external_union(std::string_view name, S... names) {
  return UnionDesc<V, sizeof...(S)>{name, UnionForm::External, {}, {std::string_view(names)...}};
}
template <class V, class... S>
constexpr auto internal_union(std::string_view name, std::string_view tag, S... names) {
  return UnionDesc<V, sizeof...(S)>{name, UnionForm::Internal, tag, {std::string_view(names)...}};
}
// {"<tag>": name, "<content>": value}; a record alternative is the content as a
// whole (its own record texts), a unit alternative has no content key.
template <class V, class... S>
constexpr auto adjacent_union(std::string_view name, std::string_view tag, std::string_view content, S... names) {
  return UnionDesc<V, sizeof...(S)>{name, UnionForm::Adjacent, tag, {std::string_view(names)...}, content};
}
template <class V, class... S>
constexpr auto untagged_union(std::string_view name, S... names) {
  return UnionDesc<V, sizeof...(S)>{name, UnionForm::Untagged, {}, {std::string_view(names)...}};
}

template <class T>
concept Described = requires { describe(Tag<T>{}); };

template <class T>
inline constexpr auto desc_of = describe(Tag<T>{});

template <class T>
struct IsRecordDesc : std::false_type {};
template <class R, class... Fs>
struct IsRecordDesc<RecordDesc<R, Fs...>> : std::true_type {};
template <class T>
struct IsEnumDesc : std::false_type {};
template <class E, std::size_t N>
struct IsEnumDesc<EnumDesc<E, N>> : std::true_type {};
template <class T>
struct IsUnionDesc : std::false_type {};
template <class V, std::size_t N>
struct IsUnionDesc<UnionDesc<V, N>> : std::true_type {};

template <class T>
concept DescribedRecord = Described<T> && IsRecordDesc<std::remove_cvref_t<decltype(describe(Tag<T>{}))>>::value;
template <class T>
concept DescribedEnum = Described<T> && IsEnumDesc<std::remove_cvref_t<decltype(describe(Tag<T>{}))>>::value;
template <class T>
concept DescribedUnion = Described<T> && IsUnionDesc<std::remove_cvref_t<decltype(describe(Tag<T>{}))>>::value;

namespace detail {

// The texts a record's errors need, built only when an error happens.
struct RecordNames {
  std::string_view union_name;  // empty for a plain record
  std::string_view name;
  std::string expectation() const {
    return union_name.empty() ? "struct " + std::string(name)
                              : "struct variant " + std::string(union_name) + "::" + std::string(name);
  }
};

// Where the fields of a record come from inside a union's content.
struct RecordSource {
  std::string_view skip_key{};   // the tag key of an internally tagged union
  std::size_t array_offset = 0;  // the tag element of an array form
};

template <class Fn, class Tuple>
constexpr void for_each_indexed(Tuple& t, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...); }(
      std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Tuple>>>{});
}

template <class R, class Desc>
Status read_fields(const Value& v, R& out, ReadCtx ctx, const Desc& desc, const RecordNames& names,
                   RecordSource src = {}) {
  constexpr std::size_t kCount = Desc::size;
  if (v.is_object()) {
    std::bitset<kCount == 0 ? 1 : kCount> seen;
    for (const auto& [k, e] : v.items()) {
      if (!src.skip_key.empty() && k == src.skip_key) continue;
      Status status;
      bool matched = false;
      for_each_indexed(desc.fields, [&](auto idx, const auto& f) {
        if (matched || !(k == f.key || (!f.alias.empty() && k == f.alias))) return;
        matched = true;
        if (seen[idx]) {
          status = error(duplicate_field(f.key));
          return;
        }
        seen[idx] = true;
        status = std::remove_cvref_t<decltype(f)>::codec::read(e, out.*(f.member), ctx);
      });
      if (!status) return status;
    }
    Status status;
    for_each_indexed(desc.fields, [&](auto idx, const auto& f) {
      if (!status || seen[idx]) return;
      switch (f.presence) {
        case Presence::Required: status = error(missing_field(f.key)); break;
        case Presence::Optional: out.*(f.member) = {}; break;
        case Presence::Defaulted: out.*(f.member) = f.make_default(); break;
      }
    });
    return status;
  }
  if (v.is_array()) {
    const std::size_t n = v.size() > src.array_offset ? v.size() - src.array_offset : 0;
    Status status;
    for_each_indexed(desc.fields, [&](auto idx, const auto& f) {
      if (!status) return;
      if (idx < n) {
        status = std::remove_cvref_t<decltype(f)>::codec::read(v[src.array_offset + idx], out.*(f.member), ctx);
      } else if (f.presence == Presence::Defaulted) {
        out.*(f.member) = f.make_default();
      } else {
        status = error(invalid_length(idx, length_text(names.expectation(), kCount)));
      }
    });
    if (!status) return status;
    if (n > kCount) {
      return error(invalid_length(n, ctx.buffered ? in_sequence_text(kCount) : std::string("fewer elements in array")));
    }
    return {};
  }
  return error(invalid_type(v, names.expectation()));
}

template <class R, class Desc>
void write_fields(Writer& w, const R& r, const Desc& desc) {
  for_each_indexed(desc.fields, [&](auto, const auto& f) {
    if (f.read_only_key) return;
    const auto& m = r.*(f.member);
    if constexpr (requires { m.has_value(); }) {
      if (f.skip_if_none && !m.has_value()) return;
    }
    w.key(f.key);
    std::remove_cvref_t<decltype(f)>::codec::write(w, m);
  });
}

}  // namespace detail

template <DescribedRecord R>
struct Codec<R> {
  static Status read(const Value& v, R& out, ReadCtx c) {
    constexpr auto& desc = desc_of<R>;
    return detail::read_fields(v, out, c, desc, detail::RecordNames{{}, desc.name});
  }
  static void write(Writer& w, const R& r) {
    w.begin_object();
    detail::write_fields(w, r, desc_of<R>);
    w.end_object();
  }
};

namespace detail {

template <class Names>
std::optional<std::size_t> find_name(const Names& names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return i;
  }
  return std::nullopt;
}

// A variant named by a string, or by the one key of an object whose value is the
// content (nullptr for the string form).
inline std::expected<std::pair<std::string_view, const Value*>, std::string> split_named(const Value& v) {
  if (v.is_string()) return std::pair<std::string_view, const Value*>{v.get_ref<const std::string&>(), nullptr};
  if (!v.is_object()) return std::unexpected(invalid_type(v, "string or map"));
  if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
  auto it = v.begin();
  return std::pair<std::string_view, const Value*>{it.key(), &it.value()};
}

// The content of a variant without content: null, or in a buffered value also {}.
inline Status read_unit_content(const Value& c, ReadCtx ctx) {
  if (c.is_null() || (ctx.buffered && c.is_object() && c.empty())) return {};
  return error(invalid_type(c, "unit"));
}

}  // namespace detail

template <DescribedEnum E>
struct Codec<E> {
  static Status read(const Value& v, E& out, ReadCtx c) {
    constexpr auto& desc = desc_of<E>;
    auto named = detail::split_named(v);
    if (!named) return error(std::move(named.error()));
    const auto [name, content] = *named;
    auto idx = detail::find_name(desc.names, name);
    if (!idx) return error(unknown_variant(name, desc.names));
    if (content != nullptr) {
      if (auto s = detail::read_unit_content(*content, c); !s) return s;
    }
    out = static_cast<E>(*idx);
    return {};
  }
  static void write(Writer& w, E e) { w.string(name(e)); }
  static std::string_view name(E e) { return desc_of<E>.names[static_cast<std::size_t>(e)]; }
};

// The printed name of a described enumeration value.
template <DescribedEnum E>
std::string_view enum_name(E e) {
  return Codec<E>::name(e);
}

namespace detail {

template <class A>
concept UnitAlt = std::is_base_of_v<UnitVariant, A>;
template <class A>
concept NewtypeAlt = requires { typename A::newtype_value_type; };

// Reads the content of alternative A (named `name`) from `c`.
template <class A>
Status read_alternative(const Value& c, A& out, ReadCtx ctx, std::string_view union_name, std::string_view name,
                        RecordSource src = {}) {
  if constexpr (UnitAlt<A>) {
    return {};
  } else if constexpr (NewtypeAlt<A>) {
    using T = typename A::newtype_value_type;
    if constexpr (DescribedRecord<T>) {
      return read_fields(c, out.value, ctx, desc_of<T>, RecordNames{{}, desc_of<T>.name}, src);
    } else {
      return Codec<T>::read(c, out.value, ctx);
    }
  } else {
    // Errors name the variant by its record's name, which may differ from its wire name.
    (void)name;
    return read_fields(c, out, ctx, desc_of<A>, RecordNames{union_name, desc_of<A>.name}, src);
  }
}

// Unions are std::variant or a struct deriving from one (which gives the union
// a namespace of its own for `describe`).
template <class... Ts>
std::variant<Ts...> as_variant(const std::variant<Ts...>&);
template <class V>
using variant_of = decltype(as_variant(std::declval<const V&>()));

template <class V, std::size_t I = 0>
Status emplace_by_index(std::size_t index, V& out, auto&& fn) {
  if constexpr (I < std::variant_size_v<variant_of<V>>) {
    if (index == I) {
      auto& alt = out.template emplace<I>();
      return fn(alt, std::integral_constant<std::size_t, I>{});
    }
    return emplace_by_index<V, I + 1>(index, out, fn);
  } else {
    return error("variant index out of range");
  }
}

}  // namespace detail

template <DescribedUnion V>
struct Codec<V> {
  static constexpr auto& desc = desc_of<V>;
  using Var = detail::variant_of<V>;
  static constexpr std::size_t kCount = std::variant_size_v<Var>;
  static_assert(desc.names.size() == kCount, "one name per alternative");

  static Status read(const Value& v, V& out, ReadCtx c) {
    if constexpr (desc.form == UnionForm::External) {
      return read_external(v, out, c);
    } else if constexpr (desc.form == UnionForm::Internal) {
      return read_internal(v, out, c);
    } else if constexpr (desc.form == UnionForm::Adjacent) {
      return read_adjacent(v, out, c);
    } else {
      return read_untagged(v, out, c);
    }
  }

  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          const std::string_view name = desc.names[v.index()];
          if constexpr (desc.form == UnionForm::External) {
            if constexpr (detail::UnitAlt<A>) {
              w.string(name);
            } else {
              w.begin_object();
              w.key(name);
              write_content(w, alt);
              w.end_object();
            }
          } else if constexpr (desc.form == UnionForm::Adjacent) {
            w.begin_object();
            w.key(desc.tag);
            w.string(name);
            if constexpr (!detail::UnitAlt<A>) {
              w.key(desc.content);
              write_content(w, alt);
            }
            w.end_object();
          } else if constexpr (desc.form == UnionForm::Internal) {
            w.begin_object();
            w.key(desc.tag);
            w.string(name);
            if constexpr (detail::NewtypeAlt<A>) {
              static_assert(DescribedRecord<typename A::newtype_value_type>,
                            "an internally tagged variant holds named fields or one record");
              detail::write_fields(w, alt.value, desc_of<typename A::newtype_value_type>);
            } else if constexpr (!detail::UnitAlt<A>) {
              detail::write_fields(w, alt, desc_of<A>);
            }
            w.end_object();
          } else {
            if constexpr (detail::UnitAlt<A>) {
              w.null();
            } else {
              write_content(w, alt);
            }
          }
        },
        static_cast<const Var&>(v));
  }

 private:
  template <class A>
  static void write_content(Writer& w, const A& alt) {
    if constexpr (detail::NewtypeAlt<A>) {
      Codec<typename A::newtype_value_type>::write(w, alt.value);
    } else {
      Codec<A>::write(w, alt);
    }
  }

  static Status read_external(const Value& v, V& out, ReadCtx c) {
    auto named = detail::split_named(v);
    if (!named) return error(std::move(named.error()));
    const auto [name, content] = *named;
    auto idx = detail::find_name(desc.names, name);
    if (!idx) return error(unknown_variant(name, desc.names));
    return detail::emplace_by_index(*idx, out, [&](auto& alt, auto) -> Status {
      using A = std::remove_cvref_t<decltype(alt)>;
      if constexpr (detail::UnitAlt<A>) {
        return content ? detail::read_unit_content(*content, c) : Status{};
      } else {
        if (content == nullptr) {
          return error(invalid_type_text("unit variant", detail::NewtypeAlt<A> ? "newtype variant" : "struct variant"));
        }
        return detail::read_alternative(*content, alt, c, desc.name, name);
      }
    });
  }

  // The tag value: a string naming the variant; inside buffered content an
  // unsigned index also selects one.
  static std::expected<std::size_t, std::string> read_tag(const Value& t, ReadCtx c) {
    if (t.is_string()) {
      auto idx = detail::find_name(desc.names, t.get_ref<const std::string&>());
      if (!idx) return std::unexpected(unknown_variant(t.get_ref<const std::string&>(), desc.names));
      return *idx;
    }
    if (c.buffered && t.is_number_unsigned()) {
      const auto n = t.get<std::uint64_t>();
      if (n >= kCount) return std::unexpected(invalid_value(t, "variant index 0 <= i < " + std::to_string(kCount)));
      return static_cast<std::size_t>(n);
    }
    return std::unexpected(invalid_type(t, "variant identifier"));
  }

  static Status read_internal(const Value& v, V& out, ReadCtx c) {
    const Value* tag = nullptr;
    detail::RecordSource src;
    if (v.is_object()) {
      auto it = v.find(desc.tag);
      if (it == v.end()) return error(missing_field(desc.tag));
      tag = &it.value();
      src.skip_key = desc.tag;
    } else if (v.is_array()) {
      if (v.empty()) return error(missing_field(desc.tag));
      tag = &v[0];
      src.array_offset = 1;
    } else {
      return error(invalid_type(v, "internally tagged enum " + std::string(desc.name)));
    }
    auto idx = read_tag(*tag, c);
    if (!idx) return error(std::move(idx.error()));
    const ReadCtx inner = c.as_buffered();
    return detail::emplace_by_index(*idx, out, [&](auto& alt, auto) -> Status {
      return detail::read_alternative(v, alt, inner, desc.name, desc.names[*idx], src);
    });
  }

  // The content of one alternative of an adjacently tagged union.
  static Status read_adjacent_content(std::size_t index, const Value* content, V& out, ReadCtx c) {
    return detail::emplace_by_index(index, out, [&](auto& alt, auto) -> Status {
      using A = std::remove_cvref_t<decltype(alt)>;
      if constexpr (detail::UnitAlt<A>) {
        return content ? detail::read_unit_content(*content, c) : Status{};
      } else {
        if (content == nullptr) return error(missing_field(desc.content));
        if constexpr (detail::NewtypeAlt<A>) {
          return Codec<typename A::newtype_value_type>::read(*content, alt.value, c);
        } else {
          return Codec<A>::read(*content, alt, c);
        }
      }
    });
  }

  static Status read_adjacent(const Value& v, V& out, ReadCtx c) {
    const std::string expectation = "adjacently tagged enum " + std::string(desc.name);
    if (v.is_object()) {
      const Value* tag = nullptr;
      const Value* content = nullptr;
      bool content_first = false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == desc.tag) {
          tag = &it.value();
        } else if (it.key() == desc.content) {
          content = &it.value();
          content_first = tag == nullptr;
        }
      }
      if (tag == nullptr) return error(missing_field(desc.tag));
      auto idx = read_tag(*tag, c);
      if (!idx) return error(std::move(idx.error()));
      // Content met before its tag is held until the tag is known, and then read
      // by the rules of held content.
      return read_adjacent_content(*idx, content, out, c.as_buffered(c.buffered || content_first));
    }
    if (v.is_array()) {
      if (v.empty()) return error(invalid_length(0, expectation));
      auto idx = read_tag(v[0], c);
      if (!idx) return error(std::move(idx.error()));
      if (v.size() < 2) return error(invalid_length(1, expectation));
      if (auto s = read_adjacent_content(*idx, &v[1], out, c); !s) return s;
      if (v.size() > 2) {
        return error(invalid_length(v.size(), c.buffered ? in_sequence_text(2) : std::string("fewer elements in array")));
      }
      return {};
    }
    return error(invalid_type(v, expectation));
  }

  static Status read_untagged(const Value& v, V& out, ReadCtx c) {
    const ReadCtx inner = c.as_buffered();
    bool done = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (try_alternative<I>(v, out, inner, done), ...);
    }(std::make_index_sequence<kCount>{});
    if (!done) return error(untagged_mismatch(desc.name));
    return {};
  }

  template <std::size_t I>
  static void try_alternative(const Value& v, V& out, ReadCtx c, bool& done) {
    if (done) return;
    using A = std::variant_alternative_t<I, Var>;
    A alt{};
    Status s;
    if constexpr (detail::UnitAlt<A>) {
      s = v.is_null() ? Status{} : error("");
    } else {
      s = detail::read_alternative(v, alt, c, desc.name, desc.names[I]);
    }
    if (s) {
      out.template emplace<I>(std::move(alt));
      done = true;
    }
  }
};

// Calls fn(key, value) for each field of a described record, in declaration
// order; for text forms of records other than JSON (log lines).
template <DescribedRecord R, class Fn>
void for_each_field(const R& r, Fn&& fn) {
  detail::for_each_indexed(desc_of<R>.fields, [&](auto, const auto& f) { fn(f.key, r.*(f.member)); });
}

template <DescribedRecord R>
constexpr std::string_view record_name() {
  return desc_of<R>.name;
}

// ---- Entry points -----------------------------------------------------------

// `secrets` is given when `v` comes from the stored document.
template <Readable T>
std::expected<T, std::string> from_value(const Value& v, const SecretProtector* secrets = nullptr) {
  T out{};
  if (auto s = Codec<T>::read(v, out, ReadCtx{.secrets = secrets}); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Appends the compact JSON of `v` to `out`.
template <class T>
void append_json(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}

// Command results start with room for this much.
inline constexpr std::size_t kResultBufferSize = 128;

template <class T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(kResultBufferSize);
  append_json(out, v);
  return out;
}

// The 2-space indented form.
template <class T>
std::string to_json_pretty(const T& v, int indent = 2) {
  std::string out;
  Writer w(out, indent);
  Codec<T>::write(w, v);
  return out;
}

}  // namespace vantrel::utils::json
