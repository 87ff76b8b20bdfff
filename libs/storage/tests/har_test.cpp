#include "storage/har.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_session_storage.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::storage {
namespace {

using testing_support::FakeSessionStorage;
using testing_support::ListThenDelete;
using testing_support::SessionOp;
using utils::json::Value;

core::SessionRecord session(std::string id, std::uint64_t created_at_ms) {
  core::SessionRecord r;
  r.id = std::move(id);
  r.connection_id = "conn-1";
  r.protocol = "https";
  r.method = "GET";
  r.url = "https://example.com/a?x=1";
  r.status_code = 200;
  r.created_at = created_at_ms;
  return r;
}

Value parse(const std::string& text) {
  auto v = utils::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Value{});
}

// A strict HAR 1.2 checker: every member HAR 1.2 requires (the cookies lists
// included), with its type, no member HAR 1.2 does not define, no null where
// a string or a number belongs, and an entry's time that is the sum of its
// timings (ssl counted within connect, -1 for a phase that does not apply).
class HarChecker {
 public:
  std::vector<std::string> problems;

  void check_document(const Value& doc) {
    object(doc, "", {"log"}, {});
    if (!doc.is_object() || !doc.contains("log")) return;
    const Value& log = doc["log"];
    object(log, "log", {"version", "creator", "entries"}, {"browser", "pages", "comment"});
    string(log, "log", "version");
    if (log.contains("creator")) {
      object(log["creator"], "log.creator", {"name", "version"}, {"comment"});
      string(log["creator"], "log.creator", "name");
      string(log["creator"], "log.creator", "version");
    }
    if (!log.contains("entries") || !log["entries"].is_array()) {
      problems.push_back("log.entries is not an array");
      return;
    }
    for (std::size_t i = 0; i < log["entries"].size(); ++i) entry(log["entries"][i], "entry" + std::to_string(i));
  }

