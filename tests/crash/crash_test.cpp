// Crash dumps end to end: a server program crashes on purpose (qfcrashtest), and the test
// checks how it ended, what it logged, the dump it left, and that gdb opens the dump and
// shows the function that crashed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using qftest::readFile;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = QF_CRASH_PROGRAM;

struct Outcome {
  bool ended = false;
  int exitCode = -1; // when it exited
  int signal = 0;    // when a signal ended it
  std::string output;
  std::string errors;
};

struct Launch {
  std::string mode;
  std::vector<std::string> arguments;
  bool asNobody = false;                // drop root rights before running the program
  rlim_t fileSizeLimit = RLIM_INFINITY; // largest file the program may write
};

// Writes a line and a number to a descriptor with async-signal-safe calls only (between fork
// and exec).
void writeFailure(int inFd, const char* inText, int inNumber) {
  char digits[16];
  size_t count = 0;
  unsigned value = inNumber < 0 ? 0u : static_cast<unsigned>(inNumber);
  do {
    digits[sizeof(digits) - 1 - count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof(digits));
  ssize_t ignored = ::write(inFd, inText, std::strlen(inText));
  ignored = ::write(inFd, digits + sizeof(digits) - count, count);
  ignored = ::write(inFd, "\n", 1);
  (void)ignored;
}

// How a run ended, for failure messages: the exit code tells a child that never started
// (126: it could not drop its rights, 127: it could not be run) from one that crashed wrongly.
std::string describe(const Outcome& inRun) {
  std::string text = !inRun.ended        ? "still running after a minute"
                     : inRun.signal != 0 ? "ended by signal " + std::to_string(inRun.signal)
                                         : "exited with code " + std::to_string(inRun.exitCode);
  return text + "; standard error: " + inRun.errors;
}

// Runs the program to its end (killed after a minute: a crash must never hang). A run as
// nobody runs a copy inside inDir: the build folder may sit below folders only its owner can
// enter.
Outcome runProgram(const fs::path& inDir, const Launch& inLaunch) {
  const fs::path outFile = inDir / "stdout.txt";
  const fs::path errFile = inDir / "stderr.txt";
  std::string program = kProgram;
  if (inLaunch.asNobody) {
    const fs::path copy = inDir / fs::path(kProgram).filename();
    fs::copy_file(kProgram, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    program = copy.string();
  }
  std::vector<std::string> arguments{program, "-f"};
  arguments.insert(arguments.end(), inLaunch.arguments.begin(), inLaunch.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string modeEntry = "QF_CRASH_MODE=" + inLaunch.mode;

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::putenv(const_cast<char*>(modeEntry.c_str()));
    if (inLaunch.fileSizeLimit != RLIM_INFINITY) {
      const rlimit limit{inLaunch.fileSizeLimit, inLaunch.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (inLaunch.asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      writeFailure(STDERR_FILENO, "could not become nobody: errno ", errno);
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    writeFailure(STDERR_FILENO, "could not run the program: errno ", errno);
    ::_exit(127);
  }
  Outcome run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.output = readFile(outFile);
      run.errors = readFile(errFile);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.ended = true;
  if (WIFEXITED(status))
    run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    run.signal = WTERMSIG(status);
  run.output = readFile(outFile);
  run.errors = readFile(errFile);
  return run;
}

// A data directory with a preferences file, a dump directory "dumps" and the log file.
class Sandbox {
public:
  explicit Sandbox(const std::string& inPreferences, bool inMakeDumpDir = true) {
    static int counter = 0;
    itsDir = fs::path(testing::TempDir()) /
             ("crash-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(itsDir);
    fs::create_directories(itsDir);
    // Open to everyone: some cases run the program as an unprivileged user.
    fs::permissions(itsDir, fs::perms::all);
    if (inMakeDumpDir) {
      fs::create_directories(dumpDir());
      fs::permissions(dumpDir(), fs::perms::all);
    }
    std::ofstream(itsDir / "preferences.cfg")
        << "<CrashDumpDirectory value=\"" << dumpDir().string() << "\" />\n"
        << inPreferences;
  }
  ~Sandbox() {
    std::error_code error;
    fs::permissions(dumpDir(), fs::perms::all, error);
    fs::remove_all(itsDir, error);
  }

  const fs::path& dir() const { return itsDir; }
  fs::path dumpDir() const { return itsDir / "dumps"; }
  fs::path logFile() const { return itsDir / "crash.log"; }
  std::string log() const { return readFile(logFile()); }
  // The options that make the program keep its data and its log here.
  std::vector<std::string> arguments() const {
    return {"-d", itsDir.string(), "-lf", logFile().string()};
  }
  std::vector<fs::path> dumps() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dumpDir(), error))
      found.push_back(entry.path());
    return found;
  }

private:
  fs::path itsDir;
};

// gdb's backtrace of a dump.
std::string backtrace(const fs::path& inDump) {
  const std::string command =
      "gdb -batch -nx -ex 'info threads' -ex bt '" + kProgram + "' '" + inDump.string() + "' 2>&1";
  return qftest::runCommand(command);
}

struct CrashCase {
  const char* mode;
  int signal;
  const char* signalName;
  const char* function; // the function gdb must show in the crashing thread's backtrace
};

const CrashCase kCrashes[] = {
    {"null", SIGSEGV, "SIGSEGV", "crashByNullWrite"},
    {"abort", SIGABRT, "SIGABRT", "crashByAbort"},
    {"throw", SIGABRT, "SIGABRT", "throwUncaught"},
};

TEST(CrashTest, EveryCrashAtEveryLevelLeavesADumpGdbOpens) {
  for (const CrashCase& crash : kCrashes) {
    std::map<int, uintmax_t> sizes;
    for (int level : {0, 1, 2, 7}) {
      SCOPED_TRACE(std::string(crash.mode) + " at level " + std::to_string(level));
      Sandbox sandbox("<CrashDumpLevel value=\"" + std::to_string(level) + "\" />\n");
      const Outcome run = runProgram(sandbox.dir(), {crash.mode, sandbox.arguments()});
      ASSERT_TRUE(run.ended);
      EXPECT_EQ(run.signal, crash.signal) << describe(run);

      const std::string log = sandbox.log();
      char expected[64];
      std::snprintf(expected, sizeof(expected), "Caught an unhandled exception 0x%X at 0x",
                    crash.signal);
      EXPECT_THAT(log, HasSubstr(expected));
      EXPECT_THAT(log, HasSubstr(std::string("Fatal signal ") + crash.signalName));
      if (std::string(crash.mode) == "throw") {
        EXPECT_THAT(log, HasSubstr("Unhandled C++ exception of type std::runtime_error: "
                                   "\"nobody catches this\"."));
      }

      const std::vector<fs::path> dumps = sandbox.dumps();
      ASSERT_EQ(dumps.size(), 1u) << log;
      EXPECT_EQ(dumps[0].extension(), ".dmp");
      EXPECT_THAT(log, HasSubstr("Crash dump written to \"" + dumps[0].string() + "\"."));
      EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      sizes[level] = fs::file_size(dumps[0]);

      const std::string trace = backtrace(dumps[0]);
      EXPECT_THAT(trace,
                  HasSubstr(std::string("Program terminated with signal ") + crash.signalName));
      EXPECT_THAT(trace, HasSubstr(crash.function)) << trace;
    }
    // Level 1 adds the heap to level 0, level 2 everything else; 7 is no level and means 0.
    EXPECT_LT(sizes[0], sizes[1]) << crash.mode;
    EXPECT_LT(sizes[1], sizes[2]) << crash.mode;
    EXPECT_LT(sizes[7], sizes[1]) << crash.mode;
  }
}

TEST(CrashTest, TheCrashingThreadComesFirstAndStopsWhereItFaulted) {
  struct Case {
    const char* mode;
    const char* function;
  };
  // A crash on a second thread, and stack overflows, whose handler runs on the alternate
  // stack: the main thread's and a qfThread's.
  for (const Case& c : {Case{"thread-null", "crashByNullWrite"}, Case{"overflow", "overflowStack"},
                        Case{"thread-overflow", "overflowStack"}}) {
    SCOPED_TRACE(c.mode);
    Sandbox sandbox("");
    const Outcome run = runProgram(sandbox.dir(), {c.mode, sandbox.arguments()});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.signal, SIGSEGV) << describe(run);
    EXPECT_THAT(sandbox.log(), HasSubstr("Caught an unhandled exception 0xB at 0x"));
    const std::vector<fs::path> dumps = sandbox.dumps();
    ASSERT_EQ(dumps.size(), 1u) << sandbox.log();
    const std::string trace = backtrace(dumps[0]);
    // Frame 0 of the current thread is the function that faulted, not the signal handler.
    const size_t frame = trace.find("#0  ");
    ASSERT_NE(frame, std::string::npos) << trace;
    EXPECT_THAT(trace.substr(frame, trace.find('\n', frame) - frame), HasSubstr(c.function))
        << trace;
  }
}

TEST(CrashTest, DisabledDumpsStillLogAndOnDemandDumpsStillWork) {
  Sandbox sandbox("<CrashDumpEnabled value=\"0\" />\n");
  const Outcome crash = runProgram(sandbox.dir(), {"null", sandbox.arguments()});
  ASSERT_TRUE(crash.ended);
  EXPECT_EQ(crash.signal, SIGSEGV);
  EXPECT_THAT(sandbox.log(), HasSubstr("Caught an unhandled exception 0xB at 0x"));
  EXPECT_THAT(sandbox.log(), Not(HasSubstr("Crash dump")));
  EXPECT_TRUE(sandbox.dumps().empty());

  const Outcome ifEnabled = runProgram(sandbox.dir(), {"dump-if-enabled", sandbox.arguments()});
  EXPECT_EQ(ifEnabled.exitCode, 0);
  EXPECT_EQ(ifEnabled.output, "none\n");
  EXPECT_TRUE(sandbox.dumps().empty());

  const Outcome onDemand = runProgram(sandbox.dir(), {"dump", sandbox.arguments()});
  EXPECT_EQ(onDemand.exitCode, 0) << onDemand.errors;
  const std::vector<fs::path> dumps = sandbox.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(onDemand.output, dumps[0].string() + "\n");
  // The on-demand dump shows the program alive, inside the request for it.
  EXPECT_THAT(backtrace(dumps[0]), HasSubstr("qfCrashDumper::writeDump"));
}

TEST(CrashTest, WithoutPreferencesDumpsGoToTheDataDirectory) {
  Sandbox sandbox("");
  fs::remove(sandbox.dir() / "preferences.cfg");
  const Outcome run = runProgram(sandbox.dir(), {"dump-if-enabled", sandbox.arguments()});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  ASSERT_THAT(run.output, HasSubstr(".dmp"));
  const fs::path dump = run.output.substr(0, run.output.size() - 1);
  EXPECT_EQ(dump.parent_path(), sandbox.dir());
  EXPECT_TRUE(fs::exists(dump));
}

TEST(CrashTest, ConsoleLogGetsTheCrashLine) {
  Sandbox sandbox("");
  const Outcome run = runProgram(sandbox.dir(), {"abort", {"-d", sandbox.dir().string()}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.signal, SIGABRT) << describe(run);
  EXPECT_THAT(run.errors, HasSubstr(" Caught an unhandled exception 0x6 at 0x"));
  EXPECT_THAT(run.errors, HasSubstr(" Crash dump written to \""));
}

// A dump directory that is missing, not writable or full: the crash is logged, the process
// ends with its signal, and no dump (or part of one) is left behind.
TEST(CrashTest, BadDumpDirectoryStillLogsAndEndsWithTheSignal) {
  struct Case {
    const char* name;
    bool makeDumpDir;
    bool readOnly;
    rlim_t fileSizeLimit;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", false, false, RLIM_INFINITY, "the directory does not exist"},
      {"read-only", true, true, RLIM_INFINITY, "the directory is not writable"},
      {"full", true, false, 64 * 1024, "the file became too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox("", c.makeDumpDir);
    if (c.readOnly)
      fs::permissions(sandbox.dumpDir(), fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    Launch launch{"null", sandbox.arguments()};
    launch.asNobody = c.readOnly; // root writes anywhere
    launch.fileSizeLimit = c.fileSizeLimit;
    const Outcome run = runProgram(sandbox.dir(), launch);
    ASSERT_TRUE(run.ended) << "the crash hung";
    EXPECT_EQ(run.signal, SIGSEGV) << describe(run);
    const std::string log = sandbox.log();
    EXPECT_THAT(log, HasSubstr("Caught an unhandled exception 0xB at 0x"));
    EXPECT_THAT(log, HasSubstr("could not be written: " + std::string(c.reason)));
    EXPECT_TRUE(sandbox.dumps().empty());
  }
}

} // namespace
