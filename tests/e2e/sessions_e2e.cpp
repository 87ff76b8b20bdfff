// The session commands of `vantrel --headless` as the interface calls them
// (curl over the interface server, with the token of interface.json) on the
// sessions of real exchanges through the proxy; the database is read beside
// the program with sqlite3.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/origin_server.hpp"

namespace sessions_e2e {
namespace {

using namespace vantrel::e2e;
using Json = nlohmann::ordered_json;
using vantrel::test::FixedResponse;
using vantrel::test::OriginServer;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class SessionCommandsTest : public CommandsFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    store_settings(true);
    origin_.add_fixed("/small", FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
    origin_.add_fixed("/large", FixedResponse{200, "OK", {}, std::string(100 * 1024, 'L')});
    origin_.add_fixed("/created", FixedResponse{201, "Created", {}, "made"});
    start_program();
  }

  // The answer of a call that must succeed, parsed.
  Json ok(const std::string& command, const Json& args = Json::object()) const {
    const IpcReply reply = call(command, args.dump());
    EXPECT_EQ(reply.status, "200") << command << " " << args.dump() << ": " << reply.body;
    return Json::parse(reply.body, nullptr, false);
  }
  // The error text of a call that must fail.
  std::string error(const std::string& command, const Json& args = Json::object()) const {
    const IpcReply reply = call(command, args.dump());
    EXPECT_EQ(reply.status.substr(0, 1), "4") << command << " " << args.dump() << ": " << reply.body;
    const Json text = Json::parse(reply.body, nullptr, false);
    return text.is_string() ? text.get<std::string>() : reply.body;
  }

  std::string origin_url(const std::string& path) const {
    return "http://localhost:" + std::to_string(origin_.port()) + path;
  }
  // One request through the proxy on a connection of its own; the status code.
  std::string fetch(const std::string& path) const {
    const auto got = vantrel::test::run_process({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                                 "10", "-x", "http://127.0.0.1:" + std::to_string(port_),
                                                 origin_url(path)});
    return got.out;
  }
  Json session_with(const std::string& path) const {
    const Json list = ok("list_sessions", {{"filter", {{"domain", path}}}});
    EXPECT_EQ(list.at("total"), 1) << list.dump();
    return list.at("sessions").at(0);
  }

