/*
 * Exercises the update journal on real files in a fresh temporary folder, using a scripted service
 * manager to stand in for the system's. A journal written by this process must read back field for
 * field and must not be repaired while its owner still runs. A damaged journal is deleted without
 * touching program files. A journal left by a dead owner at any step must be repaired so that a
 * working program is in place, with staging and journal removed and, for a service update, the
 * stopped service started. The fixture builds every path under one folder, and TearDown removes
 * the whole folder.
 */
#include "qfupdater/uaUpdateJournal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qfupdater/uaTestServiceManager.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Entry = uaUpdateJournalEntry;

using qftest::readFile;

// The pid of a process that has ended.
pid_t deadPid() {
  // The child exits at once and is reaped by waitpid, so the returned pid names no running
  // process: it looks like the owner field a killed agent leaves behind.
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class UpdateJournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and returns null on failure; the ASSERT then
    // ends SetUp, so no path below is built from an unfilled pattern.
    char pattern[] = "/tmp/svcupdate-journal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    itsRoot = pattern;
    // Backup and staging are named after the program, and leaveJournal writes these same paths
    // into the journal, so the repair acts on files each case can set up and inspect.
    itsProgram = (itsRoot / "svc").string();
    itsBackup = itsProgram + ".bak";
    itsStaging = itsProgram + ".qfnew";
    // The journal lives in the same folder under its standard name, so remove_all in TearDown
    // clears it along with the program files.
    itsPath = (itsRoot / uaUpdateJournal::kFileName).string();
  }
  void TearDown() override { fs::remove_all(itsRoot); }

  // A journal as an agent that has since died left it.
  void leaveJournal(Entry::Kind inKind, const std::string& inStep) {
    // The layout written here is a header line, key=value lines, an owner made of a pid and a
    // start time, and a closing "end" line; the damaged cases further down each break one of
    // these.
    std::ofstream(itsPath) << "# Quillfen update journal\n"
                           << "kind=" << (inKind == Entry::kind_self ? "self" : "service") << "\n"
                           << "service=svc\nprogram=" << itsProgram << "\nbackup=" << itsBackup
                           << "\npackage=/tmp/package\nstaging=" << itsStaging
                           << "\nstep=" << inStep << "\nowner=" << deadPid() << " 12345\nend\n";
  }

  fs::path itsRoot;
  std::string itsProgram, itsBackup, itsStaging, itsPath;
};

TEST_F(UpdateJournalTest, EntriesSurviveAWriteAndReadBack) {
  uaUpdateJournal journal(itsPath);
  Entry entry;
  entry.kind = Entry::kind_self;
  entry.service = "Quillfen Updater";
  // The program path holds a backslash and a newline, so the round trip shows that such characters
  // survive the line-based file.
  entry.program = "/opt/odd\\name\nwith line";
  entry.backup = entry.program + ".bak";
  entry.package = "/tmp/p";
  entry.step = Entry::kStepReplace;
  ASSERT_TRUE(journal.write(entry));
  // step() changes only the step field, so the value read back must equal the written entry with
  // kStepRestart in place of kStepReplace.
  ASSERT_TRUE(journal.step(Entry::kStepRestart));
  const std::optional<Entry> read = journal.read();
  ASSERT_TRUE(read);
  entry.step = Entry::kStepRestart;
  // write() records this process as the owner. The start time is copied from what was read,
  // because the test has no independent way to compute it.
  entry.ownerPid = ::getpid();
  entry.ownerStartTime = read->ownerStartTime;
  EXPECT_EQ(*read, entry);
  EXPECT_TRUE(uaUpdateJournal::isOwnerAlive(*read));
  // Exactly one entry remains in the folder, the journal itself: writing leaves no side file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(itsRoot), fs::directory_iterator()), 1);

  // The owner's own journal is never repaired from under it.
  uaTestServiceManager manager;
  // The owner is this live process, so repair returns no line and the journal stays on disk.
  EXPECT_FALSE(journal.repairUnfinished(manager));
  EXPECT_TRUE(fs::exists(itsPath));
  EXPECT_TRUE(journal.clear());
  EXPECT_FALSE(fs::exists(itsPath));
  EXPECT_FALSE(journal.read());
}

