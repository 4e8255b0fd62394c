// The CrashDump request end to end: a running update agent, driven by the central server's
// command-line client (qfcentral agent), writes a dump of itself and names it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kAgent = QF_UPDATER_PATH;
const std::string kCentral = QF_CENTRAL_PATH;

// An agent in the foreground with its data in a folder of its own.
class RunningAgent {
public:
  explicit RunningAgent(const std::string& inPreferences) {
    itsDir = qftest::makeTempDir("agent-dump");
    std::ofstream(itsDir / "preferences.cfg") << inPreferences;
    itsPort = qftest::freePort();
    itsProcess = std::make_unique<qfChildProcess>(
        kAgent,
        std::vector<std::string>{"-f", "-d", itsDir.string(), "-p", std::to_string(itsPort)},
        std::vector<std::string>{"QF_SERVICE_MANAGER=local"});
    itsListening =
        itsProcess->waitForError("Listening started on port [" + std::to_string(itsPort) + "].");
  }
  ~RunningAgent() {
    itsProcess.reset();
    std::error_code error;
    fs::remove_all(itsDir, error);
  }

  bool listening() const { return itsListening; }
  const fs::path& dir() const { return itsDir; }
  std::string errors() { return itsProcess->errors(); }
  bool waitForLog(const std::string& inText) { return itsProcess->waitForError(inText); }
  // Logs in and asks for a dump; the client's output.
  std::string crashDump() {
    return qftest::runCommand("'" + kCentral + "' agent 127.0.0.1:" + std::to_string(itsPort) +
                              " login 0123456789ABCDEF then crash-dump 2>&1");
  }

private:
  fs::path itsDir;
  uint16_t itsPort = 0;
  std::unique_ptr<qfChildProcess> itsProcess;
  bool itsListening = false;
};

TEST(AgentCrashDumpTest, TheAgentDumpsItselfAndNamesTheFile) {
  RunningAgent agent("");
  ASSERT_TRUE(agent.listening()) << agent.errors();
  const std::string output = agent.crashDump();
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(output, match, std::regex("crash-dump: ok path=(\\S+) time=(\\d+)")))
      << output;
  const fs::path dump = match[1].str();
  EXPECT_EQ(dump.parent_path(), agent.dir()); // no preferences: the data directory
  EXPECT_EQ(dump.extension(), ".dmp");
  ASSERT_TRUE(fs::exists(dump));

  // The time is the file's local time in seconds from 1970: close to now.
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  const long expected = static_cast<long>(now + local.tm_gmtoff);
  EXPECT_NEAR(std::stol(match[2].str()), expected, 60);

  // The dump shows the agent alive, inside the request that asked for it.
  const std::string trace = qftest::runCommand("gdb -batch -nx -ex 'thread apply all bt' '" +
                                               kAgent + "' '" + dump.string() + "' 2>&1");
  EXPECT_THAT(trace, HasSubstr("uaNResCrashDump::readPayload")) << trace;

  // A second request writes a second file.
  const std::string again = agent.crashDump();
  ASSERT_TRUE(std::regex_search(again, match, std::regex("path=(\\S+)"))) << again;
  EXPECT_NE(fs::path(match[1].str()), dump);
}

TEST(AgentCrashDumpTest, RefusalsCarryTheirErrorValueAndText) {
  const struct {
    const char* preferences;
    const char* error;
    const char* text;
  } cases[] = {
      {"<CrashDumpEnabled value=\"0\" />\n", "4096", "Crash dumping is not enabled."},
      {"<CrashDumpDirectory value=\"no/such/folder\" />\n", "261", "Crash dumping failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RunningAgent agent(c.preferences);
    ASSERT_TRUE(agent.listening()) << agent.errors();
    EXPECT_THAT(agent.crashDump(),
                HasSubstr(std::string("crash-dump: error ") + c.error + ": " + c.text));
    EXPECT_TRUE(agent.waitForLog(std::string("CrashDump: ") + c.text)) << agent.errors();
    EXPECT_FALSE(fs::exists(agent.dir() / "no"));
  }
}

} // namespace
