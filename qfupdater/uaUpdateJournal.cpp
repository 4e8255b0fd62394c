/*
 * Keeps one update record as a file of "key=value" lines between a fixed header and an "end" line,
 * replaced whole through qfAtomicFile on every write. write fills in this process as owner and
 * remembers the entry only once it is on disk; step and handOver copy that remembered entry,
 * change one field and write again, so a first write must come before them. read accepts the file
 * only when it is complete and names an absolute program and a step. repairUnfinished acts at
 * start-up only when the writing process is gone and no watchdog holds the watch lock: it fixes
 * the program files, removes the staging copy, restarts a service (reverting a new program that
 * does not run), clears the journal and reports the repair.
 */
#include "qfupdater/uaUpdateJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/platform/qfLocalServiceManager.h"
#include "lattix/platform/qfServiceManager.h"
#include "lattix/threads/qfEvent.h"
#include "lattix/util/qfAtomicFile.h"
#include "lattix/util/qfLineValue.h"
#include "qfupdater/uaServiceUpdate.h"

namespace {

constexpr const char kHeader[] = "# Quillfen update journal";

bool pathExists(const std::string& inPath) {
  struct stat info {};
  // lstat makes a dangling symlink count as present; an empty path, such as a backup not yet
  // chosen, never does.
  return !inPath.empty() && ::lstat(inPath.c_str(), &info) == 0;
}

const char* kindText(uaUpdateJournalEntry::Kind inKind) {
  return inKind == uaUpdateJournalEntry::kind_self ? "self" : "service";
}

} // namespace

uaUpdateJournal::uaUpdateJournal(std::string inPath) : itsPath(std::move(inPath)) {}

bool uaUpdateJournal::write(uaUpdateJournalEntry inEntry) {
  inEntry.ownerPid = ::getpid();
  // The start time tells a reused pid from the writer; 0 is stored when it cannot be read.
  inEntry.ownerStartTime = qfLocalServiceManager::processStartTime(inEntry.ownerPid).value_or(0);
  std::string text = std::string(kHeader) + "\n";
  text += std::string("kind=") + kindText(inEntry.kind) + "\n";
  text += "service=" + escapeLineValue(inEntry.service) + "\n";
  text += "program=" + escapeLineValue(inEntry.program) + "\n";
  text += "backup=" + escapeLineValue(inEntry.backup) + "\n";
  text += "package=" + escapeLineValue(inEntry.package) + "\n";
  text += "staging=" + escapeLineValue(inEntry.staging) + "\n";
  text += "step=" + escapeLineValue(inEntry.step) + "\n";
  text += std::string("handover=") + (inEntry.handedOver ? "1" : "0") + "\n";
  text += "owner=" + std::to_string(inEntry.ownerPid) + " " +
          std::to_string(inEntry.ownerStartTime) + "\n";
  text += "end\n";
  // On failure itsEntry keeps the previous entry, so a later step() rebuilds on what is actually
  // in the file.
  if (const int error = qfAtomicFile::replace(itsPath, text); error != 0) {
    errno = error;
    return false;
  }
  itsEntry = std::move(inEntry);
  return true;
}

bool uaUpdateJournal::step(const char* inStep) {
  // Before any write, itsEntry has an empty program, and read() rejects such a file as damaged.
  uaUpdateJournalEntry entry = itsEntry;
  entry.step = inStep;
  return write(std::move(entry));
}

bool uaUpdateJournal::handOver() {
  uaUpdateJournalEntry entry = itsEntry;
  entry.handedOver = true;
  return write(std::move(entry));
}

