#include "lattix/process/qfNTService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "lattix/core/qfInfoLog.h"
#include "lattix/qfBuildInfo.h"

namespace {

// The service name; the expected outputs below spell it out literally.
constexpr const char kName[] = "Quillfen Test";

// An in-memory service manager. State changes follow a script: after start() the state
// reads the scripted states one poll after another (the last one stays).
class FakeManager : public qfServiceManager {
public:
  // State shared between a test and its FakeManager: the fixture owns it and the manager holds a
  // reference, so a test scripts the manager by setting these fields between runs.
  struct Shared {
    bool installed = false;
    // Read by state(): the front is returned and popped only while more than one entry remains, so
    // the last state stays.
    std::deque<qfServiceState> states{svc_stopped};
    bool failCreate = false;
    bool failRemove = false;
    // Copied into states by start() and stop(), so the polls after an action walk through these
    // scripts.
    std::deque<qfServiceState> afterStart{svc_startPending, svc_running};
    std::deque<qfServiceState> afterStop{svc_stopPending, svc_stopped};
    std::optional<qfServiceConfig> created;
    // Only isInstalled, create, remove, start and stop are recorded; state polls are not, which
    // keeps the call list short enough to compare whole.
    std::vector<std::string> calls;
  };

  // The referenced Shared must outlive the manager; the fixture declares itsManager before
  // itsService, so it is built first and destroyed last.
  explicit FakeManager(Shared& ioShared) : itsShared(ioShared) {}
  Kind kind() const override { return kind_local; }
  bool isInstalled(const std::string& inName) override {
    itsShared.calls.push_back("isInstalled " + inName);
    succeed();
    return itsShared.installed;
  }
  bool create(const qfServiceConfig& inConfig) override {
    itsShared.calls.push_back("create " + inConfig.name);
    // create fails with error 13, which the install test expects both as the exit code and in the
    // printed message.
    if (itsShared.failCreate)
      return setError(13);
    itsShared.created = inConfig;
    itsShared.installed = true;
    return setError(0);
  }
  bool remove(const std::string& inName) override {
    itsShared.calls.push_back("remove " + inName);
    // remove fails with qfSvcErr_alreadyRunning, which the uninstall test expects as the exit code
    // of -u.
    if (itsShared.failRemove)
      return setError(qfSvcErr_alreadyRunning);
    itsShared.installed = false;
    return setError(0);
  }
  // With afterStart {startPending, running}, the first poll after start() reads startPending, the
  // second and every later one running.
  qfServiceState state(const std::string&) override {
    // An uninstalled service reads svc_unknown with the does-not-exist error, which -start and
    // -stop then return as their exit code.
    if (!itsShared.installed) {
      setError(qfSvcErr_doesNotExist);
      return svc_unknown;
    }
    succeed();
    const qfServiceState current = itsShared.states.front();
    if (itsShared.states.size() > 1)
      itsShared.states.pop_front();
    return current;
  }
  bool start(const std::string& inName) override {
    itsShared.calls.push_back("start " + inName);
    // The script replaces the queue whatever the current state is.
    itsShared.states = itsShared.afterStart;
    return setError(0);
  }
  bool stop(const std::string& inName) override {
    itsShared.calls.push_back("stop " + inName);
    itsShared.states = itsShared.afterStop;
    return setError(0);
  }
  std::optional<qfServiceConfig> queryConfig(const std::string&) override {
    return itsShared.created;
  }

private:
  Shared& itsShared;
};

// Records the states reported and lets a test wait for one.
class RecordingReporter : public qfServiceStatusReporter {
public:
  // Shared through a shared_ptr, so it outlives the reporter that serviceMain owns and the test
  // can still read it after the run. lock guards states, and changed is notified after each report
  // so a waiter can recheck.
  struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<qfServiceState> states;
    bool fail = false;
  };
  explicit RecordingReporter(std::shared_ptr<Record> inRecord) : itsRecord(std::move(inRecord)) {}
  bool report(qfServiceState inState) override {
    std::lock_guard<std::mutex> guard(itsRecord->lock);
    // With fail set, every report fails with the text "no manager", which the unreachable-manager
    // test expects as an event.
    if (itsRecord->fail) {
      setErrorText("no manager");
      return false;
    }
    itsRecord->states.push_back(inState);
    itsRecord->changed.notify_all();
    return true;
  }

private:
  std::shared_ptr<Record> itsRecord;
};

