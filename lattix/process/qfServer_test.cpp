#include "lattix/process/qfServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "tests/support/qfTestLog.h"
#include "tests/support/qfTestSupport.h"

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
  using qfServer::setUpDataDirectory;
};

// Captures every log text while it exists; afterwards restores the log's level and sends the
// log to the console again.
class LogCapture : public qftest::LogCapture {
public:
  LogCapture() : itsLevel(qfInfoLog::get().level()) {}
  ~LogCapture() {
    qfInfoLog::get().setLevel(itsLevel);
    qfInfoLog::get().setDestination(qfInfoLog::dest_console);
  }

private:
  uint8_t itsLevel;
};

std::string makeDataDir(const std::string& inPreferences) {
  const std::string dir = qftest::makeTempDir("qfserver");
  if (!inPreferences.empty())
    std::ofstream(dir + "/preferences.cfg") << inPreferences;
  return dir;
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

TEST(qfServerTest, LogPreferencesAppliedFromTwoThreadsAtOnce) {
  // The accept loop and the log checker both apply the log settings; each first call of a
  // fresh server sees every setting as changed.
  LogCapture log;
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  for (int round = 0; round < 20; ++round) {
    const std::string dir = makeDataDir("");
    const std::string file = dir + "/round-" + std::to_string(round) + ".log";
    std::ofstream(dir + "/preferences.cfg") << "<LogLevel value=\"" << 4 + round % 2
                                            << "\" />\n<LogFileName value=\"" << file << "\" />\n";
    TestServer server;
    ASSERT_TRUE(parse(server, {"-d", dir}));
    server.setUpDataDirectory();
    std::atomic<bool> go{false};
    std::vector<std::thread> appliers;
    for (int t = 0; t < 2; ++t)
      appliers.emplace_back([&] {
        while (!go)
          std::this_thread::yield();
        server.applyLogPreferences();
      });
    go = true;
    for (std::thread& applier : appliers)
      applier.join();
    EXPECT_EQ(qfInfoLog::get().level(), 4 + round % 2);
    EXPECT_EQ(qfInfoLog::get().fileName(), file);
  }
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

size_t runningThreads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Waits (bounded) until the log shows inCount lines starting with inPrefix.
bool waitForLines(LogCapture& ioLog, const std::string& inPrefix, size_t inCount) {
  for (int i = 0; i < 2000 && ioLog.countStartingWith(inPrefix) < inCount; ++i)
    waitOrStop(5);
  return ioLog.countStartingWith(inPrefix) >= inCount;
}

// Connects again and again until the server serves the connection (bounded).
std::unique_ptr<qfNetObjectHandler> connectWhenServed(uint16_t inPort) {
  ConnectInfo info;
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      return connectToServer(qfIPv6("127.0.0.1"), inPort, "agent", nullptr, 0, info, true);
    } catch (const qfException&) {
      waitOrStop(50);
    }
  }
  return nullptr;
}

// Runs a server's prepare and serve on a thread of its own.
class RunningServer {
public:
  RunningServer(TestServer& ioServer, const std::string& inPreferences)
      : itsServer(ioServer), itsPort(qftest::freePort()) {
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
  // Every handler ends and is pruned at the next accepted connection (the last one's handler
  // waits for the next, as the first one's did when the count was taken).
  for (int attempt = 0;
       attempt < 100 && (server.handlerCount() > 1 || openDescriptors() > before + 2); ++attempt) {
    connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true).reset();
    waitOrStop(20);
  }
  EXPECT_LE(server.handlerCount(), 1u);
  EXPECT_LE(openDescriptors(), before + 2);
}

TEST(qfServerTest, AFloodOfIdleClientsCostsBoundedThreadsAndDescriptors) {
  LogCapture log;
  TestServer server;
  RunningServer running(server, "<MaxCurrentConnections value=\"1\" />\n");
  const std::string accepted = "Connection request from [127.0.0.1]. Currently";
  ConnectInfo info;
  auto served =
      connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true);
  const size_t threadsBefore = runningThreads();
  const size_t descriptorsBefore = openDescriptors();

  constexpr size_t kClients = 300;
  std::vector<std::unique_ptr<qfTCPEndpoint>> idle;
  for (size_t i = 0; i < kClients; ++i) {
    idle.push_back(std::make_unique<qfTCPEndpoint>());
    ASSERT_EQ(idle.back()->connect(qfIPv6("127.0.0.1"), running.port()), 0);
    // In batches that fit the listen queue, so that no connect waits for a SYN resent.
    if (idle.size() % 10 == 0) {
      ASSERT_TRUE(waitForLines(log, accepted, idle.size() + 1));
    }
  }
  ASSERT_TRUE(waitForLines(log, accepted, kClients + 1));
  // Each refusal that answers holds a thread and a few descriptors; the rest hold nothing.
  EXPECT_LE(runningThreads(), threadsBefore + qfServer::kMaxRefusals);
  EXPECT_LE(openDescriptors(), descriptorsBefore + kClients + 4 * qfServer::kMaxRefusals + 4);
  EXPECT_LE(server.refusalCount(), qfServer::kMaxRefusals);
  EXPECT_EQ(server.handlerCount(), 1u);

  // The connection being served still works.
  auto again = std::make_shared<qfNetReqConnect>(false);
  ConnectInfo answer;
  again->setConnectInfo(&answer);
  served->performRequest(again);
  EXPECT_EQ(answer.instanceId, "test");

  // Once the flood and the served client are gone, a new client is served.
  idle.clear();
  served.reset();
  EXPECT_NE(connectWhenServed(running.port()), nullptr);
}

