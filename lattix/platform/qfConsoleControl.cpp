#include "lattix/platform/qfConsoleControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/threads/qfThread.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the signal pipe, read by the handler. A lock-free atomic may be read in a
// signal handler; the pipe is made once and never closed, so a handler that read the
// descriptor can never write into a file that took over its number.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> gWritePipe{-1};

void onSignal(int) {
  const int savedErrno = errno;
  const int fd = gWritePipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

// The callbacks of every qfConsoleControl in existence; the newest one gets the signals.
// The handlers are installed while there is at least one.
struct Registry {
  std::mutex lock;
  int readPipe = -1;
  bool pipeTried = false;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  struct sigaction previous[std::size(kSignals)]{};
};

Registry& registry() {
  static qfNoDestructor<Registry> theRegistry;
  return *theRegistry;
}

// The read end of the signal pipe, made on first use; -1 when it cannot be made.
int signalPipeLocked(Registry& ioRegistry) {
  if (!ioRegistry.pipeTried) {
    ioRegistry.pipeTried = true;
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      ioRegistry.readPipe = fds[0];
      gWritePipe.store(fds[1]);
    }
  }
  return ioRegistry.readPipe;
}

// Registers a callback; 0 when the signals cannot be handed to it (no pipe).
uint64_t addCallback(std::function<void()> inCallback) {
  Registry& theRegistry = registry();
  std::lock_guard<std::mutex> guard(theRegistry.lock);
  const int readPipe = signalPipeLocked(theRegistry);
  if (readPipe < 0)
    return 0;
  if (theRegistry.callbacks.empty()) {
    // Bytes of signals that arrived while nobody listened belong to nobody.
    char buffer[64];
    while (::read(readPipe, buffer, sizeof(buffer)) > 0) {
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &action, &theRegistry.previous[i]);
  }
  const uint64_t id = theRegistry.nextId++;
  theRegistry.callbacks.emplace_back(id, std::move(inCallback));
  return id;
}

void removeCallback(uint64_t inId) {
  if (inId == 0)
    return;
  Registry& theRegistry = registry();
  std::lock_guard<std::mutex> guard(theRegistry.lock);
  std::erase_if(theRegistry.callbacks, [inId](const auto& entry) { return entry.first == inId; });
  if (theRegistry.callbacks.empty())
    for (size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &theRegistry.previous[i], nullptr);
}

// The newest callback, or none.
std::function<void()> currentCallback() {
  Registry& theRegistry = registry();
  std::lock_guard<std::mutex> guard(theRegistry.lock);
  return theRegistry.callbacks.empty() ? std::function<void()>()
                                       : theRegistry.callbacks.back().second;
}

} // namespace

class qfConsoleControl::Watcher : public qfThread {
public:
  explicit Watcher(int inReadPipe) : qfThread("ConsoleControlThread"), itsReadPipe(inReadPipe) {}
  ~Watcher() override { stop(); }

  void run() override {
    std::vector<int> stopFds;
    stopEvent().addHandles(stopFds);
    pollfd fds[2] = {{itsReadPipe, POLLIN, 0}, {stopFds.front(), POLLIN, 0}};
    while (!isStopRequested()) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      if ((fds[0].revents & POLLIN) == 0)
        continue;
      char buffer[16];
      bool received = false;
      while (::read(itsReadPipe, buffer, sizeof(buffer)) > 0)
        received = true;
      // Another watcher may have taken the bytes first; it called the same callback.
      if (!received || isStopRequested())
        continue;
      // A failing callback must not end the watcher: later signals still need it.
      try {
        if (const std::function<void()> callback = currentCallback())
          callback();
      } catch (const std::exception& e) {
        qfLog().logFormat(2, "The stop request of a signal failed: %s", e.what());
      } catch (...) {
        qfLog().logFormat(2, "%s", "The stop request of a signal failed.");
      }
    }
  }

private:
  int itsReadPipe;
};

qfConsoleControl::qfConsoleControl(std::function<void()> inOnStop) {
  // Without a watcher the signals keep their previous handling (by default they end the
  // process), so the process can still be stopped.
  try {
    itsId = addCallback(std::move(inOnStop));
    if (itsId == 0) {
      qfLog().logFormat(2, "%s", "Unable to install the console control handler.");
      return;
    }
    auto watcher = std::make_unique<Watcher>(registry().readPipe);
    watcher->start();
    itsWatcher = std::move(watcher);
  } catch (const std::exception& e) {
    removeCallback(itsId);
    itsId = 0;
    qfLog().logFormat(2, "Unable to install the console control handler: %s", e.what());
  }
}

qfConsoleControl::~qfConsoleControl() {
  removeCallback(itsId);
  itsWatcher.reset();
}
