// Runs the built `vantrel --headless` as a process with a temporary home and a
// stored configuration, and talks to it over loopback the way a client does.
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>

#include "harness.hpp"
#include "support/origin_server.hpp"
#include "utils/json/parse.hpp"

namespace {

using namespace vantrel::e2e;

using HeadlessTest = HeadlessFixture;

TEST_F(HeadlessTest, ServesTheStatusPageTunnelsAndStopsOnSigterm) {
  store_settings(true);
  vantrel::test::LoopbackServer echo_server(echo);
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.output();
  // The set-up's last line can trail the start's on a loaded machine.
  ASSERT_TRUE(program.logged("Setup: end, time duration: ")) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("Config store initialized successfully"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ Session event broadcaster ready"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ Certificate manager ready"), std::string::npos) << out;
  EXPECT_NE(out.find("Vantrel is ready to start (core init took "), std::string::npos) << out;
  EXPECT_NE(out.find("配置中 enabled=true，自动启动代理..."), std::string::npos) << out;
  // The set-up's lines in their order, the end line after the proxy started.
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "Setup: begin", "Setup: main window checked", "Starting Vantrel application setup",
        "App data directory: Ok(\"" + data_dir().string() + "\")", "App log directory: Ok(\"",
        "Setup: initializing core services (blocking)", started_line(port_), "Setup: end, time duration: "}) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
  }
  const std::string lock = read_file(lock_path());
  EXPECT_NE(lock.find("\"pid\": " + std::to_string(program.pid())), std::string::npos) << lock;
  EXPECT_NE(lock.find("\"port\": " + std::to_string(port_)), std::string::npos) << lock;

  {
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    send_all(client, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n");
    EXPECT_EQ(receive(client, 1000),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "Content-Length: 18\r\n\r\nVantrel is running");
  }
  {
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    const std::string target = "127.0.0.1:" + std::to_string(echo_server.port());
    send_all(client, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(receive(client, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    for (const std::string& message : {std::string("ping"), std::string(100'000, 'x')}) {
      send_all(client, message);
      EXPECT_EQ(receive(client, message.size()), message);
    }
  }

  expect_clean_stop(program, port_);
}

TEST_F(HeadlessTest, BusyPortMovesToTheNextAndStoresIt) {
  store_settings(true);
  const Socket taken = listen_on(port_);
  ASSERT_TRUE(taken);
  const auto next = static_cast<std::uint16_t>(port_ + 1);
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(next))) << program.output();
  EXPECT_TRUE(accepts(next));
  EXPECT_EQ(stored_port(), next);
  EXPECT_NE(read_file(lock_path()).find("\"port\": " + std::to_string(next)), std::string::npos);
  expect_clean_stop(program, next);
}

TEST_F(HeadlessTest, DescriptorsReturnAfterManyConnections) {
  store_settings(true);
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.output();
  // Settles the descriptors opened at the first connection (lazy pools).
  {
    const Socket first = connect_to(port_);
    ASSERT_TRUE(first);
  }
  ASSERT_TRUE(eventually([&] { return program.open_descriptors() > 0; }));
  const std::size_t before = program.open_descriptors();
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<Socket> clients;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(connect_to(port_));
      ASSERT_TRUE(clients.back()) << "connection " << batch * 100 + i;
    }
  }
  EXPECT_TRUE(eventually([&] { return program.open_descriptors() <= before + 4; }))
      << program.open_descriptors() << " descriptors open, " << before << " before";
  expect_clean_stop(program, port_);
}

TEST_F(HeadlessTest, DisabledInTheSettingsDoesNotListen) {
  store_settings(false);
  Program program = start();
  ASSERT_TRUE(program.logged("Vantrel is ready to start (core init took ")) << program.output();
  EXPECT_FALSE(accepts(port_));
  EXPECT_EQ(program.output().find("自动启动代理"), std::string::npos);
  // The log says why nothing listens and how to change it.
  EXPECT_TRUE(program.logged("Proxy not started: the stored settings have it off. To start it at launch, set "
                             "\"proxy_enabled\": true in \"proxyConfig\" of " + document_path().string()))
      << program.output();
  EXPECT_FALSE(fs::exists(lock_path()));
  expect_clean_stop(program, port_, false, SIGINT);
}

// Under a low descriptor limit, idle clients on both ports cannot run the
// program out of descriptors nor lock others out: past their caps the
// listeners close the oldest connections that have sent nothing yet and serve
// the newcomers; once the idle clients go, both ports serve as before.
TEST_F(HeadlessTest, IdleClientsOnBothPortsNeverRunTheProgramOutOfDescriptors) {
  store_settings(true);
  vantrel::test::OriginServer origin;
  origin.add_fixed("/small", vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
  // The test itself holds every client socket.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 2048u);
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  Program program = start();
  // Soft and hard: the program's own raise at start cannot lift it.
  const rlimit low{700, 700};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  ASSERT_TRUE(program.logged(started_line(port_))) << program.output();
  const fs::path interface_file = data_dir() / "interface.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(interface_file); }));
  const auto info = vantrel::utils::json::parse(read_file(interface_file));
  ASSERT_TRUE(info);
  const std::string url = (*info)["url"].get<std::string>();
  const std::string token = (*info)["token"].get<std::string>();
  const auto interface_port = static_cast<std::uint16_t>((*info)["port"].get<int>());

  std::vector<Socket> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(connect_to(port_));
  for (int i = 0; i < 400; ++i) idle.push_back(connect_to(interface_port));
  // At the caps the oldest silent connections make room for newcomers, so
  // both ports serve while the idle clients are still there.
  const auto fetch = [&] {
    return vantrel::test::run_process({"curl", "-sS", "--noproxy", "", "-x", "http://127.0.0.1:" + std::to_string(port_),
                                       "--max-time", "20",
                                       "http://localhost:" + std::to_string(origin.port()) + "/small"});
  };
  EXPECT_EQ(fetch().out, "hello") << program.report();
  const auto answered = [&] {
    const auto got = vantrel::test::run_process({"curl", "-sS", "--noproxy", "*", "--max-time", "5", "-X", "POST",
                                                 "--data-binary", "{}", "-H", "Authorization: Bearer " + token,
                                                 url + "ipc/get_proxy_running"});
    return got.exit_code == 0 && got.out == "true";
  };
  EXPECT_TRUE(eventually(answered, 30s)) << program.report();
  EXPECT_FALSE(program.wait_exit(0ms)) << program.report();

  idle.clear();
  EXPECT_EQ(fetch().out, "hello");
  expect_clean_stop(program, port_);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

// A start lifts its soft limit of open files to the hard one: the usual soft
// 1,024 would run out long before the machine does.
TEST_F(HeadlessTest, AStartRaisesItsSoftDescriptorLimitToTheHardOne) {
  store_settings(true);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 700u);
  rlimit low = own;
  low.rlim_cur = 700;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Program program = start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  rlimit running{};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &running), 0);
  EXPECT_EQ(running.rlim_cur, own.rlim_max);
  EXPECT_EQ(running.rlim_max, own.rlim_max);
  expect_clean_stop(program, port_);
}

