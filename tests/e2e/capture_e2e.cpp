// What `vantrel --headless` records of the traffic it carries: every exchange a
// row of its session database, every client connection a row with its close,
// under load and across a crash. The database is read by the sqlite3 program,
// a second connection beside the program's own (the database is in WAL mode,
// so it reads while vantrel writes).
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/async_test.hpp"
#include "support/origin_server.hpp"

namespace {

using namespace vantrel::e2e;
using vantrel::test::FixedResponse;
using vantrel::test::OriginServer;

// A client that keeps its connection to the proxy and sends one request after
// another on it, reading each response (Content-Length framed) before the next.
// Nothing here asserts, so it serves on any thread and against a proxy that dies.
class KeptClient {
 public:
  explicit KeptClient(std::uint16_t proxy_port) : socket_(connect_to(proxy_port)) {}
  explicit operator bool() const { return static_cast<bool>(socket_); }

  // Sends `request` and reads its response: the status code, or 0 when the
  // connection failed or the response was cut short.
  int exchange(std::string_view request) {
    if (!socket_ || !send_bytes(request)) return 0;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    head_end += 4;
    int status = 0;
    if (buffer_.size() < 12) return 0;
    std::from_chars(buffer_.data() + 9, buffer_.data() + 12, status);
    std::size_t length = 0;
    const std::string_view head(buffer_.data(), head_end);
    if (const auto at = head.find("Content-Length: "); at != std::string_view::npos) {
      std::from_chars(head.data() + at + 16, head.data() + head.size(), length);
    }
    while (buffer_.size() < head_end + length) {
      if (!fill()) return 0;
    }
    buffer_.erase(0, head_end + length);
    return status;
  }

 private:
  bool send_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool fill() {
    char piece[16384];
    const ssize_t n = ::recv(socket_.fd(), piece, sizeof piece, 0);
    if (n <= 0) return false;
    buffer_.append(piece, static_cast<std::size_t>(n));
    return true;
  }

  Socket socket_;
  std::string buffer_;
};

// vantrel's resident set in KiB, 0 when it cannot be read.
std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class CaptureTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    store_settings(true, listen_host());
    before_start();
    origin_.add_fixed("/small", FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
    origin_.add_fixed("/warm", FixedResponse{200, "OK", {}, "warm"});
    origin_.add_fixed("/created", FixedResponse{201, "Created", {}, "made"});
    origin_.add_echo("/echo");
    start_program("vantrel");
  }
  void TearDown() override {
    if (!program_) return;
    expect_clean_stop(*program_, port_);
    if (HasFailure()) ADD_FAILURE() << program_->report();
  }

  void start_program(const std::string& name) {
    name_ = name;
    program_.emplace(root_, home_, config_dir_, name, program_env());
    ASSERT_TRUE(program_->logged(started_line(port_))) << program_->output();
  }

  virtual std::string listen_host() const { return "127.0.0.1"; }
  virtual void before_start() {}
  virtual std::vector<std::string> program_env() const { return {}; }

  std::string origin_host() const { return "localhost:" + std::to_string(origin_.port()); }
  std::string url(const std::string& path) const { return "http://" + origin_host() + path; }
  std::string get(const std::string& path) const {
    return "GET " + url(path) + " HTTP/1.1\r\nHost: " + origin_host() + "\r\n\r\n";
  }

