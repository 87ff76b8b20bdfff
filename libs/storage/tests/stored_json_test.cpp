#include "storage/stored_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::storage {
namespace {

constexpr const char* kTimingText =
    R"({"timestamp_accepted_ms":1,"timestamp_mitm_cert_ready_ms":2,"timestamp_upstream_connect_start_ms":3,)"
    R"("timestamp_upstream_connected_ms":4,"timestamp_tls_handshake_start_ms":5,"timestamp_tls_handshake_end_ms":6,)"
    R"("dns_ms":7,"tcp_ms":8,"tls_ms":9,"ttfb_ms":10,"download_ms":11,"total_ms":12})";

metrics::Timing counted_timing() {
  return metrics::Timing{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
}

// The timing text with its closing brace replaced by `tail` (which must close the object).
std::string timing_with(std::string_view tail) {
  std::string text = kTimingText;
  text.pop_back();
  text += tail;
  return text;
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

core::ProcessInfo curl_process() {
  return core::ProcessInfo{"curl", 4242, "", "", "IPv4/6", "", "", "TCP", "curl", std::nullopt};
}

TEST(StoredJson, EncodersWriteCompactTextWithEveryKey) {
  core::TlsInfo bare;
  bare.handshake_duration_ms = 15;

  core::TlsInfo full;
  full.sni = "example.com";
  full.alpn = "h2";
  full.handshake_duration_ms = 20;
  full.handshake_started_at_ms = 1700000000000;
  full.handshake_completed_at_ms = 1700000000020;
  full.handshake_without_mitm_duration_ms = 18446744073709551615ULL;
  full.client = core::TlsConnectionInfo{"TLSv1.3", std::nullopt, "h2", {}};
  full.server = core::TlsConnectionInfo{"TLSv1.2", "ECDHE", std::nullopt, {"MIIB", "MIIC"}};

  auto with_icon = curl_process();
  with_icon.icon_path = "/home/u/.cache/vantrel/icons/curl.png";

  const std::vector<rules::MatchedRule> matched{{"r1", "Block ads", {"domain: a.com", "method: GET"}, "block"},
                                                {"r2", std::nullopt, {}, "forward"}};
  utils::HeaderMap headers;
  headers.emplace_back("Content-Type", "text/html");
  headers.emplace_back("X-Empty", "");
  const std::vector<std::string> cookies{"a=1; Path=/", "b=2"};

  struct Case {
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {encode_timing(counted_timing()), kTimingText},
      {encode_timing({}),
       R"({"timestamp_accepted_ms":0,"timestamp_mitm_cert_ready_ms":0,"timestamp_upstream_connect_start_ms":0,)"
       R"("timestamp_upstream_connected_ms":0,"timestamp_tls_handshake_start_ms":0,"timestamp_tls_handshake_end_ms":0,)"
       R"("dns_ms":0,"tcp_ms":0,"tls_ms":0,"ttfb_ms":0,"download_ms":0,"total_ms":0})"},
      {encode_tls_info(bare),
       R"({"sni":null,"alpn":null,"handshake_duration_ms":15,"handshake_started_at_ms":null,)"
       R"("handshake_completed_at_ms":null,"handshake_without_mitm_duration_ms":0,"client":null,"server":null})"},
      {encode_tls_info(full),
       R"({"sni":"example.com","alpn":"h2","handshake_duration_ms":20,"handshake_started_at_ms":1700000000000,)"
       R"("handshake_completed_at_ms":1700000000020,"handshake_without_mitm_duration_ms":18446744073709551615,)"
       R"("client":{"version":"TLSv1.3","cipher":null,"alpn":"h2","peer_certificates":[]},)"
       R"("server":{"version":"TLSv1.2","cipher":"ECDHE","alpn":null,"peer_certificates":["MIIB","MIIC"]}})"},
      {encode_process_info(std::nullopt), "null"},
      {encode_process_info(curl_process()),
       R"({"command":"curl","pid":4242,"user":"","fd":"","type":"IPv4/6","device":"","size_off":"","node":"TCP",)"
       R"("name":"curl","icon_path":null})"},
      {encode_process_info(with_icon),
       R"({"command":"curl","pid":4242,"user":"","fd":"","type":"IPv4/6","device":"","size_off":"","node":"TCP",)"
       R"("name":"curl","icon_path":"/home/u/.cache/vantrel/icons/curl.png"})"},
      {encode_matched_rules(matched),
       R"([{"rule_id":"r1","rule_name":"Block ads","matched_conditions":["domain: a.com","method: GET"],)"
       R"("action_type":"block"},{"rule_id":"r2","rule_name":null,"matched_conditions":[],"action_type":"forward"}])"},
      {encode_matched_rules({}), "[]"},
      {encode_headers(headers), R"({"Content-Type":"text/html","X-Empty":""})"},
      {encode_headers({}), "{}"},
      {encode_cookies(cookies), R"(["a=1; Path=/","b=2"])"},
      {encode_cookies({}), "[]"},
      {encode_close_reason(core::close_reason::Normal{}), R"("Normal")"},
      {encode_close_reason(core::close_reason::ClientDisconnect{}), R"("ClientDisconnect")"},
      {encode_close_reason(core::close_reason::ServerDisconnect{}), R"("ServerDisconnect")"},
      {encode_close_reason(core::close_reason::Timeout{}), R"("Timeout")"},
      {encode_close_reason(core::close_reason::RuleRejected{}), R"("RuleRejected")"},
      {encode_close_reason(core::close_reason::Error{{"reset by \"peer\""}}), R"({"Error":"reset by \"peer\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(StoredJson, StringsCarryOnlyTheFixedEscapesAndReadBackUnchanged) {
  const std::string raw = std::string("tab\tlf\ncr\rbs\bff\fvt\x0bus\x1fnul") + '\0' +
                          "quote\"back\\slash/del\x7f" + "caf\xc3\xa9 \xe4\xb8\xad";
  const std::string escaped =
      R"(tab\tlf\ncr\rbs\bff\fvt\u000bus\u001fnul\u0000quote\"back\\slash/del)"
      "\x7f"
      "caf\xc3\xa9 \xe4\xb8\xad";

  utils::HeaderMap headers;
  headers.emplace_back("X-Odd", raw);
  const std::string text = encode_headers(headers);
  EXPECT_EQ(text, "{\"X-Odd\":\"" + escaped + "\"}");
  auto back = decode_headers(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_NE(back->find("X-Odd"), nullptr);
  EXPECT_EQ(*back->find("X-Odd"), raw);

  const std::vector<std::string> cookies{raw};
  auto cookies_back = decode_cookies(encode_cookies(cookies));
  ASSERT_TRUE(cookies_back) << cookies_back.error();
  EXPECT_EQ(*cookies_back, cookies);

  // Escapes the writer never produces still read as JSON defines them.
  auto read = decode_cookies(R"(["\/\u00e9\ud83d\ude00\u0041"])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at(0), "/\xc3\xa9\xf0\x9f\x98\x80" "A");
  EXPECT_FALSE(decode_cookies(R"(["\ud83d"])")) << "a lone surrogate is not text";
}

TEST(StoredJson, TimingReadingIsStrict) {
  const std::string deep_skipped = timing_with(",\"extra\":" + nested_arrays(300) + "}");
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {kTimingText, true},
      {std::string(" \t\r\n") + kTimingText + " \n\r\t", true},
      {"[1,2,3,4,5,6,7,8,9,10,11,12]", true},
      {"[ 1 , 2,3,4,5,6,7,8,9,10,11,12 ]", true},
      // Unknown keys are skipped with whatever value they hold, even when repeated.
      {timing_with(R"(,"extra":{"a":[1,{"b":null}],"a":2}})"), true},
      {timing_with(R"(,"extra":[true,"x"],"extra":-1.5e300})"), true},
      {deep_skipped, true},
      // A key of the record given twice fails, even with the same value.
      {timing_with(R"(,"dns_ms":7})"), false},
      {timing_with(R"(,"total_ms":12})"), false},
      {R"({"timestamp_accepted_ms":1})", false},
      {"[1,2,3,4,5,6,7,8,9,10,11]", false},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13]", false},
      {"", false},
      {"   ", false},
      {"null", false},
      {"{}", false},
      {"\"x\"", false},
      {std::string(kTimingText) + " {}", false},
      {std::string(kTimingText) + "x", false},
      {std::string(kTimingText) + ",", false},
      {"\xef\xbb\xbf" + std::string(kTimingText), false},
      {std::string("\v") + kTimingText, false},
      {"{\"timestamp_accepted_ms\":1,}", false},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,]", false},
  };
  for (const auto& c : cases) {
    auto read = decode_timing(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text.substr(0, 200);
    if (read && c.reads) {
      EXPECT_EQ(*read, counted_timing()) << c.text.substr(0, 200);
    }
  }
}

TEST(StoredJson, IntegersMustBePlainLiteralsInRange) {
  struct Case {
    std::string total;
    bool reads;
  };
  const Case cases[] = {
      {"0", true},          {"18446744073709551615", true},
      {"1.0", false},       {"1e3", false},
      {"1E3", false},       {"-1", false},
      {"-0", false},        {"18446744073709551616", false},
      {"\"12\"", false},    {"null", false},
      {"true", false},      {"01", false},
      {"+1", false},        {"0x10", false},
  };
  for (const auto& c : cases) {
    std::string text = kTimingText;
    text.replace(text.find("\"total_ms\":12") + 11, 2, c.total);
    EXPECT_EQ(decode_timing(text).has_value(), c.reads) << c.total;
  }

  const std::string pid_max =
      R"({"command":"a","pid":4294967295,"user":"","fd":"","type":"","device":"","size_off":"","node":"","name":"a"})";
  auto max = decode_process_info(pid_max);
  ASSERT_TRUE(max && *max) << (max ? "none" : max.error());
  EXPECT_EQ((*max)->pid, 4294967295u);
  std::string over = pid_max;
  over.replace(over.find("4294967295"), 10, "4294967296");
  EXPECT_FALSE(decode_process_info(over));
}

TEST(StoredJson, ProcessInfoReadsNullAsNoneAndNeedsEveryRequiredKey) {
  auto unknown = decode_process_info("null");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_FALSE(unknown->has_value());

  const std::string stored = encode_process_info(curl_process());
  auto back = decode_process_info(stored);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error());
  EXPECT_EQ(**back, curl_process());

  auto no_icon_key = decode_process_info(
      R"({"name":"curl","node":"TCP","size_off":"","device":"","type":"IPv4/6","fd":"","user":"","pid":4242,"command":"curl"})");
  ASSERT_TRUE(no_icon_key && *no_icon_key) << (no_icon_key ? "none" : no_icon_key.error());
  EXPECT_EQ(**no_icon_key, curl_process());

  auto as_array = decode_process_info(R"(["curl",4242,"","","IPv4/6","","","TCP","curl",null])");
  ASSERT_TRUE(as_array && *as_array) << (as_array ? "none" : as_array.error());
  EXPECT_EQ(**as_array, curl_process());

  // The column default and texts missing a required key do not read.
  for (const char* text : {"{}", "", R"({"command":"curl"})", R"(["curl",4242,"","","IPv4/6","","","TCP","curl"])",
                           R"({"command":null,"pid":1,"user":"","fd":"","type":"","device":"","size_off":"","node":"","name":""})"}) {
    EXPECT_FALSE(decode_process_info(text)) << text;
  }
}

TEST(StoredJson, MatchedRulesNeedTheirConditionList) {
  struct Case {
    std::string text;
    std::optional<std::vector<rules::MatchedRule>> expected;
  };
  const Case cases[] = {
      {"[]", std::vector<rules::MatchedRule>{}},
      {R"([{"rule_id":"r1","matched_conditions":["a"],"action_type":"block"}])",
       std::vector<rules::MatchedRule>{{"r1", std::nullopt, {"a"}, "block"}}},
      {R"([{"rule_id":"r1","rule_name":null,"matched_conditions":[],"action_type":"block","extra":{}}])",
       std::vector<rules::MatchedRule>{{"r1", std::nullopt, {}, "block"}}},
      {R"([["r1","Name",["a","b"],"forward"],{"rule_id":"r2","rule_name":"N2","matched_conditions":[],"action_type":"x"}])",
       std::vector<rules::MatchedRule>{{"r1", "Name", {"a", "b"}, "forward"}, {"r2", "N2", {}, "x"}}},
      {R"([{"rule_id":"r1","action_type":"block"}])", std::nullopt},
      {R"([{"rule_id":"r1","matched_conditions":null,"action_type":"block"}])", std::nullopt},
      {R"([{"rule_id":"r1","matched_conditions":[null],"action_type":"block"}])", std::nullopt},
      {R"([{"rule_id":"r1","rule_id":"r1","matched_conditions":[],"action_type":"block"}])", std::nullopt},
      // One bad element fails the whole list.
      {R"([{"rule_id":"r1","matched_conditions":[],"action_type":"a"},{"rule_id":1,"matched_conditions":[],"action_type":"a"}])",
       std::nullopt},
      {R"([null])", std::nullopt},
      {R"([["r1",null,[]]])", std::nullopt},
      {R"([["r1",null,[],"a","extra"]])", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode_matched_rules(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

TEST(StoredJson, TlsInfoCertificateListMayBeLeftOutButNotNull) {
  const std::string head = R"({"sni":"a.com","handshake_duration_ms":5,"handshake_without_mitm_duration_ms":1,"client":)";
  struct Case {
    std::string client;
    std::optional<core::TlsConnectionInfo> expected;  // none: the whole TlsInfo does not read
  };
  const Case cases[] = {
      {R"({"version":"TLSv1.3"})", core::TlsConnectionInfo{"TLSv1.3", std::nullopt, std::nullopt, {}}},
      {R"({"peer_certificates":["c1"]})", core::TlsConnectionInfo{std::nullopt, std::nullopt, std::nullopt, {"c1"}}},
      {R"(["TLSv1.3","AES",null])", core::TlsConnectionInfo{"TLSv1.3", "AES", std::nullopt, {}}},
      {R"(["TLSv1.3","AES","h2",["c1","c2"]])", core::TlsConnectionInfo{"TLSv1.3", "AES", "h2", {"c1", "c2"}}},
      {R"({"peer_certificates":null})", std::nullopt},
      {R"({"peer_certificates":[1]})", std::nullopt},
      {R"(["TLSv1.3","AES"])", std::nullopt},
      {R"(["TLSv1.3","AES","h2",[],"x"])", std::nullopt},
      {R"({"version":"a","version":"b"})", std::nullopt},
      {R"("TLSv1.3")", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.client + "}";
    auto read = decode_tls_info(text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << text;
    if (!read) continue;
    EXPECT_EQ(read->client, c.expected) << text;
    EXPECT_EQ(read->sni, "a.com");
    EXPECT_EQ(read->alpn, std::nullopt);
    EXPECT_EQ(read->handshake_started_at_ms, std::nullopt);
    EXPECT_EQ(read->server, std::nullopt);
  }

  core::TlsInfo full;
  full.sni = "a.com";
  full.handshake_duration_ms = 9;
  full.server = core::TlsConnectionInfo{"TLSv1.2", "X", "http/1.1", {"c"}};
  auto round = decode_tls_info(encode_tls_info(full));
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(*round, full);

  auto as_array = decode_tls_info(R"(["a.com",null,9,null,null,0,null,["TLSv1.2","X","http/1.1",["c"]]])");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(*as_array, full);
  EXPECT_FALSE(decode_tls_info(R"(["a.com",null,9,null,null,0,null])")) << "every position of the array form is needed";
  EXPECT_FALSE(decode_tls_info(R"({"handshake_duration_ms":9})"));
}

TEST(StoredJson, CloseReasonForms) {
  using namespace core::close_reason;
  struct Case {
    std::string text;
    std::optional<core::CloseReason> expected;
  };
  const Case cases[] = {
      {R"("Normal")", core::CloseReason{Normal{}}},
      {R"({"Normal":null})", core::CloseReason{Normal{}}},
      {R"( {"Timeout" : null} )", core::CloseReason{Timeout{}}},
      {R"("ClientDisconnect")", core::CloseReason{ClientDisconnect{}}},
      {R"("ServerDisconnect")", core::CloseReason{ServerDisconnect{}}},
      {R"("RuleRejected")", core::CloseReason{RuleRejected{}}},
      {R"({"Error":"tls: bad \"record\"\n"})", core::CloseReason{Error{{"tls: bad \"record\"\n"}}}},
      {R"({"Error":""})", core::CloseReason{Error{{""}}}},
      {"Normal", std::nullopt},
      {R"("normal")", std::nullopt},
      {R"("NORMAL")", std::nullopt},
      {R"(" Normal")", std::nullopt},
      {R"("Error")", std::nullopt},
      {R"({"Error":null})", std::nullopt},
      {R"({"Error":5})", std::nullopt},
      {R"({"Error":"a","Error":"b"})", std::nullopt},
      {R"({"Normal":{}})", std::nullopt},
      {R"({"Normal":null,"Timeout":null})", std::nullopt},
      {R"("Closed")", std::nullopt},
      {R"({})", std::nullopt},
      {R"("Normal" "Normal")", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode_close_reason(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

TEST(StoredJson, HeaderMapsKeepTheLastValueOfARepeatedName) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::pair<std::string, std::string>>> expected;
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const Case cases[] = {
      {"{}", Entries{}},
      {R"( {"A":"1", "b":"2"} )", Entries{{"A", "1"}, {"b", "2"}}},
      {R"({"A":"1","A":"2"})", Entries{{"A", "2"}}},
      {R"({"A":"1","a":"2"})", Entries{{"A", "1"}, {"a", "2"}}},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"({"A":null})", std::nullopt},
      {R"({"A":1})", std::nullopt},
      {R"({"A":["1"]})", std::nullopt},
      {R"({"A":{}})", std::nullopt},
      {R"([["A","1"]])", std::nullopt},
      {R"({"A":"1"} x)", std::nullopt},
      {"\xef\xbb\xbf{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode_headers(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (!read) continue;
    Entries entries;
    for (const auto& [name, value] : *read) entries.emplace_back(name, value);
    EXPECT_EQ(entries, *c.expected) << c.text;
  }
}

// The lines beside a stored map: written only for a map that folded repeats;
// read back, they give the map its fields again when they fold into exactly
// its entries, and leave the map as stored otherwise.
TEST(StoredJson, HeaderLinesGiveAFoldedMapItsFieldsBack) {
  using Raw = std::vector<utils::HeaderMap::RawField>;
  const auto raw = [](const core::HeaderMap& h) { return Raw(h.raw_fields().begin(), h.raw_fields().end()); };
  core::HeaderMap folded;
  folded.emplace_back("X-Dup", "one");
  folded.emplace_back("Cookie", "a=1");
  folded.emplace_back("x-dup", "two");
  ASSERT_TRUE(folded.fold("X-Dup", "three", ", "));
  ASSERT_TRUE(folded.fold("Cookie", "b=2", "; "));
  const std::string lines = encode_header_lines(folded);
  EXPECT_EQ(lines, R"([["X-Dup","one"],["Cookie","a=1"],["x-dup","two"],["X-Dup","three"],["Cookie","b=2"]])");
  EXPECT_EQ(encode_header_lines(core::HeaderMap{{"A", "1"}, {"a", "2"}}), "");
  EXPECT_EQ(encode_header_lines(core::HeaderMap{}), "");

  const core::HeaderMap joined = *decode_headers(encode_headers(folded));
  const core::HeaderMap back = with_header_lines(joined, lines);
  EXPECT_EQ(back, folded);
  EXPECT_EQ(raw(back), raw(folded));

  // Lines that do not decode, or that another map's entries were written over.
  for (const std::string bad :
       {"", "null", "[[\"X-Dup\"]]", R"([["X-Dup","one"],["X-Dup","two"]])", R"([["X-Dup","one","x"]])"}) {
    const core::HeaderMap kept = with_header_lines(joined, bad);
    EXPECT_EQ(kept, joined) << bad;
    EXPECT_EQ(raw(kept), raw(joined)) << bad;
  }
}

TEST(StoredJson, CookieListsAreArraysOfStrings) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {"[]", std::vector<std::string>{}},
      {R"(["a=1","a=1"])", std::vector<std::string>{"a=1", "a=1"}},
      {R"([null])", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {"null", std::nullopt},
      {R"({"a":"1"})", std::nullopt},
      {R"(["a"]])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode_cookies(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantrel::storage
