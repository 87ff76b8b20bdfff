// Body capture files: the starting record, the append rule, naming and modes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "protocols/engines/http1/body_capture.hpp"
#include "support/log_capture.hpp"
#include "support/program_files.hpp"
#include "utils/runtime.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using utils::ProxyError;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class BodyCaptureTest : public ::testing::Test {
 protected:
  CreatedBodyFile create(const fs::path& dir) { return create_body_capture_file(dir); }
  utils::Result<void> flush(BodyCaptureFile& file) {
    auto task = [](BodyCaptureFile* f) -> boost::asio::awaitable<utils::Result<void>> { co_return co_await f->flush(); };
    return utils::block_on(runtime, task(&file));
  }
  void offer(const std::vector<std::string>& pieces, BodyCaptureFile* file, BodyCaptureState* state) {
    auto task = [](std::vector<std::string> all, BodyCaptureFile* f, BodyCaptureState* s) -> boost::asio::awaitable<void> {
      for (const auto& p : all) {
        co_await capture_body_piece({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}, f, s);
      }
      // As the relay's callers do after the body; they ignore its error.
      if (f != nullptr) (void)co_await f->flush();
    };
    utils::block_on(runtime, task(pieces, file, state));
  }

  utils::Runtime runtime{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  ProgramFolders dir{"body-capture"};
};

