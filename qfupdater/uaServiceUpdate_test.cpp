/*
 * Tests uaServiceUpdate against uaTestServiceManager and real files in a temporary folder. Each
 * fixture case rebuilds the folder through arrange(): the program "old program" at bin/svc, the
 * package "new program", a fresh manager and a fresh journal. It then runs locateProgram followed
 * by replaceProgram and checks the program file, the backup, the staging file, the journal and the
 * manager's start and stop counts. quickTimes keeps every wait to a few milliseconds. The
 * backup-name and timing tests call the static chooseBackupPath and uaUpdateTimes::fromEnvironment
 * directly and change TZ and the divisor variable for the whole process.
 */
#include "qfupdater/uaServiceUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lattix/core/qfException.h"
#include "qfupdater/uaTestServiceManager.h"
#include "qfupdater/uaUpdateJournal.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;

using qftest::readFile;

void writeFile(const fs::path& inPath, const std::string& inText, fs::perms inMode) {
  std::ofstream(inPath, std::ios::binary | std::ios::trunc) << inText;
  // The mode is set after writing, so the ofstream's default creation mode does not matter; the
  // two files get different modes so that the tests can tell which mode the replaced program kept.
  fs::permissions(inPath, inMode);
}

uaUpdateTimes quickTimes() {
  uaUpdateTimes times;
  times.stopPause = 1;
  times.stopPoll = 1;
  times.progressInterval = 5;
  // stopLimit and centralStopLimit differ tenfold so that
  // AServiceThatNeverStopsIsStartedAfterItsLimit can tell which limit an update waited for.
  times.stopLimit = 40;
  times.centralStopLimit = 400;
  times.runPoll = 1;
  return times;
}

class ServiceUpdateTest : public ::testing::Test {
protected:
  void SetUp() override { arrange(); }
  void TearDown() override { fs::remove_all(itsRoot); }

  // A fresh folder with the service's program and the package, and a fresh manager.
  void arrange() {
    // arrange runs once from SetUp and again at the top of each table case, so the folder of the
    // previous case is removed first; itsRoot is empty only on the first call.
    if (!itsRoot.empty())
      fs::remove_all(itsRoot);
    char pattern[] = "/tmp/svcupdate-unit-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, which is why pattern is a writable array
    // and is read back on the next line.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    itsRoot = pattern;
    fs::create_directories(itsRoot / "bin");
    itsProgram = (itsRoot / "bin" / "svc").string();
    itsPackage = (itsRoot / "package").string();
    writeFile(itsProgram, "old program", fs::perms(0751));
    writeFile(itsPackage, "new program", fs::perms(0600));
    itsManager = std::make_unique<uaTestServiceManager>();
    // The configured path carries quotes, so the tests also cover locateProgram removing one pair
    // of them.
    itsManager->add("svc", "\"" + itsProgram + "\"");
    itsJournal = std::make_unique<uaUpdateJournal>((itsRoot / "journal").string());
  }

  // Runs the whole update; the error value of a failure, else 0.
  int32_t update(const std::string& inService = "svc", uaUpdateTimes inTimes = quickTimes()) {
    // With no stop event, no wait ends early; every wait runs to its condition or its limit.
    uaServiceUpdate updater(*itsManager, *itsJournal, nullptr, inTimes);
    itsErrorText.clear();
    try {
      // locateProgram is called inside the try, so an unknown service also comes back as its error
      // value rather than escaping the test.
      updater.replaceProgram(inService, updater.locateProgram(inService), itsPackage);
    } catch (const qfException& e) {
      itsErrorText = e.what();
      return e.errorValue();
    }
    return 0;
  }

  fs::path itsRoot;
  std::string itsProgram;
  std::string itsPackage;
  std::string itsErrorText;
  std::unique_ptr<uaTestServiceManager> itsManager;
  std::unique_ptr<uaUpdateJournal> itsJournal;
};

