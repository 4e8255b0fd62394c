// How the self-update watchdog is started: the systemd-run command that puts it into a
// transient unit of its own (checked through the command runner, since systemd may not run
// where the tests do), a refused start, and the lock through which the journal reads as
// watched. The watchdog at work, with real processes, is in tests/svcupdate.
#include "qfupdater/uaSelfUpdateWatchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "qfupdater/uaUpdateJournal.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// The time divisor seam is cleared first: when it is set, systemdRunCommand adds a --setenv word,
// and the expected command would then depend on the environment the tests run in.
TEST(SelfUpdateWatchdogTest, SystemdRunPutsTheWatchdogIntoATransientUnitOfItsOwn) {
  ::unsetenv("QF_UPDATER_TEST_TIME_DIVISOR");
  // arguments begins with kOption and gives the kind as text and the owner pid in decimal, so the
  // journal sits fifth from the end, which the start test below relies on.
  const Argv words =
      uaSelfUpdateWatchdog::arguments("/var/lib/q/qfUpdateJournal", qfServiceManager::kind_systemd,
                                      "/usr/sbin/qfUpdater.log", "Quillfen Updater", 4321);
  EXPECT_EQ(words, (Argv{"--self-update-watchdog", "/var/lib/q/qfUpdateJournal", "systemd",
                         "/usr/sbin/qfUpdater.log", "Quillfen Updater", "4321"}));
  // Here the unit name is the service name in lower case with a dash for the space, followed by
  // the pid, e.g. "Quillfen Updater" and 4321 give quillfen-updater-update-watchdog-4321. With no
  // program given, the program is /proc/4321/exe, at index 7 right after "--".
  EXPECT_EQ(uaSelfUpdateWatchdog::systemdRunCommand("Quillfen Updater", 4321, words),
            (Argv{"systemd-run", "--unit=quillfen-updater-update-watchdog-4321",
                  "--description=Quillfen Updater update watchdog", "--collect", "--quiet",
                  "--service-type=exec", "--", "/proc/4321/exe", "--self-update-watchdog",
                  "/var/lib/q/qfUpdateJournal", "systemd", "/usr/sbin/qfUpdater.log",
                  "Quillfen Updater", "4321"}));
  // The watchdog of a new program on trial is the old program, named by its path.
  EXPECT_EQ(uaSelfUpdateWatchdog::systemdRunCommand("Quillfen Updater", 4321, words,
                                                    "/usr/sbin/qfupdater.bak")[7],
            "/usr/sbin/qfupdater.bak");

  // The time seam reaches the watchdog, whose unit does not inherit our environment.
  ::setenv("QF_UPDATER_TEST_TIME_DIVISOR", "25", 1);
  // With the seam set, one --setenv word comes before "--", moving "--" from index 6 to 7 and the
  // program to 8.
  const Argv seamed = uaSelfUpdateWatchdog::systemdRunCommand("Quillfen Updater", 7, words);
  ::unsetenv("QF_UPDATER_TEST_TIME_DIVISOR");
  EXPECT_EQ(seamed[6], "--setenv=QF_UPDATER_TEST_TIME_DIVISOR=25");
  EXPECT_EQ(seamed[7], "--");
}

class SelfUpdateWatchdogStartTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A folder per process id, so that test processes running at once share no journal and no
    // watch lock.
    itsFolder = fs::temp_directory_path() / ("watchdog-" + std::to_string(::getpid()));
    fs::create_directories(itsFolder);
    itsJournal = (itsFolder / "qfUpdateJournal").string();
  }
  void TearDown() override { fs::remove_all(itsFolder); }
  fs::path itsFolder;
  std::string itsJournal;
};

