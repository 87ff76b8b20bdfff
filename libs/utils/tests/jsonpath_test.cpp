#include "utils/jsonpath.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utils/json/parse.hpp"

namespace vantrel::utils::jsonpath {
namespace {

json::Value doc_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json::Value();
}

// The selected values as one compact JSON array, or "error: ..." .
std::string select_text(std::string_view path, std::string_view doc) {
  const auto p = compile(path);
  if (!p) return "error: " + p.error();
  const json::Value d = doc_of(doc);
  const auto nodes = select(*p, d);
  if (!nodes) return "error: " + nodes.error();
  json::Value out = json::Value::array();
  for (const json::Value* n : *nodes) out.push_back(*n);
  return out.dump();
}

struct SelectCase {
  std::string_view path, doc, expected;
};

void run_table(const SelectCase* begin, const SelectCase* end) {
  for (const SelectCase* c = begin; c != end; ++c) {
    EXPECT_EQ(select_text(c->path, c->doc), c->expected) << c->path << " over " << c->doc;
  }
}

TEST(JsonPathTest, SelectsNamesIndicesAndWildcards) {
  const SelectCase cases[] = {
      {"$", R"({"a":1})", R"([{"a":1}])"},
      {"$.a", R"({"a":1,"b":2})", "[1]"},
      {"$.a.b", R"({"a":{"b":2}})", "[2]"},
      {"$['a']", R"({"a":1})", "[1]"},
      {R"($["a"])", R"({"a":1})", "[1]"},
      {"$['a b']", R"({"a b":1})", "[1]"},
      {R"($['\'', "\"", '\\', '\/', '\n'])", R"({"'":1,"\"":2,"\\":3,"/":4,"\n":5})", "[1,2,3,4,5]"},
      {R"($['\u00e9', '\ud83d\ude00', '\u00E9'])", R"({"é":1,"😀":2})", "[1,2,1]"},
      {R"($['"', "'"])", R"({"'":1,"\"":2})", "[2,1]"},
      {"$.é_1", R"({"é_1":7})", "[7]"},
      {"$.missing", R"({"a":1})", "[]"},
      {"$.a", "[1]", "[]"},
      {"$[0]", "[10,11,12]", "[10]"},
      {"$[-1]", "[10,11,12]", "[12]"},
      {"$[-3]", "[10,11,12]", "[10]"},
      {"$[3]", "[10,11,12]", "[]"},
      {"$[-4]", "[10,11,12]", "[]"},
      {"$[0]", R"({"0":1})", "[]"},
      {"$.*", R"({"b":1,"a":[2]})", "[1,[2]]"},
      {"$[*]", "[1,[2],{}]", "[1,[2],{}]"},
      {"$.a.*", R"({"a":5})", "[]"},
      {"$[0,2]", "[10,11,12]", "[10,12]"},
      {"$[0,0]", "[10,11]", "[10,10]"},
      {"$['b','a',*]", R"({"a":1,"b":2})", "[2,1,1,2]"},
      {"$ .a [ 'b' , 0 ]", R"({"a":{"b":1}})", "[1]"},
  };
  run_table(std::begin(cases), std::end(cases));
}

TEST(JsonPathTest, SelectsSlices) {
  constexpr std::string_view digits = "[0,1,2,3,4,5,6,7,8,9]";
  const SelectCase cases[] = {
      {"$[1:3]", digits, "[1,2]"},
      {"$[7:]", digits, "[7,8,9]"},
      {"$[:2]", digits, "[0,1]"},
      {"$[:]", "[0,1]", "[0,1]"},
      {"$[::3]", digits, "[0,3,6,9]"},
      {"$[-2:]", digits, "[8,9]"},
      {"$[:-8]", digits, "[0,1]"},
      {"$[1:6:2]", digits, "[1,3,5]"},
      {"$[::-1]", "[0,1,2]", "[2,1,0]"},
      {"$[5:1:-2]", digits, "[5,3]"},
      {"$[-1:-4:-1]", digits, "[9,8,7]"},
      {"$[::0]", digits, "[]"},
      {"$[3:1]", digits, "[]"},
      {"$[10:20]", digits, "[]"},
      {"$[-100:2]", digits, "[0,1]"},
      {"$[-9007199254740991:9007199254740991:9007199254740991]", "[0,1]", "[0]"},
      {"$[ 1 : 3 : 1 ]", digits, "[1,2]"},
      {"$[0, 8:, 1]", digits, "[0,8,9,1]"},
      {"$[0:2]", R"({"0":1})", "[]"},
  };
  run_table(std::begin(cases), std::end(cases));
}

TEST(JsonPathTest, SelectsDescendantsInDocumentOrder) {
  constexpr std::string_view nested = R"({"a":1,"b":{"a":2,"c":[{"a":3},4]}})";
  const SelectCase cases[] = {
      {"$..a", nested, "[1,2,3]"},
      {"$..['a']", nested, "[1,2,3]"},
      {"$..*", R"({"a":[1,{"b":2}]})", R"([[1,{"b":2}],1,{"b":2},2])"},
      {"$..[0]", R"([[1,[2]],3])", "[[1,[2]],1,2]"},
      // Both selectors per visited node before moving on to the next node.
      {"$..['c','a']", nested, R"([1,[{"a":3},4],2,3])"},
      {"$.b..a", nested, "[2,3]"},
      {"$..x", nested, "[]"},
      {"$..*", "5", "[]"},
  };
  run_table(std::begin(cases), std::end(cases));
}

TEST(JsonPathTest, SelectsWithFilters) {
  constexpr std::string_view items = R"([{"a":1},{"a":2,"b":true},{"b":false},{"a":"x"},{"a":null}])";
  const SelectCase cases[] = {
      {"$[?@.a]", items, R"([{"a":1},{"a":2,"b":true},{"a":"x"},{"a":null}])"},
      {"$[?!@.a]", items, R"([{"b":false}])"},
      {"$[?@.a == 1]", items, R"([{"a":1}])"},
      {"$[?(@.a == 1)]", items, R"([{"a":1}])"},
      {"$[? ( @.a==1 ) ]", items, R"([{"a":1}])"},
      {"$[?1 == @.a]", items, R"([{"a":1}])"},
      {"$[?@.a > 1]", items, R"([{"a":2,"b":true}])"},
      {"$[?@.a >= 1]", items, R"([{"a":1},{"a":2,"b":true}])"},
      {"$[?@.a < 'y']", items, R"([{"a":"x"}])"},
      {"$[?@.a == null]", items, R"([{"a":null}])"},
      // A missing member is Nothing: unequal to any value, never ordered.
      {"$[?@.a != 1]", items, R"([{"a":2,"b":true},{"b":false},{"a":"x"},{"a":null}])"},
      {"$[?@.a <= 1]", items, R"([{"a":1}])"},
      {"$[?@.x == @.y]", "[1,{}]", "[1,{}]"},
      {"$[?@.b == true]", items, R"([{"a":2,"b":true}])"},
      {"$[?@.b == false]", items, R"([{"b":false}])"},
      {"$[?@.a && @.b]", items, R"([{"a":2,"b":true}])"},
      {"$[?@.a == 1 || @.b == false]", items, R"([{"a":1},{"b":false}])"},
      {"$[?@.a == 'x' || @.a == 1 && @.b]", items, R"([{"a":"x"}])"},
      {"$[?(@.a == 'x' || @.a == 1) && !@.b]", items, R"([{"a":1},{"a":"x"}])"},
      {"$[?@ == 2]", "[1,2,3]", "[2]"},
      {"$[?@ == 2.0]", "[1,2,3]", "[2]"},
      {"$[?@ == 0]", "[-0.0,0,1]", "[-0.0,0]"},
      {"$[?@ > 1.5e0]", "[1,2,3]", "[2,3]"},
      {"$[?@ == 18446744073709551615]", "[18446744073709551615]", "[]"},
      {"$[?@ < 'é']", R"(["z","é","😀"])", R"(["z"])"},
      {"$[?@ > 'é']", R"(["z","é","😀"])", R"(["😀"])"},
      {"$[?@ < 1]", R"(["0",true,null,[0],0])", "[0]"},
      {"$.o[?@ > 1]", R"({"o":{"x":1,"y":2}})", "[2]"},
      {"$.items[?@.id == $.want].name", R"({"want":2,"items":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})", R"(["b"])"},
      {"$[?$.on]", R"({"on":1,"v":2})", "[1,2]"},
      {"$[?$.off]", R"({"on":1,"v":2})", "[]"},
      // Structured values compare by content; member order does not matter, element order does.
      {"$.l[?@ == $.r]", R"({"r":{"a":[1,2],"b":{}},"l":[{"b":{},"a":[1,2.0]},{"a":[2,1],"b":{}}]})",
       R"([{"b":{},"a":[1,2.0]}])"},
      {"$[?@[?@ == 'x']]", R"([["x"],["y"],"x",{"k":"x"}])", R"([["x"],{"k":"x"}])"},
      {"$[?@..c]", R"([{"a":{"c":1}},{"c":2},{"a":[]}])", R"([{"a":{"c":1}},{"c":2}])"},
      {"$[?@.*]", "[[],[1],{},{\"a\":1},3]", R"([[1],{"a":1}])"},
      {"$[?@[0] == 'a']", R"([["a"],["b"],"a"])", R"([["a"]])"},
      {"$..[?@.k]", R"({"x":{"k":1},"y":[{"k":2}]})", R"([{"k":1},{"k":2}])"},
  };
  run_table(std::begin(cases), std::end(cases));
}

TEST(JsonPathTest, RejectsMalformedPaths) {
  struct Case {
    std::string_view path, error;
  };
  const Case cases[] = {
      {"", "empty path"},
      {"a.b", "path must start with '$'"},
      {" $", "path must start with '$'"},
      {"$\xFF", "path is not valid UTF-8"},
      {"$ ", "unexpected character at position 1"},
      {"$a", "unexpected 'a' at position 1"},
      {"$.", "expected a member name or '*' after '.' at position 2"},
      {"$.1a", "expected a member name or '*' after '.' at position 2"},
      {"$. a", "expected a member name or '*' after '.' at position 2"},
      {"$...a", "expected a member name, '*' or '[' after '..' at position 3"},
      {"$[", "unexpected end of path"},
      {"$[0", "unexpected end of path"},
      {"$[]", "expected a selector at position 2"},
      {"$[a]", "expected a selector at position 2"},
      {"$[0 1]", "expected ',' or ']' at position 4"},
      {"$[0,]", "expected a selector at position 4"},
      {"$[01]", "invalid index at position 2"},
      {"$[-0]", "invalid index at position 2"},
      {"$[- 1]", "invalid index at position 2"},
      {"$[9007199254740992]", "invalid index at position 2"},
      {"$[1:2:-0]", "invalid index at position 6"},
      {"$['a]", "unterminated string at position 2"},
      {"$['a\\", "unterminated string at position 2"},
      {"$['\\q']", "invalid escape at position 3"},
      {R"($["\'"])", "invalid escape at position 3"},
      {R"($['\"'])", "invalid escape at position 3"},
      {R"($['\ud800'])", "invalid escape at position 3"},
      {R"($['\udc00'])", "invalid escape at position 3"},
      {R"($['\ud800\u0041'])", "invalid escape at position 9"},
      {R"($['\u12'])", "invalid escape at position 3"},
      {"$['a\tb']", "control character in string at position 4"},
      {"$[?]", "expected a filter expression at position 3"},
      {"$[?@.a == ]", "expected a literal or a singular query at position 10"},
      {"$[?@.* == 1]", "comparison needs a singular query at position 3"},
      {"$[?@..a == 1]", "comparison needs a singular query at position 3"},
      {"$[?1 == @[0:1]]", "comparison needs a singular query at position 8"},
      {"$[?1]", "literal must be part of a comparison at position 3"},
      {"$[?'a' && @.b]", "literal must be part of a comparison at position 3"},
      {"$[?length(@) > 1]", "function extensions are not supported at position 3"},
      {"$[?@.a == count(@.b)]", "function extensions are not supported at position 10"},
      {"$[?!@.a == 1]", "'!' cannot negate a comparison at position 8"},
      {"$[?!!@.a]", "expected '(' or a query after '!' at position 4"},
      {"$[?(@.a]", "expected ')' at position 7"},
      {"$[?@.a == 01]", "invalid number at position 10"},
      {"$[?@.a == 1.]", "invalid number at position 10"},
      {"$[?@.a == 1e]", "invalid number at position 10"},
      {"$[?@.a == 1e999]", "number out of range at position 10"},
      {"$[?@.a == True]", "expected a literal or a singular query at position 10"},
      {"$[?@.a = 1]", "expected ',' or ']' at position 7"},
      {"$[?@.a == 1 == 2]", "expected ',' or ']' at position 12"},
      {"$[?@.a &&]", "expected a filter expression at position 9"},
  };
  for (const auto& c : cases) {
    const auto p = compile(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error(), c.error) << c.path;
  }
}

TEST(JsonPathTest, RefusesHostileNestingAndWork) {
  const std::string parens = "$[?" + std::string(100, '(') + "@" + std::string(100, ')') + "]";
  auto p = compile(parens);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("nesting too deep at position ")) << p.error();

  std::string filters = "$";
  for (int i = 0; i < 100; ++i) filters += "[?@";
  filters += std::string(100, ']');
  p = compile(filters);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("nesting too deep at position ")) << p.error();