TEST_F(ServiceUpdateTest, ReplacesTheProgramKeepsABackupAndStartsTheService) {
  struct Case {
    const char* what;
    qfServiceState before;
    int stopsSent;
  } cases[] = {
      {"running service", svc_running, 1},
      {"stopped service is not sent a stop", svc_stopped, 0},
  };
  for (const Case& test : cases) {
    arrange();
    itsManager->setState("svc", test.before);
    std::string programAtStart;
    // The program is read at the moment of the start, which proves that the new file was in place
    // before the service was started rather than only afterwards.
    itsManager->service("svc").onStart = [&](const std::string&) {
      programAtStart = readFile(itsProgram);
    };
    EXPECT_EQ(update(), 0) << test.what << ": " << itsErrorText;
    EXPECT_EQ(itsManager->service("svc").stops, test.stopsSent) << test.what;
    EXPECT_EQ(itsManager->service("svc").starts, 1) << test.what;
    EXPECT_EQ(programAtStart, "new program") << test.what;
    EXPECT_EQ(itsManager->state("svc"), svc_running) << test.what;
    // No earlier backup exists in the fresh folder, so chooseBackupPath gives the plain ".bak"
    // name.
    EXPECT_EQ(readFile(itsProgram + ".bak"), "old program") << test.what;
    // The program keeps its own permissions, not the package's.
    EXPECT_EQ(fs::status(itsProgram).permissions(), fs::perms(0751)) << test.what;
    EXPECT_FALSE(fs::exists(itsRoot / "journal")) << test.what;
    EXPECT_FALSE(fs::exists(itsProgram + ".qfnew")) << test.what;
  }
}

TEST_F(ServiceUpdateTest, ACopyFailurePutsTheOldProgramBackAndStartsIt) {
  fs::remove(itsPackage);
  // A folder at the package path makes the copy fail. The update still returns 0 because a copy
  // failure is only logged; the backup is renamed back, so no ".bak" remains and the single start
  // is of the old program.
  fs::create_directory(itsPackage); // reading it fails
  EXPECT_EQ(update(), 0) << itsErrorText;
  EXPECT_EQ(readFile(itsProgram), "old program");
  EXPECT_FALSE(fs::exists(itsProgram + ".bak"));
  EXPECT_FALSE(fs::exists(itsProgram + ".qfnew"));
  EXPECT_EQ(itsManager->service("svc").starts, 1);
  EXPECT_EQ(itsManager->state("svc"), svc_running);
}

// The old program comes up running, the new one in inState.
std::function<void(uaTestServiceManager::Service&)> newProgramComesUpAs(qfServiceState inState) {
  return [inState](uaTestServiceManager::Service& ioService) {
    uaTestServiceManager::Service* service = &ioService;
    // The callback keys on the file's content: the first start sees the new program and leaves the
    // service in inState, and the revert's start sees the old one and brings it up running.
    ioService.onStart = [service, inState](const std::string& inProgram) {
      service->afterStart = readFile(qfUnquote(inProgram)) == "old program" ? svc_running : inState;
    };
  };
}

TEST_F(ServiceUpdateTest, FailuresReportTheServiceAndLeaveTheOldProgramRunning) {
  struct Case {
    const char* what;
    std::function<void(uaTestServiceManager::Service&)> arrange;
    std::string service;
    std::string text;
    // The expected number of start calls: 2 means the start of the new program and the start of
    // the restored old one, and 0 means the update failed before starting anything.
    int starts;
  } cases[] = {
      {"unknown service", [](auto&) {}, "nope", "Unable to locate service \"nope\".", 0},
      {"stop refused", [](auto& s) { s.refuseStop = true; }, "svc",
       "Unable to stop service \"svc\".", 0},
      {"start refused", [](auto& s) { s.refuseStart = true; }, "svc",
       "Unable to start service \"svc\".", 2},
      {"new program ends at once", newProgramComesUpAs(svc_stopped), "svc",
       "Unable to start service \"svc\".", 2},
      {"new program never reports running", newProgramComesUpAs(svc_startPending), "svc",
       "Unable to start service \"svc\".", 2},
  };
  for (const Case& test : cases) {
    arrange();
    test.arrange(itsManager->service("svc"));
    EXPECT_EQ(update(test.service), 288) << test.what;
    EXPECT_EQ(itsErrorText, test.text) << test.what;
    EXPECT_EQ(readFile(itsProgram), "old program") << test.what;
    EXPECT_EQ(itsManager->service("svc").starts, test.starts) << test.what;
    // With refuseStart the revert's start is refused too, so the service cannot be expected to
    // run; only the other two-start cases are checked for it.
    if (test.starts == 2 && !itsManager->service("svc").refuseStart) {
      EXPECT_EQ(itsManager->state("svc"), svc_running) << test.what;
    }
  }
}

