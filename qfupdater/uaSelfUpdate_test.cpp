/*
 * Tests qfSelfUpdateThread, which replaces the agent's program with a package, and
 * uaSelfUpdateLog, which writes the update's progress. The fixture puts a program file holding
 * "old" and a package holding "new" into a fresh folder, and its onStart callback makes a start of
 * "old" come up running and a start of anything else come up as itsNewComesUpAs, so every revert
 * ends with a running service. Hooks act as the old agent: a stop request ends its service only
 * while itsAgentStops is set. An update runs through handOver, join and lastResult, while the
 * watchdog's part is called directly through finishFromJournal.
 */
#include "qfupdater/uaSelfUpdate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "lattix/core/qfException.h"
#include "qfupdater/uaTestServiceManager.h"
#include "qfupdater/uaUpdateJournal.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;

// This name is the manager's key and the journal's service, and it shows up in the expected log
// text.
constexpr const char kService[] = "Quillfen Updater";

using qftest::readFile;

// The log without the date and time at the start of each line.
std::string logLines(const fs::path& inPath) {
  // Matches the "YYYY-MM-DD HH:MM:SS: " stamp at the start of the text or after a newline; "$1"
  // puts the newline back, so lines stay separate.
  static const std::regex kStamp("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: ");
  std::string text = std::regex_replace(readFile(inPath), kStamp, "$1");
  // The log ends its lines with \r\n, as the log test below shows; the expected texts use \n.
  text = std::regex_replace(text, std::regex("\r\n"), "\n");
  // Runs of four or more dots become three, so the number of progress dots written while waiting
  // does not matter, e.g. "stop......stopped" turns into "stop...stopped".
  return std::regex_replace(text, std::regex("\\.\\.\\.\\.+"), "..."); // progress dots
}

class SelfUpdateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so each SetUp, including those inside test loops, gets
    // a fresh root.
    char pattern[] = "/tmp/svcupdate-self-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    itsRoot = pattern;
    fs::create_directories(itsRoot / "bin");
    itsProgram = (itsRoot / "bin" / "qfupdater").string();
    itsPackage = (itsRoot / "package").string();
    std::ofstream(itsProgram) << "old";
    // The replacement test later checks that the new program keeps these 0755 permissions.
    fs::permissions(itsProgram, fs::perms(0755));
    std::ofstream(itsPackage) << "new";
    // Reset here because loops call TearDown and SetUp again on the same fixture; itsNewComesUpAs
    // and itsWatchdogHooks are not reset and keep what a test set.
    itsStopRequests = 0;
    itsAgentEnded = false;
    itsAgentStops = true;
    // The manager moves into the thread. The raw pointers stay valid while itsThread lives, which
    // is why TearDown resets the thread first.
    auto manager = std::make_unique<uaTestServiceManager>();
    itsManager = manager.get();
    itsService = &itsManager->add(kService, itsProgram);
    // The old agent is running; the program in place decides how a start ends.
    itsService->onStart = [this](const std::string& inProgram) {
      itsService->afterStart = readFile(inProgram) == "old" ? svc_running : itsNewComesUpAs;
    };
    qfSelfUpdateThread::Hooks hooks;
    // When itsAgentStops is false, the request is only counted and the service stays running, so
    // the update waits until selfStopLimit runs out.
    hooks.requestAgentStop = [this] {
      itsStopRequests++;
      if (itsAgentStops) {
        itsAgentEnded = true;
        itsManager->setState(kService, svc_stopped);
      }
    };
    hooks.agentServiceEnded = [this] { return itsAgentEnded.load(); };
    // itsWatchdogHooks is set before SetUp is called, so the thread built below gets empty hooks.
    if (itsWatchdogHooks)
      hooks = {}; // the watchdog's thread: no process of its own to stop or wait for
    // Small limits and tick keep the cases that time out short.
    uaUpdateTimes times;
    times.selfStopLimit = 300;
    times.selfRunLimit = 300;
    times.selfTick = 5;
    itsThread = std::make_unique<qfSelfUpdateThread>(std::move(manager), kService,
                                                     (itsRoot / "journal").string(), hooks, times,
                                                     (itsRoot / "qfUpdater.log").string());
  }
  void TearDown() override {
    // The thread goes first so that nothing touches the files while the root is being removed.
    itsThread.reset();
    fs::remove_all(itsRoot);
  }

  // Every completed update, whether done or reverted, leaves no journal behind and the thread
  // idle.
  int runToEnd() {
    itsThread->handOver(itsPackage, /*inRunningAsService=*/true);
    itsThread->join();
    EXPECT_FALSE(itsThread->isBusy());
    EXPECT_FALSE(fs::exists(itsRoot / "journal"));
    return itsThread->lastResult();
  }
  std::string log() const { return logLines(itsRoot / "qfUpdater.log"); }

  fs::path itsRoot;
  std::string itsProgram, itsPackage;
  uaTestServiceManager* itsManager = nullptr;
  uaTestServiceManager::Service* itsService = nullptr;
  std::atomic<bool> itsAgentStops{true}; // the old agent's service main ends when asked
  std::atomic<bool> itsAgentEnded{false};
  std::atomic<int> itsStopRequests{0};
  qfServiceState itsNewComesUpAs = svc_running;
  bool itsWatchdogHooks = false;
  std::unique_ptr<qfSelfUpdateThread> itsThread;
};

