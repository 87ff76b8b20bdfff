// The breakpoint, connection and export commands of `vantrel --headless` as
// the interface calls them with curl, over traffic through the running proxy:
// a rule holds a request until resolve_breakpoint answers it; the stored
// connections are listed, looked up, counted and marked closed; the recorded
// sessions are exported as HAR that a strict reader accepts and as PCAP in
// which tshark reads every exchange as HTTP.
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/origin_server.hpp"
#include "rules/forward_config.hpp"

namespace {

using namespace vantrel::e2e;
using vantrel::test::FixedResponse;
using vantrel::test::OriginServer;
using nlohmann::json;

class TrafficCommandsTest : public CommandsFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    origin_.add_fixed("/held", FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "released"});
    origin_.add_fixed("/free", FixedResponse{200, "OK", {}, "free"});
    store_settings(true);
    // A rule that holds every request for /held at the request stage.
    auto store = vantrel::core::init_config_store(document_path());
    ASSERT_TRUE(store) << store.error();
    auto document = (*store)->load_document();
    namespace rules = vantrel::rules;
    rules::ForwardRuleConfig hold;
    hold.id = "hold";
    hold.description = "hold";
    hold.enabled = true;
    hold.match.path = rules::StringMatcherConfig{rules::StringMatcherTypeConfig::Exact, "/held"};
    rules::rule_action::Breakpoint breakpoint;
    breakpoint.mode = rules::BreakpointMode::Request;
    breakpoint.timeout_sec = 60;
    hold.actions = {rules::RuleActionConfig{breakpoint}};
    document.forward_rules = {hold};
    ASSERT_TRUE((*store)->save_document(document));

    start_program();
  }

  std::string origin_host() const { return "localhost:" + std::to_string(origin_.port()); }
  std::string get(const std::string& path) const {
    return "GET http://" + origin_host() + path + " HTTP/1.1\r\nHost: " + origin_host() + "\r\n\r\n";
  }

  OriginServer origin_;
};

TEST_F(TrafficCommandsTest, ARuleHoldsTheRequestUntilOneOfTwoAnswersReleasesIt) {
  EXPECT_EQ(body("get_breakpoint_runtime_config"), R"({"max_pending":5})");
  EXPECT_EQ(body("get_pending_breakpoint_hits"), "[]");

  Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  send_all(client, get("/held"));
  json hits;
  ASSERT_TRUE(eventually([&] {
    hits = json::parse(body("get_pending_breakpoint_hits"));
    return hits.size() == 1;
  })) << hits.dump();
  const json& hit = hits[0];
  EXPECT_EQ(hit.at("rule_id"), "hold");
  EXPECT_EQ(hit.at("stage"), "request");
  EXPECT_EQ(hit.at("request").at("method"), "GET") << hit.dump();
  const std::string hit_id = hit.at("hit_id").get<std::string>();

  // Still held: nothing has come back.
  pollfd quiet{client.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 200), 0);

  // Two clients answer the same hit at once: one releases it, the other is told.
  const std::string decision = R"({"decision":{"hit_id":")" + hit_id + R"(","action":"continue"}})";
  IpcReply replies[2];
  std::thread second([&] { replies[1] = call("resolve_breakpoint", decision); });
  replies[0] = call("resolve_breakpoint", decision);
  second.join();
  const std::string gone = R"("Breakpoint hit not found or already resolved")";
  std::vector<std::string> bodies = {replies[0].body, replies[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{gone, "null"}));

  const std::string response = receive_response(client);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
  EXPECT_TRUE(response.ends_with("released")) << response;
  EXPECT_TRUE(eventually([&] { return body("get_pending_breakpoint_hits") == "[]"; }));
  EXPECT_EQ(body("resolve_breakpoint", decision), gone);

  // The proxy goes on serving: a request no rule holds passes straight through.
  send_all(client, get("/free"));
  EXPECT_TRUE(receive_response(client).ends_with("free"));
}

