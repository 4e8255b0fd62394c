#include "lattix/util/qfExec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/threads/qfEvent.h"
#include "tests/support/qfTestLog.h"

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// A child that would run far longer than any test: waits on it end by time-out or stop.
constexpr const char kLongChild[] = "sleep";
constexpr const char kLongChildArguments[] = "30";

int countOpenDescriptors() {
  int theCount = 0;
  DIR* theDir = ::opendir("/proc/self/fd");
  if (theDir == nullptr)
    return -1;
  while (const dirent* theEntry = ::readdir(theDir))
    if (theEntry->d_name[0] != '.')
      ++theCount;
  ::closedir(theDir);
  return theCount;
}

// Ends a child that a test left running, and collects it.
void killChild(qfExec& ioExec) {
  if (ioExec.processId() == 0)
    return;
  ::kill(ioExec.processId(), SIGKILL);
  EXPECT_TRUE(ioExec.wait(kInfinite, nullptr));
  EXPECT_EQ(ioExec.exitCode(), 128U + SIGKILL);
  EXPECT_EQ(ioExec.processId(), 0);
}

// Collects the log lines of a test (levels 0..6, so that assertions are admitted).
struct LogCapture : qftest::LogCapture {
  LogCapture() : qftest::LogCapture(6) {}
};

TEST(qfExecCommandLineTest, SplitsWordsWithDoubleQuotesAndBackslashes) {
  struct Case {
    const char* line;
    Words words;
  };
  const Case kCases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\ta\t b ", {"a", "b"}},
      {"\"x y\" z", {"x y", "z"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"C:\\dir\\x.exe /q", {"C:\\dir\\x.exe", "/q"}},
      {"a\\\"b", {"a\"b"}},          // 1 backslash + quote: a literal quote
      {"\"a\\\\\" b", {"a\\", "b"}}, // 2 backslashes + quote: one backslash, quote groups
      {"a\\\\\\\"b", {"a\\\"b"}},    // 3 backslashes + quote: one backslash, literal quote
      {"'single quotes' stay", {"'single", "quotes'", "stay"}},
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(theCase.line);
    EXPECT_EQ(qfExec::splitCommandLine(theCase.line), theCase.words);
  }
}

TEST(qfExecCommandLineTest, QuotedWordsSplitBackUnchanged) {
  const Words kWords = {"plain",       "with blank", "quote\"inside",       "trailing\\",
                        "back\\\\\"x", "",           "C:\\Program Files\\", "\t tab"};
  for (const std::string& theWord : kWords) {
    SCOPED_TRACE(theWord);
    EXPECT_EQ(qfExec::splitCommandLine(qfExec::quote(theWord)), Words{theWord});
    EXPECT_EQ(qfExec::splitCommandLine("x " + qfExec::quote(theWord) + " y"),
              (Words{"x", theWord, "y"}));
  }
}