// start reports success only when the runner succeeded and the watch lock is held within the wait
// limit. A refusal gives "systemd-run: " plus the first line of the runner's error output, with
// the "more" line dropped; a zero exit without the lock gives the wait error.
TEST_F(SelfUpdateWatchdogStartTest, AStartIsReportedOnlyOnceTheWatchdogHoldsItsLock) {
  struct Case {
    const char* what;
    int exitStatus;
    const char* errorOutput;
    bool lockHeld;
    bool started;
    const char* error;
  } cases[] = {
      {"refused", 1, "Failed to start transient service unit: Access denied\nmore\n", false, false,
       "systemd-run: Failed to start transient service unit: Access denied"},
      {"started but never watching", 0, "", false, false, "the watchdog did not begin to watch"},
      {"watching", 0, "", true, true, ""},
  };
  for (const Case& test : cases) {
    int lock = -1;
    if (test.lockHeld) {
      // The test takes the watch lock itself, so start finds the journal watched at once.
      lock = ::open(uaUpdateJournal::watchLockPath(itsJournal).c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    std::vector<Argv> commands;
    std::string error;
    // The runner records each command rather than running systemd-run, and answers with the case's
    // exit status and error output.
    const bool started = uaSelfUpdateWatchdog::start(
        qfServiceManager::kind_systemd, "Quillfen Updater", itsJournal, "/x/qfUpdater.log", error,
        [&](const Argv& inArgv) {
          commands.push_back(inArgv);
          qfSystemdServiceManager::CommandResult result;
          result.exitStatus = test.exitStatus;
          result.errorOutput = test.errorOutput;
          return result;
        },
        200);
    EXPECT_EQ(started, test.started) << test.what;
    EXPECT_EQ(error, test.error) << test.what;
    ASSERT_EQ(commands.size(), 1u) << test.what;
    EXPECT_EQ(commands[0].front(), "systemd-run");
    // The journal is fifth from the end, followed by the kind, log, service and owner pid.
    EXPECT_EQ(commands[0][commands[0].size() - 5], itsJournal);
    EXPECT_EQ(uaUpdateJournal::isWatched(itsJournal), test.lockHeld) << test.what;
    if (lock >= 0)
      ::close(lock);
    // Closing the descriptor releases the flock, so the journal no longer reads as watched.
    EXPECT_FALSE(uaUpdateJournal::isWatched(itsJournal)) << test.what;
  }
}

TEST_F(SelfUpdateWatchdogStartTest, AWatchedJournalIsLeftToTheWatchdogAtStartUp) {
  uaUpdateJournal journal(itsJournal);
  uaUpdateJournalEntry entry;
  entry.kind = uaUpdateJournalEntry::kind_self;
  entry.service = "Quillfen Updater";
  entry.program = (itsFolder / "qfupdater").string();
  entry.step = uaUpdateJournalEntry::kStepRestart;
  ASSERT_TRUE(journal.write(entry));
  // Written by a process that has ended.
  std::string text;
  {
    std::ifstream in(itsJournal);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The length up to the next newline replaces only the text of the owner line and keeps its line
  // break.
  const size_t owner = text.find("owner=");
  text.replace(owner, text.find('\n', owner) - owner, "owner=999999999 1");
  std::ofstream(itsJournal, std::ios::trunc) << text;

  // While this lock is held, repairUnfinished returns nothing and leaves the journal file in
  // place.
  const int lock = ::open(uaUpdateJournal::watchLockPath(itsJournal).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // A manager that reports the service as installed and stopped, and counts each start and lets it
  // succeed.
  class NoManager : public qfServiceManager {
  public:
    Kind kind() const override { return kind_local; }
    bool isInstalled(const std::string&) override { return true; }
    bool create(const qfServiceConfig&) override { return false; }
    bool remove(const std::string&) override { return false; }
    qfServiceState state(const std::string&) override { return svc_stopped; }
    bool start(const std::string&) override { return ++starts, true; }
    bool stop(const std::string&) override { return true; }
    std::optional<qfServiceConfig> queryConfig(const std::string&) override { return {}; }
    int starts = 0;
  } manager;
  EXPECT_FALSE(journal.repairUnfinished(manager).has_value());
  EXPECT_TRUE(fs::exists(itsJournal));
  ::close(lock);
  // Once the watchdog is gone, the journal is repaired at start-up as before.
  EXPECT_TRUE(journal.repairUnfinished(manager).has_value());
  // Once the lock is gone, the repair removes the journal file.
  EXPECT_FALSE(fs::exists(itsJournal));
}

} // namespace
