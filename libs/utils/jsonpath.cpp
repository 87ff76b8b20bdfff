#include "utils/jsonpath.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace vantrel::utils::jsonpath {
namespace detail {

using json::Value;

// ---- Syntax tree -------------------------------------------------------------

struct Expr;

struct Selector {
  enum class Kind : std::uint8_t { Name, Wildcard, Index, Slice, Filter };
  Kind kind = Kind::Wildcard;
  std::string name;
  std::int64_t index = 0;
  std::optional<std::int64_t> start, end, step;
  std::shared_ptr<const Expr> filter;
};

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

struct Query {
  bool absolute = true;
  std::vector<Segment> segments;

  // Only single names and indices: the query yields at most one node.
  bool singular() const {
    return std::ranges::all_of(segments, [](const Segment& s) {
      return !s.descendant && s.selectors.size() == 1 &&
             (s.selectors[0].kind == Selector::Kind::Name || s.selectors[0].kind == Selector::Kind::Index);
    });
  }
};

enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct Comparable {
  std::optional<Query> query;  // a singular query, or else the literal
  Value literal;
};

struct Expr {
  enum class Kind : std::uint8_t { Or, And, Not, Exists, Compare };
  Kind kind = Kind::Exists;
  std::vector<Expr> operands;  // Or, And, Not
  Query query;                 // Exists
  CompareOp op = CompareOp::Eq;
  Comparable left, right;      // Compare
};

struct PathAccess {
  static const Query& query(const Path& p) { return *p.query_; }
};

namespace {

// ---- Parser ------------------------------------------------------------------

// Thrown inside the parser only; compile() turns it into the error text.
struct Failure {
  std::string message;
};

constexpr std::int64_t kMaxSafeInt = (std::int64_t{1} << 53) - 1;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Any byte of a multi-byte sequence: the path is valid UTF-8, so these only
// form code points >= U+0080, which member names allow.
constexpr bool is_name_first(char c) { return is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
constexpr bool is_name_char(char c) { return is_name_first(c) || is_digit(c); }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Query parse_path() {
    if (s_.empty()) throw Failure{"empty path"};
    if (s_[0] != '$') throw Failure{"path must start with '$'"};
    pos_ = 1;
    Query q;
    parse_segments(q);
    if (pos_ != s_.size()) unexpected();
    return q;
  }

 private:
  [[noreturn]] void fail_at(std::string_view what, std::size_t at) const {
    throw Failure{fmt::format("{} at position {}", what, at)};
  }
  [[noreturn]] void fail(std::string_view what) const { fail_at(what, pos_); }
  [[noreturn]] void expected(std::string_view what) const { fail(fmt::format("expected {}", what)); }
  [[noreturn]] void unexpected() const {
    if (pos_ >= s_.size()) throw Failure{"unexpected end of path"};
    const char c = s_[pos_];
    if (c > ' ' && c < 0x7F) fail(fmt::format("unexpected '{}'", c));
    fail("unexpected character");
  }

  // NUL for "past the end"; a NUL inside the path is never a valid token either.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skip_blank() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }

  // Counts open parentheses and filters so hostile nesting cannot exhaust the stack.
  struct Nest {
    explicit Nest(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxNesting) parser.fail("nesting too deep");
    }
    ~Nest() { --parser.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& parser;
  };

  void parse_segments(Query& q) {
    for (;;) {
      const std::size_t save = pos_;
      skip_blank();
      if (peek() == '[') {
        Segment seg;
        parse_bracketed(seg);
        q.segments.push_back(std::move(seg));
      } else if (peek() == '.' && peek(1) == '.') {
        pos_ += 2;
        Segment seg;
        seg.descendant = true;
        if (peek() == '[') {
          parse_bracketed(seg);
        } else if (eat('*')) {
          seg.selectors.push_back(Selector{});
        } else if (is_name_first(peek())) {
          seg.selectors.push_back(parse_shorthand());
        } else {
          expected("a member name, '*' or '[' after '..'");
        }
        q.segments.push_back(std::move(seg));
      } else if (peek() == '.') {
        ++pos_;
        Segment seg;
        if (eat('*')) {
          seg.selectors.push_back(Selector{});
        } else if (is_name_first(peek())) {
          seg.selectors.push_back(parse_shorthand());
        } else {
          expected("a member name or '*' after '.'");
        }
        q.segments.push_back(std::move(seg));
      } else {
        // White space is only allowed between segments, not after the last one.
        pos_ = save;
        return;
      }
    }
  }

  Selector parse_shorthand() {
    const std::size_t begin = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    Selector sel;
    sel.kind = Selector::Kind::Name;
    sel.name.assign(s_.substr(begin, pos_ - begin));
    return sel;
  }

  void parse_bracketed(Segment& seg) {
    ++pos_;  // '['
    skip_blank();
    for (;;) {
      seg.selectors.push_back(parse_selector());
      skip_blank();
      if (eat(',')) {
        skip_blank();
        continue;
      }
      if (eat(']')) return;
      if (pos_ >= s_.size()) unexpected();
      expected("',' or ']'");
    }
  }

  Selector parse_selector() {
    const char c = peek();
    Selector sel;
    if (c == '\'' || c == '"') {
      sel.kind = Selector::Kind::Name;
      sel.name = parse_string();
      return sel;
    }
    if (eat('*')) return sel;
    if (c == '?') {
      ++pos_;
      skip_blank();
      sel.kind = Selector::Kind::Filter;
      sel.filter = std::make_shared<const Expr>(parse_logical());
      return sel;
    }
    if (c == '-' || is_digit(c) || c == ':') return parse_index_or_slice();
    if (pos_ >= s_.size()) unexpected();
    expected("a selector");
  }

  Selector parse_index_or_slice() {
    Selector sel;
    std::optional<std::int64_t> first;
    if (peek() != ':') first = parse_int();
    const std::size_t save = pos_;
    skip_blank();
    if (!eat(':')) {
      pos_ = save;
      sel.kind = Selector::Kind::Index;
      sel.index = *first;
      return sel;
    }
    sel.kind = Selector::Kind::Slice;
    sel.start = first;
    skip_blank();
    if (peek() == '-' || is_digit(peek())) {
      sel.end = parse_int();
      skip_blank();
    }
    if (eat(':')) {
      skip_blank();
      if (peek() == '-' || is_digit(peek())) sel.step = parse_int();
    }
    return sel;
  }

  // "0" or an optional "-" and digits without a leading zero, within the range
  // of integers a double holds exactly.
  std::int64_t parse_int() {
    const std::size_t begin = pos_;
    const bool negative = eat('-');
    if (!is_digit(peek())) fail_at("invalid index", begin);
    if (eat('0')) {
      if (negative || is_digit(peek())) fail_at("invalid index", begin);
      return 0;
    }
    std::int64_t v = 0;
    while (is_digit(peek())) {
      v = v * 10 + (s_[pos_++] - '0');
      if (v > kMaxSafeInt) fail_at("invalid index", begin);
    }
    return negative ? -v : v;
  }

  std::string parse_string() {
    const char quote = s_[pos_];
    const std::size_t begin = pos_++;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail_at("unterminated string", begin);
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      const std::size_t escape = pos_++;
      if (pos_ >= s_.size()) fail_at("unterminated string", begin);
      const char e = s_[pos_++];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'u': append_utf8(out, parse_unicode_escape(escape)); break;
        default:
          // Each quote may be escaped only inside strings it delimits.
          if (e != quote) fail_at("invalid escape", escape);
          out.push_back(e);
      }
    }
  }