  // `connections` kept connections at once, connection i sending
  // `per_connection(i)` GETs of `path`; the number answered with 200.
  long long load(std::size_t connections, const std::function<long long(std::size_t)>& per_connection,
                 const std::string& path) const {
    const std::string request = get(path);
    std::atomic<long long> ok{0};
    std::vector<std::thread> clients;
    clients.reserve(connections);
    for (std::size_t i = 0; i < connections; ++i) {
      clients.emplace_back([&, i] {
        KeptClient client(port_);
        for (long long n = per_connection(i); n > 0; --n) {
          if (client.exchange(request) != 200) return;
          ok.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : clients) t.join();
    return ok.load();
  }

  // `clients` kept connections, each sending `per_client` GETs of
  // /small?<tag>=<client>-<n>; their last requests go together, once
  // `before_last` has run, and the first of those answers back sets a
  // SIGKILL off, so that many exchanges are still finishing when it comes.
  // The paths answered, before the kill or after.
  std::vector<std::string> answer_then_kill(std::size_t clients, int per_client, const std::string& tag,
                                            const std::function<void()>& before_last = {}) {
    std::vector<std::vector<std::string>> answered(clients);
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> killed{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        KeptClient client(port_);
        for (int n = 0; n < per_client; ++n) {
          const std::string path = "/small?" + tag + "=" + std::to_string(i) + "-" + std::to_string(n);
          if (n + 1 == per_client) {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
          }
          if (client.exchange(get(path)) != 200) break;
          answered[i].push_back(path);
          if (n + 1 == per_client && !killed.exchange(true)) program_->signal(SIGKILL);
        }
        if (answered[i].size() + 1 < static_cast<std::size_t>(per_client)) ready.fetch_add(1);
      });
    }
    while (ready.load() < clients) std::this_thread::yield();
    if (before_last) before_last();
    go.store(true);
    for (auto& t : threads) t.join();
    if (!killed.exchange(true)) program_->signal(SIGKILL);
    std::vector<std::string> all;
    for (auto& list : answered) {
      EXPECT_GE(list.size() + 1, static_cast<std::size_t>(per_client)) << "a client failed before the kill";
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }

  // The paths of `answered` that have no session row.
  std::vector<std::string> without_row(const std::vector<std::string>& answered) const {
    const std::string listed = query("SELECT url FROM sessions");
    std::set<std::string> stored;
    for (std::string_view rows = listed; !rows.empty();) {
      const auto end = rows.find('\n');
      stored.emplace(rows.substr(0, end));
      rows = end == std::string_view::npos ? std::string_view() : rows.substr(end + 1);
    }
    std::vector<std::string> lost;
    for (const auto& path : answered) {
      if (!stored.contains(url(path))) lost.push_back(path);
    }
    return lost;
  }

  // A warm-up of 40 GETs on each of 64 kept connections (enough for the
  // database's page caches and the allocator's arenas to reach their working
  // size), then 10,000 GETs over 64 new ones; every one a completed row of its
  // connection, all connections closed. `settled_kib`: vantrel's RSS once the
  // warm-up's rows were written.
  void record_the_load(std::uint64_t& settled_kib) const {
    constexpr long long kConnections = 64;
    constexpr long long kRequests = 10'000;
    constexpr long long kWarmUp = 40;
    const std::string closed = "SELECT count(*) FROM connections WHERE closed_at IS NOT NULL";

    ASSERT_EQ(load(kConnections, [](std::size_t) { return kWarmUp; }, "/warm"), kConnections * kWarmUp);
    ASSERT_EQ(await_count(closed, kConnections), kConnections);
    ASSERT_EQ(await_count("SELECT count(*) FROM sessions", kConnections * kWarmUp), kConnections * kWarmUp);
    settled_kib = resident_kib(program_->pid());
    ASSERT_GT(settled_kib, 0u);

    const auto share = [](std::size_t i) {
      return kRequests / kConnections + (static_cast<long long>(i) < kRequests % kConnections ? 1 : 0);
    };
    ASSERT_EQ(load(kConnections, share, "/small"), kRequests);

    const std::string small = "url = '" + url("/small") + "'";
    EXPECT_EQ(await_count("SELECT count(*) FROM sessions WHERE " + small, kRequests), kRequests);
    EXPECT_EQ(await_count(closed, 2 * kConnections), 2 * kConnections);
    EXPECT_EQ(number("SELECT count(*) FROM sessions"), kConnections * kWarmUp + kRequests);
    EXPECT_EQ(number("SELECT count(DISTINCT connection_id) FROM sessions WHERE " + small), kConnections);
    EXPECT_EQ(number("SELECT count(*) FROM connections"), 2 * kConnections);
    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE connection_id NOT IN (SELECT id FROM connections)"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE state <> 'completed' OR status_code <> 200"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM connections WHERE state <> 'completed'"), 0);
  }

  OriginServer origin_;
  std::optional<Program> program_;
  std::string name_;
};

TEST_F(CaptureTest, EachExchangeIsASessionRowAndEachClosedConnectionARow) {
  const std::uint64_t began = unix_seconds();
  {
    // Three exchanges on one kept connection.
    KeptClient client(port_);
    ASSERT_TRUE(client);
    EXPECT_EQ(client.exchange(get("/small")), 200);
    EXPECT_EQ(client.exchange(get("/created")), 201);
    EXPECT_EQ(client.exchange(get("/nowhere")), 404);
  }
  {
    // A body sent up, on a connection the client asks to close.
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    send_all(client, "POST " + url("/echo") + " HTTP/1.1\r\nHost: " + origin_host() +
                         "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    const std::string answer = receive(client, 100000);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }

  ASSERT_EQ(await_count("SELECT count(*) FROM connections WHERE closed_at IS NOT NULL", 2), 2)
      << query("SELECT * FROM connections");
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 4), 4) << query("SELECT id, url, state FROM sessions");
  const std::uint64_t ended = unix_seconds();

  // One row per request, in the order they were made on each connection.
  const std::string rows =
      query("SELECT method, url, status_code, state, protocol FROM sessions ORDER BY method DESC, url DESC");
  EXPECT_EQ(rows, "POST|" + url("/echo") + "|200|completed|HTTP\n" +      //
                      "GET|" + url("/small") + "|200|completed|HTTP\n" +  //
                      "GET|" + url("/nowhere") + "|404|completed|HTTP\n" +
                      "GET|" + url("/created") + "|201|completed|HTTP");

  // The kept connection holds its three sessions, the closed one its POST.
  EXPECT_EQ(query("SELECT count(*) FROM sessions GROUP BY connection_id ORDER BY count(*)"), "1\n3");
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE connection_id NOT IN (SELECT id FROM connections)"), 0);

  // Each connection row is closed, with its reason, and named by its client.
  EXPECT_EQ(query("SELECT state, close_reason_message, close_reason IS NOT NULL, substr(client_addr, 1, 10) "
                  "FROM connections"),
            "completed|Normal|1|127.0.0.1:\ncompleted|Normal|1|127.0.0.1:");
  EXPECT_EQ(number("SELECT count(*) FROM connections WHERE closed_at < created_at"), 0);

  // Every point in time in both tables is in whole seconds, as the columns' other writers keep them.
  const std::string seconds = std::to_string(began) + " AND " + std::to_string(ended + 1);
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE created_at BETWEEN " + seconds + " AND completed_at BETWEEN " +
                   seconds),
            4)
      << query("SELECT created_at, completed_at FROM sessions");
  EXPECT_EQ(number("SELECT count(*) FROM connections WHERE created_at BETWEEN " + seconds + " AND closed_at BETWEEN " +
                   seconds),
            2)
      << query("SELECT created_at, closed_at FROM connections");
}

