/*
 * Runs each qfThread on its own std::thread and keeps a process-wide registry from
 * operating-system thread id to thread object, plus a parent/children tree. start() spawns the
 * thread into entry(), which registers it, releases start() through a condition variable, calls
 * beforeRun, run and afterRun while catching exceptions, then marks the object stopped and
 * unregisters it. Stopping is cooperative: requestStop sets the stop event and join waits on the
 * stopped event before joining the handle. The registry lock guards the map, the tree links and
 * the final move to the stopped state, which entry() and terminate() can both make.
 */
#include "lattix/threads/qfThread.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/core/qfThreadInfo.h"
#include "lattix/threads/qfAltSignalStack.h"

namespace {

// The process-wide registry: operating-system thread id -> thread object. Its lock also
// guards the parent/children links of the thread tree and every change to the stopped state.
struct Registry {
  // Guards the map, every itsParent and itsChildren, and each store of state_stopped.
  std::mutex lock;
  std::map<uint32_t, qfThread*> threads;
  // Incremented on every insertion into or removal from threads.
  uint32_t changes = 0;
};

Registry& registry() {
  // Built on the first call, so the registry exists before any thread object needs it.
  static qfNoDestructor<Registry> theRegistry;
  return *theRegistry;
}

// Set by entry() for threads started here and by registerMainThread for the main thread; null on
// any other thread.
thread_local qfThread* tCurrentThread = nullptr;
std::atomic<bool> gMainRegistered{false};
// Incremented once per thread that reaches its run, never decremented.
std::atomic<uint32_t> gStartCount{0};

constexpr const char kSourcePath[] = "lattix/threads/qfThread";

// The core layer's view of the threads, answered from the thread objects.
class ThreadObjects final : public qfThreadInfo {
public:
  constexpr ThreadObjects() = default;
  std::string callingThreadName() const override { return qfThread::currentThread()->name(); }
  uint16_t callingThreadDateOrder() const override {
    return qfThread::currentThread()->dateOrder();
  }
  std::string threadName(uint32_t inThreadId) const override {
    const qfThread* thread = qfThread::threadFor(inThreadId);
    return thread != nullptr ? thread->name() : std::string();
  }
};

// constinit makes the object exist before dynamic initialization, so installing it never depends
// on the order statics are built.
constinit const ThreadObjects gThreadObjects;

} // namespace

// The parent is the object of the constructing thread, not the one that will start it; a child
// made inside a run() inherits that thread's date order, 2 in the test that sets it.
qfThread::qfThread(std::string inName) : itsName(std::move(inName)) {
  if (!gMainRegistered.load())
    registerMainThread();
  qfThread* parent = currentThread();
  std::lock_guard<std::mutex> guard(registry().lock);
  itsParent = parent;
  parent->itsChildren.push_back(this);
  itsDateOrder = parent->itsDateOrder;
}

// Stands for a thread that already runs: no parent link, no handle, state already running.
qfThread::qfThread(std::string inName, AlreadyRunning)
    : itsName(std::move(inName)), itsState(state_running) {}

// The check must come first: a running thread may still call members of the derived object that
// was destroyed before this base destructor.
qfThread::~qfThread() {
  const State current = state();
  if (current == state_running || current == state_suspended) {
    // The derived part of the object is already gone while its run() may still use it: going
    // on would be a use after free. This is a programming error; say so clearly and stop.
    const std::string text =
        fmt::format("Assertion failed.  Thread \"{}\" destroyed while its thread still runs; "
                    "its class must stop it in its destructor.",
                    itsName);
    qfInfoLog::get().logText(0, text);
    const std::string line = text + "\n";
    // Written straight to stderr as well, so the message is still seen if the log is not flushed
    // before the abort.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::abort();
  }
  {
    // Children lose their parent rather than being destroyed; the tree holds no ownership.
    std::lock_guard<std::mutex> guard(registry().lock);
    for (qfThread* child : itsChildren)
      child->itsParent = nullptr;
    itsChildren.clear();
    if (itsParent != nullptr)
      itsParent->itsChildren.remove(this);
    itsParent = nullptr;
  }
  // A handle that was already joined by stop() or join() is not joinable, so a stopped thread
  // passes straight through.
  std::lock_guard<std::mutex> guard(itsHandleLock);
  if (itsHandle.joinable()) {
    // An object destroyed by its own thread cannot wait for itself.
    if (itsHandle.get_id() == std::this_thread::get_id())
      itsHandle.detach();
    else
      itsHandle.join();
  }
}