  int hex4(std::size_t escape) {
    if (pos_ + 4 > s_.size()) fail_at("invalid escape", escape);
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = utils::hex_digit_value(s_[pos_++]);
      if (d < 0) fail_at("invalid escape", escape);
      v = v * 16 + d;
    }
    return v;
  }

  // After "\u": four hex digits; a high surrogate must be followed by "\u" and a
  // low one, and a low surrogate never stands alone.
  char32_t parse_unicode_escape(std::size_t escape) {
    const int hi = hex4(escape);
    if (hi >= 0xDC00 && hi <= 0xDFFF) fail_at("invalid escape", escape);
    if (hi < 0xD800 || hi > 0xDBFF) return static_cast<char32_t>(hi);
    if (peek() != '\\' || peek(1) != 'u') fail_at("invalid escape", escape);
    const std::size_t second = pos_;
    pos_ += 2;
    const int lo = hex4(second);
    if (lo < 0xDC00 || lo > 0xDFFF) fail_at("invalid escape", second);
    return static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
  }

  // ---- Filter expressions ----

  Expr parse_logical() {
    const Nest nest(*this);
    return parse_chain(Expr::Kind::Or, '|', [this] { return parse_chain(Expr::Kind::And, '&', [this] { return parse_basic(); }); });
  }

  // operand *(S op op S operand), op being "||" or "&&".
  template <class Operand>
  Expr parse_chain(Expr::Kind kind, char op, Operand operand) {
    Expr first = operand();
    std::vector<Expr> rest;
    for (;;) {
      const std::size_t save = pos_;
      skip_blank();
      if (peek() != op || peek(1) != op) {
        pos_ = save;
        break;
      }
      pos_ += 2;
      skip_blank();
      rest.push_back(operand());
    }
    if (rest.empty()) return first;
    Expr e;
    e.kind = kind;
    e.operands.reserve(rest.size() + 1);
    e.operands.push_back(std::move(first));
    for (auto& r : rest) e.operands.push_back(std::move(r));
    return e;
  }

  Expr parse_paren() {
    ++pos_;  // '('
    skip_blank();
    Expr e = parse_logical();
    skip_blank();
    if (!eat(')')) expected("')'");
    return e;
  }

  Expr parse_basic() {
    const char c = peek();
    if (c == '!') {
      ++pos_;
      skip_blank();
      Expr e;
      e.kind = Expr::Kind::Not;
      if (peek() == '(') {
        e.operands.push_back(parse_paren());
      } else if (peek() == '@' || peek() == '$') {
        Expr test;
        test.query = parse_filter_query();
        const std::size_t save = pos_;
        skip_blank();
        if (compare_op_ahead()) fail("'!' cannot negate a comparison");
        pos_ = save;
        e.operands.push_back(std::move(test));
      } else {
        if (function_ahead()) fail("function extensions are not supported");
        expected("'(' or a query after '!'");
      }
      return e;
    }
    if (c == '(') return parse_paren();
    if (function_ahead()) fail("function extensions are not supported");

    const std::size_t at = pos_;
    Comparable left;
    if (c == '@' || c == '$') {
      Query q = parse_filter_query();
      const std::size_t save = pos_;
      skip_blank();
      if (!compare_op_ahead()) {
        pos_ = save;
        Expr e;
        e.query = std::move(q);
        return e;
      }
      if (!q.singular()) fail_at("comparison needs a singular query", at);
      left.query = std::move(q);
    } else if (literal_ahead()) {
      left.literal = parse_literal();
      skip_blank();
      if (!compare_op_ahead()) fail_at("literal must be part of a comparison", at);
    } else {
      expected("a filter expression");
    }
    Expr e;
    e.kind = Expr::Kind::Compare;
    e.op = parse_compare_op();
    skip_blank();
    e.left = std::move(left);
    e.right = parse_comparable();
    return e;
  }

  Comparable parse_comparable() {
    const std::size_t at = pos_;
    Comparable out;
    if (peek() == '@' || peek() == '$') {
      Query q = parse_filter_query();
      if (!q.singular()) fail_at("comparison needs a singular query", at);
      out.query = std::move(q);
    } else if (function_ahead()) {
      fail("function extensions are not supported");
    } else if (literal_ahead()) {
      out.literal = parse_literal();
    } else {
      expected("a literal or a singular query");
    }
    return out;
  }

  Query parse_filter_query() {
    Query q;
    q.absolute = s_[pos_++] == '$';
    parse_segments(q);
    return q;
  }

  bool compare_op_ahead() const {
    const char a = peek(), b = peek(1);
    return ((a == '=' || a == '!') && b == '=') || a == '<' || a == '>';
  }

  CompareOp parse_compare_op() {
    const char a = peek(), b = peek(1);
    pos_ += b == '=' ? 2 : 1;
    switch (a) {
      case '=': return CompareOp::Eq;
      case '!': return CompareOp::Ne;
      case '<': return b == '=' ? CompareOp::Le : CompareOp::Lt;
      default: return b == '=' ? CompareOp::Ge : CompareOp::Gt;
    }
  }

  bool word_ahead(std::string_view word) const { return s_.substr(pos_).starts_with(word); }

  // A function name (lower-case letter, then lower-case letters, digits, "_")
  // directly followed by "(".
  bool function_ahead() const {
    std::size_t i = pos_;
    if (i >= s_.size() || s_[i] < 'a' || s_[i] > 'z') return false;
    while (i < s_.size() && ((s_[i] >= 'a' && s_[i] <= 'z') || is_digit(s_[i]) || s_[i] == '_')) ++i;
    return i < s_.size() && s_[i] == '(';
  }

  bool literal_ahead() const {
    const char c = peek();
    return c == '\'' || c == '"' || c == '-' || is_digit(c) || word_ahead("true") || word_ahead("false") ||
           word_ahead("null");
  }

  Value parse_literal() {
    const char c = peek();
    if (c == '\'' || c == '"') return Value(parse_string());
    if (c == '-' || is_digit(c)) return parse_number();
    for (const auto& [word, value] : {std::pair{"true", Value(true)}, std::pair{"false", Value(false)},
                                      std::pair{"null", Value(nullptr)}}) {
      if (word_ahead(word)) {
        pos_ += std::string_view(word).size();
        return value;
      }
    }
    expected("a literal");
  }

  // JSON number grammar, "-0" included.
  Value parse_number() {
    const std::size_t begin = pos_;
    eat('-');
    if (!is_digit(peek())) fail_at("invalid number", begin);
    if (eat('0')) {
      if (is_digit(peek())) fail_at("invalid number", begin);
    } else {
      while (is_digit(peek())) ++pos_;
    }
    bool integral = true;
    if (eat('.')) {
      if (!is_digit(peek())) fail_at("invalid number", begin);
      while (is_digit(peek())) ++pos_;
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) fail_at("invalid number", begin);
      while (is_digit(peek())) ++pos_;
      integral = false;
    }
    const std::string_view text = s_.substr(begin, pos_ - begin);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral) {
      std::int64_t i = 0;
      const auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc{} && r.ptr == last) return Value(i);
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc{} || r.ptr != last || !std::isfinite(d)) fail_at("number out of range", begin);
    return Value(d);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- Evaluation --------------------------------------------------------------

