// uaInstaller: installs a verified package ("doUpdate"), under the server's update lock.
//
// What a package is decides what happens (in this order):
//   - a file name ending in ".zip": an archive, extracted into a working folder in the agent's
//     temporary folder, whose "run.sh" is run with /bin/sh in the archive's base folder (a top
//     folder named like the package, else the working folder); an archive with only "run.ps1"
//     runs it with pwsh when that is installed. Archive and working folder are removed
//     afterwards.
//   - update type 1: a new program file for an installed service.
//   - update type 2: an installer package, removed (when additionalArgs names packages) and
//     installed with the "InstallerCommand" preference (default "dpkg").
//   - any other type: the package is a program, run with additionalArgs.
// Programs are never run through a shell with peer-supplied text: arguments are split into an
// argument vector. Every child gets the "InstallTimeLimit" preference (default 300000 ms).
#pragma once

#include <cstdint>
#include <string>

#include "lattix/threads/qfEvent.h"
#include "qfupdater/uaUpdateStore.h"

class uaServer;

class uaInstaller {
public:
  static constexpr uint32_t kDefaultTimeLimit = 300000;
  static constexpr int32_t kErrInstaller = 288;
  static constexpr int32_t kErrPackage = 1541;

  // inStopEvent ends every wait early (the agent shuts down, or the request is cancelled).
  // inPeer names the requester in the audit log.
  uaInstaller(uaServer& inServer, qfEvent* inStopEvent, std::string inPeer = {})
      : itsServer(inServer), itsStopEvent(inStopEvent), itsPeer(std::move(inPeer)) {}

  // Installs the package stored under the signature. Throws qfException with the reply's
  // error; the package's status is 0 afterwards (also after a failure). The outcome is written
  // to the audit log.
  void doUpdate(const std::string& inSignature);

private:
  void installArchive(const uaUpdateRecord& inRecord);
  // True when the package went to the self-update thread.
  bool installService(const uaUpdateRecord& inRecord);
  void installInstallerPackage(const uaUpdateRecord& inRecord);
  void runProgram(const uaUpdateRecord& inRecord);
  uint32_t timeLimit();

  void installRecord(const uaUpdateRecord& inRecord, bool& outHandedOver);

  uaServer& itsServer;
  qfEvent* itsStopEvent;
  std::string itsPeer;
  bool itsReverted = false; // a service's new program did not run and the old one is back
};