TEST(qfExecCommandLineTest, PowerShellCommandLinesRunPwshWithFixedOptions) {
  const Words kPrefix = {
      "pwsh", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-NoProfile", "-NoLogo", "-File"};
  auto withPrefix = [&](const Words& inRest) {
    Words theWords = kPrefix;
    theWords.insert(theWords.end(), inRest.begin(), inRest.end());
    return theWords;
  };
  struct Case {
    const char* line;
    Words argv;
  };
  const Case kCases[] = {
      {"Run.PS1", withPrefix({"Run.PS1"})},
      {"  /opt/pkg/Setup.Ps1 -Force ", withPrefix({"/opt/pkg/Setup.Ps1", "-Force"})},
      {"powershell.exe -Command x", withPrefix({"-Command", "x"})},
      {"POWERSHELL \"/tmp/a b/run.ps1\"", withPrefix({"/tmp/a b/run.ps1"})},
      {"PowerShell", withPrefix({})},
      {"\"/tmp/my dir/run.ps1\" arg", withPrefix({"/tmp/my dir/run.ps1", "arg"})},
      // Everything else runs as it stands.
      {"powershellx -a", {"powershellx", "-a"}},
      {"pwsh -c 1", {"pwsh", "-c", "1"}},
      {"notes.ps1.txt", {"notes.ps1.txt"}},
      {"cat run.ps1", {"cat", "run.ps1"}},
      {"", {}},
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(theCase.line);
    EXPECT_EQ(qfExec::argumentVector(theCase.line), theCase.argv);
  }
}

TEST(qfExecCommandLineTest, ProgramAndArgumentsMakeTheCommandLine) {
  const fs::path theDir = fs::temp_directory_path() / ("qfExec-cl-" + std::to_string(getpid()));
  fs::create_directories(theDir);
  const std::string theProgram = (theDir / "my tool").string();
  std::ofstream(theProgram) << "x";

  EXPECT_EQ(qfExec::makeCommandLine("ls", ""), "ls");
  EXPECT_EQ(qfExec::makeCommandLine("ls", "-l /tmp"), "ls -l /tmp");
  EXPECT_EQ(qfExec::makeCommandLine("  ls", "-l  "), "ls -l");
  EXPECT_EQ(qfExec::makeCommandLine("", ""), "");
  // A path with a blank that names a file stays one word; one that names nothing is left as
  // it is, so a whole command line may come as the program.
  EXPECT_EQ(qfExec::makeCommandLine(theProgram, "-v"), "\"" + theProgram + "\" -v");
  EXPECT_EQ(qfExec::argumentVector(qfExec::makeCommandLine(theProgram, "-v")),
            (Words{theProgram, "-v"}));
  EXPECT_EQ(qfExec::makeCommandLine("powershell \"/x/run.ps1\"", ""), "powershell \"/x/run.ps1\"");
  fs::remove_all(theDir);
}

TEST(qfExecTest, PipeSizesBelow64AreAssertedAndRaised) {
  LogCapture theLog;
  qfExec theExec(10, 63);
  EXPECT_EQ(theExec.readPipeSize(), 64U);
  EXPECT_EQ(theExec.writePipeSize(), 64U);
  EXPECT_TRUE(theLog.contains(5, "Offending command: \"itsReadPipeSize >= 64\"."));
  EXPECT_TRUE(theLog.contains(5, "Offending command: \"itsWritePipeSize >= 64\"."));
  EXPECT_TRUE(theLog.contains(5, "File: lattix/util/qfExec, line: "));

  // Small pipes still carry output larger than themselves.
  std::string theOutput;
  ASSERT_TRUE(theExec.run("sh",
                          "-c \"i=0; while [ $i -lt 2000 ]; do echo 0123456789; "
                          "i=$((i+1)); done\"",
                          kInfinite, nullptr, theOutput));
  EXPECT_EQ(theOutput.size(), 2000U * 11);

  LogCapture theOtherLog;
  qfExec theDefault;
  EXPECT_EQ(theDefault.readPipeSize(), qfExec::kDefaultPipeSize);
  EXPECT_TRUE(theOtherLog.texts().empty());
}

TEST(qfExecTest, CaptureTurnsEveryLineBreakIntoOneLineFeed) {
  struct Case {
    const char* format; // printf format (its backslash escapes are printf's)
    const char* expected;
  };
  const Case kCases[] = {
      {"a\\r\\nb\\n\\rc\\rd\\ne", "a\nb\nc\nd\ne"},
      {"x\\n\\ny\\r\\rz", "x\n\ny\n\nz"},
      {"1\\r\\n\\r\\n2\\n\\r\\n3", "1\n\n2\n\n3"},
      {"plain", "plain"},
      {"\\r\\n", "\n"},
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(theCase.format);
    qfExec theExec;
    std::string theOutput = "stale";
    ASSERT_TRUE(theExec.run("printf", std::string("\"") + theCase.format + "\"", kInfinite, nullptr,
                            theOutput));
    EXPECT_EQ(theOutput, theCase.expected);
    EXPECT_EQ(theExec.exitCode(), 0U);
    EXPECT_EQ(theExec.commandLine(), std::string("printf \"") + theCase.format + "\"");
  }
}

TEST(qfExecTest, CaptureOfLongOutputKeepsPairsSplitBetweenReads) {
  // 120000 bytes: many reads, and CR LF pairs that straddle read boundaries.
  qfExec theExec;
  std::string theOutput;
  ASSERT_TRUE(theExec.run("sh",
                          "-c \"i=0; while [ $i -lt 20000 ]; do printf 'line\\r\\n'; "
                          "i=$((i+1)); done\"",
                          kInfinite, nullptr, theOutput));
  std::string theExpected;
  for (int i = 0; i < 20000; ++i)
    theExpected += "line\n";
  EXPECT_EQ(theOutput, theExpected);
}

TEST(qfExecTest, ChildGetsBothStreamsOnOnePipeNullInputAndNoOtherDescriptor) {
  // A descriptor of ours without close-on-exec must still not reach the child.
  const int theLeaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(theLeaky, 0);
  const std::string theScript = "echo out; echo err >&2; readlink /proc/$$/fd/0; "
                                "if [ -e /proc/$$/fd/" +
                                std::to_string(theLeaky) +
                                " ]; then echo leaked; else echo clean; fi; exit 7";
  qfExec theExec;
  std::string theOutput;
  EXPECT_TRUE(
      theExec.run("/bin/sh", "-c " + qfExec::quote(theScript), kInfinite, nullptr, theOutput));
  ::close(theLeaky);
  EXPECT_EQ(theOutput, "out\nerr\n/dev/null\nclean\n");
  EXPECT_EQ(theExec.exitCode(), 7U);
}

TEST(qfExecTest, CaptureEndsWhenTheChildEndsEvenIfItsOwnChildKeepsThePipe) {
  // The shell ends at once; the sleep it leaves behind holds the output pipe open.
  qfExec theExec;
  std::string theOutput;
  // The limit is below the sleep's time: a run that waited for the end of the pipe would fail.
  EXPECT_TRUE(theExec.run("sh", "-c \"sleep 30 & echo $!\"", 20000, nullptr, theOutput));
  EXPECT_EQ(theExec.exitCode(), 0U);
  const pid_t theOrphan = static_cast<pid_t>(std::atoi(theOutput.c_str()));
  ASSERT_GT(theOrphan, 0) << theOutput;
  ::kill(theOrphan, SIGKILL);
}

TEST(qfExecTest, StartAndWaitReportsTheExitCode) {
  struct Case {
    const char* program;
    const char* arguments;
    uint32_t exitCode;
  };
  const Case kCases[] = {
      {"sh", "-c \"exit 3\"", 3},
      {"true", "", 0},
      {"false", "", 1},
      {"/bin/sh", "-c \"exit 255\"", 255},
      {"sh", "-c \"kill -TERM $$\"", 128 + SIGTERM},
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(std::string(theCase.program) + " " + theCase.arguments);
    qfExec theExec;
    EXPECT_TRUE(theExec.startAndWait(theCase.program, theCase.arguments, kInfinite, nullptr));
    EXPECT_EQ(theExec.exitCode(), theCase.exitCode);
    EXPECT_EQ(theExec.processId(), 0);
  }
}

TEST(qfExecTest, RunWithInputFeedsStandardInput) {
  {
    qfExec theExec;
    std::ostringstream theOutput;
    EXPECT_TRUE(theExec.runWithInput("cat", "", "x\r\ny\n\rz", theOutput, 30000, nullptr));
    EXPECT_EQ(theOutput.str(), "x\ny\nz");
    EXPECT_EQ(theExec.exitCode(), 0U);
  }
  {
    // Far more than any pipe holds in either direction: input and output must flow together.
    std::string theInput;
    for (int i = 0; theInput.size() < 2 * 1024 * 1024; ++i)
      theInput += "row " + std::to_string(i) + "\n";
    qfExec theExec;
    std::ostringstream theOutput;
    EXPECT_TRUE(theExec.runWithInput("cat", "", theInput, theOutput, 30000, nullptr));
    EXPECT_EQ(theOutput.str(), theInput);
  }
  {
    qfExec theExec;
    std::ostringstream theOutput;
    EXPECT_TRUE(theExec.runWithInput("cat", "", "", theOutput, 30000, nullptr));
    EXPECT_EQ(theOutput.str(), "");
  }
  {
    // A child that reads nothing: the input is dropped, and this process is not signalled.
    std::string theInput(1024 * 1024, 'x');
    qfExec theExec;
    std::ostringstream theOutput;
    EXPECT_TRUE(theExec.runWithInput("sh", "-c \"echo done; exit 4\"", theInput, theOutput, 30000,
                                     nullptr));
    EXPECT_EQ(theOutput.str(), "done\n");
    EXPECT_EQ(theExec.exitCode(), 4U);
  }
}

TEST(qfExecTest, TimeLimitFailsTheWaitAndLeavesTheChildRunning) {
  {
    qfExec theExec;
    std::string theOutput;
    EXPECT_FALSE(theExec.run(kLongChild, kLongChildArguments, 200, nullptr, theOutput));
    EXPECT_EQ(theExec.exitCode(), qfExec::kStillActive);
    ASSERT_NE(theExec.processId(), 0);
    EXPECT_EQ(::kill(theExec.processId(), 0), 0); // still running
    killChild(theExec);
  }
  {
    qfExec theExec;
    std::string theOutput;
    EXPECT_FALSE(theExec.run("sh", "-c \"echo partial; exec sleep 30\"", 500, nullptr, theOutput));
    EXPECT_EQ(theOutput, "partial\n");
    killChild(theExec);
  }
  {
    qfExec theExec;
    EXPECT_FALSE(theExec.startAndWait(kLongChild, kLongChildArguments, 200, nullptr));
    EXPECT_EQ(theExec.exitCode(), qfExec::kStillActive);
    // A later wait can still see it end.
    EXPECT_FALSE(theExec.wait(0, nullptr));
    killChild(theExec);
  }
  {
    qfExec theExec;
    std::ostringstream theOutput;
    EXPECT_FALSE(
        theExec.runWithInput(kLongChild, kLongChildArguments, "ignored", theOutput, 300, nullptr));
    EXPECT_EQ(theExec.exitCode(), qfExec::kStillActive);
    killChild(theExec);
  }
}

TEST(qfExecTest, StopEventEndsTheWaitWithSuccessAndStillActive) {
  {
    // Set from another thread while the wait runs (or just before: the result is the same).
    qfSingleEvent theStop;
    qfExec theExec;
    ASSERT_TRUE(theExec.start(kLongChild, kLongChildArguments));
    EXPECT_EQ(theExec.exitCode(), qfExec::kStillActive);
    std::thread theSetter([&] { theStop.set(); });
    EXPECT_TRUE(theExec.wait(kInfinite, &theStop));
    theSetter.join();
    EXPECT_EQ(theExec.exitCode(), qfExec::kStillActive);
    killChild(theExec);
  }
  {
    qfSingleEvent theStop;
    qfExec theExec;
    std::string theOutput;
    std::thread theSetter([&] { theStop.set(); });
    EXPECT_TRUE(theExec.run(kLongChild, kLongChildArguments, kInfinite, &theStop, theOutput));
    theSetter.join();
    EXPECT_EQ(theExec.exitCode(), qfExec::kStillActive);
    killChild(theExec);
  }
  {
    // A stop event made of several events works the same.
    qfSingleEvent theOther;
    qfSingleEvent theStop;
    qfMultiEvent theAny({&theOther, &theStop});
    qfExec theExec;
    std::ostringstream theOutput;
    std::thread theSetter([&] { theStop.set(); });
    EXPECT_TRUE(
        theExec.runWithInput(kLongChild, kLongChildArguments, "", theOutput, 60000, &theAny));
    theSetter.join();
    EXPECT_EQ(theExec.exitCode(), qfExec::kStillActive);
    killChild(theExec);
  }
  {
    // A child that has already ended reports its own exit code despite the stop.
    qfSingleEvent theStop;
    qfExec theExec;
    ASSERT_TRUE(theExec.start("sh", "-c \"exit 5\""));
    ASSERT_TRUE(theExec.wait(kInfinite, nullptr));
    theStop.set();
    EXPECT_TRUE(theExec.wait(kInfinite, &theStop));
    EXPECT_EQ(theExec.exitCode(), 5U);
  }
}

TEST(qfExecTest, NothingToStartAndMissingPrograms) {
  for (const char* theLine : {"", "   ", "\t"}) {
    SCOPED_TRACE(std::string("[") + theLine + "]");
    qfExec theExec;
    EXPECT_FALSE(theExec.start(theLine, ""));
    EXPECT_EQ(theExec.processId(), 0);
    std::string theOutput;
    EXPECT_FALSE(theExec.run(theLine, "", 1000, nullptr, theOutput));
  }
  for (const char* theProgram : {"/nonexistent/qf-no-such-program", "qf-no-such-program-x1"}) {
    SCOPED_TRACE(theProgram);
    qfExec theExec;
    EXPECT_FALSE(theExec.start(theProgram, "-v"));
    EXPECT_EQ(theExec.lastError(), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(theExec.processId(), 0);
    std::string theOutput;
    EXPECT_FALSE(theExec.run(theProgram, "", 1000, nullptr, theOutput));
    EXPECT_EQ(theExec.lastError(), static_cast<uint32_t>(ENOENT));
    EXPECT_FALSE(theExec.startAndWait(theProgram, "", 1000, nullptr));
    EXPECT_EQ(theExec.exitCode(), static_cast<uint32_t>(ENOENT));
  }
  // Without a child there is nothing to wait for.
  qfExec theIdle;
  EXPECT_TRUE(theIdle.wait(0, nullptr));
}

TEST(qfExecTest, PipesThatCannotBeCreatedAreLoggedAndFail) {
  // Lower the descriptor limit to the lowest free descriptor: no new one can be opened.
  const int theFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(theFree, 0);
  ::close(theFree);
  rlimit theSaved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &theSaved), 0);
  LogCapture theLog;
  qfExec theExec;
  std::string theOutput;
  std::ostringstream theStream;
  rlimit theLow = theSaved;
  theLow.rlim_cur = static_cast<rlim_t>(theFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &theLow), 0);
  const bool theRun = theExec.run("true", "", 1000, nullptr, theOutput);
  const uint32_t theRunError = theExec.lastError();
  const bool theRunWithInput = theExec.runWithInput("cat", "", "x", theStream, 1000, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &theSaved);
  EXPECT_FALSE(theRun);
  EXPECT_EQ(theRunError, static_cast<uint32_t>(EMFILE));
  EXPECT_FALSE(theRunWithInput);
  EXPECT_TRUE(theLog.contains(6, "qfExec::run() - error creating pipes"));
}

