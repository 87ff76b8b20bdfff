#include "utils/json/parse.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "utils/json/errors.hpp"

namespace vantrel::utils::json {
namespace {

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after the tag
std::string parser_message(const nlohmann::detail::exception& ex) {
  std::string what = ex.what();
  if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  return what;
}

// The DOM builder of the library with a nesting counter in front of it.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;
  DepthLimitedSax(Value& root, int max_depth, bool unique_keys = false)
      : Base(root, false), max_depth_(max_depth), unique_keys_(unique_keys) {}

  bool start_object(std::size_t len) {
    if (++depth_ > max_depth_) return too_deep();
    if (unique_keys_) keys_.emplace_back();
    return Base::start_object(len);
  }
  bool end_object() {
    --depth_;
    if (unique_keys_) keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t len) {
    if (++depth_ > max_depth_) return too_deep();
    if (unique_keys_) keys_.emplace_back();
    return Base::start_array(len);
  }
  bool end_array() {
    --depth_;
    if (unique_keys_) keys_.pop_back();
    return Base::end_array();
  }
  bool key(string_t& k) {
    if (unique_keys_ && !keys_.empty()) {
      if (!keys_.back().insert(k).second) {
        message_ = duplicate_field(k);
        return false;
      }
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (message_.empty()) message_ = parser_message(ex);
    (void)position;
    return false;
  }

  bool failed_deep() const { return deep_; }
  const std::string& message() const { return message_; }

 private:
  bool too_deep() {
    deep_ = true;
    message_ = fmt::format("recursion limit exceeded (nesting deeper than {})", max_depth_);
    return false;
  }

  int max_depth_;
  bool unique_keys_;
  int depth_ = 0;
  bool deep_ = false;
  std::string message_;
  // The keys met so far in each open container (none in an array).
  std::vector<std::unordered_set<std::string>> keys_;
};

// Builds the tree for a record reader: repeated keys stay repeated (the
// object's member vector is appended to directly, where the library's builder
// would assign to the first member of the name), and containers past the depth
// limit are skipped whole and stand as one discarded value.
class RecordDomBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  RecordDomBuilder(Value& root, int max_depth) : root_(root), max_depth_(static_cast<std::size_t>(max_depth)) {}

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool v) { return add(Value(v)); }
  // The library reads "-0" as the integer 0; its sign makes it no unsigned
  // value, so it stands as the float -0.0 that an unsigned field refuses.
  bool number_integer(number_integer_t v) { return v == 0 ? add(Value(-0.0)) : add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Value(v)); }
  bool string(string_t& v) { return add(Value(std::move(v))); }
  bool binary(binary_t& v) { return add(Value::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool key(string_t& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message_ = parser_message(ex);
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  // Puts `v` where the parser stands and returns where it went.
  Value* place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Value::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    auto& members = static_cast<Value::object_t::Container&>(parent.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool add(Value v) {
    if (skipped_ == 0) place(std::move(v));
    return true;
  }
  bool open(Value::value_t type) {
    if (skipped_ > 0 || open_.size() >= max_depth_) {
      ++skipped_;
      return true;
    }
    // Only the innermost open container grows, so the pointers held stay valid.
    open_.push_back(place(Value(type)));
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      if (--skipped_ == 0) place(Value(Value::value_t::discarded));
      return true;
    }
    open_.pop_back();
    return true;
  }

  Value& root_;
  std::size_t max_depth_;
  std::vector<Value*> open_;
  std::size_t skipped_ = 0;  // depth inside a skipped container
  std::string key_;
  std::string message_;
};

}  // namespace

namespace {

std::expected<Value, std::string> parse_with(std::string_view text, int max_depth, bool unique_keys) {
  Value root;
  DepthLimitedSax sax(root, max_depth, unique_keys);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) {
    return std::unexpected(sax.message().empty() ? std::string("invalid JSON") : sax.message());
  }
  return root;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, int max_depth) {
  return parse_with(text, max_depth, false);
}

std::expected<Value, std::string> parse_unique(std::string_view text, int max_depth) {
  return parse_with(text, max_depth, true);
}

std::expected<Value, std::string> parse_for_record(std::string_view text, int max_depth) {
  // The library skips a leading byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  Value root;
  RecordDomBuilder builder(root, max_depth);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(builder.message().empty() ? std::string("invalid JSON") : builder.message());
  return root;
}

}  // namespace vantrel::utils::json