bool is_number(const Value& v) { return v.is_number(); }

// Exact for every int64, uint64 and double: the x86-64 long double keeps 64
// mantissa bits.
long double number_of(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

class Evaluator {
 public:
  explicit Evaluator(const Value& root) : root_(root) {}

  bool exceeded() const { return exceeded_; }

  void run(const Query& q, const Value& current, std::vector<const Value*>& out) {
    std::vector<const Value*> nodes{q.absolute ? &root_ : &current};
    std::vector<const Value*> next;
    for (const Segment& seg : q.segments) {
      next.clear();
      for (const Value* node : nodes) {
        apply_segment(seg, *node, next);
        if (exceeded_) return;
      }
      nodes.swap(next);
      if (nodes.empty()) return;
    }
    out.insert(out.end(), nodes.begin(), nodes.end());
  }

 private:
  bool charge(std::size_t n = 1) {
    work_ += n;
    if (work_ > kWorkLimit) exceeded_ = true;
    return !exceeded_;
  }

  void emit(const Value& v, std::vector<const Value*>& out) {
    if (charge()) out.push_back(&v);
  }

  void apply_segment(const Segment& seg, const Value& v, std::vector<const Value*>& out) {
    if (!seg.descendant) {
      for (const Selector& sel : seg.selectors) apply_selector(sel, v, out);
      return;
    }
    // Pre-order walk with an explicit stack: nodes before their descendants,
    // arrays in order, however deep the document.
    std::vector<const Value*> stack{&v};
    while (!stack.empty() && !exceeded_) {
      const Value* d = stack.back();
      stack.pop_back();
      if (!charge()) return;
      for (const Selector& sel : seg.selectors) apply_selector(sel, *d, out);
      if (d->is_array()) {
        const auto& arr = d->get_ref<const Value::array_t&>();
        for (auto it = arr.rbegin(); it != arr.rend(); ++it) stack.push_back(&*it);
      } else if (d->is_object()) {
        const auto& obj = d->get_ref<const Value::object_t&>();
        for (auto it = obj.rbegin(); it != obj.rend(); ++it) stack.push_back(&it->second);
      }
    }
  }

  const Value* member(const Value& v, const std::string& name) {
    if (!v.is_object()) return nullptr;
    const auto& obj = v.get_ref<const Value::object_t&>();
    std::size_t scanned = 0;
    for (const auto& [key, value] : obj) {
      ++scanned;
      if (key == name) {
        charge(scanned);
        return &value;
      }
    }
    charge(scanned);
    return nullptr;
  }

  static const Value* element(const Value& v, std::int64_t index) {
    if (!v.is_array()) return nullptr;
    const auto& arr = v.get_ref<const Value::array_t&>();
    const auto len = static_cast<std::int64_t>(arr.size());
    const std::int64_t i = index < 0 ? len + index : index;
    return i >= 0 && i < len ? &arr[static_cast<std::size_t>(i)] : nullptr;
  }

  template <class F>
  static void for_each_child(const Value& v, F&& f) {
    if (v.is_array()) {
      for (const Value& e : v.get_ref<const Value::array_t&>()) {
        if (!f(e)) return;
      }
    } else if (v.is_object()) {
      for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
        if (!f(value)) return;
      }
    }
  }

  void apply_selector(const Selector& sel, const Value& v, std::vector<const Value*>& out) {
    switch (sel.kind) {
      case Selector::Kind::Name:
        if (const Value* m = member(v, sel.name)) emit(*m, out);
        return;
      case Selector::Kind::Index:
        if (const Value* e = element(v, sel.index)) emit(*e, out);
        return;
      case Selector::Kind::Wildcard:
        for_each_child(v, [&](const Value& c) {
          emit(c, out);
          return !exceeded_;
        });
        return;
      case Selector::Kind::Slice:
        apply_slice(sel, v, out);
        return;
      case Selector::Kind::Filter:
        for_each_child(v, [&](const Value& c) {
          if (!charge()) return false;
          if (test(*sel.filter, c)) emit(c, out);
          return !exceeded_;
        });
        return;
    }
  }

  void apply_slice(const Selector& sel, const Value& v, std::vector<const Value*>& out) {
    if (!v.is_array()) return;
    const auto& arr = v.get_ref<const Value::array_t&>();
    const auto len = static_cast<std::int64_t>(arr.size());
    const std::int64_t step = sel.step.value_or(1);
    if (step == 0) return;
    const auto normalize = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
    const auto at = [&](std::int64_t i) { emit(arr[static_cast<std::size_t>(i)], out); };
    if (step > 0) {
      const std::int64_t lower = std::clamp(sel.start ? normalize(*sel.start) : 0, std::int64_t{0}, len);
      const std::int64_t upper = std::clamp(sel.end ? normalize(*sel.end) : len, std::int64_t{0}, len);
      for (std::int64_t i = lower; i < upper && !exceeded_; i += step) at(i);
    } else {
      const std::int64_t upper = std::clamp(sel.start ? normalize(*sel.start) : len - 1, std::int64_t{-1}, len - 1);
      const std::int64_t lower = std::clamp(sel.end ? normalize(*sel.end) : -len - 1, std::int64_t{-1}, len - 1);
      for (std::int64_t i = upper; lower < i && !exceeded_; i += step) at(i);
    }
  }

  bool test(const Expr& e, const Value& current) {
    if (exceeded_) return false;
    switch (e.kind) {
      case Expr::Kind::Or:
        return std::ranges::any_of(e.operands, [&](const Expr& o) { return test(o, current); });
      case Expr::Kind::And:
        return std::ranges::all_of(e.operands, [&](const Expr& o) { return test(o, current); });
      case Expr::Kind::Not:
        return !test(e.operands[0], current);
      case Expr::Kind::Exists: {
        if (e.query.singular()) return resolve(e.query, current) != nullptr;
        std::vector<const Value*> nodes;
        run(e.query, current, nodes);
        return !nodes.empty();
      }
      case Expr::Kind::Compare:
        return compare(e.op, operand(e.left, current), operand(e.right, current));
    }
    return false;
  }

  const Value* operand(const Comparable& c, const Value& current) {
    return c.query ? resolve(*c.query, current) : &c.literal;
  }

  // A singular query's node, or null for "Nothing".
  const Value* resolve(const Query& q, const Value& current) {
    const Value* v = q.absolute ? &root_ : &current;
    for (const Segment& seg : q.segments) {
      const Selector& sel = seg.selectors[0];
      if (!charge()) return nullptr;
      v = sel.kind == Selector::Kind::Name ? member(*v, sel.name) : element(*v, sel.index);
      if (!v) return nullptr;
    }
    return v;
  }

  bool compare(CompareOp op, const Value* a, const Value* b) {
    switch (op) {
      case CompareOp::Eq: return equal(a, b);
      case CompareOp::Ne: return !equal(a, b);
      case CompareOp::Lt: return less(a, b);
      case CompareOp::Le: return less(a, b) || equal(a, b);
      case CompareOp::Gt: return less(b, a);
      case CompareOp::Ge: return less(b, a) || equal(a, b);
    }
    return false;
  }

  // Two empty nodelists are equal; an empty one equals nothing else.
  bool equal(const Value* a, const Value* b) {
    if (!a || !b) return !a && !b;
    return deep_equal(*a, *b);
  }

  // Only numbers with numbers and strings with strings (by code point, which is
  // the byte order of UTF-8) are ordered.
  static bool less(const Value* a, const Value* b) {
    if (!a || !b) return false;
    if (is_number(*a) && is_number(*b)) return number_of(*a) < number_of(*b);
    if (a->is_string() && b->is_string()) {
      return a->get_ref<const std::string&>() < b->get_ref<const std::string&>();
    }
    return false;
  }

  // Values compare by content: numbers by value whatever their type, arrays in
  // order, objects regardless of member order. Recursion follows the two
  // documents' depth.
  bool deep_equal(const Value& a, const Value& b) {
    if (!charge()) return false;
    if (is_number(a) && is_number(b)) return number_of(a) == number_of(b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
      case Value::value_t::null: return true;
      case Value::value_t::boolean: return a.get<bool>() == b.get<bool>();
      case Value::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
      case Value::value_t::array: {
        const auto& x = a.get_ref<const Value::array_t&>();
        const auto& y = b.get_ref<const Value::array_t&>();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (!deep_equal(x[i], y[i])) return false;
        }
        return true;
      }
      case Value::value_t::object: return objects_equal(a, b);
      case Value::value_t::binary: return a == b;
      default: return false;
    }
  }

  bool objects_equal(const Value& a, const Value& b) {
    const auto& x = a.get_ref<const Value::object_t&>();
    const auto& y = b.get_ref<const Value::object_t&>();
    if (x.size() != y.size()) return false;
    using Member = const Value::object_t::value_type*;
    const auto by_key = [](Member l, Member r) { return l->first < r->first; };
    std::vector<Member> ys;
    ys.reserve(y.size());
    for (const auto& m : y) ys.push_back(&m);
    std::ranges::sort(ys, by_key);
    if (!charge(y.size())) return false;
    for (const auto& m : x) {
      const auto it = std::ranges::lower_bound(ys, &m, by_key);
      if (it == ys.end() || (*it)->first != m.first || !deep_equal(m.second, (*it)->second)) return false;
    }
    return true;
  }

  const Value& root_;
  std::size_t work_ = 0;
  bool exceeded_ = false;
};

