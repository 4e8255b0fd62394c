#include "lattix/process/qfServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetConnect.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class TestServer : public qfServer {
public:
  explicit TestServer(uint16_t inPort = 4603)
      : qfServer("Test Server", "Test Server", "Test", "A server under test.", inPort, 100) {
    ConnectInfo info;
    info.protocolVersion = 1;
    info.instanceId = "test";
    addResponseFactory(qfNOT_Connect, [info] { return std::make_shared<qfNetResConnect>(info); });
  }
};

// Captures every log text while it exists and restores the log's settings.
class LogCapture {
public:
  LogCapture() {
    itsLevel = qfInfoLog::get().level();
    itsId = qfInfoLog::get().addSink(
        [this](int, const std::string& text) {
          std::lock_guard<std::mutex> guard(itsLock);
          itsTexts.push_back(text);
          return true;
        },
        7);
  }
  ~LogCapture() {
    qfInfoLog::get().removeSink(itsId);
    qfInfoLog::get().setLevel(itsLevel);
    qfInfoLog::get().setDestination(qfInfoLog::dest_console);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> guard(itsLock);
    return itsTexts;
  }

private:
  std::mutex itsLock;
  std::vector<std::string> itsTexts;
  int itsId;
  uint8_t itsLevel;
};

std::string makeDataDir(const std::string& inPreferences) {
  static int counter = 0;
  const std::string dir = testing::TempDir() + "/qfserver-" + std::to_string(getpid()) + "-" +
                          std::to_string(++counter);
  std::filesystem::create_directories(dir);
  if (!inPreferences.empty())
    std::ofstream(dir + "/preferences.cfg") << inPreferences;
  return dir;
}

uint16_t freePort() {
  qfTCPEndpoint probe;
  EXPECT_EQ(probe.startListen(0, qfIPv6("127.0.0.1")), 0);
  return probe.localPort();
}

bool parse(qfServer& ioServer, std::vector<std::string> inArgs) {
  qfOptionList options;
  for (std::string& arg : inArgs)
    options.add(arg);
  const bool result = ioServer.parseOptions(options);
  return result && options.firstUnconsumed() == nullptr;
}

TEST(qfServerTest, ServerOptions) {
  LogCapture log;
  {
    TestServer server;
    EXPECT_TRUE(parse(server, {"-6", "-a", "::1", "-p", "9000", "-d", "/tmp/x"}));
    EXPECT_EQ(server.addressFamily(), 23);
    EXPECT_EQ(server.listenAddress().toText(), "::1");
    EXPECT_EQ(server.port(), 9000);
  }
  {
    TestServer server;
    EXPECT_TRUE(parse(server, {"-4", "-p8111", "-a127.0.0.1"}));
    EXPECT_EQ(server.addressFamily(), 2);
    EXPECT_EQ(server.port(), 8111);
  }
  struct Case {
    std::vector<std::string> args;
    const char* message; // null: parses but leaves an entry unconsumed
  };
  const Case cases[] = {
      {{"-p", "0"}, "Incorrect argument for option \"p\"."},
      {{"-p", "70000"}, "Incorrect argument for option \"p\"."},
      {{"-p", "80x"}, "Incorrect argument for option \"p\"."},
      {{"-p"}, "Option \"p\" requires an argument."},
      {{"-d"}, "Option \"d\" requires an argument."},
      {{"-a", "-4"}, "Option \"a\" requires an argument."},
      {{"-a", "300.1.1.1"}, "Incorrect argument for option \"a\"."},
      {{"-dl", "5"}, nullptr}, // -d with the directory "l"; 5 is left over
  };
  for (const Case& c : cases) {
    TestServer server;
    EXPECT_FALSE(parse(server, c.args)) << c.args.front();
    if (c.message) {
      EXPECT_THAT(log.texts(), Contains(c.message));
    }
  }
  TestServer logLevel;
  EXPECT_TRUE(parse(logLevel, {"-dl5"})); // left to the log options
  EXPECT_TRUE(logLevel.dataPath().empty());
}

TEST(qfServerTest, LogPreferencesApplyOnlyValidChanges) {
  LogCapture log;
  qfInfoLog::get().setLevel(3);
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  TestServer server;
  const std::string dir = makeDataDir("<LogLevel value=\"9\" />\n<LogDestination value=\"4\" />\n");
  EXPECT_TRUE(parse(server, {"-d", dir}));
  server.prepare();
  EXPECT_EQ(qfInfoLog::get().level(), 3);
  EXPECT_EQ(qfInfoLog::get().destination(), qfInfoLog::dest_none);

  waitOrStop(1100); // the file's time is compared to the second
  std::ofstream(dir + "/preferences.cfg")
      << "<LogLevel value=\"6\" />\n<LogDestination value=\"3\" />\n"
      << "<LogFileName value=\"" << dir << "/agent.log\" />\n";
  server.applyLogPreferences();
  EXPECT_EQ(qfInfoLog::get().level(), 6);
  EXPECT_EQ(qfInfoLog::get().destination(), qfInfoLog::dest_file);
  EXPECT_EQ(qfInfoLog::get().fileName(), dir + "/agent.log");
  server.shutDown();
}

