#include "utils/process_registry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantrel::utils {
namespace {

struct Counter {
  std::atomic<int> value{0};
};

struct Tracked {
  static inline int alive = 0;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};

TEST(ProcessRegistryTest, ScopedRegistryHidesAndRestoresTheOuterState) {
  process_registry().get<Counter>().value = 7;
  {
    ScopedProcessRegistry scope;
    EXPECT_EQ(&process_registry(), &scope.registry());
    EXPECT_EQ(process_registry().get<Counter>().value, 0);  // fresh
    process_registry().get<Counter>().value = 1;
    {
      ScopedProcessRegistry inner;
      EXPECT_EQ(process_registry().get<Counter>().value, 0);
    }
    EXPECT_EQ(process_registry().get<Counter>().value, 1);
  }
  EXPECT_EQ(process_registry().get<Counter>().value, 7);
  process_registry().get<Counter>().value = 0;
}

TEST(ProcessRegistryTest, SlotsAreMadeOnceAndDestroyedWithTheirRegistry) {
  {
    ScopedProcessRegistry scope;
    std::vector<std::thread> threads;
    std::vector<Tracked*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &process_registry().get<Tracked>(); });
    }
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
    EXPECT_EQ(Tracked::alive, 1);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

}  // namespace
}  // namespace vantrel::utils
