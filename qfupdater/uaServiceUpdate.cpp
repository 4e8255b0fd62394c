/*
 * Replaces the program of a system service with a package file: the service is stopped, its
 * program renamed to a backup, the package copied in through a staging file, and the service
 * started again, with the backup restored and restarted when the new program does not reach
 * running. Each step is recorded in the update journal before it is taken, so a process killed
 * part-way leaves a record of how far it got. replaceProgram clears the journal on each of its own
 * returns and throws. Waits poll the service manager and end early when the stop event is set. Two
 * environment variables let tests shorten every timing and kill the process at named points.
 */
#include "qfupdater/uaServiceUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/platform/qfServiceManager.h"
#include "lattix/threads/qfEvent.h"
#include "lattix/util/qfFdIO.h"
#include "qfupdater/uaUpdateJournal.h"

namespace {

using Entry = uaUpdateJournalEntry;
using Clock = std::chrono::steady_clock;

constexpr int32_t kErrService = 288;

// "/opt/a/prog" gives "/opt/a", "/prog" gives "/", and a bare "prog" gives ".".
std::string folderOf(const std::string& inPath) {
  const size_t slash = inPath.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : inPath.substr(0, slash);
}

// Without a slash the whole path is the name.
std::string baseNameOf(const std::string& inPath) {
  const size_t slash = inPath.rfind('/');
  return slash == std::string::npos ? inPath : inPath.substr(slash + 1);
}

// True for "<program>.bak" and "<program>.<digits>.bak", the names our backups take.
bool isOwnBackupName(const std::string& inName, const std::string& inProgram) {
  // For program "svc", "svc.bak" passes. For "svc.123.bak", the rest ".123.bak" keeps digits
  // "123". "svc..bak" fails the size check, so at least one digit is required.
  if (inName.size() < inProgram.size() + 4 || inName.compare(0, inProgram.size(), inProgram) != 0)
    return false;
  const std::string_view rest = std::string_view(inName).substr(inProgram.size());
  if (rest == ".bak")
    return true;
  if (rest.size() < 6 || rest.front() != '.' || rest.substr(rest.size() - 4) != ".bak")
    return false;
  const std::string_view digits = rest.substr(1, rest.size() - 5);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// lstat, so a dangling symbolic link still counts as present.
bool pathExists(const std::string& inPath) {
  struct stat info {};
  return ::lstat(inPath.c_str(), &info) == 0;
}

} // namespace

// Only a whole decimal divisor from 2 to 1000000 takes effect; a missing, partly numeric, 0, 1 or
// larger value leaves the defaults. Each time is divided with a floor of 1 ms: a limit of 5000
// with divisor 1000 becomes 5, and 500 becomes 1 rather than 0.
uaUpdateTimes uaUpdateTimes::fromEnvironment() {
  uaUpdateTimes times;
  const char* text = ::getenv("QF_UPDATER_TEST_TIME_DIVISOR");
  if (text == nullptr)
    return times;
  char* end = nullptr;
  const unsigned long divisor = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || divisor <= 1 || divisor > 1000000)
    return times;
  for (uint32_t* value : {&times.stopPause, &times.stopPoll, &times.progressInterval,
                          &times.stopLimit, &times.centralStopLimit, &times.runPoll,
                          &times.selfStopLimit, &times.selfRunLimit, &times.selfTick})
    *value = std::max<uint32_t>(1, static_cast<uint32_t>(*value / divisor));
  return times;
}

// SIGKILL cannot be caught, so no cleanup or destructor runs; a test sees the on-disk state
// exactly as it was at this point.
void uaUpdateKillPoint(const char* inPoint) {
  const char* wanted = ::getenv("QF_UPDATER_TEST_KILL_AT");
  if (wanted != nullptr && std::strcmp(wanted, inPoint) == 0)
    ::kill(::getpid(), SIGKILL);
}

uaServiceUpdate::uaServiceUpdate(qfServiceManager& ioManager, uaUpdateJournal& ioJournal,
                                 const qfEvent* inStopEvent, uaUpdateTimes inTimes)
    : itsManager(ioManager), itsJournal(ioJournal), itsStopEvent(inStopEvent), itsTimes(inTimes) {}

