/*
 * Runs the callback on a fixed interval until stopped. Each pass waits on the stop and trigger
 * events for what is left of the interval, clears the trigger, restarts the stopwatch and then
 * calls the callback, logging any exception so the loop goes on.
 */
#include "lattix/threads/qfTimerThread.h"

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"

qfTimerThread::qfTimerThread(std::string inName, uint32_t inIntervalMs,
                             std::function<void()> inCallback)
    : qfThread(std::move(inName)), itsCallback(std::move(inCallback)), itsInterval(inIntervalMs),
      itsWaitEvents({&stopEvent(), &itsTriggerEvent}) {}

qfTimerThread::~qfTimerThread() {
  stop();
}

void qfTimerThread::run() {
  qfTimer watch;
  while (!isStopRequested()) {
    const uint32_t elapsed = watch.elapsed();
    // Example: interval 1000 and elapsed 300 means a wait of at most 700 ms, cut short by a stop
    // or a trigger.
    if (elapsed < itsInterval && !itsTriggerEvent.isSet())
      itsWaitEvents.wait(itsInterval - elapsed);
    itsTriggerEvent.reset();
    if (isStopRequested())
      break;
    // The watch restarts before the callback, so its running time counts toward the next interval.
    watch.restart();
    if (!itsCallback)
      continue;
    try {
      itsCallback();
    } catch (const qfException& e) {
      qfInfoLog::get().logFormat(0, "Error in timer thread: %s", e.what());
    } catch (...) {
      qfInfoLog::get().logText(0, "Unexpected error in timer thread");
    }
  }
}