TEST_F(UpdateJournalTest, ADamagedJournalIsRemovedWithoutTouchingFiles) {
  // In order: empty text, no header, no closing "end", an unknown kind, a relative program path,
  // no owner line, and a program value with a backslash sequence the reader rejects.
  const char* damaged[] = {
      "",
      "kind=service\nprogram=/x\nstep=stop\nowner=1 1\nend\n",                       // no header
      "# Quillfen update journal\nkind=service\nprogram=/x\nstep=stop\nowner=1 1\n", // cut off
      "# Quillfen update journal\nkind=other\nprogram=/x\nstep=stop\nowner=1 1\nend\n",
      "# Quillfen update journal\nkind=service\nprogram=relative\nstep=stop\nowner=1 1\nend\n",
      "# Quillfen update journal\nkind=service\nprogram=/x\nstep=stop\nend\n", // no owner
      "# Quillfen update journal\nkind=service\nprogram=/x\\q\nstep=stop\nowner=1 1\nend\n",
  };
  for (const char* text : damaged) {
    // trunc makes each case replace the previous text completely, so no earlier case's lines leak
    // into the next.
    std::ofstream(itsPath, std::ios::trunc) << text;
    // The backup must still read "old" afterwards, which shows that repair does nothing to program
    // files named by a journal it cannot read.
    std::ofstream(itsBackup) << "old";
    uaUpdateJournal journal(itsPath);
    EXPECT_FALSE(journal.read()) << text;
    uaTestServiceManager manager;
    // Repair reports nothing for a damaged journal, yet the next line expects the journal file to
    // be gone.
    EXPECT_FALSE(journal.repairUnfinished(manager)) << text;
    EXPECT_FALSE(fs::exists(itsPath)) << text;
    EXPECT_EQ(readFile(itsBackup), "old") << text;
  }
}

TEST_F(UpdateJournalTest, RepairLeavesAWorkingProgramAndStartsAStoppedService) {
  // program and backup give the file contents before the repair (null means no file), expected is
  // the program content afterwards, and starts counts start requests on the scripted service. For
  // example, "after the backup rename" has no program and a backup "old", so the backup must come
  // back into place and the service be started once. The self cases expect no start through the
  // service manager.
  struct Case {
    const char* what;
    Entry::Kind kind;
    const char* step;
    const char* program; // content before the repair, nullptr: missing
    const char* backup;
    const char* expected; // program content after the repair
    int starts;
  } cases[] = {
      {"stopping", Entry::kind_service, Entry::kStepStop, "old", nullptr, "old", 1},
      {"after the backup rename", Entry::kind_service, Entry::kStepBackup, nullptr, "old", "old",
       1},
      {"in the middle of the copy", Entry::kind_service, Entry::kStepCopy, nullptr, "old", "old",
       1},
      {"copy renamed into place", Entry::kind_service, Entry::kStepCopy, "new", "old", "new", 1},
      {"before the start", Entry::kind_service, Entry::kStepStart, "new", "old", "new", 1},
      {"reverting", Entry::kind_service, Entry::kStepRevert, "new", "old", "old", 1},
      {"self: before the swap", Entry::kind_self, Entry::kStepReplace, "old", nullptr, "old", 0},
      {"self: swapped", Entry::kind_self, Entry::kStepRestart, "new", "old", "new", 0},
      {"self: reverting", Entry::kind_self, Entry::kStepRevert, "new", "old", "old", 0},
  };
  for (const Case& test : cases) {
    fs::remove(itsProgram);
    fs::remove(itsBackup);
    if (test.program)
      std::ofstream(itsProgram) << test.program;
    if (test.backup)
      std::ofstream(itsBackup) << test.backup;
    // Every case leaves a half-written staging copy, and every case expects it to be deleted.
    std::ofstream(itsStaging) << "half a cop";
    leaveJournal(test.kind, test.step);

    uaTestServiceManager manager;
    auto& service = manager.add("svc", itsProgram);
    // The service begins stopped, so a service-kind repair has to start it itself.
    service.state = svc_stopped;
    uaUpdateJournal journal(itsPath);
    const std::optional<std::string> line = journal.repairUnfinished(manager);
    ASSERT_TRUE(line) << test.what;
    EXPECT_NE(line->find("Repaired an interrupted"), std::string::npos) << *line;
    // The repair line must quote the step at which the journal was left.
    EXPECT_NE(line->find(std::string("step \"") + test.step + "\""), std::string::npos) << *line;
    EXPECT_EQ(readFile(itsProgram), test.expected) << test.what;
    EXPECT_EQ(service.starts, test.starts) << test.what;
    EXPECT_FALSE(fs::exists(itsStaging)) << test.what;
    EXPECT_FALSE(fs::exists(itsPath)) << test.what;
    // The journal is gone after a repair, so a second call finds nothing to do.
    EXPECT_FALSE(journal.repairUnfinished(manager)) << test.what; // nothing left to do
  }
}

