// qfServiceManager: what the service host needs from the host's service manager, and the
// choice between the two managers we support.
//
// Control side (a program installing, starting or querying a service): qfServiceManager,
// one object per caller, with the operations of a service control object. Each operation
// records its outcome as lastError() (0 after success) and lastErrorText().
//
// Service side (the process the manager started): qfServiceLaunch tells whether a manager
// started this process and hands out the qfServiceStatusReporter through which the running
// service reports its state.
//
// Backends: qfSystemdServiceManager (unit files and systemctl, sd_notify) and
// qfLocalServiceManager (our own small manager for hosts and tests without systemd).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Service states, as the service reports them and the manager hands them back.
enum qfServiceState : int32_t {
  svc_unknown = 0, // the state could not be read (see lastError)
  svc_stopped = 1,
  svc_startPending = 2,
  svc_stopPending = 3,
  svc_running = 4,
};

// Error values of service operations. Values below 1000 are operating-system error numbers
// (errno); the ones here keep the numbers operators know from other service managers.
inline constexpr uint32_t qfSvcErr_requestTimeout = 1053;
inline constexpr uint32_t qfSvcErr_alreadyRunning = 1056;
inline constexpr uint32_t qfSvcErr_doesNotExist = 1060;
inline constexpr uint32_t qfSvcErr_notActive = 1062;
inline constexpr uint32_t qfSvcErr_noController = 1063;
inline constexpr uint32_t qfSvcErr_managerRefused = 1066;
inline constexpr uint32_t qfSvcErr_processAborted = 1067;
inline constexpr uint32_t qfSvcErr_exists = 1073;
inline constexpr uint32_t qfSvcErr_entryDamaged = 1392;

// The text of a service error value (the operating system's text for errno values).
std::string qfServiceErrorText(uint32_t inError);

// What a service is installed with.
struct qfServiceConfig {
  std::string name;        // the service name ("Quillfen Updater")
  std::string displayName; // the name when empty
  std::string description;
  std::string programPath; // absolute; quotes around it are removed
  std::vector<std::string> dependencies;
};

class qfServiceManager {
public:
  enum Kind { kind_systemd, kind_local };

  virtual ~qfServiceManager() = default;

  virtual Kind kind() const = 0;
  // True when a service of that name is installed (also when its entry is damaged).
  virtual bool isInstalled(const std::string& inName) = 0;
  // Installs the service for automatic start. Fails with qfSvcErr_exists when it is.
  virtual bool create(const qfServiceConfig& inConfig) = 0;
  // Removes an installed service.
  virtual bool remove(const std::string& inName) = 0;
  // The current state, or svc_unknown (with lastError) when it cannot be read.
  virtual qfServiceState state(const std::string& inName) = 0;
  // Starts the service without arguments and returns without waiting for it to run. A
  // service that already runs counts as started.
  virtual bool start(const std::string& inName) = 0;
  // Asks the service to stop and returns without waiting. A service that does not run
  // counts as stopped.
  virtual bool stop(const std::string& inName) = 0;
  // The installed configuration (program path, description, ...), or nullopt.
  virtual std::optional<qfServiceConfig> queryConfig(const std::string& inName) = 0;

  uint32_t lastError() const { return itsLastError; }
  const std::string& lastErrorText() const { return itsLastErrorText; }

  // The backend to use: $QF_SERVICE_MANAGER ("systemd" or "local") when set, else the
  // preferred kind given with setPreferredKind (the "ServiceManager" preference), else
  // systemd when /run/systemd/system exists and local otherwise.
  static Kind chooseKind();
  static std::unique_ptr<qfServiceManager> make();
  static std::unique_ptr<qfServiceManager> make(Kind inKind);
  // Sets or (with an empty text) clears the preferred kind. Unknown texts are ignored with a
  // warning. Returns false for an unknown text.
  static bool setPreferredKind(std::string_view inKind);
  // The kind named by a text ("systemd", "local", any case), or nullopt.
  static std::optional<Kind> kindFromText(std::string_view inText);
  // True when systemd runs: its marker folder exists (another marker may be named for tests).
  static bool isSystemdRunning(const char* inMarker = "/run/systemd/system");

protected:
  void succeed() { setError(0); }
  // Records the error; an empty text means the standard text of the value.
  bool setError(uint32_t inError, std::string inText = {});

private:
  uint32_t itsLastError = 0;
  std::string itsLastErrorText;
};

// How the running service tells its manager about its state. Implementations are safe to
// call from several threads.
class qfServiceStatusReporter {
public:
  virtual ~qfServiceStatusReporter() = default;
  // Returns false (with errorText) when the manager could not be told.
  virtual bool report(qfServiceState inState) = 0;
  // Why the last failed report failed.
  std::string errorText() const {
    std::lock_guard<std::mutex> guard(itsErrorLock);
    return itsErrorText;
  }

protected:
  void setErrorText(std::string inText) {
    std::lock_guard<std::mutex> guard(itsErrorLock);
    itsErrorText = std::move(inText);
  }

private:
  mutable std::mutex itsErrorLock;
  std::string itsErrorText;
};

// What a service manager handed the process it started, read from the environment:
// QF_SERVICE_NAME and QF_SERVICE_ROOT (local manager), NOTIFY_SOCKET and INVOCATION_ID
// (systemd), QF_SERVICE_ARGS (the start arguments, blank-separated, double quotes group).
struct qfServiceLaunch {
  enum Kind { launch_none, launch_local, launch_systemd };

  Kind kind = launch_none;
  std::string serviceName;  // local: the entry the process was started for
  std::string serviceRoot;  // local: the registry folder
  std::string notifySocket; // systemd: where readiness goes (may be empty)
  std::vector<std::string> startArguments;

  // Reads the variables. With inConsume, the ones that only concern this process
  // (QF_SERVICE_NAME, NOTIFY_SOCKET, INVOCATION_ID, QF_SERVICE_ARGS) are removed from the
  // environment so that programs the service starts do not take them as their own. Call it before
  // other threads run.
  static qfServiceLaunch fromEnvironment(bool inConsume);

  // The reporter for the service inName, or null with outError set to why the process
  // cannot act as that service (for the local manager: started for another service, or its
  // entry is gone).
  std::unique_ptr<qfServiceStatusReporter> openReporter(const std::string& inName,
                                                        uint32_t& outError) const;
};

// The key under which a service is registered: the name lower-cased, blanks turned into
// dashes, other characters outside [a-z0-9._-] dropped. Empty when nothing usable is left or
// the key would begin with a dot.
std::string qfServiceKey(std::string_view inName);
// The text without one pair of enclosing quotes (double or single, same at both ends).
std::string qfUnquote(std::string_view inText);
// Splits a start-argument text: blanks separate, double quotes group (\" and \\ inside).
std::vector<std::string> qfSplitArguments(std::string_view inText);
// The absolute path of the running program.
std::string qfOwnProgramPath();
// The common application-data folder: /var/lib for root, else $XDG_DATA_HOME or
// ~/.local/share.
std::string qfCommonAppDataFolder();
