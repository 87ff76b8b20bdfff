// Strict reading of a YAML document into a record, on top of yaml-cpp, which
// is lenient by itself. The rules: exactly one document; a key given twice in
// a record's mapping fails; unknown keys are skipped whatever their shape; a
// record written as an empty value keeps its defaults, and so does a text
// field written as ~, null or nothing (a quoted "" is an empty text); scalars
// follow the YAML 1.2 core schema (booleans true/True/TRUE/false/False/FALSE;
// unsigned integers in decimal or 0x/0o/0b, optionally after "+", within the
// field's width); aliases are followed. Error texts use serde_yaml's wording ("invalid type:
// string \"yes\", expected a boolean", "duplicate field `database`") with
// " at line L column C" where the position is known.
//
//   const auto spec = strict_yaml::Record<Db>("DatabaseConfig").field("filename", &Db::filename);
//   Result<Db> db = spec.parse(text);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vantrel::platform::strict_yaml {

namespace detail {

enum class Kind { Text, Bool, U32, U64, Record };

// A checked scalar, handed to a field's store function.
struct Scalar {
  std::string text;
  bool flag = false;
  std::uint64_t number = 0;
};

struct RecordSpec;

struct FieldSpec {
  std::string key;
  Kind kind;
  std::function<void(void* record, const Scalar& value)> store;  // scalar fields
  std::shared_ptr<const RecordSpec> nested;                      // Kind::Record
  std::function<void*(void* record)> member;                     // Kind::Record
};

struct RecordSpec {
  std::string name;  // "AppConfig": errors say "struct AppConfig"
  std::vector<FieldSpec> fields;
};

// Parses `text` as one document and reads it into `record`, described by
// `spec`. Errors are ProxyError::invalid_config with the parser's text.
utils::Result<void> read_document(std::string_view text, const RecordSpec& spec, void* record);

}  // namespace detail

template <class T>
class Record {
 public:
  explicit Record(std::string name) : spec_(std::make_shared<detail::RecordSpec>()) {
    spec_->name = std::move(name);
  }

  Record& field(std::string key, std::string T::*m) {
    return scalar(std::move(key), detail::Kind::Text,
                  [m](void* r, const detail::Scalar& v) { static_cast<T*>(r)->*m = v.text; });
  }
  Record& field(std::string key, bool T::*m) {
    return scalar(std::move(key), detail::Kind::Bool,
                  [m](void* r, const detail::Scalar& v) { static_cast<T*>(r)->*m = v.flag; });
  }
  Record& field(std::string key, std::uint32_t T::*m) {
    return scalar(std::move(key), detail::Kind::U32, [m](void* r, const detail::Scalar& v) {
      static_cast<T*>(r)->*m = static_cast<std::uint32_t>(v.number);
    });
  }
  Record& field(std::string key, std::uint64_t T::*m) {
    return scalar(std::move(key), detail::Kind::U64,
                  [m](void* r, const detail::Scalar& v) { static_cast<T*>(r)->*m = v.number; });
  }
  // A nested record (a section).
  template <class U>
  Record& field(std::string key, U T::*m, const Record<U>& nested) {
    spec_->fields.push_back({std::move(key), detail::Kind::Record, {}, nested.spec_,
                             [m](void* r) -> void* { return &(static_cast<T*>(r)->*m); }});
    return *this;
  }

  // One document read over `initial`, which holds the defaults.
  utils::Result<T> parse(std::string_view text, T initial = T{}) const {
    if (auto ok = detail::read_document(text, *spec_, &initial); !ok) return utils::fail(ok.error());
    return initial;
  }

 private:
  template <class>
  friend class Record;

  Record& scalar(std::string key, detail::Kind kind, std::function<void(void*, const detail::Scalar&)> store) {
    spec_->fields.push_back({std::move(key), kind, std::move(store), nullptr, {}});
    return *this;
  }

  std::shared_ptr<detail::RecordSpec> spec_;
};

}  // namespace vantrel::platform::strict_yaml