 private:
  void object(const Value& v, const std::string& at, std::set<std::string> required, std::set<std::string> optional) {
    if (!v.is_object()) {
      problems.push_back(at + " is not an object");
      return;
    }
    for (const auto& k : required) {
      if (!v.contains(k)) problems.push_back(at + " lacks " + k);
    }
    for (const auto& [k, _] : v.items()) {
      if (!required.contains(k) && !optional.contains(k)) problems.push_back(at + " has unknown member " + k);
    }
  }
  void string(const Value& o, const std::string& at, const char* key, bool nullable = false) {
    if (!o.contains(key)) return;
    const Value& v = o[key];
    if (!(v.is_string() || (nullable && v.is_null()))) problems.push_back(at + "." + key + " is not a string");
  }
  void number(const Value& o, const std::string& at, const char* key, bool nullable = false) {
    if (!o.contains(key)) return;
    const Value& v = o[key];
    if (!(v.is_number() || (nullable && v.is_null()))) {
      problems.push_back(at + "." + key + " is not a number");
    } else if (v.is_number() && v.get<double>() < -1) {
      problems.push_back(at + "." + key + " is below -1");
    }
  }
  void cookies(const Value& o, const std::string& at) {
    if (!o.contains("cookies") || !o["cookies"].is_array()) {
      problems.push_back(at + ".cookies is not an array");
      return;
    }
    for (const auto& c : o["cookies"]) {
      object(c, at + ".cookies[]", {"name", "value"}, {"path", "domain", "expires", "httpOnly", "secure", "comment"});
      string(c, at + ".cookies[]", "name");
      string(c, at + ".cookies[]", "value");
    }
  }
  void pairs(const Value& o, const std::string& at, const char* key) {
    if (!o.contains(key)) return;
    if (!o[key].is_array()) {
      problems.push_back(at + "." + key + " is not an array");
      return;
    }
    for (const auto& p : o[key]) {
      object(p, at + "." + key + "[]", {"name", "value"}, {"comment"});
      string(p, at + "." + key + "[]", "name");
      string(p, at + "." + key + "[]", "value");
    }
  }
  void entry(const Value& e, const std::string& at) {
    object(e, at, {"startedDateTime", "time", "request", "response", "cache", "timings"},
           {"pageref", "serverIPAddress", "connection", "comment"});
    string(e, at, "startedDateTime");
    if (e.contains("startedDateTime") && e["startedDateTime"].is_string()) {
      static const std::regex kIso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
      if (!std::regex_match(e["startedDateTime"].get<std::string>(), kIso)) {
        problems.push_back(at + ".startedDateTime is not ISO 8601");
      }
    }
    number(e, at, "time");
    string(e, at, "serverIPAddress");
    string(e, at, "connection");
    string(e, at, "comment");
    if (e.contains("request")) {
      const Value& r = e["request"];
      const std::string rat = at + ".request";
      object(r, rat, {"method", "url", "httpVersion", "cookies", "headers", "queryString", "headersSize", "bodySize"},
             {"postData", "comment"});
      cookies(r, rat);
      string(r, rat, "method");
      string(r, rat, "url");
      string(r, rat, "httpVersion");
      pairs(r, rat, "headers");
      pairs(r, rat, "queryString");
      number(r, rat, "headersSize");
      number(r, rat, "bodySize");
      string(r, rat, "comment");
    }
    if (e.contains("response")) {
      const Value& r = e["response"];
      const std::string rat = at + ".response";
      object(r, rat,
             {"status", "statusText", "httpVersion", "cookies", "headers", "content", "redirectURL", "headersSize",
              "bodySize"},
             {"comment"});
      cookies(r, rat);
      number(r, rat, "status");
      string(r, rat, "statusText");
      string(r, rat, "httpVersion");
      pairs(r, rat, "headers");
      string(r, rat, "redirectURL");
      number(r, rat, "headersSize");
      number(r, rat, "bodySize");
      string(r, rat, "comment");
      if (r.contains("content")) {
        const Value& c = r["content"];
        object(c, rat + ".content", {"size", "mimeType"}, {"compression", "text", "encoding", "comment"});
        number(c, rat + ".content", "size");
        string(c, rat + ".content", "mimeType");
        string(c, rat + ".content", "text");
        string(c, rat + ".content", "encoding");
        string(c, rat + ".content", "comment");
      }
    }
    if (e.contains("cache")) object(e["cache"], at + ".cache", {}, {"beforeRequest", "afterRequest", "comment"});
    if (e.contains("timings")) {
      const Value& t = e["timings"];
      const std::string tat = at + ".timings";
      object(t, tat, {"send", "wait", "receive"}, {"blocked", "dns", "connect", "ssl", "comment"});
      for (const char* k : {"send", "wait", "receive"}) number(t, tat, k);
      for (const char* k : {"blocked", "dns", "connect", "ssl"}) number(t, tat, k);
      string(t, tat, "comment");
      double sum = 0;
      for (const char* k : {"blocked", "dns", "connect", "send", "wait", "receive"}) {
        if (t.contains(k) && t[k].is_number() && t[k].get<double>() >= 0) sum += t[k].get<double>();
      }
      if (e.contains("time") && e["time"].is_number() && e["time"].get<double>() != sum) {
        problems.push_back(at + ".time is not the sum of its timings");
      }
      if (t.contains("ssl") && t.contains("connect") && t["ssl"].get<double>() > t["connect"].get<double>()) {
        problems.push_back(at + ".timings.ssl is not within connect");
      }
    }
  }
};

