#include "platform/strict_yaml.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "utils/text.hpp"

namespace vantrel::platform::strict_yaml::detail {
namespace {

__extension__ typedef unsigned __int128 u128;

struct Failure {
  std::string text;
};

std::string position(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

bool all_digits(std::string_view s, int radix) {
  if (s.empty()) return false;
  for (char c : s) {
    const int d = utils::hex_digit_value(c);
    if (d < 0 || d >= radix) return false;
  }
  return true;
}

// Digits with a leading zero ("012") are text in YAML 1.2, neither integer nor float.
bool leading_zero_digits(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  return s.size() > 1 && s.front() == '0' && all_digits(s, 10);
}

// A magnitude, or nothing past 128 bits.
std::optional<u128> digits_value(std::string_view s, int radix) {
  u128 v = 0;
  const u128 limit = ~static_cast<u128>(0);
  for (char c : s) {
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (v > (limit - static_cast<u128>(d)) / static_cast<u128>(radix)) return std::nullopt;
    v = v * static_cast<u128>(radix) + static_cast<u128>(d);
  }
  return v;
}

// An integer in the core schema's forms. `text` is what error texts print:
// the decimal value, or the digits as written past 128 bits.
struct Integer {
  bool negative = false;
  std::optional<u128> magnitude;
  std::string text;
};

std::optional<Integer> parse_integer(std::string_view scalar) {
  std::string_view s = scalar;
  bool negative = false;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  } else if (s.starts_with('-')) {
    s.remove_prefix(1);
    negative = true;
  }
  int radix = 10;
  if (s.starts_with("0x")) {
    radix = 16;
  } else if (s.starts_with("0o")) {
    radix = 8;
  } else if (s.starts_with("0b")) {
    radix = 2;
  }
  if (radix != 10) {
    s.remove_prefix(2);
  } else if (leading_zero_digits(s)) {
    return std::nullopt;
  }
  if (!all_digits(s, radix)) return std::nullopt;
  Integer out;
  out.magnitude = digits_value(s, radix);
  out.negative = negative && out.magnitude != u128{0};
  if (out.magnitude) {
    out.text = (out.negative ? "-" : "") + u128_text(*out.magnitude);
  } else {
    out.text = fmt::format("{}{}", negative ? "-" : "", scalar.substr(scalar.find_first_not_of("+-")));
  }
  return out;
}

std::optional<double> parse_float(std::string_view scalar) {
  if (leading_zero_digits(scalar)) return std::nullopt;
  std::string_view s = scalar;
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return negative ? -HUGE_VAL : HUGE_VAL;
  if ((s == ".nan" || s == ".NaN" || s == ".NAN") && scalar.size() == s.size()) return std::nan("");
  // [0-9]+(\.[0-9]*)? | \.[0-9]+, then an optional exponent.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out = fmt::format("{}", v);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Quoted and block scalars, and those tagged !!str, are always text.
bool is_plain(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  return tag != "!" && tag != "tag:yaml.org,2002:str";
}

// What the value is, in serde's words ("string \"yes\"", "integer `5`", "map").
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Scalar: break;
    default: return "unit value";
  }
  const std::string& s = node.Scalar();
  if (is_plain(node)) {
    if (const auto b = parse_bool(s)) return fmt::format("boolean `{}`", *b);
    if (const auto i = parse_integer(s)) return fmt::format("integer `{}`", i->text);
    if (const auto f = parse_float(s)) return fmt::format("floating point `{}`", float_text(*f));
  }
  return "string " + utils::debug_quote(s);
}

Failure invalid_type(const YAML::Node& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}{}", describe(node), expected, position(node.Mark()))};
}

