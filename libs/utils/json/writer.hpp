// Streaming JSON writer: appends compact JSON (or the 2-space indented form of
// the session export) straight into a caller's buffer, with no intermediate
// tree. Strings are escaped as the program's formats require; invalid UTF-8
// coming from the wire is replaced with U+FFFD instead of failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::utils::json {

using Value = nlohmann::ordered_json;

// Turns secret fields (proxy passwords) into their stored form and back. Only
// the stored document uses one; commands carry secrets as given.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The text to store for `plain`.
  virtual std::string protect(std::string_view plain) const = 0;
  // The secret held by a stored text; a text that is not in the protected form
  // is the secret itself. A protected text that cannot be opened is reported by
  // the implementation and comes back unchanged, so that it is stored again as
  // it was rather than lost.
  virtual std::string reveal(std::string_view stored) const = 0;
};

class Writer {
 public:
  // Compact output appended to `out`. With indent > 0, each object key and array
  // element starts on its own line, indented by `indent` spaces per level, and
  // keys are followed by ": ".
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void null() { prefix(); out_ += "null"; }
  void boolean(bool v) { prefix(); out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Shortest text that reads back as the same number; integral values keep ".0".
  void f64(double v);
  void string(std::string_view s);
  // Appends already-serialised JSON as one value (it must be valid compact JSON).
  void raw(std::string_view json);
  // Any parsed value, objects in their kept key order.
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  std::string& buffer() { return out_; }

  // Set while writing the stored document (see SecretProtector).
  void set_secrets(const SecretProtector* secrets) { secrets_ = secrets; }
  const SecretProtector* secrets() const { return secrets_; }

 private:
  void prefix();
  // prefix() of the compact form, as the text to put before the next value.
  std::string_view compact_prefix();
  void close(char bracket);
  void newline_indent(std::size_t level);

  std::string& out_;
  int indent_;
  const SecretProtector* secrets_ = nullptr;
  // Open containers; no stack is needed beyond this count, because `comma_`
  // alone says whether the innermost one already holds an element (a closed
  // container is an element of its parent).
  std::size_t depth_ = 0;
  bool comma_ = false;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view s);
// Shortest round-trip decimal form of a double ("1.5", "8800.0", "1e300").
void append_double(std::string& out, double v);

}  // namespace vantrel::utils::json
