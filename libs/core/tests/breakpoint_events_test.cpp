#include "core/breakpoint/events.hpp"

#include <gtest/gtest.h>

#include "support/json_helpers.hpp"

#include "utils/json/parse.hpp"

namespace vantrel::core::breakpoint {
namespace {

using testing_support::j;

BreakpointRequestSnapshot text_request() {
  BreakpointRequestSnapshot r;
  r.method = "POST";
  r.url = "http://a.test/x?q=1";
  r.headers = {{"Content-Type", "Application/JSON; charset=utf-8"}, {"X-A", "1"}, {"X-A", "2"}};
  r.body_kind = BodyPreviewKind::Text;
  r.body_size = 7;
  r.content_type = "application/json";
  r.body_text = "{\"a\":1}";
  r.body = r.body_text;
  return r;
}

BreakpointHitEvent request_hit() {
  BreakpointHitEvent hit;
  hit.hit_id = "6f1c0e4a-2b7d-4c35-9a8e-0d3f5b6a7c81";
  hit.session_id = "s1";
  hit.rule_id = "r1";
  hit.rule_name = "Pause posts";
  hit.stage = BreakpointStage::Request;
  hit.priority = -5;
  hit.timeout_sec = 30;
  hit.request = text_request();
  hit.timestamp_ms = 1700000000123;
  return hit;
}

TEST(BreakpointEventsTest, HitWithRequestOnly) {
  EXPECT_EQ(serialize_event(BreakpointEvent{request_hit()}),
            R"({"type":"Hit","data":{"hit_id":"6f1c0e4a-2b7d-4c35-9a8e-0d3f5b6a7c81","session_id":"s1","rule_id":"r1",)"
            R"("rule_name":"Pause posts","action_id":null,"stage":"request","priority":-5,"timeout_sec":30,)"
            R"("request":{"method":"POST","url":"http://a.test/x?q=1","headers":[{"name":"Content-Type",)"
            R"("value":"Application/JSON; charset=utf-8"},{"name":"X-A","value":"1"},{"name":"X-A","value":"2"}],)"
            R"("body_kind":"text","body_size":7,"content_type":"application/json","body_text":"{\"a\":1}",)"
            R"("body_base64":null,"body":"{\"a\":1}"},"response":null,"redirect_context":null,)"
            R"("timestamp_ms":1700000000123}})");
}

TEST(BreakpointEventsTest, ResponseHitWithRedirectAndBodyKinds) {
  BreakpointHitEvent hit;
  hit.hit_id = "h2";
  hit.rule_id = "r2";
  hit.stage = BreakpointStage::Response;
  hit.priority = 2147483647;
  hit.timeout_sec = 65535;
  hit.request.emplace();
  hit.request->method = "GET";
  hit.request->url = "http://a.test/";
  BreakpointResponseSnapshot resp;
  resp.status_code = 302;
  resp.body_kind = BodyPreviewKind::Empty;
  resp.body_size = 0;
  resp.body_text = "";
  resp.body = "";
  hit.response = resp;
  hit.redirect_context = BreakpointRedirectContext{"http://a.test/", "/next", 302, 65535};
  hit.timestamp_ms = 18446744073709551615ull;
  EXPECT_EQ(
      json::to_json(hit),
      R"({"hit_id":"h2","session_id":null,"rule_id":"r2","rule_name":null,"action_id":null,"stage":"response",)"
      R"("priority":2147483647,"timeout_sec":65535,"request":{"method":"GET","url":"http://a.test/","headers":[],)"
      R"("body_kind":"unknown","body_size":null,"content_type":null,"body_text":null,"body_base64":null,"body":null},)"
      R"("response":{"status_code":302,"status_message":null,"headers":[],"body_kind":"empty","body_size":0,)"
      R"("content_type":null,"body_text":"","body_base64":null,"body":""},"redirect_context":{"source_url":)"
      R"("http://a.test/","location":"/next","status_code":302,"hop_index":65535},)"
      R"("timestamp_ms":18446744073709551615})");

  BreakpointResponseSnapshot binary;
  binary.status_code = 200;
  binary.status_message = "OK";
  binary.body_kind = BodyPreviewKind::Binary;
  binary.body_size = 3;
  binary.body_base64 = "AAEC";
  EXPECT_EQ(json::to_json(binary),
            R"({"status_code":200,"status_message":"OK","headers":[],"body_kind":"binary","body_size":3,)"
            R"("content_type":null,"body_text":null,"body_base64":"AAEC","body":null})");
}

TEST(BreakpointEventsTest, SkippedAndResolved) {
  BreakpointSkippedEvent skipped{std::nullopt, "r1", "a1", BreakpointStage::Response, std::string(kSkippedOverflow), 0};
  EXPECT_EQ(serialize_event(skipped),
            R"({"type":"Skipped","data":{"session_id":null,"rule_id":"r1","action_id":"a1","stage":"response",)"
            R"("reason":"skipped_overflow","timestamp_ms":0}})");
  BreakpointResolvedEvent resolved{"h1", BreakpointStage::Request, BreakpointDecisionAction::ContinueWithPatch, true,
                                   42};
  EXPECT_EQ(serialize_event(resolved),
            R"({"type":"Resolved","data":{"hit_id":"h1","stage":"request","action":"continue_with_patch",)"
            R"("timeout":true,"timestamp_ms":42}})");
}

TEST(BreakpointEventsTest, EscapesAndInvalidUtf8InTexts) {
  HeaderEntry h{"X-\x01", "a\"\\\n\t\x1b/\x7f\xc3\xa9\xff"};
  EXPECT_EQ(json::to_json(h), "{\"name\":\"X-\\u0001\",\"value\":\"a\\\"\\\\\\n\\t\\u001b/\x7f\xc3\xa9\xEF\xBF\xBD\"}");
}

TEST(BreakpointEventsTest, ListsAndRuntimeConfig) {
  EXPECT_EQ(serialize_hit_list({}), "[]");
  std::vector<BreakpointHitEvent> hits(2);
  hits[0].hit_id = "a";
  hits[1].hit_id = "b";
  hits[0].rule_id = hits[1].rule_id = "r";
  hits[1].stage = BreakpointStage::Response;
  const std::string hit_a =
      R"({"hit_id":"a","session_id":null,"rule_id":"r","rule_name":null,"action_id":null,"stage":"request",)"
      R"("priority":0,"timeout_sec":0,"request":null,"response":null,"redirect_context":null,"timestamp_ms":0})";
  const std::string hit_b =
      R"({"hit_id":"b","session_id":null,"rule_id":"r","rule_name":null,"action_id":null,"stage":"response",)"
      R"("priority":0,"timeout_sec":0,"request":null,"response":null,"redirect_context":null,"timestamp_ms":0})";
  EXPECT_EQ(serialize_hit_list(hits), "[" + hit_a + "," + hit_b + "]");
  EXPECT_EQ(serialize_runtime_config({18446744073709551615ull}), R"({"max_pending":18446744073709551615})");
  EXPECT_EQ(serialize_runtime_config({}), R"({"max_pending":0})");
}

TEST(BreakpointEventsTest, DecisionShapes) {
  const BreakpointDecisionRequest plain{"h1", BreakpointDecisionAction::Continue, std::nullopt};
  EXPECT_EQ(read_decision_request(j(R"({"hit_id":"h1","action":"continue"})")).value(), plain);
  EXPECT_EQ(read_decision_request(j(R"({"hit_id":"h1","action":{"continue":null}})")).value(), plain);
  EXPECT_EQ(read_decision_request(j(R"({"action":"continue","patch":null,"x":[{}],"hit_id":"h1"})")).value(), plain);
  EXPECT_EQ(read_decision_request(j(R"(["h1","continue",null])")).value(), plain);

  auto patched = read_decision_request(j(
      R"({"hit_id":"h2","action":"continue_with_patch","patch":{"status_code":65535,"body":"",)"
      R"("headers":[{"name":"X-A","value":"1"},["X-A","2"]]}})"));
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->action, BreakpointDecisionAction::ContinueWithPatch);
  ASSERT_TRUE(patched->patch);
  EXPECT_EQ(patched->patch->status_code, 65535);
  EXPECT_EQ(patched->patch->body, "");
  EXPECT_FALSE(patched->patch->method);
  EXPECT_EQ(patched->patch->headers, (std::vector<HeaderEntry>{{"X-A", "1"}, {"X-A", "2"}}));

