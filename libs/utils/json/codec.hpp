// Readers and writers of the JSON kinds every record is made of: flags, texts,
// integers of fixed widths, durations in seconds, optionals, lists, maps,
// fixed-size tuples and any JSON value. Records and unions (record.hpp) are
// built on these. A reader fills its target or returns the one error text of
// the program's formats; readers never throw.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/json/errors.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::utils::json {

// Reading state passed down the tree. `buffered` is set inside the content of an
// internally tagged or untagged union, where a few rules differ. `secrets` is set
// when reading the stored document, whose secret fields are kept protected.
struct ReadCtx {
  bool buffered = false;
  const SecretProtector* secrets = nullptr;

  constexpr ReadCtx as_buffered(bool b = true) const { return ReadCtx{b, secrets}; }
};

using Status = std::expected<void, std::string>;
inline std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

// Codec<T>: static Status read(const Value&, T&, ReadCtx); static void write(Writer&, const T&).
template <class T, class Enable = void>
struct Codec;

template <class T>
concept Readable = requires(const Value& v, T& t, ReadCtx c) {
  { Codec<T>::read(v, t, c) } -> std::same_as<Status>;
};

// A string literal usable as a template argument (width texts).
template <std::size_t N>
struct Lit {
  char text[N]{};
  constexpr Lit(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <>
struct Codec<bool> {
  static Status read(const Value& v, bool& out, ReadCtx) {
    if (!v.is_boolean()) return error(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static Status read(const Value& v, std::string& out, ReadCtx) {
    if (!v.is_string()) return error(invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// An integer of type I whose errors name the width `Name` ("u16", "usize").
template <class I, Lit Name>
struct IntCodec {
  static Status read(const Value& v, I& out, ReadCtx) {
    using L = std::numeric_limits<I>;
    switch (v.type()) {
      case Value::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(L::max())) return error(invalid_value(v, Name.view()));
        out = static_cast<I>(u);
        return {};
      }
      case Value::value_t::number_integer: {
        const auto i = v.get<std::int64_t>();
        if constexpr (L::is_signed) {
          if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max())) {
            return error(invalid_value(v, Name.view()));
          }
        } else {
          if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max())) {
            return error(invalid_value(v, Name.view()));
          }
        }
        out = static_cast<I>(i);
        return {};
      }
      default: return error(invalid_type(v, Name.view()));
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::numeric_limits<I>::is_signed) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <> struct Codec<std::uint8_t> : IntCodec<std::uint8_t, "u8"> {};
template <> struct Codec<std::uint16_t> : IntCodec<std::uint16_t, "u16"> {};
template <> struct Codec<std::uint32_t> : IntCodec<std::uint32_t, "u32"> {};
template <> struct Codec<std::uint64_t> : IntCodec<std::uint64_t, "u64"> {};
template <> struct Codec<std::int32_t> : IntCodec<std::int32_t, "i32"> {};
template <> struct Codec<std::int64_t> : IntCodec<std::int64_t, "i64"> {};
// Sizes and counts whose errors say "usize"; chosen per field.
using UsizeCodec = IntCodec<std::uint64_t, "usize">;

// A duration held as whole seconds; written and read as a plain integer.
template <>
struct Codec<std::chrono::seconds> {
  static Status read(const Value& v, std::chrono::seconds& out, ReadCtx c) {
    std::uint64_t n = 0;
    if (auto s = Codec<std::uint64_t>::read(v, n, c); !s) return s;
    // Beyond what a signed count of seconds holds: clamp rather than wrap.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    out = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n > kMax ? kMax : n));
    return {};
  }
  static void write(Writer& w, std::chrono::seconds v) { w.u64(v.count() < 0 ? 0 : static_cast<std::uint64_t>(v.count())); }
};

// Any JSON value, taken as it is.
template <>
struct Codec<Value> {
  static Status read(const Value& v, Value& out, ReadCtx) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// null is no value; anything else is read with the inner codec.
template <class Inner, class T>
struct OptionalCodec {
  static Status read(const Value& v, std::optional<T>& out, ReadCtx c) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto s = Inner::read(v, inner, c); !s) return s;
    out = std::move(inner);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Inner::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>, T> {};

template <class Inner, class T>
struct SeqCodec {
  static Status read(const Value& v, std::vector<T>& out, ReadCtx c) {
    if (!v.is_array()) return error(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (auto s = Inner::read(e, item, c); !s) return s;
      out.push_back(std::move(item));
    }
    return {};
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Inner::write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::vector<T>> : SeqCodec<Codec<T>, T> {};

// Maps keyed by text. The parsed object holds each key once.
template <class Map>
struct MapCodec {
  using T = typename Map::mapped_type;
  static Status read(const Value& v, Map& out, ReadCtx c) {
    if (!v.is_object()) return error(invalid_type(v, "a map"));
    out.clear();
    for (const auto& [k, e] : v.items()) {
      T item{};
      if (auto s = Codec<T>::read(e, item, c); !s) return s;
      out.insert_or_assign(std::string(k), std::move(item));
    }
    return {};
  }
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>> : MapCodec<std::unordered_map<std::string, T, H, E, A>> {};
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> : MapCodec<std::map<std::string, T, C, A>> {};

// A fixed-size tuple, written as an array of exactly N elements.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expected_text() { return "a tuple of size " + std::to_string(N); }
  static Status read(const Value& v, std::array<T, N>& out, ReadCtx c) {
    if (!v.is_array()) return error(invalid_type(v, expected_text()));
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) return error(invalid_length(i, expected_text()));
      if (auto s = Codec<T>::read(v[i], out[i], c); !s) return s;
    }
    if (v.size() > N) {
      return error(invalid_length(v.size(), c.buffered ? in_sequence_text(N) : "fewer elements in array"));
    }
    return {};
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

}  // namespace vantrel::utils::json
