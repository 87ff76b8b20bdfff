#include "utils/json/record.hpp"

#include <gtest/gtest.h>

#include "utils/json/float_codec.hpp"
#include "utils/json/parse.hpp"

namespace jt {

namespace json = vantrel::utils::json;

enum class Kind { Exact, Wildcard, Regex };
constexpr auto describe(json::Tag<Kind>) { return json::unit_enum<Kind>("Kind", "exact", "wildcard", "regex"); }
enum class Logic { Or, And };
constexpr auto describe(json::Tag<Logic>) { return json::unit_enum<Logic>("Logic", "or", "and"); }

struct Matcher {
  Kind type{};
  std::string value;
  friend bool operator==(const Matcher&, const Matcher&) = default;
};
constexpr auto describe(json::Tag<Matcher>) {
  return json::record<Matcher>("Matcher", json::required("type", &Matcher::type), json::required("value", &Matcher::value));
}

struct Params {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::uint64_t limit = 0;
  std::vector<Matcher> matchers;
  friend bool operator==(const Params&, const Params&) = default;
};
constexpr auto describe(json::Tag<Params>) {
  return json::record<Params>("Params", json::required("id", &Params::id), json::required("port", &Params::port),
                              json::optional("note", &Params::note), json::defaulted("flag", &Params::flag, true),
                              json::defaulted<json::UsizeCodec>("limit", &Params::limit, 7),
                              json::defaulted("matchers", &Params::matchers));
}

// An externally tagged union.
namespace mode {
struct Disabled : json::UnitVariant {};
struct Whitelist : json::NewtypeVariant<std::vector<std::string>> {};
struct Blacklist : json::NewtypeVariant<std::vector<std::string>> {};
}  // namespace mode
struct Mode : std::variant<mode::Disabled, mode::Whitelist, mode::Blacklist> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Mode>) {
  return json::external_union<Mode>("Mode", "Disabled", "Whitelist", "Blacklist");
}

// An internally tagged union with struct variants and a nested unit enum.
namespace action {
struct Delay {
  std::uint32_t ms = 0;
  friend bool operator==(const Delay&, const Delay&) = default;
};
constexpr auto describe(json::Tag<Delay>) { return json::record<Delay>("Delay", json::required("ms", &Delay::ms)); }
struct Remove {
  std::string path;
  std::optional<Logic> logic;
  friend bool operator==(const Remove&, const Remove&) = default;
};
constexpr auto describe(json::Tag<Remove>) {
  return json::record<Remove>("Remove", json::required("path", &Remove::path), json::optional("logic", &Remove::logic));
}
struct Reject : json::UnitVariant {};
}  // namespace action
struct Action : std::variant<action::Delay, action::Remove, action::Reject> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Action>) {
  return json::internal_union<Action>("Action", "type", "delay", "remove", "reject");
}

// An untagged union.
namespace port {
struct Single : json::NewtypeVariant<std::uint16_t> {};
struct Range : json::NewtypeVariant<std::array<std::uint16_t, 2>> {};
struct List : json::NewtypeVariant<std::vector<std::uint16_t>> {};
}  // namespace port
struct PortValue : std::variant<port::Single, port::Range, port::List> {
  using variant::variant;
};
constexpr auto describe(json::Tag<PortValue>) {
  return json::untagged_union<PortValue>("PortValue", "Single", "Range", "List");
}

// An adjacently tagged union.
struct Event : std::variant<action::Delay, action::Reject> {
  using variant::variant;
};
constexpr auto describe(json::Tag<Event>) { return json::adjacent_union<Event>("Event", "type", "data", "Delay", "Reject"); }

struct Holder {
  Action action;
  friend bool operator==(const Holder&, const Holder&) = default;
};
constexpr auto describe(json::Tag<Holder>) {
  return json::record<Holder>("Holder", json::required("action", &Holder::action));
}