// Without a stop event it sleeps the whole time and returns false. Otherwise it returns what the
// event's wait returns, which callers treat as the agent shutting down.
bool uaServiceUpdate::pause(uint32_t inMilliseconds) const {
  if (itsStopEvent != nullptr)
    return const_cast<qfEvent*>(itsStopEvent)->wait(inMilliseconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(inMilliseconds));
  return false;
}

// A missing configuration and an empty program path both end in the same exception.
std::string uaServiceUpdate::locateProgram(const std::string& inService) {
  const std::optional<qfServiceConfig> config = itsManager.queryConfig(inService);
  const std::string program = config ? qfUnquote(config->programPath) : std::string();
  if (program.empty())
    throw qfException(kErrService, "Unable to locate service \"$s\".", 's', inService);
  qfInfoLog::get().logFormat(4, "Service \"%s\" found at \"%s\".", inService.c_str(),
                             program.c_str());
  return program;
}

// Every existing backup of the program in its folder is deleted first. When all are gone (or
// already vanished) the name is "<program>.bak". When any remains, a dated name is used so the
// remaining file is not overwritten. Day 20000 at 01:00:00.250 local time gives days "20000" and
// milliseconds "3600250", joined without a separator: "<program>.200003600250.bak". That name
// matches isOwnBackupName, so the next update deletes it.
std::string uaServiceUpdate::chooseBackupPath(const std::string& inProgram, std::time_t inNow,
                                              uint32_t inMillisecond) {
  std::tm local{};
  ::localtime_r(&inNow, &local);
  std::tm date = local;
  // timegm on the local date at midnight yields a whole multiple of 86400, so the division counts
  // days with no time-zone remainder.
  date.tm_hour = date.tm_min = date.tm_sec = 0;
  const long long days = static_cast<long long>(::timegm(&date)) / 86400;
  const long long millisecondsToday =
      (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000LL + inMillisecond;
  const std::string dated =
      inProgram + "." + std::to_string(days) + std::to_string(millisecondsToday) + ".bak";

  const std::string folder = folderOf(inProgram);
  const std::string name = baseNameOf(inProgram);
  std::vector<std::string> backups;
  if (DIR* directory = ::opendir(folder.c_str())) {
    while (const dirent* item = ::readdir(directory))
      if (isOwnBackupName(item->d_name, name))
        backups.push_back(folder + "/" + item->d_name);
    ::closedir(directory);
  }
  bool remaining = false;
  for (const std::string& backup : backups) {
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
      qfInfoLog::get().log(4, qfErrorMessage(1542, "Error deleting file \"$f\".", 'f', backup));
      remaining = true;
    }
  }
  return remaining ? dated : inProgram + ".bak";
}

// The source is copied into a staging file created exclusively, with mode 0600 and without
// following a symbolic link. A file already at the staging name is unlinked first. The result is
// renamed over the target, so the target holds either its old content or the complete copy. On
// failure the staging file is removed, errno is set to the first error and false is returned.
bool uaServiceUpdate::copyIntoPlace(const std::string& inSource, const std::string& inStaging,
                                    const std::string& inTarget, uint32_t inMode) {
  const int source = ::open(inSource.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0)
    return false;
  ::unlink(inStaging.c_str());
  const int target =
      ::open(inStaging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (target < 0) {
    const int saved = errno;
    ::close(source);
    errno = saved;
    return false;
  }
  std::vector<char> buffer(kCopyChunk);
  int failure = 0;
  bool first = true;
  while (failure == 0) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    // Interrupted reads are retried; a read of 0 is end of file.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      failure = errno;
      break;
    }
    if (got == 0)
      break;
    failure = qfWriteAll(target, buffer.data(), static_cast<size_t>(got));
    // The kill point comes after the first chunk only, so a crash test finds a partly written
    // staging file.
    if (first) {
      first = false;
      uaUpdateKillPoint("service-copy");
    }
  }
  ::close(source);
  // st_mode also carries file-type bits, hence the 07777 mask. The mode is set before fsync so it
  // is flushed with the data.
  if (failure == 0 && (::fchmod(target, inMode & 07777) != 0 || ::fsync(target) != 0))
    failure = errno;
  // A close error is kept only when nothing failed earlier.
  if (::close(target) != 0 && failure == 0)
    failure = errno;
  if (failure == 0 && ::rename(inStaging.c_str(), inTarget.c_str()) != 0)
    failure = errno;
  if (failure != 0) {
    ::unlink(inStaging.c_str());
    errno = failure;
    return false;
  }
  return true;
}