// ---- Mutation ----------------------------------------------------------------

struct Target {
  Value* node;
  Value* parent;
  std::size_t pos;
};

Value* child_at(Value& container, std::size_t i) {
  if (container.is_array()) {
    auto& arr = container.get_ref<Value::array_t&>();
    return i < arr.size() ? &arr[i] : nullptr;
  }
  auto& obj = container.get_ref<Value::object_t&>();
  return i < obj.size() ? &obj.begin()[static_cast<std::ptrdiff_t>(i)].second : nullptr;
}

// The selected nodes below the root, each once, in document order, with their
// parents and positions: one walk of the document, stopping when all are found.
std::vector<Target> locate(Value& doc, const std::vector<const Value*>& selected) {
  std::unordered_set<const Value*> wanted(selected.begin(), selected.end());
  wanted.erase(&doc);
  std::vector<Target> found;
  found.reserve(wanted.size());
  struct Frame {
    Value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  if (doc.is_structured()) stack.push_back({&doc, 0});
  while (!stack.empty() && found.size() < wanted.size()) {
    Value* parent = stack.back().container;
    const std::size_t pos = stack.back().next++;
    Value* child = child_at(*parent, pos);
    if (!child) {
      stack.pop_back();
      continue;
    }
    if (wanted.contains(child)) found.push_back({child, parent, pos});
    if (child->is_structured() && !child->empty()) stack.push_back({child, 0});
  }
  return found;
}

std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  return e.what();
}

}  // namespace
}  // namespace detail

