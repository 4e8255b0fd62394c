/*
 * Re-entrant locks over a std::mutex, with deadlock detection for qfMemMutex. lock() handles
 * re-entry by comparing the stored owner id with the caller's id, and otherwise calls the virtual
 * acquire(). qfMemMutex overrides acquire() to consult a process-wide wait graph before blocking.
 * The graph maps each waiting thread id to the mutex it waits for. A thread enters it only when
 * try_lock fails, and leaves it once it holds the mutex or its wait is refused.
 */
#include "lattix/core/qfMemMutex.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <set>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/core/qfThreadInfo.h"

namespace {

// Which mutex each blocked thread waits for; guarded by its own lock, which is never held
// while blocking on a user mutex.
struct WaitGraph {
  std::mutex lock;
  std::map<uint32_t, qfSimpleMemMutex*> waitsFor;
};

WaitGraph& waitGraph() {
  static qfNoDestructor<WaitGraph> theGraph;
  return *theGraph;
}

std::atomic<uint32_t> gNextMutexId{1};

std::string threadDescription(uint32_t inThreadId) {
  return qfThreadInfo::get().threadName(inThreadId) + "(" + std::to_string(inThreadId) + ")";
}

} // namespace

uint32_t qfCurrentThreadId() {
  // The gettid syscall runs once per thread; later calls return the cached value.
  static thread_local const uint32_t theId = static_cast<uint32_t>(::syscall(SYS_gettid));
  return theId;
}

qfSimpleMemMutex::qfSimpleMemMutex(std::string inName)
    : qfMutex(std::move(inName)), itsId(gNextMutexId.fetch_add(1)) {}

qfSimpleMemMutex::~qfSimpleMemMutex() {
  // Destroying a mutex that is still held fails this assertion.
  qfAssert(itsNumLocks == 0);
}

std::string qfSimpleMemMutex::description() const {
  return name() + "(" + std::to_string(itsId) + ")";
}

bool qfSimpleMemMutex::lock() {
  const uint32_t me = qfCurrentThreadId();
  // Only the owning thread stores its own id, so a match means re-entry and just raises the count.
  if (itsOwnerId.load() == me) {
    ++itsNumLocks;
    return true;
  }
  if (!acquire(me))
    return false;
  itsOwnerId.store(me);
  itsNumLocks = 1;
  return true;
}

void qfSimpleMemMutex::unlock() {
  const uint32_t me = qfCurrentThreadId();
  if (itsOwnerId.load() != me) {
    qfAssert(itsOwnerId.load() == me);
    return;
  }
  qfAssert(itsNumLocks > 0);
  // Only the last matching unlock frees the mutex: two locks by the owner need two unlocks before
  // release() runs.
  if (itsNumLocks > 0 && --itsNumLocks == 0) {
    itsOwnerId.store(0);
    release(me);
  }
}

bool qfSimpleMemMutex::acquire(uint32_t) {
  itsMutex.lock();
  return true;
}

void qfSimpleMemMutex::release(uint32_t) {
  itsMutex.unlock();
}

const qfSimpleMemMutex* qfMemMutex::awaitedBy(uint32_t inThreadId) {
  WaitGraph& graph = waitGraph();
  std::lock_guard<std::mutex> guard(graph.lock);
  auto found = graph.waitsFor.find(inThreadId);
  return found == graph.waitsFor.end() ? nullptr : found->second;
}

bool qfMemMutex::acquire(uint32_t inThreadId) {
  // A free mutex closes no cycle: only a thread that has to wait enters the wait graph.
  if (osMutex().try_lock())
    return true;
  WaitGraph& graph = waitGraph();
  std::string report;
  {
    std::lock_guard<std::mutex> guard(graph.lock);
    // emplace fails when the thread already has an entry; added then keeps the erase below from
    // removing an entry this call did not make.
    const bool added = graph.waitsFor.emplace(inThreadId, this).second;
    // Follow owner -> awaited mutex -> owner ... until the chain ends or comes back.
    std::set<uint32_t> visited{inThreadId};
    std::vector<std::pair<const qfSimpleMemMutex*, uint32_t>> chain;
    bool deadlock = false;
    const qfSimpleMemMutex* mutex = this;
    // Example: thread 1 holds A and waits for B, and thread 2 holds B and now waits for A. The
    // walk goes A, owner 1, B, owner 2, and 2 is already visited, so the report reads "Detected
    // deadlock. name(2)->[A(id)]-name(1)->[B(id)]-name(2)".
    while (true) {
      const uint32_t owner = mutex->ownerId();
      if (owner == 0)
        break;
      chain.emplace_back(mutex, owner);
      if (!visited.insert(owner).second) {
        deadlock = true;
        break;
      }
      auto next = graph.waitsFor.find(owner);
      if (next == graph.waitsFor.end())
        break;
      mutex = next->second;
    }
    if (deadlock) {
      report = "Detected deadlock. " + threadDescription(inThreadId);
      for (const auto& [stepMutex, stepOwner] : chain)
        report += "->[" + stepMutex->description() + "]-" + threadDescription(stepOwner);
      if (added)
        graph.waitsFor.erase(inThreadId);
    }
  }
  // The report is logged and thrown outside the graph lock, and the refused caller never blocks on
  // the std::mutex.
  if (!report.empty()) {
    qfInfoLog::get().logText(0, report);
    qfAssert(report.empty());
    throw qfException(qfErr_internal, report);
  }
  osMutex().lock();
  {
    std::lock_guard<std::mutex> guard(graph.lock);
    auto entry = graph.waitsFor.find(inThreadId);
    if (entry != graph.waitsFor.end() && entry->second == this)
      graph.waitsFor.erase(entry);
  }
  return true;
}