TEST_F(SelfUpdateTest, ReplacesTheProgramAndStartsTheNewAgent) {
  // With a log already there, begin adds an empty line before the new section, as the expected
  // "earlier run\n\n" shows.
  std::ofstream(itsRoot / "qfUpdater.log") << "earlier run\r\n";
  EXPECT_EQ(runToEnd(), qfSelfUpdateThread::result_done);
  EXPECT_EQ(readFile(itsProgram), "new");
  // The old program is kept as the program path plus ".bak".
  EXPECT_EQ(readFile(itsProgram + ".bak"), "old");
  EXPECT_EQ(fs::status(itsProgram).permissions(), fs::perms(0755));
  EXPECT_EQ(itsStopRequests, 1);
  EXPECT_EQ(itsService->starts, 1);
  EXPECT_EQ(itsManager->state(kService), svc_running);
  EXPECT_EQ(log(), "earlier run\n\nUpdating Quillfen Updater:\n\"" + itsProgram +
                       "\" will be replaced by \"" + itsPackage +
                       "\"\nReplacing file...success\nWaiting for service to stop...stopped\n"
                       "Starting Quillfen Updater service...service is running\nDone.\n");
}

TEST_F(SelfUpdateTest, AnUndeletableBackupLeadsToATimeStampedBackupName) {
  // A non-empty folder at the backup path cannot be removed, so the old program gets a name with a
  // number before ".bak" instead.
  fs::create_directories(itsProgram + ".bak/inside");
  EXPECT_EQ(runToEnd(), qfSelfUpdateThread::result_done);
  EXPECT_EQ(readFile(itsProgram), "new");
  const std::string text = log();
  EXPECT_NE(text.find("Replacing file...failed\nTrying rename procedure\nCould not remove "
                      "existing backup file " +
                      itsProgram + ".bak. Falling back to a unique backup file name "),
            std::string::npos)
      << text;
  // Dots in the program path are escaped so that they match only dots.
  const std::regex dated(std::regex_replace(itsProgram, std::regex("[.]"), "\\.") +
                         "\\.\\d+\\.bak");
  int found = 0;
  for (const auto& item : fs::directory_iterator(itsRoot / "bin"))
    if (std::regex_match(item.path().string(), dated)) {
      ++found;
      EXPECT_EQ(readFile(item.path()), "old");
    }
  EXPECT_EQ(found, 1);
  EXPECT_NE(text.find("...success\nMoving new file"), std::string::npos) << text;
}

