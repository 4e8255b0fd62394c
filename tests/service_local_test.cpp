// The update agent program as a service: install, start, stop and remove it with the local
// service manager from the command line, as an operator would; start it the way systemd
// starts a notify unit; and watch what the running service writes to the system log.
// Everything happens below a temporary folder; the host's own services are never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

#ifndef QF_UPDATER_PATH
#error "QF_UPDATER_PATH must name the qfupdater program"
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char kProgram[] = QF_UPDATER_PATH;
constexpr const char kName[] = "Quillfen Updater";

struct Outcome {
  int exitCode = -1;
  std::string output; // standard output
  std::string errors; // standard error
};

std::string readAll(int inFd) {
  std::string text;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(inFd, buffer, sizeof(buffer))) > 0 || (count < 0 && errno == EINTR))
    if (count > 0)
      text.append(buffer, static_cast<size_t>(count));
  return text;
}

class ServiceLocalTest : public ::testing::Test {
protected:
  void SetUp() override {
    itsRoot = fs::temp_directory_path() / ("qf-service-it-" + std::to_string(::getpid()));
    fs::remove_all(itsRoot);
    fs::create_directories(itsRoot);
    itsSyslogPath = (itsRoot / "syslog.sock").string();
    // The service listens on a port of its own and keeps its data in the test folder.
    itsServiceArgs = "QF_SERVICE_ARGS=-p " + std::to_string(qftest::freePort()) + " -d " +
                     (itsRoot / "data").string();
    fs::create_directories(itsRoot / "data");
    itsSyslog = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    itsSyslogPath.copy(address.sun_path, itsSyslogPath.size());
    ASSERT_EQ(::bind(itsSyslog, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }

  void TearDown() override {
    // A failed test may leave the service running: end the process the pid file names,
    // which this test started through the manager.
    std::ifstream pidFile(itsRoot / "services" / "quillfen-updater" / "pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 1) {
      const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
      std::error_code error;
      if (fs::read_symlink(exe, error) == fs::path(kProgram))
        ::kill(pid, SIGKILL);
    }
    ::close(itsSyslog);
    fs::remove_all(itsRoot);
  }

  // Starts the program with the arguments in the test's environment (local manager, the
  // test's registry folder and syslog socket, plus inExtraEnvironment); its standard output
  // and error go to the descriptors given.
  pid_t spawn(const std::vector<std::string>& inArguments,
              const std::vector<std::string>& inExtraEnvironment, int inOut, int inErr) {
    std::vector<std::string> environment;
    const auto isOurs = [](const std::string& inEntry) {
      for (const char* prefix : {"QF_SERVICE_", "NOTIFY_SOCKET=", "INVOCATION_ID=", "QF_SYSLOG"})
        if (inEntry.rfind(prefix, 0) == 0)
          return true;
      return false;
    };
    for (const std::string& entry : qfChildProcess::currentEnvironment())
      if (!isOurs(entry))
        environment.push_back(entry);
    environment.push_back("QF_SERVICE_MANAGER=local");
    environment.push_back("QF_SERVICE_ROOT=" + (itsRoot / "services").string());
    environment.push_back("QF_SYSLOG_SOCKET=" + itsSyslogPath);
    environment.insert(environment.end(), inExtraEnvironment.begin(), inExtraEnvironment.end());
    return qfChildProcess::spawn(kProgram, inArguments, environment, inOut, inErr);
  }

  // Runs the program to its end.
  Outcome run(const std::vector<std::string>& inArguments,
              const std::vector<std::string>& inExtraEnvironment = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t child = spawn(inArguments, inExtraEnvironment, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    Outcome outcome;
    if (child > 0) {
      // Standard error is small; read it after standard output has ended.
      outcome.output = readAll(out[0]);
      outcome.errors = readAll(err[0]);
      int status = 0;
      ::waitpid(child, &status, 0);
      outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out[0]);
    ::close(err[0]);
    return outcome;
  }

  // Collects syslog lines until one matches, or five seconds have passed.
  bool syslogHas(const std::regex& inLine) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (const std::string& line : itsSyslogLines)
        if (std::regex_search(line, inLine))
          return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      timeval timeout{0, static_cast<suseconds_t>(std::min<long long>(left.count(), 500) * 1000)};
      ::setsockopt(itsSyslog, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      char buffer[2048];
      const ssize_t count = ::recv(itsSyslog, buffer, sizeof(buffer), 0);
      if (count > 0)
        itsSyslogLines.emplace_back(buffer, static_cast<size_t>(count));
    }
  }

  fs::path itsRoot;
  std::string itsServiceArgs;
  std::string itsSyslogPath;
  int itsSyslog = -1;
  std::vector<std::string> itsSyslogLines;
};

// "<priority>Mmm dd hh:mm:ss Quillfen Updater[pid]: text" with facility daemon (24).
std::regex syslogLine(int inPriority, const std::string& inText) {
  return std::regex(
      "^<" + std::to_string(24 + inPriority) +
      ">[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d Quillfen Updater\\[\\d+\\]: " + inText + "$");
}

TEST_F(ServiceLocalTest, InstallStartStopAndRemoveTheUpdateAgent) {
  Outcome outcome = run({"-i"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
  EXPECT_EQ(outcome.output, "Quillfen Updater installed.\n");
  EXPECT_TRUE(syslogHas(syslogLine(6, "The Quillfen Updater service was installed\\.")));

  outcome = run({"-i"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "Quillfen Updater is already installed.\n");

  outcome = run({"-v"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_TRUE(std::regex_search(
      outcome.output, std::regex("^Quillfen Updater, version .*\nBuild date: .*\n"
                                 "Platform: .*\nThe service is currently installed\\.\n$")))
      << outcome.output;

  // The start argument -bogus is unknown: the service logs it as an error and runs anyway.
  outcome = run({"-start"}, {itsServiceArgs + " -bogus"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
  EXPECT_TRUE(std::regex_match(
      outcome.output, std::regex("Starting Quillfen Updater\\.\n\\.* Service started\\.\n")))
      << outcome.output;
  EXPECT_TRUE(syslogHas(syslogLine(3, "Unknown option \"-bogus\"\\.")));
  EXPECT_TRUE(syslogHas(syslogLine(6, "The service was started\\.")));

  outcome = run({"-v"});
  EXPECT_NE(outcome.output.find("\nThe service is currently installed and running.\n"),
            std::string::npos)
      << outcome.output;

  outcome = run({"-start"}, {itsServiceArgs});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "Quillfen Updater is not in stopped state.\n");

  outcome = run({"-stop"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
  EXPECT_TRUE(std::regex_match(
      outcome.output, std::regex("Stopping Quillfen Updater\\.\n\\.* Service stopped\\.\n")))
      << outcome.output;
  EXPECT_TRUE(syslogHas(syslogLine(6, "The service was stopped\\.")));

  outcome = run({"-stop"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "Quillfen Updater is not running.\n");

  // Removing a running service stops it first.
  outcome = run({"-start"}, {itsServiceArgs});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  outcome = run({"-u"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
  EXPECT_TRUE(std::regex_match(
      outcome.output, std::regex("Quillfen Updater is running\\.\n"
                                 "Stopping the service\\.\n"
                                 "\\.* Service stopped\\.\n"
                                 "Quillfen Updater removed\\. You must delete the file \\(" +
                                 std::regex_replace(std::string(kProgram),
                                                    std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                 "\\) yourself\\.\n")))
      << outcome.output;
  EXPECT_TRUE(syslogHas(syslogLine(6, "The Quillfen Updater service was removed\\.")));
  EXPECT_FALSE(fs::exists(itsRoot / "services" / "quillfen-updater"));

  outcome = run({"-u"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "Quillfen Updater is not installed.\n");
}

TEST_F(ServiceLocalTest, WithoutAServiceManagerTheProgramDoesNotServe) {
  Outcome outcome = run({});
  EXPECT_EQ(outcome.exitCode, 1063 & 0xFF); // the exit status keeps the low byte
  EXPECT_NE(outcome.errors.find("Unable to start service \"Quillfen Updater\": \"The service "
                                "process could not connect to the service controller.\"."),
            std::string::npos)
      << outcome.errors;

  outcome = run({"-x"});
  EXPECT_EQ(outcome.exitCode, 87);
  EXPECT_NE(outcome.errors.find("Unknown option \"-x\"."), std::string::npos);

  outcome = run({"-start"});
  EXPECT_EQ(outcome.exitCode, 1060 & 0xFF);
  EXPECT_EQ(outcome.output, "Quillfen Updater is not in stopped state.\n");
}

TEST_F(ServiceLocalTest, StartedBySystemdTheAgentNotifiesReadinessAndStopping) {
  // systemd's side of a Type=notify unit: the notification socket and the variables it sets.
  const std::string notifyPath = (itsRoot / "notify.sock").string();
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  notifyPath.copy(address.sun_path, notifyPath.size());
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  timeval timeout{10, 0};
  ::setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const auto receive = [notify] {
    char buffer[256];
    const ssize_t count = ::recv(notify, buffer, sizeof(buffer), 0);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
  };

  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t service =
      spawn({}, {"NOTIFY_SOCKET=" + notifyPath, "INVOCATION_ID=0123abcd", itsServiceArgs}, devNull,
            devNull);
  ::close(devNull);
  ASSERT_GT(service, 0);
  EXPECT_EQ(receive(), "STATUS=Starting");
  EXPECT_EQ(receive(), "READY=1\nSTATUS=Running");
  EXPECT_TRUE(syslogHas(syslogLine(6, "The service was started\\.")));

  ::kill(service, SIGTERM); // what "systemctl stop" sends
  EXPECT_EQ(receive(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(receive(), "STATUS=Stopped");
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(syslogHas(syslogLine(6, "The service was stopped\\.")));
  ::close(notify);
}

} // namespace
