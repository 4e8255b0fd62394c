#include "lattix/threads/qfTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Stored ticks come from the 64-bit counter: differences beyond 24.8 and 49.7 days (where a
// signed or unsigned 32-bit difference would start again) stay exact.
TEST(qfTimerTest, DifferencesAreExactForLongSpansAndZeroBackwards) {
  constexpr uint64_t kDay = 24ull * 3600 * 1000;
  struct Case {
    uint64_t start;
    uint64_t now;
    uint64_t expected;
  };
  const Case cases[] = {
      {1000, 1000, 0},                    // same tick
      {1000, 4500, 3500},                 // plain
      {4501, 4500, 0},                    // stored after the clock was read
      {0xFFFFFF00u, 0x100000100u, 0x200}, // across the 32-bit counter's wrap
      {5, 5 + 25 * kDay, 25 * kDay},      // past 2^31 ms
      {5, 5 + 50 * kDay, 50 * kDay},      // past 2^32 ms
      {7 + 50 * kDay, 5 + 50 * kDay, 0},  // backwards, far from 0
      {0, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& test : cases)
    EXPECT_EQ(qfTicksBetween(test.start, test.now), test.expected)
        << test.start << " .. " << test.now;
}

TEST(qfTimerTest, TickCountsFollowOneClock) {
  const uint64_t wide = qfTickCount64();
  const uint32_t narrow = qfTickCount();
  // The 32-bit counter is the low half of the 64-bit one (read a moment later).
  EXPECT_LT(static_cast<uint32_t>(narrow - static_cast<uint32_t>(wide)), 1000u);
  const qfTimer timer;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(timer.elapsed(), 20u);
  EXPECT_GE(timer.elapsedLong(), 20u);
  EXPECT_LT(timer.elapsedLong(), 60000u);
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
