// The update agent replacing service programs and itself, driven as the central server drives
// it ("qfcentral agent" over loopback), with the local service manager below a temporary
// folder: a service updated to a new version, broken programs reverted, the agent updating
// itself as an installed service (also in the form used under systemd), and the agent killed
// with SIGKILL at every step of both kinds of update: after a service update the agent's next
// start leaves a working program and no journal; after a self-update the watchdog brings the
// agent back by itself, even when the new program cannot start at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/platform/qfLocalServiceManager.h"
#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qftest::readFile;

const std::string kAgent = QF_UPDATER_PATH;
const std::string kNextAgent = QF_UPDATER_NEXT_PATH;
const std::string kCentral = QF_CENTRAL_PATH;
constexpr const char kService[] = "Test Service";
constexpr const char kAgentService[] = "Quillfen Updater";

// What a program prints for inOption.
std::string versionOf(const std::string& inProgram, const char* inOption = "-v") {
  qfChildProcess child(inProgram, {inOption});
  child.wait();
  return qftest::withoutLineEnd(child.output());
}

// Puts a copy of inSource at inTarget by rename, so that a target still running is no obstacle.
void replaceFile(const std::string& inSource, const std::string& inTarget) {
  fs::copy_file(inSource, inTarget + ".tmp", fs::copy_options::overwrite_existing);
  fs::rename(inTarget + ".tmp", inTarget);
}

bool eventually(const std::function<bool()>& inCheck, std::chrono::milliseconds inLimit = 20s) {
  const auto end = std::chrono::steady_clock::now() + inLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (inCheck())
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return inCheck();
}

class AgentUpdateTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/svcupdate-agent-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    itsRoot = pattern;
    for (const char* folder : {"bin", "data", "tmp", "packages", "services", "agent"})
      fs::create_directories(itsRoot / folder);
    itsPort = qftest::freePort();
    itsManager = std::make_unique<qfLocalServiceManager>((itsRoot / "services").string());
    // Everything the agent starts or is started by sees these.
    ::setenv("QF_SERVICE_MANAGER", "local", 1);
    ::setenv("QF_SERVICE_ROOT", (itsRoot / "services").c_str(), 1);
    ::setenv("TMPDIR", (itsRoot / "tmp").c_str(), 1);
    ::setenv("QF_UPDATER_TEST_TIME_DIVISOR", "25", 1);
    ::unsetenv("QF_UPDATER_TEST_KILL_AT");
    itsPreferences = "<PackagePublicKey value=\"" +
                     qftest::withoutLineEnd(readFile(keys() / "public.hex")) + "\" />\n";

    itsProgram = (itsRoot / "bin" / "testservice").string();
    fs::copy_file(QF_SERVICE_V1, itsProgram);
    install(kService, itsProgram);
    ASSERT_TRUE(itsManager->start(kService));
    ASSERT_TRUE(eventually([&] { return itsManager->state(kService) == svc_running; }));
  }

  void TearDown() override {
    stopAgent();
    for (const char* name : {kAgentService, kService}) {
      itsManager->stop(name);
      eventually([&] {
        return itsManager->state(name) != svc_running &&
               itsManager->state(name) != svc_startPending;
      });
    }
    for (const char* name :
         {"QF_SERVICE_MANAGER", "QF_SERVICE_ROOT", "TMPDIR", "QF_UPDATER_TEST_TIME_DIVISOR",
          "QF_UPDATER_TEST_KILL_AT", "QF_UPDATER_TEST_SELF_UPDATE_HANDOVER"})
      ::unsetenv(name);
    // A service that reads as stopped may still be replacing its status file in the folder.
    EXPECT_TRUE(eventually([&] {
      std::error_code error;
      fs::remove_all(itsRoot, error);
      return !error;
    }));
  }

  static fs::path keys() { return QF_AGENT_TEST_KEYS; }
  std::string address() const { return "127.0.0.1:" + std::to_string(itsPort); }
  std::string journal() const { return (itsRoot / "data" / "qfUpdateJournal").string(); }

  void install(const std::string& inName, const std::string& inProgram) {
    qfServiceConfig config;
    config.name = inName;
    config.programPath = inProgram;
    ASSERT_TRUE(itsManager->create(config)) << itsManager->lastErrorText();
  }

  // The agent in the foreground, with its data in data/, on inPort (default: the test's port).
  void startAgent(uint16_t inPort = 0) {
    std::ofstream(itsRoot / "data" / "preferences.cfg", std::ios::trunc) << itsPreferences;
    itsAgent = std::make_unique<qfChildProcess>(
        kAgent, std::vector<std::string>{"-f", "-p", std::to_string(inPort ? inPort : itsPort),
                                         "-d", (itsRoot / "data").string(), "-ll5"});
    ASSERT_TRUE(itsAgent->waitForError("Listening started on port")) << itsAgent->errors();
  }
  // Waits for the agent to end; its exit code (-1 when a signal ended it).
  int agentEnded() {
    const int code = itsAgent->wait(60s);
    itsAgentLog += itsAgent->errors();
    itsAgent.reset();
    return code;
  }
  void stopAgent() {
    if (!itsAgent)
      return;
    itsAgent->signal(SIGTERM);
    agentEnded();
  }

  // "qfcentral agent ADDRESS login FP then WORDS..." and its output.
  std::string central(const std::vector<std::string>& inWords, uint16_t inPort = 0) {
    std::vector<std::string> arguments{
        "agent", "127.0.0.1:" + std::to_string(inPort ? inPort : itsPort), "login", "FP-1", "then"};
    arguments.insert(arguments.end(), inWords.begin(), inWords.end());
    qfChildProcess client(kCentral, arguments);
    client.wait(120s);
    return client.output();
  }
  std::string key() const { return (keys() / "key.pem").string(); }

  std::string package(const std::string& inProgram) {
    const fs::path path = itsRoot / "packages" / fs::path(inProgram).filename();
    fs::copy_file(inProgram, path, fs::copy_options::overwrite_existing);
    return path.string();
  }
  std::string updateService(const std::string& inProgram, const std::string& inService = kService) {
    return central(
        {"update", package(inProgram), "--key", key(), "--type", "1", "--args", inService});
  }

  // The agent installed as a service from agent/, its preferences beside the program.
  void installAgentService() {
    fs::copy_file(kAgent, itsRoot / "agent" / "qfupdater");
    // The service is started without arguments: its port comes from the preferences.
    std::ofstream(itsRoot / "agent" / "preferences.cfg")
        << itsPreferences << "<Arguments value=\"-p " << itsPort << "\" />\n";
    install(kAgentService, (itsRoot / "agent" / "qfupdater").string());
  }
  bool agentAnswers() {
    return central({"connect-info"}).find("connect-info: ok") != std::string::npos;
  }
  std::string runningAgentVersion() {
    const std::string text = central({"connect-info"});
    const size_t at = text.find("product=");
    return at == std::string::npos ? "" : text.substr(at + 8, text.find(' ', at) - at - 8);
  }
  std::string agentProgram() const { return (itsRoot / "agent" / "qfupdater").string(); }
  std::string selfUpdateLog() const { return readFile(itsRoot / "agent" / "qfUpdater.log"); }
  // Sends a self-update to a program that ends at once: the running agent (1.0.1) comes back.
  void expectBrokenSelfUpdateReverted() {
    const std::string broken = central({"update-self", package(QF_SERVICE_EXITS), "--key", key()});
    EXPECT_NE(broken.find("update-self: ok"), std::string::npos) << broken;
    ASSERT_TRUE(eventually(
        [&] { return selfUpdateLog().find("Changes have been reverted.") != std::string::npos; },
        60s))
        << selfUpdateLog();
    EXPECT_TRUE(eventually([&] { return runningAgentVersion() == "1.0.1"; }, 30s))
        << selfUpdateLog();
    EXPECT_EQ(versionOf(agentProgram(), "-vv"), "1.0.1:2");
  }

  fs::path itsRoot;
  uint16_t itsPort = 0;
  std::string itsPreferences;
  std::string itsProgram;
  std::unique_ptr<qfLocalServiceManager> itsManager;
  std::unique_ptr<qfChildProcess> itsAgent;
  std::string itsAgentLog;
};