// The user edits the held request's headers and leaves Host out of the list:
// the request still reaches the destination naming its authority.
TEST_F(TrafficCommandsTest, AHeaderPatchWithoutHostStillSendsTheRequestsAuthority) {
  Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  send_all(client, get("/held"));
  json hits;
  ASSERT_TRUE(eventually([&] {
    hits = json::parse(body("get_pending_breakpoint_hits"));
    return hits.size() == 1;
  })) << hits.dump();
  const std::string hit_id = hits[0].at("hit_id").get<std::string>();
  const std::string decision = R"({"decision":{"hit_id":")" + hit_id +
                               R"(","action":"continue_with_patch","patch":{"headers":[{"name":"X-Edited","value":"yes"}]}}})";
  EXPECT_EQ(body("resolve_breakpoint", decision), "null");

  const std::string response = receive_response(client);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
  EXPECT_TRUE(response.ends_with("released")) << response;
  const std::vector<std::string> heads = origin_.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nHost: " + origin_host() + "\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nX-Edited: yes\r\n"), std::string::npos) << heads[0];
}

TEST_F(TrafficCommandsTest, AnExitWhileARuleHoldsARequestEndsPromptlyAndCleanly) {
  Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  send_all(client, get("/held"));
  ASSERT_TRUE(eventually([&] { return json::parse(body("get_pending_breakpoint_hits")).size() == 1; }));

  // The hold would last a minute; the exit does not wait for it.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(body("confirm_exit"), "null");
  ASSERT_EQ(program_->wait_exit(15s), std::optional<int>(0)) << program_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  const std::string out = program_->output();
  EXPECT_EQ(count(out, "执行退出前清理操作..."), 1) << out;
  EXPECT_EQ(count(out, "✓ 代理服务器已停止"), 1) << out;
  EXPECT_EQ(count(out, "清理完成"), 1) << out;
  EXPECT_FALSE(fs::exists(lock_path()));
  // The held client is not left waiting on a program that is gone.
  pollfd ended{client.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 2000), 1);
}

TEST_F(TrafficCommandsTest, TheLimitOfWaitingHitsAndItsArguments) {
  EXPECT_EQ(body("update_breakpoint_runtime_config", R"({"config":{"max_pending":2}})"), "null");
  EXPECT_EQ(body("get_breakpoint_runtime_config"), R"({"max_pending":2})");
  // 0 is no limit anybody means: the starting value is stored instead.
  EXPECT_EQ(body("update_breakpoint_runtime_config", R"({"config":{"max_pending":0}})"), "null");
  EXPECT_EQ(body("get_breakpoint_runtime_config"), R"({"max_pending":5})");
  EXPECT_TRUE(program_->logged("update_breakpoint_runtime_config received max_pending=0, fallback to default 5"));

  struct Bad {
    const char* args;
    const char* text;
  };
  const Bad cases[] = {
      {R"({"config":{}})",
       R"("invalid args `config` for command `update_breakpoint_runtime_config`: missing field `max_pending`")"},
      {R"({"config":{"max_pending":-1}})", nullptr},
      {"{}",
       R"("invalid args `config` for command `update_breakpoint_runtime_config`: command )"
       R"(update_breakpoint_runtime_config missing required key config")"},
  };
  for (const auto& c : cases) {
    const IpcReply reply = call("update_breakpoint_runtime_config", c.args);
    EXPECT_EQ(reply.status, "400") << c.args;
    if (c.text != nullptr) EXPECT_EQ(reply.body, c.text) << c.args;
  }
  EXPECT_EQ(body("get_breakpoint_runtime_config"), R"({"max_pending":5})");

  const IpcReply unknown = call("resolve_breakpoint", R"({"decision":{"hit_id":"nope","action":"abort"}})");
  EXPECT_EQ(unknown.status, "400");
  EXPECT_EQ(unknown.body, R"("Breakpoint hit not found or already resolved")");
  const IpcReply no_action = call("resolve_breakpoint", R"({"decision":{"hit_id":"nope"}})");
  EXPECT_EQ(no_action.body,
            R"("invalid args `decision` for command `resolve_breakpoint`: missing field `action`")");
}

