// The console control handler: SIGINT, SIGTERM and SIGHUP ask the current process to stop.
//
// A signal handler may only do async-signal-safe work, so it writes one byte to a pipe (one
// for the process, never closed); a small watcher thread reads the pipe and calls the stop
// function on an ordinary thread. When several objects exist at once, the newest one gets
// the signals; the handlers are installed while any exists and the previous ones restored
// after the last. Construction never throws: when the pipe or the watcher cannot be made the
// failure is logged and the signals keep their previous handling. An exception thrown by the
// stop function is logged and the watcher goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class qfConsoleControl {
public:
  // Installs the handlers; inOnStop runs on the watcher thread for every signal received.
  explicit qfConsoleControl(std::function<void()> inOnStop);
  // Restores the previous handlers and stops the watcher.
  ~qfConsoleControl();
  qfConsoleControl(const qfConsoleControl&) = delete;
  qfConsoleControl& operator=(const qfConsoleControl&) = delete;

private:
  class Watcher;
  uint64_t itsId = 0; // 0 when no callback is registered
  std::unique_ptr<Watcher> itsWatcher;
};