// A key kept for reading older data only.
struct Renamed {
  std::string name;
  std::string old_name;
  int size = 0;
  friend bool operator==(const Renamed&, const Renamed&) = default;
};
constexpr auto describe(json::Tag<Renamed>) {
  return json::record<Renamed>("Renamed", json::required("name", &Renamed::name),
                               json::defaulted("old_name", &Renamed::old_name).read_only(),
                               json::required("size", &Renamed::size));
}

}  // namespace jt

namespace vantrel::utils::json {
namespace {

using namespace jt;

Value j(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value{});
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = from_value<T>(j(text));
  return r ? std::string("<ok>") : r.error();
}

TEST(JsonRecordTest, ObjectAndArrayFormsWithDefaults) {
  auto p = from_value<Params>(j(R"({"extra":{"x":[1]},"port":80,"id":"a"})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->id, "a");
  EXPECT_EQ(p->port, 80);
  EXPECT_FALSE(p->note);
  EXPECT_TRUE(p->flag);
  EXPECT_EQ(p->limit, 7u);
  EXPECT_EQ(to_json(*p), R"({"id":"a","port":80,"note":null,"flag":true,"limit":7,"matchers":[]})");

  auto a = from_value<Params>(j(R"(["a",80,null])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, *p);
  auto round = from_value<Params>(j(to_json(*p)));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, *p);
}

TEST(JsonRecordTest, ErrorTexts) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {read_error<Params>, R"({})", "missing field `id`"},
      {read_error<Params>, R"({"id":"a"})", "missing field `port`"},
      {read_error<Params>, R"({"port":"x"})", "invalid type: string \"x\", expected u16"},
      {read_error<Params>, R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {read_error<Params>, R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {read_error<Params>, R"({"id":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {read_error<Params>, R"({"id":"a","port":8800.0})", "invalid type: floating point `8800.0`, expected u16"},
      {read_error<Params>, R"({"id":null,"port":1})", "invalid type: null, expected a string"},
      {read_error<Params>, R"({"id":"a","port":1,"flag":null})", "invalid type: null, expected a boolean"},
      {read_error<Params>, R"({"id":"a","port":1,"limit":-3})", "invalid value: integer `-3`, expected usize"},
      {read_error<Params>, R"({"id":"a","port":1,"matchers":{}})", "invalid type: map, expected a sequence"},
      {read_error<Params>, R"(5)", "invalid type: integer `5`, expected struct Params"},
      {read_error<Params>, R"(["a"])", "invalid length 1, expected struct Params with 6 elements"},
      {read_error<Params>, R"(["a",1])", "invalid length 2, expected struct Params with 6 elements"},
      {read_error<Params>, R"(["a",1,null,true,1,[],9])", "invalid length 7, expected fewer elements in array"},
      {read_error<Params>, R"({"id":"a","port":1,"matchers":[{"type":"Exact","value":""}]})",
       "unknown variant `Exact`, expected one of `exact`, `wildcard`, `regex`"},
      {read_error<Params>, R"({"id":"a","port":1,"matchers":[{"type":{"exact":1},"value":""}]})",
       "invalid type: integer `1`, expected unit"},
      {read_error<Params>, R"({"id":"a","port":1,"matchers":[{"type":{},"value":""}]})",
       "invalid value: map, expected map with a single key"},
      {read_error<Params>, R"({"id":"a","port":1,"matchers":[{"type":0,"value":""}]})",
       "invalid type: integer `0`, expected string or map"},
      {read_error<Params>, R"({"id":"a","port":1,"matchers":[["exact"]]})",
       "invalid length 1, expected struct Matcher with 2 elements"},
      {read_error<Mode>, R"("Whitelist")", "invalid type: unit variant, expected newtype variant"},
      {read_error<Mode>, R"("disabled")", "unknown variant `disabled`, expected one of `Disabled`, `Whitelist`, `Blacklist`"},
      {read_error<Mode>, R"({"Whitelist":[],"Blacklist":[]})", "invalid value: map, expected map with a single key"},
      {read_error<Mode>, R"(null)", "invalid type: null, expected string or map"},
      {read_error<Mode>, R"({"Disabled":{}})", "invalid type: map, expected unit"},
      {read_error<Action>, R"({"ms":1})", "missing field `type`"},
      {read_error<Action>, R"([])", "missing field `type`"},
      {read_error<Action>, R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {read_error<Action>, R"({"type":"sleep"})", "unknown variant `sleep`, expected one of `delay`, `remove`, `reject`"},
      {read_error<Action>, R"("delay")", "invalid type: string \"delay\", expected internally tagged enum Action"},
      {read_error<Action>, R"(["delay"])", "invalid length 0, expected struct variant Action::Delay with 1 element"},
      {read_error<Action>, R"(["delay",1,2])", "invalid length 2, expected 1 element in sequence"},
      {read_error<Action>, R"({"type":"remove","path":"$","logic":"OR"})",
       "unknown variant `OR`, expected `or` or `and`"},
      {read_error<PortValue>, R"("80")", "data did not match any variant of untagged enum PortValue"},
      {read_error<PortValue>, R"([1,-1])", "data did not match any variant of untagged enum PortValue"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.error) << c.input;
  }
}

TEST(JsonRecordTest, UnionForms) {
  EXPECT_EQ(to_json(Mode{mode::Disabled{}}), R"("Disabled")");
  Mode wl{mode::Whitelist{{{"a.com"}}}};
  EXPECT_EQ(to_json(wl), R"({"Whitelist":["a.com"]})");
  EXPECT_EQ(from_value<Mode>(j(R"({"Disabled":null})")).value(), Mode{mode::Disabled{}});
  EXPECT_EQ(from_value<Mode>(j(R"({"Whitelist":["a.com"]})")).value(), wl);

  // The tag may stand anywhere; the array form puts it first.
  const Action remove{action::Remove{"$.a", Logic::And}};
  EXPECT_EQ(to_json(remove), R"({"type":"remove","path":"$.a","logic":"and"})");
  EXPECT_EQ(from_value<Action>(j(R"({"logic":"and","path":"$.a","type":"remove"})")).value(), remove);
  EXPECT_EQ(from_value<Action>(j(R"(["remove","$.a","and"])")).value(), remove);
  // Inside buffered content a unit enum accepts {} as content.
  EXPECT_EQ(from_value<Action>(j(R"({"type":"remove","path":"$.a","logic":{"and":{}}})")).value(), remove);
  EXPECT_EQ(to_json(Action{action::Reject{}}), R"({"type":"reject"})");
  EXPECT_EQ(from_value<Action>(j(R"({"type":"reject","anything":1})")).value(), Action{action::Reject{}});

  EXPECT_EQ(from_value<PortValue>(j("80")).value(), PortValue{port::Single{{80}}});
  EXPECT_EQ(from_value<PortValue>(j("[1,2]")).value(), (PortValue{port::Range{{{1, 2}}}}));
  EXPECT_EQ(from_value<PortValue>(j("[1,2,3]")).value(), (PortValue{port::List{{{1, 2, 3}}}}));
  EXPECT_EQ(from_value<PortValue>(j("[]")).value(), PortValue{port::List{}});
  EXPECT_EQ(to_json(PortValue{port::Range{{{1, 2}}}}), "[1,2]");
}

TEST(JsonRecordTest, AdjacentlyTaggedForm) {
  EXPECT_EQ(to_json(Event{action::Delay{5}}), R"({"type":"Delay","data":{"ms":5}})");
  EXPECT_EQ(to_json(Event{action::Reject{}}), R"({"type":"Reject"})");
  EXPECT_EQ(from_value<Event>(j(R"({"data":{"ms":5},"x":1,"type":"Delay"})")).value(), Event{action::Delay{5}});
  EXPECT_EQ(from_value<Event>(j(R"(["Delay",{"ms":5}])")).value(), Event{action::Delay{5}});
  EXPECT_EQ(from_value<Event>(j(R"({"type":"Reject"})")).value(), Event{action::Reject{}});
  EXPECT_EQ(read_error<Event>(R"({"type":"Delay"})"), "missing field `data`");
  EXPECT_EQ(read_error<Event>(R"({"data":{}})"), "missing field `type`");
  EXPECT_EQ(read_error<Event>(R"({"type":"Delay","data":{"ms":"1"}})"), "invalid type: string \"1\", expected u32");
  EXPECT_EQ(read_error<Event>(R"(["Delay"])"), "invalid length 1, expected adjacently tagged enum Event");
  EXPECT_EQ(read_error<Event>(R"(["Delay",{"ms":1},3])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_error<Event>("7"), "invalid type: integer `7`, expected adjacently tagged enum Event");
}

TEST(JsonRecordTest, IntegerTagsOnlyInsideBufferedContent) {
  EXPECT_EQ(read_error<Action>(R"({"type":0,"ms":5})"), "invalid type: integer `0`, expected variant identifier");
}

TEST(JsonWriterTest, EscapesAndNumbers) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.string("a\n\t\"\x01\x1b\x7f/é\\\b\f\r");
  w.string(std::string_view("ok\xff", 3));
  // An escape first, invalid UTF-8 after it; non-ASCII first, an escape after it.
  w.string(std::string_view("q\"\xc3x", 4));
  w.string("é\"");
  w.u64(18446744073709551615ull);
  w.i64(-5);
  w.f64(8800.0);
  w.f64(1.5);
  w.f64(1e300);
  w.end_array();
  EXPECT_EQ(out, "[\"a\\n\\t\\\"\\u0001\\u001b\x7f/é\\\\\\b\\f\\r\",\"ok\xEF\xBF\xBD\",\"q\\\"\xEF\xBF\xBDx\",\"é\\\"\",18446744073709551615,-5,8800.0,1.5,1e300]");
}

TEST(JsonWriterTest, IndentedForm) {
  Value v = j(R"([{"a":1,"b":{"c":[]},"d":{}},{"e":null}])");
  std::string out;
  Writer w(out, 2);
  w.value(v);
  EXPECT_EQ(out, "[\n  {\n    \"a\": 1,\n    \"b\": {\n      \"c\": []\n    },\n    \"d\": {}\n  },\n  {\n    \"e\": null\n  }\n]");
  out.clear();
  Writer empty(out, 2);
  empty.value(Value::array());
  EXPECT_EQ(out, "[]");
}

TEST(JsonRecordTest, DoublesTakeAnyNumberAndWriteTheShortestForm) {
  for (const auto& [text, value] : {std::pair{"1", 1.0}, std::pair{"-2", -2.0}, std::pair{"1.5", 1.5}}) {
    auto r = from_value<double>(j(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, value);
  }
  EXPECT_EQ(read_error<double>(R"("1")"), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(to_json(std::vector<double>{8800.0, 0.25}), "[8800.0,0.25]");
}

TEST(JsonRecordTest, ReadOnlyKeyIsReadNeverWritten) {
  auto obj = from_value<Renamed>(j(R"({"old_name":"o","size":2,"name":"n"})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(*obj, (Renamed{"n", "o", 2}));
  // Still a position of the array form.
  auto arr = from_value<Renamed>(j(R"(["n","o",2])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr, *obj);
  EXPECT_EQ(read_error<Renamed>(R"({"old_name":1,"name":"n","size":2})"), "invalid type: integer `1`, expected a string");
  // Written in both forms without it, with the commas right.
  EXPECT_EQ(to_json(*obj), R"({"name":"n","size":2})");
  EXPECT_EQ(to_json_pretty(*obj), "{\n  \"name\": \"n\",\n  \"size\": 2\n}");
}

TEST(JsonParseTest, DepthLimitAndDuplicates) {
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(parse(deep).has_value());
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  auto dup = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->dump(), R"({"a":3,"b":2})");
  EXPECT_FALSE(parse("{\"a\":").has_value());
  EXPECT_FALSE(parse("").has_value());
  auto big = parse("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
}

}  // namespace
}  // namespace vantrel::utils::json