TEST(qfExecTest, RunsLeaveNoDescriptorsBehind) {
  auto runAll = [] {
    std::string theOutput;
    std::ostringstream theStream;
    {
      qfExec theExec;
      EXPECT_TRUE(theExec.run("printf", "abc", kInfinite, nullptr, theOutput));
      EXPECT_TRUE(theExec.runWithInput("cat", "", "abc", theStream, 30000, nullptr));
      EXPECT_TRUE(theExec.startAndWait("true", "", kInfinite, nullptr));
      EXPECT_FALSE(theExec.start("qf-no-such-program-x1", ""));
    }
    {
      qfExec theExec;
      EXPECT_FALSE(theExec.run(kLongChild, kLongChildArguments, 100, nullptr, theOutput));
      killChild(theExec);
    }
    // Destroyed while its child runs: the child is left running (still ours to collect), our
    // descriptors go.
    pid_t theChild = 0;
    {
      qfExec theExec;
      EXPECT_TRUE(theExec.start(kLongChild, kLongChildArguments));
      theChild = theExec.processId();
    }
    ASSERT_GT(theChild, 0);
    EXPECT_EQ(::kill(theChild, SIGKILL), 0);
    EXPECT_EQ(::waitpid(theChild, nullptr, 0), theChild);
  };
  runAll(); // the first round may set up lasting state (log, locale)
  const int theBefore = countOpenDescriptors();
  for (int i = 0; i < 3; ++i)
    runAll();
  EXPECT_EQ(countOpenDescriptors(), theBefore);
}