TEST_F(AgentUpdateTest, AServiceIsUpdatedAndBrokenProgramsAreReverted) {
  startAgent();
  EXPECT_EQ(central({"service-version", kService}),
            "login: ok\nservice-version: ok version=1.0.0 build=100\n");

  const std::string updated = updateService(QF_SERVICE_V2);
  EXPECT_NE(updated.find("update: ok"), std::string::npos) << updated << itsAgent->errors();
  EXPECT_EQ(central({"service-version", kService}),
            "login: ok\nservice-version: ok version=2.0.0 build=200\n");
  EXPECT_EQ(itsManager->state(kService), svc_running);

  const std::string broken = updateService(QF_SERVICE_EXITS);
  EXPECT_NE(broken.find("update: error 288: Unable to start service \"Test Service\"."),
            std::string::npos)
      << broken;
  EXPECT_EQ(central({"service-version", kService}),
            "login: ok\nservice-version: ok version=2.0.0 build=200\n");
  EXPECT_TRUE(eventually([&] { return itsManager->state(kService) == svc_running; }));

  const std::string unknown = updateService(QF_SERVICE_V2, "No Such Service");
  EXPECT_NE(unknown.find("update: error 288: Unable to locate service \"No Such Service\"."),
            std::string::npos)
      << unknown;
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(AgentUpdateTest, AnAgentKilledDuringAServiceUpdateRepairsItAtItsNextStart) {
  for (const char* point : {"service-stopped", "service-backup", "service-copy", "service-start"}) {
    ::setenv("QF_UPDATER_TEST_KILL_AT", point, 1);
    startAgent();
    ::unsetenv("QF_UPDATER_TEST_KILL_AT");
    updateService(QF_SERVICE_V2);
    EXPECT_EQ(agentEnded(), -1) << point << ": the agent was not killed";
    EXPECT_TRUE(fs::exists(journal())) << point;

    startAgent();
    EXPECT_TRUE(itsAgent->waitForError("Repaired an interrupted update of service \"Test "
                                       "Service\""))
        << point << "\n"
        << itsAgent->errors();
    EXPECT_FALSE(fs::exists(journal())) << point;
    EXPECT_TRUE(eventually([&] { return itsManager->state(kService) == svc_running; })) << point;
    const std::string version = versionOf(itsProgram);
    EXPECT_TRUE(version == "1.0.0:100" || version == "2.0.0:200") << point << ": " << version;
    EXPECT_FALSE(fs::exists(itsProgram + ".qfnew")) << point;
    stopAgent();
    // Back to the first version for the next step.
    itsManager->stop(kService);
    eventually([&] { return itsManager->state(kService) == svc_stopped; });
    replaceFile(QF_SERVICE_V1, itsProgram);
    ASSERT_TRUE(itsManager->start(kService));
  }
}

// Killed once the new program is in place and the service is to be started: the repair at the
// next start asks of the new program what the update would have, and reverts it when it ends
// or never reports running.
TEST_F(AgentUpdateTest, ABrokenNewProgramLeftByAKillAtStartIsRevertedAtTheNextStart) {
  for (const char* broken : {QF_SERVICE_EXITS, QF_SERVICE_SILENT}) {
    const std::string what = fs::path(broken).filename().string();
    ::setenv("QF_UPDATER_TEST_KILL_AT", "service-start", 1);
    startAgent();
    ::unsetenv("QF_UPDATER_TEST_KILL_AT");
    updateService(broken);
    EXPECT_EQ(agentEnded(), -1) << what << ": the agent was not killed";
    ASSERT_TRUE(fs::exists(journal())) << what;

    startAgent();
    EXPECT_TRUE(itsAgent->waitForError("the new program did not run, so the old program was "
                                       "restored from",
                                       60s))
        << what << "\n"
        << itsAgent->errors();
    EXPECT_TRUE(eventually([&] { return itsManager->state(kService) == svc_running; })) << what;
    EXPECT_EQ(versionOf(itsProgram), "1.0.0:100") << what;
    EXPECT_FALSE(fs::exists(journal())) << what;
    // The agent served meanwhile, and serves afterwards.
    EXPECT_EQ(central({"service-version", kService}),
              "login: ok\nservice-version: ok version=1.0.0 build=100\n")
        << what;
    stopAgent();
  }
}

// "qfupdater -audit FILE": the exit code and what it printed.
std::pair<int, std::string> auditCheck(const fs::path& inFile) {
  qfChildProcess child(kAgent, {"-audit", inFile.string()});
  const int code = child.wait();
  return {code, child.output()};
}

TEST_F(AgentUpdateTest, TheAuditLogRecordsEveryPackageEventAndShowsAnyChange) {
  startAgent();
  const fs::path script = itsRoot / "packages" / "hello.sh";
  std::ofstream(script) << "#!/bin/sh\ntrue\n";
  EXPECT_NE(central({"upload", script.string(), "--key", key()}).find("upload: ok"),
            std::string::npos);
  const fs::path other = itsRoot / "packages" / "other.pem";
  ASSERT_EQ(std::system(("openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                         "-out " +
                         other.string())
                            .c_str()),
            0);
  EXPECT_NE(central({"upload", script.string(), "--key", other.string(), "--name", "bad.sh"})
                .find("upload: error 1541"),
            std::string::npos);
  EXPECT_NE(updateService(QF_SERVICE_V2).find("update: ok"), std::string::npos);
  EXPECT_NE(updateService(QF_SERVICE_EXITS).find("update: error 288"), std::string::npos);
  stopAgent();

  const fs::path log = itsRoot / "data" / "qfUpdateAudit.log";
  auto [code, history] = auditCheck(log);
  EXPECT_EQ(code, 0) << history;
  for (const char* expected :
       {" opened ", " received peer=\"central 127.0.0.1:", " verified ", "target=\"hello.sh\"",
        " refused ", "result=\"1541 Error updating file", " installed ",
        "target=\"qfTestService_v2 for service Test Service\"", " reverted ",
        "result=\"288 Unable to start service \\x22Test Service\\x22.\""})
    EXPECT_NE(history.find(expected), std::string::npos) << expected << "\n" << history;
  EXPECT_NE(history.find("is intact: "), std::string::npos) << history;

  // One byte changed, or one line taken out: the check names the line.
  std::vector<std::string> lines;
  {
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);)
      lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 8u);
  auto rewrite = [&](const std::vector<std::string>& inLines) {
    std::ofstream file(log, std::ios::trunc);
    for (const std::string& line : inLines)
      file << line << "\n";
  };
  std::vector<std::string> flipped = lines;
  flipped[4][100] ^= 0x01;
  rewrite(flipped);
  std::tie(code, history) = auditCheck(log);
  EXPECT_EQ(code, 1) << history;
  EXPECT_NE(history.find("Line 5 of"), std::string::npos) << history;
  std::vector<std::string> shortened = lines;
  shortened.erase(shortened.begin() + 5);
  rewrite(shortened);
  std::tie(code, history) = auditCheck(log);
  EXPECT_EQ(code, 1) << history;
  EXPECT_NE(history.find("Line 6 of"), std::string::npos) << history;
  EXPECT_NE(history.find("does not follow the line before it"), std::string::npos) << history;
}