qfThread* qfThread::parent() const {
  std::lock_guard<std::mutex> guard(registry().lock);
  return itsParent;
}

size_t qfThread::childCount() const {
  std::lock_guard<std::mutex> guard(registry().lock);
  return itsChildren.size();
}

std::string qfThread::description() const {
  return itsName + "(" + std::to_string(threadId()) + ")";
}

// Created and stopped threads are left untouched, which makes a second stop on an ended thread a
// no-op.
void qfThread::requestStop(int32_t inMode) {
  const State current = state();
  if (current != state_running && current != state_suspended)
    return;
  if (current == state_suspended)
    itsState.store(state_running);
  // The mode is stored before the event is set, so a run() woken by the stop event reads the new
  // mode.
  itsStopMode.store(inMode);
  itsStopEvent.set();
}

void qfThread::stop(int32_t inMode) {
  requestStop(inMode);
  join(false);
}

void qfThread::join(bool inTerminate) {
  const uint32_t caller = qfCurrentThreadId();
  // Joining oneself would deadlock, so it returns at once.
  if (caller == threadId())
    return;
  {
    std::lock_guard<std::mutex> guard(itsHandleLock);
    // Not joinable means never started or already joined; either way there is nothing to wait for.
    if (!itsHandle.joinable())
      return;
  }
  if (state() != state_stopped) {
    // Records which thread is waiting on this one, readable through waiterId().
    itsWaiterId.store(caller);
    if (inTerminate && !itsStoppedEvent.wait(250)) {
      // A thread cannot be killed safely here: it may hold locks or own memory others use.
      // Every wait of our threads also ends on its stop event, so it ends soon after.
      qfInfoLog::get().logText(
          2, fmt::format("qfThread::join thread {} \"{}\" did not stop within 250 ms; waiting "
                         "for it to end",
                         threadId(), itsName));
    }
    // With or without the grace period, the wait ends only when entry() or terminate() sets the
    // stopped event.
    itsStoppedEvent.wait(kInfinite);
  }
  std::lock_guard<std::mutex> guard(itsHandleLock);
  if (itsHandle.joinable())
    itsHandle.join();
}

void qfThread::setError(const std::exception& inException) {
  setError(fromException(inException));
}

void qfThread::setError(const qfErrorMessage& inMessage) {
  // A second error may only repeat the value of the first; the message itself is overwritten
  // either way.
  qfAssert(itsErrorMessage.errorValue() == 0 ||
           itsErrorMessage.errorValue() == inMessage.errorValue());
  itsErrorMessage = inMessage;
}

void qfThread::start() {
  // The thread id is stored by entry() and only by entry(), so a nonzero id means this object has
  // run before.
  qfAssert(threadId() == 0);
  {
    std::lock_guard<std::mutex> guard(itsHandleLock);
    // A handle left from an earlier run is joined before the member is assigned a new std::thread,
    // as assigning over a joinable one terminates the program.
    if (itsHandle.joinable())
      itsHandle.join();
  }
  itsStopEvent.reset();
  itsStoppedEvent.reset();
  // A derived class can refuse the start; the object then keeps its previous state and no thread
  // is made.
  if (!mayStart())
    return;
  itsState.store(state_created);
  {
    std::lock_guard<std::mutex> guard(itsHandleLock);
    try {
      itsHandle = std::thread(&qfThread::entry, this);
    } catch (const std::system_error&) {
      qfInfoLog::get().logFormat(6, "%s", "throwing bad_alloc");
      // A failure to create the thread reaches callers as bad_alloc, after a level 6 log line.
      throw std::bad_alloc();
    }
  }
  std::unique_lock<std::mutex> lock(itsStartLock);
  // entry() changes the state while holding itsStartLock, so the predicate cannot miss the notify;
  // start() returns only once the new thread is registered and running.
  itsStartCondition.wait(lock, [this] { return state() != state_created; });
}

