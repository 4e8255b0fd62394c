#include "qfupdater/uaSelfUpdateWatchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lattix/core/qfInfoLog.h"
#include "lattix/platform/qfLocalServiceManager.h"
#include "qfupdater/uaSelfUpdate.h"
#include "qfupdater/uaServiceUpdate.h"
#include "qfupdater/uaUpdateJournal.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a watchdog waits for its lock, and at most for the old process to end.
constexpr auto kLockLimit = 10s;
// How long a watchdog waits for its owner to write the journal.
constexpr auto kJournalLimit = 30s;
constexpr auto kWatchLimit = 1h;
constexpr auto kLongestTick = 250ms;

constexpr const char* kPassedOn[] = {"QF_UPDATER_TEST_TIME_DIVISOR"};

const char* kindText(qfServiceManager::Kind inKind) {
  return inKind == qfServiceManager::kind_systemd ? "systemd" : "local";
}

// Runs the watchdog as a detached child (its own session, standard streams on /dev/null). The
// child forks once more and ends, so that the watchdog is nobody's child here.
bool spawnLocal(const std::string& inProgram, const std::vector<std::string>& inArguments,
                std::string& outError) {
  std::vector<std::string> words{"qfupdater"};
  words.insert(words.end(), inArguments.begin(), inArguments.end());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  // The running program, even when its file has been renamed meanwhile.
  const int error = ::posix_spawn(&child, inProgram.empty() ? "/proc/self/exe" : inProgram.c_str(),
                                  &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    outError = std::strerror(error);
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outError = "the watchdog ended at once";
    return false;
  }
  return true;
}