// Ends a child that a test left running whatever ends it first (a flooding child may die of
// SIGPIPE once its pipe is closed), and collects it.
void endChild(qfExec& ioExec) {
  if (ioExec.processId() != 0)
    ::kill(ioExec.processId(), SIGKILL);
  EXPECT_TRUE(ioExec.wait(kInfinite, nullptr));
  EXPECT_EQ(ioExec.processId(), 0);
}

// A child that writes without pause must neither outrun the time limit and the stop event nor
// make the capture grow without bound.
TEST(qfExecTest, AFloodingChildIsBoundedByTheLimitTheStopAndTheCap) {
  constexpr size_t kCap = 100000;
  const auto theStart = std::chrono::steady_clock::now();
  {
    qfExec theExec;
    theExec.setCaptureLimit(kCap);
    std::string theOutput;
    EXPECT_FALSE(theExec.run("yes", "", 200, nullptr, theOutput));
    EXPECT_EQ(kCap, theOutput.size());
    EXPECT_TRUE(theExec.outputCut());
    EXPECT_EQ("y\ny\n", theOutput.substr(0, 4));
    endChild(theExec);
  }
  {
    qfSingleEvent theStop;
    qfExec theExec;
    theExec.setCaptureLimit(kCap);
    std::string theOutput;
    std::thread theSetter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      theStop.set();
    });
    EXPECT_TRUE(theExec.run("yes", "", kInfinite, &theStop, theOutput));
    theSetter.join();
    EXPECT_EQ(qfExec::kStillActive, theExec.exitCode());
    EXPECT_LE(theOutput.size(), kCap);
    endChild(theExec);
  }
  {
    // Output dropped past the cap does not keep an idle limit alive.
    qfExec theExec;
    theExec.setCaptureLimit(kCap);
    std::ostringstream theOutput;
    EXPECT_FALSE(theExec.runWithInput("yes", "", "", theOutput, 300, nullptr));
    EXPECT_EQ(kCap, theOutput.str().size());
    endChild(theExec);
  }
  // Each of the three ends within a fraction of this; a reader that never looks up would not.
  EXPECT_LT(std::chrono::steady_clock::now() - theStart, std::chrono::seconds(20));
  EXPECT_EQ(qfExec::kDefaultCaptureLimit, qfExec().captureLimit());
}

