/*
 * Replaces the agent's own service program with a new package and brings the service up again, or
 * puts the old program back when a step fails. handOver() starts the thread, and run() finds the
 * program, starts a watchdog and records a journal entry. It then asks the agent to stop, keeps
 * the old program under a backup name and copies the package into place. Finally it hands the
 * journal to the watchdog or restarts the service itself. finishFromJournal() completes an update
 * an ended process left, judging by the recorded step and the files on disk.
 */
#include "qfupdater/uaSelfUpdate.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <optional>
#include <thread>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/platform/qfServiceManager.h"
#include "qfupdater/uaUpdateJournal.h"

namespace {

using Entry = uaUpdateJournalEntry;
using Clock = std::chrono::steady_clock;

// Error value of the qfException thrown when a hand-over is refused: not running as a service, or
// an update already in progress.
constexpr int32_t kErrRefused = 4096;

// Uses lstat, so a dangling symbolic link still counts as present when checking whether program
// and backup names are taken.
bool pathExists(const std::string& inPath) {
  struct stat info {};
  return ::lstat(inPath.c_str(), &info) == 0;
}

// Folder part of a path: "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and a bare "x" gives ".".
std::string folderOf(const std::string& inPath) {
  const size_t slash = inPath.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : inPath.substr(0, slash);
}

std::string localDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void sleepFor(uint32_t inMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(inMilliseconds));
}

} // namespace

// Starts a session: a log that already has content gets one empty line so runs stay apart, and the
// next text begins a fresh line with a timestamp.
void uaSelfUpdateLog::begin() {
  struct stat info {};
  if (::stat(itsPath.c_str(), &info) == 0 && info.st_size > 0) {
    std::ofstream file(itsPath, std::ios::app | std::ios::binary);
    file << "\r\n";
  }
  itsLineEnded = true;
}

// Opens the file for appending on every call, so nothing stays open between steps. Only text that
// begins a line gets a timestamp, which lets progress dots follow "Waiting..." on the same line.
// An empty text without a line end changes no state, and write("", true) closes a line left open.
void uaSelfUpdateLog::write(const std::string& inText, bool inEndLine) {
  std::ofstream file(itsPath, std::ios::app | std::ios::binary);
  if (itsLineEnded && !inText.empty())
    file << localDateTime() << ": ";
  file << inText;
  if (inEndLine)
    file << "\r\n";
  if (!inText.empty() || inEndLine)
    itsLineEnded = inEndLine;
}

qfSelfUpdateThread::qfSelfUpdateThread(std::unique_ptr<qfServiceManager> inManager,
                                       std::string inServiceName, std::string inJournalPath,
                                       Hooks inHooks, uaUpdateTimes inTimes, std::string inLogPath)
    : qfThread("qfSelfUpdateThread"), itsManager(std::move(inManager)),
      itsServiceName(std::move(inServiceName)), itsJournalPath(std::move(inJournalPath)),
      itsHooks(std::move(inHooks)), itsTimes(inTimes), itsLogPath(std::move(inLogPath)) {}

qfSelfUpdateThread::~qfSelfUpdateThread() {
  stop();
}

void qfSelfUpdateThread::setJournalPath(std::string inPath) {
  qfAssert(!isBusy());
  itsJournalPath = std::move(inPath);
}

void qfSelfUpdateThread::setFile(std::string inTempFilename) {
  qfAssert(!isBusy());
  itsTempFilename = std::move(inTempFilename);
}

// The flag covers the time between handOver() or finishFromJournal() setting it and their
// procedure ending. isRunning() covers the thread itself, so the setters assert idleness across
// both.
bool qfSelfUpdateThread::isBusy() const {
  return itsBusy.load() || isRunning();
}

// The flag is set before start() so a second hand-over is refused meanwhile; a failed start clears
// it and rethrows.
void qfSelfUpdateThread::handOver(const std::string& inTempFilename, bool inRunningAsService) {
  if (!inRunningAsService)
    throw qfException(kErrRefused, "The updater is not running as a service and will not "
                                   "attempt to update the installed updater service.");
  if (isBusy())
    throw qfException(kErrRefused, "An update of the service \"$s\" is already in progress.", 's',
                      itsServiceName);
  setFile(inTempFilename);
  qfAssert(!itsTempFilename.empty());
  itsBusy.store(true);
  try {
    start();
  } catch (...) {
    itsBusy.store(false);
    throw;
  }
}

// Without the hook only the service manager's svc_stopped counts. With it, the hook must also
// report that the agent's service has ended.
bool qfSelfUpdateThread::serviceStopped() {
  const bool ended = !itsHooks.agentServiceEnded || itsHooks.agentServiceEnded();
  return ended && itsManager->state(itsServiceName) == svc_stopped;
}