// serve blocks until a stop. initialize can send a stop control before the service is running, and
// its result decides whether the main sequence continues.
class TestService : public qfNTService {
public:
  TestService() : qfNTService(kName, "Second Name", "Test", "Describes the test service.") {}

  void serve() override {
    served = true;
    // Returns only once the stop event is set, which a stop control or SIGTERM does.
    mainThreadEvent().wait(kInfinite);
  }
  bool initialize() override {
    // A stop arriving inside initialize, before the running state is reported.
    if (stopWhileStarting)
      handleControl(ctl_stop);
    return initializeResult;
  }
  void onPause() override { hooks.push_back("pause"); }
  void onContinue() override { hooks.push_back("continue"); }
  void onInterrogate() override { hooks.push_back("interrogate"); }
  void onShutdown() override { hooks.push_back("shutdown"); }
  bool onUserControl(uint32_t inControl) override {
    hooks.push_back("user " + std::to_string(inControl));
    // Only 200 counts as handled; 201 therefore makes handleControl write the unsupported-request
    // event.
    return inControl == 200;
  }

  bool served = false;
  bool stopWhileStarting = false;
  bool initializeResult = true;
  std::vector<std::string> hooks;
};

class qfNTServiceTest : public ::testing::Test {
protected:
  // The log is process-wide, so its level and destination are saved here and restored in TearDown;
  // serviceMain switches the destination to the system log.
  void SetUp() override {
    itsSavedLevel = log().level();
    itsSavedDestination = log().destination();
    itsSinkId = log().addSink(
        [this](int inLevel, const std::string& inText) {
          std::lock_guard<std::mutex> guard(itsLock);
          itsLogged.push_back(std::to_string(inLevel) + ":" + inText);
          return false;
        },
        7);
    // Set before any run, so serviceManager() never picks a real backend on first use.
    itsService.setServiceManager(std::make_unique<FakeManager>(itsManager));
    // Must be set before the first event; each event is stored as "priority:text" under the same
    // lock as the log lines.
    itsService.setEventWriter([this](int inPriority, const std::string& inText) {
      std::lock_guard<std::mutex> guard(itsLock);
      itsEvents.push_back(std::to_string(inPriority) + ":" + inText);
    });
    // Nothing reaches the console, while the sink added above still receives the lines.
    log().setDestination(qfInfoLog::dest_none);
  }
  void TearDown() override {
    log().removeSink(itsSinkId);
    log().setLevel(itsSavedLevel);
    log().setDestination(itsSavedDestination);
  }
  static qfInfoLog& log() { return qfInfoLog::get(); }

  // Runs the service-dispatch mode with the arguments; returns the exit code and the output.
  std::pair<int32_t, std::string> run(std::vector<const char*> inArguments) {
    // Index 0 is the program name, which the usage line and the uninstall message print.
    inArguments.insert(inArguments.begin(), "qfNTService_test");
    ::testing::internal::CaptureStdout();
    // Only stdout is captured; log lines and events go through the sink and the writer instead.
    const int32_t code = itsService.run(static_cast<int>(inArguments.size()), inArguments.data());
    return {code, ::testing::internal::GetCapturedStdout()};
  }
  bool logged(const std::string& inLine) {
    std::lock_guard<std::mutex> guard(itsLock);
    return std::find(itsLogged.begin(), itsLogged.end(), inLine) != itsLogged.end();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(itsLock);
    return itsEvents;
  }

  // Must precede itsService (see FakeManager's constructor).
  FakeManager::Shared itsManager;
  TestService itsService;
  std::mutex itsLock;
  std::vector<std::string> itsLogged;
  std::vector<std::string> itsEvents;
  int itsSinkId = 0;
  uint8_t itsSavedLevel = 3;
  int32_t itsSavedDestination = qfInfoLog::dest_console;
};

