// uaServiceUpdate: replaces the program file of an installed service with a new one and starts
// the service again, putting the old program back when the new one cannot be copied into place
// or does not come up.
//
// Order of work (each step recorded in the update journal before it runs):
//   stop the service (skipped when it is stopped), pause, choose the backup name and rename the
//   program to it, copy the package into place (a staging copy beside the program, synced and
//   renamed over it), wait for the service to report stopped, start it, wait for it to run.
// A failed copy renames the backup back; a new program that does not run is stopped and the
// backup renamed back and started. File failures are logged; the request fails (288) only when
// the service cannot be found, stopped or started, or the new program did not run.
//
// Every wait ends early when the stop event (the server's) is set.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class qfEvent;
class qfServiceManager;
class uaUpdateJournal;

// How long the updates wait. The defaults are the shipped ones; tests shorten them through
// fromEnvironment (QF_UPDATER_TEST_TIME_DIVISOR divides every value).
struct uaUpdateTimes {
  uint32_t stopPause = 5000;                  // after the stop request
  uint32_t stopPoll = 5000;                   // between queries while waiting for stopped
  uint32_t progressInterval = 30000;          // between "has not stopped yet" lines
  uint32_t stopLimit = 3 * 60 * 1000;         // waiting for a service to stop (and to run)
  uint32_t centralStopLimit = 15 * 60 * 1000; // the same for the central server's service
  uint32_t runPoll = 1000;                    // between queries while waiting for running
  uint32_t selfStopLimit = 20000;             // self-update: the agent stopping
  uint32_t selfRunLimit = 125000;             // self-update: the new agent running
  uint32_t selfTick = 1000;                   // self-update: between progress dots

  // The defaults, each divided by $QF_UPDATER_TEST_TIME_DIVISOR when that is a number above 1.
  static uaUpdateTimes fromEnvironment();
};

// Test seam: when $QF_UPDATER_TEST_KILL_AT names inPoint, the process kills itself with
// SIGKILL there, so that tests can prove the journal's repair at every step.
void uaUpdateKillPoint(const char* inPoint);

class uaServiceUpdate {
public:
  static constexpr const char kCentralServiceName[] = "Quillfen Central";
  static constexpr uint32_t kCopyChunk = 64 * 1024;

  uaServiceUpdate(qfServiceManager& ioManager, uaUpdateJournal& ioJournal,
                  const qfEvent* inStopEvent, uaUpdateTimes inTimes = uaUpdateTimes());

  // The service's program path (its configuration's, one pair of quotes removed). Throws
  // qfException 288 "Unable to locate service "$s"." when the service is not installed or its
  // configuration cannot be read. Logs "Service "%s" found at "%s"." at level 4.
  std::string locateProgram(const std::string& inService);

  // Replaces the program of inService (at inProgram) with inPackage and starts the service.
  // Throws qfException 288 when the service cannot be stopped or started, or the new program
  // did not run (then the old one is back and started).
  void replaceProgram(const std::string& inService, const std::string& inProgram,
                      const std::string& inPackage);

  // The backup name for inProgram: every earlier backup of it (inProgram ".bak", or
  // inProgram "." digits ".bak") is deleted; when all are gone the name is inProgram ".bak",
  // else inProgram "." days-since-1970 milliseconds-since-local-midnight ".bak" for inNow.
  static std::string chooseBackupPath(const std::string& inProgram, std::time_t inNow,
                                      uint32_t inMillisecond);
  // Copies inSource to inTarget through a staging file inStaging (created new, given inMode,
  // synced, renamed over inTarget). False with errno set; nothing is left at inStaging then.
  static bool copyIntoPlace(const std::string& inSource, const std::string& inStaging,
                            const std::string& inTarget, uint32_t inMode);

  // True once a new program that did not run was replaced by the old one again.
  bool reverted() const { return itsReverted; }

private:
  // Sleeps up to inMilliseconds; true when the stop event ended the wait.
  bool pause(uint32_t inMilliseconds) const;
  // Waits for the stopped state within the service's limit, logging progress.
  void waitForStopped(const std::string& inService);
  // Waits for the running state; false when the service ended or the limit passed.
  bool waitForRunning(const std::string& inService);
  // The new program did not run: back to the old one, started.
  void revertAfterFailedStart(const std::string& inService, const std::string& inProgram,
                              const std::string& inBackup);

  qfServiceManager& itsManager;
  uaUpdateJournal& itsJournal;
  const qfEvent* itsStopEvent;
  uaUpdateTimes itsTimes;
  bool itsReverted = false;
};
