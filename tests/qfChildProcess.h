// A program started by a cross-process test: its standard output and error are collected
// on background threads, so the test can wait for a line while the program runs, signal it
// and read its exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class qfChildProcess {
public:
  // Starts inProgram with inArguments; inEnvironment entries ("NAME=value") are added to the
  // test's own environment.
  qfChildProcess(const std::string& inProgram, const std::vector<std::string>& inArguments,
                 const std::vector<std::string>& inEnvironment = {});
  // Kills the program if it still runs.
  ~qfChildProcess();
  qfChildProcess(const qfChildProcess&) = delete;
  qfChildProcess& operator=(const qfChildProcess&) = delete;

  bool started() const { return itsPid > 0; }
  pid_t pid() const { return itsPid; }
  // Waits until standard error contains inText; false after inTimeout.
  bool waitForError(const std::string& inText,
                    std::chrono::milliseconds inTimeout = std::chrono::seconds(10));
  void signal(int inSignal);
  // Waits for the program to end (killing it after inTimeout) and returns its exit code,
  // or -1 when it did not exit normally.
  int wait(std::chrono::milliseconds inTimeout = std::chrono::seconds(20));
  std::string output();
  std::string errors();

  // Starts inProgram with inArguments and exactly the environment inEnvironment ("NAME=value"
  // entries), its standard output and error on the descriptors inOut and inErr. Returns the
  // pid, or -1 when the program could not be started. The caller waits for it.
  static pid_t spawn(const std::string& inProgram, const std::vector<std::string>& inArguments,
                     const std::vector<std::string>& inEnvironment, int inOut, int inErr);
  // The test process's own environment entries.
  static std::vector<std::string> currentEnvironment();

private:
  void collect(int inFd, std::string& outText);

  pid_t itsPid = -1;
  int itsExitCode = -1;
  bool itsEnded = false;
  std::mutex itsLock;
  std::condition_variable itsChanged;
  std::string itsOutput;
  std::string itsErrors;
  std::thread itsOutputReader;
  std::thread itsErrorReader;
};
