// Streaming body relays: framings, piece sizes, what stays buffered, errors,
// pacing and capture, and agreement with the whole-response reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "protocols/engines/http1/body_reader.hpp"
#include "protocols/engines/http1/body_relay.hpp"
#include "support/bytes.hpp"
#include "support/program_files.hpp"
#include "support/scripted_peer.hpp"
#include "support/stream_reading.hpp"
#include "support/throttle_doubles.hpp"
#include "utils/runtime.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using utils::ProxyError;
namespace fs = std::filesystem;

// A destination that keeps every piece written to it, or fails every write.
class RecordingSink final : public utils::EngineStream {
 public:
  explicit RecordingSink(executor_type ex, std::optional<ProxyError> fail = std::nullopt)
      : ex_(std::move(ex)), fail_(std::move(fail)) {}
  void close() noexcept override {}
  executor_type get_executor() override { return ex_; }

  std::string bytes;
  std::vector<std::size_t> pieces;

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t>) override { co_return 0; }
  utils::Awaitable<utils::Result<void>> do_write_all(std::span<const std::uint8_t> data) override {
    if (fail_) co_return utils::fail(*fail_);
    bytes.append(data.begin(), data.end());
    pieces.push_back(data.size());
    co_return utils::Result<void>{};
  }
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override { co_return utils::Result<void>{}; }

 private:
  executor_type ex_;
  std::optional<ProxyError> fail_;
};

std::string chunked(const std::vector<std::string>& chunks, std::string_view trailers = "") {
  std::string wire;
  for (const auto& c : chunks) wire += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  return wire + "0\r\n" + std::string(trailers) + "\r\n";
}

struct Relayed {
  utils::Result<std::uint64_t> count;
  std::string out;
  std::vector<std::size_t> pieces;
  std::string after;  // what follows the body: the buffer's rest, then the source's unread bytes
  std::size_t reads = 0;
};

// The buffer's bytes and then whatever the source still holds.
boost::asio::awaitable<std::string> rest_of(ScriptedStream& source, const ReadBuffer& buffer) {
  std::string rest(buffer.view());
  auto unread = co_await test::read_to_end(source);
  if (unread) rest += *unread;
  co_return rest;
}

class BodyRelayTest : public ::testing::Test {
 protected:
  Relayed relay(BodyFraming framing, std::string buffered, std::vector<std::string> source,
                std::optional<ProxyError> end = std::nullopt, BodyCaptureFile* capture = nullptr,
                BodyCaptureState* record = nullptr, std::optional<TokenBucket>* limiter = nullptr) {
    ScriptedStream src(runtime.io_context(), std::move(source), std::move(end));
    RecordingSink sink(runtime.executor());
    ReadBuffer buffer(buffered);
    std::optional<TokenBucket> none;
    auto task = [](BodyFraming f, ScriptedStream& s, RecordingSink& d, ReadBuffer& b, std::optional<TokenBucket>& l,
                   BodyCaptureFile* file, BodyCaptureState* state) -> boost::asio::awaitable<utils::Result<std::uint64_t>> {
      auto count = co_await relay_body_with_preview(f, s, d, b, l, file, state);
      // As the relay's callers do after the body; they ignore its error.
      if (file != nullptr) (void)co_await file->flush();
      co_return count;
    };
    auto count = utils::block_on(runtime, task(framing, src, sink, buffer, limiter ? *limiter : none, capture, record));
    const std::size_t reads = src.reads();
    std::string after = count ? utils::block_on(runtime, rest_of(src, buffer)) : std::string();
    return {std::move(count), sink.bytes, sink.pieces, std::move(after), reads};
  }