// Output written just before the end is all collected, however much the pipe holds.
TEST(qfExecTest, AFullPipeIsDrainedAfterTheChildEnds) {
  qfExec theExec;
  std::string theOutput;
  ASSERT_TRUE(
      theExec.run("sh", "-c \"head -c 200000 /dev/zero | tr '\\0' x\"", 10000, nullptr, theOutput));
  EXPECT_EQ(0u, theExec.exitCode());
  EXPECT_EQ(200000u, theOutput.size());
  EXPECT_EQ(std::string::npos, theOutput.find_first_not_of('x'));
}

TEST(qfExecTest, ChildrenThatOutliveTheirWaitAreCollectedLater) {
  pid_t thePid = 0;
  {
    qfExec theExec;
    ASSERT_TRUE(theExec.start("sleep", "0.2"));
    thePid = theExec.processId();
    EXPECT_FALSE(theExec.wait(10, nullptr));
  }
  // Still ours: running, then a zombie until collected.
  EXPECT_EQ(0, ::kill(thePid, 0));
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qfExec::reapAbandoned();
    if (::kill(thePid, 0) != 0)
      break;
  }
  EXPECT_NE(0, ::kill(thePid, 0));
  EXPECT_EQ(ESRCH, errno);
}

TEST(qfExecTest, AChildCollectedElsewhereHasNoExitCode) {
  struct sigaction theIgnore {};
  struct sigaction thePrevious {};
  theIgnore.sa_handler = SIG_IGN;
  sigemptyset(&theIgnore.sa_mask);
  ASSERT_EQ(0, ::sigaction(SIGCHLD, &theIgnore, &thePrevious));
  qfExec theExec;
  const bool theStarted = theExec.startAndWait("sh", "-c \"exit 3\"", 10000, nullptr);
  ::sigaction(SIGCHLD, &thePrevious, nullptr);
  ASSERT_TRUE(theStarted);
  EXPECT_EQ(qfExec::kExitCodeUnknown, theExec.exitCode());
  EXPECT_NE(static_cast<uint32_t>(ECHILD), theExec.exitCode());
}