TEST_F(AgentUpdateTest, TheAgentUpdatesItselfAndRevertsAProgramThatEndsAtOnce) {
  installAgentService();
  ASSERT_TRUE(itsManager->start(kAgentService));
  ASSERT_TRUE(eventually([&] { return agentAnswers(); }));
  EXPECT_EQ(runningAgentVersion(), "1.0.0");
  ASSERT_EQ(versionOf(kNextAgent, "-vv"), "1.0.1:2");

  // An agent in the foreground refuses to replace the installed one.
  const uint16_t consolePort = qftest::freePort();
  startAgent(consolePort);
  EXPECT_EQ(central({"update-self", package(kNextAgent), "--key", key()}, consolePort),
            "login: ok\nupdate-self: error 4096: The updater is not running as a service and "
            "will not attempt to update the installed updater service.\n");
  stopAgent();
  EXPECT_EQ(versionOf(agentProgram(), "-vv"), versionOf(kAgent, "-vv"));

  const std::string accepted = central({"update-self", package(kNextAgent), "--key", key()});
  EXPECT_NE(accepted.find("update-self: ok"), std::string::npos) << accepted;
  ASSERT_TRUE(eventually([&] { return runningAgentVersion() == "1.0.1"; }, 60s)) << selfUpdateLog();
  EXPECT_EQ(versionOf(agentProgram(), "-vv"), "1.0.1:2");
  EXPECT_EQ(versionOf(agentProgram() + ".bak", "-vv"), versionOf(kAgent, "-vv"));
  EXPECT_NE(selfUpdateLog().find("Done."), std::string::npos) << selfUpdateLog();
  EXPECT_TRUE(eventually([&] { return !fs::exists(itsRoot / "agent" / "qfUpdateJournal"); }));

  // Now a program that ends at once: the running agent (1.0.1) comes back.
  expectBrokenSelfUpdateReverted();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(itsManager->state(kAgentService), svc_running);
}

