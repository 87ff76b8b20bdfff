#include "utils/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::utils {
namespace {

TEST(OnceCellTest, SetOnce) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(cell.get_or_init([] { return std::string("third"); }), "first");
}

TEST(OnceCellTest, ValueIsDestroyedWithTheCell) {
  auto v = std::make_shared<int>(1);
  std::weak_ptr<int> w = v;
  {
    OnceCell<std::shared_ptr<int>> cell;
    cell.set(std::move(v));
    EXPECT_FALSE(w.expired());
  }
  EXPECT_TRUE(w.expired());
}

TEST(OnceCellTest, ConcurrentCallersShareOneInitialisation) {
  OnceCell<std::unique_ptr<int>> cell;
  std::atomic<int> inits{0};
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();

  std::thread first([&] {
    cell.get_or_init([&] {
      ++inits;
      entered.set_value();
      release_future.wait();  // hold the initialisation open
      return std::make_unique<int>(7);
    });
  });
  entered.get_future().wait();

  // Everyone arriving now finds the initialisation under way and waits for it.
  std::vector<std::future<int*>> others;
  for (int i = 0; i < 7; ++i) {
    others.push_back(std::async(std::launch::async, [&] {
      return cell.get_or_init([&] {
        ++inits;
        return std::make_unique<int>(-1);
      }).get();
    }));
  }
  auto late_set = std::async(std::launch::async, [&] { return cell.set(std::make_unique<int>(-2)); });
  release.set_value();
  first.join();
  for (auto& f : others) EXPECT_EQ(*f.get(), 7);
  EXPECT_FALSE(late_set.get());
  EXPECT_EQ(inits.load(), 1);
}

TEST(OnceCellTest, FailedInitialisationLeavesTheCellEmpty) {
  OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no config"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return 5; }), 5);
}

}  // namespace
}  // namespace vantrel::utils