// A document that says on but does not read is not taken for one that says
// off: the start ends, naming the file and why it does not read.
TEST_F(HeadlessTest, ASettingsDocumentThatDoesNotReadEndsTheStartAndSaysWhy) {
  store_settings(true);
  const std::string text = read_file(document_path());
  std::ofstream(document_path(), std::ios::trunc) << text << "x";
  Program program = start();
  EXPECT_EQ(program.wait_exit(kDeadline), std::optional<int>(1)) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("✗ Failed to initialize ProxyManager: "), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to parse config file " + document_path().string() + ": "), std::string::npos) << out;
  EXPECT_EQ(out.find("Proxy not started: the stored settings have it off"), std::string::npos) << out;
  EXPECT_FALSE(accepts(port_));
  // Nothing was written over the user's file.
  EXPECT_EQ(read_file(document_path()), text + "x");
}

// A second copy uses the running instance's listener and, when it ends,
// leaves that instance running, with its sessions and its interface file.
TEST_F(HeadlessTest, SecondCopyAttachesAndLeavesTheFirstRunning) {
  store_settings(true);
  vantrel::test::OriginServer origin;
  origin.add_fixed("/small", vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
  Program first = start("first");
  ASSERT_TRUE(first.logged(started_line(port_))) << first.output();
  const fs::path interface_file = data_dir() / "interface.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(interface_file); }));
  const std::string first_file = read_file(interface_file);
  const auto fetched = vantrel::test::run_process({"curl", "-sS", "--noproxy", "", "-x",
                                                   "http://127.0.0.1:" + std::to_string(port_), "--max-time", "20",
                                                   "http://localhost:" + std::to_string(origin.port()) + "/small"});
  ASSERT_EQ(fetched.out, "hello");
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 1), 1);

  Program second = start("second");
  ASSERT_TRUE(second.logged(started_line(port_))) << second.output();
  EXPECT_NE(read_file(lock_path()).find("\"pid\": " + std::to_string(first.pid())), std::string::npos);
  // Its own interface file beside the first one's, which it leaves alone.
  const fs::path second_file = data_dir() / ("interface-" + std::to_string(second.pid()) + ".json");
  ASSERT_TRUE(second.logged("Interface: ")) << second.output();
  EXPECT_NE(second.output().find("(token in " + second_file.string() + ")"), std::string::npos) << second.output();
  EXPECT_TRUE(fs::exists(second_file));
  EXPECT_EQ(read_file(interface_file), first_file);
  // The first holds the interface's port: the second says where it went instead.
  {
    const auto first_info = vantrel::utils::json::parse(first_file);
    const auto second_info = vantrel::utils::json::parse(read_file(second_file));
    ASSERT_TRUE(first_info && second_info);
    const auto first_port = (*first_info)["port"].get<int>();
    const auto second_port = (*second_info)["port"].get<int>();
    EXPECT_NE(second_port, first_port);
    EXPECT_NE(second.output().find("Interface port " + std::to_string(first_port) +
                                   " is taken; this run's interface is on port " + std::to_string(second_port)),
              std::string::npos)
        << second.output();
    EXPECT_EQ((*second_info)["token"], (*first_info)["token"]) << "one token, kept beside them";
  }

  second.signal(SIGINT);
  EXPECT_EQ(second.wait_exit(5s), std::optional<int>(0)) << second.output();
  EXPECT_EQ(count(second.output(), "✓ 代理服务器已停止"), 0) << second.output();
  EXPECT_EQ(count(second.output(), "✓ 未保存记录已清理"), 0) << second.output();
  EXPECT_NE(second.output().find("Another instance (pid " + std::to_string(first.pid()) +
                                 ") runs the proxy: its sessions are left to it"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 1) << "the first's capture is kept";
  EXPECT_EQ(read_file(interface_file), first_file);
  EXPECT_FALSE(fs::exists(second_file));
  // The first can still be called.
  const auto info = vantrel::utils::json::parse(first_file);
  ASSERT_TRUE(info);
  EXPECT_EQ(ipc_call((*info)["url"].get<std::string>(), (*info)["token"].get<std::string>(), "get_proxy_running").body,
            "true");
  {
    // Still serving (asked the way the probe asks, so its log stays clean).
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    send_all(client, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
    EXPECT_TRUE(receive_response(client).ends_with("Vantrel is running"));
  }
  EXPECT_NE(read_file(lock_path()).find("\"pid\": " + std::to_string(first.pid())), std::string::npos);
  expect_clean_stop(first, port_);
  // The second copy's look at the port was a visit of the status page, not
  // a client that failed to say anything.
  const std::string out = first.output();
  EXPECT_GE(count(out, "检测到请求代理自身，返回状态页"), 1) << first.report();
  EXPECT_EQ(count(out, "Protocol detection failed"), 0) << first.report();
  EXPECT_EQ(count(out, "[CONN-ERR]"), 0) << first.report();
}

// A copy whose proxy does not listen (stopped by the command, or never
// started) still shows and keeps its capture: a second copy that takes the
// listener over and ends deletes nothing of it. The last copy to end does.
TEST_F(HeadlessTest, ACopyThatTookTheListenerOverLeavesTheOtherCopysCapture) {
  vantrel::test::OriginServer origin;
  origin.add_fixed("/small", vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
  const auto fetch = [&](int requests) {
    const auto fetched = vantrel::test::run_process(
        {"curl", "-sS", "--noproxy", "", "-x", "http://127.0.0.1:" + std::to_string(port_), "--max-time", "20",
         "http://localhost:" + std::to_string(origin.port()) + "/small?[1-" + std::to_string(requests) + "]"});
    std::string all;
    for (int i = 0; i < requests; ++i) all += "hello";
    ASSERT_EQ(fetched.out, all);
  };
  for (const bool first_listened : {true, false}) {
    SCOPED_TRACE(first_listened ? "the first copy's proxy stopped by the command" : "the first copy never listened");
    fs::remove_all(data_dir());
    store_settings(first_listened);
    Program first = start("first");
    const fs::path first_file = data_dir() / "interface.json";
    ASSERT_TRUE(first.logged("Interface: ")) << first.report();
    if (first_listened) {
      ASSERT_TRUE(first.logged(started_line(port_))) << first.report();
      fetch(3);
      ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 3), 3);
      const auto info = vantrel::utils::json::parse(read_file(first_file));
      ASSERT_TRUE(info);
      EXPECT_EQ(ipc_call((*info)["url"].get<std::string>(), (*info)["token"].get<std::string>(), "stop_proxy").status,
                "200");
      ASSERT_TRUE(eventually([&] { return !accepts(port_); })) << first.report();
    } else {
      ASSERT_TRUE(first.logged("Proxy not started")) << first.report();
    }
    // The stored switch follows the first copy's (off); the second is to listen.
    store_settings(true);

    Program second = start("second");
    ASSERT_TRUE(second.logged("Acquired instance lock: PID=" + std::to_string(second.pid()))) << second.report();
    ASSERT_TRUE(second.logged(started_line(port_))) << second.report();
    fetch(2);
    const long long recorded = first_listened ? 5 : 2;
    ASSERT_EQ(await_count("SELECT count(*) FROM sessions", recorded), recorded);
    expect_clean_stop(second, port_);
    EXPECT_NE(second.output().find("Another instance (pid " + std::to_string(first.pid()) +
                                   ") is running: its sessions are left to it"),
              std::string::npos)
        << second.report();
    EXPECT_EQ(count(second.output(), "✓ 未保存记录已清理"), 0) << second.report();
    EXPECT_EQ(number("SELECT count(*) FROM sessions"), recorded) << "the first copy's capture is kept";

    // The last copy cleans up as usual.
    expect_clean_stop(first, port_, false);
    EXPECT_EQ(count(first.output(), "✓ 未保存记录已清理"), 1) << first.report();
    EXPECT_EQ(number("SELECT count(*) FROM sessions"), 0);
  }
}