std::optional<uaUpdateJournalEntry> uaUpdateJournal::read() const {
  std::ifstream file(itsPath, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::string line;
  if (!std::getline(file, line) || line != kHeader)
    return std::nullopt;
  uaUpdateJournalEntry entry;
  bool ended = false, haveKind = false, haveOwner = false;
  // Keys that are not recognised are skipped, and a repeated key overwrites the earlier one.
  while (std::getline(file, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    const std::optional<qfLineField> field = parseLineField(line);
    if (!field)
      return std::nullopt;
    const auto& [key, value] = *field;
    if (key == "kind") {
      if (value != "self" && value != "service")
        return std::nullopt;
      entry.kind =
          value == "self" ? uaUpdateJournalEntry::kind_self : uaUpdateJournalEntry::kind_service;
      haveKind = true;
    } else if (key == "service") {
      entry.service = value;
    } else if (key == "program") {
      entry.program = value;
    } else if (key == "backup") {
      entry.backup = value;
    } else if (key == "package") {
      entry.package = value;
    } else if (key == "staging") {
      entry.staging = value;
    } else if (key == "step") {
      entry.step = value;
    } else if (key == "handover") {
      entry.handedOver = value == "1";
    } else if (key == "owner") {
      std::istringstream fields(value);
      long long pid = 0;
      // Both numbers must parse for the owner to count; "owner=12" alone leaves haveOwner false.
      haveOwner = static_cast<bool>(fields >> pid >> entry.ownerStartTime);
      entry.ownerPid = static_cast<pid_t>(pid);
    }
  }
  // The service, backup, package and staging values may be empty; only these fields make an entry
  // usable.
  if (!ended || !haveKind || !haveOwner || entry.program.empty() || entry.program[0] != '/' ||
      entry.step.empty())
    return std::nullopt;
  return entry;
}

bool uaUpdateJournal::clear() {
  // A journal that is already gone counts as cleared. The folder sync makes the removal itself
  // durable.
  if (::unlink(itsPath.c_str()) != 0 && errno != ENOENT)
    return false;
  qfAtomicFile::syncFolderOf(itsPath);
  itsEntry = {};
  return true;
}

bool uaUpdateJournal::exists(const std::string& inPath) {
  return pathExists(inPath);
}

bool uaUpdateJournal::isOwnerAlive(const uaUpdateJournalEntry& inEntry) {
  if (inEntry.ownerPid <= 0)
    return false;
  const std::optional<unsigned long long> startTime =
      qfLocalServiceManager::processStartTime(inEntry.ownerPid);
  // The same pid with another start time is a different process, so the owner counts as gone.
  return startTime && *startTime == inEntry.ownerStartTime;
}

std::string uaUpdateJournal::watchLockPath(const std::string& inJournalPath) {
  return inJournalPath + ".watch";
}

bool uaUpdateJournal::isWatched(const std::string& inJournalPath) {
  // A missing lock file, or a symlink at its path (O_NOFOLLOW), means the journal is not watched.
  const int fd = ::open(watchLockPath(inJournalPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  // A non-blocking shared lock fails with EWOULDBLOCK only while an exclusive lock is held; any
  // other error counts as not watched.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd); // also gives back a shared lock taken by the probe
  return held;
}

std::optional<std::string> uaUpdateJournal::repairUnfinished(qfServiceManager& ioManager,
                                                             const qfEvent* inStopEvent) {
  qfInfoLog& log = qfInfoLog::get();
  if (!exists(itsPath))
    return std::nullopt;
  const std::optional<uaUpdateJournalEntry> found = read();
  if (!found) {
    log.logFormat(2, "The update journal \"%s\" is damaged and was removed.", itsPath.c_str());
    clear();
    return std::nullopt;
  }
  const uaUpdateJournalEntry& entry = *found;
  if (isWatched(itsPath)) {
    log.logFormat(4, "An update of \"%s\" is being finished by the update watchdog.",
                  entry.service.c_str());
    return std::nullopt;
  }
  // The journal this process wrote itself is never repaired by it, even when its start time cannot
  // be read.
  if (entry.ownerPid == ::getpid() || isOwnerAlive(entry)) {
    log.logFormat(4, "An update of \"%s\" is being carried out by process %d.",
                  entry.service.c_str(), static_cast<int>(entry.ownerPid));
    return std::nullopt;
  }

  std::string done;
  // The program file must exist whatever else happened: when it is missing, the old program
  // goes back from its backup.
  if (!exists(entry.program) && exists(entry.backup)) {
    if (::rename(entry.backup.c_str(), entry.program.c_str()) == 0)
      done = "the old program was restored from \"" + entry.backup + "\"";
    else
      done = "restoring the old program from \"" + entry.backup + "\" failed (" +
             std::strerror(errno) + ")";
  } else if (entry.step == uaUpdateJournalEntry::kStepRevert && exists(entry.backup)) {
    // The revert had begun: finish it.
    if (::rename(entry.backup.c_str(), entry.program.c_str()) == 0)
      done = "the old program was restored from \"" + entry.backup + "\"";
    else
      done = "restoring the old program from \"" + entry.backup + "\" failed (" +
             std::strerror(errno) + ")";
  } else {
    done = "the program in place was kept";
  }
  // The staging copy is never needed again, whichever branch ran.
  if (!entry.staging.empty() && exists(entry.staging))
    ::unlink(entry.staging.c_str());
  // A self-update gets only the file repair above.
  if (entry.kind == uaUpdateJournalEntry::kind_service) {
    // The update stopped the service; whatever program is in place now runs again. A new
    // program that was already in place is held to what the update itself would have asked of
    // it: it must report running within the service's limit, or the old one goes back.
    const uaUpdateTimes times = uaUpdateTimes::fromEnvironment();
    const uint32_t limit = qfEqualsNoCase(entry.service, uaServiceUpdate::kCentralServiceName)
                               ? times.centralStopLimit
                               : times.stopLimit;
    // For example, with step "copy" and the staging file already renamed over the program, both
    // files exist and the new program is watched. Had the crash come before that rename, the
    // program would be missing, the backup would already be renamed back, and newInPlace would be
    // false.
    const bool newInPlace = (entry.step == uaUpdateJournalEntry::kStepCopy ||
                             entry.step == uaUpdateJournalEntry::kStepStart) &&
                            exists(entry.program) && exists(entry.backup);
    // A pause that ends early when the agent stops; true then.
    auto pause = [&](uint32_t inMilliseconds) {
      if (inStopEvent != nullptr)
        return const_cast<qfEvent*>(inStopEvent)->wait(inMilliseconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(inMilliseconds));
      return false;
    };
    // Waits while the service is in inState; false when the limit passed.
    auto waitWhile = [&](qfServiceState inState) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
      while (ioManager.state(entry.service) == inState) {
        if (std::chrono::steady_clock::now() >= end ||
            pause(std::min<uint32_t>(times.runPoll, 200)))
          return false;
      }
      return true;
    };
    // Waits until the service has stopped (a stop may still be under way); false when the limit
    // passed.
    auto waitUntilStopped = [&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
      while (ioManager.state(entry.service) != svc_stopped) {
        if (std::chrono::steady_clock::now() >= end ||
            pause(std::min<uint32_t>(times.runPoll, 200)))
          return false;
      }
      return true;
    };
    // A service still on its way down would take the start for "already running" and end.
    waitWhile(svc_stopPending);
    const bool started = ioManager.start(entry.service);
    bool running = started;
    // Only a new program is watched; for the old one, a successful start call is enough.
    if (started && newInPlace) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
      for (;;) {
        const qfServiceState state = ioManager.state(entry.service);
        if (state == svc_running)
          break;
        // Stopped means the new program ended; the limit passing without running counts the same
        // way.
        if (state == svc_stopped || std::chrono::steady_clock::now() >= end) {
          running = false;
          break;
        }
        if (pause(times.runPoll)) {
          // The agent stops meanwhile: the journal stays for its next start.
          log.logFormat(2, "The repair of the update of service \"%s\" was interrupted.",
                        entry.service.c_str());
          // This returns before clear(), so the journal stays for the next start, though the files
          // are already repaired and the staging copy removed.
          return std::nullopt;
        }
      }
    }
    if (running) {
      done += ", and the service was started";
    } else if (!newInPlace) {
      done += ", and starting the service failed: " + ioManager.lastErrorText();
    } else {
      // As the update would have done: the new program is stopped, the old one put back and
      // started.
      uaUpdateJournalEntry reverting = entry;
      reverting.step = uaUpdateJournalEntry::kStepRevert;
      // The revert step is recorded first, so a kill during the revert is finished by the
      // kStepRevert branch at the next start. The write's result is not checked.
      write(reverting);
      ioManager.stop(entry.service);
      // The wait's result is not checked; the rename follows even when the service has not stopped
      // within the limit.
      waitUntilStopped();
      if (::rename(entry.backup.c_str(), entry.program.c_str()) == 0)
        done += ", the new program did not run, so the old program was restored from \"" +
                entry.backup + "\"";
      else
        done += ", the new program did not run, and restoring the old program from \"" +
                entry.backup + "\" failed (" + std::strerror(errno) + ")";
      if (ioManager.start(entry.service))
        done += " and started";
      else
        done += ", and starting the service failed: " + ioManager.lastErrorText();
    }
  }
  // The journal is cleared even when a rename or a start above failed; the failure is kept only in
  // the returned line.
  clear();
  std::string line = std::string("Repaired an interrupted ") +
                     (entry.kind == uaUpdateJournalEntry::kind_self ? "self-update" : "update") +
                     " of service \"" + entry.service + "\" (program \"" + entry.program +
                     "\", step \"" + entry.step + "\"): " + done + ".";
  log.logText(1, line);
  return line;
}