TEST_F(UpdateJournalTest, AServiceStillStoppingIsStartedOnlyOnceItHasStopped) {
  std::ofstream(itsProgram) << "old";
  leaveJournal(Entry::kind_service, Entry::kStepStop);
  uaTestServiceManager manager;
  auto& service = manager.add("svc", itsProgram);
  // onStart checks the state at the moment of the start request. Because the thread below only
  // marks the service stopped after 300 ms, repairUnfinished must wait for the pending stop before
  // starting, or that check fails.
  service.state = svc_stopPending; // the stop the killed agent asked for is still under way
  service.onStart = [&](const std::string&) { EXPECT_EQ(service.state, svc_stopped); };
  std::thread stopping([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    manager.setState("svc", svc_stopped);
  });
  uaUpdateJournal journal(itsPath);
  EXPECT_TRUE(journal.repairUnfinished(manager));
  // The join comes before the checks, so the state change from the other thread is complete when
  // starts and state are read.
  stopping.join();
  EXPECT_EQ(service.starts, 1);
  EXPECT_EQ(manager.state("svc"), svc_running);
}

} // namespace

namespace {

// A new program left in place by a kill at "copy" or "start" must report running, as during the
// update; one that ends or never reports running is replaced by the old one, which is started.
TEST_F(UpdateJournalTest, ANewProgramThatDoesNotRunAfterTheRepairIsReverted) {
  ::setenv("QF_UPDATER_TEST_TIME_DIVISOR", "1000", 1);
  // afterStart is the state the scripted service takes after each start request. starts is 2 when
  // the new program is judged not to run, the old one is put back and started a second time. The
  // last case shows that a kill at "copy" is handled like one at "start" once the new program is
  // already in place.
  struct Case {
    const char* what;
    const char* step;
    qfServiceState afterStart;
    const char* expected;
    int starts;
  } cases[] = {
      {"runs", Entry::kStepStart, svc_running, "new", 1},
      {"ends at once", Entry::kStepStart, svc_stopped, "old", 2},
      {"never reports running", Entry::kStepStart, svc_startPending, "old", 2},
      {"copy renamed into place, ends", Entry::kStepCopy, svc_stopped, "old", 2},
  };
  for (const Case& test : cases) {
    // Each case starts from a finished copy: the new program in place and the old one kept as the
    // backup.
    std::ofstream(itsProgram, std::ios::trunc) << "new";
    std::ofstream(itsBackup, std::ios::trunc) << "old";
    leaveJournal(Entry::kind_service, test.step);
    uaTestServiceManager manager;
    auto& service = manager.add("svc", itsProgram);
    service.state = svc_stopped;
    service.afterStart = test.afterStart;
    // afterStop lets any stop requested during the revert complete at once.
    service.afterStop = svc_stopped;
    // A temporary journal object is enough, because the repair reads everything it needs from the
    // file at itsPath.
    const std::optional<std::string> line = uaUpdateJournal(itsPath).repairUnfinished(manager);
    ASSERT_TRUE(line) << test.what;
    EXPECT_EQ(readFile(itsProgram), test.expected) << test.what << ": " << *line;
    EXPECT_EQ(service.starts, test.starts) << test.what;
    // The backup survives only when the new program kept running. After a revert, the backup has
    // become the program again.
    EXPECT_EQ(fs::exists(itsBackup), test.starts == 1) << test.what;
    EXPECT_FALSE(fs::exists(itsPath)) << test.what;
    if (test.starts == 2) {
      EXPECT_NE(line->find("the new program did not run, so the old program was restored"),
                std::string::npos)
          << *line;
    }
  }
  ::unsetenv("QF_UPDATER_TEST_TIME_DIVISOR");
}

} // namespace