  OriginServer origin_;
};

TEST_F(SessionCommandsTest, ListsPagesDetailsAndBodiesOfRecordedExchanges) {
  ASSERT_EQ(fetch("/small"), "200");
  ASSERT_EQ(fetch("/large"), "200");
  ASSERT_EQ(fetch("/created"), "201");
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 3), 3);

  const Json all = ok("list_sessions");
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"sessions", "total", "page", "page_size"}));
  EXPECT_EQ(all.at("total"), 3);
  EXPECT_EQ(all.at("page"), 1);
  EXPECT_EQ(all.at("page_size"), 200);
  ASSERT_EQ(all.at("sessions").size(), 3u);
  EXPECT_EQ(keys_of(all.at("sessions").at(0)).front(), "id");
  EXPECT_EQ(ok("list_sessions", {{"filter", nullptr}}), all);

  // Paging and its edges: a page past the end keeps the total; a page size
  // past 63 bits is the whole list; neither negative numbers nor fractions
  // are page numbers.
  const Json second = ok("list_sessions", {{"filter", {{"page", 2}, {"page_size", 2}}}});
  EXPECT_EQ(second.at("sessions").size(), 1u);
  const Json beyond = ok("list_sessions", {{"filter", {{"page", 9}, {"page_size", 2}}}});
  EXPECT_EQ(beyond.at("sessions"), Json::array());
  EXPECT_EQ(beyond.at("total"), 3);
  const Json huge = ok("list_sessions", {{"filter", {{"page_size", UINT64_MAX}}}});
  EXPECT_EQ(huge.at("sessions").size(), 3u);
  const Json far = ok("list_sessions", {{"filter", {{"page", UINT64_MAX}, {"page_size", UINT64_MAX}}}});
  EXPECT_EQ(far.at("sessions"), Json::array());
  for (const Json& bad : {Json{{"page_size", -1}}, Json{{"page", -5}}, Json{{"page_size", 2.5}},
                          Json{{"page_size", "50"}}}) {
    const std::string text = error("list_sessions", {{"filter", bad}});
    EXPECT_TRUE(text.starts_with("invalid args `filter` for command `list_sessions`: ")) << text;
  }
  // Filter text is text: quotes and SQL do nothing, LIKE's own wildcards match.
  EXPECT_EQ(ok("list_sessions", {{"filter", {{"domain", "' OR '1'='1"}}}}).at("total"), 0);
  EXPECT_EQ(ok("list_sessions", {{"filter", {{"domain", "x'); DROP TABLE sessions; --"}}}}).at("total"), 0);
  EXPECT_EQ(ok("list_sessions", {{"filter", {{"domain", "/sm_ll"}}}}).at("total"), 1);
  EXPECT_EQ(ok("list_sessions", {{"filter", {{"domain", "%"}, {"status_code", 201}}}}).at("total"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 3);

  const Json small = session_with("/small");
  const std::string id = small.at("id");
  const Json detail = ok("get_session_detail", {{"sessionId", id}});
  EXPECT_EQ(keys_of(detail),
            (std::vector<std::string>{"id", "connection_id", "protocol", "method", "url", "status_code",
                                      "request_headers", "response_headers", "timing", "timing_detail", "tls", "proxy",
                                      "request", "response", "dns", "created_at", "has_request_body",
                                      "has_response_body", "client_ip", "client_port", "process_id", "process_name",
                                      "user_agent"}));
  EXPECT_EQ(detail.at("url"), origin_url("/small"));
  EXPECT_EQ(detail.at("status_code"), 200);
  for (const char* none : {"timing_detail", "tls", "proxy", "request", "response", "dns"}) {
    EXPECT_TRUE(detail.at(none).is_null()) << none;
  }
  EXPECT_EQ(detail.at("created_at").get<std::uint64_t>() % 1000, 0u);
  EXPECT_EQ(detail.at("has_response_body"), true);
  EXPECT_EQ(error("get_session_detail", {{"sessionId", "SES-missing"}}), "Session not found: SES-missing");
  EXPECT_TRUE(error("get_session_detail", {{"session_id", id}}).starts_with("invalid args `sessionId`"));

  EXPECT_EQ(ok("get_session_body", {{"sessionId", id}, {"bodyType", "Response"}}),
            Json::parse("[104,101,108,108,111]"));
  EXPECT_EQ(ok("get_session_body", {{"sessionId", id}, {"bodyType", "Request"}}), Json::array());
  const Json large = ok("get_session_body", {{"sessionId", session_with("/large").at("id")}, {"bodyType", "Response"}});
  EXPECT_EQ(large.size(), 100u * 1024);
  EXPECT_EQ(error("get_session_body", {{"sessionId", "SES-missing"}, {"bodyType", "Response"}}),
            "Failed to get session body: Database error: Session not found: Record not found");
  EXPECT_TRUE(error("get_session_body", {{"sessionId", id}, {"bodyType", "request"}})
                  .starts_with("invalid args `bodyType` for command `get_session_body`: "));
}

