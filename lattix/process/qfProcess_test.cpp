/*
 * Drives qfProcess's foreground run through TestProcess, whose option level accepts only the log
 * options (or, with itsUseBaseOptions, hands everything to the base level), and whose serve and
 * shutDown count their calls and run scripted callables. The fixture adds a log sink that records
 * every line as "level:text", so cases can check what was logged. TearDown restores the log's
 * level, name and destination, because the log is a shared singleton that outlives each case. The
 * cases cover option errors and exit codes, the effects of the log options, exceptions in the main
 * sequence, a stop by SIGINT, version and usage output, and parsePort.
 */
#include "lattix/process/qfProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/qfBuildInfo.h"

namespace {

using ::testing::HasSubstr;

// A process whose level options are the log options, with scriptable steps.
class TestProcess : public qfProcess {
public:
  TestProcess() : qfProcess("Test Service", "Second Name", "Test") {}

  bool parseOptions(qfOptionList& ioOptions) override {
    // When itsUseBaseOptions is false, each entry is offered to parseLogOption, and the first
    // rejected value stops parsing with false, which ends the run without serving. Entries that
    // are not log options stay unconsumed, and run then reports them as unknown.
    if (itsUseBaseOptions)
      return qfProcess::parseOptions(ioOptions);
    for (size_t i = 0; i < ioOptions.size(); ++i)
      if (!parseLogOption(ioOptions, i))
        return false;
    return true;
  }
  // 42 is only a marker: the -status case expects run to return whatever reportStatus returns,
  // without serving.
  int32_t reportStatus() override { return 42; }
  void serve() override {
    // The counters let cases check that serve ran zero times or once, and that shutDown ran
    // exactly once even when serve threw.
    ++itsServed;
    if (itsServe)
      itsServe();
  }
  void shutDown() override {
    ++itsShutDowns;
    if (itsShutDown)
      itsShutDown();
  }

  bool itsUseBaseOptions = false;
  int itsServed = 0;
  int itsShutDowns = 0;
  std::function<void()> itsServe;
  std::function<void()> itsShutDown;
};

class qfProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The lambda captures this, so the sink id is kept and TearDown removes the sink before the
    // fixture and its itsLog go away.
    itsSinkId = qfInfoLog::get().addSink(
        [this](int level, const std::string& text) {
          itsLog.push_back(std::to_string(level) + ":" + text);
          return true;
        },
        7);
  }
  void TearDown() override {
    qfInfoLog::get().removeSink(itsSinkId);
    // Cases change the shared log through -ll and -lf, so it is put back to level 3 with the
    // console destination for the next test.
    qfInfoLog::get().setLevel(3);
    qfInfoLog::get().setNameAndDestination("", qfInfoLog::dest_console);
  }
  int32_t run(TestProcess& ioProcess, std::vector<const char*> inArgs) {
    // Prepends a program name as argv[0], as a real command line has, so the listed options follow
    // it.
    inArgs.insert(inArgs.begin(), "test");
    return ioProcess.run(static_cast<int>(inArgs.size()), inArgs.data());
  }
  bool logged(const std::string& inLine) const {
    return std::find(itsLog.begin(), itsLog.end(), inLine) != itsLog.end();
  }

  std::vector<std::string> itsLog;
  int itsSinkId = 0;
};