// Each failure ends as result_notRestarted with the old program running. starts is 0 when the
// agent never stops, since nothing is started, and 2 otherwise: one start for the new program and
// one for the old program after the revert.
TEST_F(SelfUpdateTest, FailuresPutTheOldAgentBackAndStartIt) {
  struct Case {
    const char* what;
    bool agentStops;
    qfServiceState newComesUpAs;
    const char* logged;
    int starts;
  } cases[] = {
      {"agent does not stop", false, svc_running,
       "Waiting for service to stop...timed out: Service would not stop in a timely manner.\n", 0},
      {"new agent ends at once", true, svc_stopped, "Starting Quillfen Updater service...failed\n",
       2},
      {"new agent never runs", true, svc_startPending,
       "Starting Quillfen Updater service...failed\n", 2},
  };
  for (const Case& test : cases) {
    // A fresh root and thread per case; the case's values are set after SetUp, which would
    // otherwise reset itsAgentStops.
    TearDown();
    SetUp();
    itsAgentStops = test.agentStops;
    itsNewComesUpAs = test.newComesUpAs;
    EXPECT_EQ(runToEnd(), qfSelfUpdateThread::result_notRestarted) << test.what;
    EXPECT_EQ(readFile(itsProgram), "old") << test.what;
    EXPECT_EQ(itsService->starts, test.starts) << test.what;
    EXPECT_EQ(itsManager->state(kService), svc_running) << test.what;
    const std::string text = log();
    EXPECT_NE(text.find(test.logged), std::string::npos) << test.what << "\n" << text;
    EXPECT_NE(text.find("Reverting changes:\n\"" + itsProgram + ".bak\" will be restored as \"" +
                        itsProgram + "\"\n"),
              std::string::npos)
        << test.what << "\n"
        << text;
    EXPECT_NE(text.find("Changes have been reverted.\n"), std::string::npos) << test.what << "\n"
                                                                             << text;
  }
}

TEST_F(SelfUpdateTest, ASecondRequestAndAConsoleRunAreRefused) {
  // Returns the refusal message, or "accepted" when handOver throws nothing; both refusals carry
  // error value 4096.
  const auto refusal = [&](bool inAsService) -> std::string {
    try {
      itsThread->handOver(itsPackage, inAsService);
    } catch (const qfException& e) {
      EXPECT_EQ(e.errorValue(), 4096);
      return e.what();
    }
    return "accepted";
  };
  EXPECT_EQ(refusal(false), "The updater is not running as a service and will not attempt to "
                            "update the installed updater service.");
  EXPECT_FALSE(itsThread->isBusy());

  // With the agent not stopping, the first update stays busy, so the second request finds it in
  // progress.
  itsAgentStops = false; // the first update waits for the agent to stop
  EXPECT_EQ(refusal(true), "accepted");
  EXPECT_EQ(refusal(true), "An update of the service \"Quillfen Updater\" is already in progress.");
  // Ends the agent the way the stop hook would, so the waiting update goes on and finishes.
  itsAgentEnded = true;
  itsManager->setState(kService, svc_stopped);
  itsThread->join();
  EXPECT_EQ(itsThread->lastResult(), qfSelfUpdateThread::result_done);
  EXPECT_EQ(readFile(itsProgram), "new");
}

TEST(SelfUpdateLogTest, LinesStartWithTheDateAndOpenLinesContinue) {
  const fs::path path = fs::temp_directory_path() / ("qfUpdater-log-" + std::to_string(::getpid()));
  // Removed first, so that begin finds no file and writes no empty line.
  fs::remove(path);
  uaSelfUpdateLog log(path.string());
  log.begin(); // no file yet: no empty line
  // A write with false leaves the line open: the next write continues it without a new stamp.
  log.write("Waiting...", false);
  log.write(".", false);
  log.write("stopped");
  // An empty line ended here gets no stamp, giving the bare "\r\n" in the expected text.
  log.write("", true);
  log.write("next");
  const std::string text = readFile(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: "
                                                "Waiting\\.\\.\\.\\.stopped\r\n\r\n"
                                                "\\d{4}-[^\r]*: next\r\n")))
      << text;
  // A second log on the existing file adds only an empty line when it begins.
  uaSelfUpdateLog again(path.string());
  again.begin();
  EXPECT_EQ(readFile(path), text + "\r\n");
  fs::remove(path);
}

} // namespace