Path::Path(std::string text, std::shared_ptr<const detail::Query> query)
    : text_(std::move(text)), query_(std::move(query)) {}

bool Path::selects_root() const noexcept { return query_->segments.empty(); }

std::expected<Path, std::string> compile(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected("path is not valid UTF-8");
  try {
    auto query = std::make_shared<const detail::Query>(detail::Parser(text).parse_path());
    return Path(std::string(text), std::move(query));
  } catch (const detail::Failure& f) {
    return std::unexpected(f.message);
  } catch (const std::exception& e) {
    return std::unexpected(detail::failure_text(e));
  }
}

std::expected<std::vector<const json::Value*>, std::string> select(const Path& path, const json::Value& doc) {
  try {
    detail::Evaluator eval(doc);
    std::vector<const json::Value*> out;
    eval.run(detail::PathAccess::query(path), doc, out);
    if (eval.exceeded()) return std::unexpected("query exceeds the work limit");
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(detail::failure_text(e));
  }
}

std::expected<std::size_t, std::string> set_all(const Path& path, json::Value& doc, const json::Value& replacement) {
  auto selected = select(path, doc);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (selected->empty()) return 0;
  try {
    // A copy first: `replacement` may live inside `doc`.
    json::Value copy = replacement;
    if (path.selects_root()) {
      doc = std::move(copy);
      return 1;
    }
    const auto targets = detail::locate(doc, *selected);
    // Later nodes first, so a node replaced inside an earlier one is never
    // reached through a pointer into a subtree that is already gone.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) *it->node = copy;
    return targets.size();
  } catch (const std::exception& e) {
    return std::unexpected(detail::failure_text(e));
  }
}

