#include "storage/snapshot_codec.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/pfr.hpp>

#include "metrics/timing.hpp"
#include "utils/header_map.hpp"
#include "utils/json/record.hpp"
#include "utils/type_traits.hpp"

namespace vantrel::storage {

namespace {

using utils::IsArray, utils::IsOptional, utils::IsVector;

template <class T>
struct IsTimePoint : std::false_type {};
template <class C, class D>
struct IsTimePoint<std::chrono::time_point<C, D>> : std::true_type {};

// The variant a record's union derives from (CloseReason, BodyStorage).
template <class... A>
std::variant<A...>& variant_base(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& variant_base(const std::variant<A...>& v) {
  return v;
}
template <class T>
concept VariantLike = requires(T& t) { variant_base(t); };

template <class T>
concept Newtype = requires { typename T::newtype_value_type; };

template <class T>
constexpr bool is_unit = std::is_base_of_v<utils::json::UnitVariant, T>;

class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  void raw(const void* p, std::size_t n) { s_.append(static_cast<const char*>(p), n); }
  void size(std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    raw(&v, sizeof v);
  }

 private:
  std::string& s_;
};

class In {
 public:
  explicit In(std::span<const std::byte> b) : at_(b.data()), end_(b.data() + b.size()) {}
  bool raw(void* p, std::size_t n) {
    if (!ok_ || static_cast<std::size_t>(end_ - at_) < n) return ok_ = false;
    std::memcpy(p, at_, n);
    at_ += n;
    return true;
  }
  // A count of things that take at least a byte each.
  bool size(std::size_t& n) {
    std::uint32_t v = 0;
    if (!raw(&v, sizeof v)) return false;
    if (v > static_cast<std::size_t>(end_ - at_)) return ok_ = false;
    n = v;
    return true;
  }
  bool text(std::string& s) {
    std::size_t n = 0;
    if (!size(n)) return false;
    s.assign(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return true;
  }
  void fail() { ok_ = false; }
  bool whole() const { return ok_ && at_ == end_; }

 private:
  const std::byte* at_;
  const std::byte* end_;
  bool ok_ = true;
};

template <class T>
void put(Out& o, const T& v);
template <class T>
void get(In& in, T& v);

void put_text(Out& o, std::string_view s) {
  o.size(s.size());
  o.raw(s.data(), s.size());
}

template <class T>
void put(Out& o, const T& v) {
  if constexpr (std::is_enum_v<T>) {
    put(o, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    o.raw(&v, sizeof v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    put_text(o, v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    put_text(o, v.native());
  } else if constexpr (IsTimePoint<T>::value) {
    put(o, v.time_since_epoch().count());
  } else if constexpr (IsOptional<T>::value) {
    put(o, v.has_value());
    if (v) put(o, *v);
  } else if constexpr (IsVector<T>::value) {
    o.size(v.size());
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      o.raw(v.data(), v.size());
    } else {
      for (const auto& e : v) put(o, e);
    }
  } else if constexpr (IsArray<T>::value) {
    for (const auto& e : v) put(o, e);
  } else if constexpr (std::is_same_v<T, utils::HeaderMap>) {
    o.size(v.held_count());
    for (std::size_t i = 0; i < v.held_count(); ++i) {
      const auto f = v.held(i);
      put_text(o, f.name);
      put_text(o, f.value);
      put(o, static_cast<std::uint64_t>(f.own_size));
      put(o, f.folded);
      put(o, f.joined);
    }
  } else if constexpr (std::is_same_v<T, metrics::TimingCollector>) {
    put(o, v.state());
  } else if constexpr (is_unit<T>) {
  } else if constexpr (Newtype<T>) {
    put(o, v.value);
  } else if constexpr (VariantLike<T>) {
    const auto& base = variant_base(v);
    put(o, static_cast<std::uint8_t>(base.index()));
    std::visit([&o](const auto& alternative) { put(o, alternative); }, base);
  } else {
    static_assert(std::is_aggregate_v<T>, "a record the codec does not know");
    boost::pfr::for_each_field(v, [&o](const auto& field) { put(o, field); });
  }
}

template <class V, std::size_t... I>
void get_alternative(In& in, V& v, std::size_t index, std::index_sequence<I...>) {
  const bool known = ((index == I ? (get(in, v.template emplace<I>()), true) : false) || ...);
  if (!known) in.fail();
}

template <class T>
void get(In& in, T& v) {
  if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> n{};
    get(in, n);
    v = static_cast<T>(n);
  } else if constexpr (std::is_arithmetic_v<T>) {
    in.raw(&v, sizeof v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    in.text(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    std::string s;
    if (in.text(s)) v = std::move(s);
  } else if constexpr (IsTimePoint<T>::value) {
    typename T::rep n{};
    get(in, n);
    v = T(typename T::duration(n));
  } else if constexpr (IsOptional<T>::value) {
    bool has = false;
    get(in, has);
    if (has) get(in, v.emplace());
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 0;
    if (!in.size(n)) return;
    v.resize(n);
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      in.raw(v.data(), n);
    } else {
      for (auto& e : v) get(in, e);
    }
  } else if constexpr (IsArray<T>::value) {
    for (auto& e : v) get(in, e);
  } else if constexpr (std::is_same_v<T, utils::HeaderMap>) {
    std::size_t n = 0;
    if (!in.size(n)) return;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string name;
      std::string value;
      std::uint64_t own_size = 0;
      bool folded = false;
      bool joined = false;
      in.text(name);
      in.text(value);
      get(in, own_size);
      get(in, folded);
      get(in, joined);
      if (own_size > value.size()) in.fail();
      v.append_held(std::move(name), std::move(value), static_cast<std::size_t>(own_size), folded, joined);
    }
  } else if constexpr (std::is_same_v<T, metrics::TimingCollector>) {
    metrics::TimingCollector::State state;
    get(in, state);
    v = metrics::TimingCollector::restore(state);
  } else if constexpr (is_unit<T>) {
  } else if constexpr (Newtype<T>) {
    get(in, v.value);
  } else if constexpr (VariantLike<T>) {
    auto& base = variant_base(v);
    std::uint8_t index = 0;
    get(in, index);
    using Base = std::remove_cvref_t<decltype(base)>;
    get_alternative(in, base, index, std::make_index_sequence<std::variant_size_v<Base>>{});
  } else {
    boost::pfr::for_each_field(v, [&in](auto& field) { get(in, field); });
  }
}

template <class T>
void shape(std::string& s);

template <class T, std::size_t... I>
void aggregate_shape(std::string& s, std::index_sequence<I...>) {
  s += '{';
  (shape<boost::pfr::tuple_element_t<I, T>>(s), ...);
  s += '}';
}

template <class V, std::size_t... I>
void variant_shape(std::string& s, std::index_sequence<I...>) {
  s += '<';
  (shape<std::variant_alternative_t<I, V>>(s), ...);
  s += '>';
}

template <class T>
void shape(std::string& s) {
  if constexpr (std::is_enum_v<T>) {
    s += 'e';
    s += static_cast<char>('0' + sizeof(T));
  } else if constexpr (std::is_arithmetic_v<T>) {
    s += std::is_same_v<T, bool> ? 'b' : 'n';
    s += static_cast<char>('0' + sizeof(T));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
    s += 's';
  } else if constexpr (IsTimePoint<T>::value) {
    s += 't';
  } else if constexpr (IsOptional<T>::value) {
    s += '?';
    shape<typename T::value_type>(s);
  } else if constexpr (IsVector<T>::value) {
    s += '[';
    shape<typename T::value_type>(s);
  } else if constexpr (IsArray<T>::value) {
    s += 'a';
    s += std::to_string(std::tuple_size_v<T>);
    shape<typename T::value_type>(s);
  } else if constexpr (std::is_same_v<T, utils::HeaderMap>) {
    s += 'h';
  } else if constexpr (std::is_same_v<T, metrics::TimingCollector>) {
    shape<metrics::TimingCollector::State>(s);
  } else if constexpr (is_unit<T>) {
    s += 'u';
  } else if constexpr (Newtype<T>) {
    shape<typename T::newtype_value_type>(s);
  } else if constexpr (VariantLike<T>) {
    using Base = std::remove_cvref_t<decltype(variant_base(std::declval<T&>()))>;
    variant_shape<Base>(s, std::make_index_sequence<std::variant_size_v<Base>>{});
  } else {
    aggregate_shape<T>(s, std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});
  }
}

template <class T>
std::optional<T> decode(std::span<const std::byte> bytes) {
  In in(bytes);
  T value;
  get(in, value);
  if (!in.whole()) return std::nullopt;
  return value;
}

}  // namespace

void encode_snapshot(const core::SessionData& session, std::string& out) {
  Out o(out);
  put(o, session);
}

void encode_snapshot(const core::Connection& connection, std::string& out) {
  Out o(out);
  put(o, connection);
}

std::optional<core::SessionData> decode_session(std::span<const std::byte> bytes) {
  return decode<core::SessionData>(bytes);
}

std::optional<core::Connection> decode_connection(std::span<const std::byte> bytes) {
  return decode<core::Connection>(bytes);
}

std::uint64_t layout_signature() {
  static const std::uint64_t signature = [] {
    std::string s;
    shape<core::SessionData>(s);
    shape<core::Connection>(s);
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (const char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ull;
    }
    return h;
  }();
  return signature;
}

}  // namespace vantrel::storage