TEST_F(TrafficCommandsTest, ConnectionsAreListedFilteredCountedAndMarkedClosed) {
  EXPECT_EQ(body("list_connections"), "[]");
  EXPECT_EQ(body("list_all_connections"), R"({"connections":[],"total":0})");
  EXPECT_EQ(body("get_active_connections_count"), "0");
  EXPECT_EQ(body("get_connection_stats"), R"({"total":0,"active":0,"completed":0,"by_protocol":{}})");

  // One connection that ends, one that stays open.
  {
    Socket done = connect_to(port_);
    send_all(done, get("/free"));
    ASSERT_TRUE(receive_response(done).ends_with("free"));
  }
  Socket open = connect_to(port_);
  send_all(open, get("/free"));
  ASSERT_TRUE(receive_response(open).ends_with("free"));

  json listed;
  ASSERT_TRUE(eventually([&] {
    listed = json::parse(body("list_connections"));
    return listed.size() == 2 && (listed[0]["state"] == "Completed") != (listed[1]["state"] == "Completed");
  })) << listed.dump();
  const json& active = listed[0]["state"] == "Active" ? listed[0] : listed[1];
  const std::string id = active.at("id").get<std::string>();
  EXPECT_TRUE(active.at("client_addr").get<std::string>().starts_with("127.0.0.1:")) << active.dump();
  EXPECT_EQ(body("get_active_connections_count"), "1");

  const json stats = json::parse(body("get_connection_stats"));
  EXPECT_EQ(stats.at("total"), 2);
  EXPECT_EQ(stats.at("active"), 1);
  EXPECT_EQ(stats.at("completed"), 1);

  struct Filtered {
    const char* filter;
    std::size_t shown;
    std::uint64_t total;
  };
  const Filtered filters[] = {
      {R"({"filter":{"state":"active"}})", 1, 1},
      {R"({"filter":{"state":"Active"}})", 0, 0},
      {R"({"filter":{"client_addr":"127.0.0.1"}})", 2, 2},
      {R"({"filter":{"client_addr":"10.0.0.1"}})", 0, 0},
      {R"({"filter":{"offset":1,"limit":5}})", 1, 2},
      {R"({"filter":{"limit":0}})", 0, 2},
      {R"({"filter":null})", 2, 2},
      {R"({"filter":{"client_addr":"%' OR 1=1 --"}})", 0, 0},
  };
  for (const auto& f : filters) {
    const json page = json::parse(body("list_all_connections", f.filter));
    EXPECT_EQ(page.at("connections").size(), f.shown) << f.filter;
    EXPECT_EQ(page.at("total"), f.total) << f.filter;
  }
  EXPECT_EQ(call("list_all_connections", R"({"filter":{"limit":-1}})").status, "400");

  EXPECT_EQ(body("get_connection", R"({"connectionId":"nope"})"), R"("Connection not found: nope")");
  EXPECT_EQ(json::parse(body("get_connection", R"({"connectionId":")" + id + "\"}")), active);

  // Closing marks the record and says so; the client's connection goes on.
  EXPECT_EQ(body("close_connection", R"({"connectionId":")" + id + "\"}"),
            R"("Only the connection record is marked closed; the client's connection stays open")");
  const json closed = json::parse(body("get_connection", R"({"connectionId":")" + id + "\"}"));
  EXPECT_EQ(closed.at("state"), "Completed");
  EXPECT_TRUE(closed.at("closed_at").is_number());
  EXPECT_TRUE(closed.at("close_reason").is_null());
  EXPECT_EQ(closed.at("close_reason_message"), "Closed by user via API");
  EXPECT_EQ(body("get_active_connections_count"), "0");
  send_all(open, get("/free"));
  EXPECT_TRUE(receive_response(open).ends_with("free"));
  // An id no record has changes nothing and is no failure.
  EXPECT_EQ(call("close_connection", R"({"connectionId":"nope"})").status, "200");
  EXPECT_EQ(json::parse(body("list_connections")).size(), 2u);
}

