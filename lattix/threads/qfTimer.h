// qfTimer: a stopwatch on the 32-bit millisecond tick counter.
#pragma once

#include <atomic>
#include <cstdint>

// Milliseconds of a monotonic clock, modulo 2^32.
uint32_t qfTickCount();

// Milliseconds from inStart to inNow, both tick counts. The counter wraps every 49.7 days, so
// the difference is taken modulo 2^32 and read as signed: a start later than inNow (a tick
// stored by another thread after inNow was read) counts as 0, never as 49 days.
inline uint32_t qfTicksBetween(uint32_t inStart, uint32_t inNow) {
  const auto difference = static_cast<int32_t>(inNow - inStart);
  return difference < 0 ? 0u : static_cast<uint32_t>(difference);
}

// Milliseconds since the tick stored in inStart, which other threads may renew at any time:
// the stored tick is read before the clock, and a newer one stored in between counts as 0.
// Every "how long since" check on a shared tick uses this.
inline uint32_t qfTicksSince(const std::atomic<uint32_t>& inStart) {
  const uint32_t start = inStart.load(std::memory_order_acquire);
  return qfTicksBetween(start, qfTickCount());
}

// A stopwatch that one thread may restart while another asks for the elapsed time.
class qfTimer {
public:
  qfTimer() : itsStart(qfTickCount()) {}
  qfTimer(const qfTimer& inOther) : itsStart(inOther.itsStart.load()) {}
  qfTimer& operator=(const qfTimer& inOther) {
    itsStart.store(inOther.itsStart.load());
    return *this;
  }
  void restart() { itsStart.store(qfTickCount(), std::memory_order_release); }
  // Milliseconds since the start; 0 when a restart on another thread overtook the clock read.
  uint32_t elapsed() const { return qfTicksSince(itsStart); }

private:
  std::atomic<uint32_t> itsStart;
};