std::optional<Failure> read_scalar(const YAML::Node& node, Kind kind, Scalar& out) {
  const bool scalar = node.Type() == YAML::NodeType::Scalar;
  switch (kind) {
    case Kind::Text:
      if (scalar) {
        out.text = node.Scalar();
        return std::nullopt;
      }
      return invalid_type(node, "a string");
    case Kind::Bool:
      if (scalar && is_plain(node)) {
        if (const auto b = parse_bool(node.Scalar())) {
          out.flag = *b;
          return std::nullopt;
        }
      }
      return invalid_type(node, "a boolean");
    case Kind::U32:
    case Kind::U64: {
      const std::string_view expected = kind == Kind::U32 ? "u32" : "u64";
      const u128 max = kind == Kind::U32 ? u128{UINT32_MAX} : u128{UINT64_MAX};
      if (scalar && is_plain(node)) {
        if (const auto i = parse_integer(node.Scalar())) {
          if (!i->negative && i->magnitude && *i->magnitude <= max) {
            out.number = static_cast<std::uint64_t>(*i->magnitude);
            return std::nullopt;
          }
          return Failure{
              fmt::format("invalid value: integer `{}`, expected {}{}", i->text, expected, position(node.Mark()))};
        }
      }
      return invalid_type(node, expected);
    }
    case Kind::Record: break;
  }
  return Failure{"internal: not a scalar field"};
}

std::optional<Failure> read_record(const YAML::Node& node, const RecordSpec& spec, void* record) {
  // A section key with nothing after it is an empty section.
  if (node.IsNull()) return std::nullopt;
  if (!node.IsMap()) return invalid_type(node, "struct " + spec.name);
  std::vector<std::string> seen;
  // Range-for keeps each entry alive; yaml-cpp's iterator hands out temporaries.
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    if (key.IsMap() || key.IsSequence()) return invalid_type(key, "field identifier");
    std::string name = key.IsScalar() ? key.Scalar() : std::string();
    for (const auto& s : seen) {
      if (s == name) return Failure{fmt::format("duplicate field `{}`{}", name, position(key.Mark()))};
    }
    const FieldSpec* field = nullptr;
    for (const auto& f : spec.fields) {
      if (f.key == name) field = &f;
    }
    seen.push_back(std::move(name));
    if (field == nullptr) continue;  // unknown keys are skipped, never walked
    if (field->kind == Kind::Record) {
      if (auto failure = read_record(entry.second, *field->nested, field->member(record))) return failure;
      continue;
    }
    // "~", "null" or nothing at all for a text key leaves it unset, so it keeps
    // its default; a quoted "" is a text and is taken as written. yaml-cpp
    // reports the three unquoted forms alike.
    if (field->kind == Kind::Text && entry.second.IsNull()) continue;
    Scalar value;
    if (auto failure = read_scalar(entry.second, field->kind, value)) return failure;
    field->store(record, value);
  }
  return std::nullopt;
}

// Notes where each document starts, building nothing.
class DocumentStarts final : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;
  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Exactly one document. Counted with a cap because yaml-cpp never consumes a
// stray "," at document level and reports empty documents there for ever
// (YAML::LoadAll would run out of memory); such documents start where the
// previous one did. May throw yaml-cpp's exceptions.
std::optional<Failure> check_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts counter;
  while (counter.starts.size() < 3 && parser.HandleNextDocument(counter)) {
  }
  const auto& starts = counter.starts;
  if (starts.empty()) return Failure{"EOF while parsing a value"};
  if (starts.size() == 1) return std::nullopt;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i].pos == starts[i - 1].pos) return Failure{"did not find expected node content" + position(starts[i])};
  }
  return Failure{"deserializing from YAML containing more than one document is not supported"};
}

}  // namespace

utils::Result<void> read_document(std::string_view text, const RecordSpec& spec, void* record) {
  YAML::Node document;
  try {
    const std::string owned(text);
    if (auto failure = check_documents(owned)) {
      return utils::fail(utils::ProxyError::invalid_config(std::move(failure->text)));
    }
    document = YAML::Load(owned);  // the first document only
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp stops its own recursion; say so plainly.
    return utils::fail(utils::ProxyError::invalid_config("recursion limit exceeded" + position(e.mark)));
  } catch (const YAML::Exception& e) {
    return utils::fail(utils::ProxyError::invalid_config(e.msg + position(e.mark)));
  } catch (const std::exception& e) {
    return utils::fail(utils::ProxyError::invalid_config(e.what()));
  }
  try {
    if (auto failure = read_record(document, spec, record)) {
      return utils::fail(utils::ProxyError::invalid_config(std::move(failure->text)));
    }
  } catch (const std::exception& e) {
    return utils::fail(utils::ProxyError::invalid_config(e.what()));
  }
  return {};
}

}  // namespace vantrel::platform::strict_yaml::detail
