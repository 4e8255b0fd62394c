// qfCrashDumperCore: writes an ELF core file of the calling process, the file gdb opens with
// "gdb <program> <file>".
//
// The work is done by a helper process cloned from the caller: it stops every thread of the
// caller with ptrace, reads their registers and the caller's memory (/proc/<pid>/mem), writes
// the file and lets the threads go again. The caller only clones and waits, so qfWriteCore may
// be called from a signal handler: it allocates nothing and takes no lock, and the helper
// makes system calls only. The helper is bounded by a time limit (an alarm that kills it,
// which also releases the stopped threads), so a dump can never hang the process.
//
// What the file holds depends on the kind:
//   core_normal         every thread's registers and used stack, the programs' and libraries'
//                       data segments (also their relocated read-only parts and .bss), the
//                       ELF header page of every mapped file, the dynamic linker's list of
//                       loaded libraries, and the pages of private memory that the stacks
//                       point into (at most kMaxIndirectPages).
//   core_privateMemory  the above and all private writable or anonymous memory (heap, arenas,
//                       whole stacks).
//   core_fullMemory     every readable mapping, code and shared memory included.
// Mappings marked "do not dump" (madvise MADV_DONTDUMP) and device mappings are never read.
// Parts not in the file appear as segments without contents, so gdb knows the layout and
// reads code from the mapped files themselves.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>

enum qfCoreKind : int {
  core_normal = 0,
  core_privateMemory = 1,
  core_fullMemory = 2,
};

struct qfCoreRequest {
  // The file to create. It must not exist; it is made with mode 0600, since a dump holds
  // whatever secrets the process had in memory.
  const char* path = nullptr;
  qfCoreKind kind = core_normal;
  // The thread that crashed, with its signal and the context the signal handler received: the
  // dump shows this thread first, stopped where the fault happened. 0 for an on-demand dump.
  pid_t crashThread = 0;
  int signal = 0;
  const siginfo_t* signalInfo = nullptr;
  const ucontext_t* context = nullptr;
  // The helper is killed when it takes longer.
  unsigned timeLimitSeconds = 120;
};

// Pages of private memory referenced from the stacks that a normal dump adds at most.
inline constexpr size_t kMaxIndirectPages = 2048;

// Writes the dump. Returns 0 on success, else an errno value: the helper's reason (EACCES,
// ENOENT, ENOSPC, EFBIG, EPERM when the threads cannot be traced, ...), ETIMEDOUT when it
// ran out of time, ENOSYS on a processor this writer does not know. A file that could not be
// written completely is removed. Async-signal-safe.
int qfWriteCore(const qfCoreRequest& inRequest);