std::expected<std::size_t, std::string> remove_all(const Path& path, json::Value& doc) {
  if (path.selects_root()) return 0;
  auto selected = select(path, doc);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (selected->empty()) return 0;
  try {
    const auto targets = detail::locate(doc, *selected);
    // Reverse document order: removing a node moves only nodes after it (the
    // later siblings, or the last member), so every earlier target's parent and
    // position still hold.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
      if (it->parent->is_array()) {
        auto& arr = it->parent->get_ref<json::Value::array_t&>();
        arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(it->pos));
      } else {
        swap_remove_member(it->parent->get_ref<json::Value::object_t&>(), it->pos);
      }
    }
    return targets.size();
  } catch (const std::exception& e) {
    return std::unexpected(detail::failure_text(e));
  }
}

// ordered_map's own erase would shift every later member instead.
void swap_remove_member(json::Value::object_t& obj, std::size_t pos) {
  auto& members = static_cast<json::Value::object_t::Container&>(obj);
  if (pos + 1 < members.size()) {
    auto& slot = members[pos];
    auto& last = members.back();
    // Keys are const inside the map: copy the key first, the only step that can
    // throw, then rebuild the slot from parts that move without throwing.
    std::string key = last.first;
    std::destroy_at(&slot);
    std::construct_at(&slot, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                      std::forward_as_tuple(std::move(last.second)));
  }
  members.pop_back();
}

}  // namespace vantrel::utils::jsonpath
