#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

namespace single_instance_tests {

namespace fs = std::filesystem;
using vantrel::app::shell::claim_instance;
using vantrel::app::shell::decode_handover;
using vantrel::app::shell::encode_handover;
using vantrel::app::shell::find_scheme_link;
using vantrel::app::shell::HandedOver;
using vantrel::app::shell::Handover;
using vantrel::app::shell::kHandoverLimit;
using vantrel::app::shell::PrimaryInstance;
using namespace std::chrono_literals;

// What the running instance was handed, awaited without sleeping.
class Received {
 public:
  void add(Handover h) {
    {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(h));
    }
    changed_.notify_all();
  }
  std::vector<Handover> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handover> got_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-instance-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<PrimaryInstance> claim_primary() {
    auto claimed = claim_instance(dir_, Handover{{}, "/"}, 1s);
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().to_string());
    if (!claimed || !std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*claimed)) return nullptr;
    return std::move(std::get<std::unique_ptr<PrimaryInstance>>(*claimed));
  }

  fs::path dir_;
  vantrel::utils::Runtime runtime_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsCommandLineToTheFirst) {
  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only this user may hand anything over";
  Received received;
  primary->serve(runtime_, [&](Handover h) { received.add(std::move(h)); });

  // Hostile text is carried as it is, one argument each.
  const Handover mine{{"vantrel://open?x=\"'><script>alert(1)</script>", "two\nlines", ""}, "/tmp/some where"};
  auto second = claim_instance(dir_, mine, 2s);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  auto third = claim_instance(dir_, Handover{{}, "/"}, 2s);
  ASSERT_TRUE(third) << third.error().to_string();

  const auto got = received.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], mine);
  EXPECT_EQ(got[1], (Handover{{}, "/"}));
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedRunIsReplaced) {
  std::ofstream(dir_ / "instance.sock") << "stale";
  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  Received received;
  primary->serve(runtime_, [&](Handover h) { received.add(std::move(h)); });
  ASSERT_TRUE(claim_instance(dir_, Handover{{"vantrel://a"}, "/"}, 2s));
  EXPECT_EQ(received.wait_for(1).size(), 1u);
  // The lock goes with the instance: the next start is the first again.
  primary.reset();
  EXPECT_FALSE(fs::exists(dir_ / "instance.sock"));
  EXPECT_TRUE(claim_primary());
}

TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersIsAnError) {
  // The lock is held, but nothing listens.
  const int fd = ::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  auto second = claim_instance(dir_, Handover{{}, "/"}, 300ms);
  EXPECT_FALSE(second);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ::close(fd);
}

TEST_F(SingleInstanceTest, AnUnreadableHandOverIsDroppedAndServingGoesOn) {
  auto primary = claim_primary();
  ASSERT_TRUE(primary);
  Received received;
  primary->serve(runtime_, [&](Handover h) { received.add(std::move(h)); });
  for (const std::string& junk : {std::string("not json\n"), std::string("{\"args\":[1],\"cwd\":\"/\"}\n"),
                                 std::string(kHandoverLimit + 10, 'x')}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir_ / "instance.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer[8];
    // No "ok": the connection ends unanswered.
    EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0);
    ::close(fd);
  }
  ASSERT_TRUE(claim_instance(dir_, Handover{{"vantrel://after"}, "/"}, 2s));
  const auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"vantrel://after"});
}

TEST(HandoverTextTest, DecodesOnlyTheExpectedShape) {
  const Handover h{{"a", "vantrel://b c"}, "/w"};
  const std::string line = encode_handover(h);
  EXPECT_EQ(line, "{\"args\":[\"a\",\"vantrel://b c\"],\"cwd\":\"/w\"}\n");
  EXPECT_EQ(decode_handover(line.substr(0, line.size() - 1)), h);
  EXPECT_EQ(decode_handover("{\"cwd\":\"/\",\"args\":[],\"extra\":1}"), (Handover{{}, "/"}));
  for (const char* bad : {"", "[]", "{\"args\":[]}", "{\"cwd\":\"/\"}", "{\"args\":\"a\",\"cwd\":\"/\"}",
                          "{\"args\":[null],\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":1}"}) {
    EXPECT_FALSE(decode_handover(bad)) << bad;
  }
}

TEST(HandoverTextTest, FindsTheFirstLinkOfTheScheme) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--headless"}, std::nullopt},
      {{"/path/vantrel:x"}, std::nullopt},
      {{"vantrel"}, std::nullopt},
      {{"vantrelx://a"}, std::nullopt},
      {{"--x", "vantrel://open/a", "vantrel://b"}, "vantrel://open/a"},
      {{"VANTREL:open"}, "VANTREL:open"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_scheme_link(c.args, "vantrel"), c.link) << (c.args.empty() ? "" : c.args.front());
  }
}

}  // namespace single_instance_tests