// A first start writes the default bypass list: local destinations are
// tunnelled untouched, so a CONNECT to a closed local port is answered at
// once (the tunnel reports nothing more than the close). Folders and files
// that others could open are made private at the next start, with one line.
TEST_F(HeadlessTest, TheFirstStartBypassesLocalDestinations) {
  {
    Program first = start("first");
    ASSERT_TRUE(first.logged("Vantrel is ready to start (core init took ")) << first.report();
    expect_clean_stop(first, port_, false);
  }
  vantrel::core::ConfigStore store(document_path(), {});
  auto document = store.load_document();
  EXPECT_EQ(document.bypass_rules, vantrel::rules::BypassRuleStore::default_store());
  document.proxy_config.proxy_host = "127.0.0.1";
  document.proxy_config.proxy_port = port_;
  document.proxy_config.proxy_enabled = true;
  ASSERT_TRUE(store.save_document(document));
  fs::permissions(data_dir(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(document_path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);

  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  EXPECT_EQ(count(program.output(), "Others could open these data folders and files; they are private now: "), 1)
      << program.report();
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(document_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::uint16_t closed = free_port_pair();
  // Written in two pieces, as a client writing in small pieces does.
  for (const bool in_pieces : {false, true}) {
    SCOPED_TRACE(in_pieces ? "in pieces" : "at once");
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    const int on = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string target = "localhost:" + std::to_string(closed);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    const auto sent = Clock::now();
    if (in_pieces) {
      send_all(client, request.substr(0, 4));
      send_all(client, request.substr(4));
    } else {
      send_all(client, request);
    }
    EXPECT_EQ(receive(client, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_LT(Clock::now() - sent, 2s);
    EXPECT_EQ(receive(client, 1), "");  // the destination refused: the tunnel closes
  }
  expect_clean_stop(program, port_);
}

// The sessions a clean exit deletes give their space back: the exit deletes
// them and cuts the log, and the next start, once it serves, shrinks the
// database file to what the kept records need.
TEST_F(HeadlessTest, ACleanExitGivesTheSpaceOfTheDeletedSessionsBack) {
  store_settings(true);
  vantrel::test::OriginServer origin;
  origin.add_fixed("/big", vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}},
                                                       std::string(50'000, 'x')});
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.output();
  constexpr int kRequests = 200;
  const auto fetched = vantrel::test::run_process(
      {"curl", "-sS", "--noproxy", "", "-x", "http://127.0.0.1:" + std::to_string(port_), "--max-time", "60",
       "-w", "%{http_code}\n", "http://localhost:" + std::to_string(origin.port()) + "/big?[1-" +
                                     std::to_string(kRequests) + "]"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.out;
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", kRequests), kRequests);
  const long long recorded = number("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  ASSERT_GT(recorded, 10'000'000);
  expect_clean_stop(program, port_);
  // Nothing new is taken while the deletion runs: the listener went first.
  const std::string out = program.output();
  EXPECT_LT(out.find("✓ 代理服务器已停止"), out.find("✓ 未保存记录已清理")) << out;
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 0);
  const fs::path wal = database().string() + "-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal);
  // The exit does not wait for the file to be rewritten.
  EXPECT_EQ(out.find("Database compacted: "), std::string::npos) << out;

  Program next = start("next");
  ASSERT_TRUE(next.logged(started_line(port_))) << next.output();
  EXPECT_TRUE(next.logged("Database compacted: ", 10s)) << next.output();
  EXPECT_LT(static_cast<long long>(fs::file_size(database())), recorded / 10);
  // What was recorded since, and the rewrite itself, leave nothing behind.
  expect_clean_stop(next, port_);
  EXPECT_EQ(next.output().find("Failed to give the database's free space back"), std::string::npos)
      << next.output();
}

// The body files an exit had no time for go once the next start serves: the
// start does not wait for the file system to remove them.
TEST_F(HeadlessTest, TheBodyFilesAnExitLeftGoAfterTheNextStart) {
  store_settings(true);
  const fs::path bodies = data_dir() / "body_cache";
  fs::create_directories(bodies);
  std::ofstream(bodies / "left-by-the-exit.body") << "x";
  std::ofstream(bodies / "unremoved-bodies.list") << "left-by-the-exit.body\n";
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  EXPECT_TRUE(eventually([&] { return !fs::exists(bodies / "left-by-the-exit.body"); }, 10s)) << program.report();
  EXPECT_TRUE(eventually([&] { return !fs::exists(bodies / "unremoved-bodies.list"); }, 10s)) << program.report();
  EXPECT_TRUE(program.logged("Removed 1 body files no session names")) << program.report();
}

// From the moment the exit begins, the clients still connected get no further
// answer: a keep-alive client's next request is not served (the origin never
// sees it) and an idle one is closed, before the deletion runs. The deletion
// still removes exactly the unkept sessions and their body files: the kept
// ones, and the file of a kept one, stay.
TEST_F(HeadlessTest, TheExitAnswersNoFurtherRequestOfAnOpenClientAndDeletesExactlyTheUnkept) {
  store_settings(true);
  vantrel::test::OriginServer origin;
  origin.add_fixed("/small", vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
  origin.add_fixed("/big", vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}},
                                                       std::string(70'000, 'x')});
  Program program = start();
  ASSERT_TRUE(program.logged(started_line(port_))) << program.report();
  const std::string base = "http://localhost:" + std::to_string(origin.port());
  const auto fetched = vantrel::test::run_process({"curl", "-sS", "--noproxy", "", "-x",
                                                   "http://127.0.0.1:" + std::to_string(port_), "--max-time", "20",
                                                   "-o", "/dev/null", "-w", "%{http_code}\n", base + "/big?[1-4]",
                                                   "-w", "%{http_code}\n", base + "/small?[1-4]"});
  ASSERT_EQ(count(fetched.out, "200\n"), 8) << fetched.out;
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 8), 8);
  const fs::path bodies = data_dir() / "body_cache";
  const auto body_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bodies)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(body_files().size(), 4u);
  // Kept: a large one (its file stays) and a small one, marked the ways a user marks them.
  const std::string kept_file =
      query("SELECT response_body_path FROM sessions WHERE url LIKE '%/big?1' AND response_body_type = 'file'");
  ASSERT_FALSE(kept_file.empty());
  for (const char* mark : {"UPDATE sessions SET note = 'keep' WHERE url LIKE '%/big?1'",
                           "UPDATE sessions SET is_important = 1 WHERE url LIKE '%/small?1'"}) {
    ASSERT_EQ(vantrel::test::run_process({"sqlite3", "-batch", "-cmd", ".timeout 5000", database().string(), mark})
                  .exit_code,
              0);
  }

  // A keep-alive client with an answered request behind it, and an idle one.
  const std::string request = "GET " + base + "/small?again HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(origin.port()) + "\r\n\r\n";
  const Socket busy = connect_to(port_);
  const Socket idle = connect_to(port_);
  ASSERT_TRUE(busy && idle);
  send_all(busy, request);
  ASSERT_NE(receive_response(busy).find("hello"), std::string::npos);
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 9), 9);
  const std::size_t served = origin.request_heads().size();

  program.signal(SIGTERM);
  ASSERT_TRUE(program.logged("执行退出前清理操作...")) << program.report();
  send_all(busy, request);
  EXPECT_EQ(receive(busy, 1), "") << "an answer after the exit had begun";
  EXPECT_EQ(receive(idle, 1), "");
  EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0)) << program.report();
  EXPECT_EQ(origin.request_heads().size(), served) << "the origin was asked again";
  EXPECT_EQ(program.output().find("client connections had not ended"), std::string::npos) << program.report();
  EXPECT_EQ(query("SELECT url FROM sessions ORDER BY url"), base + "/big?1\n" + base + "/small?1");
  EXPECT_EQ(body_files(), std::vector<std::string>{fs::path(kept_file).filename().string()});
}

// A run that ends without closing its connections (killed) leaves their
// records active; the next start closes them, saying why.
TEST_F(HeadlessTest, AStartClosesTheConnectionRecordsAKilledRunLeftOpen) {
  store_settings(true);
  vantrel::test::OriginServer origin;
  origin.add_fixed("/small", vantrel::test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
  {
    Program killed = start("killed");
    ASSERT_TRUE(killed.logged(started_line(port_))) << killed.output();
    // One exchange on a kept-alive connection, which then stays open.
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    const std::string target = "localhost:" + std::to_string(origin.port());
    send_all(client, "GET http://" + target + "/small HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    ASSERT_NE(receive_response(client).find("hello"), std::string::npos);
    ASSERT_EQ(await_count("SELECT count(*) FROM connections WHERE state = 'active'", 1), 1);
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.wait_exit(kDeadline));
  }
  Program next = start("next");
  ASSERT_TRUE(next.logged(started_line(port_))) << next.output();
  EXPECT_TRUE(next.logged("Closed 1 connection records that a previous run left open")) << next.output();
  EXPECT_EQ(await_count("SELECT count(*) FROM connections WHERE state = 'active'", 0), 0);
  EXPECT_EQ(query("SELECT state, closed_at IS NOT NULL, close_reason_message FROM connections"),
            "completed|1|Error: the program ended before the connection closed");
  expect_clean_stop(next, port_);
}

// The core's assembly can hang in a blocking call (a database behind a link
// into a missing folder is retried for 30 s): SIGTERM still ends the program
// at once.
TEST_F(HeadlessTest, SignalsEndAStartThatCannotFinish) {
  store_settings(true);
  const fs::path db = data_dir() / "db" / "vantrel.db";
  fs::create_directories(db.parent_path());
  fs::create_symlink(data_dir() / "gone" / "vantrel.db", db);
  Program program = start();
  ASSERT_TRUE(program.logged("Initializing config store at: ")) << program.report();
  expect_clean_stop(program, port_, false);
  EXPECT_EQ(count(program.output(), "Vantrel is ready to start"), 0) << program.report();
}

// A lock file that is no record, or one left by a process that is gone, does
// not keep the proxy from starting.
TEST_F(HeadlessTest, UnusableLockFileDoesNotPreventTheStart) {
  const std::string stale = "{\n  \"pid\": 2147483647,\n  \"port\": 1,\n  \"timestamp\": 1,\n  \"process_type\": \"gui\"\n}";
  for (const std::string& content : {std::string("garbage \x01 not json"), stale}) {
    SCOPED_TRACE(content);
    store_settings(true);
    std::ofstream(lock_path(), std::ios::trunc) << content;
    Program program = start();
    ASSERT_TRUE(program.logged(started_line(port_))) << program.output();
    EXPECT_TRUE(accepts(port_));
    expect_clean_stop(program, port_);
  }
}

// Without its core the program has nothing to serve: it says why, and that
// the log has the rest, and ends at once. A folder or a file that is no
// SQLite database in the database's place ends the start under the default
// 30 s limit, with one line that names it and none per attempt.
TEST_F(HeadlessTest, FailedAssemblyEndsTheProgramAndSaysWhy) {
  const fs::path db = data_dir() / "db" / "vantrel.db";
  struct Case {
    const char* name;
    bool directory;
    std::string expected;
  };
  const Case cases[] = {
      {"directory", true,
       "✗ Failed to initialize ProxyManager: Failed to initialize database pool: Database error: " + db.string() +
           " is a folder, not an SQLite database file"},
      {"not a database", false,
       "✗ Failed to initialize ProxyManager: Failed to initialize database pool: Database error: " + db.string() +
           " is not an SQLite database (file is not a database)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_settings(true);
    std::error_code ec;
    fs::remove_all(db, ec);
    if (c.directory) {
      fs::create_directories(db);
    } else {
      fs::create_directories(db.parent_path());
      std::ofstream(db, std::ios::trunc) << std::string(8192, 'x');
    }
    const auto started = std::chrono::steady_clock::now();
    Program program = start();
    EXPECT_EQ(program.wait_exit(kDeadline), std::optional<int>(1)) << program.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::string out = program.output();
    EXPECT_EQ(count(out, c.expected), 1) << out;
    EXPECT_EQ(count(out, "ERROR vantrel_lib: Please check the logs for more details"), 1) << out;
    // The program does not go on, so it does not say it would.
    EXPECT_EQ(out.find("The application will start"), std::string::npos) << out;
    EXPECT_EQ(count(out, "ERROR vantrel_storage"), 0) << out;
    EXPECT_EQ(out.find("Vantrel is ready to start"), std::string::npos);
    EXPECT_FALSE(accepts(port_));
  }
}

}  // namespace
