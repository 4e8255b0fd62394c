// Service updates against real services: the test service program installed with the local
// service manager below a temporary folder, updated to a new version, and the failures that
// must leave the old program running (a read-only program folder, a new program that ends at
// once, one that never reports running).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lattix/core/qfException.h"
#include "lattix/platform/qfLocalServiceManager.h"
#include "qfupdater/uaSelfUpdate.h"
#include "qfupdater/uaServiceUpdate.h"
#include "qfupdater/uaUpdateJournal.h"
#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char kService[] = "Test Service";

// What the program prints for "-v", without the line end.
std::string versionOf(const std::string& inProgram) {
  qfChildProcess child(inProgram, {"-v"});
  child.wait();
  return qftest::withoutLineEnd(child.output());
}

uaUpdateTimes testTimes() {
  uaUpdateTimes times;
  times.stopPause = 50;
  times.stopPoll = 50;
  times.progressInterval = 500;
  times.stopLimit = 4000;
  times.centralStopLimit = 4000;
  times.runPoll = 50;
  return times;
}

class ServiceUpdateProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/svcupdate-it-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    itsRoot = pattern;
    fs::create_directories(itsRoot / "bin");
    fs::create_directories(itsRoot / "packages");
    itsProgram = (itsRoot / "bin" / "testservice").string();
    itsTrace = (itsRoot / "trace").string();
    ::setenv("QF_TEST_SERVICE_TRACE", itsTrace.c_str(), 1);
    fs::copy_file(QF_SERVICE_V1, itsProgram);
    itsManager = std::make_unique<qfLocalServiceManager>((itsRoot / "services").string());
    qfServiceConfig config;
    config.name = kService;
    config.programPath = itsProgram;
    ASSERT_TRUE(itsManager->create(config)) << itsManager->lastErrorText();
    ASSERT_TRUE(itsManager->start(kService)) << itsManager->lastErrorText();
    ASSERT_TRUE(waitForState(svc_running));
    itsJournal = std::make_unique<uaUpdateJournal>((itsRoot / "journal").string());
  }
  void TearDown() override {
    itsManager->stop(kService);
    waitForState(svc_stopped);
    ::unsetenv("QF_TEST_SERVICE_TRACE");
    fs::permissions(itsRoot / "bin", fs::perms(0755));
    fs::remove_all(itsRoot);
  }

  bool waitForState(qfServiceState inState) {
    for (int i = 0; i < 200; ++i) {
      if (itsManager->state(kService) == inState)
        return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // A package of the given program, readable by its owner only (as uploads are kept).
  std::string package(const char* inProgram) {
    const fs::path path = itsRoot / "packages" / fs::path(inProgram).filename();
    fs::copy_file(inProgram, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0600));
    return path.string();
  }

  // Runs the update; 0 or the error value, with the text in itsErrorText.
  int32_t update(const std::string& inPackage) {
    uaServiceUpdate updater(*itsManager, *itsJournal, nullptr, testTimes());
    try {
      updater.replaceProgram(kService, updater.locateProgram(kService), inPackage);
    } catch (const qfException& e) {
      itsErrorText = e.what();
      return e.errorValue();
    }
    return 0;
  }

  // The versions that were started, in order.
  std::vector<std::string> startedVersions() {
    std::vector<std::string> versions;
    std::istringstream lines(qftest::readFile(itsTrace));
    std::string version, pid;
    while (lines >> version >> pid)
      versions.push_back(version);
    return versions;
  }

  fs::path itsRoot;
  std::string itsProgram;
  std::string itsTrace;
  std::string itsErrorText;
  std::unique_ptr<qfLocalServiceManager> itsManager;
  std::unique_ptr<uaUpdateJournal> itsJournal;
};

TEST_F(ServiceUpdateProcessTest, TheServiceRunsTheNewVersionAfterTheUpdate) {
  EXPECT_EQ(update(package(QF_SERVICE_V2)), 0) << itsErrorText;
  EXPECT_EQ(itsManager->state(kService), svc_running);
  EXPECT_EQ(versionOf(itsProgram), "2.0.0:200");
  EXPECT_EQ(versionOf(itsProgram + ".bak"), "1.0.0:100");
  EXPECT_EQ(startedVersions(), (std::vector<std::string>{"1.0.0:100", "2.0.0:200"}));
  EXPECT_FALSE(fs::exists(itsRoot / "journal"));

  // A second update keeps one backup, of the program it replaced.
  EXPECT_EQ(update(package(QF_SERVICE_V1)), 0) << itsErrorText;
  EXPECT_EQ(versionOf(itsProgram), "1.0.0:100");
  EXPECT_EQ(versionOf(itsProgram + ".bak"), "2.0.0:200");
  EXPECT_EQ(itsManager->state(kService), svc_running);
}

