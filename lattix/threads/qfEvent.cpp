/*
 * Implements manual-reset events that threads can block on, singly or in groups, and that can also
 * be watched with poll() through an eventfd. A qfSingleEvent keeps its flag, a set/pulse counter
 * and the waiters registered on it, all guarded by its own mutex. A qfMultiEvent holds no state of
 * its own and forwards every call to its members. qfWaitForAny flattens its events into single
 * events, registers one stack qfEventWaiter on each, sleeps on that waiter's condition, then
 * unregisters and maps the single event that woke it back to the caller's event.
 */
#include "lattix/threads/qfEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"

namespace {

// Logs the failure at level 6, then throws qfErr_resFull; every failing eventfd call here ends in
// this function.
[[noreturn]] void throwResFull() {
  qfInfoLog::get().logFormat(6, "%s", "throwing qfErr_resFull");
  throw qfException(qfErr_resFull);
}

} // namespace

// Only the first signal records its source, so when two events fire in turn the waiter reports the
// earlier one; later signals just keep the flag true.
void qfEventWaiter::signal(const qfSingleEvent* inSource) {
  {
    std::lock_guard<std::mutex> guard(itsMutex);
    if (!itsSignalled)
      itsSource = inSource;
    itsSignalled = true;
  }
  // Notified outside the lock, so that the woken thread does not at once wait for it. The
  // waiter is still there: the event calls this under its own lock, which the waiting
  // thread needs to remove the waiter before it goes.
  itsCondition.notify_all();
}

bool qfEvent::wait(uint32_t inMilliseconds) {
  return qfWaitForAny({this}, inMilliseconds) != nullptr;
}

qfSingleEvent::qfSingleEvent() = default;

// Made lazily under the event's lock, with the initial counter mirroring the flag: an event
// already set gets a counter of 1 and is readable at once, so the descriptor agrees with the state
// no matter when it is first asked for.
int qfSingleEvent::fd() const {
  std::lock_guard<std::mutex> guard(itsMutex);
  if (itsFd < 0) {
    const int made = ::eventfd(itsSet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0)
      throwResFull();
    itsFd = made;
  }
  return itsFd;
}

// Only an eventfd that fd() actually made is closed.
qfSingleEvent::~qfSingleEvent() {
  if (itsFd >= 0)
    ::close(itsFd);
}

bool qfSingleEvent::isSet() const {
  std::lock_guard<std::mutex> guard(itsMutex);
  return itsSet;
}

uint32_t qfSingleEvent::count() const {
  std::lock_guard<std::mutex> guard(itsMutex);
  return itsCount;
}