TEST(HarStartTime, WholeSecondsInUtcWithNumericOffset) {
  const struct {
    std::uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1500, "1970-01-01T00:00:01+00:00"},  // the fraction is dropped, not rounded
      {1999, "1970-01-01T00:00:01+00:00"},
      {1733370542000, "2024-12-05T03:49:02+00:00"},
      {951825600000, "2000-02-29T12:00:00+00:00"},
      {4107542400000, "2100-03-01T00:00:00+00:00"},
      {2147483648000, "2038-01-19T03:14:08+00:00"},  // past the 32-bit second count
      {253402300799000, "9999-12-31T23:59:59+00:00"},
      {253402300800000, "+10000-01-01T00:00:00+00:00"},
      {8210298412799000, "+262143-12-31T23:59:59+00:00"},
      {8210298412800000, "1970-01-01T00:00:00+00:00"},  // past the last calendar year
      {UINT64_MAX, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(har_start_time(c.ms), c.text) << c.ms;
}

TEST(HarStatusText, FiftySevenRegisteredCodesAndUnknownForTheRest) {
  EXPECT_EQ(har_status_text(200), "OK");
  EXPECT_EQ(har_status_text(418), "I'm a teapot");
  EXPECT_EQ(har_status_text(203), "Non-Authoritative Information");
  EXPECT_EQ(har_status_text(451), "Unavailable For Legal Reasons");
  EXPECT_EQ(har_status_text(511), "Network Authentication Required");
  for (std::uint16_t code : {0, 102, 103, 207, 208, 226, 306, 419, 509, 600, 65535}) {
    EXPECT_EQ(har_status_text(code), "Unknown") << code;
  }
  int known = 0;
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    if (har_status_text(static_cast<std::uint16_t>(code)) != "Unknown") ++known;
  }
  EXPECT_EQ(known, 57);
}

