// The local backend of qfServiceManager: a small service manager of our own for hosts and
// tests without systemd.
//
// Registry folder (the root): one folder per service, named qfServiceKey(name), holding
//   service.conf  the configuration (written once, complete or not at all)
//   pid           "<pid> <start time> <device> <inode>" of the process the manager started
//                 and of the program file it runs
//   status        "<state> <pid> <start time>" written by the running service (2, 4, 3, 1)
// and a lock file ".lock" that serialises every change among processes (flock).
//
// A process counts as the service's only when it is alive, its start time (clock ticks
// since boot, /proc/<pid>/stat) is the recorded one and its program (/proc/<pid>/exe) is
// the configured one (or the file it was started from, renamed since). A process that has
// reported the stopped state no longer counts as the service, even while it finishes.
// Anything else (a dead pid, a recycled pid, a pid file naming some
// other process) reads as stopped, and such a process is never signalled. A status file is
// believed only for the process it names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "lattix/platform/qfServiceManager.h"

class qfLocalServiceManager : public qfServiceManager {
public:
  explicit qfLocalServiceManager(std::string inRoot);

  Kind kind() const override { return kind_local; }
  // True when the service's folder exists, also when its configuration is damaged.
  bool isInstalled(const std::string& inName) override;
  bool create(const qfServiceConfig& inConfig) override;
  // Refuses (qfSvcErr_alreadyRunning) while the service's process runs: removing the entry
  // would leave a process nobody can stop.
  bool remove(const std::string& inName) override;
  qfServiceState state(const std::string& inName) override;
  // Launches the program detached: new session, standard streams on /dev/null, working
  // folder "/", with QF_SERVICE_NAME, QF_SERVICE_ROOT and QF_SERVICE_MANAGER=local added to
  // the caller's environment.
  bool start(const std::string& inName) override;
  // Sends SIGTERM to the service's process (only when it is verifiably ours).
  bool stop(const std::string& inName) override;
  std::optional<qfServiceConfig> queryConfig(const std::string& inName) override;

  const std::string& root() const { return itsRoot; }
  // $QF_SERVICE_ROOT, else <common app data>/Quillfen/services.
  static std::string defaultRoot();

  // The process-identity helpers, shared with the reporter and tests.
  struct ProcessRecord {
    pid_t pid = 0;
    unsigned long long startTime = 0;
  };
  // The start time of a live process, or nullopt when it is gone (zombies count as gone).
  static std::optional<unsigned long long> processStartTime(pid_t inPid);
  // Reads "<pid> <start time>" from the front of a text.
  static std::optional<ProcessRecord> parseRecord(const std::string& inText);

private:
  class RootLock;
  enum class Owner { none, ours };

  std::string entryFolder(const std::string& inKey) const { return itsRoot + "/" + inKey; }
  // The configuration of an entry; nullopt with the error recorded (does not exist, damaged).
  std::optional<qfServiceConfig> readConfig(const std::string& inKey);
  // Whether the recorded process of an entry runs and is ours.
  Owner recordedProcess(const std::string& inKey, const qfServiceConfig& inConfig,
                        ProcessRecord& outRecord) const;
  qfServiceState stateLocked(const std::string& inKey);
  // Whether the recorded process has reported that the service stopped.
  bool reportedStopped(const std::string& inKey, const ProcessRecord& inRecord) const;
  // Starts the program; on success outRecord names the service process.
  bool launch(const std::string& inName, const qfServiceConfig& inConfig, ProcessRecord& outRecord);

  std::string itsRoot;
};

// The running service's side of the local manager: writes the status file.
class qfLocalServiceReporter : public qfServiceStatusReporter {
public:
  qfLocalServiceReporter(std::string inRoot, const std::string& inName);

  bool report(qfServiceState inState) override;
  bool isEntryPresent() const;

private:
  std::string itsRoot;
  std::string itsKey;
};
