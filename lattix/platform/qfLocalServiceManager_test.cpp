#include "lattix/platform/qfLocalServiceManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/qfTestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char kService[] = "Test Service";        // reports 2, 4; ends on SIGTERM
constexpr const char kDiesEarly[] = "Dies During Start"; // reports 2, then exits
constexpr const char kSilent[] = "Silent Service";       // never reports; ends on SIGTERM

using qftest::readFile;

void writeFile(const fs::path& inPath, const std::string& inText) {
  std::ofstream file(inPath, std::ios::trunc);
  file << inText;
}

// The local manager launches this test program as the service: it then behaves as one of
// the services above instead of running the tests.
int runAsService(const std::string& inName) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const qfServiceLaunch launch = qfServiceLaunch::fromEnvironment(true);
  {
    std::ofstream launches(launch.serviceRoot + "/launches", std::ios::app);
    launches << ::getpid() << "\n";
  }
  uint32_t error = 0;
  std::unique_ptr<qfServiceStatusReporter> reporter = launch.openReporter(inName, error);
  if (!reporter)
    return 2;
  if (inName != kSilent)
    reporter->report(svc_startPending);
  if (inName == kDiesEarly)
    return 3;
  if (inName != kSilent)
    reporter->report(svc_running);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  if (inName != kSilent) {
    reporter->report(svc_stopPending);
    reporter->report(svc_stopped);
  }
  return 0;
}

[[maybe_unused]] const int kServiceChild = [] {
  const char* name = ::getenv("QF_SERVICE_NAME");
  if (name != nullptr)
    ::_exit(runAsService(name));
  return 0;
}();

// The pid of a process that has ended.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

bool isAlive(pid_t inPid) {
  return qfLocalServiceManager::processStartTime(inPid).has_value();
}

// Polls until the condition holds or five seconds have passed.
bool eventually(const std::function<bool()>& inCondition) {
  for (int i = 0; i < 500; ++i) {
    if (inCondition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return inCondition();
}

class qfLocalServiceManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    itsRoot = fs::temp_directory_path() /
              ("qf-local-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(itsRoot);
  }
  void TearDown() override {
    // Stop whatever a failing test left running (only processes the manager started).
    qfLocalServiceManager manager(itsRoot.string());
    // A service still starting may be writing its status file: wait until its process is
    // gone, so that the folder is not removed under its feet.
    for (const char* name : {kService, kDiesEarly, kSilent}) {
      if (!manager.isInstalled(name))
        continue;
      manager.stop(name);
      eventually([&] { return manager.state(name) == svc_stopped; });
    }
    for (pid_t pid : itsForeign) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code error;
    for (int attempt = 0; attempt < 5 && fs::exists(itsRoot); ++attempt)
      fs::remove_all(itsRoot, error);
  }

  static qfServiceConfig config(const std::string& inName) {
    qfServiceConfig config;
    config.name = inName;
    config.displayName = inName + " shown";
    config.description = "Line one\nline two \\ with a backslash";
    config.programPath = qfOwnProgramPath();
    config.dependencies = {"tcpip", "other"};
    return config;
  }
  fs::path entry(const std::string& inName) const { return itsRoot / qfServiceKey(inName); }
  qfLocalServiceManager::ProcessRecord pidRecord(const std::string& inName) const {
    return qfLocalServiceManager::parseRecord(readFile(entry(inName) / "pid"))
        .value_or(qfLocalServiceManager::ProcessRecord{});
  }
  size_t launchCount() const {
    std::istringstream lines(readFile(itsRoot / "launches"));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);)
      ++count;
    return count;
  }
  // A process that is not the service: "sleep", started by the test.
  pid_t startForeignProcess() {
    char sleepName[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleepName, seconds, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    itsForeign.push_back(pid);
    EXPECT_TRUE(eventually([&] {
      const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe");
      return exe.find("sleep") != std::string::npos;
    }));
    return pid;
  }
  void writeRecord(const std::string& inName, const char* inFile, pid_t inPid,
                   unsigned long long inStartTime, const char* inPrefix = "") {
    writeFile(entry(inName) / inFile, std::string(inPrefix) + std::to_string(inPid) + " " +
                                          std::to_string(inStartTime) + "\n");
  }

  fs::path itsRoot;
  std::vector<pid_t> itsForeign;
};