// Polls every selfTick milliseconds, writing a dot per poll. Returns true once stopped (possibly
// at the first check) and false after inLimit milliseconds.
bool qfSelfUpdateThread::waitForStop(uint32_t inLimit) {
  const Clock::time_point begin = Clock::now();
  while (!serviceStopped()) {
    if (Clock::now() - begin >= std::chrono::milliseconds(inLimit))
      return false;
    sleepFor(itsTimes.selfTick);
    itsLog->write(".", false);
  }
  return true;
}

void qfSelfUpdateThread::run() {
  // The procedure always runs to its end: the old process waits for it, and stopping half-way
  // would leave the agent stopped.
  struct BusyReset {
    // The destructor clears itsBusy however run() ends, early returns and exceptions included.
    std::atomic<bool>& busy;
    ~BusyReset() { busy.store(false); }
  } busyReset{itsBusy};
  qfInfoLog& log = qfInfoLog::get();
  if (!itsManager)
    itsManager = qfServiceManager::make();
  // The program path comes from the service configuration, unquoted. Without one it is empty and
  // run() ends with result_notReplaced, touching nothing but the log.
  const std::optional<qfServiceConfig> config = itsManager->queryConfig(itsServiceName);
  const std::string program = config ? qfUnquote(config->programPath) : std::string();
  std::string logPath = itsLogPath;
  // Without a given path, the log sits next to the service program, or next to this program when
  // the service is unknown.
  if (logPath.empty())
    logPath =
        folderOf(program.empty() ? qfOwnProgramPath() : program) + "/" + uaSelfUpdateLog::kFileName;
  itsLog = std::make_unique<uaSelfUpdateLog>(logPath);
  itsLog->begin();
  if (program.empty()) {
    itsLog->write("Unable to locate service \"" + itsServiceName + "\": nothing was changed.");
    log.logFormat(0, "Unable to locate service \"%s\".", itsServiceName.c_str());
    itsLastResult.store(result_notReplaced);
    return;
  }
  itsJournal = std::make_unique<uaUpdateJournal>(itsJournalPath);
  // Asked once per run. When true, the journal passes to the watchdog after the swap instead of
  // this thread restarting the service.
  itsHandOver = itsHooks.handOverAfterSwap && itsHooks.handOverAfterSwap();
  std::string backup = program + ".bak";
  int result = replace(program, backup);
  // Turning the result into result_handedOver makes run() return below without revert() or
  // clearing the journal, which the watchdog then holds.
  if (result == result_notReplaced && itsHandOver) {
    // The files are put back here; starting the old program again is the watchdog's part.
    itsLog->write("Reverting changes:");
    restoreFiles(result, program, backup);
    itsJournal->handOver();
    result = result_handedOver;
  }
  itsLastResult.store(result);
  if (result == result_handedOver)
    return; // the journal now belongs to the watchdog
  // result_unchanged means nothing was touched, so only failures are reverted. The journal is
  // cleared in every case except a hand-over.
  if (result != result_done && result != result_unchanged)
    revert(result, program, backup);
  itsJournal->clear();
}

