// A target calls qfFuzzAccepted() when its parser took an input whole (a packet read, a tree
// built, a command resolved). libFuzzer ignores it; the seed replay of the unit tests counts
// it, so a target whose seeds no longer reach its parser fails the build's tests.
#pragma once

inline unsigned& qfFuzzAcceptedCount() {
  static unsigned count = 0;
  return count;
}

inline void qfFuzzAccepted() {
  ++qfFuzzAcceptedCount();
}