// Every place in the document where a strict HAR 1.2 reader would balk: a
// null, a missing cookies list, an entry time that is not its timings' sum.
void strict_har_problems(const json& v, const std::string& at, std::vector<std::string>& problems) {
  if (v.is_null()) problems.push_back(at + " is null");
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) strict_har_problems(child, at + "." + k, problems);
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) strict_har_problems(v[i], at + "[" + std::to_string(i) + "]", problems);
  }
}

TEST_F(TrafficCommandsTest, ExportsWriteHarAStrictReaderTakesAndPcapTsharkReadsAsHttp) {
  // Recorded sessions: some requests through the proxy, one with cookies.
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) {
    Socket client = connect_to(port_);
    const std::string cookie = i == 0 ? "Cookie: a=1; b=2\r\n" : "";
    send_all(client, "GET http://" + origin_host() + "/free?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: " +
                         origin_host() + "\r\n" + cookie + "\r\n");
    ASSERT_TRUE(receive_response(client).ends_with("free"));
  }
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", kRequests), kRequests);

  const fs::path out = root_ / "exports";
  fs::create_directories(out);
  const fs::path har = out / "all.har";
  EXPECT_EQ(body("export_logs", R"({"path":")" + har.string() + R"(","format":"Har"})"), "null");
  const json doc = json::parse(read_file(har));
  const json& entries = doc.at("log").at("entries");
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kRequests));
  std::vector<std::string> problems;
  strict_har_problems(doc, "", problems);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& e = entries[i];
    double sum = 0;
    for (const char* k : {"blocked", "dns", "connect", "send", "wait", "receive"}) {
      if (e.at("timings").contains(k) && e["timings"][k].get<double>() > 0) sum += e["timings"][k].get<double>();
    }
    if (e.at("time").get<double>() != sum) problems.push_back("entry " + std::to_string(i) + " time");
    for (const char* side : {"request", "response"}) {
      if (!e.at(side).contains("cookies") || !e[side]["cookies"].is_array()) {
        problems.push_back("entry " + std::to_string(i) + " " + side + " cookies");
      }
    }
    if (i > 0 && e.at("startedDateTime") < entries[i - 1].at("startedDateTime")) problems.push_back("order");
  }
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(entries[0].at("request").at("cookies"), json::parse(R"([{"name":"a","value":"1"},{"name":"b","value":"2"}])"));

  const fs::path pcap = out / "all.pcap";
  EXPECT_EQ(body("export_logs", R"({"path":")" + pcap.string() + R"(","format":"Pcap"})"), "null");
  const auto listed = vantrel::test::run_process(
      {"tshark", "-n", "-r", pcap.string(), "-Y", "http.request", "-T", "fields", "-e", "http.request.uri"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  std::set<std::string> uris;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) uris.insert(line);
  EXPECT_EQ(uris.size(), static_cast<std::size_t>(kRequests)) << listed.out;
  EXPECT_TRUE(uris.contains("/free?n=0") && uris.contains("/free?n=11")) << listed.out;

  const fs::path list = out / "all.json";
  EXPECT_EQ(body("export_logs", R"({"path":")" + list.string() + R"(","format":"Json"})"), "null");
  EXPECT_EQ(json::parse(read_file(list)).size(), static_cast<std::size_t>(kRequests));

  // Paths a save dialog never gives, a folder it may not write: clear errors, nothing written.
  fs::create_symlink(har, out / "link.har");
  const fs::path locked = root_ / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  struct Refused {
    std::string path;
    std::string text;
  };
  std::vector<Refused> refused = {
      {(out / ".." / "exports" / "up.har").string(), R"x("Failed to write HAR file: the path goes up a folder with \"..\"")x"},
      {(out / "link.har").string(), R"x("Failed to write HAR file: the path is a symbolic link")x"},
      {(out / "no" / "such.har").string(), R"x("Failed to write HAR file: No such file or directory (os error 2)")x"},
  };
  if (::geteuid() != 0) {
    refused.push_back({(locked / "x.har").string(), R"x("Failed to write HAR file: Permission denied (os error 13)")x"});
  }
  const std::string before = read_file(har);
  for (const auto& r : refused) {
    const IpcReply reply = call("export_logs", R"({"path":")" + r.path + R"(","format":"Har"})");
    EXPECT_EQ(reply.status, "400") << r.path;
    EXPECT_EQ(reply.body, r.text) << r.path;
  }
  const IpcReply nul = call("export_logs", R"({"path":")" + har.string() + R"(\u0000x","format":"Har"})");
  EXPECT_EQ(nul.body, R"("Failed to write HAR file: the path holds a NUL character")");
  EXPECT_EQ(call("export_logs", R"({"path":")" + har.string() + R"(","format":"har"})").status, "400");
  EXPECT_EQ(read_file(har), before);
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(locked));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"all.har", "all.json", "all.pcap", "link.har"}));
}

