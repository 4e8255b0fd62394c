/*
 * Tests the systemd service manager, the systemd launch and notify helpers, and the choice between
 * service managers, each through its public interface. Most manager tests give the manager a
 * FakeSystemctl runner instead of the real systemctl. The fake records every command as an
 * argument vector and answers "show" from an in-memory table. The fixture gives each test its own
 * temporary unit folder, named by process id and test name. The runner, notify and choice tests
 * touch the real system: they spawn programs, bind Unix datagram sockets and change environment
 * variables.
 */
#include "lattix/platform/qfSystemdServiceManager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using Result = qfSystemdServiceManager::CommandResult;

using qftest::readFile;

// Plays systemctl: records every command and answers "show" from a table of unit
// properties; other commands succeed unless listed in itsFailing.
class FakeSystemctl {
public:
  // The lambda captures this, so the fake must outlive every manager built from it; the fixture
  // keeps both as members of the same test object.
  qfSystemdServiceManager::CommandRunner runner() {
    return [this](const Argv& inArgv) { return run(inArgv); };
  }

  // Every call is recorded before it is answered, so "show" queries also land in itsCommands and
  // actions() has to filter them out. The exit status stays 0 unless the verb is listed in
  // itsFailing.
  Result run(const Argv& inArgv) {
    itsCommands.push_back(inArgv);
    Result result;
    result.exitStatus = 0;
    // The unit is taken from the last argument, which is where the manager puts it after "--". An
    // unknown unit reads as LoadState=not-found and ActiveState=inactive, and the "Not There"
    // cases below use this.
    if (inArgv.size() >= 2 && inArgv[1] == "show") {
      const std::string& unit = inArgv.back();
      const auto found = itsUnits.find(unit);
      // All four properties are written whatever --property asked for, so the manager's parsing
      // must pick out the keys it wants rather than rely on their order or count.
      result.output =
          "LoadState=" + (found == itsUnits.end() ? "not-found" : found->second.load) +
          "\nActiveState=" + (found == itsUnits.end() ? "inactive" : found->second.active) +
          "\nDescription=" + (found == itsUnits.end() ? "" : found->second.description) +
          "\nExecStart=" + (found == itsUnits.end() ? "" : found->second.execStart) + "\n";
      return result;
    }
    // The verb is argv[1], so {"enable"} fails only enable commands. The error text has a second
    // line so a test can check that only the first line reaches lastErrorText.
    if (inArgv.size() >= 2 && itsFailing.count(inArgv[1]) != 0) {
      result.exitStatus = 1;
      result.errorOutput = "Failed to " + inArgv[1] + " unit: Access denied\nmore\n";
    }
    return result;
  }

  // Commands other than "show", each as one blank-separated text.
  std::vector<std::string> actions() const {
    std::vector<std::string> texts;
    for (const Argv& argv : itsCommands) {
      if (argv.size() >= 2 && argv[1] == "show")
        continue;
      std::string text;
      // Joins with single spaces: {"systemctl","enable","--","x.service"} becomes "systemctl
      // enable -- x.service".
      for (const std::string& word : argv)
        text += (text.empty() ? "" : " ") + word;
      texts.push_back(text);
    }
    return texts;
  }

  // The defaults describe a loaded, stopped unit, so touching itsUnits[name] is enough to make a
  // unit exist.
  struct Unit {
    std::string load = "loaded";
    std::string active = "inactive";
    std::string description;
    std::string execStart;
  };
  // Keyed by unit file name, such as quillfen-updater.service, not by the service name the manager
  // is given.
  std::map<std::string, Unit> itsUnits;
  // Verbs (argv[1]) whose commands answer with exit status 1.
  std::set<std::string> itsFailing;
  // Holds every command, "show" included; tests clear it to inspect only the commands that follow.
  std::vector<Argv> itsCommands;
};