// The hand-over form: this process swaps the files and leaves the rest to the watchdog.
TEST_F(SelfUpdateTest, TheHandOverFormSwapsTheFilesAndLeavesTheRestToTheWatchdog) {
  // Cases: a swap that succeeds and one that fails for want of a package are both handed over,
  // with the journal left at "restart" or "revert"; a refused watchdog changes nothing, requests
  // no stop and leaves no journal.
  struct Case {
    const char* what;
    bool watchdogStarts;
    bool packageMissing;
    int result;
    const char* program;
    int stopRequests;
    bool journalLeft;
  } cases[] = {
      {"swapped", true, false, qfSelfUpdateThread::result_handedOver, "new", 1, true},
      {"not swapped", true, true, qfSelfUpdateThread::result_handedOver, "old", 1, true},
      {"no watchdog", false, false, qfSelfUpdateThread::result_unchanged, "old", 0, false},
  };
  for (const Case& test : cases) {
    TearDown();
    SetUp();
    std::vector<std::string> watchdogs;
    qfSelfUpdateThread::Hooks hooks;
    hooks.requestAgentStop = [this] { itsStopRequests++; };
    // The update finishes even though the service never ends, so this form does not wait for the
    // stop.
    hooks.agentServiceEnded = [] { return false; }; // this process never ends during the test
    hooks.startWatchdog = [&](const std::string& inJournal, const std::string& inLog,
                              std::string& outError) {
      watchdogs.push_back(inJournal + " " + inLog);
      outError = "refused";
      return test.watchdogStarts;
    };
    hooks.handOverAfterSwap = [] { return true; };
    auto manager = std::make_unique<uaTestServiceManager>();
    manager->add(kService, itsProgram);
    uaTestServiceManager* theManager = manager.get();
    // A manager of its own, built outside SetUp, with default times; theManager lets the test
    // count starts on it.
    itsThread = std::make_unique<qfSelfUpdateThread>(
        std::move(manager), kService, (itsRoot / "journal").string(), hooks, uaUpdateTimes{},
        (itsRoot / "qfUpdater.log").string());
    if (test.packageMissing)
      fs::remove(itsPackage);
    itsThread->handOver(itsPackage, true);
    itsThread->join();
    EXPECT_EQ(itsThread->lastResult(), test.result) << test.what;
    EXPECT_EQ(readFile(itsProgram), test.program) << test.what;
    EXPECT_EQ(itsStopRequests, test.stopRequests) << test.what;
    // In every case this process starts nothing: starting the service is left to the watchdog.
    EXPECT_EQ(theManager->service(kService).starts, 0) << test.what;
    ASSERT_EQ(watchdogs.size(), 1u) << test.what;
    EXPECT_EQ(watchdogs[0],
              (itsRoot / "journal").string() + " " + (itsRoot / "qfUpdater.log").string());
    // The journal is read after join, so it is there only when it was handed over.
    const std::optional<uaUpdateJournalEntry> entry =
        uaUpdateJournal((itsRoot / "journal").string()).read();
    EXPECT_EQ(entry.has_value(), test.journalLeft) << test.what;
    if (entry) {
      EXPECT_TRUE(entry->handedOver) << test.what;
      EXPECT_EQ(entry->step, test.packageMissing ? "revert" : "restart") << test.what;
    }
    if (!test.watchdogStarts) {
      EXPECT_NE(log().find("Unable to start the update watchdog (refused): nothing was changed."),
                std::string::npos)
          << log();
    }
  }
}

