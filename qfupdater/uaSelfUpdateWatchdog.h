// uaSelfUpdateWatchdog: a small process, started at the beginning of every self-update from the
// old agent's own program, that makes sure the agent runs again whatever becomes of the process
// that began the update.
//
// It watches the update journal for as long as the old agent process lives. When the journal is
// cleared, the update has ended and the watchdog ends too. When the old process is gone while
// the journal is still there, the watchdog finishes the update from the journal
// (qfSelfUpdateThread::finishFromJournal): it starts the new program and reverts to the old one
// when that does not come up, or restores and starts the old one when the update was cut short
// before the new program was in place. That happens in two cases:
//   - the old process was killed (or crashed) in the middle of the update;
//   - the update was handed over on purpose: under systemd the old process is the unit's main
//     process, and the unit does not stop while it lives, so the old process cannot wait for the
//     stop and start the service itself; it swaps the files, hands over and ends.
//
// Since the watchdog is the old program, a new program that cannot start at all is still
// reverted. Under systemd it runs in a transient unit of its own (systemd-run), so that it
// outlives the agent's unit; under the local manager it is a detached process in a session of
// its own.
//
// The watchdog holds a lock (flock on the journal's watch file, uaUpdateJournal::isWatched)
// while it lives, so that an agent starting meanwhile leaves the journal to it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "lattix/platform/qfServiceManager.h"
#include "lattix/platform/qfSystemdServiceManager.h"

class uaSelfUpdateWatchdog {
public:
  // The first program argument that makes the agent's program run as the watchdog:
  //   <program> --self-update-watchdog <journal> <local|systemd> <self-update log> <service>
  //             <owner pid>
  // The watchdog is started before the journal is written: it waits for the owner's journal,
  // and starts the service again should the owner end before it wrote one.
  static constexpr const char kOption[] = "--self-update-watchdog";

  using CommandRunner = qfSystemdServiceManager::CommandRunner;

  // The watchdog's program arguments (without the program itself).
  static std::vector<std::string> arguments(const std::string& inJournalPath,
                                            qfServiceManager::Kind inKind,
                                            const std::string& inLogPath,
                                            const std::string& inServiceName, pid_t inOwnerPid);
  // The systemd-run command that starts the watchdog in a transient unit of its own, running
  // inProgram, or when that is empty the program of process inPid (the old agent, through
  // /proc so that the program file may be renamed at once). The time divisor test seam is
  // passed on when it is set.
  static std::vector<std::string> systemdRunCommand(const std::string& inServiceName, pid_t inPid,
                                                    const std::vector<std::string>& inArguments,
                                                    const std::string& inProgram = {});

  // Starts the watchdog for the journal at inJournalPath, owned by this process, and waits (at
  // most inWaitLimit ms) until it watches. The watchdog runs inProgram, by default this
  // process's own program. False with outError when it could not be started.
  static bool start(qfServiceManager::Kind inKind, const std::string& inServiceName,
                    const std::string& inJournalPath, const std::string& inLogPath,
                    std::string& outError, const CommandRunner& inRunner = runCommand,
                    int inWaitLimit = 10000, const std::string& inProgram = {});

  // The watchdog process: its main function (argv[1] is kOption). Returns the exit code.
  static int main(int inArgc, const char* const* inArgv);

  static qfSystemdServiceManager::CommandResult runCommand(const std::vector<std::string>& inArgv) {
    return qfSystemdServiceManager::runCommand(inArgv);
  }
};