// 64 clients at once, each on its own kept connection: every request is a
// row, and nothing is left half-written once the connections closed.
TEST_F(CaptureTest, TenThousandRequestsOverSixtyFourConnectionsAreAllRecorded) {
  std::uint64_t settled_kib = 0;
  ASSERT_NO_FATAL_FAILURE(record_the_load(settled_kib));
}

// What the load took is given back once its connections closed. Memory is
// compared with the level after a warm-up at the same concurrency, so what the
// allocator keeps for its threads is in both figures.
// The program hands freed pages back every few seconds, so the poll allows
// for one round of that.
TEST_F(CaptureTest, MemoryReturnsAfterTenThousandRequests) {
  std::uint64_t settled_kib = 0;
  ASSERT_NO_FATAL_FAILURE(record_the_load(settled_kib));
  std::uint64_t after_kib = 0;
  const bool back = eventually(
      [&] {
        after_kib = resident_kib(program_->pid());
        return after_kib * 10 <= settled_kib * 12;
      },
      10s);
  EXPECT_TRUE(back) << "RSS after the warm-up " << settled_kib << " KiB, after the run " << after_kib << " KiB";
}

// A crash in the middle of a load: what was committed before it stays, and the
// database is whole when the program comes back.
TEST_F(CaptureTest, ACrashUnderLoadKeepsEveryCommittedSession) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      const std::string request = get("/small");
      // Bounded: the crash below normally ends it much earlier.
      for (int round = 0; round < 100 && !stop.load(); ++round) {
        KeptClient client(port_);
        for (int n = 0; n < 100 && !stop.load(); ++n) {
          if (client.exchange(request) != 200) break;
        }
      }
    });
  }
  const auto join = [&] {
    stop = true;
    for (auto& t : clients) t.join();
  };

  long long before = 0;
  const bool loaded = eventually(
      [&] {
        before = number("SELECT count(*) FROM sessions");
        return before >= 1000;
      },
      30s);
  if (!loaded) join();
  ASSERT_TRUE(loaded) << before << " sessions stored";
  before = number("SELECT count(*) FROM sessions");
  program_->signal(SIGKILL);
  const auto code = program_->wait_exit(5s);
  join();
  ASSERT_EQ(code, std::optional<int>(128 + SIGKILL));

  start_program("vantrel-restarted");
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  const long long after = number("SELECT count(*) FROM sessions");
  EXPECT_GE(after, before);

  // And it goes on recording.
  {
    KeptClient client(port_);
    ASSERT_TRUE(client);
    EXPECT_EQ(client.exchange(get("/created")), 201);
  }
  EXPECT_EQ(await_count("SELECT count(*) FROM sessions WHERE url = '" + url("/created") + "'", 1), 1);
}