bool takeLock(int inFd) {
  const Clock::time_point end = Clock::now() + kLockLimit;
  while (::flock(inFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return false;
    if (Clock::now() >= end)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

} // namespace

std::vector<std::string> uaSelfUpdateWatchdog::arguments(const std::string& inJournalPath,
                                                         qfServiceManager::Kind inKind,
                                                         const std::string& inLogPath,
                                                         const std::string& inServiceName,
                                                         pid_t inOwnerPid) {
  return {kOption,   inJournalPath, kindText(inKind),
          inLogPath, inServiceName, std::to_string(inOwnerPid)};
}

std::vector<std::string>
uaSelfUpdateWatchdog::systemdRunCommand(const std::string& inServiceName, pid_t inPid,
                                        const std::vector<std::string>& inArguments,
                                        const std::string& inProgram) {
  const std::string key = qfServiceKey(inServiceName);
  std::vector<std::string> command{
      "systemd-run",
      "--unit=" + (key.empty() ? std::string("qfupdater") : key) + "-update-watchdog-" +
          std::to_string(inPid),
      "--description=" + inServiceName + " update watchdog",
      "--collect",
      "--quiet",
      "--service-type=exec",
  };
  for (const char* name : kPassedOn)
    if (const char* value = ::getenv(name))
      command.push_back(std::string("--setenv=") + name + "=" + value);
  command.push_back("--");
  command.push_back(inProgram.empty() ? "/proc/" + std::to_string(inPid) + "/exe" : inProgram);
  command.insert(command.end(), inArguments.begin(), inArguments.end());
  return command;
}

bool uaSelfUpdateWatchdog::start(qfServiceManager::Kind inKind, const std::string& inServiceName,
                                 const std::string& inJournalPath, const std::string& inLogPath,
                                 std::string& outError, const CommandRunner& inRunner,
                                 int inWaitLimit, const std::string& inProgram) {
  const std::vector<std::string> words =
      arguments(inJournalPath, inKind, inLogPath, inServiceName, ::getpid());
  if (inKind == qfServiceManager::kind_systemd) {
    const qfSystemdServiceManager::CommandResult result =
        inRunner(systemdRunCommand(inServiceName, ::getpid(), words, inProgram));
    if (result.exitStatus != 0) {
      const std::string reason = result.errorOutput.substr(0, result.errorOutput.find('\n'));
      outError = "systemd-run: " + (!reason.empty() ? reason
                                    : result.error != 0
                                        ? std::string(std::strerror(result.error))
                                        : "exit status " + std::to_string(result.exitStatus));
      return false;
    }
  } else if (!spawnLocal(inProgram, words, outError)) {
    return false;
  }
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(inWaitLimit);
  while (!uaUpdateJournal::isWatched(inJournalPath)) {
    if (Clock::now() >= end) {
      outError = "the watchdog did not begin to watch";
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int uaSelfUpdateWatchdog::main(int inArgc, const char* const* inArgv) {
  if (inArgc != 7 || std::strcmp(inArgv[1], kOption) != 0)
    return 2;
  const std::string journalPath = inArgv[2];
  const std::optional<qfServiceManager::Kind> kind = qfServiceManager::kindFromText(inArgv[3]);
  const std::string logPath = inArgv[4];
  const std::string serviceName = inArgv[5];
  char* pidEnd = nullptr;
  const long ownerPid = std::strtol(inArgv[6], &pidEnd, 10);
  if (!kind || journalPath.empty() || journalPath[0] != '/' || serviceName.empty() ||
      pidEnd == inArgv[6] || *pidEnd != '\0' || ownerPid <= 0)
    return 2;
  // The owner as it is now: a later process with the same number is not the owner.
  const std::optional<unsigned long long> ownerStart =
      qfLocalServiceManager::processStartTime(static_cast<pid_t>(ownerPid));
  auto ownerAlive = [&] {
    return ownerStart &&
           qfLocalServiceManager::processStartTime(static_cast<pid_t>(ownerPid)) == ownerStart;
  };
  // The kill seam is meant for the agent's update steps, not for its watchdog.
  ::unsetenv("QF_UPDATER_TEST_KILL_AT");
  // Nothing the agent had open (its listening sockets above all) stays open here.
  ::close_range(3, ~0U, 0);

  if (*kind == qfServiceManager::kind_local) {
    // The starter waits for this process; the watchdog goes on in a child nobody waits for.
    const pid_t child = ::fork();
    if (child < 0)
      return 1;
    if (child > 0)
      return 0;
  }

  const int lock = ::open(uaUpdateJournal::watchLockPath(journalPath).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || !takeLock(lock))
    return 1;
  // Who watches: the lock file names this process.
  const std::string self = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock, 0) == 0)
    (void)!::pwrite(lock, self.data(), self.size(), 0);

  uaUpdateJournal journal(journalPath);
  const uaUpdateTimes times = uaUpdateTimes::fromEnvironment();
  const auto tick =
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(times.selfTick), kLongestTick);
  // The owner writes its journal once this watchdog watches.
  std::optional<uaUpdateJournalEntry> first;
  const Clock::time_point journalEnd = Clock::now() + kJournalLimit;
  for (;;) {
    first = journal.read();
    if (first && first->kind == uaUpdateJournalEntry::kind_self && first->ownerPid == ownerPid)
      break;
    if (!ownerAlive()) {
      first = journal.read();
      if (first && first->kind == uaUpdateJournalEntry::kind_self && first->ownerPid == ownerPid)
        break;
      // The owner ended before its update began: nothing was changed, but the agent is gone.
      const std::unique_ptr<qfServiceManager> manager = qfServiceManager::make(*kind);
      const bool started = manager->start(serviceName);
      uaSelfUpdateLog selfLog(logPath);
      selfLog.write("", true);
      const std::string line =
          "Repaired an interrupted self-update of service \"" + serviceName + "\" (process " +
          std::to_string(ownerPid) + " ended before it changed anything): " +
          (started ? "the service was started."
                   : "starting the service failed: " + manager->lastErrorText() + ".");
      selfLog.write(line);
      qfInfoLog::get().logText(1, line);
      return 0;
    }
    if (Clock::now() >= journalEnd)
      return 0;
    std::this_thread::sleep_for(tick);
  }
  const Clock::time_point end = Clock::now() + kWatchLimit;
  std::optional<uaUpdateJournalEntry> entry = first;
  for (;;) {
    entry = journal.read();
    // Cleared: the update has ended. Another owner: not the update this watchdog was made for.
    if (!entry || entry->ownerPid != first->ownerPid ||
        entry->ownerStartTime != first->ownerStartTime)
      return 0;
    if (!uaUpdateJournal::isOwnerAlive(*entry)) {
      // The owner may have cleared the journal just before it ended: only what it left counts.
      entry = journal.read();
      if (!entry || entry->ownerPid != first->ownerPid ||
          entry->ownerStartTime != first->ownerStartTime)
        return 0;
      break;
    }
    if (Clock::now() >= end) {
      qfInfoLog::get().logFormat(2, "The update watchdog of \"%s\" gave up waiting for process %d.",
                                 entry->service.c_str(), static_cast<int>(entry->ownerPid));
      return 1;
    }
    std::this_thread::sleep_for(tick);
  }

  qfSelfUpdateThread finisher(qfServiceManager::make(*kind), entry->service, journalPath,
                              qfSelfUpdateThread::Hooks{}, times, logPath);
  finisher.finishFromJournal(*entry);
  return 0;
}