TEST_F(qfLocalServiceManagerTest, CreateStoresTheConfigurationOnce) {
  qfLocalServiceManager manager(itsRoot.string());
  EXPECT_FALSE(manager.isInstalled(kService));
  EXPECT_EQ(manager.state(kService), svc_unknown);
  EXPECT_EQ(manager.lastError(), qfSvcErr_doesNotExist);

  ASSERT_TRUE(manager.create(config(kService))) << manager.lastErrorText();
  EXPECT_TRUE(manager.isInstalled(kService));
  EXPECT_TRUE(manager.isInstalled("test service")); // the key ignores case
  const std::optional<qfServiceConfig> stored = manager.queryConfig(kService);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, kService);
  EXPECT_EQ(stored->displayName, config(kService).displayName);
  EXPECT_EQ(stored->description, config(kService).description);
  EXPECT_EQ(stored->programPath, qfOwnProgramPath());
  EXPECT_EQ(stored->dependencies, config(kService).dependencies);
  EXPECT_EQ(manager.state(kService), svc_stopped);

  EXPECT_FALSE(manager.create(config(kService)));
  EXPECT_EQ(manager.lastError(), qfSvcErr_exists);
  EXPECT_EQ(manager.lastErrorText(), "The specified service already exists.");

  qfServiceConfig relative = config("Other");
  relative.programPath = "bin/prog";
  EXPECT_FALSE(manager.create(relative));
  EXPECT_EQ(manager.lastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_FALSE(manager.create(config("...")));
  EXPECT_EQ(manager.lastError(), static_cast<uint32_t>(EINVAL));

  // Nothing but the entry and the lock file is left in the root (no temporary folders).
  std::vector<std::string> names;
  for (const fs::directory_entry& item : fs::directory_iterator(itsRoot))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "test-service"}));
}

TEST_F(qfLocalServiceManagerTest, StartsReportsAndStopsTheService) {
  qfLocalServiceManager manager(itsRoot.string());
  ASSERT_TRUE(manager.create(config(kService)));
  ASSERT_TRUE(manager.start(kService)) << manager.lastErrorText();
  EXPECT_EQ(manager.lastError(), 0u);
  const qfLocalServiceManager::ProcessRecord record = pidRecord(kService);
  ASSERT_GT(record.pid, 0);
  EXPECT_EQ(qfLocalServiceManager::processStartTime(record.pid), record.startTime);
  EXPECT_TRUE(eventually([&] { return manager.state(kService) == svc_running; }));
  EXPECT_EQ(readFile(entry(kService) / "status"),
            "4 " + std::to_string(record.pid) + " " + std::to_string(record.startTime) + "\n");

  // The service was started detached, with the manager's variables and nothing of ours.
  const std::string environment = readFile("/proc/" + std::to_string(record.pid) + "/environ");
  EXPECT_NE(environment.find(std::string("QF_SERVICE_ROOT=") + itsRoot.string() + '\0'),
            std::string::npos);
  EXPECT_NE(environment.find("QF_SERVICE_MANAGER=local"), std::string::npos);
  // A session of its own, but not its leader: it can never acquire a controlling terminal.
  EXPECT_NE(::getsid(record.pid), ::getsid(0));
  EXPECT_NE(::getsid(record.pid), record.pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(record.pid) + "/fd/1"), "/dev/null");

  // Starting again is fine and starts nothing.
  EXPECT_TRUE(manager.start(kService));
  EXPECT_EQ(pidRecord(kService).pid, record.pid);
  EXPECT_EQ(launchCount(), 1u);

  // Removing a running service would orphan it.
  EXPECT_FALSE(manager.remove(kService));
  EXPECT_EQ(manager.lastError(), qfSvcErr_alreadyRunning);

  ASSERT_TRUE(manager.stop(kService));
  EXPECT_TRUE(eventually([&] { return manager.state(kService) == svc_stopped; }));
  EXPECT_TRUE(eventually([&] { return !isAlive(record.pid); }));
  EXPECT_TRUE(manager.stop(kService)); // not running: nothing to do
  EXPECT_EQ(manager.lastError(), 0u);

  EXPECT_TRUE(manager.remove(kService));
  EXPECT_FALSE(manager.isInstalled(kService));
  EXPECT_FALSE(manager.remove(kService));
  EXPECT_EQ(manager.lastError(), qfSvcErr_doesNotExist);
}

TEST_F(qfLocalServiceManagerTest, StatesOfServicesThatDoNotReportOrDie) {
  qfLocalServiceManager manager(itsRoot.string());
  ASSERT_TRUE(manager.create(config(kSilent)));
  ASSERT_TRUE(manager.create(config(kDiesEarly)));

  // Started, but no report yet: start pending; a stop still reaches it.
  ASSERT_TRUE(manager.start(kSilent));
  EXPECT_EQ(manager.state(kSilent), svc_startPending);
  ASSERT_TRUE(manager.stop(kSilent));
  EXPECT_TRUE(eventually([&] { return manager.state(kSilent) == svc_stopped; }));

  // Dies while starting: its status file still says 2, the dead pid says stopped.
  ASSERT_TRUE(manager.start(kDiesEarly));
  const pid_t pid = pidRecord(kDiesEarly).pid;
  EXPECT_TRUE(eventually([&] { return !isAlive(pid); }));
  EXPECT_EQ(manager.state(kDiesEarly), svc_stopped);
  EXPECT_EQ(readFile(entry(kDiesEarly) / "status").substr(0, 2), "2 ");
  // And it can be started again.
  ASSERT_TRUE(manager.start(kDiesEarly));
  EXPECT_NE(pidRecord(kDiesEarly).pid, pid);
}

