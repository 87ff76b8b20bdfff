#include "storage/pcap.hpp"
#include "storage/session_export.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "support/bytes.hpp"
#include "support/fake_session_storage.hpp"
#include "support/log_capture.hpp"

namespace vantrel::storage {
namespace {

namespace fs = std::filesystem;
using platform::testing_support::TempDir;
using testing_support::bytes;
using testing_support::FakeSessionStorage;
using testing_support::ListThenDelete;
using testing_support::LogCapture;
using testing_support::SessionOp;
using testing_support::text;

constexpr const char* kTarget = "vantrel_storage::pcap";

core::SessionRecord session(std::string id, std::string url, std::uint64_t created_at_ms = 1'700'000'000'000) {
  core::SessionRecord r;
  r.id = std::move(id);
  r.connection_id = "conn-1";
  r.protocol = "https";
  r.method = "GET";
  r.url = std::move(url);
  r.status_code = 200;
  r.created_at = created_at_ms;
  return r;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at];
}

std::string payload_of(const PcapFrame& f) { return text(std::span(f.bytes).subspan(kPcapFrameHeaderLen)); }

// The frames of one session's connection: handshake (3), the request's
// segments, the response's segments, the close (3).
constexpr std::size_t kRequestFrame = 3;
constexpr std::size_t kResponseFrame = 4;
constexpr std::size_t kControlFrames = 6;
std::uint8_t tcp_flags(const PcapFrame& f) { return f.bytes[47]; }

// The frames' records as read back from a file: (ts_sec, ts_usec, frame).
struct Record {
  std::uint32_t ts_sec, ts_usec;
  std::vector<std::uint8_t> frame;
};
std::vector<Record> records_of(const std::vector<std::uint8_t>& file) {
  std::vector<Record> out;
  std::size_t at = 24;
  while (at + 16 <= file.size()) {
    const std::uint32_t incl = le32(file, at + 8);
    EXPECT_EQ(incl, le32(file, at + 12));
    EXPECT_LE(at + 16 + incl, file.size());
    out.push_back({le32(file, at), le32(file, at + 4),
                   std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at + 16),
                                             file.begin() + static_cast<std::ptrdiff_t>(at + 16 + incl))});
    at += 16 + incl;
  }
  EXPECT_EQ(at, file.size());
  return out;
}

TEST(PcapFile, GlobalHeaderAndOneSmallFrameByteForByte) {
  const std::vector<std::uint8_t> global = {0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  const auto header = write_pcap_global_header(kPcapMagic, 2, 4, 0, 0, kPcapSnapLen, kPcapLinkEthernet);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), global);

  const std::vector<std::uint8_t> payload(100, 'x');
  const auto frame = build_pcap_frame(kPcapLoopback, kPcapLoopback, 12345, 443, payload);
  ASSERT_EQ(frame.size(), 154u);
  const std::vector<std::uint8_t> head = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,  // Ethernet
      0x45, 0x00, 0x00, 0x8c, 0x00, 0x00, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00,              // IPv4, length 140
      0x7f, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01,                                      // addresses
      0x30, 0x39, 0x01, 0xbb, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,              // ports, seq 1, ack 0
      0x50, 0x18, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00};                                     // offset, PSH+ACK, window
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 54), head);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 54, frame.end()), payload);

  TempDir dir;
  const fs::path path = dir.path() / "one.pcap";
  ASSERT_TRUE(write_pcap_file(std::vector<PcapFrame>{{1'700'000'000'123'456, frame}}, path));
  const auto file = read_bytes(path);
  ASSERT_EQ(file.size(), 24u + 16u + 154u);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 24), global);
  const std::vector<std::uint8_t> record = {0x00, 0xf1, 0x53, 0x65,   // 1700000000
                                            0x40, 0xe2, 0x01, 0x00,   // 123456
                                            0x9a, 0x00, 0x00, 0x00,   // 154
                                            0x9a, 0x00, 0x00, 0x00};  // 154
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 24, file.begin() + 40), record);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 40, file.end()), frame);
}

TEST(PcapFile, NoFramesIsTheGlobalHeaderAloneAndReplacesAnOldFile) {
  TempDir dir;
  const fs::path path = dir.path() / "empty.pcap";
  std::ofstream(path) << std::string(1000, 'o');
  ASSERT_TRUE(write_pcap_file({}, path));
  EXPECT_EQ(read_bytes(path).size(), 24u);
}