TEST_F(qfProcessTest, OptionErrorsAndExitCodes) {
  struct Case {
    std::vector<const char*> args;
    int32_t exitCode;
    int served;
    const char* logLine; // expected level-0 line, or null
  };
  // A rejected log value ends the run with exit code 0 and no serve, while a leftover entry gives
  // exit code 1. For example, "-ll5 extra" sets the level, then "extra" stays unconsumed and is
  // reported as unknown. The error for -ld9 names the option "dl", so -ld is reported under the
  // -dl spelling.
  const Case cases[] = {
      {{"-x"}, 1, 0, "0:Unknown option \"-x\"."},
      {{"-F", "-DEBUG", "-f"}, 0, 1, nullptr}, // mode switches never reach the parsers
      {{"-ll9"}, 0, 0, "0:Incorrect argument for option \"ll\"."},
      {{"-ll", "-x"}, 0, 0, "0:Incorrect argument for option \"ll\"."},
      {{"-ll"}, 0, 0, "0:Incorrect argument for option \"ll\"."},
      {{"-dl", "6"}, 0, 0, "0:Incorrect argument for option \"dl\"."},
      {{"-ld9"}, 0, 0, "0:Incorrect argument for option \"dl\"."},
      {{"-ld", "3"}, 0, 1, nullptr},
      {{"-status"}, 42, 0, nullptr},
      {{"-ll5", "extra"}, 1, 0, "0:Unknown option \"extra\"."},
  };
  for (const Case& c : cases) {
    TestProcess process;
    itsLog.clear();
    // The first argument is streamed with each failure so that the cases can be told apart.
    EXPECT_EQ(run(process, c.args), c.exitCode) << c.args.front();
    EXPECT_EQ(process.itsServed, c.served) << c.args.front();
    if (c.logLine) {
      EXPECT_TRUE(logged(c.logLine)) << c.args.front();
    }
  }
}

TEST_F(qfProcessTest, LogOptionsSetLevelAndDestination) {
  qfInfoLog& log = qfInfoLog::get();
  // The separate and the attached spelling of the value must both set level 5; setLevel(3) before
  // each run makes the change observable.
  for (const auto& args : {std::vector<const char*>{"-ll", "5"}, {"-ll5"}}) {
    TestProcess process;
    log.setLevel(3);
    EXPECT_EQ(run(process, args), 0);
    EXPECT_EQ(log.level(), 5);
  }
  {
    TestProcess process;
    EXPECT_EQ(run(process, {"-lf", "system"}), 0);
    EXPECT_EQ(log.destination(), qfInfoLog::dest_system);
    // The system destination takes the process name, not the short name, as the log name.
    EXPECT_EQ(log.name(), "Test Service");
  }
  {
    TestProcess process;
    EXPECT_EQ(run(process, {"-lfCONSOLE"}), 0);
    EXPECT_EQ(log.destination(), qfInfoLog::dest_console);
  }
  {
    TestProcess process;
    const std::string file = testing::TempDir() + "/options.log";
    EXPECT_EQ(run(process, {"-lf", file.c_str()}), 0);
    EXPECT_EQ(log.destination(), qfInfoLog::dest_file);
    EXPECT_EQ(log.fileName(), file);
  }
  {
    TestProcess process;
    // The destination is reset to console first, so only -lf itself can account for the file
    // destination afterwards.
    log.setDestination(qfInfoLog::dest_console);
    EXPECT_EQ(run(process, {"-lf", "-ll3"}), 0); // no value: the file
    EXPECT_EQ(log.destination(), qfInfoLog::dest_file);
  }
  {
    TestProcess process;
    log.setDestination(qfInfoLog::dest_console);
    EXPECT_EQ(run(process, {"-dl5,,,F"}), 0); // fifth value character F: the file
    EXPECT_EQ(log.destination(), qfInfoLog::dest_file);
  }
}

TEST_F(qfProcessTest, ExceptionsInTheMainSequenceSetTheExitCode) {
  struct Case {
    std::function<void()> serve;
    std::function<void()> shutDown;
    int32_t exitCode;
    const char* logPart;
  };
  // Any std::exception from serve gives 100, and a qfException's own text is logged at level 0. A
  // non-standard throw gives 101 with a line naming the source path. A non-standard throw from
  // shutDown gives 102. A std::exception from shutDown keeps exit code 0 and is logged at level 6.
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, nullptr, 100, "\"boom\""},
      {[] { throw qfException(515, "Port in use."); }, nullptr, 100, "0:Port in use."},
      {[] { throw 5; }, nullptr, 101, "lattix/process/qfProcess"},
      {nullptr, [] { throw 5; }, 102, nullptr},
      {nullptr, [] { throw std::runtime_error("late"); }, 0, "6:late"},
  };
  for (const Case& c : cases) {
    TestProcess process;
    process.itsServe = c.serve;
    process.itsShutDown = c.shutDown;
    itsLog.clear();
    EXPECT_EQ(run(process, {}), c.exitCode);
    EXPECT_EQ(process.itsShutDowns, 1); // shutDown always runs
    if (c.logPart) {
      EXPECT_THAT(itsLog, testing::Contains(HasSubstr(c.logPart)));
    }
  }
}

