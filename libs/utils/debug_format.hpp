// The debug notation of log lines and traces: a type or variant name with its
// fields in braces (`StringMatcher { matcher_type: Wildcard, value: "*.local" }`),
// tuple variants in parentheses (`Single(443)`), `Some(x)` / `None`, lists in
// brackets and maps in braces, texts quoted and escaped. The pretty form spreads
// every composite over lines indented by four spaces, each entry ending in ",".
//
//   std::string out;
//   debug::Formatter f(out);
//   f.debug_struct("Range").field("start", 8000).field("end", 9000).finish();
//
// A value type opts in with a free `debug_fmt(debug::Formatter&, const T&)`
// found by argument-dependent lookup; strings, integers, flags, optionals,
// sequences and maps print without one. A record described for JSON whose keys
// are its field names may instead set `print_as_record<T>`, and prints as its
// record name with every key in order. A field named "password" always prints
// "***", whatever its value: no record's secret reaches a log line this way.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/json/record.hpp"
#include "utils/text.hpp"
#include "utils/type_traits.hpp"

namespace vantrel::utils::debug {

// Printed as it stands: enumeration names, numbers already formatted.
struct Raw {
  std::string_view text;
};

// Printed as "***" in place of a value that must not be shown.
struct Masked {};

// Whether a request header's value is a credential that traces mask
// (Authorization, Proxy-Authorization, Cookie; names compared ignoring ASCII case).
bool is_secret_header(std::string_view name) noexcept;

class Formatter;

template <class T>
void write(Formatter& f, const T& value);

template <class T>
inline constexpr bool print_as_record = false;

class Formatter {
 public:
  explicit Formatter(std::string& out, bool pretty = false) noexcept : out_(out), pretty_(pretty) {}

  std::string& out() noexcept { return out_; }
  bool pretty() const noexcept { return pretty_; }

  void raw(std::string_view text) { out_ += text; }
  void str(std::string_view text) { append_debug_quoted(out_, text); }

  // Builders of the composite forms; each ends with finish().
  class Composite {
   public:
    Composite(Formatter& f, char open, char close, bool named) noexcept;
    void finish();

   protected:
    // Starts one entry; what it writes after comes at the entry's depth.
    void begin_entry();
    void end_entry();
    Formatter& f_;

   private:
    char open_;
    char close_;
    bool named_;
    bool has_entries_ = false;
  };

  class Struct : public Composite {
   public:
    using Composite::Composite;
    template <class T>
    Struct& field(std::string_view name, const T& value) {
      begin_entry();
      f_.raw(name);
      f_.raw(": ");
      if (name == "password") {
        f_.str("***");
      } else {
        write(f_, value);
      }
      end_entry();
      return *this;
    }
  };

  // Tuple variants and lists: entries without names.
  class Sequence : public Composite {
   public:
    using Composite::Composite;
    template <class T>
    Sequence& entry(const T& value) {
      begin_entry();
      write(f_, value);
      end_entry();
      return *this;
    }
  };

  class Map : public Composite {
   public:
    using Composite::Composite;
    template <class K, class V>
    Map& entry(const K& key, const V& value) {
      begin_entry();
      write(f_, key);
      f_.raw(": ");
      write(f_, value);
      end_entry();
      return *this;
    }
  };

  // `Name { a: 1 }`; with no field, the name alone.
  Struct debug_struct(std::string_view name) {
    raw(name);
    return Struct(*this, '{', '}', true);
  }
  // `Name(a, b)`; with no entry, the name alone.
  Sequence debug_tuple(std::string_view name) {
    raw(name);
    return Sequence(*this, '(', ')', true);
  }
  Sequence debug_list() { return Sequence(*this, '[', ']', false); }
  Map debug_map() { return Map(*this, '{', '}', false); }

 private:
  friend class Composite;
  std::string& out_;
  bool pretty_;
  int depth_ = 0;
};

namespace detail {

template <class T>
concept HasDebugFmt = requires(Formatter& f, const T& v) { debug_fmt(f, v); };

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <class T>
concept SequenceLike = std::ranges::input_range<const T> && !std::convertible_to<const T&, std::string_view> && !MapLike<T>;

using utils::IsOptional;

}  // namespace detail

template <class T>
void write(Formatter& f, const T& value) {
  if constexpr (detail::HasDebugFmt<T>) {
    debug_fmt(f, value);
  } else if constexpr (print_as_record<T>) {
    auto s = f.debug_struct(json::record_name<T>());
    json::for_each_field(value, [&s](std::string_view key, const auto& field) { s.field(key, field); });
    s.finish();
  } else if constexpr (std::same_as<T, Raw>) {
    f.raw(value.text);
  } else if constexpr (std::same_as<T, Masked>) {
    f.str("***");
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    f.str(std::string_view(value));
  } else if constexpr (std::same_as<T, bool>) {
    f.raw(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    f.raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      f.debug_tuple("Some").entry(*value).finish();
    } else {
      f.raw("None");
    }
  } else if constexpr (detail::MapLike<T>) {
    auto m = f.debug_map();
    for (const auto& [k, v] : value) m.entry(k, v);
    m.finish();
  } else if constexpr (detail::SequenceLike<T>) {
    auto l = f.debug_list();
    for (const auto& item : value) l.entry(item);
    l.finish();
  } else {
    static_assert(detail::HasDebugFmt<T>, "give the type a debug_fmt(Formatter&, const T&)");
  }
}

// The whole value in debug notation, single-line or pretty.
template <class T>
std::string to_string(const T& value, bool pretty = false) {
  std::string out;
  Formatter f(out, pretty);
  write(f, value);
  return out;
}

}  // namespace vantrel::utils::debug