  std::string ok = "$[?" + std::string(kMaxNesting - 1, '(') + "@" + std::string(kMaxNesting - 1, ')') + "]";
  EXPECT_TRUE(compile(ok));

  // Each `..*` multiplies the nodes by the depth: the limit stops it early.
  const json::Value deep = doc_of(std::string(120, '[') + std::string(120, ']'));
  p = compile("$..*..*..*..*..*..*");
  ASSERT_TRUE(p);
  const auto nodes = select(*p, deep);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error(), "query exceeds the work limit");
  json::Value copy = deep;
  EXPECT_EQ(remove_all(*p, copy).error(), "query exceeds the work limit");
  EXPECT_EQ(copy, deep);
}

// ---- set and remove ----------------------------------------------------------

struct MutationCase {
  std::string_view path, doc;
  std::size_t count;
  std::string_view expected;
};

TEST(JsonPathTest, RemovesMembersBySwapAndElementsByShift) {
  constexpr std::string_view abcd = R"({"a":1,"b":2,"c":3,"d":4})";
  const MutationCase cases[] = {
      {"$.a", abcd, 1, R"({"d":4,"b":2,"c":3})"},
      {"$.b", abcd, 1, R"({"a":1,"d":4,"c":3})"},
      {"$.d", abcd, 1, R"({"a":1,"b":2,"c":3})"},
      // Reverse document order: b goes first (a,d,c), then a.
      {"$['a','b']", abcd, 2, R"({"c":3,"d":4})"},
      {"$['b','a']", abcd, 2, R"({"c":3,"d":4})"},
      {"$['a','d']", abcd, 2, R"({"c":3,"b":2})"},
      {"$.*", abcd, 4, "{}"},
      {"$.a", R"({"a":1,"b":2,"z":3})", 1, R"({"z":3,"b":2})"},
      {"$.z", R"({"a":1,"b":2,"z":3})", 1, R"({"a":1,"b":2})"},
      {"$[1,3]", "[0,1,2,3,4]", 2, "[0,2,4]"},
      {"$[3,1]", "[0,1,2,3,4]", 2, "[0,2,4]"},
      {"$[0,0]", "[0,1,2]", 1, "[1,2]"},
      {"$[::2]", "[0,1,2,3,4]", 3, "[1,3]"},
      {"$[-1]", "[0,1,2]", 1, "[0,1]"},
      {"$[?@ > 1]", "[3,0,2,1]", 2, "[0,1]"},
      {"$[*]", "[[1],[2]]", 2, "[]"},
      {"$.items[?@.drop].id", R"({"items":[{"id":1,"drop":1},{"id":2}]})", 1, R"({"items":[{"drop":1},{"id":2}]})"},
      {"$.items[?@.drop]", R"({"items":[{"id":1,"drop":1},{"id":2},{"id":3,"drop":1}]})", 2, R"({"items":[{"id":2}]})"},
      // Nodes inside removed nodes go with them.
      {"$..a", R"({"a":{"a":1,"b":2},"c":{"a":3}})", 3, R"({"c":{}})"},
      {"$..*", R"({"a":[1,{"b":2}],"c":3})", 5, "{}"},
      {"$.missing", abcd, 0, abcd},
      {"$[5]", "[0]", 0, "[0]"},
      {"$.a.b", R"({"a":1})", 0, R"({"a":1})"},
      {"$", abcd, 0, abcd},
  };
  for (const auto& c : cases) {
    const auto p = compile(c.path);
    ASSERT_TRUE(p) << c.path << ": " << p.error();
    json::Value d = doc_of(c.doc);
    const auto n = remove_all(*p, d);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, c.count) << c.path << " over " << c.doc;
    EXPECT_EQ(d.dump(), c.expected) << c.path << " over " << c.doc;
  }
}