// Journal steps run stop, backup, copy, start, and revert when needed. A failed first write is
// logged and the update continues.
void uaServiceUpdate::replaceProgram(const std::string& inService, const std::string& inProgram,
                                     const std::string& inPackage) {
  qfInfoLog& log = qfInfoLog::get();
  Entry entry;
  entry.kind = Entry::kind_service;
  entry.service = inService;
  entry.program = inProgram;
  entry.package = inPackage;
  entry.step = Entry::kStepStop;
  if (!itsJournal.write(entry))
    log.logFormat(2, "Unable to write the update journal \"%s\" (%s).", itsJournal.path().c_str(),
                  std::strerror(errno));

  log.logFormat(5, "doUpdate: Stopping service <%s>", inService.c_str());
  // An already stopped service is not asked to stop; a refused stop clears the journal, since
  // nothing has changed yet.
  if (itsManager.state(inService) != svc_stopped && !itsManager.stop(inService)) {
    itsJournal.clear();
    throw qfException(kErrService, "Unable to stop service \"$s\".", 's', inService);
  }
  uaUpdateKillPoint("service-stopped");
  pause(itsTimes.stopPause);

  const auto now = std::chrono::system_clock::now();
  const std::string backup = chooseBackupPath(
      inProgram, std::chrono::system_clock::to_time_t(now),
      static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
          1000));
  struct stat programInfo {};
  // The new file gets the old program's permissions, or 0755 when the program cannot be stat'ed.
  const uint32_t mode = ::stat(inProgram.c_str(), &programInfo) == 0 ? programInfo.st_mode : 0755;
  entry.backup = backup;
  // The staging file sits beside the program, so the final rename stays within one folder.
  entry.staging = inProgram + ".qfnew";
  entry.step = Entry::kStepBackup;
  // Backup and staging names are journaled before the rename, so recovery knows both.
  itsJournal.write(entry);

  log.logFormat(5, "doUpdate: renaming old service file to <%s> backup <%s>", inProgram.c_str(),
                backup.c_str());
  bool replaced = false;
  // If the backup rename fails, nothing is copied; replaced stays false and the old program is
  // started again.
  if (::rename(inProgram.c_str(), backup.c_str()) != 0) {
    log.logFormat(0, "Updater: Unable to rename service file \"%s\" to \"%s\"  (%lu).",
                  inProgram.c_str(), backup.c_str(), static_cast<unsigned long>(errno));
  } else {
    uaUpdateKillPoint("service-backup");
    itsJournal.step(Entry::kStepCopy);
    log.logFormat(5, "%s", "doUpdate: copying temporary file to orginal");
    if (copyIntoPlace(inPackage, entry.staging, inProgram, mode)) {
      replaced = true;
    } else {
      log.logFormat(0, "Updater: Unable to copy \"%s\" to \"%s\" (%lu).", inPackage.c_str(),
                    inProgram.c_str(), static_cast<unsigned long>(errno));
      // A failed copy moves the backup back before the service is started.
      if (::rename(backup.c_str(), inProgram.c_str()) != 0)
        log.logFormat(0, "Updater: error reverting old backup file \"%s\" to service \"%s\"",
                      backup.c_str(), inProgram.c_str());
    }
  }
  // The start step is recorded whether or not the program was replaced.
  itsJournal.step(Entry::kStepStart);

  log.logFormat(4, "doUpdate: Starting service \"%s\".", inService.c_str());
  // A stop that was accepted may still be pending, so starting waits for the stopped state (or the
  // limit).
  waitForStopped(inService);
  uaUpdateKillPoint("service-start");
  if (!itsManager.start(inService)) {
    if (replaced)
      revertAfterFailedStart(inService, inProgram, backup);
    itsJournal.clear();
    throw qfException(kErrService, "Unable to start service \"$s\".", 's', inService);
  }
  // Only a replaced program is watched until running; on failure the backup is restored and the
  // exception still reports the failed start.
  if (replaced && !waitForRunning(inService)) {
    log.logFormat(0, "doUpdate: The new program of service \"%s\" did not run; reverting.",
                  inService.c_str());
    revertAfterFailedStart(inService, inProgram, backup);
    itsJournal.clear();
    throw qfException(kErrService, "Unable to start service \"$s\".", 's', inService);
  }
  itsJournal.clear();
}

