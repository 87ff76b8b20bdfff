#include "utils/json/writer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <cmath>

#include "utils/text.hpp"

namespace vantrel::utils::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need an escape: quote, backslash and the C0 controls.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escaped_valid(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

namespace {

// Bytes that go out as they are inside a JSON string: printable ASCII other
// than the quote and the backslash.
constexpr auto kPlainTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

std::size_t plain_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size() && kPlainTable[p[i]]) ++i;
  return i;
}

// Appends `lead` (at most two bytes), then `"` s `"`, then `tail` (at most two
// bytes) with one growth of the buffer; s must be plain.
void append_quoted_plain(std::string& out, std::string_view lead, std::string_view s, std::string_view tail) {
  const std::size_t old = out.size();
  const std::size_t total = lead.size() + s.size() + 2 + tail.size();
  out.resize_and_overwrite(old + total, [&](char* buf, std::size_t) {
    char* w = buf + old;
    for (char c : lead) *w++ = c;
    *w++ = '"';
    std::memcpy(w, s.data(), s.size());
    w += s.size();
    *w++ = '"';
    for (char c : tail) *w++ = c;
    return old + total;
  });
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // One pass over the common case, ASCII with nothing to escape; from the first
  // other byte on, the rest is checked for UTF-8 once and escaped.
  const std::size_t i = plain_prefix(s);
  if (i == s.size()) {
    append_quoted_plain(out, {}, s, {});
    return;
  }
  out.push_back('"');
  out.append(s.data(), i);
  const std::string_view rest = s.substr(i);
  if (is_valid_utf8(rest)) {
    append_escaped_valid(out, rest);
  } else {
    // The ASCII prefix is unaffected by the replacement of invalid sequences.
    append_escaped_valid(out, utf8_lossy(rest));
  }
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no literal for these; null is what a reader can still accept.
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e+300" -> "1e300", "1.5e-07" -> "1.5e-7"
  out.append(text.substr(0, e + 1));
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  bool negative = false;
  if (!exp.empty() && exp.front() == '-') {
    negative = true;
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  if (negative) out.push_back('-');
  out += exp;
}

void Writer::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(level * static_cast<std::size_t>(indent_), ' ');
}

void Writer::prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (comma_) out_.push_back(',');
  comma_ = true;
  if (indent_ > 0) newline_indent(depth_);
}

std::string_view Writer::compact_prefix() {
  if (after_key_) {
    after_key_ = false;
    return {};
  }
  if (depth_ == 0) return {};
  const bool comma = comma_;
  comma_ = true;
  return comma ? std::string_view(",") : std::string_view();
}

void Writer::u64(std::uint64_t v) {
  prefix();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::i64(std::int64_t v) {
  prefix();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::f64(double v) {
  prefix();
  append_double(out_, v);
}

void Writer::string(std::string_view s) {
  if (indent_ == 0 && plain_prefix(s) == s.size()) {
    // The comma and the whole text in one step: most values are plain ASCII.
    append_quoted_plain(out_, compact_prefix(), s, {});
    return;
  }
  prefix();
  append_string(out_, s);
}

void Writer::raw(std::string_view json) {
  prefix();
  out_ += json;
}

void Writer::begin_object() {
  prefix();
  out_.push_back('{');
  ++depth_;
  comma_ = false;
}

void Writer::key(std::string_view k) {
  if (indent_ == 0 && plain_prefix(k) == k.size()) {
    append_quoted_plain(out_, compact_prefix(), k, ":");
    after_key_ = true;
    return;
  }
  prefix();
  append_string(out_, k);
  if (indent_ > 0) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::close(char bracket) {
  const bool had = comma_;
  --depth_;
  if (had && indent_ > 0) newline_indent(depth_);
  out_.push_back(bracket);
  comma_ = true;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  prefix();
  out_.push_back('[');
  ++depth_;
  comma_ = false;
}

void Writer::end_array() { close(']'); }

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: null(); break;
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_unsigned: u64(v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: i64(v.get<std::int64_t>()); break;
    case Value::value_t::number_float: f64(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::binary: null(); break;
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace vantrel::utils::json
