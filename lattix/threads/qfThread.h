// qfThread: every thread of the system is one of these objects, with a name, a state, a stop
// event and a stopped event. Threads form a tree (each knows the thread that was current when
// it was constructed), and a process-wide registry maps operating-system thread ids to them.
//
// Ownership: the creator owns the object. It stops the thread (stop, or requestStop and later
// join) before destroying it; derived classes call stop() in their destructors so that run()
// never outlives the members it uses. An exception escaping run() is stored in errorMessage()
// and the thread ends normally.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "lattix/core/qfMemMutex.h"
#include "lattix/core/qfMessage.h"
#include "lattix/core/qfThreadInfo.h"
#include "lattix/threads/qfEvent.h"
#include "lattix/threads/qfTimer.h"

class qfThread {
public:
  enum State : int32_t {
    state_created = 0,
    state_running = 1,
    state_suspended = 2,
    state_stopped = 3,
  };

  explicit qfThread(std::string inName = "");
  qfThread(const qfThread&) = delete;
  qfThread& operator=(const qfThread&) = delete;
  virtual ~qfThread();

  // In the running or suspended state: stores the mode and sets the stop event.
  virtual void requestStop(int32_t inMode = 0);
  // requestStop, then join.
  virtual void stop(int32_t inMode = 0);
  // Waits for the thread to end. Returns at once when it never started, when called from the
  // thread itself, or when it has stopped. With inTerminate the wait is first bounded to
  // 250 ms; a thread cannot be killed safely on this platform, so a thread still running then
  // is reported with a warning and waited for until it ends.
  virtual void join(bool inTerminate = false);
  virtual qfSingleEvent& stopEvent() { return itsStopEvent; }
  virtual const qfSingleEvent& stopEvent() const { return itsStopEvent; }
  virtual qfSingleEvent& stoppedEvent() { return itsStoppedEvent; }
  virtual const qfSingleEvent& stoppedEvent() const { return itsStoppedEvent; }
  virtual bool isStopRequested() const { return itsStopEvent.isSet(); }
  virtual bool mayStart() { return true; }
  virtual void beforeRun() {}
  virtual void run() = 0;
  virtual void afterRun() {}
  // Stores the exception, converted to an error message, as the thread's error.
  virtual void setError(const std::exception& inException);
  void setError(const qfErrorMessage& inMessage);

  // Starts the operating-system thread and returns once it has entered its run.
  void start();

  const std::string& name() const { return itsName; }
  void setName(std::string inName) { itsName = std::move(inName); }
  State state() const { return static_cast<State>(itsState.load()); }
  bool isRunning() const { return state() == state_running; }
  uint32_t threadId() const { return itsThreadId.load(); }
  uint32_t waiterId() const { return itsWaiterId.load(); }
  int32_t stopMode() const { return itsStopMode.load(); }
  qfThread* parent() const;
  const qfErrorMessage& errorMessage() const { return itsErrorMessage; }
  const qfTimer& runTimer() const { return itsRunTimer; }
  uint16_t dateOrder() const { return itsDateOrder; }
  void setDateOrder(uint16_t inOrder) { itsDateOrder = inOrder; }
  // "name(id)", as deadlock reports write it.
  std::string description() const;
  // Number of threads this one created that still exist.
  size_t childCount() const;

  // The thread object of the calling thread; the main thread object when none is registered.
  static qfThread* currentThread();
  // Registry lookup; null when the id belongs to no running qfThread.
  static qfThread* threadFor(uint32_t inThreadId);
  // Records the calling thread as the main thread and makes the main thread object current.
  static void registerMainThread();
  // requestStop(0); a thread still running is then joined with the 250 ms grace, and the
  // state is set to stopped.
  static void terminate(qfThread& inThread);
  // Number of threads started since the process began.
  static uint32_t startCount();

protected:
  // For qfMainThread: a thread object that stands for an existing thread.
  struct AlreadyRunning {};
  qfThread(std::string inName, AlreadyRunning);

private:
  void entry();
  void removeChild(qfThread* inChild);

  qfThread* itsParent = nullptr;
  std::atomic<uint32_t> itsThreadId{0};
  std::atomic<uint32_t> itsWaiterId{0};
  std::string itsName;
  std::atomic<int32_t> itsState{state_created};
  std::atomic<int32_t> itsStopMode{0};
  qfTimer itsRunTimer;
  std::thread itsHandle;
  std::mutex itsHandleLock; // guards itsHandle (join from several threads)
  qfErrorMessage itsErrorMessage;
  std::mutex itsStartLock;
  std::condition_variable itsStartCondition;
  std::list<qfThread*> itsChildren; // guarded by the registry lock, like itsParent
  qfSingleEvent itsStopEvent;
  qfSingleEvent itsStoppedEvent;
  uint16_t itsDateOrder = qfThreadInfo::kDefaultDateOrder;

  friend class qfMainThread;
};

// The process's first thread (or the service thread). One static instance, named
// "main thread", always in the running state.
class qfMainThread : public qfThread {
public:
  static qfMainThread& instance();
  void run() override;

private:
  template <typename T> friend class qfNoDestructor;
  qfMainThread();
};

// Waits up to inMilliseconds on inEvent. Returns false at once when the event is set, true
// when the time ran out (0 ms returns true at once; without an event it just sleeps).
bool waitOrStop(uint32_t inMilliseconds, qfEvent* inEvent = nullptr);
