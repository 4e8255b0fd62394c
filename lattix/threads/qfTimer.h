// qfTimer: a stopwatch on the millisecond tick counter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

// Milliseconds of a monotonic clock, modulo 2^32 (it wraps every 49.7 days).
uint32_t qfTickCount();
// Milliseconds of the same clock in 64 bits, which do not wrap while the machine runs. Ticks
// that are stored and later subtracted from the clock are taken from this counter.
uint64_t qfTickCount64();

// Milliseconds from inStart to inNow, both 64-bit tick counts. A start later than inNow (a
// tick stored by another thread after inNow was read) counts as 0.
inline uint64_t qfTicksBetween(uint64_t inStart, uint64_t inNow) {
  return inNow > inStart ? inNow - inStart : 0;
}

// Milliseconds since the tick stored in inStart, which other threads may renew at any time:
// the stored tick is read before the clock, and a newer one stored in between counts as 0.
// Every "how long since" check on a shared tick uses this.
inline uint64_t qfTicksSince(const std::atomic<uint64_t>& inStart) {
  const uint64_t start = inStart.load(std::memory_order_acquire);
  return qfTicksBetween(start, qfTickCount64());
}

// A stopwatch that one thread may restart while another asks for the elapsed time.
class qfTimer {
public:
  qfTimer() : itsStart(qfTickCount64()) {}
  qfTimer(const qfTimer& inOther) : itsStart(inOther.itsStart.load()) {}
  qfTimer& operator=(const qfTimer& inOther) {
    itsStart.store(inOther.itsStart.load());
    return *this;
  }
  void restart() { itsStart.store(qfTickCount64(), std::memory_order_release); }
  // Milliseconds since the start; 0 when a restart on another thread overtook the clock read.
  uint64_t elapsedLong() const { return qfTicksSince(itsStart); }
  // The same, held at 2^32 - 1 after 49.7 days instead of starting again from 0, so that a
  // comparison with a 32-bit limit stays true once it became true.
  uint32_t elapsed() const {
    return static_cast<uint32_t>(std::min<uint64_t>(elapsedLong(), UINT32_MAX));
  }

private:
  std::atomic<uint64_t> itsStart;
};