// A page subscribed to the session events over the WebSocket sees the
// completion of every exchange of a load run through the proxy, none lost.
TEST_F(TrafficCommandsTest, ASubscriberSeesEverySessionOfALoadRun) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  const auto interface_port = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), interface_port});
  ws.set_option(websocket::stream_base::decorator(
      [this](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + token_); }));
  ws.handshake("127.0.0.1:" + std::to_string(interface_port), "/ipc");
  ws.text(true);
  ws.write(boost::asio::buffer(std::string(
      R"({"id":1,"cmd":"subscribe_session_events","args":{"onEvent":"__CHANNEL__:7"}})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  ASSERT_EQ(beast::buffers_to_string(buffer.data()), R"({"id":1,"ok":null})");

  constexpr int kClients = 8;
  constexpr int kPerClient = 250;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      const Socket client = connect_to(port_);
      if (!client) return;
      for (int i = 0; i < kPerClient; ++i) {
        send_all(client, get("/free"));
        if (receive_response(client).starts_with("HTTP/1.1 200 ")) answered.fetch_add(1);
      }
    });
  }
  int completed = 0;
  std::set<std::string> sessions;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (completed < kClients * kPerClient && std::chrono::steady_clock::now() < deadline) {
    buffer.clear();
    // A read that waits 10 s for the next event ends the loop instead of hanging.
    bool read = false;
    boost::system::error_code ec;
    ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      read = true;
    });
    io.restart();
    io.run_for(10s);
    if (!read) {
      ws.next_layer().cancel();
      io.restart();
      io.run();
    }
    if (!read || ec) break;
    // Read as text, not parsed: the reader must keep up with the load.
    const std::string pushed = beast::buffers_to_string(buffer.data());
    ASSERT_TRUE(pushed.starts_with(R"({"channel":7,"message":{"type":")")) << pushed;
    if (pushed.find(R"("type":"SessionCompleted")") == std::string::npos) continue;
    ++completed;
    const std::string key = R"("session_id":")";
    const auto at = pushed.find(key);
    ASSERT_NE(at, std::string::npos) << pushed;
    sessions.insert(pushed.substr(at + key.size(), pushed.find('"', at + key.size()) - at - key.size()));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kPerClient);
  EXPECT_EQ(completed, kClients * kPerClient);
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kClients * kPerClient));
  EXPECT_EQ(program_->output().find("Event receiver lagged"), std::string::npos);
}

}  // namespace