  utils::Runtime runtime{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
};

TEST_F(BodyRelayTest, EachFramingRelaysExactlyItsBody) {
  struct Case {
    std::string name;
    BodyFraming framing;
    std::string buffered;
    std::vector<std::string> source;
    std::string out;
    std::uint64_t count;
    std::string leftover;  // the bytes after the body, buffered or still unread
    bool no_reads = false;
  };
  const std::string ext_chunk = "1A;name=value\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"length, all buffered, next request behind", BodyFraming::fixed(5), "helloGET / HTTP/1.1", {"more"}, "hello", 5,
       "GET / HTTP/1.1more", true},
      {"length, part buffered", BodyFraming::fixed(5), "he", {"l", "lo"}, "hello", 5, ""},
      {"length 0 takes nothing", BodyFraming::fixed(0), "NEXT", {"more"}, "", 0, "NEXTmore", true},
      {"no body", BodyFraming::none(), "NEXT", {"more"}, "", 0, "NEXTmore", true},
      {"until close", BodyFraming::until_close(), "abc", {"def", "ghi"}, "abcdefghi", 9, ""},
      {"one chunk counts its data only", BodyFraming::chunked(), "", {"5\r\nhello\r\n0\r\n\r\n"},
       "5\r\nhello\r\n0\r\n\r\n", 5, ""},
      {"last chunk alone", BodyFraming::chunked(), "0\r\n\r\nNEXT", {"more"}, "0\r\n\r\n", 0, "NEXTmore", true},
      {"extension passes unchanged", BodyFraming::chunked(), "", {ext_chunk}, ext_chunk, 26, ""},
      {"trailers pass, next message stays", BodyFraming::chunked(), "",
       {"3\r\nabc\r\n0\r\nX-T: 1\r\n\r\nNEXT"}, "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 3, "NEXT"},
      {"dripped chunks", BodyFraming::chunked(), "", drip(chunked({"ab", "cde"}) + "N"), chunked({"ab", "cde"}), 5,
       "N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = relay(c.framing, c.buffered, c.source);
    ASSERT_TRUE(got.count) << got.count.error();
    EXPECT_EQ(*got.count, c.count);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.after, c.leftover);
    if (c.no_reads) {
      EXPECT_EQ(got.reads, 0u);
    }
  }
}

