/*
 * Google Test cases for thread lifecycle, the thread tree and registry, error capture, terminate's
 * grace, qfMemMutex reentrancy and deadlock refusal, events and eventfds, qfTimerThread, and the
 * abort when a running thread object is destroyed. Most tests run their thread bodies through
 * FunctionThread, which stops itself in its destructor as qfThread requires of derived classes.
 * Tests synchronise through events, atomics and short waitOrStop polls rather than fixed sleeps,
 * so each waits only as long as the condition takes.
 */
#include "lattix/threads/qfThread.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/threads/qfTimerThread.h"
#include "tests/support/qfTestLog.h"

namespace {

// A thread running a given function.
class FunctionThread : public qfThread {
public:
  FunctionThread(std::string inName, std::function<void(qfThread&)> inBody)
      : qfThread(std::move(inName)), itsBody(std::move(inBody)) {}
  // Stopping here, before the body member is destroyed, keeps run() from using a destroyed
  // function object.
  ~FunctionThread() override { stop(); }
  void run() override { itsBody(*this); }

private:
  std::function<void(qfThread&)> itsBody;
};

TEST(qfThreadTest, LifecycleTreeAndRegistry) {
  // Registering first makes the main thread object current here, so it becomes the parent of the
  // worker built on the next line.
  qfThread::registerMainThread();
  std::atomic<qfThread*> seenCurrent{nullptr};
  FunctionThread thread("worker", [&](qfThread& self) {
    seenCurrent = qfThread::currentThread();
    self.stopEvent().wait();
  });
  EXPECT_EQ(thread.state(), qfThread::state_created);
  EXPECT_EQ(thread.parent(), &qfMainThread::instance());
  thread.start();
  // start() returns only after entry() has moved the state to running and stored the id.
  EXPECT_EQ(thread.state(), qfThread::state_running);
  EXPECT_NE(thread.threadId(), 0u);
  EXPECT_EQ(qfThread::threadFor(thread.threadId()), &thread);
  thread.stop();
  EXPECT_EQ(thread.state(), qfThread::state_stopped);
  EXPECT_TRUE(thread.stoppedEvent().isSet());
  EXPECT_EQ(seenCurrent.load(), &thread);
  // entry() removes its id from the registry before it ends, so a lookup after stop finds nothing.
  EXPECT_EQ(qfThread::threadFor(thread.threadId()), nullptr);
  thread.stop(); // a second stop on an ended thread returns at once
  // This thread's current object is still the main one; the worker's thread-local value never
  // reaches it.
  EXPECT_EQ(qfThread::currentThread(), &qfMainThread::instance());
}

TEST(qfThreadTest, ChildrenInheritDateOrderAndLeaveTheirParent) {
  std::atomic<uint16_t> childOrder{0};
  std::atomic<size_t> childrenWhileAlive{0};
  // The parent links under the thread that constructs the object, so a child built inside the
  // parent's run hangs under the parent.
  FunctionThread parent("parent", [&](qfThread& self) {
    self.setDateOrder(2);
    // Never started: its destructor's stop finds nothing to join and then unlinks it from the
    // parent.
    FunctionThread child("child", [](qfThread&) {});
    childOrder = child.dateOrder();
    childrenWhileAlive = self.childCount();
    self.join(); // joining itself returns at once
  });
  parent.start();
  parent.join();
  EXPECT_EQ(childOrder.load(), 2);
  EXPECT_EQ(childrenWhileAlive.load(), 1u);
  // Read after the run ended, when the child's destructor had already removed it from the parent's
  // list.
  EXPECT_EQ(parent.childCount(), 0u);
}

// The core layer (log, dates, deadlock reports) learns the thread objects' names and date
// orders through qfThreadInfo.
TEST(qfThreadTest, TheCoreLayerSeesTheThreadObjects) {
  qfInfoLog& log = qfInfoLog::get();
  const uint8_t savedLevel = log.level();
  // Set to 5 for this test and put back afterwards.
  log.setLevel(5);
  std::string line;
  std::string nameById;
  uint16_t order = 0;
  FunctionThread thread("TaggedThread", [&](qfThread& self) {
    self.setDateOrder(3);
    line = log.formatConsoleLine("x");
    order = qfThreadInfo::get().callingThreadDateOrder();
    nameById = qfThreadInfo::get().threadName(qfCurrentThreadId());
  });
  thread.start();
  thread.join();
  log.setLevel(savedLevel);
  EXPECT_NE(line.find(" TaggedThread] "), std::string::npos) << line;
  EXPECT_EQ(order, 3);
  EXPECT_EQ(nameById, "TaggedThread");
  EXPECT_EQ(qfThreadInfo::get().callingThreadName(), qfMainThread::instance().name());
  // No thread object is registered under id 0, so the name is empty.
  EXPECT_EQ(qfThreadInfo::get().threadName(0), "");
}

TEST(qfThreadTest, ExceptionsEndTheRunAndAreKept) {
  // One thrower each for qfException, a std::exception and a non-exception type, covering both
  // catch branches in entry().
  FunctionThread qfThrower("qf", [](qfThread&) { throw qfException(515, "gone"); });
  FunctionThread stdThrower("std", [](qfThread&) { throw std::runtime_error("boom"); });
  FunctionThread intThrower("int", [](qfThread&) { throw 7; });
  for (qfThread* thread : std::vector<qfThread*>{&qfThrower, &stdThrower, &intThrower}) {
    thread->start();
    thread->join();
    EXPECT_EQ(thread->state(), qfThread::state_stopped);
  }
  EXPECT_EQ(qfThrower.errorMessage().errorValue(), 515);
  // A std::exception's own text survives in the message even though its error value becomes the
  // generic 261.
  EXPECT_EQ(stdThrower.errorMessage().errorValue(), 261);
  EXPECT_NE(stdThrower.errorMessage().getText().find("boom"), std::string::npos);
  EXPECT_EQ(intThrower.errorMessage().errorValue(), 261);
  // A thrown int lands in the catch-all branch, whose internal error names the source path.
  EXPECT_NE(intThrower.errorMessage().getText().find("lattix/threads/qfThread"), std::string::npos);
}

TEST(qfThreadTest, TerminateWaitsForAThreadThatIgnoresItsFirstStop) {
  std::atomic<bool> release{false};
  FunctionThread stubborn("stubborn", [&](qfThread&) {
    // The loop sleeps without the stop event, so the stop request never ends this run.
    while (!release)
      waitOrStop(10);
  });
  stubborn.start();
  FunctionThread releaser("releaser", [&](qfThread&) {
    // Holds off the release for about 400 ms, longer than terminate's 250 ms grace.
    waitOrStop(400);
    release = true;
  });
  releaser.start();
  qfThread::terminate(stubborn);
  // terminate returned only after the release, showing it waits past the grace instead of giving
  // up.
  EXPECT_TRUE(release.load());
  EXPECT_EQ(stubborn.state(), qfThread::state_stopped);
}

TEST(qfMemMutexTest, ReentrantLockingAndForeignUnlock) {
  qfInfoLog::get().setLevel(6);
  qftest::LogCapture capture(6);
  qfMemMutex mutex("reentrant");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(mutex.lock());
  EXPECT_EQ(mutex.lockCount(), 3u);
  for (int i = 0; i < 3; ++i)
    mutex.unlock();
  EXPECT_FALSE(mutex.isLocked());
  // The test expects an unlock with no lock held to leave the mutex unlocked and log exactly one
  // assertion line.
  mutex.unlock(); // a fourth unlock only fails an assertion
  EXPECT_FALSE(mutex.isLocked());
  EXPECT_EQ(capture.countStartingWith("Assertion failed."), 1u);

  mutex.lock();
  // The mutex is held by the main thread; the test expects another thread's unlock to be refused
  // and logged as a second assertion.
  FunctionThread foreign("foreign", [&](qfThread&) { mutex.unlock(); });
  foreign.start();
  foreign.join();
  EXPECT_TRUE(mutex.isLocked());
  EXPECT_EQ(capture.countStartingWith("Assertion failed."), 2u);
  mutex.unlock();
  qfInfoLog::get().setLevel(3);
}

TEST(qfMemMutexTest, DeadlockIsRefusedToTheThreadClosingTheCycle) {
  qftest::LogCapture capture(0);
  qfMemMutex first("first mutex");
  qfMemMutex second("second mutex");
  qfSingleEvent holdsSecond;
  std::atomic<bool> otherGotFirst{false};

  // Takes second, then blocks on first while the main thread holds it, so the main thread's
  // request for second would close a cycle.
  FunctionThread other("other thread", [&](qfThread&) {
    qfStMutex lockSecond(second);
    holdsSecond.set();
    qfStMutex lockFirst(first); // blocks until the main thread gives up first
    otherGotFirst = true;
  });

  qfStMutex lockFirst(first);
  other.start();
  holdsSecond.wait();
  // Wait until the other thread is blocked on the first mutex.
  while (qfMemMutex::awaitedBy(other.threadId()) != &first)
    waitOrStop(1);
  try {
    qfStMutex lockSecond(second);
    FAIL() << "the cycle was not detected";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 261);
    const std::string text = e.what();
    // The report is expected to start with the refused thread and list both mutexes and the other
    // thread in the cycle.
    EXPECT_EQ(text.rfind("Detected deadlock. main thread(", 0), 0u) << text;
    EXPECT_NE(text.find("->[first mutex("), std::string::npos) << text;
    EXPECT_NE(text.find("->[second mutex("), std::string::npos) << text;
    EXPECT_NE(text.find("]-other thread("), std::string::npos) << text;
  }
  EXPECT_FALSE(otherGotFirst.load()); // still waiting
  // Once first is released the other thread's blocked lock succeeds, so join returns.
  lockFirst.unlock();
  other.join();
  EXPECT_TRUE(otherGotFirst.load());
  EXPECT_EQ(capture.countStartingWith("Detected deadlock. "), 1u);
}

