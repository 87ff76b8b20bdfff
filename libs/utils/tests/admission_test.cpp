#include "utils/admission.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

namespace vantrel::utils {
namespace {

// One end of a socket pair per connection; the other end shows whether the
// table shut it down.
struct Pair {
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool shut_down() const {
    char byte = 0;
    return ::recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  std::array<int, 2> fds{-1, -1};
};

TEST(AdmissionsTest, LetsTheOldestWaitingGoNeverAnEngagedOrClosingOne) {
  auto table = Admissions::make();
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::shared_ptr<AdmissionTicket>> tickets;
  for (int i = 0; i < 5; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    tickets.push_back(table->enter(pairs.back()->fds[0]));
  }
  tickets[0]->engaged();
  tickets[1]->socket_closing();
  tickets[3].reset();
  EXPECT_EQ(table->waiting(), 2u);

  // 2 and 4 wait, in that order; 0 finished its head, 1 is closing, 3 left.
  ASSERT_TRUE(table->let_oldest_waiting_go());
  EXPECT_TRUE(tickets[2]->let_go());
  EXPECT_TRUE(pairs[2]->shut_down());
  ASSERT_TRUE(table->let_oldest_waiting_go());
  EXPECT_TRUE(pairs[4]->shut_down());
  EXPECT_FALSE(table->let_oldest_waiting_go());
  for (int i : {0, 1, 3}) EXPECT_FALSE(pairs[i]->shut_down()) << i;
  EXPECT_FALSE(tickets[0]->let_go());
}

}  // namespace
}  // namespace vantrel::utils