// Runs on the caller's thread, not as run(). The busy flag is held meanwhile so no hand-over
// starts.
int qfSelfUpdateThread::finishFromJournal(const uaUpdateJournalEntry& inEntry) {
  itsBusy.store(true);
  struct BusyReset {
    std::atomic<bool>& busy;
    ~BusyReset() { busy.store(false); }
  } busyReset{itsBusy};
  const std::string& program = inEntry.program;
  std::string backup = inEntry.backup;
  itsTempFilename = inEntry.package;
  itsLog = std::make_unique<uaSelfUpdateLog>(
      itsLogPath.empty() ? folderOf(program) + "/" + uaSelfUpdateLog::kFileName : itsLogPath);
  itsJournal = std::make_unique<uaUpdateJournal>(itsJournalPath);
  itsJournal->write(inEntry); // this process owns it now
  if (!inEntry.handedOver) {
    itsLog->write("", true); // the old process may have left its line open
    itsLog->write(fmt::format("The updater process {} ended during the update (step \"{}\"); "
                              "the update watchdog finishes it.",
                              static_cast<int>(inEntry.ownerPid), inEntry.step));
  }
  // A leftover staging file (program + ".qfnew") is at most a partly written copy, so it is
  // removed whatever the step.
  if (!inEntry.staging.empty() && pathExists(inEntry.staging))
    ::unlink(inEntry.staging.c_str());

  // Which program is in place: the new one once the swap has been recorded, or, during the
  // swap, when the program is no longer the file its backup links to.
  struct stat programInfo {
  }, backupInfo{};
  const bool haveProgram = ::stat(program.c_str(), &programInfo) == 0;
  const bool haveBackup = !backup.empty() && ::stat(backup.c_str(), &backupInfo) == 0;
  // During kStepReplace the backup is a hard link of the old program. The same device and inode
  // means the old one is still in place; different ones mean the new program's rename happened.
  const bool newInPlace =
      haveProgram &&
      (inEntry.step == Entry::kStepRestart ||
       (inEntry.step == Entry::kStepReplace && haveBackup &&
        (programInfo.st_dev != backupInfo.st_dev || programInfo.st_ino != backupInfo.st_ino)));
  int result = result_notReplaced;
  if (inEntry.step == Entry::kStepRevert) {
    // A revert had begun: a backup still there goes back, unless this process's predecessor
    // put the files back itself before handing over.
    result = !inEntry.handedOver && haveBackup ? result_notRestarted : result_notReplaced;
    revert(result, program, backup);
  } else if (newInPlace && itsManager->state(itsServiceName) == svc_running) {
    // Started after the swap (the old process is gone): it runs the new program.
    itsLog->write("The service is already running.");
    itsLog->write("Done.");
    result = result_done;
  } else if (newInPlace) {
    result = restart();
    if (result != result_done)
      revert(result, program, backup);
  } else {
    // The old program is (or, from its backup, will be) in place: it only has to run again.
    revert(result, program, backup);
  }
  itsLastResult.store(result);
  itsJournal->clear();
  if (!inEntry.handedOver) {
    const std::string line = "Repaired an interrupted self-update of service \"" + inEntry.service +
                             "\" (program \"" + program + "\", step \"" + inEntry.step + "\").";
    itsLog->write(line);
    qfInfoLog::get().logText(1, line);
  }
  return result;
}

// Gives the old program a second name while it stays at inProgram. It tries a hard link first,
// then a copy through inBackup + ".qfnew". Returns false when the program is missing or both fail.
bool qfSelfUpdateThread::swapFiles(const std::string& inProgram, const std::string& inBackup) {
  struct stat info {};
  if (::stat(inProgram.c_str(), &info) != 0)
    return false;
  // The old program stays where it is until the new one replaces it in one rename.
  if (::link(inProgram.c_str(), inBackup.c_str()) != 0 &&
      !uaServiceUpdate::copyIntoPlace(inProgram, inBackup + ".qfnew", inBackup, info.st_mode))
    return false;
  return true;
}

void qfSelfUpdateThread::powerCutPoint(const char* inPoint) {
  // Test seam: $QF_UPDATER_TEST_KILL_AT "power-cut-<point>" ends the watchdog (named in its
  // lock file) and this process at once, as a power cut would.
  const char* wanted = ::getenv("QF_UPDATER_TEST_KILL_AT");
  if (wanted == nullptr || std::string(wanted) != std::string("power-cut-") + inPoint)
    return;
  std::ifstream lock(uaUpdateJournal::watchLockPath(itsJournalPath));
  long pid = 0;
  if (lock >> pid && pid > 0)
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::kill(::getpid(), SIGKILL);
}