// Polls until the service is stopped, the limit passes (the longer one for the central service),
// or the stop event is set. A progress line is logged at most once per progressInterval. It never
// reports which case ended the wait.
void uaServiceUpdate::waitForStopped(const std::string& inService) {
  qfInfoLog& log = qfInfoLog::get();
  const bool central = qfEqualsNoCase(inService, kCentralServiceName);
  const uint32_t limit = central ? itsTimes.centralStopLimit : itsTimes.stopLimit;
  const Clock::time_point begin = Clock::now();
  Clock::time_point lastProgress = begin;
  for (;;) {
    if (itsManager.state(inService) == svc_stopped)
      return;
    const Clock::time_point now = Clock::now();
    if (now - begin >= std::chrono::milliseconds(limit)) {
      log.logFormat(2, "doUpdate: Service \"%s\" has failed to stop while waiting %lu minutes",
                    inService.c_str(), static_cast<unsigned long>(central ? 15 : 3));
      return;
    }
    if (now - lastProgress >= std::chrono::milliseconds(itsTimes.progressInterval)) {
      lastProgress = now;
      log.logFormat(5, "doUpdate: Service \"%s\" has not stopped yet, waiting...",
                    inService.c_str());
    }
    if (pause(itsTimes.stopPoll))
      return;
  }
}

// True once running; false when the service has stopped again or the limit passes. On shutdown, a
// service still start-pending counts as running so the caller does not revert it.
bool uaServiceUpdate::waitForRunning(const std::string& inService) {
  const bool central = qfEqualsNoCase(inService, kCentralServiceName);
  const uint32_t limit = central ? itsTimes.centralStopLimit : itsTimes.stopLimit;
  const Clock::time_point begin = Clock::now();
  for (;;) {
    const qfServiceState state = itsManager.state(inService);
    if (state == svc_running)
      return true;
    if (state == svc_stopped)
      return false; // the new program ended
    if (Clock::now() - begin >= std::chrono::milliseconds(limit))
      return false;
    if (pause(itsTimes.runPoll))
      return state == svc_startPending; // shutting down: leave a starting service alone
  }
}

// Marks the update as reverted and journals the revert step. The service is stopped and waited
// for, then the backup is renamed back over the program. A missing backup or failed rename is
// logged and the new program stays. The service is started either way and a failed start is only
// logged. The caller clears the journal.
void uaServiceUpdate::revertAfterFailedStart(const std::string& inService,
                                             const std::string& inProgram,
                                             const std::string& inBackup) {
  qfInfoLog& log = qfInfoLog::get();
  itsReverted = true;
  itsJournal.step(Entry::kStepRevert);
  itsManager.stop(inService);
  waitForStopped(inService);
  if (!pathExists(inBackup) || ::rename(inBackup.c_str(), inProgram.c_str()) != 0) {
    log.logFormat(0, "Updater: error reverting old backup file \"%s\" to service \"%s\"",
                  inBackup.c_str(), inProgram.c_str());
  } else {
    log.logFormat(2, "doUpdate: The old program of service \"%s\" was restored from \"%s\".",
                  inService.c_str(), inBackup.c_str());
  }
  if (!itsManager.start(inService))
    log.logFormat(0, "doUpdate: Unable to start service \"%s\" again (%s).", inService.c_str(),
                  itsManager.lastErrorText().c_str());
}
