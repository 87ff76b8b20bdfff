// The journal of rows not written yet: what a later start reads back of it
// (only what the mark says is unwritten, in order, up to an entry a kill cut
// short, across the ring's end), a ring without room holding its caller back
// until an entry is written, the file removed once everything is written, and
// the start that writes the rows of a journal whose run ended.
#include "storage/row_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "storage/connection_repo.hpp"
#include "storage/journal_replay.hpp"
#include "storage/record_writer.hpp"
#include "storage/session_repo.hpp"
#include "storage/snapshot_codec.hpp"
#include "support/fake_session_storage.hpp"

namespace vantrel::storage {
namespace {

namespace fs = std::filesystem;

class RowJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("row_journal_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path database() const { return dir_ / "vantrel.db"; }

  std::shared_ptr<RowJournal> open(std::size_t size) {
    auto journal = RowJournal::open(database(), size);
    EXPECT_TRUE(journal) << journal.error();
    return journal ? *journal : nullptr;
  }

  // Appends `text` as an entry; its place, or none when the ring had no room.
  static std::optional<std::uint64_t> append(RowJournal& journal, const std::string& text,
                                             core::WriterWake room = {}) {
    return journal.place(JournalEntryKind::Session, text, room);
  }

  // The file as a later start finds it.
  static std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::string> unwritten(const std::string& file, bool* readable = nullptr) {
    std::vector<std::string> out;
    auto visit = [&out](JournalEntryKind, std::span<const std::byte> p) {
      out.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    };
    const bool ok = read_unwritten({reinterpret_cast<const std::byte*>(file.data()), file.size()}, visit);
    if (readable != nullptr) *readable = ok;
    return out;
  }

  fs::path dir_;
};

// Rows are written in the order they were queued, which for callers on
// different threads need not be the order of their entries: an entry written
// is left out, and the mark only passes entries all written.
TEST_F(RowJournalTest, OnlyTheEntriesNotWrittenAreReadBackInOrder) {
  auto journal = open(4096);
  ASSERT_TRUE(journal);
  std::vector<std::uint64_t> at;
  for (const char* text : {"one", "two", "three", "four"}) at.push_back(append(*journal, text).value());
  EXPECT_EQ(unwritten(file_bytes(journal->path())), (std::vector<std::string>{"one", "two", "three", "four"}));
  journal->written(at[1]);
  EXPECT_EQ(unwritten(file_bytes(journal->path())), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(journal->unwritten(), 4u * 40u) << "the mark passed an entry not written";
  journal->written(at[0]);
  EXPECT_EQ(unwritten(file_bytes(journal->path())), (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(journal->unwritten(), 2u * 40u);
  journal->written(at[3]);
  journal->written(at[2]);
  EXPECT_TRUE(unwritten(file_bytes(journal->path())).empty());
  EXPECT_EQ(journal->unwritten(), 0u);
}

// A kill in the middle of a copy leaves an entry part old, part new: a
// payload cut short is that entry's loss alone, a header cut short ends the
// stream (nothing after it was placed yet).
TEST_F(RowJournalTest, AnEntryCutShortIsLeftOut) {
  auto journal = open(4096);
  ASSERT_TRUE(journal);
  append(*journal, "first entry");
  append(*journal, "second entry");
  append(*journal, "third");
  const std::string whole = file_bytes(journal->path());
  const std::size_t first = RowJournal::kHeaderSize;
  const std::size_t second = first + RowJournal::kEntryHeaderSize + 16;
  struct Case {
    const char* what;
    std::size_t at;
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {
      {"the second's payload", second + RowJournal::kEntryHeaderSize + 3, {"first entry", "third"}},
      {"the first's payload", first + RowJournal::kEntryHeaderSize, {"second entry", "third"}},
      {"the second's place", second + 8 + 1, {"first entry"}},
      {"the second's length", second + 16, {"first entry"}},
  };
  for (const Case& c : cases) {
    std::string torn = whole;
    torn[c.at] = static_cast<char>(torn[c.at] ^ 0x5a);
    bool readable = false;
    EXPECT_EQ(unwritten(torn, &readable), c.read) << c.what;
    EXPECT_TRUE(readable) << c.what;
  }
}

TEST_F(RowJournalTest, AFileOfAnotherKindIsNotRead) {
  auto journal = open(4096);
  ASSERT_TRUE(journal);
  append(*journal, "entry");
  std::string file = file_bytes(journal->path());
  bool readable = true;
  EXPECT_TRUE(unwritten(file.substr(0, 100), &readable).empty());
  EXPECT_FALSE(readable);
  file[8] = static_cast<char>(file[8] ^ 1);  // the records' layout
  EXPECT_TRUE(unwritten(file, &readable).empty());
  EXPECT_FALSE(readable);
}

// Without room the caller is held back, its wake kept; a written entry makes
// room and wakes it. Entries go on across the ring's end, and those of the
// lap before are never read again.
TEST_F(RowJournalTest, AFullRingHoldsTheCallerBackUntilAnEntryIsWritten) {
  auto journal = open(1024);
  ASSERT_TRUE(journal);
  const std::string entry(200, 'e');  // 240 bytes with its number and header
  std::vector<std::uint64_t> at;
  for (int i = 0; i < 4; ++i) at.push_back(append(*journal, entry + std::to_string(i)).value());
  int woken = 0;
  EXPECT_FALSE(append(*journal, entry + "4", [&woken] { ++woken; }));
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(unwritten(file_bytes(journal->path())).size(), 4u);

  // Written out of order: no room until the first is.
  journal->written(at[1]);
  EXPECT_EQ(woken, 0);
  journal->written(at[0]);
  EXPECT_EQ(woken, 1);
  // Too long for the rest of the lap: it begins the next one, over the
  // first entry, which is written.
  const auto wrapped = append(*journal, entry + "4");
  EXPECT_EQ(wrapped, std::optional<std::uint64_t>(1024));
  EXPECT_EQ(unwritten(file_bytes(journal->path())),
            (std::vector<std::string>{entry + "2", entry + "3", entry + "4"}));
  journal->written(at[2]);
  journal->written(at[3]);
  journal->written(*wrapped);
  EXPECT_TRUE(unwritten(file_bytes(journal->path())).empty());
  EXPECT_EQ(journal->unwritten(), 0u);
}

TEST_F(RowJournalTest, TheFileGoesOnceEverythingInItIsWritten) {
  fs::path path;
  {
    auto journal = open(4096);
    ASSERT_TRUE(journal);
    path = journal->path();
    EXPECT_EQ(path.filename().string(), "vantrel.db.rows-" + std::to_string(::getpid()));
    journal->written(append(*journal, "written").value());
  }
  EXPECT_FALSE(fs::exists(path));
  {
    auto journal = open(4096);
    ASSERT_TRUE(journal);
    append(*journal, "not written");
  }
  EXPECT_TRUE(fs::exists(path));
}

// The start after a kill: the rows the journal holds past its mark are
// written as the run would have written them, those before it are not
// (they were), and the journal goes. A journal its run still holds is left.
TEST_F(RowJournalTest, AStartWritesTheUnwrittenRowsOfAnEndedRun) {
  auto pool = open_storage_pool(database(), PoolSettings{});
  ASSERT_TRUE(pool) << pool.error();
  auto sessions = SessionRepository::create(*pool, dir_ / "body_cache");
  fs::path path;
  {
    auto journal = open(RowJournal::kDefaultSize);
    ASSERT_TRUE(journal);
    path = journal->path();
    const auto entry = [&](JournalEntryKind kind, const auto& record) {
      std::string bytes;
      encode_snapshot(record, bytes);
      core::WriterWake none;
      const auto at = journal->place(kind, bytes, none);
      EXPECT_TRUE(at);
      return at.value_or(0);
    };
    core::Connection connection;
    connection.id = "CON1";
    connection.client_addr = core::SocketAddr{"127.0.0.1", 50000};
    connection.protocol = "HTTP/1.1";
    connection.created_at = 1'700'000'000'000;
    journal->written(entry(JournalEntryKind::Connection, connection));
    journal->written(entry(JournalEntryKind::Session, testing_support::finished_session("SES-WRITTEN")));
    // The connection's row again (the written one above never reached the database here).
    entry(JournalEntryKind::Connection, connection);
    core::SessionData pending = testing_support::finished_session("SES-PENDING");
    pending.url = "http://example.test/pending";
    entry(JournalEntryKind::Session, pending);
    entry(JournalEntryKind::Session, testing_support::finished_session("SES-PENDING-2"));

    // Held by this run: left alone.
    const JournalReplay held = replay_row_journals(database(), *sessions);
    EXPECT_EQ(held.journals, 0u);
    EXPECT_TRUE(fs::exists(path));
  }
  ASSERT_TRUE(fs::exists(path));

  const JournalReplay replay = replay_row_journals(database(), *sessions);
  EXPECT_EQ(replay.journals, 1u);
  EXPECT_EQ(replay.sessions, 2u);
  EXPECT_EQ(replay.connections, 1u);
  EXPECT_EQ(replay.failed, 0u);
  EXPECT_EQ(replay.unreadable, 0u);
  EXPECT_FALSE(fs::exists(path));

  auto got = sessions->get_session("SES-PENDING");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->url, "http://example.test/pending");
  auto second = sessions->get_session("SES-PENDING-2");
  ASSERT_TRUE(second && *second);
  auto written = sessions->get_session("SES-WRITTEN");
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written) << "an entry behind the mark was written again";
  auto connection = ConnectionRepository::create(*pool)->get_connection("CON1");
  ASSERT_TRUE(connection && *connection);
}

// A row placed before it is queued (its answer's last bytes not written yet)
// is in the journal at once; queued with its place it is not placed again,
// and it stands until written. A placed row that a corrected one replaces
// stands no more once the writer has passed it, and the mark moves over it.
TEST_F(RowJournalTest, ARowPlacedBeforeItIsQueuedStandsOnceUntilWrittenOrReplaced) {
  auto pool = open_storage_pool(database(), PoolSettings{});
  ASSERT_TRUE(pool) << pool.error();
  auto sessions = SessionRepository::create(*pool, dir_ / "body_cache");
  auto journal = open(RowJournal::kDefaultSize);
  ASSERT_TRUE(journal);
  RecordWriter writer(sessions, journal);
  const auto flushed = [&] {
    std::promise<void> done;
    writer.queue_flush([&done] { done.set_value(); });
    done.get_future().wait();
  };
  const auto ids = [&] {
    std::vector<std::string> found;
    for (const auto& entry : unwritten(file_bytes(journal->path()))) {
      for (const char* id : {"SES-PLACED", "SES-DROPPED", "SES-CORRECTED"}) {
        if (entry.find(id) != std::string::npos) found.emplace_back(id);
      }
    }
    return found;
  };
  core::WriterWake room;
  // The sessions' connection.
  core::Connection connection;
  connection.id = "CON1";
  connection.client_addr = core::SocketAddr{"127.0.0.1", 50000};
  connection.protocol = "HTTP/1.1";
  connection.created_at = 1'700'000'000'000;
  core::WriteOutcome connection_done = [](utils::Result<void>) {};
  ASSERT_TRUE(writer.queue_connection(connection, connection_done, room));

  std::shared_ptr<const core::SessionData> placed =
      std::make_shared<const core::SessionData>(testing_support::finished_session("SES-PLACED"));
  const auto at = writer.place_session(*placed);
  ASSERT_TRUE(at);
  EXPECT_EQ(ids(), std::vector<std::string>{"SES-PLACED"});
  core::WriteOutcome done = [](utils::Result<void>) {};
  ASSERT_TRUE(writer.queue_placed_session(placed, *at, done, room));
  flushed();
  EXPECT_EQ(ids(), std::vector<std::string>{});
  EXPECT_EQ(journal->unwritten(), 0u);
  auto got = sessions->get_session("SES-PLACED");
  ASSERT_TRUE(got && *got);

  const core::SessionData dropped = testing_support::finished_session("SES-DROPPED");
  const auto dropped_at = writer.place_session(dropped);
  ASSERT_TRUE(dropped_at);
  // Dropped, then the row that replaces it queued.
  writer.drop_placed(*dropped_at);
  std::shared_ptr<const core::SessionData> corrected =
      std::make_shared<const core::SessionData>(testing_support::finished_session("SES-CORRECTED"));
  core::WriteOutcome corrected_done = [](utils::Result<void>) {};
  ASSERT_TRUE(writer.queue_session(corrected, corrected_done, room));
  flushed();
  EXPECT_EQ(ids(), std::vector<std::string>{});
  EXPECT_EQ(journal->unwritten(), 0u) << "the dropped place holds the mark back";
  auto written = sessions->get_session("SES-CORRECTED");
  ASSERT_TRUE(written && *written);
  auto never = sessions->get_session("SES-DROPPED");
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
}

}  // namespace
}  // namespace vantrel::storage
