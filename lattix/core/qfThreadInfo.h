// qfThreadInfo: what the core layer knows of threads, for the log's thread details, the date
// order of date texts and the thread names of deadlock reports.
//
// The threads layer answers: the main thread object installs qfThread's answers when it comes
// into being (see qfMainThread). Before that no thread object exists, so none can have been
// renamed or given another date order, and every thread reads as the fresh main thread does:
// named kMainThreadName, date order kDefaultDateOrder, and no thread known by id.
#pragma once

#include <cstdint>
#include <string>

class qfThreadInfo {
public:
  static constexpr const char kMainThreadName[] = "main thread";
  static constexpr uint16_t kDefaultDateOrder = 1;

  // The name of the calling thread's thread object.
  virtual std::string callingThreadName() const = 0;
  // The calling thread's date order (see qfDateTime's format 0).
  virtual uint16_t callingThreadDateOrder() const = 0;
  // The name of the running thread with that operating-system id; "" for none.
  virtual std::string threadName(uint32_t inThreadId) const = 0;

  // The installed answers, or the fresh main thread's.
  static const qfThreadInfo& get();
  // Installs the answers for the rest of the process; the object must outlive every thread.
  static void install(const qfThreadInfo& inInfo);

protected:
  constexpr qfThreadInfo() = default;
  ~qfThreadInfo() = default;
};