// Two threads take the same two mutexes in opposite orders, over and over. Free mutexes are
// taken without the wait graph, yet every cycle is still found by one of the two (so the
// test ends) and refused with 261.
TEST(qfMemMutexTest, OppositeLockOrdersNeverHang) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports the deliberate opposite lock orders as a potential "
                  "deadlock";
#endif
  qftest::LogCapture capture(0);
  qfMemMutex first("first mutex");
  qfMemMutex second("second mutex");
  std::atomic<uint32_t> refused{0};
  const auto lockBoth = [&](qfMemMutex& inOuter, qfMemMutex& inInner) {
    for (int i = 0; i < 300; ++i) {
      try {
        qfStMutex outer(inOuter);
        // The pause widens the window in which each thread holds its outer mutex while the other
        // wants it.
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // let the other collide
        qfStMutex inner(inInner);
      } catch (const qfException& e) {
        EXPECT_EQ(e.errorValue(), 261);
        ++refused;
      }
    }
  };
  FunctionThread forward("forward", [&](qfThread&) { lockBoth(first, second); });
  FunctionThread backward("backward", [&](qfThread&) { lockBoth(second, first); });
  forward.start();
  backward.start();
  forward.join();
  backward.join();
  EXPECT_FALSE(first.isLocked());
  EXPECT_FALSE(second.isLocked());
  // Every refusal logs one deadlock line, so the two counts must match.
  EXPECT_EQ(capture.countStartingWith("Detected deadlock. "), refused.load());
}