TEST(qfServerTest, RunningOutOfDescriptorsPausesTheLoopInsteadOfEndingIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens files of its own while it checks a call; with the process
  // out of descriptors those checks fail and report the run as faulty. The default build
  // runs this test.
  GTEST_SKIP() << "needs a build without the sanitizer runtime";
#endif
  LogCapture log;
  TestServer server;
  RunningServer running(server, "");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only a few descriptors are left for clients and server together.
  rlimit low = saved;
  low.rlim_cur = openDescriptors() + 24;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<qfTCPEndpoint>> clients;
  for (int i = 0; i < 40; ++i) {
    auto client = std::make_unique<qfTCPEndpoint>();
    client->setTimeout(500);
    if (client->connect(qfIPv6("127.0.0.1"), running.port()) != 0)
      break;
    clients.push_back(std::move(client));
  }
  waitOrStop(1500); // the loop meets the limit again and again meanwhile
  const size_t failures = log.countStartingWith("Unexpected error while accepting endpoint.") +
                          log.countStartingWith("Unable to serve a connection");
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 10u) << "the accept loop spins";

  clients.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_NE(connectWhenServed(running.port()), nullptr);
  EXPECT_TRUE(server.isListening());
}

// A server that answers the handshake without encryption and then serves Connect in clear.
class PlaintextServer {
public:
  PlaintextServer() {
    EXPECT_EQ(itsListener.startListen(0, qfIPv6("127.0.0.1")), 0);
    itsThread = std::thread([this] {
      std::unique_ptr<qfNetEndpoint> peer = itsListener.accept();
      if (!peer)
        return;
      uint8_t hello[10];
      if (peer->read(hello, sizeof(hello)) != 0)
        return;
      const uint8_t answer[10] = {'Q', 'F', 'S', 'L', 1, 0, 0, 0, 0, 0};
      peer->write(answer, sizeof(answer));
      peer->flush();
      itsHandler = std::make_unique<qfNetObjectHandler>(std::move(peer), false);
      itsHandler->addResponseFactory(
          qfNOT_Connect, [] { return std::make_shared<qfNetResConnect>(ConnectInfo{}); });
      itsHandler->start();
    });
  }
  ~PlaintextServer() {
    itsListener.close();
    itsThread.join();
  }
  uint16_t port() const { return itsListener.localPort(); }

private:
  qfTCPEndpoint itsListener{nullptr, 5000};
  std::thread itsThread;
  std::unique_ptr<qfNetObjectHandler> itsHandler;
};

TEST(qfServerTest, PlaintextServerOnlyWhereThePreferenceAllowsIt) {
  struct Case {
    const char* preferences;
    bool allowed;
  };
  const Case cases[] = {
      {"", false},
      {"<AllowPlaintextServer value=\"0\" />\n", false},
      {"<AllowPlaintextServer value=\"1\" />\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferences);
    TestServer process; // the running process whose preferences count
    ASSERT_TRUE(parse(process, {"-d", makeDataDir(c.preferences)}));
    process.setUpDataDirectory();

    PlaintextServer plaintext;
    ConnectInfo info;
    std::unique_ptr<qfNetObjectHandler> client;
    try {
      client =
          connectToServer(qfIPv6("127.0.0.1"), plaintext.port(), "central", nullptr, 0, info, true);
    } catch (const qfException& e) {
      EXPECT_EQ(e.errorValue(), 515);
    }
    EXPECT_EQ(client != nullptr, c.allowed);
    if (client) {
      EXPECT_FALSE(client->isEncrypted());
    }
  }
  // A server that encrypts is taken in any case, and the connection says so.
  TestServer agent;
  RunningServer running(agent, "");
  ConnectInfo info;
  auto encrypted =
      connectToServer(qfIPv6("127.0.0.1"), running.port(), "agent", nullptr, 0, info, true);
  EXPECT_TRUE(encrypted->isEncrypted());
}

} // namespace
