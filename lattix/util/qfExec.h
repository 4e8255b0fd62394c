// qfExec: runs a program as a child process with pipes, collects its output and waits for it
// with a time limit and a stop event.
//
//   qfExec theExec;
//   std::string theOutput;
//   if (theExec.run("/usr/sbin/qfws", "-v", 10000, theStopEvent, theOutput)) { ... }
//
//   qfExec theInstaller;
//   if (!theInstaller.startAndWait("dpkg", "--install \"/tmp/x.deb\"", 300000, theStopEvent) ||
//       theInstaller.exitCode() != 0) { ... }
//
// The command line is the program, then one blank and the arguments (when there are any). It
// is split into an argument vector the way Windows-style command lines are (see
// splitCommandLine) and started directly, searching PATH for a program without a slash; it is
// never handed to a shell, so nothing in it is expanded or interpreted. A program path that
// contains blanks but names an existing file is taken as one word.
//
// A command line whose first word is "powershell" or "powershell.exe" (any case), or ends in
// ".ps1" (any case), runs PowerShell instead: "pwsh" with fixed non-interactive options, then
// "-File", then the whole command line for a ".ps1" script, else the words after the first.
// (pwsh on Linux has no -WindowStyle option; there is no window to hide.)
//
// The child gets standard output and standard error on one pipe to us (or /dev/null when the
// operation collects no output), standard input from our input pipe when there is one (else
// /dev/null), default signal handling, an empty signal mask, its own process group, and no
// other descriptor of this process.
//
// Arguments that come from a peer belong in the argument-vector overloads: each word is passed
// to the program as it is, never split, unquoted or rewritten.
//
// Waiting ends when the child ends, when the stop event is set, or when the time limit passes;
// both are looked at in every round, also while the child writes without pause. Only the time
// limit makes a wait fail; after a stop the exit code reads kStillActive. A child that
// outlives its waits is left running and collected once it has ended (whenever a qfExec starts
// or lets go of a child, or reapAbandoned is called), so it never stays a zombie for long.
//
// Captured output is bounded by the capture limit: output past it is read and dropped (and no
// longer counts as the child's sign of life for runWithInput's time limit).
//
// Children do not inherit INVOCATION_ID, so that a program started by a service that systemd
// runs never takes itself for one.
//
// A qfExec belongs to the thread that uses it. One object runs one child at a time; starting
// again lets go of the previous child (as the destructor does).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "lattix/threads/qfEvent.h"

class qfExec {
public:
  // The exit code while the child is still running.
  static constexpr uint32_t kStillActive = 259;
  // The exit code of a child that ended but was collected by someone else (SIGCHLD ignored).
  static constexpr uint32_t kExitCodeUnknown = 0xFFFFFFFF;
  // Captured output kept at most (bytes after line-break conversion), unless changed.
  static constexpr size_t kDefaultCaptureLimit = 16 * 1024 * 1024;
  // The pipe size every caller in this system uses, and the size of one read.
  static constexpr uint32_t kDefaultPipeSize = 10240;
  static constexpr size_t kReadChunk = 10240;
  // The smallest pipe size; smaller requests are raised to it.
  static constexpr uint32_t kMinimumPipeSize = 64;
  // While run-with-input waits for output it looks at the time limit this often.
  static constexpr uint32_t kInputPollInterval = 250;
  // The interpreter and the fixed options of the PowerShell rewrite.
  static constexpr const char kPowerShellProgram[] = "pwsh";
  static constexpr const char* kPowerShellOptions[] = {
      "-NonInteractive", "-ExecutionPolicy", "Bypass", "-NoProfile", "-NoLogo", "-File"};

  // The sizes are capacities asked of the kernel for the output (read) and input (write)
  // pipes; a pipe is never made smaller than the system's default.
  explicit qfExec(uint32_t inReadPipeSize = kDefaultPipeSize,
                  uint32_t inWritePipeSize = kDefaultPipeSize);
  qfExec(const qfExec&) = delete;
  qfExec& operator=(const qfExec&) = delete;
  // Closes the pipes and reaps the child if it has ended; a running child is left running.
  ~qfExec();

  // Starts the program with both output streams and standard input on /dev/null. False when
  // the command line is empty (nothing is started) or the program could not be started; the
  // system error (errno) is then the last error.
  bool start(const std::string& inProgram, const std::string& inArguments = "");
  // Starts argv[0] (searched in PATH when it has no slash) with exactly these arguments.
  bool start(const std::vector<std::string>& inArgv);

  // Starts the program, collects everything it writes (both streams) with every line break
  // (CR, LF, CR LF or LF CR) turned into one LF, then waits for it. The time limit counts from
  // the start and covers reading and waiting. True when the child ended, or when the stop event
  // ended the wait (exit code kStillActive while it still runs); false when it could not be
  // started or the time limit passed first (outOutput then holds what came so far).
  bool run(const std::string& inProgram, const std::string& inArguments, uint32_t inTimeLimit,
           qfEvent* inStopEvent, std::string& outOutput);
  bool run(const std::vector<std::string>& inArgv, uint32_t inTimeLimit, qfEvent* inStopEvent,
           std::string& outOutput);

