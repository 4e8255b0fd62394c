// The two programs as an operator runs them in the foreground: options, exit codes, the
// listening server's start and stop lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "lattix/core/qfException.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace {

using ::testing::HasSubstr;

const std::string kGateway = QF_GATEWAY_PATH;
const std::string kAgent = QF_UPDATER_PATH;

// Every case runs under both programs, with QF_SERVICE_MANAGER=local added to the environment. The
// exit codes show that an unknown option ends the run with 1 under "-f" or "-F", while a known
// option with a bad or missing value is reported and the run still exits 0.
TEST(ProgramsTest, OptionErrorsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* errorText; // on the console log (standard error), or null
  };
  // Trace of {"-f", "-dl", "5"}: "-dl" takes no value here, so "5" is read as an option of its
  // own, reported as unknown, and the exit code is 1. Without "-f", the lone "-x" is expected to
  // exit with 87.
  const Case cases[] = {
      {{"-f", "-x"}, 1, "Unknown option \"-x\"."},
      {{"-F", "-v"}, 1, "Unknown option \"-v\"."},
      {{"-f", "-ll9"}, 0, "Incorrect argument for option \"ll\"."},
      {{"-DEBUG", "-p", "0"}, 0, "Incorrect argument for option \"p\"."},
      {{"-f", "-p"}, 0, "Option \"p\" requires an argument."},
      {{"-f", "-dl", "5"}, 1, "Unknown option \"5\"."},
      {{"-f", "-status", "-p", "80x"}, 0, "Incorrect argument for option \"p\"."},
      {{"-x"}, 87, "Unknown option \"-x\"."},
  };
  for (const std::string& program : {kGateway, kAgent}) {
    for (const Case& c : cases) {
      qfChildProcess child(program, c.args, {"QF_SERVICE_MANAGER=local"});
      ASSERT_TRUE(child.started());
      // The last argument is streamed so that a failure names its case.
      EXPECT_EQ(child.wait(), c.exitCode) << program << " " << c.args.back();
      // A null errorText skips the console check; every row above sets one.
      if (c.errorText) {
        EXPECT_THAT(child.errors(), HasSubstr(c.errorText)) << program;
      }
    }
  }
}

TEST(ProgramsTest, VersionAndStatus) {
  qfChildProcess version(kGateway, {"-vv"});
  EXPECT_EQ(version.wait(), 0);
  // MatchesRegex must match the whole output, so a second line or a missing trailing newline
  // fails.
  EXPECT_THAT(version.output(), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+:[0-9]+\n"));

  qfChildProcess status(kAgent, {"-f", "-status"});
  EXPECT_EQ(status.wait(), 0);
}

TEST(ProgramsTest, AgentListensAndStopsOnInterrupt) {
  const uint16_t port = qftest::freePort();
  const std::string dir = qftest::makeTempDir("programs");
  const std::string portText = std::to_string(port);
  qfChildProcess agent(kAgent, {"-f", "-p", portText, "-d", dir, "-ll5"});
  // Waiting for the listening line before connecting keeps the client from racing the agent's
  // startup.
  ASSERT_TRUE(agent.waitForError("Listening started on port [" + portText + "]."))
      << agent.errors();
  EXPECT_THAT(agent.errors(), HasSubstr("Starting Quillfen Updater, version "));

  // A bare TCP connection with no handshake is enough for the agent to log the request.
  qfTCPEndpoint client;
  EXPECT_EQ(client.connect(qfIPv6("127.0.0.1"), port), 0);
  EXPECT_TRUE(agent.waitForError("Connection request from [127.0.0.1]."));

  // A second agent on the same port while the first still listens must exit with 100 and the
  // port-in-use message.
  qfChildProcess second(kAgent, {"-f", "-p", portText, "-d", dir});
  EXPECT_EQ(second.wait(), 100);
  EXPECT_THAT(second.errors(), HasSubstr("Unable to create endpoint. Port might be in use."));

  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_THAT(agent.errors(), HasSubstr("Listening stopped on port [" + portText + "]."));
}

TEST(ProgramsTest, ArgumentsFromThePreferencesFile) {
  const uint16_t port = qftest::freePort();
  const std::string dir = qftest::makeTempDir("programs");
  // The port and the unknown "-zz" come only from the preferences file; the unknown option is
  // logged without stopping startup.
  std::ofstream(dir + "/preferences.cfg") << "<Arguments value=\"-p " << port << " -zz\" />\n";
  qfChildProcess agent(kAgent, {"-f", "-d", dir});
  ASSERT_TRUE(agent.waitForError("Listening started on port [" + std::to_string(port) + "]."))
      << agent.errors();
  EXPECT_THAT(agent.errors(),
              HasSubstr("Unknown argument option \"-zz\" found in preference file."));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST(ProgramsTest, AgentAnswersConnectAndTurnsAwayConnectionsBeyondItsLimit) {
  const uint16_t port = qftest::freePort();
  const std::string dir = qftest::makeTempDir("programs");
  // A limit of one makes the second Connect below the one that is turned away.
  std::ofstream(dir + "/preferences.cfg") << "<MaxCurrentConnections value=\"1\" />\n";
  const std::string portText = std::to_string(port);
  qfChildProcess agent(kAgent, {"-f", "-p", portText, "-d", dir});
  ASSERT_TRUE(agent.waitForError("Listening started on port [" + portText + "]."))
      << agent.errors();

  ConnectInfo info;
  auto first = connectToServer(qfIPv6("127.0.0.1"), port, "agent", nullptr, 0, info, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(info.protocolVersion, 769);
  EXPECT_TRUE(info.hasFingerprint);
  EXPECT_FALSE(info.notReady);
  EXPECT_THAT(info.instanceId, testing::MatchesRegex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"));
  // After the Connect, the file holds the instance id the agent reported, next to the setting
  // written before the start.
  std::ifstream stored(dir + "/preferences.cfg");
  const std::string content((std::istreambuf_iterator<char>(stored)), {});
  EXPECT_THAT(content, HasSubstr("<GUID value=\"" + info.instanceId + "\" />"));
  EXPECT_THAT(content, HasSubstr("<MaxCurrentConnections value=\"1\" />"));

  // first is still open here, so this Connect exceeds the limit and must throw with error value
  // 1030; reaching ADD_FAILURE means it was served.
  try {
    ConnectInfo second;
    connectToServer(qfIPv6("127.0.0.1"), port, "agent", nullptr, 0, second, true);
    ADD_FAILURE() << "a connection beyond the limit was served";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 1030);
  }
  EXPECT_TRUE(agent.waitForError("Connection request from [127.0.0.1] rejected."));
  first.reset();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0);
}

} // namespace