  EXPECT_EQ(read_runtime_config(j(R"({"max_pending":0})")).value(), BreakpointRuntimeConfig{0});
  EXPECT_EQ(read_runtime_config(j(R"([7])")).value(), BreakpointRuntimeConfig{7});
}

TEST(BreakpointEventsTest, DecisionTextReader) {
  auto plain = read_decision_request_text(R"({"hit_id":"h1","action":"continue","extra":{"hit_id":1}})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (BreakpointDecisionRequest{"h1", BreakpointDecisionAction::Continue, std::nullopt}));

  auto only_body = read_decision_request_text(
      R"({"hit_id":"h1","action":"continue_with_patch","patch":{"body":"b","status_message":null}})");
  ASSERT_TRUE(only_body) << only_body.error();
  BreakpointPatch body_patch;
  body_patch.body = "b";
  EXPECT_EQ(only_body->patch, body_patch);

  struct Refused {
    const char* text;
    const char* error_part;
  };
  const Refused refused[] = {
      {R"({"hit_id":"h1","action":"Continue"})", "`continue`, `continue_with_patch`, `abort`"},
      {R"({"hit_id":"h1"})", "missing field `action`"},
      {R"({"action":"abort"})", "missing field `hit_id`"},
      {R"({"hit_id":"h1","hit_id":"h2","action":"abort"})", "duplicate field `hit_id`"},
      {R"({"hit_id":"h1","action":"abort","action":"continue"})", "duplicate field `action`"},
      {R"({"hit_id":"h1","action":"abort","patch":{"body":"a","body":"b"}})", "duplicate field `body`"},
      {R"({"hit_id":"h1","action":"abort","patch":{"status_code":70000}})", "70000"},
      {R"({"hit_id":"h1","action":"abort","patch":{"status_code":-1}})", "-1"},
      {R"({"hit_id":"h1","action":"abort","patch":{"headers":[{"name":"a"}]}})", "missing field `value`"},
      {R"({"hit_id":7,"action":"abort"})", "invalid type"},
      {R"({"hit_id":"h1","action":"abort")", ""},
  };
  for (const auto& r : refused) {
    auto result = read_decision_request_text(r.text);
    ASSERT_FALSE(result) << r.text;
    EXPECT_NE(result.error().find(r.error_part), std::string::npos) << r.text << " -> " << result.error();
  }
  // A repeated key of no field of the decision is skipped like any other.
  EXPECT_TRUE(read_decision_request_text(R"({"x":1,"x":2,"hit_id":"h","action":"abort"})"));
}

TEST(BreakpointEventsTest, RuntimeConfigTextReader) {
  EXPECT_EQ(read_runtime_config_text(R"({"max_pending":0,"other":true})").value(), BreakpointRuntimeConfig{0});
  EXPECT_EQ(read_runtime_config_text(R"({"max_pending":18446744073709551615})").value(),
            BreakpointRuntimeConfig{18446744073709551615ull});
  for (const char* text : {R"({"max_pending":1,"max_pending":2})", R"({})", R"({"max_pending":-1})",
                           R"({"max_pending":18446744073709551616})", R"({"max_pending":1.5})"}) {
    auto r = read_runtime_config_text(text);
    EXPECT_FALSE(r) << text;
  }
  EXPECT_NE(read_runtime_config_text(R"({"max_pending":1,"max_pending":2})").error().find("duplicate field"),
            std::string::npos);
}

TEST(BreakpointEventsTest, EventReadsBackInBothForms) {
  const BreakpointEvent events[] = {
      BreakpointEvent{request_hit()},
      BreakpointEvent{BreakpointSkippedEvent{"s", "r", std::nullopt, BreakpointStage::Request, "skipped_overflow", 9}},
      BreakpointEvent{BreakpointResolvedEvent{"h", BreakpointStage::Response, BreakpointDecisionAction::Abort, false, 1}},
  };
  for (const auto& e : events) {
    const auto text = serialize_event(e);
    auto back = json::from_value<BreakpointEvent>(j(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
    EXPECT_EQ(serialize_event(*back), text);
  }
  // Payload before its tag, other keys skipped; the array form [type, data].
  auto swapped = json::from_value<BreakpointEvent>(
      j(R"({"data":{"hit_id":"h","stage":"response","action":"abort","timeout":false,"timestamp_ms":1},"v":2,)"
        R"("type":"Resolved"})"));
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(*swapped, events[2]);
  auto array = json::from_value<BreakpointEvent>(j(R"(["Resolved",["h","response","abort",false,1]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, events[2]);
}

TEST(BreakpointEventsTest, DebugTexts) {
  BreakpointPatch patch;
  patch.status_code = 201;
  patch.headers = std::vector<HeaderEntry>{{"A", "b\"c"}};
  EXPECT_EQ(debug_text(patch),
            "BreakpointPatch { method: None, url: None, status_code: Some(201), status_message: None, "
            "headers: Some([HeaderEntry { name: \"A\", value: \"b\\\"c\" }]), body: None }");
  EXPECT_EQ(debug_text(BreakpointResolvedEvent{"h", BreakpointStage::Response,
                                               BreakpointDecisionAction::ContinueWithPatch, true, 5}),
            "BreakpointResolvedEvent { hit_id: \"h\", stage: Response, action: ContinueWithPatch, timeout: true, "
            "timestamp_ms: 5 }");
  BreakpointHitEvent hit;
  hit.hit_id = "h";
  hit.rule_id = "r";
  hit.priority = -1;
  hit.redirect_context = BreakpointRedirectContext{"u", "l", 301, 1};
  EXPECT_EQ(debug_text(hit),
            "BreakpointHitEvent { hit_id: \"h\", session_id: None, rule_id: \"r\", rule_name: None, action_id: None, "
            "stage: Request, priority: -1, timeout_sec: 0, request: None, response: None, redirect_context: "
            "Some(BreakpointRedirectContext { source_url: \"u\", location: \"l\", status_code: 301, hop_index: 1 }), "
            "timestamp_ms: 0 }");
  EXPECT_EQ(debug_text(BreakpointSkippedEvent{std::nullopt, "r", std::nullopt, BreakpointStage::Request, "x", 0}),
            "BreakpointSkippedEvent { session_id: None, rule_id: \"r\", action_id: None, stage: Request, "
            "reason: \"x\", timestamp_ms: 0 }");
  BreakpointRequestSnapshot snapshot;
  snapshot.method = "GET";
  snapshot.url = "/";
  snapshot.body_kind = BodyPreviewKind::Empty;
  EXPECT_EQ(debug_text(snapshot),
            "BreakpointRequestSnapshot { method: \"GET\", url: \"/\", headers: [], body_kind: Empty, body_size: None, "
            "content_type: None, body_text: None, body_base64: None, body: None }");
}

TEST(BreakpointEventsTest, EventDebugTextIsVariantNameWithPayload) {
  struct Case {
    BreakpointEvent event;
    std::string text;
  };
  BreakpointHitEvent hit;
  hit.hit_id = "h";
  hit.rule_id = "r";
  hit.stage = BreakpointStage::Response;
  const Case cases[] = {
      {BreakpointEvent{hit},
       "Hit(BreakpointHitEvent { hit_id: \"h\", session_id: None, rule_id: \"r\", rule_name: None, "
       "action_id: None, stage: Response, priority: 0, timeout_sec: 0, request: None, response: None, "
       "redirect_context: None, timestamp_ms: 0 })"},
      {BreakpointEvent{BreakpointSkippedEvent{"s", "r", "a", BreakpointStage::Request, "skipped_overflow", 3}},
       "Skipped(BreakpointSkippedEvent { session_id: Some(\"s\"), rule_id: \"r\", action_id: Some(\"a\"), "
       "stage: Request, reason: \"skipped_overflow\", timestamp_ms: 3 })"},
      {BreakpointEvent{BreakpointResolvedEvent{"h", BreakpointStage::Request, BreakpointDecisionAction::Continue, true, 4}},
       "Resolved(BreakpointResolvedEvent { hit_id: \"h\", stage: Request, action: Continue, timeout: true, "
       "timestamp_ms: 4 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.event), c.text);
  // A payload on its own still prints as its record, and in a list the events keep their variant names.
  EXPECT_TRUE(debug_text(hit).starts_with("BreakpointHitEvent { "));
  const std::vector<BreakpointEvent> events{cases[2].event};
  EXPECT_EQ(utils::debug::to_string(events), "[" + cases[2].text + "]");
}

}  // namespace
}  // namespace vantrel::core::breakpoint