// Steps: watchdog, journal entry at kStepReplace, stop request, backup, package copied into place,
// then kStepRestart. ioBackup may change to a unique name, which the caller needs for reverting.
int qfSelfUpdateThread::replace(const std::string& inProgram, std::string& ioBackup) {
  qfInfoLog& log = qfInfoLog::get();
  itsLog->write("Updating Quillfen Updater:");
  itsLog->write(fmt::format("\"{}\" will be replaced by \"{}\"", inProgram, itsTempFilename));

  Entry entry;
  entry.kind = Entry::kind_self;
  entry.service = itsServiceName;
  entry.program = inProgram;
  entry.backup = ioBackup;
  entry.package = itsTempFilename;
  entry.staging = inProgram + ".qfnew";
  entry.step = Entry::kStepReplace;

  // The watchdog starts the agent again should this process end before the update has. It
  // comes first, so that no moment exists in which a journal is left and nobody watches it: it
  // waits for this process's journal, and starts the service should this process end before.
  std::string watchdogError = "no watchdog";
  // Without a watchdog only hand-over mode gives up; otherwise the update continues and this
  // thread restarts the service itself.
  if (!itsHooks.startWatchdog ||
      !itsHooks.startWatchdog(itsJournalPath, itsLog->path(), watchdogError)) {
    if (itsHooks.startWatchdog)
      log.logFormat(2, "Unable to start the update watchdog: %s", watchdogError.c_str());
    if (itsHandOver) {
      itsLog->write("Unable to start the update watchdog (" + watchdogError +
                    "): nothing was changed.");
      return result_unchanged;
    }
  }
  uaUpdateKillPoint("self-watchdog");
  // A failed journal write is logged but does not stop the update.
  if (!itsJournal->write(entry))
    log.logFormat(2, "Unable to write the update journal \"%s\" (%s).", itsJournal->path().c_str(),
                  std::strerror(errno));
  uaUpdateKillPoint("self-journal");

  if (itsHooks.requestAgentStop)
    itsHooks.requestAgentStop();
  uaUpdateKillPoint("self-replace");

  struct stat programInfo {};
  // The new program gets the old file's mode, or 0755 when the old file cannot be read.
  const uint32_t mode = ::stat(inProgram.c_str(), &programInfo) == 0 ? programInfo.st_mode : 0755;
  itsLog->write("Replacing file...", false);
  bool replaced = false;
  // First attempt: remove a stale backup, link the program to the backup name, then copy the
  // package through entry.staging over the program.
  if ((!pathExists(ioBackup) || ::unlink(ioBackup.c_str()) == 0) &&
      swapFiles(inProgram, ioBackup)) {
    replaced = uaServiceUpdate::copyIntoPlace(itsTempFilename, entry.staging, inProgram, mode);
  }
  if (!replaced) {
    const int error = errno;
    log.logFormat(6, "Unable to replace file \"%s\" with \"%s\". (%u) %s", inProgram.c_str(),
                  itsTempFilename.c_str(), static_cast<unsigned>(error), std::strerror(error));
  }
  if (replaced) {
    itsLog->write("success");
  } else {
    itsLog->write("failed");
    itsLog->write("Trying rename procedure");
    // If the stale backup cannot be removed, a name with the current time in seconds is used and
    // written to the journal so a revert finds it. For example, program "x" at time 1000 gives
    // "x.1000.bak".
    if (pathExists(ioBackup) && ::unlink(ioBackup.c_str()) != 0) {
      const std::string unique = fmt::format("{}.{}.bak", inProgram, std::time(nullptr));
      itsLog->write(fmt::format("Could not remove existing backup file {}. Falling back to a "
                                "unique backup file name {} ",
                                ioBackup, unique));
      ioBackup = unique;
      entry.backup = ioBackup;
      itsJournal->write(entry);
    }
    qfAssert(!pathExists(ioBackup));
    itsLog->write(fmt::format("Moving {} to backup file {}...", inProgram, ioBackup), false);
    if (!swapFiles(inProgram, ioBackup)) {
      itsLog->write("failed");
      return result_notReplaced;
    }
    itsLog->write("success");
    itsLog->write(fmt::format("Moving new file {} to {}...", itsTempFilename, inProgram), false);
    if (!uaServiceUpdate::copyIntoPlace(itsTempFilename, entry.staging, inProgram, mode)) {
      itsLog->write("failed");
      return result_notReplaced;
    }
    itsLog->write("success");
  }
  // From here on the new program is in place; finishFromJournal() treats kStepRestart as meaning
  // exactly that.
  itsJournal->step(Entry::kStepRestart);
  powerCutPoint("self-swapped");
  uaUpdateKillPoint("self-swapped");
  if (itsHandOver) {
    itsJournal->handOver();
    return result_handedOver;
  }
  return restart();
}

// Waits up to selfStopLimit for the old service to stop, starts it, then polls up to selfRunLimit.
// Reading svc_stopped while polling fails at once.
int qfSelfUpdateThread::restart() {
  itsLog->write("Waiting for service to stop...", false);
  if (!waitForStop(itsTimes.selfStopLimit)) {
    itsLog->write("timed out: Service would not stop in a timely manner.");
    return result_notRestarted;
  }
  itsLog->write("stopped");

  uaUpdateKillPoint("self-start");
  itsLog->write("Starting Quillfen Updater service...", false);
  if (!itsManager->start(itsServiceName)) {
    itsLog->write("failed");
    return result_notRestarted;
  }
  const Clock::time_point begin = Clock::now();
  for (;;) {
    const qfServiceState state = itsManager->state(itsServiceName);
    if (state == svc_running)
      break;
    // A program that has already ended will not come up.
    if (state == svc_stopped ||
        Clock::now() - begin >= std::chrono::milliseconds(itsTimes.selfRunLimit)) {
      itsLog->write("failed");
      return result_notRestarted;
    }
    sleepFor(itsTimes.selfTick);
    itsLog->write(".", false);
  }
  itsLog->write("service is running");
  itsLog->write("Done.");
  return result_done;
}

