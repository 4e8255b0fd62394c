#include "lattix/threads/qfTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(qfTimerTest, DifferencesAcrossTheCounterWrapAndBackwardsAreSound) {
  struct Case {
    uint32_t start;
    uint32_t now;
    uint32_t expected;
  };
  const Case cases[] = {
      {1000, 1000, 0},            // same tick
      {1000, 4500, 3500},         // plain
      {0xFFFFFF00u, 0x100u, 512}, // the counter wrapped in between
      {4501, 4500, 0},            // stored after the clock was read
      {0x10u, 0xFFFFFFF0u, 0},    // stored after the read, across the wrap
      {0, 0x7FFFFFFFu, 0x7FFFFFFFu},
  };
  for (const Case& test : cases)
    EXPECT_EQ(qfTicksBetween(test.start, test.now), test.expected)
        << test.start << " .. " << test.now;
}

// One thread restarts the stopwatch without pause while another reads it: the elapsed time
// never exceeds what really passed.
TEST(qfTimerTest, ElapsedNeverWrapsWhileAnotherThreadRestarts) {
  const qfTimer real;
  qfTimer shared;
  std::atomic<bool> done{false};
  std::thread restarter([&] {
    while (!done.load())
      shared.restart();
  });
  uint32_t worst = 0;
  while (real.elapsed() < 1000)
    worst = std::max(worst, shared.elapsed());
  done = true;
  restarter.join();
  EXPECT_LE(worst, real.elapsed());
}

} // namespace
