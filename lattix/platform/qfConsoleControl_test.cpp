/*
 * Checks that signals reach the newest qfConsoleControl, that the previous handler comes back
 * after the last one is destroyed, and that a throwing stop function does not stop later
 * deliveries.
 */
#include "lattix/platform/qfConsoleControl.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

std::atomic<int> gPreviousHandlerCalls{0};

// Counts calls of the SIGHUP handler that is installed before any qfConsoleControl exists.
void previousHandler(int) {
  gPreviousHandlerCalls.fetch_add(1);
}

// Waits (bounded) until inCounter reaches inValue.
bool reaches(const std::atomic<int>& inCounter, int inValue) {
  // Polls for up to 500 × 10 ms, about five seconds; the equality at the end also fails on extra
  // calls.
  for (int i = 0; i < 500 && inCounter.load() < inValue; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return inCounter.load() == inValue;
}

TEST(qfConsoleControlTest, TheNewestObjectGetsTheSignalsAndTheOldHandlersComeBack) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = previousHandler;
  sigemptyset(&action.sa_mask);
  // Installed first so the test can see it restored once every control is gone.
  ASSERT_EQ(0, sigaction(SIGHUP, &action, &saved));

  std::atomic<int> theFirst{0};
  std::atomic<int> theSecond{0};
  {
    qfConsoleControl theOuter([&] { theFirst.fetch_add(1); });
    ::raise(SIGHUP);
    EXPECT_TRUE(reaches(theFirst, 1));
    {
      qfConsoleControl theInner([&] { theSecond.fetch_add(1); });
      ::raise(SIGTERM);
      EXPECT_TRUE(reaches(theSecond, 1));
    }
    ::raise(SIGINT);
    // With the inner object destroyed, the outer one is the newest again.
    EXPECT_TRUE(reaches(theFirst, 2));
    EXPECT_EQ(1, theSecond.load());
  }
  // Never called while a control existed, because its handler had replaced this one.
  EXPECT_EQ(0, gPreviousHandlerCalls.load());
  ::raise(SIGHUP);
  // raise runs the restored handler before it returns, so the count is checked without waiting.
  EXPECT_EQ(1, gPreviousHandlerCalls.load());
  sigaction(SIGHUP, &saved, nullptr);
}

TEST(qfConsoleControlTest, AFailingStopFunctionDoesNotEndTheWatcher) {
  std::atomic<int> theCalls{0};
  qfConsoleControl theControl([&] {
    // Only the first call throws; the second signal must still arrive.
    if (theCalls.fetch_add(1) == 0)
      throw std::runtime_error("first stop fails");
  });
  ::raise(SIGTERM);
  EXPECT_TRUE(reaches(theCalls, 1));
  ::raise(SIGTERM);
  EXPECT_TRUE(reaches(theCalls, 2));
}

} // namespace
