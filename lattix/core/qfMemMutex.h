// Locks. qfSimpleMemMutex is a re-entrant mutex; qfMemMutex adds deadlock detection: a lock
// that would close a cycle of threads waiting for each other's mutexes is refused with a
// qfException 261 whose text names the cycle, and the other threads keep waiting as they were.
// qfStMutex locks a qfMemMutex for a scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class qfMutex {
public:
  explicit qfMutex(std::string inName) : itsName(std::move(inName)) {}
  qfMutex(const qfMutex&) = delete;
  qfMutex& operator=(const qfMutex&) = delete;
  virtual ~qfMutex() = default;

  // Blocks until the calling thread holds the mutex; false when the lock could not be taken.
  virtual bool lock() = 0;
  virtual void unlock() = 0;
  virtual bool isLocked() const = 0;

  const std::string& name() const { return itsName; }

private:
  std::string itsName;
};

class qfSimpleMemMutex : public qfMutex {
public:
  explicit qfSimpleMemMutex(std::string inName = "");
  ~qfSimpleMemMutex() override;

  // Re-entrant: the owner may lock again; each lock needs one unlock.
  bool lock() override;
  // A caller that is not the owner fails an assertion and nothing happens.
  void unlock() override;
  bool isLocked() const override { return itsOwnerId.load() != 0; }

  // The owner's thread id, 0 when free.
  uint32_t ownerId() const { return itsOwnerId.load(); }
  uint32_t lockCount() const { return itsNumLocks; }
  // "name(id)", as deadlock reports write it.
  std::string description() const;

protected:
  // Takes the underlying mutex (blocking) for thread inThreadId.
  virtual bool acquire(uint32_t inThreadId);
  virtual void release(uint32_t inThreadId);

  std::mutex& osMutex() { return itsMutex; }

private:
  std::atomic<uint32_t> itsOwnerId{0};
  uint32_t itsNumLocks = 0;
  uint32_t itsId;
  std::mutex itsMutex;
};

class qfMemMutex : public qfSimpleMemMutex {
public:
  explicit qfMemMutex(std::string inName = "") : qfSimpleMemMutex(std::move(inName)) {}

  // The mutex a thread is blocked on, or null (for diagnostics and tests).
  static const qfSimpleMemMutex* awaitedBy(uint32_t inThreadId);

protected:
  // Takes a free mutex at once. Otherwise records that the caller waits for this mutex and
  // follows the chain of owners and the mutexes they wait for; a chain that returns to a
  // visited thread is a deadlock, logged at level 0 and thrown as qfException 261 ("Detected
  // deadlock. ..."). Every thread in a cycle waits, and the last one to start waiting finds
  // it, so taking free mutexes without the graph misses no deadlock.
  bool acquire(uint32_t inThreadId) override;
};

// Scoped lock of a qfMemMutex; may be unlocked and relocked in between.
class qfStMutex {
public:
  explicit qfStMutex(qfMemMutex& inMutex) : itsMutex(inMutex) { relock(); }
  ~qfStMutex() {
    if (itsLocked)
      itsMutex.unlock();
  }
  qfStMutex(const qfStMutex&) = delete;
  qfStMutex& operator=(const qfStMutex&) = delete;

  void unlock() {
    if (itsLocked) {
      itsLocked = false;
      itsMutex.unlock();
    }
  }
  void relock() {
    if (!itsLocked)
      itsLocked = itsMutex.lock();
  }
  bool isLocked() const { return itsLocked; }

private:
  qfMemMutex& itsMutex;
  bool itsLocked = false;
};

// The operating-system id of the calling thread (never 0).
uint32_t qfCurrentThreadId();