// Repeated header lines, their names in mixed case and interleaved with
// another field, cross the proxy as they came both ways; the record keeps each
// line: the detail's map shows every value, the HAR export one pair per line.
TEST_F(SessionCommandsTest, RepeatedHeaderLinesCrossAsTheyCameAndAreRecordedLineByLine) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  const Lines sent{{"X-Dup", "one"}, {"X-Other", "a"}, {"x-dup", "two"}, {"X-Dup", "three"}};
  origin_.add_fixed("/dup", FixedResponse{200, "OK", sent, "dup"});
  std::vector<std::string> argv{"curl",      "-sS",        "-D", "-",  "-o",
                                "/dev/null", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port_)};
  std::string block;
  for (const auto& [name, value] : sent) {
    argv.push_back("-H");
    argv.push_back(name + ": " + value);
    block += name + ": " + value + "\r\n";
  }
  argv.push_back(origin_url("/dup"));
  const auto got = vantrel::test::run_process(argv);
  ASSERT_EQ(got.exit_code, 0) << got.out;
  EXPECT_NE(got.out.find(block), std::string::npos) << got.out;
  const auto heads = origin_.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find(block), std::string::npos) << heads[0];

  ASSERT_EQ(await_count("SELECT count(*) FROM sessions WHERE status_code = 200", 1), 1);
  const Json detail = ok("get_session_detail", {{"sessionId", session_with("/dup").at("id")}});
  for (const char* side : {"request_headers", "response_headers"}) {
    EXPECT_EQ(detail.at(side).at("X-Dup"), "one, three") << side;
    EXPECT_EQ(detail.at(side).at("x-dup"), "two") << side;
  }

  const fs::path har = root_ / "dup.har";
  ok("export_logs", {{"path", har.string()}, {"format", "Har"}});
  const Json doc = Json::parse(read_file(har), nullptr, false);
  ASSERT_EQ(doc.at("log").at("entries").size(), 1u) << doc.dump();
  const Json& entry = doc["log"]["entries"][0];
  for (const char* side : {"request", "response"}) {
    Lines pairs;
    for (const Json& h : entry.at(side).at("headers")) {
      const std::string name = h.at("name");
      if (name == "X-Dup" || name == "x-dup" || name == "X-Other") pairs.emplace_back(name, h.at("value"));
    }
    EXPECT_EQ(pairs, sent) << side;
  }
}

// The store keeps a chunked response as it crossed; what the user reads,
// exports and decodes is the message body, so a gzip'd chunked one decodes.
TEST_F(SessionCommandsTest, AChunkedBodyIsReadExportedAndDecodedDechunked) {
  const std::vector<std::uint8_t> gzipped = {31,  139, 8,   0,   0,   0,   0,   0,   2,   3,   75,  206, 40,
                                             205, 203, 78,  77,  81,  72,  204, 75,  81,  72,  175, 202, 44,
                                             40,  72,  77,  1,   0,   70,  247, 194, 146, 19,  0,   0,   0};
  const std::string bytes(gzipped.begin(), gzipped.end());
  origin_.add_chunked("/gz", {bytes.substr(0, 10), bytes.substr(10)}, {{"Content-Encoding", "gzip"}});
  ASSERT_EQ(fetch("/gz"), "200");
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 1), 1);
  const std::string id = session_with("/gz").at("id");

  const Json body = ok("get_session_body", {{"sessionId", id}, {"bodyType", "Response"}});
  EXPECT_EQ(body, Json(gzipped));
  EXPECT_EQ(ok("decompress_content", {{"body", body}, {"encoding", "gzip"}}),
            Json(std::vector<std::uint8_t>{'c', 'h', 'u', 'n', 'k', 'e', 'd', ' ', 'a', 'n', 'd', ' ', 'g', 'z', 'i',
                                           'p', 'p', 'e', 'd'}));
  const fs::path out = root_ / "exported";
  const Json saved = ok("export_session_body_to_directory",
                        {{"sessionId", id}, {"bodyType", "Response"}, {"targetDir", out.string()}});
  ASSERT_TRUE(saved.is_string()) << saved.dump();
  EXPECT_EQ(read_file(saved.get<std::string>()), bytes);
}