// The count rises on every call, even when already set: setting twice gives a count of 2, though
// the descriptor is written only once.
void qfSingleEvent::set() {
  std::lock_guard<std::mutex> guard(itsMutex);
  ++itsCount;
  // Writing only on the unset-to-set change keeps the eventfd counter at exactly 1 while set, so
  // the single read in reset() brings it back to 0 and the descriptor stops being readable.
  if (!itsSet) {
    const uint64_t one = 1;
    if (itsFd >= 0 && ::write(itsFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
      throwResFull();
    itsSet = true;
  }
  // Waiters are signalled even when the event was already set, and under this event's lock, so
  // none can be removed and destroyed while being signalled.
  for (qfEventWaiter* waiter : itsWaiters)
    waiter->signal(this);
}

void qfSingleEvent::reset() {
  std::lock_guard<std::mutex> guard(itsMutex);
  if (itsSet) {
    uint64_t value = 0;
    // A read from a non-semaphore eventfd returns the whole counter and zeroes it.
    if (itsFd >= 0 && ::read(itsFd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value)))
      throwResFull();
    itsSet = false;
  }
}

// Changes neither the flag nor the eventfd; only waiters registered at this moment are released,
// and a thread that registers a moment later misses the pulse.
void qfSingleEvent::pulse() {
  std::lock_guard<std::mutex> guard(itsMutex);
  ++itsCount;
  for (qfEventWaiter* waiter : itsWaiters)
    waiter->signal(this);
}

// The test of the flag and the registration share set()'s lock, so a concurrent set either is seen
// here (true) or finds the waiter in the list: no wake-up is lost.
bool qfSingleEvent::addWaiter(qfEventWaiter* inWaiter) {
  std::lock_guard<std::mutex> guard(itsMutex);
  if (itsSet)
    return true;
  itsWaiters.push_back(inWaiter);
  return false;
}

void qfSingleEvent::removeWaiter(qfEventWaiter* inWaiter) {
  std::lock_guard<std::mutex> guard(itsMutex);
  std::erase(itsWaiters, inWaiter);
}

bool qfMultiEvent::isSet() const {
  return std::any_of(itsEvents.begin(), itsEvents.end(),
                     [](const qfEvent* event) { return event->isSet(); });
}

// Members are searched in their stored order, and a nested multi-event answers with its own first
// member that is set.
qfEvent* qfMultiEvent::setOrNull() {
  for (qfEvent* event : itsEvents)
    if (qfEvent* set = event->setOrNull())
      return set;
  return nullptr;
}

void qfMultiEvent::set() {
  for (qfEvent* event : itsEvents)
    event->set();
}

void qfMultiEvent::reset() {
  for (qfEvent* event : itsEvents)
    event->reset();
}

void qfMultiEvent::pulse() {
  for (qfEvent* event : itsEvents)
    event->pulse();
}

uint32_t qfMultiEvent::count() const {
  uint32_t total = 0;
  for (const qfEvent* event : itsEvents)
    total += event->count();
  return total;
}

void qfMultiEvent::addHandles(std::vector<int>& outFds) const {
  for (const qfEvent* event : itsEvents)
    event->addHandles(outFds);
}

void qfMultiEvent::addSingles(std::vector<qfSingleEvent*>& outEvents) {
  for (qfEvent* event : itsEvents)
    event->addSingles(outEvents);
}

qfEvent* qfWaitForAny(const std::vector<qfEvent*>& inEvents, uint32_t inMilliseconds) {
  // Remember which of inEvents each single event belongs to, so that a pulse (which leaves
  // nothing set) still tells the caller what released it.
  std::vector<qfSingleEvent*> singles;
  std::vector<qfEvent*> owners;
  for (qfEvent* event : inEvents) {
    event->addSingles(singles);
    // Each new single gets the event that produced it; for inEvents {first, group(second, third)}
    // singles becomes [first, second, third] and owners [first, group, group].
    owners.resize(singles.size(), event);
  }

  qfEventWaiter waiter;
  size_t registered = 0;
  qfEvent* result = nullptr;
  // On a break, registered stops at the index of the event found set, which addWaiter did not
  // register, so only indices below it are removed later.
  for (; registered < singles.size(); ++registered) {
    if (singles[registered]->addWaiter(&waiter)) {
      result = owners[registered];
      break;
    }
  }
  // Zero milliseconds only checks the current state and never blocks.
  if (result == nullptr && inMilliseconds != 0) {
    std::unique_lock<std::mutex> lock(waiter.itsMutex);
    const auto signalled = [&waiter] { return waiter.itsSignalled; };
    if (inMilliseconds == kInfinite)
      waiter.itsCondition.wait(lock, signalled);
    else
      waiter.itsCondition.wait_for(lock, std::chrono::milliseconds(inMilliseconds), signalled);
  }
  // Every registration is undone before the local waiter goes out of scope, so no event keeps a
  // pointer to it.
  for (size_t i = 0; i < registered; ++i)
    singles[i]->removeWaiter(&waiter);
  if (result != nullptr)
    return result;
  {
    std::lock_guard<std::mutex> lock(waiter.itsMutex);
    // The source is looked up in singles rather than compared with inEvents, so a pulse on a group
    // member returns the group.
    if (waiter.itsSignalled) {
      for (size_t i = 0; i < singles.size(); ++i)
        if (singles[i] == waiter.itsSource)
          return owners[i];
    }
  }
  // Set after the wait timed out, before the waiters were removed.
  for (qfEvent* event : inEvents)
    if (event->isSet())
      return event;
  return nullptr;
}
