#include "lattix/threads/qfAltSignalStack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace {

bool hasAltStack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

TEST(qfAltSignalStackTest, LivesAsLongAsTheObjectAndLeavesAForeignStackAlone) {
  std::thread([] {
    // Sanitizer runtimes give each thread a stack of their own; then there is nothing to do.
    const bool hadOne = hasAltStack();
    {
      const qfAltSignalStack theStack;
      EXPECT_EQ(theStack.installed(), !hadOne);
      EXPECT_TRUE(hasAltStack());
      const qfAltSignalStack theSecond; // the thread has one now
      EXPECT_FALSE(theSecond.installed());
    }
    EXPECT_EQ(hasAltStack(), hadOne);
  }).join();
}

} // namespace
