#include "utils/json/parse.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "utils/json/errors.hpp"

namespace vantrel::utils::json {
namespace {

// The DOM builder of the library with a nesting counter in front of it.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;
  DepthLimitedSax(Value& root, int max_depth, bool unique_keys)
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
  bool key(std::string& k) {
    if (unique_keys_) {
      auto& seen = keys_.back();
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
        message_ = duplicate_field(k);
        return false;
      }
      seen.push_back(k);
    }
    return Base::key(k);
  }
  bool start_array(std::size_t len) {
    if (++depth_ > max_depth_) return too_deep();
    return Base::start_array(len);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (message_.empty()) {
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after the tag
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
      message_ = std::move(what);
    }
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
  // The keys met so far in each open object (objects in these texts are small).
  std::vector<std::vector<std::string>> keys_;
  int depth_ = 0;
  bool deep_ = false;
  std::string message_;
};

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

std::expected<Value, std::string> parse_unique_keys(std::string_view text, int max_depth) {
  return parse_with(text, max_depth, true);
}

}  // namespace vantrel::utils::json
