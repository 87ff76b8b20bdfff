#include "utils/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::utils {
namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

TEST(UuidTest, FormatVersionAndVariant) {
  for (int i = 0; i < 1000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE(lower_hex(id[k])) << id;
      }
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    ASSERT_TRUE(is_uuid(id));
  }
}

// The same digits in upper case behind a prefix, hyphens dropped: version
// nibble and variant where the hyphenated form has them.
TEST(UuidTest, PrefixedFormIsThePrefixAndThirtyTwoUpperCaseDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = prefixed_uuid_v4("SES");
    ASSERT_EQ(id.size(), 35u);
    ASSERT_TRUE(id.starts_with("SES")) << id;
    for (std::size_t k = 3; k < id.size(); ++k) {
      ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'A' && id[k] <= 'F')) << id;
    }
    ASSERT_EQ(id[3 + 12], '4') << id;
    ASSERT_NE(std::string_view("89AB").find(id[3 + 16]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(prefixed_uuid_v4("").size(), 32u);
}

TEST(UuidTest, EveryRandomBitVaries) {
  // 122 random bits: each must be seen both set and clear over many ids.
  std::array<int, 128> ones{};
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    const std::string id = uuid_v4();
    int bit = 0;
    for (char c : id) {
      if (c == '-') continue;
      const int v = hex_value(c);
      for (int b = 3; b >= 0; --b) ones[bit++] += (v >> b) & 1;
    }
  }
  for (int bit = 0; bit < 128; ++bit) {
    const bool fixed = (bit >= 48 && bit < 52) || bit == 64 || bit == 65;
    if (fixed) continue;
    EXPECT_GT(ones[bit], n / 4) << "bit " << bit;
    EXPECT_LT(ones[bit], n * 3 / 4) << "bit " << bit;
  }
}

TEST(UuidTest, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(uuid_v4());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UuidTest, ForkedChildDoesNotRepeatTheParent) {
  (void)uuid_v4();  // the buffer now holds unused bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = uuid_v4();
    const ssize_t w = write(fds[1], id.data(), id.size());
    _exit(w == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  const std::string parent = uuid_v4();
  char buf[36];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t r = read(fds[0], buf + got, sizeof buf - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, sizeof buf);
  EXPECT_NE(std::string(buf, sizeof buf), parent);
}

TEST(UuidTest, IsUuid) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123e4567e89b42d3a456426614174000", false},
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a4564-26614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567_e89b-42d3-a456-426614174000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace vantrel::utils
