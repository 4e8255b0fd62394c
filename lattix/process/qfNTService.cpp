/*
 * Runs a program as a system service, or administers that service from the command line. run()
 * hands console-mode switches to qfProcess. Otherwise it acts on install, uninstall, start, stop,
 * version and help options through a qfServiceManager. When no option acted, it becomes the
 * service, but only if the launch environment yields a status reporter. serviceMain() then reports
 * each state through that reporter, maps SIGTERM to the stop control, and runs initialize() and
 * the main sequence between startNetwork() and releaseNetwork(). itsStatusLock guards the status,
 * the stop flag and the reporter.
 */
#include "lattix/process/qfNTService.h"

#include <iostream>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/platform/qfConsoleControl.h"
#include "lattix/platform/qfCrashDumper.h"
#include "lattix/qfBuildInfo.h"
#include "lattix/threads/qfThread.h"
#include "lattix/threads/qfTimer.h"

namespace {

constexpr const char kSourcePath[] = "lattix/process/qfNTService";
constexpr const char kChangingState[] = "Changing service state to %d.";

// Keeps what follows the last '/', or the whole path when there is none.
std::string programFileName() {
  const std::string path = qfOwnProgramPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The manager's reason for a failed action: the printed texts carry only the number.
void logManagerError(const qfServiceManager& inManager) {
  qfInfoLog::get().logText(2, inManager.lastErrorText());
}

} // namespace

qfNTService::qfNTService(std::string inName, std::string inSecondName, std::string inShortName,
                         std::string inDescription)
    : qfProcess(std::move(inName), std::move(inSecondName), std::move(inShortName)),
      itsDescription(std::move(inDescription)) {}

qfNTService::~qfNTService() {
  // The sink refers to the event log: take it out of the log before the event log goes.
  if (itsEventLog)
    itsEventLog->detach();
}

// The manager is made on first use, so one passed to setServiceManager before that replaces the
// kind make() would choose.
qfServiceManager& qfNTService::serviceManager() {
  if (!itsManager)
    itsManager = qfServiceManager::make();
  return *itsManager;
}

void qfNTService::setServiceManager(std::unique_ptr<qfServiceManager> inManager) {
  itsManager = std::move(inManager);
}

// Created under itsEventLogLock so that concurrent first calls still create a single sink.
qfSyslogSink& qfNTService::eventLog() {
  std::lock_guard<std::mutex> guard(itsEventLogLock);
  if (!itsEventLog)
    itsEventLog = std::make_unique<qfSyslogSink>(name(), itsEventWriter);
  return *itsEventLog;
}

qfNTService::Status qfNTService::status() const {
  std::lock_guard<std::mutex> guard(itsStatusLock);
  return itsStatus;
}

// By default no user control is handled, so handleControl logs each one as an unsupported request.
bool qfNTService::onUserControl(uint32_t) {
  return false;
}

// ---- Service-dispatch mode -------------------------------------------------------------

int32_t qfNTService::run(int inArgc, const char* const* inArgv) {
  // A mode switch anywhere after the program name runs the program as an ordinary console process
  // and skips every service option.
  for (int i = 1; i < inArgc; ++i) {
    if (inArgv[i] != nullptr && qfOptionList::isModeSwitch(inArgv[i])) {
      setConsoleMode(true);
      return qfProcess::run(inArgc, inArgv);
    }
  }
  itsServiceExitCode = 0;
  itsServiceOptions = qfOptionList(inArgc, inArgv, /*inSkipModeSwitches=*/false);
  // parseServiceOptions returns false once an administrative option has acted, and the exit code
  // that action stored is returned.
  if (!parseServiceOptions(itsServiceOptions))
    return itsServiceExitCode;
  if (reportUnknownOption(itsServiceOptions))
    return kExitUnknownServiceOption;

  // Only a process a service manager started can be the service; from a console this fails
  // the way a service dispatcher fails there.
  const qfServiceLaunch launch = qfServiceLaunch::fromEnvironment(/*inConsume=*/true);
  uint32_t error = 0;
  // On failure openReporter returns null and leaves the reason in error, which also becomes the
  // exit code.
  std::unique_ptr<qfServiceStatusReporter> reporter = launch.openReporter(name(), error);
  if (!reporter) {
    qfInfoLog::get().log(0, qfMessage("Unable to start service \"$n\": \"$r\".", 'n', name(), 'r',
                                      qfServiceErrorText(error)));
    itsServiceExitCode = static_cast<int32_t>(error);
    return itsServiceExitCode;
  }
  return serviceMain(launch.startArguments, std::move(reporter));
}

bool qfNTService::parseOptions(qfOptionList& ioOptions) {
  // Stops at the first log option that fails to parse; options it does not know are left
  // unconsumed.
  for (size_t i = 0; i < ioOptions.size(); ++i)
    if (!parseLogOption(ioOptions, i))
      return false;
  return true;
}

void qfNTService::printUsage() {
  qfProcess::printUsage();
  std::cout << "usage: " << programFileName() << " [-i][-u][-start][-stop][-f][-v][-h]\n"
            << "where:  i     Installs the services.\n"
            << "        u     Uninstalls the services.\n"
            << "        start Starts the service.\n"
            << "        stop  Stops the service.\n"
            << "        f     Runs the program in the foreground.\n"
            << "        v     Prints out version information.\n"
            << "        h     Prints this help screen.\n"
            << std::endl;
}

// Options act in the order given, so "-i -start" installs and then starts. -h, -? and -vv end the
// run at once. An 'S' option other than a whole -start or -stop stays unconsumed, for
// reportUnknownOption to catch.
bool qfNTService::parseServiceOptions(qfOptionList& ioOptions) {
  bool acted = false;
  for (size_t i = 0; i < ioOptions.size(); ++i) {
    switch (ioOptions.optionLetter(i)) {
    case 'H':
    case '?':
      ioOptions[i].consumed = true;
      printUsage();
      return false;
    case 'V':
      ioOptions[i].consumed = true;
      if (ioOptions.isWhole(i, "-vv")) {
        printVersionNumberLine();
        return false;
      }
      printVersion();
      acted = true;
      break;
    case 'I':
      ioOptions[i].consumed = true;
      installService();
      acted = true;
      break;
    case 'U':
      ioOptions[i].consumed = true;
      uninstallService();
      acted = true;
      break;
    case 'S':
      if (ioOptions.isWhole(i, "-start")) {
        ioOptions[i].consumed = true;
        startService();
        acted = true;
      } else if (ioOptions.isWhole(i, "-stop")) {
        ioOptions[i].consumed = true;
        stopService();
        acted = true;
      }
      break;
    default:
      break;
    }
  }
  return !acted;
}

// Besides the version lines, asks the manager whether the service is installed and whether it is
// running.
void qfNTService::printVersion() {
  printVersionLines();
  qfServiceManager& manager = serviceManager();
  if (manager.isInstalled(name())) {
    std::cout << "The service is currently installed"
              << (manager.state(name()) == svc_running ? " and running" : "") << "." << std::endl;
  } else {
    std::cout << "The service is not installed." << std::endl;
  }
}

// The install failure printed here uses the exit code install() stored from the manager's
// lastError.
void qfNTService::installService() {
  if (serviceManager().isInstalled(name())) {
    std::cout << name() << " is already installed." << std::endl;
  } else if (install()) {
    std::cout << name() << " installed." << std::endl;
  } else {
    std::cout << name() << " failed to install. Error " << itsServiceExitCode << "." << std::endl;
  }
}

// The display name falls back to name() and the description to secondName(). The program path is
// this executable, so the service runs the same binary that installed it.
bool qfNTService::install() {
  qfServiceConfig config;
  config.name = name();
  config.displayName = itsDisplayName.empty() ? name() : itsDisplayName;
  config.description = itsDescription.empty() ? secondName() : itsDescription;
  config.programPath = qfOwnProgramPath();
  config.dependencies = itsDependencies;
  qfServiceManager& manager = serviceManager();
  if (!manager.create(config)) {
    qfInfoLog::get().logFormat(0, "%s", "Unable to create service.");
    logManagerError(manager);
    itsServiceExitCode = static_cast<int32_t>(manager.lastError());
    return false;
  }
  // The unit or entry holds the description; the system log needs no registration.
  eventLog().writeEvent(qfSyslogSink::kEventInstalled, evt_information,
                        qfSyslogSink::kCategoryGeneral, name());
  return true;
}

void qfNTService::uninstallService() {
  qfServiceManager& manager = serviceManager();
  if (!manager.isInstalled(name())) {
    std::cout << name() << " is not installed." << std::endl;
    return;
  }
  // A running service is stopped and waited for first; if that stop fails, removal is still tried.
  if (manager.state(name()) == svc_running) {
    std::cout << name() << " is running." << std::endl;
    std::cout << "Stopping the service." << std::endl;
    uint32_t error = 0;
    stopAndWait(error);
  }
  if (manager.remove(name())) {
    eventLog().writeEvent(qfSyslogSink::kEventRemoved, evt_information,
                          qfSyslogSink::kCategoryGeneral, name());
    std::cout << name() << " removed. You must delete the file (" << qfOwnProgramPath()
              << ") yourself." << std::endl;
  } else {
    eventLog().writeEvent(qfSyslogSink::kEventNotRemoved, evt_error, qfSyslogSink::kCategoryGeneral,
                          name());
    logManagerError(manager);
    std::cout << "Could not remove " << name() << std::endl;
    itsServiceExitCode = static_cast<int32_t>(manager.lastError());
  }
}

void qfNTService::startService() {
  qfServiceManager& manager = serviceManager();
  // The state must read as stopped. For an unknown service, the manager's error from this query
  // becomes the exit code.
  if (manager.state(name()) != svc_stopped) {
    std::cout << name() << " is not in stopped state." << std::endl;
    itsServiceExitCode = static_cast<int32_t>(manager.lastError());
    return;
  }
  std::cout << "Starting " << name() << "." << std::endl;
  uint32_t error = 0;
  bool started = manager.start(name());
  if (started)
    started = waitForState(svc_running, error);
  else
    logManagerError(manager);
  std::cout << (started ? " Service started." : " Unable to start the service.") << std::endl;
  // A start that never reached the running state is a failure, also when every call to the
  // manager succeeded.
  itsServiceExitCode =
      static_cast<int32_t>(started ? 0 : (error != 0 ? error : manager.lastError()));
}

void qfNTService::stopService() {
  qfServiceManager& manager = serviceManager();
  if (manager.state(name()) != svc_running) {
    std::cout << name() << " is not running." << std::endl;
    itsServiceExitCode = static_cast<int32_t>(manager.lastError());
    return;
  }
  std::cout << "Stopping " << name() << "." << std::endl;
  uint32_t error = 0;
  const bool stopped = stopAndWait(error);
  itsServiceExitCode = static_cast<int32_t>(stopped ? 0 : error);
}

// When the stop request succeeds but the stopped state is never reached, waitForState supplies
// outError.
bool qfNTService::stopAndWait(uint32_t& outError) {
  qfServiceManager& manager = serviceManager();
  bool stopped = manager.stop(name());
  if (stopped) {
    stopped = waitForState(svc_stopped, outError);
  } else {
    outError = manager.lastError();
    logManagerError(manager);
  }
  std::cout << (stopped ? " Service stopped." : " Unable to stop the service.") << std::endl;
  return stopped;
}

// Polls the state every kWaitPollMilliseconds until it matches, and gives up with
// qfSvcErr_requestTimeout after kWaitLimitMilliseconds. Waiting for running with reads of stopped,
// startPending, stopped fails with qfSvcErr_processAborted at the third read; a stopped reading
// before any progress keeps waiting.
bool qfNTService::waitForState(qfServiceState inWanted, uint32_t& outError) {
  qfServiceManager& manager = serviceManager();
  qfTimer timer;
  bool sawProgress = false;
  for (;;) {
    const qfServiceState current = manager.state(name());
    if (current == inWanted)
      return true;
    // A service that was seen starting and then reads as stopped has ended. (A start that
    // waits in the manager's queue may read as stopped before it begins.)
    if (inWanted == svc_running) {
      if (current == svc_startPending || current == svc_stopPending)
        sawProgress = true;
      else if (current == svc_stopped && sawProgress) {
        outError = qfSvcErr_processAborted;
        return false;
      }
    }
    if (timer.elapsed() >= kWaitLimitMilliseconds) {
      outError = qfSvcErr_requestTimeout;
      return false;
    }
    if (itsVerbose)
      std::cout << "." << std::flush;
    waitOrStop(kWaitPollMilliseconds);
  }
}

// ---- The service ----------------------------------------------------------------------

bool qfNTService::reportStatusLocked() {
  // The caller must hold itsStatusLock. Without a reporter the process is not a managed service,
  // and reporting counts as success.
  if (!itsReporter)
    return true;
  return itsReporter->report(itsStatus.currentState);
}

bool qfNTService::changeState(qfServiceState inState) {
  std::lock_guard<std::mutex> guard(itsStatusLock);
  // Once a stop arrived, the service never again reads as starting or running.
  if (itsStopReceived && (inState == svc_startPending || inState == svc_running))
    return true;
  qfInfoLog::get().logFormat(5, kChangingState, static_cast<int>(inState));
  itsStatus.currentState = inState;
  return reportStatusLocked();
}

// A stop sets the flag and reports stopPending inside one locked block, so changeState and
// runMainSequence cannot move back to running in between. requestStop() and the event log run
// after the lock is released.
void qfNTService::handleControl(uint32_t inControl) {
  if (inControl == ctl_stop) {
    {
      std::lock_guard<std::mutex> guard(itsStatusLock);
      // A repeated stop (a second SIGTERM) changes nothing.
      if (itsStopReceived)
        return;
      itsStopReceived = true;
      qfInfoLog::get().logFormat(5, kChangingState, static_cast<int>(svc_stopPending));
      itsStatus.currentState = svc_stopPending;
      reportStatusLocked();
    }
    requestStop();
    eventLog().writeEvent(qfSyslogSink::kEventStopped, evt_information,
                          qfSyslogSink::kCategoryGeneral);
    return;
  }
  bool handled = true;
  switch (inControl) {
  case ctl_pause:
    onPause();
    break;
  case ctl_continue:
    onContinue();
    break;
  case ctl_interrogate:
    onInterrogate();
    break;
  case ctl_shutdown:
    onShutdown();
    break;
  default:
    // Codes below ctl_userFirst that match no case are unsupported without ever reaching
    // onUserControl.
    handled = inControl >= ctl_userFirst && onUserControl(inControl);
    break;
  }
  if (!handled)
    eventLog().writeEvent(qfSyslogSink::kEventUnsupportedRequest, evt_error,
                          qfSyslogSink::kCategoryGeneral);
  // Every other control ends by reporting the current state again.
  std::lock_guard<std::mutex> guard(itsStatusLock);
  reportStatusLocked();
}

// The setup order matters. The status, stop flag and reporter are reset under the lock before the
// signal handler exists. The stop event is reset before the handler is installed, so a SIGTERM
// that follows is never cleared. qfConsoleControl lives until return, so signals act as stop only
// while serviceMain runs.
int32_t qfNTService::serviceMain(const std::vector<std::string>& inStartArguments,
                                 std::unique_ptr<qfServiceStatusReporter> inReporter) {
  qfThread::registerMainThread();
  qfInfoLog& log = qfInfoLog::get();
  log.setNameAndDestination(name(), qfInfoLog::dest_system);
  eventLog().attach(log, 5);
  log.logFormat(5, "%s", "Preparing to start service.");

  itsRunningAsService.store(true);
  {
    std::lock_guard<std::mutex> guard(itsStatusLock);
    itsStatus = Status{};
    itsStatus.currentState = svc_startPending;
    itsStopReceived = false;
    itsReporter = std::move(inReporter);
  }
  // From here on a stop request must survive until serve() sees it.
  mainThreadEvent().reset();
  // SIGTERM (and SIGINT, SIGHUP) is the stop control.
  qfConsoleControl control([this] { handleControl(ctl_stop); });

  // Failing to report even the first state means the reporter cannot reach the manager; the run
  // ends with qfSvcErr_noController.
  if (!changeState(svc_startPending)) {
    // The manager cannot hear us: nothing we do would be seen.
    const std::string reason = itsReporter ? itsReporter->errorText() : std::string();
    eventLog().writeEvent(qfSyslogSink::kEventNoControlHandler, evt_error,
                          qfSyslogSink::kCategoryGeneral);
    if (!reason.empty())
      log.logText(0, reason);
    itsServiceExitCode = static_cast<int32_t>(qfSvcErr_noController);
    return itsServiceExitCode;
  }

  qfCrashDumper::installExceptionFilter();

  const bool networkStarted = startNetwork();
  if (!networkStarted)
    log.logFormat(0, "%s", "Unable to start network library.");
  else
    runMainSequence(inStartArguments);
  // The network library is released only when it started.
  if (networkStarted)
    releaseNetwork();
  log.logFormat(6, "%s", "Leaving qfNTService::ServiceMain()");
  changeState(svc_stopped);
  // An error stored during the run takes precedence over the process's own exit code.
  return itsServiceExitCode != 0 ? itsServiceExitCode : exitCode();
}

// If initialize() throws, the exception is reported and the service ends without running its main
// sequence. Empty start arguments are dropped before parsing.
void qfNTService::runMainSequence(const std::vector<std::string>& inStartArguments) {
  bool initialized = false;
  try {
    initialized = initialize();
  } catch (const std::exception& e) {
    reportException(e);
  } catch (...) {
    reportException(qfException(qfErrorMessage::internalError(kSourcePath, __LINE__)));
  }
  if (!initialized)
    return;

  qfOptionList startOptions;
  for (const std::string& argument : inStartArguments)
    if (!argument.empty())
      startOptions.add(argument);
  parseOptions(startOptions);
  // The service starts anyway: it was asked to run, and a bad start argument is logged.
  for (size_t i = 0; i < startOptions.size(); ++i)
    if (!startOptions[i].consumed)
      logOptionError(kUnknownOption, startOptions[i].text);

  {
    // The stop check and the move to running share one lock, so a stop arriving at that moment
    // either prevents the run or follows it.
    std::lock_guard<std::mutex> guard(itsStatusLock);
    if (itsStopReceived)
      return; // stopped before it ever ran
    eventLog().writeEvent(qfSyslogSink::kEventStarted, evt_information,
                          qfSyslogSink::kCategoryGeneral);
    qfInfoLog::get().logFormat(5, kChangingState, static_cast<int>(svc_running));
    itsStatus.currentState = svc_running;
    reportStatusLocked();
  }
  // The stop event is not reset again, so a stop received since serviceMain began is still seen.
  mainSequence(/*inResetStopEvent=*/false);
}
