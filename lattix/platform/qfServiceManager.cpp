/*
 * Holds the parts of service handling that both backends share. It maps error values to texts,
 * falling back to the operating system's text for plain errno values. It chooses a backend from
 * $QF_SERVICE_MANAGER, then from the lock-guarded preferred kind, then from the systemd marker
 * folder. It reads the launch variables from the environment and opens the matching status
 * reporter. It also provides helpers for registry keys, unquoting, argument splitting, the program
 * path and the data folder.
 */
#include "lattix/platform/qfServiceManager.h"
#include "lattix/core/qfText.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfMessage.h"
#include "lattix/platform/qfLocalServiceManager.h"
#include "lattix/platform/qfSystemdServiceManager.h"

namespace {

struct ErrorText {
  uint32_t value;
  const char* text;
};

// Searched linearly by qfServiceErrorText; any value not listed is passed to systemErrorText as an
// errno.
constexpr ErrorText kServiceErrorTexts[] = {
    {0, "The operation completed successfully."},
    {qfSvcErr_requestTimeout,
     "The service did not respond to the start or control request in a timely fashion."},
    {qfSvcErr_alreadyRunning, "An instance of the service is already running."},
    {qfSvcErr_doesNotExist, "The specified service does not exist as an installed service."},
    {qfSvcErr_notActive, "The service has not been started."},
    {qfSvcErr_noController, "The service process could not connect to the service controller."},
    {qfSvcErr_managerRefused, "The service manager refused the request."},
    {qfSvcErr_processAborted, "The process terminated unexpectedly."},
    {qfSvcErr_exists, "The specified service already exists."},
    {qfSvcErr_entryDamaged, "The service entry is damaged and cannot be read."},
};

// gPreferenceLock guards gPreferredKind, which setPreferredKind writes and chooseKind reads.
std::mutex gPreferenceLock;
std::optional<qfServiceManager::Kind> gPreferredKind;

// An unset variable and an empty one both give "", so callers treat empty as absent.
std::string environment(const char* inName) {
  const char* value = ::getenv(inName);
  return value != nullptr ? value : "";
}

} // namespace

std::string qfServiceErrorText(uint32_t inError) {
  for (const ErrorText& entry : kServiceErrorTexts)
    if (entry.value == inError)
      return entry.text;
  return systemErrorText(static_cast<int>(inError));
}

bool qfServiceManager::setError(uint32_t inError, std::string inText) {
  itsLastError = inError;
  // Returns true only for 0, so a backend operation can end with return setError(...) and report
  // success or failure at once.
  itsLastErrorText = inText.empty() ? qfServiceErrorText(inError) : std::move(inText);
  return inError == 0;
}

std::optional<qfServiceManager::Kind> qfServiceManager::kindFromText(std::string_view inText) {
  if (qfEqualsNoCase(inText, "systemd"))
    return kind_systemd;
  if (qfEqualsNoCase(inText, "local"))
    return kind_local;
  return std::nullopt;
}

bool qfServiceManager::setPreferredKind(std::string_view inKind) {
  std::lock_guard<std::mutex> guard(gPreferenceLock);
  // An empty text clears the preference and counts as success.
  if (inKind.empty()) {
    gPreferredKind.reset();
    return true;
  }
  const std::optional<Kind> kind = kindFromText(inKind);
  if (!kind) {
    qfInfoLog::get().logFormat(2, "Unknown service manager \"%s\" ignored.",
                               std::string(inKind).c_str());
    return false;
  }
  gPreferredKind = kind;
  return true;
}

bool qfServiceManager::isSystemdRunning(const char* inMarker) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link at the marker path does not count as systemd
  // running.
  return ::lstat(inMarker, &info) == 0 && S_ISDIR(info.st_mode);
}

qfServiceManager::Kind qfServiceManager::chooseKind() {
  const std::string fromEnvironment = environment("QF_SERVICE_MANAGER");
  // An unrecognised value is logged and the choice falls through to the preference instead of
  // failing.
  if (!fromEnvironment.empty()) {
    if (const std::optional<Kind> kind = kindFromText(fromEnvironment))
      return *kind;
    qfInfoLog::get().logFormat(2, "Unknown service manager \"%s\" ignored.",
                               fromEnvironment.c_str());
  }
  {
    // The scope releases the lock before the marker folder is checked.
    std::lock_guard<std::mutex> guard(gPreferenceLock);
    if (gPreferredKind)
      return *gPreferredKind;
  }
  return isSystemdRunning() ? kind_systemd : kind_local;
}

std::unique_ptr<qfServiceManager> qfServiceManager::make() {
  return make(chooseKind());
}

