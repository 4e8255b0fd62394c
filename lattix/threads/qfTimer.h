// qfTimer: a stopwatch on the 32-bit millisecond tick counter.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock, modulo 2^32.
uint32_t qfTickCount();

class qfTimer {
public:
  qfTimer() : itsStart(qfTickCount()) {}
  void restart() { itsStart = qfTickCount(); }
  // Milliseconds since the start, modulo 2^32.
  uint32_t elapsed() const { return qfTickCount() - itsStart; }

private:
  uint32_t itsStart;
};
