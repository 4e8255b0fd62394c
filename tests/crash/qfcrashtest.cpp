// A server that crashes on purpose, for the crash-dump tests. It runs the real process frame
// (options, data directory, preferences, log settings, crash dumper) and then, instead of
// serving, does what QF_CRASH_MODE says:
//   null         writes through a null pointer on the main thread
//   abort        calls abort()
//   throw        lets an exception escape a noexcept function
//   thread-null  writes through a null pointer on a second thread
//   overflow     overflows the main thread's stack
//   thread-overflow  overflows the stack of a qfThread
//   dump         writes an on-demand dump and prints its path (exit 0)
//   dump-if-enabled  the same through writeDumpIfEnabled; prints "none" when nothing was written
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "lattix/platform/qfCrashDumper.h"
#include "lattix/process/qfServer.h"
#include "lattix/threads/qfThread.h"

namespace {

int* volatile gNowhere = nullptr;

__attribute__((noinline)) void crashByNullWrite() {
  *gNowhere = 42;
}

__attribute__((noinline)) void crashByAbort() {
  std::abort();
}

// Both crash on purpose; the compiler is right to warn about them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) void throwUncaught() noexcept {
  throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) int overflowStack(int inDepth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(inDepth);
  return overflowStack(inDepth + 1) + frame[0];
}
#pragma GCC diagnostic pop

class OverflowingThread : public qfThread {
public:
  OverflowingThread() : qfThread("Overflowing") {}
  ~OverflowingThread() override { stop(); }
  void run() override { std::printf("%d\n", overflowStack(0)); }
};

class CrashServer : public qfServer {
public:
  CrashServer() : qfServer("Crash Test", "", "CrashTest", "", 4999, 1) {}

  void serve() override {
    const char* mode = std::getenv("QF_CRASH_MODE");
    const std::string what = mode != nullptr ? mode : "";
    if (what == "null") {
      crashByNullWrite();
    } else if (what == "abort") {
      crashByAbort();
    } else if (what == "throw") {
      throwUncaught();
    } else if (what == "thread-null") {
      std::thread worker(crashByNullWrite);
      worker.join();
    } else if (what == "overflow") {
      std::printf("%d\n", overflowStack(0));
    } else if (what == "thread-overflow") {
      OverflowingThread worker;
      worker.start();
      worker.join();
    } else if (what == "dump" || what == "dump-if-enabled") {
      qfDumper* dumper = qfDumper::current();
      const bool written = dumper != nullptr &&
                           (what == "dump" ? dumper->writeDump() : dumper->writeDumpIfEnabled());
      std::string path;
      std::printf("%s\n", written && dumper->lastDump(path) ? path.c_str() : "none");
    }
  }
};

} // namespace

int main(int argc, char** argv) {
  CrashServer server;
  return server.run(argc, argv);
}
