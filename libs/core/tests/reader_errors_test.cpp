// Every error format of the record readers, produced by the real records of the
// session, connection and breakpoint model, plus hostile input that must come
// back as an error and never as a crash or an exception.
#include <gtest/gtest.h>

#include "core/breakpoint/events.hpp"
#include "core/config_document.hpp"
#include "core/connection_records.hpp"
#include "core/session.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::core {
namespace {

using namespace breakpoint;

template <class T>
std::string read_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<parse: " + v.error() + ">";
  auto r = json::from_value<T>(*v);
  return r ? std::string("<ok>") : r.error();
}

struct Case {
  std::string (*read)(std::string_view);
  const char* input;
  const char* error;
};

TEST(ReaderErrorsTest, EveryFormatOnRealRecords) {
  const Case cases[] = {
      // Missing fields, reported in declaration order after every present key was read.
      {read_error<BreakpointDecisionRequest>, R"({"action":"abort"})", "missing field `hit_id`"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h1"})", "missing field `action`"},
      {read_error<BreakpointDecisionRequest>, R"({"patch":{}})", "missing field `hit_id`"},
      {read_error<BreakpointDecisionRequest>, R"({"patch":{"status_code":"x"}})",
       "invalid type: string \"x\", expected u16"},
      {read_error<BreakpointPatch>, R"({"headers":[{"name":"X-A"}]})", "missing field `value`"},
      {read_error<BreakpointPatch>, R"({"headers":[{"value":"1"}]})", "missing field `name`"},
      {read_error<BreakpointRuntimeConfig>, R"({"maxPending":3})", "missing field `max_pending`"},
      {read_error<StatItem>, R"({"value":"a","label":"a"})", "missing field `count`"},

      // Wrong kinds, one per found-value text.
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":null,"action":"abort"})",
       "invalid type: null, expected a string"},
      {read_error<SessionFilter>, R"({"is_pinned":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {read_error<SessionFilter>, R"({"domain":true})", "invalid type: boolean `true`, expected a string"},
      {read_error<SessionUpdate>, R"({"note":false})", "invalid type: boolean `false`, expected a string"},
      {read_error<SessionUpdate>, R"({"is_important":0})", "invalid type: integer `0`, expected a boolean"},
      {read_error<SessionFilter>, R"({"page":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {read_error<SessionFilter>, R"({"status_code":8800.0})", "invalid type: floating point `8800.0`, expected u16"},
      {read_error<SessionFilter>, R"({"page_size":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {read_error<SessionFilter>, R"({"page":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {read_error<SessionFilter>, R"({"method":["GET"]})", "invalid type: sequence, expected a string"},
      {read_error<SessionFilter>, R"({"sort_by":{}})", "invalid type: map, expected a string"},
      {read_error<SessionFilter>, R"({"domain":"a\"b\\c\n\t\r\u0000\u0007"})", "<ok>"},
      {read_error<SessionFilter>, R"({"page":"a\"b\\c\n\t\r\u0000\u0007"})",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{7}\", expected u64"},
      {read_error<SessionFilter>, R"("x")", "invalid type: string \"x\", expected struct SessionFilter"},
      {read_error<ConnectionFilter>, "7", "invalid type: integer `7`, expected struct ConnectionFilter"},
      {read_error<BreakpointDecisionRequest>, "null", "invalid type: null, expected struct BreakpointDecisionRequest"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","patch":5})",
       "invalid type: integer `5`, expected struct BreakpointPatch"},
      {read_error<BreakpointPatch>, R"({"headers":{"X-A":"1"}})", "invalid type: map, expected a sequence"},
      {read_error<BreakpointPatch>, R"({"headers":["X-A"]})", "invalid type: string \"X-A\", expected struct HeaderEntry"},
      {read_error<SessionFilter>, R"({"time_range":"today"})",
       "invalid type: string \"today\", expected a tuple of size 2"},
      {read_error<ConnectionStats>, R"({"total":0,"active":0,"completed":0,"by_protocol":[]})",
       "invalid type: sequence, expected a map"},
      {read_error<ConnectionStats>, R"({"total":0,"active":0,"completed":0,"by_protocol":{"http":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","action":1})",
       "invalid type: integer `1`, expected string or map"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","action":["abort"]})",
       "invalid type: sequence, expected string or map"},
      {read_error<SocketAddr>, "[]", "invalid type: sequence, expected socket address"},

      // Values out of range, one per width.
      {read_error<SessionFilter>, R"({"status_code":70000})", "invalid value: integer `70000`, expected u16"},
      {read_error<SessionFilter>, R"({"status_code":-1})", "invalid value: integer `-1`, expected u16"},
      {read_error<BreakpointPatch>, R"({"status_code":65536})", "invalid value: integer `65536`, expected u16"},
      {read_error<SessionFilter>, R"({"page":-1})", "invalid value: integer `-1`, expected u64"},
      {read_error<SessionFilter>, R"({"time_range":[-1,2]})", "invalid value: integer `-1`, expected u64"},
      {read_error<ConnectionFilter>, R"({"limit":-5})", "invalid value: integer `-5`, expected usize"},
      {read_error<ConnectionFilter>, R"({"offset":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected usize"},
      {read_error<BreakpointRuntimeConfig>, R"({"max_pending":-1})", "invalid value: integer `-1`, expected usize"},
      {read_error<BreakpointHitEvent>, R"({"priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {read_error<BreakpointHitEvent>, R"({"priority":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {read_error<StatItem>, R"({"value":"a","label":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},

      // Array forms: too short, too long, and the surplus text of held content.
      {read_error<SessionFilter>, R"(["a.test"])", "invalid length 1, expected struct SessionFilter with 10 elements"},
      {read_error<SessionFilter>, "[null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 11, expected fewer elements in array"},
      {read_error<SessionUpdate>, "[]", "invalid length 0, expected struct SessionUpdate with 4 elements"},
      {read_error<ConnectionFilter>, "[null,null,null,null]",
       "invalid length 4, expected struct ConnectionFilter with 5 elements"},
      {read_error<BreakpointDecisionRequest>, R"(["h1","continue"])",
       "invalid length 2, expected struct BreakpointDecisionRequest with 3 elements"},
      {read_error<BreakpointDecisionRequest>, R"(["h1","continue",null,1])",
       "invalid length 4, expected fewer elements in array"},
      {read_error<BreakpointPatch>, "[null,null,null,null,null]",
       "invalid length 5, expected struct BreakpointPatch with 6 elements"},
      {read_error<HeaderEntry>, R"(["X-A"])", "invalid length 1, expected struct HeaderEntry with 2 elements"},
      {read_error<HeaderEntry>, R"(["X-A","1","2"])", "invalid length 3, expected fewer elements in array"},
      {read_error<BreakpointRuntimeConfig>, "[]", "invalid length 0, expected struct BreakpointRuntimeConfig with 1 element"},
      {read_error<BreakpointRuntimeConfig>, "[1,2]", "invalid length 2, expected fewer elements in array"},
      {read_error<SessionFilter>, R"({"time_range":[]})", "invalid length 0, expected a tuple of size 2"},
      {read_error<SessionFilter>, R"({"time_range":[5]})", "invalid length 1, expected a tuple of size 2"},
      {read_error<SessionFilter>, R"({"time_range":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
      {read_error<SessionFilter>, R"({"time_range":[1,"2",3]})", "invalid type: string \"2\", expected u64"},
      {read_error<BreakpointEvent>, "[]", "invalid length 0, expected adjacently tagged enum BreakpointEvent"},
      {read_error<BreakpointEvent>, R"(["Hit"])", "invalid length 1, expected adjacently tagged enum BreakpointEvent"},
      {read_error<BreakpointEvent>, R"(["Resolved",["h","request","abort",false,1],0])",
       "invalid length 3, expected fewer elements in array"},
      {read_error<BreakpointEvent>, R"(["Resolved",["h","request","abort",false,1,9]])",
       "invalid length 6, expected fewer elements in array"},
      // A payload that comes before its tag is held, and held content reports surplus elements differently.
      {read_error<BreakpointEvent>, R"({"data":["h","request","abort",false,1,9],"type":"Resolved"})",
       "invalid length 6, expected 5 elements in sequence"},
      {read_error<BreakpointEvent>, R"({"data":["h","request"],"type":"Resolved"})",
       "invalid length 2, expected struct BreakpointResolvedEvent with 5 elements"},

      // Unit enumerations and unions.
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","action":"Continue"})",
       "unknown variant `Continue`, expected one of `continue`, `continue_with_patch`, `abort`"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","action":{"stop":null}})",
       "unknown variant `stop`, expected one of `continue`, `continue_with_patch`, `abort`"},
      {read_error<BreakpointResolvedEvent>, R"({"hit_id":"h","stage":"Request"})",
       "unknown variant `Request`, expected `request` or `response`"},
      {read_error<BreakpointRequestSnapshot>, R"({"method":"GET","url":"/","headers":[],"body_kind":"none"})",
       "unknown variant `none`, expected one of `text`, `binary`, `empty`, `unknown`"},
      {read_error<SessionState>, R"("Completed")",
       "unknown variant `Completed`, expected one of `started`, `tcp_connected`, `tls_handshaking`, "
       "`tls_established`, `dns_resolving`, `dns_resolved`, `request_received`, `response_receiving`, "
       "`response_received`, `completed`"},
      {read_error<ConnectionState>, R"("active")", "unknown variant `active`, expected `Active` or `Completed`"},
      {read_error<BreakpointEvent>, R"({"type":"hit","data":{}})",
       "unknown variant `hit`, expected one of `Hit`, `Skipped`, `Resolved`"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","action":{}})",
       "invalid value: map, expected map with a single key"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","action":{"continue":null,"abort":null}})",
       "invalid value: map, expected map with a single key"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","action":{"abort":true}})",
       "invalid type: boolean `true`, expected unit"},
      {read_error<BreakpointDecisionRequest>, R"({"hit_id":"h","action":{"abort":{}}})",
       "invalid type: map, expected unit"},
      // Inside held content an empty object is a unit variant's content too.
      {read_error<BreakpointEvent>,
       R"({"data":{"hit_id":"h","stage":{"request":{}},"action":"abort","timeout":false,"timestamp_ms":1},)"
       R"("type":"Resolved"})",
       "<ok>"},
      {read_error<BreakpointEvent>,
       R"({"type":"Resolved","data":{"hit_id":"h","stage":{"request":{}},"action":"abort","timeout":false,)"
       R"("timestamp_ms":1}})",
       "invalid type: map, expected unit"},
      {read_error<BreakpointEvent>, R"({"type":3,"data":{}})", "invalid type: integer `3`, expected variant identifier"},
      {read_error<BreakpointEvent>, R"(["Skipped",{}])", "missing field `rule_id`"},
      {read_error<BreakpointEvent>, R"({"data":{}})", "missing field `type`"},
      {read_error<BreakpointEvent>, R"({"type":"Hit"})", "missing field `data`"},
      {read_error<BreakpointEvent>, R"({"type":"Hit","data":null})", "invalid type: null, expected struct BreakpointHitEvent"},
      {read_error<BreakpointEvent>, R"("Hit")", "invalid type: string \"Hit\", expected adjacently tagged enum BreakpointEvent"},
      {read_error<BodyType>, R"("request")", "unknown variant `request`, expected `Request` or `Response`"},
      {read_error<BodyType>, R"({"Response":null})", "<ok>"},
      {read_error<Connection>, R"({"close_reason":"closed"})",
       "unknown variant `closed`, expected one of `Normal`, `ClientDisconnect`, `ServerDisconnect`, `Timeout`, "
       "`Error`, `RuleRejected`"},
      {read_error<Connection>, R"({"close_reason":"Error"})", "invalid type: unit variant, expected newtype variant"},
      {read_error<Connection>, R"({"close_reason":{"Error":null}})", "invalid type: null, expected a string"},
      {read_error<Connection>, R"({"close_reason":{"Normal":1}})", "invalid type: integer `1`, expected unit"},
      {read_error<Connection>, R"({"close_reason":{"Normal":null,"Timeout":null}})",
       "invalid value: map, expected map with a single key"},
      {read_error<Connection>, R"({"client_process_info":{"pid":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {read_error<Connection>, R"({"created_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_error<Connection>, R"({"client_addr":"localhost:80"})", "invalid socket address syntax"},
      {read_error<Connection>, R"({"state":"active"})", "unknown variant `active`, expected `Active` or `Completed`"},
      {read_error<Connection>, R"({"id":"c","client_addr":"[::1]:1","protocol":"p","state":"Active"})",
       "missing field `created_at`"},
      {read_error<SessionSummary>, R"({"timing":{"dns_ms":1}})", "missing field `timestamp_accepted_ms`"},
      {read_error<SessionSummary>, R"({"matched_rules":[{"rule_id":"r","matched_conditions":[],"action_type":5}]})",
       "invalid type: integer `5`, expected a string"},
      {read_error<StoredSections>, R"({"proxyConfig":{}})", "missing field `forwardRules`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.error) << c.input;
  }
}

TEST(ReaderErrorsTest, FirstFailureInDocumentOrderWins) {
  // A bad value is reported before a missing key, and only the first bad value.
  EXPECT_EQ(read_error<BreakpointDecisionRequest>(R"({"patch":{"url":1},"action":7})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<BreakpointDecisionRequest>(R"({"action":7,"patch":{"url":1}})"),
            "invalid type: integer `7`, expected string or map");
  // A key that differs only in letter case is another key: the field stays absent.
  EXPECT_EQ(read_error<BreakpointDecisionRequest>(R"({"Hit_Id":"h","action":"abort"})"), "missing field `hit_id`");
}

TEST(ReaderErrorsTest, HostileInputIsAnErrorNeverACrash) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"patch":)";
  deep += "null";
  deep += std::string(200, '}');
  EXPECT_EQ(read_error<BreakpointDecisionRequest>(deep).substr(0, 8), "<parse: ");

  // Deep but within the parser's limit: the reader walks it and rejects it by kind.
  std::string nested = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(read_error<BreakpointDecisionRequest>(R"({"hit_id":"h","action":"abort","patch":)" + nested + "}"),
            "invalid type: sequence, expected a string");
  EXPECT_EQ(read_error<BreakpointEvent>(R"({"type":"Hit","data":)" + nested + "}"),
            "invalid type: sequence, expected a string");

  // Invalid UTF-8 inside a string is refused by the parser.
  for (std::string_view bad : {std::string_view("{\"hit_id\":\"\xff\",\"action\":\"abort\"}"),
                               std::string_view("{\"hit_id\":\"\xc3\",\"action\":\"abort\"}"),
                               std::string_view("{\"hit_id\":\"\xed\xa0\x80\",\"action\":\"abort\"}")}) {
    std::expected<json::Value, std::string> parsed;
    EXPECT_NO_THROW(parsed = json::parse(bad));
    EXPECT_FALSE(parsed.has_value());
  }
  // Lone surrogate escapes and truncated text, too.
  for (std::string_view bad : {R"({"hit_id":"\ud800","action":"abort"})", R"({"hit_id":"h","action":)",
                               "\x00", R"({"a":1,})", "[1e999999]"}) {
    EXPECT_NO_THROW((void)json::parse(bad)) << bad;
  }

  // Huge numbers keep their kind and fail by width, never wrap.
  EXPECT_EQ(read_error<BreakpointRuntimeConfig>(R"({"max_pending":18446744073709551615})"), "<ok>");
  EXPECT_EQ(read_error<BreakpointRuntimeConfig>(R"({"max_pending":18446744073709551616})"),
            "invalid type: floating point `18446744073709551616.0`, expected usize");
  EXPECT_EQ(read_error<BreakpointRuntimeConfig>(R"({"max_pending":1e400})").substr(0, 8), "<parse: ");
  EXPECT_EQ(read_error<BreakpointPatch>(R"({"status_code":-0.0})"), "invalid type: floating point `-0.0`, expected u16");

  // Wrong kinds at every level of the nested records.
  const char* wrong[] = {"null", "true", "1", "-1", "1.5", R"("s")", "[]", "{}"};
  for (const char* w : wrong) {
    const std::string inputs[] = {
        std::string(w),
        R"({"hit_id":)" + std::string(w) + R"(,"action":"abort"})",
        R"({"hit_id":"h","action":)" + std::string(w) + "}",
        R"({"hit_id":"h","action":"abort","patch":)" + std::string(w) + "}",
        R"({"hit_id":"h","action":"abort","patch":{"headers":[)" + std::string(w) + "]}}",
        R"({"type":"Hit","data":{"request":)" + std::string(w) + "}}",
        R"({"type":)" + std::string(w) + R"(,"data":)" + std::string(w) + "}",
    };
    for (const auto& in : inputs) {
      EXPECT_NO_THROW({
        (void)read_error<BreakpointDecisionRequest>(in);
        (void)read_error<BreakpointEvent>(in);
        (void)read_error<SessionFilter>(in);
        (void)read_error<ConnectionFilter>(in);
      }) << in;
    }
  }
}

}  // namespace
}  // namespace vantrel::core