void qfThread::entry() {
  // A stack overflow in run() is then still logged and dumped by the fatal-signal handler.
  const qfAltSignalStack theSignalStack;
  tCurrentThread = this;
  const uint32_t id = qfCurrentThreadId();
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().threads[id] = this;
    ++registry().changes;
    // The start lock is taken inside the registry lock, so start() wakes to find the id stored and
    // the registry entry present.
    std::lock_guard<std::mutex> start(itsStartLock);
    itsThreadId.store(id);
    itsState.store(state_running);
  }
  itsStartCondition.notify_all();

  itsRunTimer.restart();
  gStartCount.fetch_add(1);
  const auto reportUnhandled = [this, id] {
    qfInfoLog::get().logText(
        6, fmt::format("qfThread::executeRunMethod - unhandled exception threadId = {} "
                       "threadName = \"{}\"",
                       id, itsName));
  };
  // Anything run() throws ends the run normally: the error is stored and the thread still goes
  // through afterRun and the stopped state.
  try {
    beforeRun();
    run();
  } catch (const std::exception& e) {
    setError(e);
  } catch (...) {
    reportUnhandled();
    qfAssert(!"unhandled exception in thread");
    // The source path and line go into the message, which is how a non-std exception can be traced
    // here.
    setError(qfErrorMessage::internalError(kSourcePath, __LINE__));
  }
  try {
    // Errors from afterRun are logged only; they never replace the error stored from run().
    afterRun();
  } catch (...) {
    reportUnhandled();
  }

  // Frees OpenSSL's per-thread state before the thread exits.
  OPENSSL_thread_stop();
  tCurrentThread = nullptr;
  std::lock_guard<std::mutex> guard(registry().lock);
  // terminate() may already have marked the object stopped; the registry lock makes the test and
  // the store one step, so the stopped event is set once.
  if (state() != state_stopped) {
    itsState.store(state_stopped);
    itsStoppedEvent.set();
  }
  registry().threads.erase(id);
  ++registry().changes;
}

// Threads not started here, and the main thread before registration, all answer with the main
// thread object.
qfThread* qfThread::currentThread() {
  return tCurrentThread != nullptr ? tCurrentThread : &qfMainThread::instance();
}

qfThread* qfThread::threadFor(uint32_t inThreadId) {
  std::lock_guard<std::mutex> guard(registry().lock);
  auto found = registry().threads.find(inThreadId);
  return found == registry().threads.end() ? nullptr : found->second;
}

void qfThread::registerMainThread() {
  qfMainThread& main = qfMainThread::instance();
  const uint32_t id = qfCurrentThreadId();
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    // When the main object is registered again from another thread, the old id's entry is dropped
    // so the map does not name the main object twice.
    const uint32_t previous = main.itsThreadId.exchange(id);
    if (previous != 0 && previous != id)
      registry().threads.erase(previous);
    registry().threads[id] = &main;
    ++registry().changes;
  }
  // Only the calling thread becomes current; other threads keep their own value.
  tCurrentThread = &main;
  gMainRegistered.store(true);
}

// join(true) still waits until the thread ends, so the stopped state stored afterwards is set
// after run() has returned.
void qfThread::terminate(qfThread& inThread) {
  inThread.requestStop(0);
  const State current = inThread.state();
  if (current == state_running || current == state_suspended) {
    qfInfoLog::get().logText(
        6, fmt::format("qfThread::terminate warning calling terminate for thread {}",
                       inThread.threadId()));
    inThread.join(true);
    std::lock_guard<std::mutex> guard(registry().lock);
    if (inThread.state() != state_stopped) {
      inThread.itsState.store(state_stopped);
      inThread.itsStoppedEvent.set();
    }
  }
}

uint32_t qfThread::startCount() {
  return gStartCount.load();
}

// Building the main object is what switches the core layer to answering through the thread
// objects.
qfMainThread::qfMainThread() : qfThread(qfThreadInfo::kMainThreadName, AlreadyRunning{}) {
  // From now on a thread object answers for every thread.
  qfThreadInfo::install(gThreadObjects);
}

qfMainThread& qfMainThread::instance() {
  static qfNoDestructor<qfMainThread> theMainThread;
  return *theMainThread;
}

void qfMainThread::run() {
  qfAssert(!"the main thread object has no run of its own");
}

// Cases: event already set gives false; zero milliseconds gives true without waiting; no event
// sleeps the full time and gives true; otherwise the result is the inverse of the event wait.
bool waitOrStop(uint32_t inMilliseconds, qfEvent* inEvent) {
  if (inEvent != nullptr && inEvent->isSet())
    return false;
  if (inMilliseconds == 0)
    return true;
  if (inEvent == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(inMilliseconds));
    return true;
  }
  return !inEvent->wait(inMilliseconds);
}