// Expected event strings use the syslog priority, formatted the same way as the fixture's event
// writer.
std::string info(const std::string& inText) {
  return std::to_string(LOG_INFO) + ":" + inText;
}
std::string error(const std::string& inText) {
  return std::to_string(LOG_ERR) + ":" + inText;
}

// The first -i creates the service with every configured field. The second, in upper case, only
// asks isInstalled, so the call list holds exactly one entry.
TEST_F(qfNTServiceTest, InstallsOnceWithTheServiceConfiguration) {
  EXPECT_EQ(run({"-i"}), std::make_pair(0, std::string("Quillfen Test installed.\n")));
  ASSERT_TRUE(itsManager.created.has_value());
  EXPECT_EQ(itsManager.created->name, kName);
  EXPECT_EQ(itsManager.created->displayName, kName);
  EXPECT_EQ(itsManager.created->description, "Describes the test service.");
  EXPECT_EQ(itsManager.created->programPath, qfOwnProgramPath());
  EXPECT_EQ(itsManager.created->dependencies, std::vector<std::string>{"tcpip"});
  EXPECT_EQ(events(), std::vector<std::string>{info("The Quillfen Test service was installed.")});

  itsManager.calls.clear();
  EXPECT_EQ(run({"-I"}), std::make_pair(0, std::string("Quillfen Test is already installed.\n")));
  EXPECT_EQ(itsManager.calls, std::vector<std::string>{"isInstalled Quillfen Test"});
}

TEST_F(qfNTServiceTest, AFailedInstallReportsTheError) {
  itsManager.failCreate = true;
  // An empty description is allowed; the failed create still sets the exit code to the manager's
  // error.
  itsService.setDescription("");
  EXPECT_EQ(run({"-i"}),
            std::make_pair(13, std::string("Quillfen Test failed to install. Error 13.\n")));
  EXPECT_TRUE(logged("0:Unable to create service."));
  EXPECT_TRUE(events().empty());
}

// Uninstalling a running service stops it first. The stop script yields stopPending and then
// stopped, so at least one dot is printed before "Service stopped.".
TEST_F(qfNTServiceTest, UninstallStopsARunningServiceFirst) {
  EXPECT_EQ(run({"-u"}), std::make_pair(0, std::string("Quillfen Test is not installed.\n")));

  itsManager.installed = true;
  itsManager.states = {svc_running};
  const auto [code, output] = run({"-u"});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::regex_match(output, std::regex("Quillfen Test is running\\.\n"
                                                  "Stopping the service\\.\n"
                                                  "\\.+ Service stopped\\.\n"
                                                  "Quillfen Test removed\\. You must delete the "
                                                  "file \\(.*/qfNTService_test\\) yourself\\.\n")))
      << output;
  EXPECT_EQ(itsManager.calls.back(), "remove Quillfen Test");
  EXPECT_EQ(events(), std::vector<std::string>{info("The Quillfen Test service was removed.")});

  itsManager.installed = true;
  itsManager.failRemove = true;
  // Already stopped, so uninstall goes straight to remove, which fails.
  itsManager.states = {svc_stopped};
  EXPECT_EQ(run({"-u"}), std::make_pair(static_cast<int32_t>(qfSvcErr_alreadyRunning),
                                        std::string("Could not remove Quillfen Test\n")));
  EXPECT_EQ(events().back(), error("The Quillfen Test service could not be removed."));
}

// The start script ends at running, so the following -START finds the service not stopped, and the
// second -stop finds it not running; both exit 0.
TEST_F(qfNTServiceTest, StartAndStopWaitForTheState) {
  itsManager.installed = true;
  auto [code, output] = run({"-start"});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::regex_match(output, std::regex("Starting Quillfen Test\\.\n\\.+ Service "
                                                  "started\\.\n")))
      << output;

  EXPECT_EQ(run({"-START"}),
            std::make_pair(0, std::string("Quillfen Test is not in stopped state.\n")));

  std::tie(code, output) = run({"-stop"});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::regex_match(output, std::regex("Stopping Quillfen Test\\.\n\\.+ Service "
                                                  "stopped\\.\n")))
      << output;
  EXPECT_EQ(run({"-stop"}), std::make_pair(0, std::string("Quillfen Test is not running.\n")));

  // Without verbose there are no dots.
  itsService.setVerbose(false);
  itsManager.states = {svc_stopped};
  // The space before "Service started." is still printed when the dots are off.
  EXPECT_EQ(run({"-start"}),
            std::make_pair(0, std::string("Starting Quillfen Test.\n Service started.\n")));
}

