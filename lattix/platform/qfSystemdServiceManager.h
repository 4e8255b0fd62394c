// The systemd backend of qfServiceManager, and the readiness notifier a service started by
// systemd reports through.
//
// A service is a unit "<key>.service" (key: qfServiceKey of the service name) whose file we
// write into the unit folder; everything else goes through systemctl, run as a child process
// with an argument vector (never through a shell). The command runner is injectable so that
// tests can check the commands without a running systemd.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/platform/qfServiceManager.h"

class qfSystemdServiceManager : public qfServiceManager {
public:
  struct CommandResult {
    int exitStatus = -1;     // -1 when the program could not be run or did not exit normally
    int error = 0;           // errno when it could not be run
    std::string output;      // standard output
    std::string errorOutput; // standard error
  };
  // Runs an argument vector (argv[0] is the program) and returns its outcome.
  using CommandRunner = std::function<CommandResult(const std::vector<std::string>& inArgv)>;

  static constexpr const char kDefaultUnitFolder[] = "/etc/systemd/system";

  explicit qfSystemdServiceManager(std::string inUnitFolder = kDefaultUnitFolder,
                                   CommandRunner inRunner = runCommand);

  Kind kind() const override { return kind_systemd; }
  bool isInstalled(const std::string& inName) override;
  // Writes the unit file, then daemon-reload and enable (the unit file is taken back when
  // enabling fails).
  bool create(const qfServiceConfig& inConfig) override;
  // disable, delete the unit file, daemon-reload. A running unit keeps running until stopped.
  bool remove(const std::string& inName) override;
  // ActiveState: active -> 4, activating -> 2, deactivating -> 3, inactive/failed -> 1.
  qfServiceState state(const std::string& inName) override;
  bool start(const std::string& inName) override;
  bool stop(const std::string& inName) override;
  std::optional<qfServiceConfig> queryConfig(const std::string& inName) override;

  // "<key>.service", or "" when the name gives no usable key.
  static std::string unitName(std::string_view inServiceName);
  // The unit file for a service (Type=notify, the dependency "tcpip" as network-online.target).
  // Fails (nullopt) when the program path is not absolute or holds control characters.
  static std::optional<std::string> unitText(const qfServiceConfig& inConfig);
  // The unit's LimitNOFILE (soft and hard): room for the gateway's 10000 sessions at three
  // descriptors each, with their HTTP connections.
  static constexpr unsigned kDescriptorLimit = 65536;
  // The default runner: spawns argv[0] found in /usr/bin or /bin, standard input from
  // /dev/null, and collects both output streams.
  static CommandResult runCommand(const std::vector<std::string>& inArgv);

  const std::string& unitFolder() const { return itsUnitFolder; }

private:
  std::string unitPath(const std::string& inUnit) const;
  // Runs "systemctl <arguments>"; on failure records the error and returns false.
  bool systemctl(const std::vector<std::string>& inArguments, CommandResult* outResult = nullptr);
  // "systemctl show" of the unit's properties; empty map (with the error recorded) on failure.
  std::map<std::string, std::string> show(const std::string& inUnit,
                                          const std::vector<std::string>& inProperties);

  std::string itsUnitFolder;
  CommandRunner itsRunner;
};

// Reports the service state to systemd over $NOTIFY_SOCKET (READY=1, STOPPING=1, STATUS=...).
// A path socket or an abstract one ("@name") is supported. Without a socket, reports succeed
// without effect (the unit is then not of Type=notify).
class qfSdNotifier : public qfServiceStatusReporter {
public:
  explicit qfSdNotifier(std::string inSocket) : itsSocket(std::move(inSocket)) {}

  bool report(qfServiceState inState) override;
  // Sends one datagram with the text.
  bool notify(std::string_view inText);
  // The notification for a state.
  static std::string messageFor(qfServiceState inState);

private:
  std::string itsSocket;
};