TEST(qfEventTest, ManualResetEventfdAndMultiWaits) {
  qfSingleEvent one;
  qfSingleEvent two;
  qfMultiEvent both({&one, &two});
  // Nothing is set and 0 ms only checks the state, so the wait fails at once.
  EXPECT_FALSE(both.wait(0));
  EXPECT_TRUE(waitOrStop(1, &one)); // time ran out

  std::vector<int> fds;
  // Asking for handles makes both eventfds; fds[1] belongs to two, matching the member order.
  both.addHandles(fds);
  ASSERT_EQ(fds.size(), 2u);
  pollfd pfd{fds[1], POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);

  two.set();
  // A second set bumps the count but leaves the eventfd counter at 1.
  two.set();
  EXPECT_EQ(poll(&pfd, 1, 0), 1); // readable while set
  EXPECT_TRUE(both.isSet());
  EXPECT_EQ(both.setOrNull(), &two);
  // one is registered and not set, two is found set during registration, so the wait returns two
  // without blocking.
  EXPECT_EQ(qfWaitForAny({&one, &two}, kInfinite), &two);
  EXPECT_FALSE(waitOrStop(1000, &both)); // returns at once: set
  EXPECT_EQ(two.count(), 2u);

  two.reset();
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
  EXPECT_FALSE(both.isSet());

  FunctionThread setter("setter", [&](qfThread&) {
    waitOrStop(20);
    one.set();
  });
  setter.start();
  // The setter sets one after about 20 ms; the multi-event wait maps it to both and returns true.
  EXPECT_TRUE(both.wait(kInfinite));
  EXPECT_TRUE(one.isSet());
}

// The eventfd is made when first asked for; an event set before that is readable at once.
TEST(qfEventTest, EventfdMadeLateFollowsTheState) {
  qfSingleEvent event;
  event.set();
  // The eventfd is made only here, after set(), and starts out readable because the event was
  // already set.
  pollfd pfd{event.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 1);
  event.reset();
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
  event.set();
  EXPECT_EQ(poll(&pfd, 1, 0), 1);
  EXPECT_EQ(event.fd(), pfd.fd); // one descriptor for the event's life
}

