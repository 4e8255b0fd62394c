#pragma once

#include <cstddef>

// Gives the calling thread an alternate signal stack for as long as the object lives, so that
// the fatal-signal handler (installed with SA_ONSTACK) can still run after the thread has
// overflowed its own stack. When the thread already has an alternate stack, or the memory
// cannot be had, the object does nothing. Create and destroy it on the same thread, and not
// while a handler runs on the stack.
class qfAltSignalStack {
public:
  static constexpr size_t kSize = 64 * 1024;

  qfAltSignalStack();
  ~qfAltSignalStack();
  qfAltSignalStack(const qfAltSignalStack&) = delete;
  qfAltSignalStack& operator=(const qfAltSignalStack&) = delete;

  // Whether this object installed the thread's alternate stack (and will remove it).
  bool installed() const { return itsMemory != nullptr; }

private:
  void* itsMemory = nullptr;
};