TEST(BodyCaptureStart, TakesTheDirectionsThresholdAndTheDeclaredLength) {
  const BodyCaptureSettings settings{.request_body_threshold_bytes = 100, .response_body_threshold_bytes = 50};
  BodyCaptureSettings full = settings;
  full.capture_full_body_enabled = true;
  struct Case {
    std::string name;
    BodyCaptureSettings settings;
    BodyDirection direction;
    std::optional<std::uint64_t> declared;
    BodyCaptureState expected;
  };
  const Case cases[] = {
      {"response over its threshold", settings, BodyDirection::Response, 51, {.limit = 50, .truncated = true}},
      {"response at its threshold", settings, BodyDirection::Response, 50, {.limit = 50}},
      {"request uses its own threshold", settings, BodyDirection::Request, 51, {.limit = 100}},
      {"no declared length", settings, BodyDirection::Response, std::nullopt, {.limit = 50}},
      {"full capture ignores the threshold", full, BodyDirection::Response, 5000, {.limit = 50, .unlimited = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_body_capture(c.settings, c.direction, c.declared), c.expected);
  }
}

TEST(BodyCaptureStart, ReportedTruncation) {
  const BodyCaptureState clear{.limit = 10};
  EXPECT_TRUE(body_capture_truncated({.limit = 10, .truncated = true}, std::nullopt, 0));
  EXPECT_TRUE(body_capture_truncated(clear, 11, 0));
  EXPECT_FALSE(body_capture_truncated(clear, 10, 50));
  EXPECT_TRUE(body_capture_truncated(clear, std::nullopt, 11));
  EXPECT_FALSE(body_capture_truncated({.limit = 10, .unlimited = true}, 11, 11));
}

TEST_F(BodyCaptureTest, AppendsUpToTheLimit) {
  struct Case {
    std::string name;
    BodyCaptureState start;
    std::vector<std::string> pieces;
    std::string file;
    BodyCaptureState end;
  };
  const Case cases[] = {
      {"crossing the limit", {.limit = 10}, {"aaaaaa", "bbbbbb", "ccccc"}, "aaaaaabbbb",
       {.limit = 10, .seen_bytes = 17, .written_bytes = 10, .truncated = true}},
      {"exactly the limit", {.limit = 12}, {"aaaaaa", "bbbbbb"}, "aaaaaabbbbbb",
       {.limit = 12, .seen_bytes = 12, .written_bytes = 12}},
      {"unlimited", {.limit = 1, .unlimited = true}, {"aaaaaa", "bbbbbb"}, "aaaaaabbbbbb",
       {.limit = 1, .seen_bytes = 12, .written_bytes = 12, .unlimited = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = create(dir.root);
    BodyCaptureState state = c.start;
    offer(c.pieces, &created.file, &state);
    EXPECT_EQ(file_text(dir.root / created.name), c.file);
    EXPECT_EQ(state, c.end);
  }
}

TEST_F(BodyCaptureTest, WithoutRecordOrFile) {
  auto created = create(dir.root);
  offer({"whole", " piece"}, &created.file, nullptr);
  EXPECT_EQ(file_text(dir.root / created.name), "whole piece");

  BodyCaptureState state{.limit = 10};
  offer({"ignored"}, nullptr, &state);
  EXPECT_EQ(state, (BodyCaptureState{.limit = 10}));
}

// A write that fails surfaces on a later write or the flush: one warning, and
// from then on the file takes nothing, so the record stops growing.
TEST_F(BodyCaptureTest, FailedWriteWarnsOnceAndStopsTheCapture) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  BodyCaptureFile file(fd);
  BodyCaptureState state{.limit = 1 << 30};
  LogCapture logs;
  const std::vector<std::string> pieces(6, std::string(100 * 1024, 'x'));
  offer(pieces, &file, &state);
  EXPECT_EQ(logs.count_containing("Failed to write body preview to file, skip caching: "), 1u);
  EXPECT_TRUE(file.failed());
  EXPECT_EQ(state.seen_bytes, 6u * 100 * 1024);
  EXPECT_GE(state.written_bytes, BodyCaptureFile::kGatherSize);
  EXPECT_LT(state.written_bytes, state.seen_bytes);
  const std::uint64_t written = state.written_bytes;

  offer({"more"}, &file, &state);
  EXPECT_EQ(state.written_bytes, written);
  auto flushed = utils::block_on(runtime, file.flush());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind(), ProxyError::Kind::Io);
  EXPECT_EQ(logs.count_containing("Failed to write body preview to file, skip caching: "), 1u);
}

// Many buffers' worth in pieces that never line up with the buffer size:
// every byte lands in order, whichever pool thread wrote its buffer.
TEST_F(BodyCaptureTest, BigBodyKeepsItsOrderAcrossBuffers) {
  utils::Runtime wide{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 4}};
  std::optional<CreatedBodyFile> made = create_body_capture_file(dir.root);
  std::string body(3 * BodyCaptureFile::kGatherSize + 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
  auto task = [](std::string_view all, BodyCaptureFile* f, BodyCaptureState* s) -> boost::asio::awaitable<void> {
    for (std::size_t at = 0; at < all.size(); at += 8191) {
      const auto piece = all.substr(at, 8191);
      co_await capture_body_piece({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}, f, s);
    }
    auto flushed = co_await f->flush();
    EXPECT_TRUE(flushed) << flushed.error();
  };
  BodyCaptureState state{.limit = 1, .unlimited = true};
  utils::block_on(wide, task(body, &made->file, &state));
  EXPECT_EQ(state.written_bytes, body.size());
  EXPECT_EQ(state.seen_bytes, body.size());
  EXPECT_TRUE(file_text(dir.root / made->name) == body);
}

// A file let go without a flush (a relay that failed, a task that was
// dropped) still gets what it took, written on the pool without waiting.
TEST_F(BodyCaptureTest, LetGoWithoutFlushStillWritesWhatItTook) {
  enum class How { Dropped, Replaced };
  for (const How how : {How::Dropped, How::Replaced}) {
    for (const std::size_t size : {std::size_t{5}, 2 * BodyCaptureFile::kGatherSize + 123}) {
      SCOPED_TRACE(testing::Message() << (how == How::Dropped ? "dropped" : "replaced") << ", " << size);
      auto created = create(dir.root);
      const std::string body(size, 'q');
      auto task = [](std::string_view all, BodyCaptureFile file, How h) -> boost::asio::awaitable<void> {
        auto wrote = co_await file.write({reinterpret_cast<const std::uint8_t*>(all.data()), all.size()});
        EXPECT_TRUE(wrote);
        if (h == How::Replaced) file = BodyCaptureFile();
      };
      utils::block_on(runtime, task(body, std::move(created.file), how));
      // The pool has one thread: a job posted now runs after the file's own.
      auto after = utils::block_on(runtime, []() -> boost::asio::awaitable<int> {
        auto job = [] { return 1; };
        co_return co_await utils::spawn_blocking(std::move(job));
      }());
      EXPECT_EQ(after, 1);
      EXPECT_TRUE(file_text(dir.root / created.name) == body);
    }
  }
}

// A capture nothing will name is discarded: nothing of it stays on disk,
// whether its bytes were still gathered (small), being written by the pool
// at that moment (large) or all written already (flushed).
TEST_F(BodyCaptureTest, ADiscardedCaptureLeavesNoFile) {
  for (const bool flushed : {false, true}) {
    for (const std::size_t size : {std::size_t{5}, 2 * BodyCaptureFile::kGatherSize + 123}) {
      SCOPED_TRACE(testing::Message() << (flushed ? "flushed" : "not flushed") << ", " << size);
      auto created = create(dir.root);
      const std::string body(size, 'q');
      auto task = [](std::string_view all, BodyCaptureFile* file, bool flush) -> boost::asio::awaitable<void> {
        auto wrote = co_await file->write({reinterpret_cast<const std::uint8_t*>(all.data()), all.size()});
        EXPECT_TRUE(wrote);
        if (flush) {
          auto done = co_await file->flush();
          EXPECT_TRUE(done);
        }
        file->discard();
      };
      utils::block_on(runtime, task(body, &created.file, flushed));
      EXPECT_FALSE(created.file.is_open());
      // The pool has one thread: a job posted now runs after the file's own.
      auto after = utils::block_on(runtime, []() -> boost::asio::awaitable<int> {
        auto job = [] { return 1; };
        co_return co_await utils::spawn_blocking(std::move(job));
      }());
      EXPECT_EQ(after, 1);
      EXPECT_FALSE(fs::exists(dir.root / created.name));
    }
  }
}

// A body that fits the limit and never reached the pool is handed back and
// no file is ever made; anything else is left to the flush, which writes the
// file as before.
TEST_F(BodyCaptureTest, SmallBodyStaysInMemoryWithoutAFile) {
  struct Case {
    std::string name;
    std::size_t size;   // bytes written
    std::size_t limit;  // asked of take_if_small
    bool taken;
  };
  const Case cases[] = {
      {"well under the limit", 1024, 0xFFFF, true},
      {"exactly the limit", 0xFFFF, 0xFFFF, true},
      {"one byte over the limit", 0x10000, 0xFFFF, false},
      {"nothing written", 0, 0xFFFF, false},
      {"past a buffer already handed to the pool", BodyCaptureFile::kGatherSize + 10, 1 << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.root / "bodies");
    auto created = create(dir.root / "bodies");
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    auto task = [](std::string_view all, BodyCaptureFile* f,
                   std::size_t limit) -> boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
      if (!all.empty()) {
        auto wrote = co_await f->write({reinterpret_cast<const std::uint8_t*>(all.data()), all.size()});
        EXPECT_TRUE(wrote);
      }
      auto small = f->take_if_small(limit);
      if (!small) {
        auto flushed = co_await f->flush();
        EXPECT_TRUE(flushed) << flushed.error();
      }
      co_return small;
    };
    const auto small = utils::block_on(runtime, task(body, &created.file, c.limit));
    const fs::path path = dir.root / "bodies" / created.name;
    if (c.taken) {
      ASSERT_TRUE(small);
      EXPECT_EQ(std::string(small->begin(), small->end()), body);
      EXPECT_FALSE(created.file.is_open());
      // Nothing was posted for it: a job queued now finds no file made.
      auto after = utils::block_on(runtime, []() -> boost::asio::awaitable<int> {
        auto job = [] { return 1; };
        co_return co_await utils::spawn_blocking(std::move(job));
      }());
      EXPECT_EQ(after, 1);
      EXPECT_FALSE(fs::exists(path));
      created.file = BodyCaptureFile();
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_FALSE(small);
      EXPECT_TRUE(fs::exists(path));
      EXPECT_TRUE(file_text(path) == body);
    }
  }
}