// The watchdog's part, from every state a journal can be left in.
TEST_F(SelfUpdateTest, TheWatchdogFinishesFromTheJournal) {
  // oldOnly: only the old program; linked: the backup is a hard link to the program; swapped: the
  // old program renamed to the backup and the package copied in its place; programMissing: renamed
  // away with nothing in its place.
  enum Files { oldOnly, linked, swapped, programMissing };
  struct Case {
    const char* what;
    const char* step;
    bool handedOver;
    Files files;
    qfServiceState newComesUpAs;
    const char* runs; // the program in place at the end
    int result;
    bool alreadyRunning = false; // someone started the service after the swap
  } cases[] = {
      {"handed over, new runs", "restart", true, swapped, svc_running, "new",
       qfSelfUpdateThread::result_done},
      {"handed over, new ends", "restart", true, swapped, svc_stopped, "old",
       qfSelfUpdateThread::result_notRestarted},
      {"handed over after a failed swap", "revert", true, linked, svc_running, "old",
       qfSelfUpdateThread::result_notReplaced},
      {"killed before the backup", "replace", false, oldOnly, svc_running, "old",
       qfSelfUpdateThread::result_notReplaced},
      {"killed after the backup", "replace", false, linked, svc_running, "old",
       qfSelfUpdateThread::result_notReplaced},
      {"killed after the rename", "replace", false, swapped, svc_running, "new",
       qfSelfUpdateThread::result_done},
      {"killed after the rename, new cannot start", "replace", false, swapped, svc_startPending,
       "old", qfSelfUpdateThread::result_notRestarted},
      {"killed with the program away", "replace", false, programMissing, svc_running, "old",
       qfSelfUpdateThread::result_notReplaced},
      {"killed before the start", "restart", false, swapped, svc_stopped, "old",
       qfSelfUpdateThread::result_notRestarted},
      {"killed during the revert", "revert", false, swapped, svc_running, "old",
       qfSelfUpdateThread::result_notRestarted},
      {"killed once the new agent had been started", "restart", false, swapped, svc_running, "new",
       qfSelfUpdateThread::result_done, true},
  };
  // Set once, before the loop; every SetUp in the loop reads it, so each case's thread has empty
  // hooks.
  itsWatchdogHooks = true;
  for (const Case& test : cases) {
    TearDown();
    SetUp();
    const std::string backup = itsProgram + ".bak";
    if (test.files == linked) {
      fs::create_hard_link(itsProgram, backup);
    } else if (test.files == swapped) {
      fs::rename(itsProgram, backup);
      fs::copy_file(itsPackage, itsProgram);
    } else if (test.files == programMissing) {
      fs::rename(itsProgram, backup);
    }
    // Every case leaves a half-written staging file, which finishFromJournal must remove.
    std::ofstream(itsProgram + ".qfnew") << "half";
    itsNewComesUpAs = test.newComesUpAs;
    // The old process is gone.
    itsManager->setState(kService, test.alreadyRunning ? svc_running : svc_stopped);

    uaUpdateJournalEntry entry;
    entry.kind = uaUpdateJournalEntry::kind_self;
    entry.service = kService;
    entry.program = itsProgram;
    entry.backup = backup;
    entry.package = itsPackage;
    entry.staging = itsProgram + ".qfnew";
    entry.step = test.step;
    entry.handedOver = test.handedOver;
    entry.ownerPid = 999999999;
    // Worked case "killed after the rename, new cannot start": the new program comes up as
    // svc_startPending, so it is stopped (one stop), the backup is restored as "old", and the old
    // program is started and runs, giving result_notRestarted.
    EXPECT_EQ(itsThread->finishFromJournal(entry), test.result) << test.what;
    EXPECT_EQ(readFile(itsProgram), test.runs) << test.what;
    // Whichever program ends up in place, the service ends up running.
    EXPECT_EQ(itsManager->state(kService), svc_running) << test.what;
    // Only a new agent that never came up is stopped.
    EXPECT_EQ(itsService->stops, test.newComesUpAs == svc_startPending ? 1 : 0) << test.what;
    EXPECT_FALSE(fs::exists(itsRoot / "journal")) << test.what;
    EXPECT_FALSE(fs::exists(itsProgram + ".qfnew")) << test.what;
    const std::string text = log();
    // Only journals that were not handed over are logged as repaired interruptions.
    EXPECT_EQ(text.find("Repaired an interrupted self-update of service \"Quillfen Updater\"") !=
                  std::string::npos,
              !test.handedOver)
        << test.what << "\n"
        << text;
    // A finished update logs "Done."; every other result logs the revert.
    EXPECT_NE(text.find(test.result == qfSelfUpdateThread::result_done
                            ? "Done.\n"
                            : "Changes have been reverted.\n"),
              std::string::npos)
        << test.what << "\n"
        << text;
  }
}