// Rows are written behind their exchanges, but not far behind: a kill loses
// at most the exchanges of its last moments. The writer takes what it
// commits in about 100 ms; every response a client had received 200 ms
// before the kill is a row after it. Under the sanitizers, whose slowdown
// stretches every step, the bound is a second: a queue that let the writer
// fall seconds behind still fails there.
TEST_F(CaptureTest, AKillLosesOnlyTheExchangesOfItsLastMoments) {
  using Clock = std::chrono::steady_clock;
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::chrono::milliseconds kLossWindow = 1s;
#else
  constexpr std::chrono::milliseconds kLossWindow = 200ms;
#endif
  struct Answered {
    std::string path;
    Clock::time_point at;
  };
  std::atomic<bool> stop{false};
  std::vector<std::vector<Answered>> answered(8);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    clients.emplace_back([&, i] {
      // Bounded: the kill below normally ends it much earlier.
      for (int round = 0; round < 100 && !stop.load(); ++round) {
        KeptClient client(port_);
        for (int n = 0; n < 100 && !stop.load(); ++n) {
          const std::string path = "/small?c=" + std::to_string(i) + "&r=" + std::to_string(round) + "&n=" +
                                   std::to_string(n);
          if (client.exchange(get(path)) != 200) break;
          answered[i].push_back(Answered{path, Clock::now()});
        }
      }
    });
  }
  const auto join = [&] {
    stop = true;
    for (auto& t : clients) t.join();
  };
  const bool loaded = eventually([&] { return number("SELECT count(*) FROM sessions") >= 1000; }, 30s);
  if (!loaded) join();
  ASSERT_TRUE(loaded);
  // A quick machine records the first thousand in less than the window
  // below: keep the load on long enough for exchanges to fall behind it.
  std::this_thread::sleep_for(1500ms);
  const Clock::time_point killed = Clock::now();
  program_->signal(SIGKILL);
  const auto code = program_->wait_exit(5s);
  join();
  ASSERT_EQ(code, std::optional<int>(128 + SIGKILL));

  start_program("vantrel-restarted");
  std::set<std::string> stored;
  const std::string listed = query("SELECT url FROM sessions");
  for (std::string_view rows = listed; !rows.empty();) {
    const auto end = rows.find('\n');
    stored.emplace(rows.substr(0, end));
    rows = end == std::string_view::npos ? std::string_view() : rows.substr(end + 1);
  }
  std::size_t due = 0;
  std::vector<std::string> lost;
  for (const auto& list : answered) {
    for (const auto& a : list) {
      if (a.at > killed - kLossWindow) continue;
      ++due;
      if (!stored.contains(url(a.path))) lost.push_back(a.path);
    }
  }
  EXPECT_GT(due, 0u);
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << due << " exchanges answered more than "
                            << kLossWindow.count() << " ms before the kill have no row, e.g. " << lost.front();
}

