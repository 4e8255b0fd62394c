#include "lattix/util/qfExec.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/core/qfText.h"
#include "lattix/threads/qfTimer.h"

extern char** environ;

namespace {

// Without a pidfd, waits look at the child this often.
constexpr int kChildPollInterval = 20;

// Bytes read from the output pipe in one round before the stop event and the time limit are
// looked at again: a child that writes without pause must not keep us reading for ever.
constexpr size_t kReadPerRound = 4 * qfExec::kReadChunk;

// Children whose qfExec let go of them while they still ran. They are collected as they end,
// whenever a qfExec starts or ends a child (or reapAbandoned is called), so that they do not
// stay zombies for the life of the process.
struct Abandoned {
  std::mutex lock;
  std::vector<pid_t> pids;
};

Abandoned& abandoned() {
  static qfNoDestructor<Abandoned> theAbandoned;
  return *theAbandoned;
}

bool endsWith(std::string_view inText, std::string_view inEnd) {
  return inText.size() >= inEnd.size() && inText.substr(inText.size() - inEnd.size()) == inEnd;
}

void closeFd(int& ioFd) {
  if (ioFd >= 0)
    ::close(ioFd);
  ioFd = -1;
}

// Keeps a descriptor away from 0..2, so that arranging the child's standard streams can never
// overwrite a pipe end that is still to be used (the process may run with them closed).
bool moveAboveStandardStreams(int& ioFd) {
  if (ioFd > STDERR_FILENO)
    return true;
  const int theCopy = ::fcntl(ioFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (theCopy < 0)
    return false;
  ::close(ioFd);
  ioFd = theCopy;
  return true;
}

// A pipe with both ends close-on-exec and above the standard streams, whose capacity is at
// least inSize (best effort: the kernel may refuse sizes above its limit for this user).
bool makePipe(int outFds[2], uint32_t inSize) {
  if (::pipe2(outFds, O_CLOEXEC) != 0)
    return false;
  if (!moveAboveStandardStreams(outFds[0]) || !moveAboveStandardStreams(outFds[1])) {
    const int theError = errno;
    closeFd(outFds[0]);
    closeFd(outFds[1]);
    errno = theError;
    return false;
  }
  const int theCapacity = ::fcntl(outFds[0], F_GETPIPE_SZ);
  if (theCapacity >= 0 && static_cast<uint32_t>(theCapacity) < inSize)
    (void)::fcntl(outFds[0], F_SETPIPE_SZ, static_cast<int>(inSize));
  return true;
}

void setNonBlocking(int inFd) {
  const int theFlags = ::fcntl(inFd, F_GETFL);
  if (theFlags >= 0)
    (void)::fcntl(inFd, F_SETFL, theFlags | O_NONBLOCK);
}

// Turns every line break (CR, LF, CR LF or LF CR) into one LF, also when a pair is split
// between two reads.
class LineBreakFilter {
public:
  void append(const char* inData, size_t inSize, std::string& outText) {
    for (size_t i = 0; i < inSize; ++i) {
      const char theChar = inData[i];
      if (theChar == '\r' || theChar == '\n') {
        if (itsPending != 0 && itsPending != theChar) {
          itsPending = 0; // second half of a CR LF or LF CR pair
          continue;
        }
        outText.push_back('\n');
        itsPending = theChar;
      } else {
        outText.push_back(theChar);
        itsPending = 0;
      }
    }
  }

private:
  char itsPending = 0;
};

// Blocks SIGPIPE on the calling thread while we write to a child that may have gone, so a
// write fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is taken
// back before the mask is restored.
class SigpipeGuard {
public:
  SigpipeGuard() {
    sigemptyset(&itsPipeSet);
    sigaddset(&itsPipeSet, SIGPIPE);
    sigset_t thePending;
    sigpending(&thePending);
    itsWasPending = sigismember(&thePending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &itsPipeSet, &itsOldMask);
  }
  ~SigpipeGuard() {
    if (!itsWasPending) {
      const timespec theZero{0, 0};
      while (sigtimedwait(&itsPipeSet, nullptr, &theZero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &itsOldMask, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
  sigset_t itsPipeSet;
  sigset_t itsOldMask;
  bool itsWasPending = false;
};

int openPidFd(pid_t inPid) {
#ifdef SYS_pidfd_open
  const long theFd = ::syscall(SYS_pidfd_open, inPid, 0);
  if (theFd >= 0)
    return static_cast<int>(theFd);
#else
  (void)inPid;
#endif
  return -1;
}

// Poll timeout in milliseconds for the time left of a limit, capped by inCap (-1: no cap).
int pollTimeout(uint32_t inLimit, uint32_t inElapsed, int inCap) {
  int theTimeout = -1;
  if (inLimit != kInfinite)
    theTimeout = static_cast<int>(std::min<uint32_t>(inLimit - inElapsed, 0x7FFFFFFF));
  if (inCap >= 0 && (theTimeout < 0 || theTimeout > inCap))
    theTimeout = inCap;
  return theTimeout;
}

bool stopIsSet(qfEvent* inStopEvent) {
  return inStopEvent != nullptr && inStopEvent->isSet();
}

} // namespace

qfExec::qfExec(uint32_t inReadPipeSize, uint32_t inWritePipeSize)
    : itsReadPipeSize(inReadPipeSize), itsWritePipeSize(inWritePipeSize) {
  qfAssert(itsReadPipeSize >= 64);
  qfAssert(itsWritePipeSize >= 64);
  itsReadPipeSize = std::max(itsReadPipeSize, kMinimumPipeSize);
  itsWritePipeSize = std::max(itsWritePipeSize, kMinimumPipeSize);
}

qfExec::~qfExec() {
  closePipes();
  releaseChild();
}

std::vector<std::string> qfExec::splitCommandLine(std::string_view inCommandLine) {
  std::vector<std::string> theWords;
  std::string theWord;
  bool inWord = false;
  bool inQuotes = false;
  size_t i = 0;
  while (i < inCommandLine.size()) {
    const char theChar = inCommandLine[i];
    if (theChar == '\\') {
      size_t theCount = 0;
      while (i < inCommandLine.size() && inCommandLine[i] == '\\') {
        ++theCount;
        ++i;
      }
      inWord = true;
      if (i < inCommandLine.size() && inCommandLine[i] == '"') {
        theWord.append(theCount / 2, '\\');
        if (theCount % 2 == 1) {
          theWord.push_back('"');
          ++i;
        }
        // An even count leaves the quote to group, below.
      } else {
        theWord.append(theCount, '\\');
      }
      continue;
    }
    if (theChar == '"') {
      inQuotes = !inQuotes;
      inWord = true;
    } else if (!inQuotes && (theChar == ' ' || theChar == '\t')) {
      if (inWord)
        theWords.push_back(std::move(theWord));
      theWord.clear();
      inWord = false;
    } else {
      theWord.push_back(theChar);
      inWord = true;
    }
    ++i;
  }
  if (inWord)
    theWords.push_back(std::move(theWord));
  return theWords;
}

std::vector<std::string> qfExec::argumentVector(std::string_view inCommandLine) {
  std::vector<std::string> theWords = splitCommandLine(qfTrim(inCommandLine, qfBlanksAndLineEnds));
  if (theWords.empty())
    return theWords;
  const std::string theFirst = qfLowerAsciiText(theWords.front());
  const bool isScript = endsWith(theFirst, ".ps1");
  if (!isScript && theFirst != "powershell" && theFirst != "powershell.exe")
    return theWords;
  std::vector<std::string> theArgv{kPowerShellProgram};
  for (const char* theOption : kPowerShellOptions)
    theArgv.emplace_back(theOption);
  // A script is the file to run, with its arguments; for the interpreter itself, what
  // follows its name is.
  theArgv.insert(theArgv.end(), theWords.begin() + (isScript ? 0 : 1), theWords.end());
  return theArgv;
}

std::string qfExec::quote(std::string_view inWord) {
  std::string theResult = "\"";
  size_t theBackslashes = 0;
  for (const char theChar : inWord) {
    if (theChar == '\\') {
      ++theBackslashes;
      continue;
    }
    if (theChar == '"') {
      theResult.append(theBackslashes * 2 + 1, '\\');
    } else {
      theResult.append(theBackslashes, '\\');
    }
    theBackslashes = 0;
    theResult.push_back(theChar);
  }
  // Backslashes before the closing quote are doubled so that they stay literal.
  theResult.append(theBackslashes * 2, '\\');
  theResult.push_back('"');
  return theResult;
}

std::string qfExec::makeCommandLine(const std::string& inProgram, const std::string& inArguments) {
  std::string theProgram = inProgram;
  // A path with blanks would split into several words. When it names a file as it stands it is
  // one word, as a Windows-style command line would have found it.
  const bool hasBlank = std::any_of(inProgram.begin(), inProgram.end(),
                                    [](char inChar) { return inChar == ' ' || inChar == '\t'; });
  if (hasBlank && inProgram.find('"') == std::string::npos &&
      ::access(inProgram.c_str(), F_OK) == 0)
    theProgram = quote(inProgram);
  if (!inArguments.empty()) {
    theProgram.push_back(' ');
    theProgram.append(inArguments);
  }
  return std::string(qfTrim(theProgram, qfBlanksAndLineEnds));
}

bool qfExec::createPipes(bool inWithInput) {
  closePipes();
  int theOutput[2] = {-1, -1};
  int theInput[2] = {-1, -1};
  if (!makePipe(theOutput, itsReadPipeSize) ||
      (inWithInput && !makePipe(theInput, itsWritePipeSize))) {
    itsLastError = static_cast<uint32_t>(errno);
    for (int& theFd : theOutput)
      closeFd(theFd);
    qfLog().logText(6, "qfExec::run() - error creating pipes");
    return false;
  }
  itsOutputRead = theOutput[0];
  itsOutputWrite = theOutput[1];
  itsInputRead = theInput[0];
  itsInputWrite = theInput[1];
  return true;
}

void qfExec::closePipes() {
  closeFd(itsOutputWrite);
  closeFd(itsOutputRead);
  closeFd(itsInputRead);
  closeFd(itsInputWrite);
}

bool qfExec::reap() {
  if (itsPid == 0)
    return true;
  int theStatus = 0;
  pid_t theResult;
  do {
    theResult = ::waitpid(itsPid, &theStatus, WNOHANG);
  } while (theResult < 0 && errno == EINTR);
  if (theResult == 0)
    return false;
  if (theResult < 0) {
    // Someone else collected it (for example with SIGCHLD ignored): it has ended, with an
    // exit code we cannot know, which must not pass for one the child chose.
    itsLastError = kExitCodeUnknown;
  } else if (WIFEXITED(theStatus)) {
    itsLastError = static_cast<uint32_t>(WEXITSTATUS(theStatus));
  } else if (WIFSIGNALED(theStatus)) {
    itsLastError = 128U + static_cast<uint32_t>(WTERMSIG(theStatus));
  }
  itsPid = 0;
  closeFd(itsPidFd);
  return true;
}

void qfExec::releaseChild() {
  // A child that has not ended is left running; it is collected later, once it has ended.
  if (!reap()) {
    Abandoned& theAbandoned = abandoned();
    std::lock_guard<std::mutex> theGuard(theAbandoned.lock);
    theAbandoned.pids.push_back(itsPid);
  }
  itsPid = 0;
  closeFd(itsPidFd);
  reapAbandoned();
}

size_t qfExec::reapAbandoned() {
  Abandoned& theAbandoned = abandoned();
  std::lock_guard<std::mutex> theGuard(theAbandoned.lock);
  std::erase_if(theAbandoned.pids, [](pid_t inPid) {
    int theStatus = 0;
    pid_t theResult;
    do {
      theResult = ::waitpid(inPid, &theStatus, WNOHANG);
    } while (theResult < 0 && errno == EINTR);
    return theResult != 0; // ended and collected, or no longer ours to collect
  });
  return theAbandoned.pids.size();
}

bool qfExec::spawn(const std::string& inProgram, const std::string& inArguments) {
  releaseChild();
  itsCommandLine = makeCommandLine(inProgram, inArguments);
  return spawnArgv(argumentVector(itsCommandLine));
}

bool qfExec::spawnArgv(const std::vector<std::string>& inArgv) {
  releaseChild();
  if (inArgv.empty() || inArgv.front().empty()) {
    itsLastError = EINVAL;
    return false;
  }
  const std::vector<std::string>& theWords = inArgv;
  std::vector<char*> theArgv;
  for (const std::string& theWord : theWords)
    theArgv.push_back(const_cast<char*>(theWord.c_str()));
  theArgv.push_back(nullptr);

  posix_spawn_file_actions_t theActions;
  posix_spawn_file_actions_init(&theActions);
  if (itsInputRead >= 0)
    posix_spawn_file_actions_adddup2(&theActions, itsInputRead, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&theActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (itsOutputWrite >= 0)
    posix_spawn_file_actions_adddup2(&theActions, itsOutputWrite, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&theActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&theActions, STDOUT_FILENO, STDERR_FILENO);
  // Whatever another part of the process opened without close-on-exec stays ours.
  posix_spawn_file_actions_addclosefrom_np(&theActions, STDERR_FILENO + 1);

  posix_spawnattr_t theAttributes;
  posix_spawnattr_init(&theAttributes);
  sigset_t theSignals;
  sigfillset(&theSignals);
  sigdelset(&theSignals, SIGKILL);
  sigdelset(&theSignals, SIGSTOP);
  posix_spawnattr_setsigdefault(&theAttributes, &theSignals);
  sigemptyset(&theSignals);
  posix_spawnattr_setsigmask(&theAttributes, &theSignals);
  posix_spawnattr_setpgroup(&theAttributes, 0);
  posix_spawnattr_setflags(&theAttributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // A child is never taken for a service that systemd started.
  std::vector<char*> theEnvironment;
  for (char** theEntry = environ; theEntry != nullptr && *theEntry != nullptr; ++theEntry)
    if (std::strncmp(*theEntry, "INVOCATION_ID=", 14) != 0)
      theEnvironment.push_back(*theEntry);
  theEnvironment.push_back(nullptr);

  pid_t thePid = 0;
  const int theError = ::posix_spawnp(&thePid, theArgv[0], &theActions, &theAttributes,
                                      theArgv.data(), theEnvironment.data());
  posix_spawnattr_destroy(&theAttributes);
  posix_spawn_file_actions_destroy(&theActions);
  // The child has its copies; ours would keep the pipes open after it ends.
  closeFd(itsOutputWrite);
  closeFd(itsInputRead);
  if (theError != 0) {
    itsLastError = static_cast<uint32_t>(theError);
    errno = theError;
    return false;
  }
  itsPid = thePid;
  itsPidFd = openPidFd(thePid);
  itsLastError = kStillActive;
  return true;
}

bool qfExec::start(const std::string& inProgram, const std::string& inArguments) {
  closePipes();
  return spawn(inProgram, inArguments);
}

bool qfExec::start(const std::vector<std::string>& inArgv) {
  closePipes();
  itsCommandLine = commandLineOf(inArgv);
  return spawnArgv(inArgv);
}

std::string qfExec::commandLineOf(const std::vector<std::string>& inArgv) {
  std::string theLine;
  for (const std::string& theWord : inArgv) {
    if (!theLine.empty())
      theLine.push_back(' ');
    const bool thePlain = !theWord.empty() && theWord.find_first_of(" \t\"\\") == std::string::npos;
    theLine += thePlain ? theWord : quote(theWord);
  }
  return theLine;
}

qfExec::PumpEnd qfExec::pump(const std::string* inInput, std::string& outText,
                             std::ostream* outStream, uint32_t inTimeLimit, bool inIdleLimit,
                             qfEvent* inStopEvent) {
  std::vector<int> theStopFds;
  if (inStopEvent != nullptr)
    inStopEvent->addHandles(theStopFds);
  setNonBlocking(itsOutputRead);
  size_t theWritten = 0;
  if (inInput != nullptr && inInput->empty())
    closeFd(itsInputWrite);
  if (itsInputWrite >= 0)
    setNonBlocking(itsInputWrite);

  LineBreakFilter theFilter;
  std::vector<char> theBuffer(kReadChunk);
  std::string theChunk;
  size_t theReceived = 0;
  size_t theKept = 0;
  itsOutputCut = false;
  // Reads what is there, at most inBudget bytes; false at the end of the output (or when
  // nothing is there). Output past the capture limit is read and dropped, so that the child
  // is never blocked by it.
  auto readAvailable = [&](size_t inBudget) {
    for (size_t theRound = 0; theRound < inBudget;) {
      const ssize_t theCount = ::read(itsOutputRead, theBuffer.data(), theBuffer.size());
      if (theCount > 0) {
        theReceived += static_cast<size_t>(theCount);
        theRound += static_cast<size_t>(theCount);
        theChunk.clear();
        theFilter.append(theBuffer.data(), static_cast<size_t>(theCount), theChunk);
        if (theKept + theChunk.size() > itsCaptureLimit) {
          if (!itsOutputCut)
            qfLog().logFormat(5, "qfExec: output of \"%s\" cut at %zu bytes", itsCommandLine,
                              itsCaptureLimit);
          theChunk.resize(itsCaptureLimit - theKept);
          itsOutputCut = true;
        }
        theKept += theChunk.size();
        if (outStream != nullptr)
          outStream->write(theChunk.data(), static_cast<std::streamsize>(theChunk.size()));
        else
          outText.append(theChunk);
        continue;
      }
      if (theCount < 0 && errno == EINTR)
        continue;
      return theCount < 0 && errno == EAGAIN;
    }
    return true;
  };

  qfTimer theTimer;
  for (;;) {
    if (stopIsSet(inStopEvent))
      return PumpEnd::stopped;
    const uint32_t theElapsed = theTimer.elapsed();
    if (inTimeLimit != kInfinite && theElapsed >= inTimeLimit)
      return PumpEnd::timedOut;

    std::vector<pollfd> theFds;
    theFds.push_back({itsOutputRead, POLLIN, 0});
    const size_t theInputIndex = theFds.size();
    if (itsInputWrite >= 0)
      theFds.push_back({itsInputWrite, POLLOUT, 0});
    const size_t theChildIndex = theFds.size();
    if (itsPidFd >= 0)
      theFds.push_back({itsPidFd, POLLIN, 0});
    for (const int theFd : theStopFds)
      theFds.push_back({theFd, POLLIN, 0});
    int theCap = itsPidFd >= 0 ? -1 : kChildPollInterval;
    if (inIdleLimit && (theCap < 0 || theCap > static_cast<int>(kInputPollInterval)))
      theCap = static_cast<int>(kInputPollInterval);
    const int theReady = ::poll(theFds.data(), static_cast<nfds_t>(theFds.size()),
                                pollTimeout(inTimeLimit, theElapsed, theCap));
    if (theReady < 0) {
      if (errno == EINTR)
        continue;
      itsLastError = static_cast<uint32_t>(errno);
      return PumpEnd::eof;
    }

    if (theFds[0].revents != 0) {
      // Output dropped past the capture limit is no exchange: a child that only floods us
      // runs into the time limit.
      const size_t theBefore = theKept;
      if (!readAvailable(kReadPerRound))
        return PumpEnd::eof;
      if (inIdleLimit && theKept != theBefore)
        theTimer.restart();
    }
    if (itsInputWrite >= 0 && theFds[theInputIndex].revents != 0) {
      const ssize_t theCount =
          ::write(itsInputWrite, inInput->data() + theWritten, inInput->size() - theWritten);
      if (theCount > 0) {
        theWritten += static_cast<size_t>(theCount);
        if (inIdleLimit)
          theTimer.restart();
      }
      // A child that stops reading (EPIPE) gets no more input.
      if (theWritten == inInput->size() || (theCount < 0 && errno != EAGAIN && errno != EINTR))
        closeFd(itsInputWrite);
    }
    // A child that has ended has written all it will; what a program it left behind still
    // writes into the pipe is not waited for.
    const bool theChildSignalled = itsPidFd < 0 || theFds[theChildIndex].revents != 0;
    if (theChildSignalled && reap()) {
      // What the child wrote before it ended is at most a pipe's capacity.
      const int theCapacity = ::fcntl(itsOutputRead, F_GETPIPE_SZ);
      readAvailable(theCapacity > 0 ? static_cast<size_t>(theCapacity) + 1 : kReadPerRound);
      return PumpEnd::eof;
    }
  }
}

bool qfExec::wait(uint32_t inTimeLimit, qfEvent* inStopEvent) {
  std::vector<int> theStopFds;
  if (inStopEvent != nullptr)
    inStopEvent->addHandles(theStopFds);
  qfTimer theTimer;
  bool theResult = true;
  for (;;) {
    if (reap())
      break;
    if (stopIsSet(inStopEvent)) {
      itsLastError = kStillActive;
      break;
    }
    const uint32_t theElapsed = theTimer.elapsed();
    if (inTimeLimit != kInfinite && theElapsed >= inTimeLimit) {
      itsLastError = kStillActive;
      theResult = false;
      break;
    }
    std::vector<pollfd> theFds;
    if (itsPidFd >= 0)
      theFds.push_back({itsPidFd, POLLIN, 0});
    for (const int theFd : theStopFds)
      theFds.push_back({theFd, POLLIN, 0});
    (void)::poll(theFds.data(), static_cast<nfds_t>(theFds.size()),
                 pollTimeout(inTimeLimit, theElapsed, itsPidFd >= 0 ? -1 : kChildPollInterval));
  }
  closePipes();
  return theResult;
}

bool qfExec::startAndWait(const std::string& inProgram, const std::string& inArguments,
                          uint32_t inTimeLimit, qfEvent* inStopEvent) {
  return start(inProgram, inArguments) && wait(inTimeLimit, inStopEvent);
}

bool qfExec::startAndWait(const std::vector<std::string>& inArgv, uint32_t inTimeLimit,
                          qfEvent* inStopEvent) {
  return start(inArgv) && wait(inTimeLimit, inStopEvent);
}

bool qfExec::run(const std::string& inProgram, const std::string& inArguments, uint32_t inTimeLimit,
                 qfEvent* inStopEvent, std::string& outOutput) {
  outOutput.clear();
  releaseChild();
  if (!createPipes(false))
    return false;
  if (!spawn(inProgram, inArguments)) {
    closePipes();
    return false;
  }
  return runSpawned(inTimeLimit, inStopEvent, outOutput);
}

bool qfExec::run(const std::vector<std::string>& inArgv, uint32_t inTimeLimit, qfEvent* inStopEvent,
                 std::string& outOutput) {
  outOutput.clear();
  releaseChild();
  if (!createPipes(false))
    return false;
  itsCommandLine = commandLineOf(inArgv);
  if (!spawnArgv(inArgv)) {
    closePipes();
    return false;
  }
  return runSpawned(inTimeLimit, inStopEvent, outOutput);
}

bool qfExec::runSpawned(uint32_t inTimeLimit, qfEvent* inStopEvent, std::string& outOutput) {
  qfTimer theTimer;
  const PumpEnd theEnd = pump(nullptr, outOutput, nullptr, inTimeLimit, false, inStopEvent);
  if (theEnd == PumpEnd::timedOut) {
    reap();
    closePipes();
    return false;
  }
  uint32_t theLeft = inTimeLimit;
  if (inTimeLimit != kInfinite) {
    const uint32_t theElapsed = theTimer.elapsed();
    theLeft = theElapsed < inTimeLimit ? inTimeLimit - theElapsed : 0;
  }
  return wait(theLeft, inStopEvent);
}

bool qfExec::runWithInput(const std::string& inProgram, const std::string& inArguments,
                          const std::string& inInput, std::ostream& outOutput, uint32_t inTimeLimit,
                          qfEvent* inStopEvent) {
  releaseChild();
  if (!createPipes(true))
    return false;
  if (!spawn(inProgram, inArguments)) {
    closePipes();
    return false;
  }
  return runWithInputSpawned(inInput, outOutput, inTimeLimit, inStopEvent);
}

bool qfExec::runWithInput(const std::vector<std::string>& inArgv, const std::string& inInput,
                          std::ostream& outOutput, uint32_t inTimeLimit, qfEvent* inStopEvent) {
  releaseChild();
  if (!createPipes(true))
    return false;
  itsCommandLine = commandLineOf(inArgv);
  if (!spawnArgv(inArgv)) {
    closePipes();
    return false;
  }
  return runWithInputSpawned(inInput, outOutput, inTimeLimit, inStopEvent);
}

bool qfExec::runWithInputSpawned(const std::string& inInput, std::ostream& outOutput,
                                 uint32_t inTimeLimit, qfEvent* inStopEvent) {
  std::string theUnused;
  PumpEnd theEnd;
  {
    SigpipeGuard theGuard;
    theEnd = pump(&inInput, theUnused, &outOutput, inTimeLimit, true, inStopEvent);
    // Close our input end while SIGPIPE is still held back.
    closeFd(itsInputWrite);
  }
  if (theEnd == PumpEnd::timedOut) {
    reap();
    closePipes();
    return false;
  }
  return wait(inTimeLimit, inStopEvent);
}