  // Like run, and writes inInput to the child's standard input (closed once all is written;
  // dropped if the child stops reading). The output goes to outOutput as it arrives, with line
  // breaks turned into LF. The time limit counts from the last exchange with the child (output
  // received or input taken); the same limit then applies to waiting for the child's end.
  bool runWithInput(const std::string& inProgram, const std::string& inArguments,
                    const std::string& inInput, std::ostream& outOutput, uint32_t inTimeLimit,
                    qfEvent* inStopEvent);
  bool runWithInput(const std::vector<std::string>& inArgv, const std::string& inInput,
                    std::ostream& outOutput, uint32_t inTimeLimit, qfEvent* inStopEvent);

  // start, then wait. The exit code is available afterwards.
  bool startAndWait(const std::string& inProgram, const std::string& inArguments,
                    uint32_t inTimeLimit, qfEvent* inStopEvent);
  bool startAndWait(const std::vector<std::string>& inArgv, uint32_t inTimeLimit,
                    qfEvent* inStopEvent);

  // Waits for the child to end, for the stop event, or for the time limit (kInfinite waits
  // without limit). Reads the exit code afterwards. False only when the time limit passed
  // first; true when the child ended, the stop event is set, or there is no child to wait for.
  bool wait(uint32_t inTimeLimit, qfEvent* inStopEvent);

  // The exit code of an ended child (128 + the signal number when a signal ended it,
  // kExitCodeUnknown when someone else collected it), kStillActive while it runs, or the
  // system error of a failed start.
  uint32_t exitCode() const { return itsLastError; }
  uint32_t lastError() const { return itsLastError; }
  // The command line as given (program, blank, arguments), trimmed.
  const std::string& commandLine() const { return itsCommandLine; }
  // The child's process id while it is ours (not yet reaped), else 0.
  pid_t processId() const { return itsPid; }
  uint32_t readPipeSize() const { return itsReadPipeSize; }
  size_t captureLimit() const { return itsCaptureLimit; }
  void setCaptureLimit(size_t inLimit) { itsCaptureLimit = inLimit; }
  // True when the last run's output went past the capture limit.
  bool outputCut() const { return itsOutputCut; }

  // Collects the abandoned children that have ended; returns how many still run.
  static size_t reapAbandoned();
  uint32_t writePipeSize() const { return itsWritePipeSize; }

  // Splits a command line into words: blanks and tabs separate words outside double quotes; a
  // double quote starts or ends a quoted part and is dropped (so "" is an empty word);
  // backslashes are literal except before a double quote, where 2n backslashes give n and a
  // quote that groups, and 2n+1 backslashes give n and a literal quote.
  static std::vector<std::string> splitCommandLine(std::string_view inCommandLine);
  // The argument vector a command line runs as: its words, or the PowerShell rewrite.
  static std::vector<std::string> argumentVector(std::string_view inCommandLine);
  // The command line for a program and its arguments (a program path with blanks that names an
  // existing file is put in double quotes), trimmed.
  static std::string makeCommandLine(const std::string& inProgram, const std::string& inArguments);
  // One word in double quotes, written so that splitCommandLine gives it back unchanged (for
  // callers that put paths into an argument text).
  static std::string quote(std::string_view inWord);
  // An argument vector as one line for logs (words with blanks, quotes or backslashes quoted).
  static std::string commandLineOf(const std::vector<std::string>& inArgv);

private:
  enum class PumpEnd { eof, timedOut, stopped };

  bool createPipes(bool inWithInput);
  void closePipes();
  bool spawn(const std::string& inProgram, const std::string& inArguments);
  bool spawnArgv(const std::vector<std::string>& inArgv);
  // The bodies of run and runWithInput once the child is started.
  bool runSpawned(uint32_t inTimeLimit, qfEvent* inStopEvent, std::string& outOutput);
  bool runWithInputSpawned(const std::string& inInput, std::ostream& outOutput,
                           uint32_t inTimeLimit, qfEvent* inStopEvent);
  // Moves output (and input, when inInput is given) until the output pipe ends, the child has
  // ended and left nothing to read, the stop event is set, or the limit passes: since the
  // start (inIdleLimit false) or since the last exchange (true).
  PumpEnd pump(const std::string* inInput, std::string& outText, std::ostream* outStream,
               uint32_t inTimeLimit, bool inIdleLimit, qfEvent* inStopEvent);
  // Collects the child's status without blocking; true when it has ended (and is reaped).
  bool reap();
  // Lets go of the previous child: reaps it if ended, otherwise forgets it.
  void releaseChild();

  std::string itsCommandLine;
  uint32_t itsLastError = 0;
  // Pipe ends: the child's output write end, our output read end, the child's input read end,
  // our input write end; -1 when closed.
  int itsOutputWrite = -1;
  int itsOutputRead = -1;
  int itsInputRead = -1;
  int itsInputWrite = -1;
  uint32_t itsReadPipeSize;
  uint32_t itsWritePipeSize;
  size_t itsCaptureLimit = kDefaultCaptureLimit;
  bool itsOutputCut = false;
  pid_t itsPid = 0;
  // A descriptor that polls readable when the child ends (pidfd), or -1 where the kernel has
  // none; waits then look at the child at a short interval.
  int itsPidFd = -1;
};