TEST(PcapFile, EachFailingStepHasItsMessage) {
  TempDir dir;
  auto r = write_pcap_file({}, dir.path() / "missing" / "x.pcap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create file: No such file or directory (os error 2)");
  if (fs::exists("/dev/full")) {
    r = write_pcap_file({}, "/dev/full");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to write file header: No space left on device (os error 28)");
  }
}

TEST(PcapFile, NewFileIsPrivate) {
  TempDir dir;
  const fs::path path = dir.path() / "new.pcap";
  ASSERT_TRUE(write_pcap_file({}, path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PcapPayload, RequestLineHostLineAndBody) {
  FakeSessionStorage storage;
  const struct {
    utils::HeaderMap headers;
    const char* expected;
  } cases[] = {
      {{}, "GET /a/b?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {{{"host", "other"}}, "GET /a/b?q=1 HTTP/1.1\r\nhost: other\r\n\r\n"},
      {{{"Host", "other"}}, "GET /a/b?q=1 HTTP/1.1\r\nHost: other\r\n\r\n"},
      // A Host in any letter case is the request's own: no second one is added.
      {{{"HOST", "other"}, {"Accept", "*/*"}}, "GET /a/b?q=1 HTTP/1.1\r\nHOST: other\r\nAccept: */*\r\n\r\n"},
      {{{"hOsT", "other"}}, "GET /a/b?q=1 HTTP/1.1\r\nhOsT: other\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = session("s", "https://h/a/b?q=1#frag");
    r.request_headers = c.headers;
    PcapWriter w;
    ASSERT_TRUE(w.add_session(r, storage));
    w.finish();
    ASSERT_EQ(w.frames().size(), kControlFrames + 2);
    EXPECT_EQ(payload_of(w.frames()[kRequestFrame]), c.expected);
    EXPECT_EQ(be16(w.frames()[kRequestFrame].bytes, 34), kPcapFirstClientPort);
    EXPECT_EQ(be16(w.frames()[kRequestFrame].bytes, 36), 80);
    EXPECT_EQ(be16(w.frames()[kResponseFrame].bytes, 34), 80);
    EXPECT_EQ(be16(w.frames()[kResponseFrame].bytes, 36), kPcapFirstClientPort);
  }

  auto r = session("s", "http://h/up");
  r.method = "POST";
  r.request_headers = {{"Content-Length", "3"}};
  r.request_body = core::body_storage::Memory{bytes("abc")};
  r.status_code = 201;
  r.response_headers = {{"Content-Type", "text/plain"}};
  r.response_body = core::body_storage::Memory{bytes("made")};
  EXPECT_EQ(text(build_request_payload(r, "/up", "h", storage)),
            "POST /up HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\nabc");
  EXPECT_EQ(text(build_response_payload(r, storage)), "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\n\r\nmade");
}

// The payloads carry a map's fields as they arrived, a repeat its own line.
TEST(PcapPayload, RepeatedFieldsAreLinesOfTheirOwn) {
  FakeSessionStorage storage;
  auto r = session("s", "http://h/p");
  r.request_headers.emplace_back("Host", "h");
  r.request_headers.emplace_back("X-Dup", "one");
  r.request_headers.emplace_back("x-dup", "two");
  ASSERT_TRUE(r.request_headers.fold("X-Dup", "three", ", "));
  r.response_headers = r.request_headers;
  EXPECT_EQ(text(build_request_payload(r, "/p", "h", storage)),
            "GET /p HTTP/1.1\r\nHost: h\r\nX-Dup: one\r\nx-dup: two\r\nX-Dup: three\r\n\r\n");
  EXPECT_EQ(text(build_response_payload(r, storage)),
            "HTTP/1.1 200 OK\r\nHost: h\r\nX-Dup: one\r\nx-dup: two\r\nX-Dup: three\r\n\r\n");
}

TEST(PcapPayload, ReasonPhrasesOfTheShortTable) {
  FakeSessionStorage storage;
  const struct {
    std::uint16_t status;
    const char* line;
  } cases[] = {{200, "HTTP/1.1 200 OK\r\n"},       {304, "HTTP/1.1 304 Not Modified\r\n"},
               {404, "HTTP/1.1 404 Not Found\r\n"}, {503, "HTTP/1.1 503 Service Unavailable\r\n"},
               {402, "HTTP/1.1 402 Unknown\r\n"},   {418, "HTTP/1.1 418 Unknown\r\n"},
               {0, "HTTP/1.1 0 Unknown\r\n"}};
  for (const auto& c : cases) {
    auto r = session("s", "http://h/");
    r.status_code = c.status;
    EXPECT_EQ(text(build_response_payload(r, storage)), std::string(c.line) + "\r\n");
  }
}

TEST(PcapPayload, BodyFileIsReadThroughTheStoreAndAMissingOneIsEmpty) {
  TempDir dir;
  const fs::path body = dir.path() / "resp.body";
  std::ofstream(body, std::ios::binary) << "from the file";
  FakeSessionStorage storage;
  auto r = session("s", "http://h/");
  r.response_body = core::body_storage::File{body};
  ASSERT_TRUE(storage.store_session(r));
  EXPECT_EQ(text(build_response_payload(r, storage)), "HTTP/1.1 200 OK\r\n\r\nfrom the file");
  fs::remove(body);
  EXPECT_EQ(text(build_response_payload(r, storage)), "HTTP/1.1 200 OK\r\n\r\n");
}

// The frames carry plain HTTP, so every exchange goes to port 80, where
// packet analysers read HTTP, whatever its URL's scheme and port.
TEST(PcapWriter, ServerPortHostAndUrlsThatDoNotParse) {
  FakeSessionStorage storage;
  const struct {
    const char* url;
    std::uint16_t port;
    const char* request;
  } cases[] = {
      {"http://h:8080/x", 80, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"https://h:443/", 80, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"https://h:8443/", 80, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"http://h/", 80, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"wss://h/chat", 80, "GET /chat HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"http://[::1]:9000/v6", 80, "GET /v6 HTTP/1.1\r\nHost: [::1]\r\n\r\n"},
      {"http://EXAMPLE.com/", 80, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"mailto:someone@example.com", 80, "GET someone@example.com HTTP/1.1\r\nHost: unknown\r\n\r\n"},
  };
  for (const auto& c : cases) {
    PcapWriter w;
    ASSERT_TRUE(w.add_session(session("s", c.url), storage)) << c.url;
    w.finish();
    ASSERT_EQ(w.frames().size(), kControlFrames + 2) << c.url;
    EXPECT_EQ(be16(w.frames()[kRequestFrame].bytes, 36), c.port) << c.url;
    EXPECT_EQ(be16(w.frames()[kResponseFrame].bytes, 34), c.port) << c.url;
    EXPECT_EQ(payload_of(w.frames()[kRequestFrame]), c.request) << c.url;
  }

  PcapWriter w;
  auto bad = w.add_session(session("s", "not a url"), storage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "relative URL without a base");
  bad = w.add_session(session("s", "http://h:99999/"), storage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid port number");
  w.finish();
  EXPECT_TRUE(w.frames().empty());
  EXPECT_EQ(w.session_count(), 0u);
}

TEST(PcapWriter, FramesCarryTheSessionsOwnTimes) {
  FakeSessionStorage storage;
  auto r = session("s", "http://h/", 1'700'000'000'250);
  r.timing.total_ms = 1'800;
  PcapWriter w;
  ASSERT_TRUE(w.add_session(r, storage));
  w.finish();
  ASSERT_EQ(w.frames().size(), kControlFrames + 2);
  for (std::size_t i = 0; i < w.frames().size(); ++i) {
    EXPECT_EQ(w.frames()[i].timestamp_us, i < kResponseFrame ? 1'700'000'000'250'000u : 1'700'000'002'050'000u) << i;
  }

  TempDir dir;
  ASSERT_TRUE(write_pcap_file(w.frames(), dir.path() / "t.pcap"));
  const auto recs = records_of(read_bytes(dir.path() / "t.pcap"));
  ASSERT_EQ(recs.size(), kControlFrames + 2);
  EXPECT_EQ(recs[kRequestFrame].ts_sec, 1'700'000'000u);
  EXPECT_EQ(recs[kRequestFrame].ts_usec, 250'000u);
  EXPECT_EQ(recs[kResponseFrame].ts_sec, 1'700'000'002u);
  EXPECT_EQ(recs[kResponseFrame].ts_usec, 50'000u);
}

TEST(PcapWriter, LongPayloadsAreSplitIntoValidSegments) {
  FakeSessionStorage storage;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const struct {
    std::size_t payload;  // response payload length
    std::size_t frames;
  } cases[] = {
      {kMaxSegmentPayload, 1},
      {kMaxSegmentPayload + 1, 2},
      {200 * 1024 + head.size(), 4},
      {3 * kMaxSegmentPayload, 3},
  };
  for (const auto& c : cases) {
    auto r = session("s", "http://h/");
    std::vector<std::uint8_t> body(c.payload - head.size());
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>('a' + i % 26);
    r.response_body = core::body_storage::Memory{body};
    PcapWriter w;
    ASSERT_TRUE(w.add_session(r, storage));
    w.finish();
    ASSERT_EQ(w.frames().size(), kControlFrames + 1 + c.frames) << c.payload;
    EXPECT_EQ(be32(w.frames()[kRequestFrame].bytes, 38), 1u);  // the request, alone in its direction
    std::string joined;
    for (std::size_t i = kResponseFrame; i < kResponseFrame + c.frames; ++i) {
      const auto& f = w.frames()[i].bytes;
      EXPECT_LE(f.size(), 65535u);
      EXPECT_EQ(be16(f, 16), f.size() - 14) << "IPv4 total length of segment " << i;
      EXPECT_EQ(be32(f, 38), 1 + joined.size()) << "sequence number of segment " << i;
      EXPECT_EQ(be16(f, 34), 80);
      EXPECT_EQ(w.frames()[i].timestamp_us, w.frames()[kResponseFrame].timestamp_us);
      joined += payload_of(w.frames()[i]);
    }
    EXPECT_EQ(joined, head + text(body));
  }
}

TEST(ExportSessionsToPcap, SkipsWhatCannotBeFetchedOrParsedWithOneWarningEach) {
  LogCapture logs;
  ListThenDelete storage;
  storage.doomed = "gone";
  ASSERT_TRUE(storage.store_session(session("old", "http://h/old", 1000)));
  ASSERT_TRUE(storage.store_session(session("gone", "http://h/gone", 2000)));
  ASSERT_TRUE(storage.store_session(session("bad-url", "::nonsense", 3000)));
  ASSERT_TRUE(storage.store_session(session("mid", "http://h/mid", 4000)));
  ASSERT_TRUE(storage.store_session(session("new", "http://h/new", 5000)));
  // Fetched newest first: the fetch of "new" fails.
  storage.fail_next(SessionOp::GetSession, utils::ProxyError::database_error("Failed to find session: busy"));

  auto writer = export_sessions_to_pcap(storage);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_EQ(writer->session_count(), 2u);
  ASSERT_EQ(writer->frames().size(), 2 * (kControlFrames + 2));
  // Oldest first, whatever the listing's order.
  EXPECT_TRUE(payload_of(writer->frames()[kRequestFrame]).starts_with("GET /old HTTP/1.1\r\n"));
  EXPECT_TRUE(payload_of(writer->frames()[kResponseFrame]).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(payload_of(writer->frames()[kControlFrames + 2 + kRequestFrame]).starts_with("GET /mid HTTP/1.1\r\n"));
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{
                "Exporting 5 sessions to PCAP",
                "Failed to get session new: Database error: Failed to find session: busy",
                "Session gone not found",
                "Failed to add session bad-url to PCAP: relative URL without a base",
            }));
}

TEST(ExportSessionsToPcap, ListingFailureStopsEverything) {
  LogCapture logs;
  FakeSessionStorage storage;
  ASSERT_TRUE(storage.store_session(session("a", "http://h/")));
  storage.fail_next(SessionOp::ListSessions, utils::ProxyError::database_error("Failed to count sessions: locked"));
  auto writer = export_sessions_to_pcap(storage);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), "Failed to list sessions: Database error: Failed to count sessions: locked");
  EXPECT_EQ(storage.calls(SessionOp::GetSession), 0u);
  EXPECT_TRUE(logs.messages(kTarget).empty());
}

// Runs tshark on `file`; its standard output, or nothing when it cannot run.
std::optional<std::string> tshark(const fs::path& dir, const fs::path& file, std::vector<std::string> args) {
  std::vector<std::string> all = {"tshark", "-n", "-r", file.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path out = dir / "tshark.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/usr/bin/tshark", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text(read_bytes(out));
}

TEST(ExportSessionsToPcap, TsharkReadsEveryFrameAsValid) {
  if (::access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  FakeSessionStorage storage;
  auto get = session("get", "https://api.example.com/items?page=2", 1000);
  get.request_headers = {{"Host", "api.example.com"}, {"Accept", "application/json"}};
  get.response_headers = {{"Content-Type", "application/json"}, {"Content-Length", "2"}};
  get.response_body = core::body_storage::Memory{bytes("[]")};
  auto post = session("post", "http://upload.example:8080/up", 2000);
  post.method = "POST";
  post.request_headers = {{"Content-Length", "5"}};
  post.request_body = core::body_storage::Memory{bytes("hello")};
  post.status_code = 204;
  auto big = session("big", "http://files.example/large.bin", 3000);
  std::vector<std::uint8_t> body(200 * 1024);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  big.response_headers = {{"Content-Type", "application/octet-stream"},
                          {"Content-Length", std::to_string(body.size())}};
  big.response_body = core::body_storage::Memory{body};
  for (const auto* r : {&get, &post, &big}) ASSERT_TRUE(storage.store_session(*r));

  auto writer = export_sessions_to_pcap(storage);
  ASSERT_TRUE(writer) << writer.error();
  // big: 1 request + 4 response segments; post and get: 2 each; 6 for each
  // connection's handshake and close.
  ASSERT_EQ(writer->frames().size(), 3 * kControlFrames + 9);
  TempDir dir;
  const fs::path file = dir.path() / "export.pcap";
  ASSERT_TRUE(write_pcap_file(writer->frames(), file));

  auto fields = tshark(dir.path(), file,
                       {"-T", "fields", "-E", "separator=/t", "-e", "frame.number", "-e", "frame.len", "-e", "ip.len",
                        "-e", "_ws.malformed", "-e", "_ws.expert.severity", "-e", "tcp.reassembled.length"});
  ASSERT_TRUE(fields) << "tshark failed to read the file";
  // Expert severities: chat 0x200000, note 0x400000, warn 0x600000, error 0x800000.
  constexpr unsigned long kError = 0x800000;
  std::istringstream lines(*fields);
  std::string line;
  std::size_t frames = 0;
  std::vector<std::string> reassembled;
  while (std::getline(lines, line)) {
    ++frames;
    std::vector<std::string> cols;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) cols.push_back(cell);
    cols.resize(6);
    EXPECT_EQ(std::stoul(cols[1]), std::stoul(cols[2]) + 14) << line;  // the IPv4 length fits the frame
    EXPECT_EQ(cols[3], "") << "malformed frame: " << line;
    std::istringstream severities(cols[4]);
    for (std::string sev; std::getline(severities, sev, ',');) {
      EXPECT_LT(std::stoul(sev), kError) << "expert error in frame: " << line;
    }
    if (!cols[5].empty()) reassembled.push_back(cols[5]);
  }
  EXPECT_EQ(frames, 3 * kControlFrames + 9);
  // The 200 KB response is reassembled whole from its four segments.
  const std::size_t head = std::string_view("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                            "Content-Length: 204800\r\n\r\n").size();
  EXPECT_EQ(reassembled, std::vector<std::string>{std::to_string(head + body.size())});
}

TEST(PcapWriter, EveryExchangeIsAConnectionOfItsOwnAndTimesRunForward) {
  FakeSessionStorage storage;
  // The first exchange outlasts the two after it.
  auto slow = session("slow", "http://h/slow", 1'000);
  slow.timing.total_ms = 5'000;
  auto quick = session("quick", "http://h/quick", 2'000);
  quick.timing.total_ms = 100;
  auto last = session("last", "https://other:8443/last", 3'000);
  PcapWriter w;
  for (const auto* r : {&slow, &quick, &last}) ASSERT_TRUE(w.add_session(*r, storage));
  w.finish();
  ASSERT_EQ(w.frames().size(), 3 * (kControlFrames + 2));

  std::uint64_t previous = 0;
  std::map<std::uint16_t, std::vector<const PcapFrame*>> by_client;
  for (const auto& f : w.frames()) {
    EXPECT_GE(f.timestamp_us, previous);
    previous = f.timestamp_us;
    const std::uint16_t src = be16(f.bytes, 34);
    by_client[src == 80 ? be16(f.bytes, 36) : src].push_back(&f);
  }
  ASSERT_EQ(by_client.size(), 3u);
  for (const auto& [port, frames] : by_client) {
    ASSERT_EQ(frames.size(), kControlFrames + 2) << port;
    EXPECT_EQ(tcp_flags(*frames[0]), kTcpSyn);
    EXPECT_EQ(tcp_flags(*frames[1]), kTcpSyn | kTcpAck);
    EXPECT_EQ(tcp_flags(*frames[2]), kTcpAck);
    const PcapFrame& request = *frames[kRequestFrame];
    const PcapFrame& response = *frames[kResponseFrame];
    const std::uint32_t request_len = static_cast<std::uint32_t>(request.bytes.size() - kPcapFrameHeaderLen);
    const std::uint32_t response_len = static_cast<std::uint32_t>(response.bytes.size() - kPcapFrameHeaderLen);
    // Each direction counts from its own start, and each side acknowledges what it got.
    EXPECT_EQ(be32(request.bytes, 38), 1u);
    EXPECT_EQ(be32(request.bytes, 42), 1u);
    EXPECT_EQ(be32(response.bytes, 38), 1u);
    EXPECT_EQ(be32(response.bytes, 42), 1 + request_len);
    EXPECT_EQ(tcp_flags(*frames[5]), kTcpFin | kTcpAck);
    EXPECT_EQ(be32(frames[5]->bytes, 38), 1 + response_len);
    EXPECT_EQ(tcp_flags(*frames[6]), kTcpFin | kTcpAck);
    EXPECT_EQ(be32(frames[6]->bytes, 38), 1 + request_len);
    EXPECT_EQ(be32(frames[7]->bytes, 42), 2 + request_len);
  }
  // The slow exchange's response comes after the others' requests, at its own time.
  EXPECT_TRUE(payload_of(w.frames().back()).empty());
  EXPECT_EQ(w.frames().back().timestamp_us, 6'000'000u);
}

TEST(ExportSessionsToPcap, TsharkListsEveryRequestAndResponseAsHttp) {
  if (::access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  FakeSessionStorage storage;
  constexpr int kSessions = 40;
  for (int i = 0; i < kSessions; ++i) {
    // Ports an analyser would not read as HTTP, HTTPS, overlapping times.
    const std::string url = i % 3 == 0   ? "https://secure.example/s/" + std::to_string(i)
                            : i % 3 == 1 ? "http://127.0.0.1:" + std::to_string(40000 + i) + "/p/" + std::to_string(i)
                                         : "http://plain.example/q/" + std::to_string(i);
    auto r = session("s" + std::to_string(i), url, 1'700'000'000'000 + static_cast<std::uint64_t>(i) * 10);
    r.timing.total_ms = static_cast<std::uint64_t>((kSessions - i) * 7);
    r.response_headers = {{"Content-Length", "2"}};
    r.response_body = core::body_storage::Memory{bytes("ok")};
    ASSERT_TRUE(storage.store_session(r));
  }
  TempDir dir;
  const fs::path file = dir.path() / "export.pcap";
  auto outcome = export_logs_impl(storage, file.string(), core::ExportFormat::Pcap);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exported, static_cast<std::uint64_t>(kSessions));

  auto requests = tshark(dir.path(), file, {"-Y", "http.request", "-T", "fields", "-e", "http.request.uri"});
  ASSERT_TRUE(requests) << "tshark failed to read the file";
  std::set<std::string> uris;
  std::istringstream lines(*requests);
  for (std::string line; std::getline(lines, line);) uris.insert(line);
  EXPECT_EQ(uris.size(), static_cast<std::size_t>(kSessions)) << *requests;
  EXPECT_TRUE(uris.contains("/s/0") && uris.contains("/p/1") && uris.contains("/q/2")) << *requests;

  auto responses = tshark(dir.path(), file, {"-Y", "http.response.code == 200", "-T", "fields", "-e", "tcp.stream"});
  ASSERT_TRUE(responses);
  std::set<std::string> streams;
  std::istringstream response_lines(*responses);
  for (std::string line; std::getline(response_lines, line);) streams.insert(line);
  EXPECT_EQ(streams.size(), static_cast<std::size_t>(kSessions)) << *responses;

  // No retransmission, lost segment or out-of-order time anywhere.
  auto analysis = tshark(dir.path(), file, {"-Y", "tcp.analysis.flags || frame.time_delta < 0"});
  ASSERT_TRUE(analysis);
  EXPECT_EQ(*analysis, "");
}

}  // namespace
}  // namespace vantrel::storage