TEST(qfServerTest, PrepareLogsMaskedPreferencesAndAppliesArguments) {
  LogCapture log;
  qfInfoLog::get().setLevel(5);
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  TestServer server;
  const std::string dir =
      makeDataDir("<Password value=\"hunter2\" />\n<FingerPrint value=\"AB:CD\" />\n"
                  "<Server value=\"central\" />\n<Arguments value=\"-p 9000 -zz\" />\n");
  EXPECT_TRUE(parse(server, {"-d", dir}));
  server.prepare();
  EXPECT_EQ(server.port(), 9000);
  const std::vector<std::string> texts = log.texts();
  EXPECT_THAT(texts, Contains("Unknown argument option \"-zz\" found in preference file."));
  EXPECT_THAT(texts, Contains("Data path: \"" + dir + "\""));
  EXPECT_THAT(texts, Contains("Starting LogCheckerThread"));
  const auto content = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.rfind("Preference file content: \n", 0) == 0;
  });
  ASSERT_NE(content, texts.end());
  EXPECT_THAT(*content, HasSubstr("<Password value=\"*****\" />"));
  EXPECT_THAT(*content, HasSubstr("<FingerPrint value=\"*****\" />"));
  EXPECT_THAT(*content, HasSubstr("<Server value=\"central\" />"));
  for (const std::string& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  }
  server.shutDown();
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Runs a server's prepare and serve on a thread of its own.
class RunningServer {
public:
  RunningServer(TestServer& ioServer, const std::string& inPreferences)
      : itsServer(ioServer), itsPort(freePort()) {
    const std::string dir = makeDataDir(inPreferences);
    EXPECT_TRUE(parse(ioServer, {"-p", std::to_string(itsPort), "-d", dir, "-4"}));
    itsServer.mainThreadEvent().reset();
    itsThread = std::thread([this] {
      itsServer.prepare();
      itsServer.serve();
    });
    while (!itsServer.isListening())
      waitOrStop(5);
  }
  ~RunningServer() {
    itsServer.requestStop();
    itsThread.join();
    itsServer.shutDown();
  }
  uint16_t port() const { return itsPort; }

private:
  TestServer& itsServer;
  uint16_t itsPort;
  std::thread itsThread;
};

TEST(qfServerTest, ConnectionLimitTurnsTheExtraClientAway) {
  LogCapture log;
  TestServer server;
  RunningServer running(server, "<MaxCurrentConnections value=\"1\" />\n");
  ConnectInfo info;
  auto first =
      connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true);
  EXPECT_EQ(info.instanceId, "test");
  try {
    connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true);
    ADD_FAILURE() << "a second connection was served";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 1030);
  }
  EXPECT_THAT(log.texts(), Contains("Connection request from [127.0.0.1] rejected."));
  first.reset();
  // Once the first connection has ended, a new one is served.
  std::unique_ptr<qfNetObjectHandler> again;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    try {
      again = connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true);
    } catch (const qfException&) {
      waitOrStop(20);
    }
  }
  EXPECT_NE(again, nullptr);
}

TEST(qfServerTest, MisbehavingPeersNeitherWedgeTheLoopNorLeak) {
  LogCapture log;
  TestServer server;
  RunningServer running(server, "");
  ConnectInfo info;
  connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true).reset();
  const size_t before = openDescriptors();
  for (int i = 0; i < 5; ++i) {
    { // connects and vanishes
      qfTCPEndpoint vanishing;
      ASSERT_EQ(vanishing.connect(qfIPv6("127.0.0.1"), running.port()), 0);
    }
    { // sends garbage instead of a handshake
      qfTCPEndpoint garbage;
      ASSERT_EQ(garbage.connect(qfIPv6("127.0.0.1"), running.port()), 0);
      garbage.write("GET / HTTP/1.0\r\n\r\n", 18);
      garbage.flush();
    }
  }
  // A silent peer that stays connected does not hold up the next client.
  qfTCPEndpoint silent;
  ASSERT_EQ(silent.connect(qfIPv6("127.0.0.1"), running.port()), 0);
  auto healthy =
      connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true);
  EXPECT_NE(healthy, nullptr);
  silent.close();
  healthy.reset();
  // Every handler ends and is pruned at the next accepted connection.
  for (int attempt = 0; attempt < 100 && server.handlerCount() > 1; ++attempt) {
    connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true).reset();
    waitOrStop(20);
  }
  EXPECT_LE(server.handlerCount(), 1u);
  EXPECT_LE(openDescriptors(), before + 2);
}

} // namespace