// restoreFiles() puts the backup back where needed. Only after notRestarted or notReplaced is the
// old service also started again, and true requires both to succeed.
bool qfSelfUpdateThread::revert(int inResult, const std::string& inProgram,
                                const std::string& inBackup) {
  itsLog->write("Reverting changes:");
  bool reverted = restoreFiles(inResult, inProgram, inBackup);
  if (inResult == result_notRestarted || inResult == result_notReplaced)
    reverted = restartOld() && reverted;
  itsLog->write(reverted ? "Changes have been reverted."
                         : "Some changes may not have been reverted.");
  return reverted;
}

// Sets kStepRevert first, so an interruption is finished as a revert. After notRestarted the
// backup always goes back. After notReplaced it goes back only when the program is gone and a
// backup exists, since a failed swap may have left the old program in place.
bool qfSelfUpdateThread::restoreFiles(int inResult, const std::string& inProgram,
                                      const std::string& inBackup) {
  itsJournal->step(Entry::kStepRevert);
  if (inResult == result_notRestarted ||
      (inResult == result_notReplaced && !pathExists(inProgram) && pathExists(inBackup))) {
    itsLog->write(fmt::format("\"{}\" will be restored as \"{}\"", inBackup, inProgram));
    if (::rename(inBackup.c_str(), inProgram.c_str()) != 0) {
      itsLog->write("Failed to restore executable from backup.");
      return false;
    }
  }
  return true;
}

// Waits up to selfStopLimit. Once the agent's own service has ended but the manager still sees it
// up, it sends a single stop. If the service stopped, it is started again. On timeout, a service
// already running or start-pending counts as reverted.
bool qfSelfUpdateThread::restartOld() {
  bool reverted = true;
  {
    // The agent was told to stop in either case: it has to run again. A new program that is
    // still starting is asked to stop first (our own process reads stopped once its service
    // has ended, so it is never signalled here).
    itsLog->write("Waiting for service to stop...", false);
    const Clock::time_point begin = Clock::now();
    bool asked = false;
    bool stopped = true;
    while (!serviceStopped()) {
      const bool ended = !itsHooks.agentServiceEnded || itsHooks.agentServiceEnded();
      if (ended && !asked) {
        asked = true;
        itsManager->stop(itsServiceName);
      }
      if (Clock::now() - begin >= std::chrono::milliseconds(itsTimes.selfStopLimit)) {
        stopped = false;
        break;
      }
      sleepFor(itsTimes.selfTick);
      itsLog->write(".", false);
    }
    if (stopped) {
      itsLog->write("stopped");
      itsLog->write("Restarting Quillfen Updater service...", false);
      const bool started = itsManager->start(itsServiceName);
      itsLog->write(started ? "success" : "failed");
      reverted = reverted && started;
    } else {
      itsLog->write("timed out");
      itsLog->write("Failed to restart after anticipated stop of service because it did not "
                    "stop in a timely manner.");
      const qfServiceState state = itsManager->state(itsServiceName);
      reverted = reverted && (state == svc_running || state == svc_startPending);
    }
  }
  return reverted;
}

// Returns true when the package targets the agent's own service (compared without case) and was
// handed to the self-update thread, which finishes on its own. Returns false after another service
// was replaced on this thread. On failure, outReverted receives whether uaServiceUpdate put things
// back, and the exception is rethrown.
bool uaInstallServicePackage(const std::string& inService, const std::string& inPackage,
                             const std::string& inOwnService, bool inRunningAsService,
                             qfSelfUpdateThread& ioSelfUpdate, const std::string& inJournalPath,
                             const qfEvent* inStopEvent, bool* outReverted) {
  const std::unique_ptr<qfServiceManager> manager = qfServiceManager::make();
  uaUpdateJournal journal(inJournalPath);
  uaServiceUpdate updater(*manager, journal, inStopEvent, uaUpdateTimes::fromEnvironment());
  const std::string program = updater.locateProgram(inService);
  if (qfEqualsNoCase(inService, inOwnService)) {
    // The journal path changes only while idle; a busy thread makes handOver() throw kErrRefused
    // anyway.
    if (!ioSelfUpdate.isBusy())
      ioSelfUpdate.setJournalPath(inJournalPath);
    ioSelfUpdate.handOver(inPackage, inRunningAsService);
    return true;
  }
  try {
    updater.replaceProgram(inService, program, inPackage);
  } catch (...) {
    if (outReverted != nullptr)
      *outReverted = updater.reverted();
    throw;
  }
  return false;
}