TEST_F(ServiceUpdateProcessTest, NewProgramsThatDoNotRunAreRevertedToTheOldOne) {
  for (const char* broken : {QF_SERVICE_EXITS, QF_SERVICE_SILENT}) {
    fs::remove(itsTrace);
    EXPECT_EQ(update(package(broken)), 288) << broken;
    EXPECT_EQ(itsErrorText, "Unable to start service \"Test Service\".") << broken;
    EXPECT_TRUE(waitForState(svc_running)) << broken;
    EXPECT_EQ(versionOf(itsProgram), "1.0.0:100") << broken;
    // The broken program ran once, then the old one again.
    const std::vector<std::string> started = startedVersions();
    ASSERT_EQ(started.size(), 2u) << broken;
    EXPECT_EQ(started[0], versionOf(broken)) << broken;
    EXPECT_EQ(started[1], "1.0.0:100") << broken;
  }
}

TEST_F(ServiceUpdateProcessTest, APackageThatIsNoProgramIsRevertedToTheOldOne) {
  const fs::path text = itsRoot / "packages" / "notes.txt";
  std::ofstream(text) << "this is not a program\n";
  EXPECT_EQ(update(text.string()), 288);
  EXPECT_EQ(itsErrorText, "Unable to start service \"Test Service\".");
  EXPECT_TRUE(waitForState(svc_running));
  EXPECT_EQ(versionOf(itsProgram), "1.0.0:100");
  EXPECT_EQ(startedVersions(), (std::vector<std::string>{"1.0.0:100", "1.0.0:100"}));
}

TEST_F(ServiceUpdateProcessTest, AnUnknownServiceIsReportedAndNothingChanges) {
  uaServiceUpdate updater(*itsManager, *itsJournal, nullptr, testTimes());
  try {
    updater.locateProgram("No Such Service");
    ADD_FAILURE() << "located";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 288);
    EXPECT_STREQ(e.what(), "Unable to locate service \"No Such Service\".");
  }
  EXPECT_EQ(itsManager->state(kService), svc_running);
  EXPECT_EQ(startedVersions().size(), 1u);
}

// The program folder on a read-only file system: the old program cannot even be moved aside,
// and the service is started again with it. The update runs in a child process with a mount
// namespace of its own, where the folder is bound read-only (as root); other users make the
// folder unwritable instead.
TEST_F(ServiceUpdateProcessTest, AReadOnlyProgramFolderLeavesTheOldProgramRunning) {
  const std::string newProgram = package(QF_SERVICE_V2);
  const std::string folder = (itsRoot / "bin").string();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        ::_exit(90);
    } else if (::chmod(folder.c_str(), 0555) != 0) {
      ::_exit(91);
    }
    if (::access((folder + "/probe").c_str(), F_OK) == 0 ||
        std::ofstream(folder + "/probe").is_open())
      ::_exit(92); // the folder is still writable
    ::_exit(update(newProgram) == 0 ? 0 : 93);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0)
      << "90-92: no read-only folder could be made, 93: update failed";
  EXPECT_TRUE(waitForState(svc_running));
  EXPECT_EQ(versionOf(itsProgram), "1.0.0:100");
  EXPECT_FALSE(fs::exists(itsProgram + ".bak"));
  EXPECT_EQ(startedVersions(), (std::vector<std::string>{"1.0.0:100", "1.0.0:100"}));
}

// The installation entry point: the agent's own service (any letter case) goes to the
// self-update thread, which a console run refuses; other services are updated in place.
TEST_F(ServiceUpdateProcessTest, ServicePackagesForTheAgentItselfGoToTheSelfUpdate) {
  ::setenv("QF_SERVICE_MANAGER", "local", 1);
  ::setenv("QF_SERVICE_ROOT", (itsRoot / "services").c_str(), 1);
  const std::string journal = (itsRoot / "journal").string();
  qfSelfUpdateThread selfUpdate(qfServiceManager::make(), kService, journal, {});
  try {
    uaInstallServicePackage("TEST SERVICE", package(QF_SERVICE_V2), kService,
                            /*inRunningAsService=*/false, selfUpdate, journal, nullptr);
    ADD_FAILURE() << "a console run took a self-update";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 4096);
  }
  EXPECT_FALSE(selfUpdate.isBusy());
  EXPECT_EQ(versionOf(itsProgram), "1.0.0:100");

  ::setenv("QF_UPDATER_TEST_TIME_DIVISOR", "50", 1);
  EXPECT_FALSE(uaInstallServicePackage(kService, package(QF_SERVICE_V2), "Quillfen Updater", false,
                                       selfUpdate, journal, nullptr));
  ::unsetenv("QF_UPDATER_TEST_TIME_DIVISOR");
  EXPECT_EQ(versionOf(itsProgram), "2.0.0:200");
  EXPECT_EQ(itsManager->state(kService), svc_running);
  ::unsetenv("QF_SERVICE_MANAGER");
  ::unsetenv("QF_SERVICE_ROOT");
}

} // namespace