class qfSystemdServiceManagerTest : public ::testing::Test {
protected:
  // The folder name includes pid and test name so separate tests and parallel runs never share
  // files; remove_all first clears anything an earlier aborted run left behind.
  void SetUp() override {
    itsFolder = fs::temp_directory_path() /
                ("qf-systemd-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(itsFolder);
    fs::create_directories(itsFolder);
  }
  void TearDown() override { fs::remove_all(itsFolder); }

  // Each call builds a fresh manager that writes unit files into itsFolder and sends commands to
  // itsSystemctl.
  qfSystemdServiceManager manager() {
    return qfSystemdServiceManager(itsFolder.string(), itsSystemctl.runner());
  }
  // "Quillfen Updater" maps to quillfen-updater.service, and the "tcpip" dependency becomes
  // network-online.target in the unit text.
  static qfServiceConfig updaterConfig() {
    qfServiceConfig config;
    config.name = "Quillfen Updater";
    config.displayName = "Quillfen Updater";
    config.description = "Allows the Quillfen Suite to perform automatic updating.";
    config.programPath = "/opt/quillfen/bin/qfupdater";
    config.dependencies = {"tcpip"};
    return config;
  }

  fs::path itsFolder;
  FakeSystemctl itsSystemctl;
};

// A process that systemd started knows it from INVOCATION_ID and keeps it from its children.
TEST(qfServiceLaunchTest, AnInvocationIdMarksASystemdLaunchAndIsConsumed) {
  ::unsetenv("QF_SERVICE_NAME");
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  // Without consuming, INVOCATION_ID stays set. With inConsume true it is unset, so a second
  // consuming call finds no marker and returns launch_none. The other two variables are cleared
  // first so the outcome depends on INVOCATION_ID alone.
  EXPECT_EQ(qfServiceLaunch::launch_systemd, qfServiceLaunch::fromEnvironment(false).kind);
  EXPECT_NE(nullptr, ::getenv("INVOCATION_ID"));
  EXPECT_EQ(qfServiceLaunch::launch_systemd, qfServiceLaunch::fromEnvironment(true).kind);
  EXPECT_EQ(nullptr, ::getenv("INVOCATION_ID"));
  EXPECT_EQ(qfServiceLaunch::launch_none, qfServiceLaunch::fromEnvironment(true).kind);
}

TEST(qfSystemdServiceManagerNames, UnitNamesKeepOnlySafeCharacters) {
  // Letters are lowered, spaces become hyphens, characters such as '/', '$', ';' are dropped,
  // underscore and dot are kept, and ".service" is appended. "../etc" loses its slash and is
  // refused. "%$!" leaves nothing, so it also yields an empty name.
  const std::pair<const char*, const char*> kCases[] = {
      {"Quillfen Updater", "quillfen-updater.service"},
      {"Quillfen Web Services", "quillfen-web-services.service"},
      {"a/b$c;d", "abcd.service"},
      {"My_Svc.2", "my_svc.2.service"},
      {"../etc", ""}, // would begin with a dot
      {"%$!", ""},
  };
  for (const auto& [name, unit] : kCases)
    EXPECT_EQ(qfSystemdServiceManager::unitName(name), unit) << name;
}

TEST(qfSystemdServiceManagerUnitText, WritesANotifyUnitWithTheNetworkDependency) {
  qfServiceConfig config;
  config.name = "Quillfen Updater";
  config.description = "Allows automatic updating.";
  config.programPath = "\"/opt/quillfen/bin/qfupdater\"";
  config.dependencies = {"tcpip"};
  // The path given in quotes comes out in the same quotes. Type=notify means systemd waits for the
  // READY=1 that qfSdNotifier sends for svc_running.
  EXPECT_EQ(qfSystemdServiceManager::unitText(config).value_or("none"),
            "[Unit]\n"
            "Description=Allows automatic updating.\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/quillfen/bin/qfupdater\"\n"
            "KillMode=process\n"
            "LimitNOFILE=65536\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(qfSystemdServiceManagerUnitText, FreeTextsCannotAddDirectives) {
  qfServiceConfig config;
  config.name = "svc";
  // The newline becomes a space and the trailing backslash goes, so the description cannot open a
  // new line. '%' is doubled because it starts a systemd specifier. The path is quoted with '"'
  // and '\' escaped and '$' doubled. "Other Service" becomes other-service.service in After= and
  // Requires=, and "TCPIP" matches tcpip regardless of case.
  config.description = "100% sure\nExecStartPre=/bin/evil \\";
  config.programPath = "/opt/my \"odd\" $HOME\\dir/prog%n";
  config.dependencies = {"Other Service", "TCPIP"};
  const std::string text = qfSystemdServiceManager::unitText(config).value_or("");
  EXPECT_NE(text.find("Description=100%% sure ExecStartPre=/bin/evil\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nExecStartPre"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"/opt/my \\\"odd\\\" $$HOME\\\\dir/prog%%n\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("After=other-service.service network-online.target\n"), std::string::npos);
  EXPECT_NE(text.find("Requires=other-service.service\n"), std::string::npos);

  // Without a description the display name (or the name) describes the unit.
  config.description.clear();
  config.displayName = "Shown";
  EXPECT_NE(qfSystemdServiceManager::unitText(config)->find("Description=Shown\n"),
            std::string::npos);

  // A relative path, an empty path and a path holding a newline each make unitText return no
  // value.
  for (const char* path : {"relative/prog", "", "/bin/a\nb"}) {
    config.programPath = path;
    EXPECT_FALSE(qfSystemdServiceManager::unitText(config).has_value()) << path;
  }
}

// create writes the unit file with mode 0644 and contents equal to unitText, then sends
// daemon-reload before enable so systemd knows the new file when it is enabled.
TEST_F(qfSystemdServiceManagerTest, CreateWritesTheUnitThenReloadsAndEnables) {
  qfSystemdServiceManager systemd = manager();
  ASSERT_TRUE(systemd.create(updaterConfig())) << systemd.lastErrorText();
  EXPECT_EQ(systemd.lastError(), 0u);
  const std::string unit = readFile(itsFolder / "quillfen-updater.service");
  EXPECT_EQ(unit, *qfSystemdServiceManager::unitText(updaterConfig()));
  EXPECT_EQ(fs::status(itsFolder / "quillfen-updater.service").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(itsSystemctl.actions(),
            (std::vector<std::string>{"systemctl daemon-reload",
                                      "systemctl enable -- quillfen-updater.service"}));
  // Every command is an argument vector: the unit name is one argument of its own.
  EXPECT_EQ(itsSystemctl.itsCommands.back(),
            (Argv{"systemctl", "enable", "--", "quillfen-updater.service"}));

  // Now the file exists: a second create is refused and writes nothing.
  itsSystemctl.itsCommands.clear();
  // Apart from "show" queries, isInstalled and the refused create send no command at all.
  EXPECT_TRUE(systemd.isInstalled("Quillfen Updater"));
  EXPECT_FALSE(systemd.create(updaterConfig()));
  EXPECT_EQ(systemd.lastError(), qfSvcErr_exists);
  EXPECT_TRUE(itsSystemctl.actions().empty());
}

// When enable fails, the manager deletes the unit file and reloads again so systemd forgets it.
// The error text is "systemctl: " plus the first line of systemctl's error output.
TEST_F(qfSystemdServiceManagerTest, CreateTakesTheUnitBackWhenEnablingFails) {
  itsSystemctl.itsFailing = {"enable"};
  qfSystemdServiceManager systemd = manager();
  EXPECT_FALSE(systemd.create(updaterConfig()));
  EXPECT_EQ(systemd.lastError(), qfSvcErr_managerRefused);
  EXPECT_EQ(systemd.lastErrorText(), "systemctl: Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(itsFolder / "quillfen-updater.service"));
  EXPECT_EQ(itsSystemctl.actions(),
            (std::vector<std::string>{"systemctl daemon-reload",
                                      "systemctl enable -- quillfen-updater.service",
                                      "systemctl daemon-reload"}));
  EXPECT_TRUE(fs::is_empty(itsFolder)); // no temporary file left either
}

TEST_F(qfSystemdServiceManagerTest, RemoveDisablesDeletesAndReloads) {
  qfSystemdServiceManager systemd = manager();
  // Removing a unit that has no file fails with qfSvcErr_doesNotExist.
  EXPECT_FALSE(systemd.remove("Quillfen Updater"));
  EXPECT_EQ(systemd.lastError(), qfSvcErr_doesNotExist);

  ASSERT_TRUE(systemd.create(updaterConfig()));
  itsSystemctl.itsCommands.clear();
  ASSERT_TRUE(systemd.remove("Quillfen Updater")) << systemd.lastErrorText();
  EXPECT_FALSE(fs::exists(itsFolder / "quillfen-updater.service"));
  // The unit is disabled while its file still exists, then the file is deleted, and the reload
  // comes last.
  EXPECT_EQ(itsSystemctl.actions(),
            (std::vector<std::string>{"systemctl disable -- quillfen-updater.service",
                                      "systemctl daemon-reload"}));
}

TEST_F(qfSystemdServiceManagerTest, StatesMapFromActiveState) {
  // Both "active" and "reloading" count as running, and "failed" counts as stopped. An unlisted
  // value such as "maintenance" reads as unknown.
  const std::pair<const char*, qfServiceState> kCases[] = {
      {"active", svc_running},          {"reloading", svc_running},
      {"activating", svc_startPending}, {"deactivating", svc_stopPending},
      {"inactive", svc_stopped},        {"failed", svc_stopped},
      {"maintenance", svc_unknown},
  };
  qfSystemdServiceManager systemd = manager();
  for (const auto& [active, state] : kCases) {
    itsSystemctl.itsUnits["quillfen-updater.service"].active = active;
    EXPECT_EQ(systemd.state("Quillfen Updater"), state) << active;
  }
  // A LoadState of not-found gives svc_unknown and qfSvcErr_doesNotExist. The query asks for only
  // LoadState and ActiveState, with the unit after "--".
  EXPECT_EQ(systemd.state("Not There"), svc_unknown);
  EXPECT_EQ(systemd.lastError(), qfSvcErr_doesNotExist);
  EXPECT_EQ(
      itsSystemctl.itsCommands.back(),
      (Argv{"systemctl", "show", "--property=LoadState,ActiveState", "--", "not-there.service"}));
}

// start and stop read the state first: an active unit gets no start and an inactive one no stop.
// --no-block makes systemctl return without waiting for the job, so callers such as qfNTService
// poll for the state themselves.
TEST_F(qfSystemdServiceManagerTest, StartAndStopDoNotBlockAndToleratePresentStates) {
  qfSystemdServiceManager systemd = manager();
  FakeSystemctl::Unit& unit = itsSystemctl.itsUnits["quillfen-updater.service"];

  unit.active = "inactive";
  EXPECT_TRUE(systemd.start("Quillfen Updater"));
  unit.active = "active";
  EXPECT_TRUE(systemd.start("Quillfen Updater")); // already running: no second start
  EXPECT_TRUE(systemd.stop("Quillfen Updater"));
  unit.active = "inactive";
  EXPECT_TRUE(systemd.stop("Quillfen Updater")); // not running: nothing to send
  EXPECT_EQ(systemd.lastError(), 0u);
  EXPECT_EQ(itsSystemctl.actions(),
            (std::vector<std::string>{"systemctl start --no-block -- quillfen-updater.service",
                                      "systemctl stop --no-block -- quillfen-updater.service"}));

  itsSystemctl.itsFailing = {"start"};
  // A refused start gives qfSvcErr_managerRefused; an unknown unit gives qfSvcErr_doesNotExist.
  EXPECT_FALSE(systemd.start("Quillfen Updater"));
  EXPECT_EQ(systemd.lastError(), qfSvcErr_managerRefused);
  EXPECT_FALSE(systemd.start("Not There"));
  EXPECT_EQ(systemd.lastError(), qfSvcErr_doesNotExist);
}

TEST_F(qfSystemdServiceManagerTest, QueryConfigReadsProgramAndDescription) {
  FakeSystemctl::Unit& unit = itsSystemctl.itsUnits["quillfen-updater.service"];
  unit.description = "Allows updating.";
  // queryConfig takes programPath from the path= field of this ExecStart text.
  unit.execStart = "{ path=/opt/q/qfupdater ; argv[]=/opt/q/qfupdater ; ignore_errors=no ; "
                   "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }";
  qfSystemdServiceManager systemd = manager();
  const std::optional<qfServiceConfig> config = systemd.queryConfig("Quillfen Updater");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->programPath, "/opt/q/qfupdater");
  EXPECT_EQ(config->description, "Allows updating.");
  EXPECT_FALSE(systemd.queryConfig("Not There").has_value());
  EXPECT_EQ(systemd.lastError(), qfSvcErr_doesNotExist);
}

TEST_F(qfSystemdServiceManagerTest, ASystemctlThatCannotRunIsReported) {
  // A runner that cannot spawn reports only errno in result.error. state then returns svc_unknown,
  // lastError is that errno, and the text starts with "systemctl: ".
  qfSystemdServiceManager systemd(itsFolder.string(), [](const Argv&) {
    Result result;
    result.error = ENOENT;
    return result;
  });
  EXPECT_EQ(systemd.state("Quillfen Updater"), svc_unknown);
  EXPECT_EQ(systemd.lastError(), static_cast<uint32_t>(ENOENT));
  EXPECT_NE(systemd.lastErrorText().find("systemctl: "), std::string::npos);
}

TEST(qfSystemdServiceManagerRunner, RunsAnArgumentVectorWithoutAShell) {
  // No shell is involved, so ';', "$HOME" and '*' reach echo literally.
  const Result echo = qfSystemdServiceManager::runCommand({"echo", "a;b", "$HOME", "*"});
  EXPECT_EQ(echo.exitStatus, 0);
  EXPECT_EQ(echo.output, "a;b $HOME *\n");
  // The child's exit status is passed through, and stderr is captured apart from stdout.
  const Result failing = qfSystemdServiceManager::runCommand({"sh", "-c", "echo oops >&2; exit 4"});
  EXPECT_EQ(failing.exitStatus, 4);
  EXPECT_EQ(failing.errorOutput, "oops\n");
  // A program that cannot be found gives exitStatus -1 and error ENOENT.
  const Result missing = qfSystemdServiceManager::runCommand({"no-such-program-qf"});
  EXPECT_EQ(missing.exitStatus, -1);
  EXPECT_EQ(missing.error, ENOENT);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
  // An address starting with '@' names a Linux abstract socket. The '@' becomes a NUL byte, and
  // the length covers only the name bytes: "@qf-notify-42" gives the sun_path offset plus 13. A
  // path address adds one byte for its terminating NUL. The five-second receive timeout keeps a
  // missing message from hanging the test.
  explicit NotifySocket(const std::string& inAddress) {
    itsFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    inAddress.copy(address.sun_path, inAddress.size());
    if (inAddress[0] == '@')
      address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                    inAddress.size() + (inAddress[0] == '/'));
    itsBound = ::bind(itsFd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    timeval timeout{5, 0};
    ::setsockopt(itsFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifySocket() { ::close(itsFd); }
  bool bound() const { return itsBound; }
  std::string receive() {
    char buffer[512];
    const ssize_t count = ::recv(itsFd, buffer, sizeof(buffer), 0);
    // Returns an empty string on timeout or error, which makes the equality checks fail rather
    // than block.
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
  }

private:
  int itsFd = -1;
  bool itsBound = false;
};

TEST(qfSdNotifier, SendsStateNotificationsToPathAndAbstractSockets) {
  const std::string path =
      (fs::temp_directory_path() / ("qf-notify-" + std::to_string(::getpid()))).string();
  const std::string abstract = "@qf-notify-" + std::to_string(::getpid());
  // The path socket file is unlinked before each bind because a leftover file makes bind fail.
  for (const std::string& address : {path, abstract}) {
    ::unlink(path.c_str());
    NotifySocket socket(address);
    ASSERT_TRUE(socket.bound()) << address;
    qfSdNotifier notifier(address);
    // Only svc_running adds READY=1 and only svc_stopPending adds STOPPING=1. The start-pending
    // and stopped states send a STATUS line alone.
    EXPECT_TRUE(notifier.report(svc_startPending));
    EXPECT_EQ(socket.receive(), "STATUS=Starting");
    EXPECT_TRUE(notifier.report(svc_running));
    EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=Running");
    EXPECT_TRUE(notifier.report(svc_stopPending));
    EXPECT_EQ(socket.receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_TRUE(notifier.report(svc_stopped));
    EXPECT_EQ(socket.receive(), "STATUS=Stopped");
  }
  ::unlink(path.c_str());

  // With no socket address, report succeeds without sending anything. A relative address is
  // refused with an "Unsupported" error text. A path with no socket behind it, unlinked above,
  // fails to send.
  EXPECT_TRUE(qfSdNotifier("").report(svc_running)); // no socket: nothing to tell
  qfSdNotifier relative("relative/socket");
  EXPECT_FALSE(relative.report(svc_running));
  EXPECT_NE(relative.errorText().find("Unsupported"), std::string::npos);
  qfSdNotifier gone(path);
  EXPECT_FALSE(gone.report(svc_running));
}

// Restores an environment variable when the test ends.
class ScopedEnvironment {
public:
  // A null inValue unsets the variable. inName is stored as a pointer, not a copy, so it must
  // outlive this object; the tests pass string literals.
  ScopedEnvironment(const char* inName, const char* inValue) : itsName(inName) {
    if (const char* old = ::getenv(inName))
      itsOld = old;
    if (inValue != nullptr)
      ::setenv(inName, inValue, 1);
    else
      ::unsetenv(inName);
  }
  ~ScopedEnvironment() {
    if (itsOld)
      ::setenv(itsName, itsOld->c_str(), 1);
    else
      ::unsetenv(itsName);
  }

private:
  const char* itsName;
  std::optional<std::string> itsOld;
};

// Precedence is the QF_SERVICE_MANAGER variable, then the preferred kind, then detection of a
// running systemd. Kind names ignore case ("Local", "SYSTEMD"). An unknown preference is rejected
// and leaves the previous one, while an unknown variable value is ignored and the preference
// decides.
TEST(qfServiceManagerChoice, EnvironmentThenPreferenceThenSystemdPresence) {
  ScopedEnvironment unset("QF_SERVICE_MANAGER", nullptr);
  qfServiceManager::setPreferredKind("");
  const qfServiceManager::Kind byHost = qfServiceManager::isSystemdRunning()
                                            ? qfServiceManager::kind_systemd
                                            : qfServiceManager::kind_local;
  EXPECT_EQ(qfServiceManager::chooseKind(), byHost);

  const fs::path marker = fs::temp_directory_path() / ("qf-marker-" + std::to_string(::getpid()));
  fs::create_directories(marker);
  // isSystemdRunning(path) reports whether that directory exists, so a made-up marker directory
  // turns the answer on and removing it turns it off.
  EXPECT_TRUE(qfServiceManager::isSystemdRunning(marker.c_str()));
  fs::remove(marker);
  EXPECT_FALSE(qfServiceManager::isSystemdRunning(marker.c_str()));

  EXPECT_TRUE(qfServiceManager::setPreferredKind("Local"));
  EXPECT_EQ(qfServiceManager::chooseKind(), qfServiceManager::kind_local);
  EXPECT_FALSE(qfServiceManager::setPreferredKind("upstart"));
  EXPECT_EQ(qfServiceManager::chooseKind(), qfServiceManager::kind_local); // unchanged
  EXPECT_TRUE(qfServiceManager::setPreferredKind("systemd"));
  EXPECT_EQ(qfServiceManager::chooseKind(), qfServiceManager::kind_systemd);
  {
    ScopedEnvironment local("QF_SERVICE_MANAGER", "local");
    EXPECT_EQ(qfServiceManager::chooseKind(), qfServiceManager::kind_local);
    EXPECT_EQ(qfServiceManager::make()->kind(), qfServiceManager::kind_local);
  }
  {
    ScopedEnvironment garbage("QF_SERVICE_MANAGER", "bogus");
    EXPECT_EQ(qfServiceManager::chooseKind(), qfServiceManager::kind_systemd);
  }
  // Clearing the preference leaves the variable as the only thing that can pick systemd here.
  qfServiceManager::setPreferredKind("");
  ScopedEnvironment systemd("QF_SERVICE_MANAGER", "SYSTEMD");
  EXPECT_EQ(qfServiceManager::make()->kind(), qfServiceManager::kind_systemd);
}

TEST(qfServiceManagerHelpers, SplitsStartArgumentsAndUnquotes) {
  // Blanks split arguments and quotes group words and are removed. x"y z" joins into "xy z", and
  // "" yields an empty argument. Inside quotes, a backslash escapes a quote or a backslash.
  EXPECT_EQ(qfSplitArguments("  -ll5  -lf \"/var/log/my file.log\" x\"y z\" \"\" "),
            (std::vector<std::string>{"-ll5", "-lf", "/var/log/my file.log", "xy z", ""}));
  EXPECT_EQ(qfSplitArguments("\"a \\\"b\\\" \\\\c\""), (std::vector<std::string>{"a \"b\" \\c"}));
  EXPECT_TRUE(qfSplitArguments(" \t ").empty());
  // qfUnquote strips only a matching pair of double or single quotes; mismatched quotes or a lone
  // quote come back unchanged.
  EXPECT_EQ(qfUnquote("\"/a b/c\""), "/a b/c");
  EXPECT_EQ(qfUnquote("'/a'"), "/a");
  EXPECT_EQ(qfUnquote("\"/a'"), "\"/a'");
  EXPECT_EQ(qfUnquote("\""), "\"");
}

} // namespace