TEST_F(qfLocalServiceManagerTest, LaunchFailuresAreReported) {
  qfLocalServiceManager manager(itsRoot.string());
  qfServiceConfig missing = config(kService);
  missing.programPath = (itsRoot / "no-such-program").string();
  ASSERT_TRUE(manager.create(missing));
  EXPECT_FALSE(manager.start(kService));
  EXPECT_EQ(manager.lastError(), static_cast<uint32_t>(ENOENT));
  EXPECT_FALSE(fs::exists(entry(kService) / "pid"));
  EXPECT_EQ(manager.state(kService), svc_stopped);
}

TEST_F(qfLocalServiceManagerTest, RecordsOfOtherProcessesReadAsStoppedAndAreNeverSignalled) {
  qfLocalServiceManager manager(itsRoot.string());
  ASSERT_TRUE(manager.create(config(kService)));
  const pid_t foreign = startForeignProcess();
  const unsigned long long foreignStart =
      qfLocalServiceManager::processStartTime(foreign).value_or(0);
  const unsigned long long ownStart =
      qfLocalServiceManager::processStartTime(::getpid()).value_or(0);

  struct Case {
    const char* what;
    pid_t pid;
    unsigned long long startTime;
  };
  const Case kCases[] = {
      // A live process with the right start time, but another program.
      {"foreign program", foreign, foreignStart},
      // The right program (this test binary), but not the process that was started.
      {"recycled pid", ::getpid(), ownStart + 1},
      {"dead pid", deadPid(), 1},
  };
  for (const Case& test : kCases) {
    writeRecord(kService, "pid", test.pid, test.startTime);
    // A status file from that run claims it is running.
    writeRecord(kService, "status", test.pid, test.startTime, "4 ");
    EXPECT_EQ(manager.state(kService), svc_stopped) << test.what;
    EXPECT_TRUE(manager.stop(kService)) << test.what;
    EXPECT_EQ(manager.lastError(), 0u) << test.what;
  }
  EXPECT_TRUE(isAlive(foreign));

  // Damaged pid files name nobody.
  for (const char* text : {"", "garbage", "12", "-5 7", "1 7", "99999999999 7"}) {
    writeFile(entry(kService) / "pid", text);
    EXPECT_EQ(manager.state(kService), svc_stopped) << text;
    EXPECT_TRUE(manager.stop(kService)) << text;
  }

  // Removing and starting replace the stale record without touching the foreign process.
  writeRecord(kService, "pid", foreign, foreignStart);
  ASSERT_TRUE(manager.start(kService));
  EXPECT_NE(pidRecord(kService).pid, foreign);
  ASSERT_TRUE(manager.stop(kService));
  EXPECT_TRUE(eventually([&] { return manager.state(kService) == svc_stopped; }));
  writeRecord(kService, "pid", foreign, foreignStart);
  EXPECT_TRUE(manager.remove(kService));
  EXPECT_TRUE(isAlive(foreign));
}

TEST_F(qfLocalServiceManagerTest, DamagedEntriesAreInstalledButUnusable) {
  qfLocalServiceManager manager(itsRoot.string());
  const std::string good =
      readFile((manager.create(config(kService)), entry(kService)) / "service.conf");
  const std::string kDamaged[] = {
      "",                                                                    // empty
      good.substr(0, good.size() - 5),                                       // cut short
      "# Quillfen service entry\nName=Test Service\n",                       // no program
      "# Quillfen service entry\nName=Other Name\nProgramPath=/bin/true\n",  // another key
      "# Quillfen service entry\nName=Test Service\nProgramPath=bin/true\n", // relative
      "# Quillfen service entry\nName=Test Service\nProgramPath=/bin/\\q\n", // bad escape
      "# Quillfen service entry\nName=Test Service\ngarbage\nProgramPath=/bin/true\n",
      "Name=Test Service\nProgramPath=/bin/true\n", // not our file
  };
  for (const std::string& text : kDamaged) {
    writeFile(entry(kService) / "service.conf", text);
    EXPECT_TRUE(manager.isInstalled(kService)) << text;
    EXPECT_EQ(manager.state(kService), svc_unknown) << text;
    EXPECT_EQ(manager.lastError(), qfSvcErr_entryDamaged) << text;
    EXPECT_FALSE(manager.queryConfig(kService).has_value()) << text;
    EXPECT_FALSE(manager.start(kService)) << text;
    EXPECT_EQ(manager.lastError(), qfSvcErr_entryDamaged) << text;
    EXPECT_FALSE(manager.stop(kService)) << text;
  }
  EXPECT_FALSE(fs::exists(entry(kService) / "pid"));
  fs::remove(entry(kService) / "service.conf"); // a folder without configuration
  EXPECT_EQ(manager.state(kService), svc_unknown);
  EXPECT_EQ(manager.lastError(), qfSvcErr_entryDamaged);
  EXPECT_TRUE(manager.remove(kService));
  EXPECT_FALSE(manager.isInstalled(kService));
}