TEST_F(SessionCommandsTest, ExportWritesOnlyInsideTheChosenFolder) {
  ASSERT_EQ(fetch("/small"), "200");
  ASSERT_EQ(fetch("/large"), "200");
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 2), 2);
  const std::string small = session_with("/small").at("id");
  const std::string large = session_with("/large").at("id");
  auto args = [](const std::string& id, const std::string& side, const std::string& dir) {
    return Json{{"sessionId", id}, {"bodyType", side}, {"targetDir", dir}};
  };

  // A memory body under the session's name, into a folder made with its parents.
  const fs::path out = root_ / "exports" / "nested";
  const Json written = ok("export_session_body_to_directory", args(small, "Response", out.string()));
  EXPECT_EQ(written, (out / (small + "_response.body")).string());
  EXPECT_EQ(read_file(out / (small + "_response.body")), "hello");
  // A body of the body cache under its own name; the cached file stays.
  const std::string cached = query("SELECT response_body_path FROM sessions WHERE id = '" + large + "'");
  ASSERT_FALSE(cached.empty());
  const Json copied = ok("export_session_body_to_directory", args(large, "Response", out.string()));
  EXPECT_EQ(copied, (out / fs::path(cached).filename()).string());
  EXPECT_EQ(read_file(copied.get<std::string>()), std::string(100 * 1024, 'L'));
  EXPECT_TRUE(fs::exists(data_dir() / "body_cache" / fs::path(cached).filename()));

  // A link standing under the file's name is replaced, never written through.
  const fs::path victim = root_ / "victim";
  write_file(victim, "keep");
  fs::remove(out / (small + "_response.body"));
  fs::create_symlink(victim, out / (small + "_response.body"));
  ok("export_session_body_to_directory", args(small, "Response", out.string()));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(out / (small + "_response.body")));

  // ".." in the chosen folder is the user's own choice of folder.
  const std::string dotted = (root_ / "exports" / ".." / "other").string();
  EXPECT_EQ(ok("export_session_body_to_directory", args(small, "Response", dotted)),
            dotted + "/" + small + "_response.body");
  EXPECT_EQ(read_file(root_ / "other" / (small + "_response.body")), "hello");

  EXPECT_EQ(error("export_session_body_to_directory", args(small, "Request", (root_ / "empty").string())),
            "No body data available for export");
  EXPECT_TRUE(fs::is_directory(root_ / "empty"));
  EXPECT_EQ(error("export_session_body_to_directory", args("SES-missing", "Response", (root_ / "never").string())),
            "Session not found: SES-missing");
  EXPECT_FALSE(fs::exists(root_ / "never"));
  EXPECT_EQ(error("export_session_body_to_directory",
                  args(small, "Response", (root_ / "nul").string() + std::string("\0/etc", 5))),
            "Failed to create target directory: the path contains a NUL byte");
  EXPECT_FALSE(fs::exists(root_ / "nul"));
  // A folder nobody may write into (sysfs refuses new files even to root).
  if (::geteuid() == 0) {
    EXPECT_EQ(error("export_session_body_to_directory", args(small, "Response", "/sys/kernel")),
              "Failed to write body file: Permission denied (os error 13)");
  }
  EXPECT_TRUE(error("export_session_body_to_directory", args(small, "Response", "/proc/self/status/sub"))
                  .starts_with("Failed to create target directory: "));

  // Decoding needs no session.
  EXPECT_EQ(ok("decompress_content",
               {{"body", Json::parse("[31,139,8,0,0,0,0,0,2,3,203,72,205,201,201,7,0,134,166,16,54,5,0,0,0]")},
                {"encoding", "gzip"}}),
            Json::parse("[104,101,108,108,111]"));
  EXPECT_TRUE(error("decompress_content", {{"body", Json::parse("[1,2,3]")}, {"encoding", "brotli"}})
                  .starts_with("Invalid HTTP response: Failed to decompress brotli: "));
  EXPECT_TRUE(error("decompress_content", {{"body", Json::parse("[256]")}, {"encoding", "identity"}})
                  .starts_with("invalid args `body` for command `decompress_content`: "));
}

