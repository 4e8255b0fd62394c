// qfTimerThread: calls a function every interval until stopped; trigger() runs it at once.
// Exceptions from the callback are logged and the timer keeps running.
#pragma once

#include <functional>

#include "lattix/threads/qfThread.h"

class qfTimerThread : public qfThread {
public:
  qfTimerThread(std::string inName, uint32_t inIntervalMs, std::function<void()> inCallback);
  ~qfTimerThread() override;

  // Makes the callback run at once; the next interval counts from then.
  virtual void trigger() { itsTriggerEvent.set(); }
  void run() override;

  uint32_t interval() const { return itsInterval; }

private:
  std::function<void()> itsCallback;
  uint32_t itsInterval;
  qfSingleEvent itsTriggerEvent;
  qfMultiEvent itsWaitEvents;
};