TEST_F(ServiceUpdateTest, AServiceThatNeverStopsIsStartedAfterItsLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
  } cases[] = {{"svc", std::chrono::milliseconds(40)},
               {"Quillfen central", std::chrono::milliseconds(400)}};
  for (const Case& test : cases) {
    arrange();
    auto& service = itsManager->add(test.name, itsProgram);
    // The stop leaves the service at stopPending forever, so the update must give up waiting at
    // its limit. onStart sets running itself because the manager's start changes only a stopped
    // service.
    service.afterStop = svc_stopPending; // the stop never completes
    service.onStart = [&](const std::string&) { service.state = svc_running; };
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(update(test.name), 0) << test.name << ": " << itsErrorText;
    // "Quillfen central" differs from kCentralServiceName only in case, yet this case expects the
    // 400 ms central limit, so the name comparison ignores case.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, test.limit) << test.name;
    EXPECT_EQ(service.starts, 1) << test.name;
    EXPECT_EQ(readFile(itsProgram), "new program") << test.name;
  }
}

TEST(ServiceUpdateBackupTest, OlderBackupsAreDeletedAndAnUndeletableOneGivesADatedName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t now = 1765000000; // 20428 days and 20800 s
  struct Case {
    const char* what;
    std::vector<std::string> backups;       // made as files
    std::vector<std::string> lockedBackups; // made as non-empty folders: cannot be deleted
    std::string expected;
  } cases[] = {
      {"none", {}, {}, "svc.bak"},
      {"two deletable", {"svc.bak", "svc.2042848400123.bak"}, {}, "svc.bak"},
      {"one locked", {"svc.bak"}, {"svc.77.bak"}, "svc.2042820800250.bak"},
  };
  for (const Case& test : cases) {
    char pattern[] = "/tmp/svcupdate-bak-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    for (const std::string& name : test.backups)
      std::ofstream(folder / name) << "x";
    for (const std::string& name : test.lockedBackups)
      fs::create_directories(folder / name / "inside");
    // Files of other programs that look alike are never touched.
    for (const char* other : {"svc2.bak", "svc.bak.txt", "svc.x1.bak", "svc"})
      std::ofstream(folder / other) << "keep";
    // The millisecond only shows in a dated name, which only the locked case produces.
    const uint32_t millisecond = test.lockedBackups.empty() ? 0 : 250;
    EXPECT_EQ(uaServiceUpdate::chooseBackupPath((folder / "svc").string(), now, millisecond),
              (folder / test.expected).string())
        << test.what;
    for (const std::string& name : test.backups)
      EXPECT_FALSE(fs::exists(folder / name)) << test.what << " " << name;
    for (const char* other : {"svc2.bak", "svc.bak.txt", "svc.x1.bak", "svc"})
      EXPECT_EQ(readFile(folder / other), "keep") << test.what << " " << other;
    fs::remove_all(folder);
  }
}

TEST(ServiceUpdateTimesTest, OnlyTheTestDivisorShortensTheWaits) {
  ::unsetenv("QF_UPDATER_TEST_TIME_DIVISOR");
  const uaUpdateTimes shipped = uaUpdateTimes::fromEnvironment();
  EXPECT_EQ(shipped.stopPause, 5000u);
  EXPECT_EQ(shipped.stopPoll, 5000u);
  EXPECT_EQ(shipped.stopLimit, 180000u);
  EXPECT_EQ(shipped.centralStopLimit, 900000u);
  EXPECT_EQ(shipped.selfStopLimit, 20000u);
  EXPECT_EQ(shipped.selfRunLimit, 125000u);
  ::setenv("QF_UPDATER_TEST_TIME_DIVISOR", "100", 1);
  const uaUpdateTimes shortened = uaUpdateTimes::fromEnvironment();
  // With a divisor of 100, 180000 / 100 = 1800 and 125000 / 100 = 1250.
  EXPECT_EQ(shortened.stopLimit, 1800u);
  EXPECT_EQ(shortened.selfRunLimit, 1250u);
  // Zero, one, text, a number followed by text, and empty all leave the shipped values.
  for (const char* bad : {"0", "1", "x", "10x", ""}) {
    ::setenv("QF_UPDATER_TEST_TIME_DIVISOR", bad, 1);
    EXPECT_EQ(uaUpdateTimes::fromEnvironment().stopLimit, 180000u) << bad;
  }
  ::unsetenv("QF_UPDATER_TEST_TIME_DIVISOR");
}

} // namespace
