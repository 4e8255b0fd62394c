// The console control handler: SIGINT, SIGTERM and SIGHUP ask the current process to stop.
//
// A signal handler may only do async-signal-safe work, so it writes one byte to a pipe; a
// small watcher thread reads the pipe and calls the stop function on an ordinary thread.
#pragma once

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
  std::unique_ptr<Watcher> itsWatcher;
};