TEST_F(qfLocalServiceManagerTest, RacingProcessesCreateAndStartOnce) {
  qfLocalServiceManager manager(itsRoot.string());
  constexpr int kRacers = 4;
  const auto race = [&](const std::function<bool(qfLocalServiceManager&)>& inAction) {
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        qfLocalServiceManager own(itsRoot.string());
        ::_exit(inAction(own) ? 0 : 1);
      }
      racers.push_back(pid);
    }
    int successes = 0;
    for (pid_t pid : racers) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      successes += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return successes;
  };

  EXPECT_EQ(race([](qfLocalServiceManager& m) { return m.create(config(kService)); }), 1);
  EXPECT_EQ(race([](qfLocalServiceManager& m) { return m.start(kService); }), kRacers);
  EXPECT_TRUE(eventually([&] { return manager.state(kService) == svc_running; }));
  EXPECT_EQ(launchCount(), 1u);
  EXPECT_EQ(race([](qfLocalServiceManager& m) { return m.stop(kService); }), kRacers);
  EXPECT_TRUE(eventually([&] { return manager.state(kService) == svc_stopped; }));
}

TEST_F(qfLocalServiceManagerTest, ReporterOnlyForTheServiceItWasStartedFor) {
  qfLocalServiceManager manager(itsRoot.string());
  ASSERT_TRUE(manager.create(config(kService)));
  qfServiceLaunch launch;
  launch.kind = qfServiceLaunch::launch_local;
  launch.serviceName = kService;
  launch.serviceRoot = itsRoot.string();
  uint32_t error = 0;
  EXPECT_NE(launch.openReporter("test service", error), nullptr);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(launch.openReporter("Another Service", error), nullptr);
  EXPECT_EQ(error, qfSvcErr_noController);
  launch.serviceRoot = (itsRoot / "elsewhere").string();
  EXPECT_EQ(launch.openReporter(kService, error), nullptr);
  EXPECT_EQ(error, qfSvcErr_noController);
  EXPECT_EQ(qfServiceLaunch{}.openReporter(kService, error), nullptr);
  EXPECT_EQ(error, qfSvcErr_noController);

  // A reporter whose entry went away says so.
  qfLocalServiceReporter reporter(itsRoot.string(), kService);
  EXPECT_TRUE(reporter.report(svc_running));
  ASSERT_TRUE(manager.remove(kService));
  EXPECT_FALSE(reporter.report(svc_stopped));
  EXPECT_NE(reporter.errorText().find("does not exist"), std::string::npos);
}

} // namespace

// An update renames the running program to a backup and puts a new file in its place: the
// process still counts as the service (its program file is known by identity), so it is
// neither taken for stopped nor started a second time, and a stop reaches it.
TEST(qfLocalServiceManagerRenameTest, AServiceWhoseProgramWasRenamedIsStillTheService) {
  const fs::path root =
      fs::temp_directory_path() / ("qf-local-rename-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  const fs::path program = root / "bin" / "prog";
  fs::copy_file(qfOwnProgramPath(), program);
  qfLocalServiceManager manager((root / "services").string());
  qfServiceConfig config;
  config.name = kService;
  config.programPath = program.string();
  ASSERT_TRUE(manager.create(config));
  ASSERT_TRUE(manager.start(kService));
  ASSERT_TRUE(eventually([&] { return manager.state(kService) == svc_running; }));
  const std::string pid = readFile(root / "services" / qfServiceKey(kService) / "pid");

  fs::rename(program, program.string() + ".bak");
  fs::copy_file(qfOwnProgramPath(), program);
  EXPECT_EQ(manager.state(kService), svc_running);
  EXPECT_TRUE(manager.start(kService)); // already running: nothing launched
  EXPECT_EQ(readFile(root / "services" / qfServiceKey(kService) / "pid"), pid);
  EXPECT_TRUE(manager.stop(kService));
  EXPECT_TRUE(eventually([&] { return manager.state(kService) == svc_stopped; }));
  const auto record = qfLocalServiceManager::parseRecord(pid);
  ASSERT_TRUE(record);
  EXPECT_TRUE(eventually([&] { return !isAlive(record->pid); }));
  fs::remove_all(root);
}
