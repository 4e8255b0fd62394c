/*
 * Gives the calling thread a 64 KiB anonymous mapping as its alternate signal stack unless one is
 * already enabled; the destructor disables and unmaps only a stack this object installed.
 */
#include "lattix/threads/qfAltSignalStack.h"

#include <signal.h>
#include <sys/mman.h>

qfAltSignalStack::qfAltSignalStack() {
  stack_t current{};
  // An existing enabled stack stays in place, and the null itsMemory keeps the destructor from
  // touching it.
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return;
  void* memory = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSize;
  // On failure the mapping is released, so installed() reports false.
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kSize);
    return;
  }
  itsMemory = memory;
}

qfAltSignalStack::~qfAltSignalStack() {
  if (itsMemory == nullptr)
    return;
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  ::sigaltstack(&disable, nullptr);
  ::munmap(itsMemory, kSize);
}