TEST_F(AgentUpdateTest, AnAgentKilledDuringItsSelfUpdateComesBackWithAWorkingProgram) {
  installAgentService();
  struct Case {
    const char* point;
    std::string package;
    const char* versions; // what may run afterwards
  } cases[] = {
      {"self-replace", kNextAgent, "1.0.0 1.0.1"},
      {"self-swapped", kNextAgent, "1.0.1"},
      {"self-start", kNextAgent, "1.0.1"},
      // Killed once the new program is in place, and the new program cannot start at all:
      // nothing of it ever runs, and still the old agent comes back.
      {"self-swapped", QF_SERVICE_EXITS, "1.0.0"},
      // Killed after the watchdog started and before the journal was written, and right after
      // the journal was written: nothing was changed, and the agent comes back.
      {"self-watchdog", kNextAgent, "1.0.0"},
      {"self-journal", kNextAgent, "1.0.0"},
  };
  for (const Case& test : cases) {
    const std::string what =
        std::string(test.point) + " " + fs::path(test.package).filename().string();
    ::setenv("QF_UPDATER_TEST_KILL_AT", test.point, 1);
    ASSERT_TRUE(itsManager->start(kAgentService)) << what;
    ::unsetenv("QF_UPDATER_TEST_KILL_AT");
    ASSERT_TRUE(eventually([&] { return agentAnswers(); })) << what;
    central({"update-self", package(test.package), "--key", key()});
    // Nobody starts the agent here: the watchdog the update began with brings it back.
    ASSERT_TRUE(eventually(
        [&] {
          return selfUpdateLog().find("Repaired an interrupted self-update of service "
                                      "\"Quillfen Updater\"") != std::string::npos;
        },
        60s))
        << what << "\n"
        << selfUpdateLog();
    ASSERT_TRUE(eventually([&] { return agentAnswers(); }, 30s)) << what << "\n" << selfUpdateLog();
    std::string version;
    EXPECT_TRUE(eventually([&] { return !(version = runningAgentVersion()).empty(); })) << what;
    EXPECT_NE(std::string(test.versions).find(version), std::string::npos)
        << what << ": " << version << "\n"
        << selfUpdateLog();
    EXPECT_FALSE(fs::exists(itsRoot / "agent" / "qfUpdateJournal")) << what;
    EXPECT_FALSE(fs::exists(agentProgram() + ".qfnew")) << what;
    itsManager->stop(kAgentService);
    ASSERT_TRUE(eventually([&] { return itsManager->state(kAgentService) == svc_stopped; }));
    replaceFile(kAgent, agentProgram());
    fs::remove(itsRoot / "agent" / "qfUpdater.log");
  }
}