TEST(JsonPathTest, SetReplacesSelectedValuesOnly) {
  const json::Value replacement = doc_of(R"({"k":[1]})");
  const MutationCase cases[] = {
      {"$.a", R"({"a":1,"b":2})", 1, R"({"a":{"k":[1]},"b":2})"},
      {"$.b", R"({"a":1,"b":2})", 1, R"({"a":1,"b":{"k":[1]}})"},
      {"$[*]", "[1,2]", 2, R"([{"k":[1]},{"k":[1]}])"},
      {"$[0,0]", "[1,2]", 1, R"([{"k":[1]},2])"},
      {"$..a", R"({"a":{"a":1},"b":[{"a":2}]})", 3, R"({"a":{"k":[1]},"b":[{"a":{"k":[1]}}]})"},
      {"$.items[?@.id == 2].name", R"({"items":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})", 1,
       R"({"items":[{"id":1,"name":"a"},{"id":2,"name":{"k":[1]}}]})"},
      // Never creates anything.
      {"$.x", R"({"a":1})", 0, R"({"a":1})"},
      {"$.a.b", R"({"a":1})", 0, R"({"a":1})"},
      {"$[2]", "[1]", 0, "[1]"},
      {"$[?@.x]", "[1,{}]", 0, "[1,{}]"},
      // The bare root replaces the document.
      {"$", "[1,2]", 1, R"({"k":[1]})"},
  };
  for (const auto& c : cases) {
    const auto p = compile(c.path);
    ASSERT_TRUE(p) << c.path << ": " << p.error();
    json::Value d = doc_of(c.doc);
    const auto n = set_all(*p, d, replacement);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, c.count) << c.path << " over " << c.doc;
    EXPECT_EQ(d.dump(), c.expected) << c.path << " over " << c.doc;
  }
}

TEST(JsonPathTest, SetAcceptsAReplacementFromTheSameDocument) {
  json::Value d = doc_of(R"({"a":{"deep":[1,2]},"b":0,"c":0})");
  const auto p = compile("$[?@ == 0]");
  ASSERT_TRUE(p);
  const auto n = set_all(*p, d, d["a"]);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(d.dump(), R"({"a":{"deep":[1,2]},"b":{"deep":[1,2]},"c":{"deep":[1,2]}})");

  const auto root = compile("$");
  ASSERT_TRUE(root);
  ASSERT_TRUE(set_all(*root, d, d["a"]["deep"]));
  EXPECT_EQ(d.dump(), "[1,2]");
}

TEST(JsonPathTest, CompiledPathKeepsItsText) {
  const auto p = compile("$..a[0]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text(), "$..a[0]");
  EXPECT_FALSE(p->selects_root());
  EXPECT_TRUE(compile("$")->selects_root());
}

}  // namespace
}  // namespace vantrel::utils::jsonpath
