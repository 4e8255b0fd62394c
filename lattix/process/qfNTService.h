// qfNTService: makes a qfProcess a service of the host's service manager.
//
// run() without a mode switch is the service-dispatch mode: the service options carry out
// an action (install, uninstall, start, stop, version, help) and return; otherwise the
// process runs as the service, which is only possible when a service manager started it
// (qfServiceLaunch). With -f, -debug or -status the process runs in the foreground
// (qfProcess::run).
//
// As a service: the log goes to the system log (qfSyslogSink, levels up to 5), the state is
// reported through the manager (start pending, running, stop pending, stopped), SIGTERM is
// the stop control, and the main sequence runs on the calling thread. The control hooks
// (onPause, onUserControl, ...) are virtual operations: nothing on this platform sends
// those controls, but derived classes and tests call handleControl with them.
//
// The service manager backend is chosen on first use (qfServiceManager::make) unless one
// was set with setServiceManager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/platform/qfServiceManager.h"
#include "lattix/platform/qfSyslogSink.h"
#include "lattix/process/qfProcess.h"

class qfNTService : public qfProcess {
public:
  // Exit code of the service-dispatch mode for an unknown option.
  static constexpr int32_t kExitUnknownServiceOption = 87;
  // Waiting for -start and -stop: a poll every 500 ms, for at most 20000 ms.
  static constexpr uint32_t kWaitPollMilliseconds = 500;
  static constexpr uint32_t kWaitLimitMilliseconds = 20000;

  // Service control codes.
  enum Control : uint32_t {
    ctl_stop = 1,
    ctl_pause = 2,
    ctl_continue = 3,
    ctl_interrogate = 4,
    ctl_shutdown = 5,
    ctl_userFirst = 128, // codes from here on go to onUserControl
  };

  // The service status record.
  struct Status {
    static constexpr uint32_t kOwnProcess = 0x10;
    static constexpr uint32_t kAcceptStop = 0x1;
    uint32_t serviceType = kOwnProcess;
    qfServiceState currentState = svc_stopped;
    uint32_t controlsAccepted = kAcceptStop;
    uint32_t exitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
  };

  qfNTService(std::string inName, std::string inSecondName, std::string inShortName,
              std::string inDescription = {});
  ~qfNTService() override;

  // The service dispatch (see above). Returns the exit code.
  int32_t run(int inArgc, const char* const* inArgv) override;
  // The log options (-dl, -ll, -lf, -ld).
  bool parseOptions(qfOptionList& ioOptions) override;
  // The banner, then the service usage lines.
  void printUsage() override;
  // -h/-?, -vv, -v, -i, -u, -start, -stop. Returns false when an action was carried out, so
  // that run() returns serviceExitCode() without running the service. Other entries are left
  // for run()'s unknown-option check.
  virtual bool parseServiceOptions(qfOptionList& ioOptions);
  virtual void onInterrogate() {}
  virtual void onPause() {}
  virtual void onContinue() {}
  virtual void onShutdown() {}
  // A control code of 128 or more; true when it was handled.
  virtual bool onUserControl(uint32_t inControl);
  virtual bool isRunningAsService() const { return itsRunningAsService.load(); }

  // The control handler. Stop: reports stop pending, requests the stop and writes the
  // stopped event. Pause, continue, interrogate and shutdown go to their hooks, codes from
  // 128 on to onUserControl; anything unhandled writes the unsupported-request event. Every
  // control but stop reports the current state again.
  void handleControl(uint32_t inControl);

  // The service main: runs the process as the service whose manager inReporter reaches, with
  // the start arguments (without the service name). Returns the process's exit code:
  // serviceExitCode() when set, else the main sequence's exitCode().
  int32_t serviceMain(const std::vector<std::string>& inStartArguments,
                      std::unique_ptr<qfServiceStatusReporter> inReporter);

  bool verbose() const { return itsVerbose; }
  void setVerbose(bool inVerbose) { itsVerbose = inVerbose; }
  // The display name; the service name when empty.
  const std::string& displayName() const { return itsDisplayName; }
  void setDisplayName(std::string inName) { itsDisplayName = std::move(inName); }
  // The description installed with the service; secondName() when empty.
  const std::string& description() const { return itsDescription; }
  void setDescription(std::string inDescription) { itsDescription = std::move(inDescription); }
  const std::vector<std::string>& dependencies() const { return itsDependencies; }
  void setDependencies(std::vector<std::string> inNames) { itsDependencies = std::move(inNames); }
  int32_t serviceExitCode() const { return itsServiceExitCode; }
  Status status() const;

  // The backend used by the service options; chosen on first use when none was set.
  qfServiceManager& serviceManager();
  void setServiceManager(std::unique_ptr<qfServiceManager> inManager);
  // Where events go (the default writes to syslog); set before the first event.
  void setEventWriter(qfSyslogSink::Writer inWriter) { itsEventWriter = std::move(inWriter); }

protected:
  // The event source, opened on first use.
  qfSyslogSink& eventLog();
  // Logs "Changing service state to %d." and reports the state.
  bool changeState(qfServiceState inState);
  // Reports the current state again. Call with itsStatusLock held.
  bool reportStatusLocked();

private:
  void installService();
  bool install();
  void uninstallService();
  void startService();
  void stopService();
  void printVersion();
  // Polls the state until it is inWanted or the time is up, printing a dot per poll when
  // verbose. False with outError set (1053 timed out, 1067 the service ended while starting).
  bool waitForState(qfServiceState inWanted, uint32_t& outError);
  // Stops the running service and waits, printing the outcome.
  bool stopAndWait(uint32_t& outError);
  void runMainSequence(const std::vector<std::string>& inStartArguments);

  qfOptionList itsServiceOptions;
  bool itsVerbose = true;
  std::string itsDisplayName;
  std::string itsDescription;
  std::vector<std::string> itsDependencies{"tcpip"};
  mutable std::mutex itsStatusLock; // the status record and the reports
  Status itsStatus;
  std::unique_ptr<qfServiceStatusReporter> itsReporter; // the link to the manager
  bool itsStopReceived = false;                         // guarded by itsStatusLock
  int32_t itsServiceExitCode = 0;
  std::mutex itsEventLogLock;
  qfSyslogSink::Writer itsEventWriter;
  std::unique_ptr<qfSyslogSink> itsEventLog;
  std::atomic<bool> itsRunningAsService{false};
  std::unique_ptr<qfServiceManager> itsManager;
};