// A power cut once the new program is in place: the agent and its watchdog end at once, and
// the service's next start runs the new program. A new program that comes up completes the
// update; one that does not is reverted by the old program, which it started as its watchdog.
TEST_F(AgentUpdateTest, AfterAPowerCutTheNextStartKeepsOnlyANewProgramThatComesUp) {
  installAgentService();
  struct Case {
    bool brokenNew;
    const char* version; // what runs afterwards
  } cases[] = {{false, "1.0.1"}, {true, "1.0.0"}};
  for (const Case& test : cases) {
    const std::string what = test.brokenNew ? "broken new program" : "good new program";
    ::setenv("QF_UPDATER_TEST_KILL_AT", "power-cut-self-swapped", 1);
    ASSERT_TRUE(itsManager->start(kAgentService)) << what;
    ::unsetenv("QF_UPDATER_TEST_KILL_AT");
    ASSERT_TRUE(eventually([&] { return agentAnswers(); })) << what;
    central({"update-self", package(kNextAgent), "--key", key()});
    ASSERT_TRUE(eventually([&] { return itsManager->state(kAgentService) == svc_stopped; }, 30s))
        << what;
    // Nobody is left to finish the update.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(itsManager->state(kAgentService), svc_stopped) << what;
    EXPECT_TRUE(fs::exists(itsRoot / "agent" / "qfUpdateJournal")) << what;
    EXPECT_EQ(versionOf(agentProgram(), "-vv"), "1.0.1:2") << what;

    // The next start.
    if (test.brokenNew)
      ::setenv("QF_UPDATER_TEST_BROKEN_VERSION", "1.0.1", 1);
    ASSERT_TRUE(itsManager->start(kAgentService)) << what;
    ::unsetenv("QF_UPDATER_TEST_BROKEN_VERSION");
    std::string version;
    EXPECT_TRUE(eventually([&] { return (version = runningAgentVersion()) == test.version; }, 60s))
        << what << ": " << version << "\n"
        << selfUpdateLog();
    EXPECT_TRUE(eventually([&] { return !fs::exists(itsRoot / "agent" / "qfUpdateJournal"); }))
        << what;
    EXPECT_EQ(versionOf(agentProgram(), "-vv"),
              test.brokenNew ? versionOf(kAgent, "-vv") : std::string("1.0.1:2"))
        << what;
    itsManager->stop(kAgentService);
    ASSERT_TRUE(eventually([&] { return itsManager->state(kAgentService) == svc_stopped; }));
    replaceFile(kAgent, agentProgram());
    fs::remove(agentProgram() + ".bak");
    fs::remove(itsRoot / "agent" / "qfUpdater.log");
  }
}

// The form used under systemd, where the old process cannot wait for its own unit to stop: it
// swaps the files, hands over to the watchdog and ends; the watchdog starts the new program and
// reverts a broken one. Asked for here through the test seam, under the local manager.
TEST_F(AgentUpdateTest, TheHandOverFormFinishesInTheWatchdog) {
  ::setenv("QF_UPDATER_TEST_SELF_UPDATE_HANDOVER", "1", 1);
  installAgentService();
  ASSERT_TRUE(itsManager->start(kAgentService));
  ::unsetenv("QF_UPDATER_TEST_SELF_UPDATE_HANDOVER");
  ASSERT_TRUE(eventually([&] { return agentAnswers(); }));

  const std::string accepted = central({"update-self", package(kNextAgent), "--key", key()});
  EXPECT_NE(accepted.find("update-self: ok"), std::string::npos) << accepted;
  ASSERT_TRUE(eventually([&] { return runningAgentVersion() == "1.0.1"; }, 60s)) << selfUpdateLog();
  EXPECT_TRUE(eventually([&] { return !fs::exists(itsRoot / "agent" / "qfUpdateJournal"); }));
  std::string log = selfUpdateLog();
  EXPECT_NE(log.find("Replacing file...success\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Starting Quillfen Updater service..."), std::string::npos) << log;
  EXPECT_NE(log.find("service is running\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Done."), std::string::npos) << log;
  EXPECT_EQ(log.find("Repaired"), std::string::npos) << log;

  // The running 1.0.1 was started by the watchdog and so also hands over; a program that ends
  // at once is reverted by the next watchdog.
  fs::remove(itsRoot / "agent" / "qfUpdater.log");
  expectBrokenSelfUpdateReverted();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(fs::exists(itsRoot / "agent" / "qfUpdateJournal"));
}

} // namespace