TEST(qfEventTest, PulseReleasesWaitersWithoutStayingSet) {
  qfSingleEvent event;
  std::atomic<bool> released{false};
  FunctionThread waiter("waiter", [&](qfThread&) { released = event.wait(kInfinite); });
  waiter.start();
  // Pulses are repeated because one sent before the waiter registers releases nobody.
  while (!released) {
    event.pulse();
    waitOrStop(5);
  }
  waiter.join();
  EXPECT_TRUE(released.load());
  // Pulses never set the flag, so the event ends unset.
  EXPECT_FALSE(event.isSet());
}

// A pulse of the second event ends the wait: the wait names that event, not the first one.
TEST(qfEventTest, WaitForAnyNamesTheEventThatEndedTheWait) {
  for (int theWhich = 0; theWhich < 3; ++theWhich) {
    SCOPED_TRACE(theWhich);
    qfSingleEvent theFirst;
    qfSingleEvent theSecond;
    qfSingleEvent theThird;
    qfMultiEvent theGroup({&theSecond, &theThird});
    qfSingleEvent* const kEvents[] = {&theFirst, &theSecond, &theThird};
    // Pulsing second or third ends the wait with the group, since qfWaitForAny maps each single
    // back to the event passed in.
    qfEvent* const kExpected[] = {&theFirst, &theGroup, &theGroup};
    std::atomic<qfEvent*> theResult{nullptr};
    std::atomic<bool> theDone{false};
    FunctionThread theWaiter("waiter", [&](qfThread&) {
      theResult = qfWaitForAny({&theFirst, &theGroup}, kInfinite);
      theDone = true;
    });
    theWaiter.start();
    while (!theDone) {
      kEvents[theWhich]->pulse();
      waitOrStop(5);
    }
    theWaiter.join();
    EXPECT_EQ(kExpected[theWhich], theResult.load());
  }
  // Nothing set or pulsed: a time-out names nothing.
  qfSingleEvent theIdle;
  // A 10 ms wait with nothing set or pulsed ends on the time-out and yields null.
  EXPECT_EQ(nullptr, qfWaitForAny({&theIdle}, 10));
}

TEST(qfTimerThreadTest, TriggerRunsAtOnceAndThrowingCallbacksKeepTheTimer) {
  qftest::LogCapture capture(0);
  std::atomic<int> runs{0};
  // With a 30000 ms interval only trigger() can cause a run within the test.
  qfTimerThread timer("timer", 30000, [&] {
    ++runs;
    if (runs == 1)
      throw qfException(263, "disk gone");
    throw std::runtime_error("other");
  });
  timer.start();
  EXPECT_EQ(runs.load(), 0);
  timer.trigger();
  while (runs < 1)
    waitOrStop(1);
  timer.trigger();
  while (runs < 2)
    waitOrStop(1);
  timer.stop();
  EXPECT_EQ(runs.load(), 2); // the 30000 ms interval never elapsed
  EXPECT_EQ(capture.countStartingWith("Error in timer thread: disk gone."), 1u);
  EXPECT_EQ(capture.countStartingWith("Unexpected error in timer thread"), 1u);
}

TEST(qfTimerThreadTest, ShortIntervalRunsRepeatedly) {
  std::atomic<int> runs{0};
  // A 5 ms interval lets the timer run three times without any trigger.
  qfTimerThread timer("fast", 5, [&] { ++runs; });
  timer.start();
  while (runs < 3)
    waitOrStop(1);
  timer.stop();
  EXPECT_GE(runs.load(), 3);
}

// A class that forgets to stop its thread in its destructor.
class CarelessThread : public qfThread {
public:
  CarelessThread() : qfThread("Careless") {}
  void run() override {
    itsInRun.set();
    while (!isStopRequested())
      waitOrStop(1000, &stopEvent());
  }
  // Set once run() has been entered. start() returns before that, and destroying the object in
  // between would have the new thread call run() through the base class's table.
  qfSingleEvent itsInRun;
};

TEST(qfThreadDeathTest, DestroyingARunningThreadAbortsWithAClearMessage) {
  // The threadsafe style runs the death statement in a fresh process, which is needed when threads
  // exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The object is destroyed while run() loops, which must abort with the destructor's message.
  EXPECT_DEATH(
      {
        auto theThread = std::make_unique<CarelessThread>();
        theThread->start();
        theThread->itsInRun.wait();
        theThread.reset();
      },
      "Thread \"Careless\" destroyed while its thread still runs");
  // Stopped first, the same object goes quietly.
  auto theThread = std::make_unique<CarelessThread>();
  theThread->start();
  // After stop() the state is stopped and the handle joined, so the destructor's check passes and
  // it has nothing left to join.
  theThread->stop();
  theThread.reset();
}

} // namespace