std::unique_ptr<qfServiceManager> qfServiceManager::make(Kind inKind) {
  if (inKind == kind_systemd)
    return std::make_unique<qfSystemdServiceManager>();
  // Every kind other than systemd gets the local backend, rooted at its default folder.
  return std::make_unique<qfLocalServiceManager>(qfLocalServiceManager::defaultRoot());
}

qfServiceLaunch qfServiceLaunch::fromEnvironment(bool inConsume) {
  qfServiceLaunch launch;
  launch.serviceName = environment("QF_SERVICE_NAME");
  launch.serviceRoot = environment("QF_SERVICE_ROOT");
  launch.notifySocket = environment("NOTIFY_SOCKET");
  launch.startArguments = qfSplitArguments(environment("QF_SERVICE_ARGS"));
  // QF_SERVICE_NAME wins when both kinds of variables are present. INVOCATION_ID alone marks a
  // systemd launch even with no notify socket.
  if (!launch.serviceName.empty())
    launch.kind = launch_local;
  else if (!launch.notifySocket.empty() || !environment("INVOCATION_ID").empty())
    launch.kind = launch_systemd;
  // QF_SERVICE_ROOT is left set; only the variables listed in the header are removed.
  if (inConsume) {
    ::unsetenv("QF_SERVICE_NAME");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("QF_SERVICE_ARGS");
  }
  return launch;
}

std::unique_ptr<qfServiceStatusReporter> qfServiceLaunch::openReporter(const std::string& inName,
                                                                       uint32_t& outError) const {
  outError = 0;
  switch (kind) {
  case launch_systemd:
    return std::make_unique<qfSdNotifier>(notifySocket);
  case launch_local: {
    // A process started for another service (or one that inherited the variable from its
    // parent) must not report into that service's entry.
    const std::string key = qfServiceKey(inName);
    // Keys are compared, not raw names, so "My Service" matches "my service"; a name with no
    // usable key is refused.
    if (key.empty() || key != qfServiceKey(serviceName)) {
      outError = qfSvcErr_noController;
      return nullptr;
    }
    const std::string root =
        serviceRoot.empty() ? qfLocalServiceManager::defaultRoot() : serviceRoot;
    auto reporter = std::make_unique<qfLocalServiceReporter>(root, inName);
    // The registry entry must still exist, or the service would report into a removed entry.
    if (!reporter->isEntryPresent()) {
      outError = qfSvcErr_noController;
      return nullptr;
    }
    return reporter;
  }
  // No manager started the process, so control falls to the noController result below.
  case launch_none:
    break;
  }
  outError = qfSvcErr_noController;
  return nullptr;
}

std::string qfServiceKey(std::string_view inName) {
  std::string key;
  // For example, "My Svc!" becomes "my-svc": the space turns into a dash and the '!' is dropped.
  for (char c : inName) {
    c = qfLowerAscii(c);
    if (c == ' ')
      key += '-';
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')
      key += c;
  }
  // A key such as ".hidden" is rejected entirely instead of being stripped.
  if (!key.empty() && key[0] == '.')
    return {};
  return key;
}

std::string qfUnquote(std::string_view inText) {
  if (inText.size() >= 2 && (inText.front() == '"' || inText.front() == '\'') &&
      inText.back() == inText.front())
    return std::string(inText.substr(1, inText.size() - 2));
  return std::string(inText);
}

std::vector<std::string> qfSplitArguments(std::string_view inText) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (size_t i = 0; i < inText.size(); ++i) {
    const char c = inText[i];
    if (quoted) {
      if (c == '\\' && i + 1 < inText.size() && (inText[i + 1] == '"' || inText[i + 1] == '\\'))
        current += inText[++i];
      else if (c == '"')
        quoted = false;
      else
        current += c;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Example: run "two words" x splits into run, two words and x; a"b c" joins into one
      // argument, ab c.
      if (inArgument)
        arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else if (c == '"') {
      quoted = true;
      // Setting inArgument here lets "" produce an empty argument.
      inArgument = true;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument)
    arguments.push_back(std::move(current));
  return arguments;
}

std::string qfOwnProgramPath() {
  char buffer[4096];
  // readlink does not append a terminator, so the returned length bounds the string.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0)
    return {};
  return std::string(buffer, static_cast<size_t>(length));
}

std::string qfCommonAppDataFolder() {
  // Root always gets /var/lib, whatever the environment says.
  if (::geteuid() == 0)
    return "/var/lib";
  const std::string dataHome = environment("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base-directory rules allow only absolute
  // paths.
  if (!dataHome.empty() && dataHome[0] == '/')
    return dataHome;
  std::string home = environment("HOME");
  if (home.empty()) {
    // Without HOME, the password database entry for the effective user supplies the home folder.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
      home = found->pw_dir;
  }
  return home + "/.local/share";
}