// The rows waiting for the writer are kept beside the database until they
// are written, and an exchange's row is there before its answer's last bytes
// leave: a kill right after the answers loses none of them, each
// connection's last included. The clients send their last requests together
// and the first last answer back sets the kill off, so that many of those
// exchanges are still finishing when it comes; every answer a client got
// counts, before the kill or after.
TEST_F(CaptureTest, AKillRightAfterTheLastAnswerLosesNoAnsweredExchange) {
  const std::vector<std::string> answered = answer_then_kill(48, 40, "c");
  ASSERT_EQ(program_->wait_exit(5s), std::optional<int>(128 + SIGKILL));

  ASSERT_NO_FATAL_FAILURE(start_program("vantrel-restarted"));
  const std::vector<std::string> lost = without_row(answered);
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << answered.size() << " answered exchanges have no row, e.g. "
                            << lost.front();
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE connection_id NOT IN (SELECT id FROM connections)"), 0);
}

// Another process holds the database's write lock: the rows of the exchanges
// answered meanwhile wait in the queue, and a kill right after the last
// answer loses none of them, the last included. A clean exit leaves no
// journal behind.
TEST_F(CaptureTest, AKillWhileAnotherProcessLocksTheDatabaseLosesNoSession) {
  const std::string command = "sqlite3 -batch '" + database().string() + "' > /dev/null";
  FILE* locker = ::popen(command.c_str(), "w");
  ASSERT_NE(locker, nullptr);
  std::fputs(".timeout 60000\nBEGIN EXCLUSIVE;\n", locker);
  std::fflush(locker);
  // The writer meets the lock: the rows wait for it.
  const std::vector<std::string> answered = answer_then_kill(16, 20, "locked", [&] {
    EXPECT_TRUE(program_->logged("The database refuses writes for now")) << program_->output();
  });
  ASSERT_EQ(program_->wait_exit(5s), std::optional<int>(128 + SIGKILL));
  ::pclose(locker);

  ASSERT_NO_FATAL_FAILURE(start_program("vantrel-restarted"));
  const std::vector<std::string> lost = without_row(answered);
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << answered.size() << " answered exchanges have no row, e.g. "
                            << lost.front();
  EXPECT_TRUE(program_->logged(" sessions and ")) << program_->output();
  EXPECT_TRUE(program_->output().find("Wrote 0 sessions") == std::string::npos);
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE connection_id NOT IN (SELECT id FROM connections)"), 0);

  expect_clean_stop(*program_, port_);
  program_.reset();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(database().parent_path())) {
    if (entry.path().filename().string().starts_with("vantrel.db.rows-")) left.push_back(entry.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// An upload the client gives up half-way was being captured to a body file;
// its session can never name that file, so it goes.
TEST_F(CaptureTest, AnAbortedUploadLeavesNoBodyFileThatNoSessionNames) {
  {
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    // More than one capture buffer, so a part of it has gone to the file.
    send_all(client, "POST " + url("/echo") + " HTTP/1.1\r\nHost: " + origin_host() +
                         "\r\nContent-Length: 4000000\r\n\r\n" + std::string(600'000, 'u'));
  }
  ASSERT_EQ(await_count("SELECT count(*) FROM connections WHERE closed_at IS NOT NULL", 1), 1);
  const fs::path cache = data_dir() / "body_cache";
  std::vector<std::string> unnamed;
  const bool clean = eventually(
      [&] {
        unnamed.clear();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(cache, ec)) {
          const std::string name = entry.path().filename().string();
          if (number("SELECT count(*) FROM sessions WHERE request_body_path = '" + name +
                     "' OR response_body_path = '" + name + "'") == 0) {
            unnamed.push_back(name);
          }
        }
        return unnamed.empty();
      },
      10s);
  EXPECT_TRUE(clean) << unnamed.size() << " body files no session names, e.g. " << unnamed.front();
}

// Listening on every address, the proxy is its own destination under many
// names: each such request is answered once, as a direct request to the
// proxy is (the status page), instead of being sent back into the proxy
// again and again.
class SelfRequestTest : public CaptureTest {
 protected:
  std::string listen_host() const override { return "0.0.0.0"; }
};

TEST_F(SelfRequestTest, ARequestToTheProxysOwnPortIsAnsweredOnceWithoutALoop) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
  const std::string own_port = ":" + std::to_string(port_);
  const std::vector<std::string> urls = {"http://127.0.0.2" + own_port + "/x", "http://LOCALHOST" + own_port + "/x"};
  for (const auto& target : urls) {
    const auto got = vantrel::test::run_process(
        {"curl", "-s", "--noproxy", "", "--max-time", "10", "-x", proxy, "-w", " %{http_code}", target});
    EXPECT_EQ(got.exit_code, 0) << target;
    EXPECT_EQ(got.out, "Vantrel is running 200") << target;
  }
  const long long n = static_cast<long long>(urls.size());
  EXPECT_EQ(await_count("SELECT count(*) FROM connections WHERE closed_at IS NOT NULL", n), n);
  EXPECT_EQ(number("SELECT count(*) FROM connections"), n);
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 0) << query("SELECT url, status_code, error_msg FROM sessions");

  EXPECT_LT(program_->open_descriptors(), 200u);
}

// The exit keeps the sessions the user kept and nothing else, and switches
// the desktop's proxy setting off when it points at this machine's port.
class ExitTest : public CaptureTest {
 protected:
  fs::path settings_file() const { return home_ / ".config" / "glib-2.0" / "settings" / "keyfile"; }
  void before_start() override {
    fs::create_directories(settings_file().parent_path());
    ASSERT_TRUE(write_file(settings_file(),
                           "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='localhost'\nport=" +
                               std::to_string(port_) + "\n"));
  }
  std::vector<std::string> program_env() const override { return {"GSETTINGS_BACKEND=keyfile"}; }

  void execute(const std::string& sql) const {
    const auto got = vantrel::test::run_process(
        {"sqlite3", "-batch", "-cmd", ".timeout 5000", database().string(), sql});
    ASSERT_EQ(got.exit_code, 0) << sql;
  }
};

TEST_F(ExitTest, DeletesUnkeptSessionsAndSwitchesOffTheSystemProxyPointingHere) {
  {
    KeptClient client(port_);
    ASSERT_TRUE(client);
    for (const char* path : {"/small", "/created", "/nowhere", "/warm"}) EXPECT_GT(client.exchange(get(path)), 0);
  }
  KeptClient open_one(port_);
  ASSERT_TRUE(open_one);
  EXPECT_EQ(open_one.exchange(get("/small")), 200);
  ASSERT_EQ(await_count("SELECT count(*) FROM sessions", 5), 5);
  ASSERT_EQ(await_count("SELECT count(*) FROM connections WHERE closed_at IS NOT NULL", 1), 1);
  execute("UPDATE sessions SET note = 'look' WHERE url = '" + url("/created") + "'");
  execute("UPDATE sessions SET is_pinned = 1 WHERE url = '" + url("/nowhere") + "'");
  execute("UPDATE sessions SET note = '' WHERE url = '" + url("/warm") + "'");

  program_->signal(SIGTERM);
  ASSERT_EQ(program_->wait_exit(10s), std::optional<int>(0)) << program_->output();
  const std::string out = program_->output();
  for (const char* line : {"✓ 退出前已关闭 Vantrel 设置的系统代理", "✓ 代理服务器已停止", "✓ 未保存记录已清理",
                           "✓ 已清理 1 条孤儿 connection", "清理完成"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  const std::string settings = read_file(settings_file());
  EXPECT_NE(settings.find("mode='none'"), std::string::npos) << settings;
  // The noted and the pinned session stay with their connection; the empty
  // note, the plain one and the open connection's one go, the last with its
  // connection, written at the exit and then found orphaned.
  EXPECT_EQ(query("SELECT url FROM sessions ORDER BY url"), url("/created") + "\n" + url("/nowhere"));
  EXPECT_EQ(number("SELECT count(*) FROM connections"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM connections WHERE id IN (SELECT connection_id FROM sessions)"), 1);
  program_.reset();
}

// A system proxy that points elsewhere is left as it is.
class ExitElsewhereTest : public ExitTest {
 protected:
  void before_start() override {
    fs::create_directories(settings_file().parent_path());
    ASSERT_TRUE(write_file(settings_file(),
                           "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='127.0.0.1'\nport=" +
                               std::to_string(port_ + 1) + "\n"));
  }
};

TEST_F(ExitElsewhereTest, LeavesASystemProxyOfAnotherPortAlone) {
  program_->signal(SIGTERM);
  ASSERT_EQ(program_->wait_exit(10s), std::optional<int>(0)) << program_->output();
  EXPECT_TRUE(program_->logged("系统代理未指向 Vantrel，跳过关闭", 0ms)) << program_->output();
  EXPECT_NE(read_file(settings_file()).find("mode='manual'"), std::string::npos);
  program_.reset();
}

}  // namespace
