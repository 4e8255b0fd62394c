#include "lattix/platform/qfConsoleControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "lattix/threads/qfThread.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int gWritePipe = -1;

void onSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  if (gWritePipe >= 0) {
    ssize_t ignored = ::write(gWritePipe, &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

} // namespace

class qfConsoleControl::Watcher : public qfThread {
public:
  explicit Watcher(std::function<void()> inOnStop)
      : qfThread("ConsoleControlThread"), itsOnStop(std::move(inOnStop)) {
    if (::pipe2(itsPipe, O_CLOEXEC | O_NONBLOCK) != 0)
      itsPipe[0] = itsPipe[1] = -1;
    gWritePipe = itsPipe[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &action, &itsPrevious[i]);
  }

  ~Watcher() override {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &itsPrevious[i], nullptr);
    gWritePipe = -1;
    stop();
    for (int fd : itsPipe)
      if (fd >= 0)
        ::close(fd);
  }

  void run() override {
    std::vector<int> stopFds;
    stopEvent().addHandles(stopFds);
    pollfd fds[2] = {{itsPipe[0], POLLIN, 0}, {stopFds.front(), POLLIN, 0}};
    while (!isStopRequested()) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      if (fds[0].revents & POLLIN) {
        char buffer[16];
        while (::read(itsPipe[0], buffer, sizeof(buffer)) > 0) {
        }
        if (itsOnStop)
          itsOnStop();
      }
    }
  }

private:
  std::function<void()> itsOnStop;
  int itsPipe[2] = {-1, -1};
  struct sigaction itsPrevious[std::size(kSignals)]{};
};

qfConsoleControl::qfConsoleControl(std::function<void()> inOnStop)
    : itsWatcher(std::make_unique<Watcher>(std::move(inOnStop))) {
  itsWatcher->start();
}

qfConsoleControl::~qfConsoleControl() = default;