TEST_F(qfNTServiceTest, AServiceThatEndsWhileStartingFailsTheStart) {
  itsManager.installed = true;
  // The service ends while starting, so the wait fails with the process-aborted error as the exit
  // code.
  itsManager.afterStart = {svc_startPending, svc_stopped};
  itsService.setVerbose(false);
  EXPECT_EQ(
      run({"-start"}),
      std::make_pair(static_cast<int32_t>(qfSvcErr_processAborted),
                     std::string("Starting Quillfen Test.\n Unable to start the service.\n")));
}

// Not installed: each action reports the wrong state and returns the manager's does-not-exist
// error.
TEST_F(qfNTServiceTest, ActionsOnAServiceThatIsNotInstalled) {
  EXPECT_EQ(run({"-start"}),
            std::make_pair(static_cast<int32_t>(qfSvcErr_doesNotExist),
                           std::string("Quillfen Test is not in stopped state.\n")));
  EXPECT_EQ(run({"-stop"}), std::make_pair(static_cast<int32_t>(qfSvcErr_doesNotExist),
                                           std::string("Quillfen Test is not running.\n")));
}

TEST_F(qfNTServiceTest, VersionHelpAndUnknownOptions) {
  // The version text is prefixed by the name and followed by build date and platform; -v then adds
  // a line about the installed state, read from the manager.
  const std::string versionLines = std::string(kName) + ", version " + itsService.versionText() +
                                   "\nBuild date: " + qf::build::kBuildDate + "\nPlatform: ";
  auto [code, output] = run({"-v"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output.rfind(versionLines, 0), 0u) << output;
  EXPECT_NE(output.find("\nThe service is not installed.\n"), std::string::npos) << output;

  itsManager.installed = true;
  itsManager.states = {svc_running};
  output = run({"-v"}).second;
  EXPECT_NE(output.find("\nThe service is currently installed and running.\n"), std::string::npos);
  itsManager.states = {svc_stopped};
  output = run({"-v"}).second;
  EXPECT_NE(output.find("\nThe service is currently installed.\n"), std::string::npos);

  // -vv prints only the version number line and ends parsing, so -i never installs.
  EXPECT_EQ(run({"-vv", "-i"}),
            std::make_pair(0, itsService.versionNumber() + ":" + qf::build::kBuildNumber + "\n"));

  for (const char* help : {"-h", "-?"}) {
    std::tie(code, output) = run({help, "-i"});
    EXPECT_EQ(code, 0);
    EXPECT_NE(output.find("\nQuillfen Test, version "), std::string::npos);
    EXPECT_NE(output.find(" -- Second Name.\n"), std::string::npos);
    EXPECT_NE(output.find("\n\n\nusage: qfNTService_test [-i][-u][-start][-stop][-f][-v][-h]\n"
                          "where:  i     Installs the services.\n"
                          "        u     Uninstalls the services.\n"
                          "        start Starts the service.\n"
                          "        stop  Stops the service.\n"
                          "        f     Runs the program in the foreground.\n"
                          "        v     Prints out version information.\n"
                          "        h     Prints this help screen.\n\n"),
              std::string::npos)
        << output;
  }
  EXPECT_FALSE(itsManager.created.has_value()); // help ended the parsing before -i

  // An unknown option prints nothing to stdout and exits with 87 after logging the option at level
  // 0.
  EXPECT_EQ(run({"-x"}), std::make_pair(87, std::string()));
  EXPECT_TRUE(logged("0:Unknown option \"-x\"."));
  EXPECT_EQ(run({"-starting"}).first, 87);
  // Log options are start arguments, not dispatch options.
  EXPECT_EQ(run({"-ll5"}).first, 87);
  // An action carried out ends the run without the unknown-option check.
  EXPECT_EQ(run({"-v", "-x"}).first, 0);
}

TEST_F(qfNTServiceTest, FromAConsoleTheServiceCannotStart) {
  // With none of these variables set, launch detection finds no service manager, so run() exits
  // with 1063 and never serves.
  for (const char* variable : {"QF_SERVICE_NAME", "NOTIFY_SOCKET", "INVOCATION_ID"})
    ::unsetenv(variable);
  EXPECT_EQ(run({}), std::make_pair(1063, std::string()));
  EXPECT_TRUE(logged("0:Unable to start service \"Quillfen Test\": \"The service process could "
                     "not connect to the service controller.\"."));
  EXPECT_FALSE(itsService.served);

  // Started by the local manager for another service: the same.
  ::setenv("QF_SERVICE_NAME", "Some Other Service", 1);
  // The variable is read once and then removed, so a later run cannot see it.
  EXPECT_EQ(run({}).first, 1063);
  EXPECT_EQ(::getenv("QF_SERVICE_NAME"), nullptr); // consumed
}

TEST_F(qfNTServiceTest, ModeSwitchesRunInTheForeground) {
  // -STATUS is a mode switch matched without case: the process runs in the foreground and reports
  // status instead of serving.
  EXPECT_EQ(run({"-STATUS"}).first, 0);
  EXPECT_TRUE(itsService.consoleMode());
  EXPECT_FALSE(itsService.served);
  // In the foreground the service options are unknown.
  EXPECT_EQ(run({"-status", "-i"}).first, qfProcess::kExitUnknownOption);
  EXPECT_TRUE(logged("0:Unknown option \"-i\"."));
  EXPECT_FALSE(itsManager.created.has_value());
}

TEST_F(qfNTServiceTest, ControlCodesReachTheHooks) {
  auto record = std::make_shared<RecordingReporter::Record>();
  // The service is not running: controls still work, and report nothing.
  for (uint32_t control : {2u, 3u, 4u, 5u, 200u, 201u, 50u})
    itsService.handleControl(control);
  EXPECT_EQ(itsService.hooks, (std::vector<std::string>{"pause", "continue", "interrogate",
                                                        "shutdown", "user 200", "user 201"}));
  const std::string unsupported = error("The service received an unsupported request.");
  EXPECT_EQ(events(), (std::vector<std::string>{unsupported, unsupported}));

  // Stop sets the stop request, moves the status to stop pending and writes the stopped event.
  itsService.handleControl(qfNTService::ctl_stop);
  EXPECT_TRUE(itsService.isStopRequested());
  EXPECT_EQ(itsService.status().currentState, svc_stopPending);
  EXPECT_EQ(events().back(), info("The service was stopped."));
  itsService.handleControl(qfNTService::ctl_stop); // a second stop changes nothing
  // Two unsupported events plus one stopped event: the second stop added none.
  EXPECT_EQ(events().size(), 3u);
}

// Runs the service main on a thread of its own.
class ServiceMainRun {
public:
  // The record exists before the thread starts, since the reporter handed to serviceMain shares
  // it. The thread captures this, so the object must stay in place until joined.
  ServiceMainRun(TestService& ioService, std::vector<std::string> inArguments)
      : itsRecord(std::make_shared<RecordingReporter::Record>()) {
    itsThread = std::thread([this, &ioService, inArguments] {
      itsExitCode =
          ioService.serviceMain(inArguments, std::make_unique<RecordingReporter>(itsRecord));
    });
  }
  ~ServiceMainRun() { join(); }
  // Waits up to 10 s for the state to appear anywhere in the recorded list; false on timeout.
  bool waitFor(qfServiceState inState) {
    std::unique_lock<std::mutex> guard(itsRecord->lock);
    return itsRecord->changed.wait_for(guard, std::chrono::seconds(10), [&] {
      return std::find(itsRecord->states.begin(), itsRecord->states.end(), inState) !=
             itsRecord->states.end();
    });
  }
  // The joinable check makes a second call (the destructor after an explicit join) harmless; -1
  // stays when the thread never set a code.
  int32_t join() {
    if (itsThread.joinable())
      itsThread.join();
    return itsExitCode;
  }
  std::vector<qfServiceState> states() {
    std::lock_guard<std::mutex> guard(itsRecord->lock);
    return itsRecord->states;
  }
  std::shared_ptr<RecordingReporter::Record> itsRecord;

private:
  std::thread itsThread;
  int32_t itsExitCode = -1;
};

TEST_F(qfNTServiceTest, TheServiceRunsUntilSigtermAndLogsToSyslog) {
  // "-bogus" is logged as unknown while "-ll4" after it still sets level 4.
  ServiceMainRun service(itsService, {"-bogus", "-ll4"});
  ASSERT_TRUE(service.waitFor(svc_running));
  EXPECT_TRUE(itsService.isRunningAsService());
  EXPECT_EQ(log().destination(), qfInfoLog::dest_system);
  // A level-0 message goes to the system log as an error.
  log().logText(0, "Something failed.");
  // SIGTERM is the stop control.
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(service.join(), 0);
  EXPECT_TRUE(itsService.served);
  EXPECT_EQ(service.states(), (std::vector<qfServiceState>{svc_startPending, svc_running,
                                                           svc_stopPending, svc_stopped}));
  const std::vector<std::string> written = events();
  // The unknown start argument was logged; the option after it still applied.
  EXPECT_EQ(log().level(), 4);
  // Yields written.size() for a missing line, which the ASSERT_LT below catches before the order
  // is compared.
  const auto position = [&](const std::string& inLine) {
    return std::find(written.begin(), written.end(), inLine) - written.begin();
  };
  const std::vector<std::string> expected = {
      error("Unknown option \"-bogus\"."), info("The service was started."),
      error("Something failed."), info("The service was stopped.")};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_LT(position(expected[i]), static_cast<long>(written.size())) << expected[i];
    if (i > 0) {
      EXPECT_LT(position(expected[i - 1]), position(expected[i]));
    }
  }
  // At level 4 the state changes (level 5) stay out of the system log.
  for (const std::string& line : written) {
    EXPECT_EQ(line.find("Changing service state"), std::string::npos);
  }
  EXPECT_TRUE(logged("5:Changing service state to 4."));
  EXPECT_TRUE(logged("5:Changing service state to 1."));
}

