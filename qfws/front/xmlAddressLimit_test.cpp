#include "qfws/front/xmlAddressLimit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(xmlAddressLimitTest, EachAddressHoldsAtMostItsShare) {
  xmlAddressLimit limit(2);
  const qfIPv6 first(192, 0, 2, 1);
  const qfIPv6 second("2001:db8::1");
  auto a = limit.take(first);
  auto b = limit.take(first);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limit.take(first));
  EXPECT_EQ(limit.count(first), 2u);
  // Another address is not affected.
  auto c = limit.take(second);
  EXPECT_TRUE(c);
  EXPECT_EQ(limit.count(second), 1u);

  // A slot given back makes room for exactly one more.
  a.reset();
  EXPECT_EQ(limit.count(first), 1u);
  auto d = limit.take(first);
  EXPECT_TRUE(d);
  EXPECT_FALSE(limit.take(first));
  b.reset();
  d.reset();
  EXPECT_EQ(limit.count(first), 0u);

  // A share of 0 is read as 1; a slot may outlive its limit.
  std::unique_ptr<xmlAddressLimit::Slot> kept;
  {
    xmlAddressLimit one(0);
    EXPECT_EQ(one.perAddress(), 1u);
    kept = one.take(first);
    EXPECT_TRUE(kept);
    EXPECT_FALSE(one.take(first));
  }
  kept.reset();
}

TEST(xmlAddressLimitTest, CountsStayExactUnderConcurrentUse) {
  xmlAddressLimit limit(1000);
  const qfIPv6 address(198, 51, 100, 7);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&limit, &address] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = limit.take(address);
        EXPECT_TRUE(slot);
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(limit.count(address), 0u);
}

} // namespace