TEST(HarQueryString, SplitsAfterTheFirstQuestionMarkWithoutDecoding) {
  using P = std::vector<HarNameValue>;
  const struct {
    const char* url;
    P pairs;
  } cases[] = {
      {"https://h/p", {}},
      {"https://h/p?", {{"", ""}}},
      {"https://h/p?a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
      {"https://h/p?x=1=2", {{"x", "1=2"}}},
      {"https://h/p?q=a%20b+c#top", {{"q", "a%20b+c#top"}}},
      {"https://h/p?x=1?y=2", {{"x", "1?y=2"}}},
      {"https://h/p?a=1&", {{"a", "1"}, {"", ""}}},
      {"?=v", {{"", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_string(c.url), c.pairs) << c.url;
}

TEST(HarEntryFromSession, FixedMembersAndWhatTheRecordGives) {
  auto r = session("s1", 1733370542000);
  r.request_headers = {{"Accept", "*/*"}, {"User-Agent", "curl"}};
  r.response_headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.status_code = 404;
  r.status_message = "Gone Fishing";  // never the status text
  r.server_ip = "93.184.216.34";      // never the server address
  r.timing.dns_ms = 3;
  r.timing.tcp_ms = 5;
  r.timing.tls_ms = 7;
  r.timing.ttfb_ms = 11;
  r.timing.download_ms = 13;
  r.timing.total_ms = 125;  // the entry's time is the sum of its phases instead
  r.request_body = core::body_storage::Memory{{'b', 'o', 'd', 'y'}};
  r.request_headers.emplace_back("Cookie", "a=1; b=two=2;flag; ");
  r.response_headers.emplace_back("Set-Cookie", "sid=abc; Path=/; HttpOnly");
  r.response_headers.emplace_back("set-cookie", "theme=dark");

  const HarEntry e = har_entry_from_session(r);
  EXPECT_EQ(e.started_date_time, "2024-12-05T03:49:02+00:00");
  EXPECT_EQ(e.time, 3.0 + 12.0 + 11.0 + 13.0);
  EXPECT_EQ(e.request.method, "GET");
  EXPECT_EQ(e.request.url, "https://example.com/a?x=1");
  EXPECT_EQ(e.request.http_version, "HTTP/1.1");
  EXPECT_EQ(e.request.headers, (std::vector<HarNameValue>{
                                   {"Accept", "*/*"}, {"User-Agent", "curl"}, {"Cookie", "a=1; b=two=2;flag; "}}));
  EXPECT_EQ(e.request.cookies, (std::vector<HarCookie>{{"a", "1"}, {"b", "two=2"}, {"flag", ""}}));
  EXPECT_EQ(e.response.cookies, (std::vector<HarCookie>{{"sid", "abc"}, {"theme", "dark"}}));
  EXPECT_EQ(e.request.query_string, (std::vector<HarNameValue>{{"x", "1"}}));
  EXPECT_EQ(e.request.headers_size, -1);
  EXPECT_EQ(e.request.body_size, -1);
  EXPECT_EQ(e.response.status, 404);
  EXPECT_EQ(e.response.status_text, "Not Found");
  EXPECT_EQ(e.response.content.size, -1);
  EXPECT_EQ(e.response.content.mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(e.response.content.text, std::nullopt);
  EXPECT_EQ(e.response.content.encoding, std::nullopt);
  EXPECT_EQ(e.response.content.comment, std::string(kHarContentComment));
  EXPECT_EQ(e.response.redirect_url, "");
  EXPECT_EQ(e.response.headers_size, -1);
  EXPECT_EQ(e.response.body_size, -1);
  EXPECT_EQ(e.timings.dns, 3.0);
  EXPECT_EQ(e.timings.connect, 5.0 + 7.0);  // the TLS handshake is part of connecting
  EXPECT_EQ(e.timings.ssl, 7.0);
  EXPECT_EQ(e.timings.send, 0.0);
  EXPECT_EQ(e.timings.wait, 11.0);
  EXPECT_EQ(e.timings.receive, 13.0);
  EXPECT_EQ(e.timings.blocked, 0.0);
  EXPECT_EQ(e.server_ip_address, std::nullopt);
  EXPECT_EQ(e.connection, "conn-1");
  EXPECT_EQ(e.comment, std::nullopt);

  r.connection_id.clear();
  EXPECT_EQ(har_entry_from_session(r).connection, "");  // present even when empty

  // A stored session keeps its Set-Cookie values beside its headers.
  r.response_set_cookies = {"id=7; Secure", "lang=en"};
  EXPECT_EQ(har_entry_from_session(r).response.cookies, (std::vector<HarCookie>{{"id", "7"}, {"lang", "en"}}));
}

// A map that folded repeated fields lists each as it arrived: one pair per
// value, in its place, its name's letter case kept.
TEST(HarEntryFromSession, RepeatedHeadersArePairsOfTheirOwnInArrivalOrder) {
  auto r = session("s1", 0);
  r.request_headers.emplace_back("X-Dup", "one");
  r.request_headers.emplace_back("X-Other", "a");
  r.request_headers.emplace_back("x-dup", "two");
  ASSERT_TRUE(r.request_headers.fold("X-Dup", "three", ", "));
  r.response_headers = r.request_headers;
  const std::vector<HarNameValue> pairs{{"X-Dup", "one"}, {"X-Other", "a"}, {"x-dup", "two"}, {"X-Dup", "three"}};
  const HarEntry e = har_entry_from_session(r);
  EXPECT_EQ(e.request.headers, pairs);
  EXPECT_EQ(e.response.headers, pairs);
}

TEST(HarEntryFromSession, HttpVersionFromTheExactProtocolText) {
  const struct {
    const char* protocol;
    const char* version;
  } cases[] = {{"http2", "HTTP/2"}, {"HTTP/2", "HTTP/2"},     {"h2", "HTTP/1.1"},    {"HTTP/2.0", "HTTP/1.1"},
               {"Http2", "HTTP/1.1"}, {"https", "HTTP/1.1"}, {"HTTP/1.1", "HTTP/1.1"}, {"", "HTTP/1.1"}};
  for (const auto& c : cases) {
    auto r = session("s", 0);
    r.protocol = c.protocol;
    const auto e = har_entry_from_session(r);
    EXPECT_EQ(e.request.http_version, c.version) << c.protocol;
    EXPECT_EQ(e.response.http_version, c.version) << c.protocol;
  }
}

TEST(HarEntryFromSession, MimeTypeFromContentTypeInAnyLetterCase) {
  const struct {
    utils::HeaderMap headers;
    const char* mime;
  } cases[] = {
      {{}, "application/octet-stream"},
      {{{"Server", "x"}}, "application/octet-stream"},
      {{{"Content-Type", "image/png"}}, "image/png"},
      {{{"Content-Type", "text/plain"}, {"content-type", "application/json"}}, "application/json"},
      {{{"CONTENT-TYPE", "text/plain"}}, "text/plain"},
      {{{"content-Type", "text/plain"}}, "text/plain"},
      {{{"Content-type", "text/css"}, {"Content-Type", "text/plain"}}, "text/plain"},
  };
  for (const auto& c : cases) {
    auto r = session("s", 0);
    r.response_headers = c.headers;
    EXPECT_EQ(har_entry_from_session(r).response.content.mime_type, c.mime);
  }
}

TEST(HarToPrettyJson, EmptyLogIsCompleteWithEmptyEntries) {
  EXPECT_EQ(har_to_pretty_json(HarDocument{}),
            "{\n"
            "  \"log\": {\n"
            "    \"version\": \"1.2\",\n"
            "    \"creator\": {\n"
            "      \"name\": \"Vantrel\",\n"
            "      \"version\": \"1.0.0\"\n"
            "    },\n"
            "    \"entries\": []\n"
            "  }\n"
            "}");
}

TEST(HarToPrettyJson, OneEntryByteForByte) {
  auto r = session("s1", 1500);
  r.url = "http://h/?a=1";
  r.request_headers = {{"Host", "h"}};
  r.timing.total_ms = 125;
  r.timing.dns_ms = 2;
  r.timing.ttfb_ms = 100;
  HarDocument doc;
  doc.log.add_entry(har_entry_from_session(r));
  EXPECT_EQ(har_to_pretty_json(doc),
            R"({
  "log": {
    "version": "1.2",
    "creator": {
      "name": "Vantrel",
      "version": "1.0.0"
    },
    "entries": [
      {
        "startedDateTime": "1970-01-01T00:00:01+00:00",
        "time": 102.0,
        "request": {
          "method": "GET",
          "url": "http://h/?a=1",
          "httpVersion": "HTTP/1.1",
          "cookies": [],
          "headers": [
            {
              "name": "Host",
              "value": "h"
            }
          ],
          "queryString": [
            {
              "name": "a",
              "value": "1"
            }
          ],
          "headersSize": -1,
          "bodySize": -1
        },
        "response": {
          "status": 200,
          "statusText": "OK",
          "httpVersion": "HTTP/1.1",
          "cookies": [],
          "headers": [],
          "content": {
            "size": -1,
            "mimeType": "application/octet-stream",
            "comment": "Body content not included. Use get_session_body to retrieve."
          },
          "redirectURL": "",
          "headersSize": -1,
          "bodySize": -1
        },
        "cache": {},
        "timings": {
          "dns": 2.0,
          "connect": 0.0,
          "ssl": 0.0,
          "send": 0.0,
          "wait": 100.0,
          "receive": 0.0,
          "blocked": 0.0
        },
        "connection": "conn-1"
      }
    ]
  }
})");
}

TEST(HarToPrettyJson, EscapesOnlyQuotesBackslashesAndControls) {
  auto r = session("s1", 0);
  r.response_headers = {{"X-Odd", "say \"hi\"\\\n\x01"}, {"X-Name", "Grüße 東京"}};
  HarDocument doc;
  doc.log.add_entry(har_entry_from_session(r));
  const std::string text = har_to_pretty_json(doc);
  EXPECT_NE(text.find(R"("value": "say \"hi\"\\\n\u0001")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"value\": \"Grüße 東京\""), std::string::npos) << text;
  const Value back = parse(text);
  EXPECT_EQ(back["log"]["entries"][0]["response"]["headers"][0]["value"], "say \"hi\"\\\n\x01");
}

TEST(ExportSessionsToHar, NewestFirstAndEveryEntryIsHar12) {
  FakeSessionStorage storage;
  auto a = session("a", 1'700'000'000'000);
  a.url = "https://api.example.com/v1/items?page=2&sort=name";
  a.request_headers = {{"Accept", "application/json"}};
  a.response_headers = {{"content-type", "application/json"}};
  a.timing.total_ms = 42;
  a.timing.tcp_ms = 4;
  a.timing.tls_ms = 6;
  a.timing.ttfb_ms = 30;
  a.timing.download_ms = 2;
  auto b = session("b", 1'700'000'001'000);
  b.protocol = "http2";
  b.status_code = 0;  // no response
  auto c = session("c", 1'700'000'002'000);
  c.url = "http://plain.example/";
  c.status_code = 302;
  for (const auto* r : {&a, &b, &c}) ASSERT_TRUE(storage.store_session(*r));

  auto doc = export_sessions_to_har(storage);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const Value back = parse(har_to_pretty_json(*doc));
  HarChecker checker;
  checker.check_document(back);
  EXPECT_TRUE(checker.problems.empty()) << ::testing::PrintToString(checker.problems);

  const Value& entries = back["log"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["request"]["url"], "http://plain.example/");
  EXPECT_EQ(entries[0]["response"]["statusText"], "Found");
  EXPECT_EQ(entries[1]["response"]["httpVersion"], "HTTP/2");
  EXPECT_EQ(entries[1]["response"]["statusText"], "Unknown");
  EXPECT_EQ(entries[2]["startedDateTime"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(entries[2]["time"], 42.0);
  EXPECT_EQ(entries[2]["request"]["queryString"].size(), 2u);
  EXPECT_EQ(entries[2]["response"]["content"]["mimeType"], "application/json");
}

TEST(ExportSessionsToHar, SessionGoneSinceTheListingIsLeftOut) {
  ListThenDelete storage;
  storage.doomed = "b";
  for (const auto& r : {session("a", 1000), session("b", 2000), session("c", 3000)}) {
    ASSERT_TRUE(storage.store_session(r));
  }
  auto doc = export_sessions_to_har(storage);
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->log.entries.size(), 2u);
  EXPECT_EQ(doc->log.entries[0].started_date_time, "1970-01-01T00:00:03+00:00");
  EXPECT_EQ(doc->log.entries[1].started_date_time, "1970-01-01T00:00:01+00:00");
}

TEST(ExportSessionsToHar, FirstStorageErrorEndsTheCollection) {
  FakeSessionStorage storage;
  for (const auto& r : {session("a", 1000), session("b", 2000), session("c", 3000)}) {
    ASSERT_TRUE(storage.store_session(r));
  }
  storage.fail_next(SessionOp::GetSession, utils::ProxyError::database_error("Failed to find session: disk I/O error"));
  auto doc = export_sessions_to_har(storage);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().to_string(), "Database error: Failed to find session: disk I/O error");
  EXPECT_EQ(storage.calls(SessionOp::GetSession), 1u);

  storage.fail_next(SessionOp::ListSessions, utils::ProxyError::database_error("Failed to count sessions: locked"));
  doc = export_sessions_to_har(storage);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().to_string(), "Database error: Failed to count sessions: locked");
}

TEST(HarTextWriter, WritesTheDocumentsOwnTextEntryByEntry) {
  std::vector<HarEntry> entries;
  for (int i = 0; i < 3; ++i) {
    auto r = session("s" + std::to_string(i), 1000 * static_cast<std::uint64_t>(i));
    r.request_headers = {{"X-Line", "one\ntwo"}};
    r.timing.ttfb_ms = static_cast<std::uint64_t>(i);
    entries.push_back(har_entry_from_session(r));
  }
  for (std::size_t n : {0u, 1u, 3u}) {
    HarDocument doc;
    for (std::size_t i = 0; i < n; ++i) doc.log.add_entry(entries[i]);
    std::string written;
    std::string out;
    HarTextWriter writer(out);
    writer.begin();
    for (std::size_t i = 0; i < n; ++i) {
      writer.add(entries[i]);
      // Written out between entries, as an export does.
      written += out;
      out.clear();
    }
    writer.finish();
    written += out;
    EXPECT_EQ(written, har_to_pretty_json(doc)) << n;
    EXPECT_EQ(writer.entries(), n);
  }
}

}  // namespace
}  // namespace vantrel::storage