TEST_F(BodyRelayTest, PiecesNeverExceedTheLimit) {
  const std::string big(300'000, 'b');
  const std::string wire = chunked({std::string(70'000, 'c'), "d"});
  FakeClock clock;
  const struct {
    const char* name;
    BodyFraming framing;
    std::string all;
    bool paced;
    // Unpaced plain bodies grow their pieces while reads fill them.
    std::size_t largest;
  } cases[] = {
      {"length", BodyFraming::fixed(big.size()), big, false, kUnpacedPieceSize},
      {"until close", BodyFraming::until_close(), big, false, kUnpacedPieceSize},
      {"paced length", BodyFraming::fixed(big.size()), big, true, kRelayPieceSize},
      {"chunked", BodyFraming::chunked(), wire, false, kRelayPieceSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TokenBucket> limiter;
    if (c.paced) limiter = TokenBucket::with_capacity(1000, 1'000'000, clock);
    // A buffered start larger than one piece, then a source that hands out more than a piece per read.
    auto got = relay(c.framing, c.all.substr(0, 20'000), {c.all.substr(20'000)}, std::nullopt, nullptr, nullptr,
                     &limiter);
    ASSERT_TRUE(got.count) << got.count.error();
    EXPECT_EQ(got.out, c.all);
    ASSERT_FALSE(got.pieces.empty());
    EXPECT_EQ(*std::max_element(got.pieces.begin(), got.pieces.end()), c.largest);
  }
  // A body of small reads keeps small pieces.
  std::vector<std::string> trickle(40, std::string(1000, 't'));
  auto got = relay(BodyFraming::fixed(40'000), "", trickle);
  ASSERT_TRUE(got.count) << got.count.error();
  EXPECT_EQ(*std::max_element(got.pieces.begin(), got.pieces.end()), 1000u);
}

// Real streams with back-pressure on both sides: a slow small-buffered peer
// at each end, the next message behind the body.
TEST_F(BodyRelayTest, ThroughDuplexStreams) {
  std::string decoded;
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) {
    chunks.push_back(std::string(1 + i * 997, static_cast<char>('a' + i % 26)));
    decoded += chunks.back();
  }
  const std::string wire = chunked(chunks);
  auto [client, source] = utils::make_duplex(runtime.executor(), 3000);
  auto [destination, server] = utils::make_duplex(runtime.executor(), 5000);
  std::shared_ptr<utils::EngineStream> writer = std::move(client);
  boost::asio::co_spawn(runtime.executor(), write_pieces(writer, {wire, "NEXT"}, true), boost::asio::detached);
  auto received = boost::asio::co_spawn(runtime.executor(), test::read_to_end(*server), boost::asio::use_future);
  auto task = [](utils::EngineStream& src, utils::EngineStream& dst,
                 ReadBuffer& b) -> boost::asio::awaitable<utils::Result<std::uint64_t>> {
    std::optional<TokenBucket> none;
    auto count = co_await relay_body_with_preview(BodyFraming::chunked(), src, dst, b, none, nullptr, nullptr);
    (void)co_await dst.shutdown_write();
    co_return count;
  };
  ReadBuffer buffer;
  auto count = utils::block_on(runtime, task(*source, *destination, buffer));
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, decoded.size());
  auto got = received.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, wire);
  auto rest = [](utils::EngineStream& s, ReadBuffer& b) -> boost::asio::awaitable<std::string> {
    std::string all(b.view());
    auto unread = co_await test::read_to_end(s);
    if (unread) all += *unread;
    co_return all;
  };
  EXPECT_EQ(utils::block_on(runtime, rest(*source, buffer)), "NEXT");
}

TEST_F(BodyRelayTest, FailuresNameTheStep) {
  const auto reset = ProxyError::io("Connection reset by peer (os error 104)");
  struct Case {
    std::string name;
    BodyFraming framing;
    std::vector<std::string> source;
    std::optional<ProxyError> end;
    ProxyError error;
    std::string passed_on;
  };
  const Case cases[] = {
      {"ends inside a length body", BodyFraming::fixed(10), {"abc"}, std::nullopt,
       ProxyError::connection_failed("Connection closed before body complete"), "abc"},
      {"read error inside a length body", BodyFraming::fixed(10), {"abc"}, reset,
       ProxyError::connection_failed("Failed to read body: " + reset.text()), "abc"},
      {"read error before the close", BodyFraming::until_close(), {"abc"}, reset,
       ProxyError::connection_failed("Failed to read body: " + reset.text()), "abc"},
      {"ends inside chunk data", BodyFraming::chunked(), {"5\r\nab"}, std::nullopt,
       ProxyError::connection_failed("Connection closed during chunked body"), "5\r\nab"},
      {"read error inside chunk data", BodyFraming::chunked(), {"5\r\nab"}, reset,
       ProxyError::connection_failed("Failed to read chunk data: " + reset.text()), "5\r\nab"},
      {"ends inside a size line", BodyFraming::chunked(), {"5"}, std::nullopt,
       ProxyError::invalid_http_response("Connection closed before chunked body complete"), "5"},
      {"garbage size", BodyFraming::chunked(), {"zz\r\n"}, std::nullopt,
       ProxyError::invalid_http_response("Invalid chunk size 'zz': invalid digit found in string"), ""},
      {"empty size", BodyFraming::chunked(), {"\r\n"}, std::nullopt,
       ProxyError::invalid_http_response("Invalid chunk size '': cannot parse integer from empty string"), ""},
      {"negative size", BodyFraming::chunked(), {"-1\r\n"}, std::nullopt,
       ProxyError::invalid_http_response("Invalid chunk size '-1': invalid digit found in string"), ""},
      {"size beyond 64 bits", BodyFraming::chunked(), {"10000000000000000\r\n"}, std::nullopt,
       ProxyError::invalid_http_response(
           "Invalid chunk size '10000000000000000': number too large to fit in target type"),
       ""},
      {"size line without an end", BodyFraming::chunked(), {std::string(9000, '1')}, std::nullopt,
       ProxyError::invalid_http_response("Chunk size line exceeds maximum size"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = relay(c.framing, "", c.source, c.end);
    ASSERT_FALSE(got.count);
    EXPECT_EQ(got.count.error(), c.error);
    if (!c.passed_on.empty()) {
      EXPECT_EQ(got.out, c.passed_on);
    }
  }
}

TEST_F(BodyRelayTest, FailedWriteEndsTheRelayBeforeTheCapture) {
  ProgramFolders dir("body-relay");
  std::optional<CreatedBodyFile> created = create_body_capture_file(dir.root);
  BodyCaptureState state{.limit = 100};
  ScriptedStream src(runtime.io_context(), {"hello"}, std::nullopt);
  RecordingSink sink(runtime.executor(), ProxyError::io("Broken pipe (os error 32)"));
  ReadBuffer buffer;
  std::optional<TokenBucket> none;
  auto task = [](ScriptedStream& s, RecordingSink& d, ReadBuffer& b, std::optional<TokenBucket>& l,
                 BodyCaptureFile* f, BodyCaptureState* st) -> boost::asio::awaitable<utils::Result<std::uint64_t>> {
    co_return co_await relay_body_with_preview(BodyFraming::fixed(5), s, d, b, l, f, st);
  };
  auto got = utils::block_on(runtime, task(src, sink, buffer, none, &created->file, &state));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ProxyError::connection_failed("Failed to write body data: Broken pipe (os error 32)"));
  // Nothing reached the capture, so its file was never even made.
  EXPECT_FALSE(fs::exists(dir.root / created->name));
  EXPECT_EQ(state.seen_bytes, 0u);
}

TEST_F(BodyRelayTest, DrainingConsumesTheSameBody) {
  const std::string wire = chunked({"abc", std::string(9000, 'z')}, "X: 1\r\n");
  const auto relayed = relay(BodyFraming::chunked(), "", {wire + "NEXT"});
  ASSERT_TRUE(relayed.count);
  ScriptedStream src(runtime.io_context(), {wire + "NEXT"}, std::nullopt);
  ReadBuffer buffer;
  auto task = [](ScriptedStream& s, ReadBuffer& b) -> boost::asio::awaitable<utils::Result<std::uint64_t>> {
    co_return co_await drain_body(BodyFraming::chunked(), s, b);
  };
  auto drained = utils::block_on(runtime, task(src, buffer));
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_EQ(*drained, *relayed.count);
  EXPECT_EQ(utils::block_on(runtime, rest_of(src, buffer)), "NEXT");
  EXPECT_EQ(relayed.after, "NEXT");
}

TEST_F(BodyRelayTest, LimiterPacesFramingBytesToo) {
  FakeClock clock;
  std::optional<TokenBucket> limiter = TokenBucket::with_capacity(1000, 1'000'000, clock);
  const std::string wire = chunked({"abc", "defgh"}, "T: 1\r\n");
  auto got = relay(BodyFraming::chunked(), "", {wire}, std::nullopt, nullptr, nullptr, &limiter);
  ASSERT_TRUE(got.count);
  EXPECT_EQ(limiter->tokens(), 1'000'000 - wire.size());
}

TEST_F(BodyRelayTest, CaptureKeepsTheWireFormUpToTheLimit) {
  ProgramFolders dir("body-relay");
  const std::string body(25, 'q');
  const std::string wire = chunked({std::string(12, 'a'), std::string(12, 'b')});
  struct Case {
    std::string name;
    BodyFraming framing;
    std::string input;
    bool full;
    std::string file;
    bool truncated;
  };
  const Case cases[] = {
      {"length over the limit", BodyFraming::fixed(25), body, false, body.substr(0, 10), true},
      {"full capture", BodyFraming::fixed(25), body, true, body, false},
      {"chunked over the limit", BodyFraming::chunked(), wire, false, wire.substr(0, 10), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CreatedBodyFile> created = create_body_capture_file(dir.root);
    BodyCaptureState state{.limit = 10, .unlimited = c.full};
    // Dripped, so pieces cross the limit one at a time and in the middle.
    auto got = relay(c.framing, "", {c.input.substr(0, 7), c.input.substr(7)}, std::nullopt, &created->file, &state);
    ASSERT_TRUE(got.count) << got.count.error();
    EXPECT_EQ(got.out, c.input);
    std::ifstream in(dir.root / created->name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file);
    EXPECT_EQ(state.seen_bytes, c.input.size());
    EXPECT_EQ(state.written_bytes, c.file.size());
    EXPECT_EQ(state.truncated, c.truncated);
  }
}

TEST_F(BodyRelayTest, LineReaderTakesOneCrLfLine) {
  struct Case {
    std::string name;
    std::string buffered;
    std::vector<std::string> source;
    utils::Result<std::string> line;
    std::string after;
  };
  const Case cases[] = {
      {"buffered, rest stays", "1a;x=y\r\nDATA", {}, "1a;x=y\r\n", "DATA"},
      {"CR LF at bytes 8000 and 8001", "", drip(std::string(7999, '0') + "\r\nX"), std::string(7999, '0') + "\r\n",
       "X"},
      {"a bare LF does not end it", "", {"5\nab\r\n"}, "5\nab\r\n", ""},
      {"8192 bytes without CR LF", std::string(8192, 'a'), {"\r\n"},
       utils::fail(ProxyError::invalid_http_response("Chunk size line exceeds maximum size")), "\r\n"},
      {"the source ends", "12", {}, utils::fail(ProxyError::invalid_http_response(
                                       "Connection closed before chunked body complete")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream src(runtime.io_context(), c.source, std::nullopt);
    ReadBuffer buffer(c.buffered);
    auto task = [](ScriptedStream& s, ReadBuffer& b) -> boost::asio::awaitable<utils::Result<std::string>> {
      co_return co_await read_chunk_size_line(s, b);
    };
    EXPECT_EQ(utils::block_on(runtime, task(src, buffer)), c.line);
    if (c.line) {
      EXPECT_EQ(utils::block_on(runtime, rest_of(src, buffer)), c.after);
    }
  }
}

TEST_F(BodyRelayTest, ExactReaderHoldsExactlyItsLength) {
  const auto reset = ProxyError::io("Connection reset by peer (os error 104)");
  struct Case {
    std::string name;
    std::string buffered;
    std::vector<std::string> source;
    std::optional<ProxyError> end;
    std::uint64_t n;
    utils::Result<std::string> body;
  };
  const Case cases[] = {
      {"buffered and read", "abc", {"de", "fNEXT"}, std::nullopt, 6, "abcdef"},
      {"nothing wanted", "abc", {}, std::nullopt, 0, ""},
      {"early end", "ab", {}, std::nullopt, 3,
       utils::fail(ProxyError::connection_failed("Connection closed before body complete"))},
      {"read error", "", {"a"}, reset, 3,
       utils::fail(ProxyError::connection_failed("Failed to read chunk body: " + reset.text()))},
      {"above the limit, nothing reserved", "", {}, std::nullopt, std::uint64_t{1} << 62,
       utils::fail(ProxyError::body_too_large(std::uint64_t{1} << 62, 100))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream src(runtime.io_context(), c.source, c.end);
    ReadBuffer buffer(c.buffered);
    auto task = [](ScriptedStream& s, ReadBuffer& b, std::uint64_t n) -> boost::asio::awaitable<utils::Result<std::string>> {
      auto body = co_await relay_fixed_length_body(s, b, n, 100);
      if (!body) co_return utils::fail(std::move(body).error());
      co_return text(*body);
    };
    EXPECT_EQ(utils::block_on(runtime, task(src, buffer, c.n)), c.body);
  }
}

TEST_F(BodyRelayTest, LabelledWriteNamesWhatFailed) {
  RecordingSink good(runtime.executor());
  RecordingSink broken(runtime.executor(), ProxyError::io("Broken pipe (os error 32)"));
  std::optional<TokenBucket> none;
  auto task = [](RecordingSink& d, std::optional<TokenBucket>& l) -> boost::asio::awaitable<utils::Result<void>> {
    const std::string_view line = "GET / HTTP/1.1\r\n";
    co_return co_await wait_for_throttle(d, l, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()},
                                         "request line");
  };
  EXPECT_TRUE(utils::block_on(runtime, task(good, none)));
  EXPECT_EQ(good.bytes, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(utils::block_on(runtime, task(broken, none)),
            utils::Result<void>(utils::fail(
                ProxyError::connection_failed("Failed to write request line: Broken pipe (os error 32)"))));
}

// The streaming relay and the whole-response reader agree on every body: where
// it ends, and what it holds once decoded.
TEST_F(BodyRelayTest, AgreesWithTheWholeResponseReader) {
  std::mt19937 rng(1234);
  auto random_text = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng() & 0xFF);
    return s;
  };
  auto read_whole = [&](std::string wire) {
    ScriptedStream src(runtime.io_context(), {std::move(wire)}, std::nullopt);
    ReadBuffer buffer;
    auto task = [](ScriptedStream& s, ReadBuffer& b) -> boost::asio::awaitable<utils::Result<Http1ResponseRead>> {
      co_return co_await read_http1_response(s, b, std::chrono::steady_clock::now());
    };
    auto read = utils::block_on(runtime, task(src, buffer));
    return std::make_pair(std::move(read), utils::block_on(runtime, rest_of(src, buffer)));
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const bool is_chunked = round % 2 == 0;
    std::vector<std::string> chunks;
    std::string decoded;
    for (int i = static_cast<int>(rng() % 5); i >= 0; --i) {
      chunks.push_back(random_text(1 + rng() % 20'000));
      decoded += chunks.back();
    }
    const std::string wire = is_chunked ? chunked(chunks, rng() % 2 ? "X-Sum: 1\r\n" : "") : decoded;
    const std::string head = is_chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", decoded.size());
    const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
    // Random cuts: the relay sees the bytes in arbitrary reads.
    std::vector<std::string> pieces;
    const std::string all = wire + next;
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 12'000, all.size() - at);
      pieces.push_back(all.substr(at, n));
      at += n;
    }
    const auto framing = is_chunked ? BodyFraming::chunked() : BodyFraming::fixed(decoded.size());
    auto relayed = relay(framing, "", pieces);
    ASSERT_TRUE(relayed.count) << relayed.count.error();
    EXPECT_EQ(relayed.out, wire);

    auto [whole, whole_leftover] = read_whole(head + all);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(text(*whole->response.body), decoded);
    EXPECT_EQ(relayed.after, next);
    EXPECT_EQ(whole_leftover, next);
    // What the relay passed on reads back as the same body.
    auto [again, again_leftover] = read_whole(head + relayed.out);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(text(*again->response.body), decoded);
    EXPECT_EQ(again_leftover, "");
  }
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// The process's open descriptors: a relay must not leave one behind.
std::size_t open_descriptors() { return entries_in("/proc/self/fd"); }

// A peer that closes after every prefix of a body: each cut fails with the
// error of the place it falls in (a framing line or chunk data), never
// hangs, never counts, and everything that arrived was passed on and
// captured. The one capture file given is all there is, and it is closed.
TEST_F(BodyRelayTest, ACloseAtEveryByteFailsAtThatPlace) {
  ProgramFolders dir("body-relay-cuts");
  const auto in_line = ProxyError::invalid_http_response("Connection closed before chunked body complete");
  const auto in_data = ProxyError::connection_failed("Connection closed during chunked body");
  const auto in_length = ProxyError::connection_failed("Connection closed before body complete");
  struct Part {
    std::string bytes;
    std::optional<ProxyError> cut_error;  // none: a cut there ends the body normally
  };
  struct Case {
    std::string name;
    BodyFraming framing;
    std::vector<Part> parts;
  };
  // The CR LF behind chunk data is framing to the decoder: a cut there is a cut in a line.
  const Case cases[] = {
      {"chunked",
       BodyFraming::chunked(),
       {{"3;ext=1\r\n", in_line}, {"abc", in_data}, {"\r\n", in_line}, {"A\r\n", in_line}, {"0123456789", in_data},
        {"\r\n0\r\nX-T: 1\r\n\r\n", in_line}}},
      {"content-length", BodyFraming::fixed(11), {{"hello world", in_length}}},
      {"until close", BodyFraming::until_close(), {{"hello world", std::nullopt}}},
  };
  const std::size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    std::string wire;
    for (const Part& p : c.parts) wire += p.bytes;
    std::size_t part = 0;
    std::size_t part_end = c.parts[0].bytes.size();
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      while (cut >= part_end) part_end += c.parts[++part].bytes.size();
      SCOPED_TRACE(testing::Message() << c.name << ", cut at " << cut);
      const fs::path folder = dir.root / fmt::format("{}-{}", &c - cases, cut);
      std::string name;
      {
        std::optional<CreatedBodyFile> created = create_body_capture_file(folder);
        name = created->name;
        BodyCaptureState state{.limit = 1 << 20};
        auto got = relay(c.framing, "", {wire.substr(0, cut)}, std::nullopt, &created->file, &state);
        if (c.parts[part].cut_error) {
          ASSERT_FALSE(got.count) << *got.count;
          EXPECT_EQ(got.count.error(), *c.parts[part].cut_error);
        } else {
          ASSERT_TRUE(got.count) << got.count.error();
          EXPECT_EQ(*got.count, cut);
        }
        EXPECT_EQ(got.out, wire.substr(0, cut));
        EXPECT_EQ(state.seen_bytes, cut);
        EXPECT_EQ(file_bytes(folder / name), got.out);
      }
      EXPECT_EQ(entries_in(folder), 1u);
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

// One byte per read, on every framing, with capture: the right bytes, the
// right count, the next message left alone.
TEST_F(BodyRelayTest, OneByteAtATimeCompletes) {
  ProgramFolders dir("body-relay-trickle");
  const std::string wire = "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n";
  const struct {
    std::string name;
    BodyFraming framing;
    std::string body;
    std::uint64_t count;
    std::string next;
  } cases[] = {
      {"chunked", BodyFraming::chunked(), wire, 3 + 10, "NEXT"},
      {"content-length", BodyFraming::fixed(11), "hello world", 11, "NEXT"},
      {"until close", BodyFraming::until_close(), "hello world", 11, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CreatedBodyFile> created = create_body_capture_file(dir.root);
    BodyCaptureState state{.limit = 1 << 20};
    auto got = relay(c.framing, "", drip(c.body + c.next), std::nullopt, &created->file, &state);
    ASSERT_TRUE(got.count) << got.count.error();
    EXPECT_EQ(*got.count, c.count);
    EXPECT_EQ(got.out, c.body);
    EXPECT_EQ(got.after, c.next);
    EXPECT_EQ(file_bytes(dir.root / created->name), c.body);
    EXPECT_EQ(state.written_bytes, c.body.size());
  }
}

// Peers that lie about a length: short bodies fail once the source ends,
// with what did arrive passed on; long ones give up only their own bytes.
TEST_F(BodyRelayTest, LyingLengths) {
  struct Case {
    std::string name;
    BodyFraming framing;
    std::string buffered;
    std::vector<std::string> source;
    utils::Result<std::uint64_t> count;
    std::string out;
    std::string after;
  };
  const Case cases[] = {
      {"length, fewer bytes then close", BodyFraming::fixed(10), "", {"hel", "lo"},
       utils::fail(ProxyError::connection_failed("Connection closed before body complete")), "hello", ""},
      {"length, more bytes in one read", BodyFraming::fixed(5), "", {"helloEXTRA"}, 5, "hello", "EXTRA"},
      {"length, more bytes buffered and read", BodyFraming::fixed(5), "he", {"lloEX", "TRA"}, 5, "hello", "EXTRA"},
      {"chunk, fewer bytes then close", BodyFraming::chunked(), "", {"5\r\nhel"},
       utils::fail(ProxyError::connection_failed("Connection closed during chunked body")), "5\r\nhel", ""},
      {"chunk, more bytes than its size", BodyFraming::chunked(), "", {"3\r\nhello\r\n0\r\n\r\n"},
       utils::fail(ProxyError::invalid_http_response("Invalid chunk framing")), "3\r\nhel", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = relay(c.framing, c.buffered, c.source);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.out, c.out);
    if (got.count) {
      EXPECT_EQ(got.after, c.after);
    }
  }
}

// Chunk sizes no peer should send: each ends the relay with a clear error,
// after what came before it was passed on; none wraps the count.
TEST_F(BodyRelayTest, GarbageChunkSizes) {
  const auto invalid = [](std::string_view size, std::string_view why) {
    return ProxyError::invalid_http_response(fmt::format("Invalid chunk size '{}': {}", size, why));
  };
  const auto bare = ProxyError::invalid_http_response("Invalid line ending in chunked body");
  struct Case {
    std::string name;
    std::string wire;
    ProxyError error;
  };
  const Case cases[] = {
      {"not hex", "1g\r\nx\r\n0\r\n\r\n", invalid("1g", "invalid digit found in string")},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", invalid("0x5", "invalid digit found in string")},
      {"negative", "-5\r\nhello\r\n0\r\n\r\n", invalid("-5", "invalid digit found in string")},
      {"a lone plus", "+\r\n", invalid("+", "invalid digit found in string")},
      {"space inside", "1 2\r\n", invalid("1 2", "invalid digit found in string")},
      {"space before the extension", "a ;x\r\n", invalid("a ", "invalid digit found in string")},
      {"empty", "\r\n", invalid("", "cannot parse integer from empty string")},
      {"seventeen digits", "10000000000000000\r\n", invalid("10000000000000000", "number too large to fit in target type")},
      {"twenty digits", "fffffffffffffffffff0\r\n", invalid("fffffffffffffffffff0", "number too large to fit in target type")},
      // The largest sizes fit 64 bits; the body cannot arrive, so the close ends it.
      {"the 64-bit maximum", "ffffffffffffffff\r\nabc",
       ProxyError::connection_failed("Connection closed during chunked body")},
      {"huge", "7fffffffffffffff\r\nabc", ProxyError::connection_failed("Connection closed during chunked body")},
      {"bare LF ends the size", "5\nhello\r\n0\r\n\r\n", bare},
      {"CR without LF", "5\rhello\r\n0\r\n\r\n", bare},
      {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", ProxyError::invalid_http_response("Invalid chunk framing")},
      {"no CR LF after the data", "5\r\nhelloXY0\r\n\r\n", ProxyError::invalid_http_response("Invalid chunk framing")},
      {"bare LF ends the last chunk", "0\r\n\n", bare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = relay(BodyFraming::chunked(), "", {c.wire});
    ASSERT_FALSE(got.count) << *got.count;
    EXPECT_EQ(got.count.error(), c.error);
    EXPECT_TRUE(c.wire.starts_with(got.out)) << got.out;
  }
  // Leading zeros are not digits of the size.
  auto padded = relay(BodyFraming::chunked(), "", {"0000000000000000000000005\r\nhello\r\n0\r\n\r\n"});
  ASSERT_TRUE(padded.count) << padded.count.error();
  EXPECT_EQ(*padded.count, 5u);
}

// The same bodies through the whole-body reader and the streaming relay with
// capture: the relay passes the wire form on unchanged, and that decodes to
// exactly what the reader holds; the count is the message body's length; the file
// holds the wire bytes up to its limit; both leave the same bytes behind.
TEST_F(BodyRelayTest, StreamingAndWholeBodyReadsAgree) {
  ProgramFolders dir("body-relay-differential");
  std::mt19937 rng(99);
  auto random_text = [&](std::size_t n) {
    std::string t(n, '\0');
    for (char& ch : t) ch = static_cast<char>(rng() & 0xFF);
    return t;
  };
  struct Body {
    std::string name;
    bool is_chunked;
    std::vector<std::string> chunks;  // the decoded body, as its chunks
    std::string extension;            // after each size, ";..." or none
    std::string trailers;
  };
  std::vector<std::string> small;
  for (int i = 0; i < 400; ++i) small.push_back(random_text(1 + rng() % 3));
  const std::vector<Body> bodies = {
      {"length, empty", false, {}, "", ""},
      {"length, small", false, {"hello"}, "", ""},
      {"length, big", false, {random_text(100'000)}, "", ""},
      {"chunked, empty", true, {}, "", ""},
      {"chunked, extensions", true, {"abc", random_text(300)}, ";name=value;flag", ""},
      {"chunked, trailers", true, {"abc", "defg"}, "", "X-Sum: 7\r\nX-Other: a b\r\n"},
      {"chunked, many small chunks", true, small, "", ""},
      {"chunked, one big chunk", true, {random_text(70'000)}, "", "X-T: 1\r\n"},
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

  auto read_whole = [&](BodyFraming framing, std::string buffered, std::vector<std::string> source) {
    ScriptedStream src(runtime.io_context(), std::move(source), std::nullopt);
    ReadBuffer buffer(buffered);
    auto task = [](ScriptedStream& st, ReadBuffer& b, BodyFraming f) -> boost::asio::awaitable<utils::Result<std::string>> {
      auto body = co_await relay_chunked_body(st, b, f, 1 << 24);
      if (!body) co_return utils::fail(std::move(body).error());
      co_return text(*body);
    };
    auto body = utils::block_on(runtime, task(src, buffer, framing));
    return std::make_pair(std::move(body), utils::block_on(runtime, rest_of(src, buffer)));
  };

  for (const Body& b : bodies) {
    std::string decoded;
    std::string wire;
    std::uint64_t count = 0;
    for (const auto& c : b.chunks) {
      decoded += c;
      if (b.is_chunked) {
        wire += fmt::format("{:x}{}\r\n{}\r\n", c.size(), b.extension, c);
        count += c.size();
      }
    }
    if (b.is_chunked) {
      wire += "0" + b.extension + "\r\n" + b.trailers + "\r\n";
    } else {
      wire = decoded;
      count = decoded.size();
    }
    const BodyFraming framing = b.is_chunked ? BodyFraming::chunked() : BodyFraming::fixed(decoded.size());
    const std::string all = wire + next;
    // Three ways to arrive: whole, partly buffered then in random reads, one byte at a time (small ones).
    std::vector<std::pair<std::string, std::vector<std::string>>> arrivals = {{"", {all}}};
    {
      const std::size_t buffered = std::min<std::size_t>(all.size(), rng() % 40);
      std::vector<std::string> pieces;
      for (std::size_t at = buffered; at < all.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 9000, all.size() - at);
        pieces.push_back(all.substr(at, n));
        at += n;
      }
      arrivals.emplace_back(all.substr(0, buffered), std::move(pieces));
    }
    if (all.size() < 2000) arrivals.emplace_back("", drip(all));

    for (const auto& [buffered, pieces] : arrivals) {
      for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{wire.size() / 2 + 1}}) {
        SCOPED_TRACE(testing::Message() << b.name << ", " << pieces.size() << " reads, limit " << limit);
        auto [whole, whole_after] = read_whole(framing, buffered, pieces);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_TRUE(*whole == decoded);
        EXPECT_EQ(whole_after, next);

        std::optional<CreatedBodyFile> created = create_body_capture_file(dir.root);
        BodyCaptureState state{.limit = limit};
        auto relayed = relay(framing, buffered, pieces, std::nullopt, &created->file, &state);
        ASSERT_TRUE(relayed.count) << relayed.count.error();
        EXPECT_EQ(*relayed.count, count);
        EXPECT_TRUE(relayed.out == wire);
        EXPECT_EQ(relayed.after, whole_after);
        const std::string kept = wire.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(limit, wire.size())));
        EXPECT_TRUE(file_bytes(dir.root / created->name) == kept);
        EXPECT_EQ(state.seen_bytes, wire.size());
        EXPECT_EQ(state.written_bytes, kept.size());
        EXPECT_EQ(state.truncated, kept.size() < wire.size());

        auto [again, again_after] = read_whole(framing, "", {relayed.out});
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(*again == decoded);
        EXPECT_EQ(again_after, "");
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::protocols::http1