TEST_F(qfNTServiceTest, AStopWhileStartingIsNotLost) {
  itsService.stopWhileStarting = true;
  ServiceMainRun service(itsService, {});
  // The stop sent inside initialize is kept: serve never runs, the running state is never
  // reported, and the exit code is 0.
  EXPECT_EQ(service.join(), 0);
  EXPECT_FALSE(itsService.served);
  EXPECT_EQ(service.states(),
            (std::vector<qfServiceState>{svc_startPending, svc_stopPending, svc_stopped}));
}

TEST_F(qfNTServiceTest, AFailedInitializationEndsTheServiceMain) {
  itsService.initializeResult = false;
  ServiceMainRun service(itsService, {});
  EXPECT_EQ(service.join(), 0);
  EXPECT_FALSE(itsService.served);
  // A failed initialize reports stopped straight after start pending.
  EXPECT_EQ(service.states(), (std::vector<qfServiceState>{svc_startPending, svc_stopped}));
}

TEST_F(qfNTServiceTest, AManagerThatCannotBeReachedEndsTheServiceMain) {
  auto record = std::make_shared<RecordingReporter::Record>();
  record->fail = true;
  // With the reporter failing, serviceMain returns 1063 on the calling thread. It writes two
  // events: that the handler could not be installed, then the reporter's own error text.
  EXPECT_EQ(itsService.serviceMain({}, std::make_unique<RecordingReporter>(record)), 1063);
  EXPECT_FALSE(itsService.served);
  EXPECT_EQ(events(),
            (std::vector<std::string>{error("The control handler could not be installed."),
                                      error("no manager")}));
}

} // namespace