TEST_F(qfProcessTest, InterruptSignalEndsServe) {
  TestProcess process;
  // The infinite wait ends only if the installed console control handler turns SIGINT into a stop
  // request on the main thread's event; without it this test would hang.
  process.itsServe = [&process] {
    ::raise(SIGINT);
    process.mainThreadEvent().wait(kInfinite);
  };
  EXPECT_EQ(run(process, {}), 0);
  EXPECT_EQ(process.itsShutDowns, 1);
  EXPECT_TRUE(process.isStopRequested());
}

TEST_F(qfProcessTest, BaseOptionsPrintVersionAndUsage) {
  {
    TestProcess process;
    process.itsUseBaseOptions = true;
    testing::internal::CaptureStdout();
    // -vv writes only "<version number>:<build number>" and a newline to stdout, and ends the run
    // with 0 before serving.
    EXPECT_EQ(run(process, {"-vv"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(qf::build::kVersionNumber) + ":" + qf::build::kBuildNumber + "\n");
    EXPECT_EQ(process.itsServed, 0);
  }
  {
    TestProcess process;
    process.itsUseBaseOptions = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(process, {"-?"}), 0);
    const std::string usage = testing::internal::GetCapturedStdout();
    // The usage starts with a blank line, then the name, versionText and secondName, and it ends
    // with three newlines.
    EXPECT_THAT(usage, testing::StartsWith("\nTest Service, version " + process.versionText() +
                                           " -- Second Name.\n"));
    EXPECT_THAT(usage, HasSubstr("\nBuild date: "));
    EXPECT_THAT(usage, HasSubstr("\nPlatform: Linux "));
    EXPECT_THAT(usage, testing::EndsWith("\n\n\n"));
  }
  {
    TestProcess process;
    process.itsUseBaseOptions = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(process, {"-v"}), 0);
    const std::string version = testing::internal::GetCapturedStdout();
    EXPECT_THAT(version, testing::StartsWith("Test Service, version "));
    // -v prints exactly three lines: name and version, build date, platform.
    EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 3);
  }
}

TEST(qfProcessStaticTest, VersionTextAndPorts) {
  TestProcess process;
  // versionText is the version number, then " x64 ", then eight characters in brackets.
  EXPECT_THAT(process.versionText(),
              testing::MatchesRegex(std::string(qf::build::kVersionNumber) + " x64 \\[.{8}\\]"));
  struct Case {
    const char* text;
    int port; // -1: rejected
  };
  // Leading zeros are allowed even past five digits ("0000000000065535" is 65535), but zero is
  // rejected however it is spelled ("00000"). A lone plus, a minus, a leading space, trailing
  // text, an empty string and values above 65535, even past 32 bits ("99999999999"), are all
  // rejected.
  const Case cases[] = {{"8111", 8111},
                        {"+80", 80},
                        {"65535", 65535},
                        {"0", -1},
                        {"65536", -1},
                        {"70000", -1},
                        {"80x", -1},
                        {"", -1},
                        {"+", -1},
                        {"-5", -1},
                        {" 80", -1},
                        {"000080", 80},
                        {"0000000000065535", 65535},
                        {"00000", -1},
                        {"99999999999", -1}};
  for (const Case& c : cases) {
    const auto port = qfProcess::parsePort(c.text);
    EXPECT_EQ(port ? *port : -1, c.port) << c.text;
  }
}

} // namespace