TEST(qfExecTest, ArgumentVectorsAreNeverSplit) {
  const Words kArgv = {"printf", "[%s]", "a b", "\"q\"", "back\\slash", "", "$(id)", "*"};
  qfExec theExec;
  std::string theOutput;
  ASSERT_TRUE(theExec.run(kArgv, 10000, nullptr, theOutput));
  EXPECT_EQ("[a b][\"q\"][back\\slash][][$(id)][*]", theOutput);
  EXPECT_EQ(0u, theExec.exitCode());
  EXPECT_EQ(kArgv, qfExec::splitCommandLine(theExec.commandLine()));

  // No PowerShell rewrite either: the words run as they are.
  EXPECT_TRUE(theExec.startAndWait(Words{"sh", "-c", "exit 4", "x.ps1"}, 10000, nullptr));
  EXPECT_EQ(4u, theExec.exitCode());
  std::ostringstream theEcho;
  EXPECT_TRUE(theExec.runWithInput(Words{"cat"}, "in put", theEcho, 10000, nullptr));
  EXPECT_EQ("in put", theEcho.str());
  EXPECT_FALSE(theExec.start(Words{}));
  EXPECT_FALSE(theExec.start(Words{""}));
}

TEST(qfExecTest, ChildrenDoNotInheritTheServiceInvocation) {
  ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
  ::setenv("QF_EXEC_TEST_KEPT", "yes", 1);
  qfExec theExec;
  std::string theOutput;
  const bool theRan = theExec.run(Words{"env"}, 10000, nullptr, theOutput);
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("QF_EXEC_TEST_KEPT");
  ASSERT_TRUE(theRan);
  EXPECT_EQ(std::string::npos, theOutput.find("INVOCATION_ID"));
  EXPECT_NE(std::string::npos, theOutput.find("QF_EXEC_TEST_KEPT=yes"));
}

} // namespace