TEST_F(BodyCaptureTest, FilesArePrivateAndUniquelyNamed) {
  const fs::path cache = dir.root / "data" / "body_cache";
  auto first = create(cache);
  auto second = create(cache);
  ASSERT_TRUE(flush(first.file)) << "a flush makes the file even with no bytes";
  ASSERT_TRUE(flush(second.file));
  const std::regex name(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}_[0-9]+\.body)");
  EXPECT_TRUE(std::regex_match(first.name, name)) << first.name;
  EXPECT_NE(first.name, second.name);
  EXPECT_EQ(mode_of(cache / first.name), 0600u);
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(dir.root / "data"), 0700u);
}

TEST_F(BodyCaptureTest, UncreatableFileFailsItsFlushAndLeavesNothing) {
  std::ofstream(dir.root / "plain") << "x";  // a file where the folder should be
  const auto entries = std::distance(fs::directory_iterator(dir.root), {});
  auto created = create(dir.root / "plain");
  offer({"some bytes"}, &created.file, nullptr);
  auto flushed = flush(created.file);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind(), ProxyError::Kind::Internal);
  EXPECT_TRUE(flushed.error().text().starts_with("Failed to create body file: ")) << flushed.error();
  EXPECT_TRUE(created.file.failed());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.root), {}), entries);
}

TEST(BodyCaptureName, SecondsSinceTheEpochNeverNegative) {
  using namespace std::chrono;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(body_capture_file_name(uuid, system_clock::time_point(seconds(1700000000) + milliseconds(999))),
            uuid + "_1700000000.body");
  EXPECT_EQ(body_capture_file_name(uuid, system_clock::time_point(-seconds(5))), uuid + "_0.body");
}

}  // namespace
}  // namespace vantrel::protocols::http1