TEST_F(SessionCommandsTest, MarksDeletionsClearsAndStatistics) {
  ASSERT_EQ(fetch("/small"), "200");
  ASSERT_EQ(fetch("/large"), "200");
  ASSERT_EQ(fetch("/created"), "201");
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 3), 3);
  ASSERT_EQ(await_count("SELECT count(*) FROM connections WHERE state = 'completed'", 3), 3);

  const Json domains = ok("get_domain_stats");
  ASSERT_EQ(domains.size(), 1u) << domains.dump();
  EXPECT_EQ(keys_of(domains.at(0)), (std::vector<std::string>{"value", "label", "count"}));
  EXPECT_EQ(domains.at(0).at("count"), 3);
  const Json devices = ok("get_device_stats");
  EXPECT_EQ(devices, Json::parse(R"([{"value":"127.0.0.1","label":"127.0.0.1","count":3}])"));
  EXPECT_EQ(ok("get_matched_rule_stats"), Json::array());
  EXPECT_TRUE(ok("get_process_stats").is_array());
  EXPECT_TRUE(ok("get_dns_source_stats").is_array());

  const std::string small = session_with("/small").at("id");
  const std::string large = session_with("/large").at("id");
  const std::string created = session_with("/created").at("id");
  EXPECT_EQ(ok("update_session", {{"sessionId", small}, {"update", {{"note", "x"}}}}), nullptr);
  const Json noted = session_with("/small");
  EXPECT_EQ(noted.at("note"), "x");
  EXPECT_EQ(noted.at("is_pinned"), false);
  EXPECT_EQ(noted.at("colors"), nullptr);
  EXPECT_EQ(ok("update_session", {{"sessionId", "SES-missing"}, {"update", {{"is_important", true}}}}), nullptr);
  EXPECT_TRUE(error("update_session", {{"sessionId", small}, {"update", {{"is_pinned", "yes"}}}})
                  .starts_with("invalid args `update` for command `update_session`: "));

  // The deleted session's body file goes with it, and so does its closed
  // connection's record.
  const std::string cached = query("SELECT response_body_path FROM sessions WHERE id = '" + large + "'");
  const fs::path cached_file = data_dir() / "body_cache" / fs::path(cached).filename();
  ASSERT_TRUE(fs::exists(cached_file)) << cached_file;
  const std::string connection = query("SELECT connection_id FROM sessions WHERE id = '" + large + "'");
  EXPECT_EQ(ok("delete_session", {{"sessionId", large}}), nullptr);
  EXPECT_FALSE(fs::exists(cached_file));
  EXPECT_EQ(number("SELECT count(*) FROM connections WHERE id = '" + connection + "'"), 0);
  EXPECT_EQ(ok("delete_session", {{"sessionId", "SES-missing"}}), nullptr);
  EXPECT_EQ(number("SELECT count(*) FROM connections"), 2);

  EXPECT_EQ(ok("clear_unsaved_sessions"), nullptr);
  EXPECT_TRUE(program_->logged("clear_unsaved_sessions: deleted 1 sessions and 1 orphan connections"))
      << program_->report();
  EXPECT_EQ(query("SELECT id FROM sessions"), small);
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE id = '" + created + "'"), 0);
  EXPECT_EQ(ok("clear_sessions"), nullptr);
  EXPECT_TRUE(program_->logged("clear_sessions: orphan connection cleanup deleted 1 records")) << program_->report();
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM connections"), 0);
  EXPECT_EQ(ok("list_sessions"), Json::parse(R"({"sessions":[],"total":0,"page":1,"page_size":200})"));
  EXPECT_EQ(ok("get_domain_stats"), Json::array());
}

// A connection still open when the sessions are cleared keeps its record,
// so what it carries next still has its connection.
TEST_F(SessionCommandsTest, ClearingKeepsTheRecordOfAConnectionStillOpen) {
  const Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  const std::string host = "localhost:" + std::to_string(origin_.port());
  const std::string request = "GET " + origin_url("/small") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  send_all(client, request);
  EXPECT_TRUE(receive_response(client).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 1), 1);
  ASSERT_EQ(fetch("/created"), "201");
  ASSERT_EQ(await_count("SELECT count(*) FROM connections WHERE state = 'completed'", 1), 1);

  EXPECT_EQ(ok("clear_sessions"), nullptr);
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(query("SELECT state FROM connections"), "active");

  send_all(client, request);
  EXPECT_TRUE(receive_response(client).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 1), 1);
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE connection_id NOT IN (SELECT id FROM connections)"), 0);
  EXPECT_EQ(ok("clear_unsaved_sessions"), nullptr);
  EXPECT_EQ(query("SELECT state FROM connections"), "active");
  ::shutdown(client.fd(), SHUT_RDWR);
  ASSERT_EQ(await_count("SELECT count(*) FROM connections WHERE state = 'completed'", 1), 1);
  EXPECT_EQ(ok("clear_sessions"), nullptr);
  EXPECT_EQ(number("SELECT count(*) FROM connections"), 0);
}

}  // namespace
}  // namespace sessions_e2e
