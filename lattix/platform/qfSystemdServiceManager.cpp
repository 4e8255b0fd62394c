/*
 * Installs, removes, starts, stops and inspects services as systemd units, and reports a running
 * service's state back to systemd. create writes the text from unitText into the unit folder
 * through qfAtomicFile, then runs daemon-reload and enable. The queries parse "systemctl show"
 * output into a key-value map through show. Every command goes through systemctl(), which calls
 * the runner (by default runCommand, a posix_spawn with both output pipes drained) and records any
 * failure for callers to read back through lastError. qfSdNotifier stands apart from the manager
 * and sends one datagram per state to the notification socket.
 */
#include "lattix/platform/qfSystemdServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lattix/core/qfInfoLog.h"
#include "lattix/util/qfAtomicFile.h"
#include "lattix/util/qfOptionList.h"

extern char** environ;

namespace {

constexpr const char* kProgramFolders[] = {"/usr/bin/", "/bin/"};

// Unit files read '%' as a specifier and a trailing backslash as a line continuation; a
// line end would start a new directive. A free text keeps its meaning only without them.
std::string unitFreeText(std::string_view inText) {
  // A text of "50%", a line end and a backslash becomes "50%% " plus the backslash in the loop,
  // and the trimming below cuts it to "50%%".
  std::string text;
  for (char c : inText) {
    if (c == '%')
      text += "%%";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      text += ' ';
    else
      text += c;
  }
  // Spaces and backslashes are stripped in any mix, so a control character turned into a space
  // cannot shield a backslash before it.
  while (!text.empty() && (text.back() == '\\' || text.back() == ' '))
    text.pop_back();
  return text;
}

// One double-quoted ExecStart word: backslash and quote escaped, '%' and '$' doubled so that
// neither specifiers nor environment variables are expanded in the path.
std::optional<std::string> execWord(std::string_view inPath) {
  // A control character fails the whole word instead of being replaced. Dollar and percent are
  // doubled, so /opt/a$b becomes "/opt/a$$b" in quotes.
  std::string word = "\"";
  for (char c : inPath) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::nullopt;
    if (c == '\\' || c == '"')
      word += '\\';
    if (c == '%' || c == '$')
      word += c;
    word += c;
  }
  word += '"';
  return word;
}

std::string firstLine(const std::string& inText) {
  const size_t end = inText.find('\n');
  return inText.substr(0, end);
}

// Each call reads at most one buffer. False means end of file or a real error, which tells
// runCommand to close that pipe; EINTR and EAGAIN keep it open for the next poll.
bool readAll(int inFd, std::string& ioText) {
  char buffer[4096];
  const ssize_t count = ::read(inFd, buffer, sizeof(buffer));
  if (count > 0) {
    ioText.append(buffer, static_cast<size_t>(count));
    return true;
  }
  return count < 0 && (errno == EINTR || errno == EAGAIN);
}

// The "path=" field of systemctl's ExecStart property: "{ path=/x ; argv[]=/x ; ... }".
std::string execPath(const std::string& inExecStart) {
  // "{ path=/x ; argv[]=/x ; ... }" gives "/x": the 5 skips "path=". Without a following " ;" the
  // rest of the text is taken, and a text without "path=" gives "".
  const size_t start = inExecStart.find("path=");
  if (start == std::string::npos)
    return {};
  const size_t end = inExecStart.find(" ;", start);
  return inExecStart.substr(start + 5,
                            end == std::string::npos ? std::string::npos : end - start - 5);
}

} // namespace

qfSystemdServiceManager::qfSystemdServiceManager(std::string inUnitFolder, CommandRunner inRunner)
    : itsUnitFolder(std::move(inUnitFolder)), itsRunner(std::move(inRunner)) {}

std::string qfSystemdServiceManager::unitName(std::string_view inServiceName) {
  const std::string key = qfServiceKey(inServiceName);
  return key.empty() ? key : key + ".service";
}

std::string qfSystemdServiceManager::unitPath(const std::string& inUnit) const {
  return itsUnitFolder + "/" + inUnit;
}

std::optional<std::string> qfSystemdServiceManager::unitText(const qfServiceConfig& inConfig) {
  const std::string path = qfUnquote(inConfig.programPath);
  if (path.empty() || path[0] != '/')
    return std::nullopt;
  const std::optional<std::string> exec = execWord(path);
  if (!exec)
    return std::nullopt;

  std::string after, wants, requires_;
  for (const std::string& dependency : inConfig.dependencies) {
    // "tcpip" becomes a weak Wants on network-online.target, and any other dependency a strong
    // Requires on its own unit; both are also ordered with After. A dependency without a usable
    // key is dropped.
    if (qfEqualsNoCase(dependency, "tcpip")) {
      after += " network-online.target";
      wants += " network-online.target";
    } else if (const std::string unit = unitName(qfUnquote(dependency)); !unit.empty()) {
      after += " " + unit;
      requires_ += " " + unit;
    }
  }
  std::string description = inConfig.description;
  if (description.empty())
    description = inConfig.displayName.empty() ? inConfig.name : inConfig.displayName;

  std::string text = "[Unit]\n";
  text += "Description=" + unitFreeText(description) + "\n";
  if (!after.empty())
    text += "After=" + after.substr(1) + "\n";
  if (!wants.empty())
    text += "Wants=" + wants.substr(1) + "\n";
  if (!requires_.empty())
    text += "Requires=" + requires_.substr(1) + "\n";
  text += "\n[Service]\n";
  // Type=notify makes systemd wait for the READY=1 that qfSdNotifier sends for svc_running.
  // NotifyAccess=main accepts those datagrams only from the main process.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + *exec + "\n";
  // Stopping the service ends its main process only: programs it started (installers, the
  // helper that replaces the program during a self-update) finish on their own.
  text += "KillMode=process\n";
  // Each session and connection holds descriptors; systemd's default soft limit of 1024 would
  // refuse logins long before the program's own session limits do.
  text += "LimitNOFILE=" + std::to_string(kDescriptorLimit) + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

qfSystemdServiceManager::CommandResult
qfSystemdServiceManager::runCommand(const std::vector<std::string>& inArgv) {
  CommandResult result;
  if (inArgv.empty()) {
    result.error = EINVAL;
    return result;
  }
  std::string program = inArgv[0];
  // A name holding a slash is used as given. A bare name takes the first executable match in
  // kProgramFolders, and $PATH is never searched.
  if (program.find('/') == std::string::npos) {
    for (const char* folder : kProgramFolders) {
      if (::access((folder + program).c_str(), X_OK) == 0) {
        program = folder + program;
        break;
      }
    }
  }
  if (program.find('/') == std::string::npos) {
    result.error = ENOENT;
    return result;
  }

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Both pipes are close-on-exec, so the child keeps only the dup2 copies as its stdout and
  // stderr. On failure, any end already created is closed.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.error = errno;
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0)
        ::close(fd);
    return result;
  }
  std::vector<char*> argv;
  for (const std::string& argument : inArgv)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t child = -1;
  const int spawnError =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent closes its write ends right after spawning; otherwise the read ends would never
  // reach end of file and the poll loop would not end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawnError != 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.error = spawnError;
    return result;
  }

  // Both pipes are polled together, so a child blocked on a full stderr pipe cannot stall while
  // stdout is read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // The loop ends when both pipes have reached end of file, or on a poll error other than EINTR.
  // Descriptors left open are closed after it, and the child is still reaped.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      if (!readAll(fds[i].fd, i == 0 ? result.output : result.errorOutput)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0)
      ::close(fd.fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  return result;
}

// A run failure (exitStatus below 0 with an errno) records that errno, and exit 5 becomes
// qfSvcErr_doesNotExist. Anything else, including death by signal, becomes qfSvcErr_managerRefused
// with the first line of standard error. The result is handed back even on failure.
bool qfSystemdServiceManager::systemctl(const std::vector<std::string>& inArguments,
                                        CommandResult* outResult) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), inArguments.begin(), inArguments.end());
  CommandResult result = itsRunner(argv);
  const bool ok = result.exitStatus == 0;
  if (!ok) {
    if (result.exitStatus < 0 && result.error != 0) {
      setError(static_cast<uint32_t>(result.error),
               "systemctl: " + qfServiceErrorText(static_cast<uint32_t>(result.error)));
    } else if (result.exitStatus == 5) {
      // systemctl's "unit not loaded".
      setError(qfSvcErr_doesNotExist);
    } else {
      const std::string reason = firstLine(result.errorOutput);
      setError(qfSvcErr_managerRefused, reason.empty() ? std::string() : "systemctl: " + reason);
    }
  }
  if (outResult != nullptr)
    *outResult = std::move(result);
  return ok;
}

std::map<std::string, std::string>
qfSystemdServiceManager::show(const std::string& inUnit,
                              const std::vector<std::string>& inProperties) {
  std::string properties;
  for (const std::string& property : inProperties)
    properties += (properties.empty() ? "" : ",") + property;
  CommandResult result;
  std::map<std::string, std::string> values;
  // "--" ends systemctl's options, so a unit name starting with '-' is not read as an option.
  if (!systemctl({"show", "--property=" + properties, "--", inUnit}, &result))
    return values;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos)
      end = result.output.size();
    const std::string line = result.output.substr(start, end - start);
    // Each line is split on its first '=', so values may contain '='; lines without one are
    // skipped. "LoadState=loaded\nActiveState=active" gives two entries.
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

// A unit file in our folder answers at once; otherwise systemd is asked, which also finds units
// loaded from elsewhere. False with lastError 0 means not installed, while false with an error
// recorded means the query failed.
bool qfSystemdServiceManager::isInstalled(const std::string& inName) {
  const std::string unit = unitName(inName);
  if (unit.empty())
    return setError(EINVAL);
  std::error_code error;
  if (std::filesystem::exists(unitPath(unit), error)) {
    succeed();
    return true;
  }
  const std::map<std::string, std::string> values = show(unit, {"LoadState"});
  const auto loadState = values.find("LoadState");
  if (loadState == values.end())
    return false;
  succeed();
  return !loadState->second.empty() && loadState->second != "not-found";
}

bool qfSystemdServiceManager::create(const qfServiceConfig& inConfig) {
  const std::string unit = unitName(inConfig.name);
  if (unit.empty())
    return setError(EINVAL);
  if (isInstalled(inConfig.name))
    return setError(qfSvcErr_exists);
  const std::optional<std::string> text = unitText(inConfig);
  if (!text)
    return setError(EINVAL, "The program path must be absolute and printable.");

  // Written aside and renamed, so that systemd never reads half a file.
  const std::string path = unitPath(unit);
  if (const int error = qfAtomicFile::replace(path, *text, 0644); error != 0)
    return setError(static_cast<uint32_t>(error));
  if (!systemctl({"daemon-reload"}) || !systemctl({"enable", "--", unit})) {
    // The error is saved first because the clean-up calls below would overwrite it.
    const uint32_t savedError = lastError();
    const std::string savedText = lastErrorText();
    ::unlink(path.c_str());
    systemctl({"daemon-reload"});
    return setError(savedError, savedText);
  }
  succeed();
  return true;
}

bool qfSystemdServiceManager::remove(const std::string& inName) {
  const std::string unit = unitName(inName);
  if (unit.empty())
    return setError(EINVAL);
  // lastError 0 means systemd answered that no such unit exists; otherwise the error of the failed
  // query stands.
  if (!isInstalled(inName))
    return lastError() == 0 ? setError(qfSvcErr_doesNotExist) : false;
  // A unit that is no longer enabled is fine; the file must go in any case.
  systemctl({"disable", "--", unit});
  // A file that is already missing is no error, as for a unit that systemd loaded from another
  // folder.
  if (::unlink(unitPath(unit).c_str()) != 0 && errno != ENOENT)
    return setError(static_cast<uint32_t>(errno));
  if (!systemctl({"daemon-reload"}))
    return false;
  succeed();
  return true;
}

qfServiceState qfSystemdServiceManager::state(const std::string& inName) {
  const std::string unit = unitName(inName);
  if (unit.empty()) {
    setError(EINVAL);
    return svc_unknown;
  }
  const std::map<std::string, std::string> values = show(unit, {"LoadState", "ActiveState"});
  // An empty map means show failed, and systemctl() has already recorded the error.
  if (values.empty())
    return svc_unknown;
  const auto loadState = values.find("LoadState");
  const auto activeState = values.find("ActiveState");
  const std::string active = activeState != values.end() ? activeState->second : "";
  // A not-found unit whose ActiveState is neither inactive nor empty goes on to the mapping below.
  if (loadState != values.end() && loadState->second == "not-found" &&
      (active == "inactive" || active.empty())) {
    setError(qfSvcErr_doesNotExist);
    return svc_unknown;
  }
  succeed();
  if (active == "active" || active == "reloading")
    return svc_running;
  if (active == "activating")
    return svc_startPending;
  if (active == "deactivating")
    return svc_stopPending;
  if (active == "inactive" || active == "failed")
    return svc_stopped;
  setError(qfSvcErr_managerRefused, "systemd reports the unknown state \"" + active + "\".");
  return svc_unknown;
}

// svc_unknown from state() already carries the error. A running service counts as started and gets
// a log line at level 5.
bool qfSystemdServiceManager::start(const std::string& inName) {
  const qfServiceState current = state(inName);
  if (current == svc_unknown)
    return false;
  if (current == svc_running) {
    qfInfoLog::get().logFormat(5, "Attempted to start service %s that is already running.",
                               inName.c_str());
    succeed();
    return true;
  }
  // --no-block: the caller waits itself and shows its progress.
  if (!systemctl({"start", "--no-block", "--", unitName(inName)})) {
    qfInfoLog::get().logFormat(5, "Failing to start service %s, (%u).", inName.c_str(),
                               lastError());
    return false;
  }
  succeed();
  return true;
}

// Only a stopped service is left alone; start-pending and stop-pending ones still get the stop
// request.
bool qfSystemdServiceManager::stop(const std::string& inName) {
  const qfServiceState current = state(inName);
  if (current == svc_unknown)
    return false;
  if (current == svc_stopped) {
    succeed();
    return true;
  }
  if (!systemctl({"stop", "--no-block", "--", unitName(inName)})) {
    qfInfoLog::get().logFormat(5, "Failing to stop service %s, (%u)", inName.c_str(), lastError());
    return false;
  }
  succeed();
  return true;
}

// Only name, description and programPath are filled; the other fields keep their defaults.
std::optional<qfServiceConfig> qfSystemdServiceManager::queryConfig(const std::string& inName) {
  const std::string unit = unitName(inName);
  if (unit.empty()) {
    setError(EINVAL);
    return std::nullopt;
  }
  const std::map<std::string, std::string> values =
      show(unit, {"LoadState", "Description", "ExecStart"});
  if (values.empty())
    return std::nullopt;
  const auto loadState = values.find("LoadState");
  if (loadState == values.end() || loadState->second == "not-found") {
    setError(qfSvcErr_doesNotExist);
    return std::nullopt;
  }
  qfServiceConfig config;
  config.name = inName;
  if (const auto description = values.find("Description"); description != values.end())
    config.description = description->second;
  if (const auto exec = values.find("ExecStart"); exec != values.end())
    config.programPath = execPath(exec->second);
  succeed();
  return config;
}

// svc_unknown has no message, and report treats the empty text as nothing to send and succeeds.
std::string qfSdNotifier::messageFor(qfServiceState inState) {
  switch (inState) {
  case svc_startPending:
    return "STATUS=Starting";
  case svc_running:
    return "READY=1\nSTATUS=Running";
  case svc_stopPending:
    return "STOPPING=1\nSTATUS=Stopping";
  case svc_stopped:
    return "STATUS=Stopped";
  case svc_unknown:
    break;
  }
  return {};
}

bool qfSdNotifier::report(qfServiceState inState) {
  const std::string message = messageFor(inState);
  return message.empty() || notify(message);
}

bool qfSdNotifier::notify(std::string_view inText) {
  if (itsSocket.empty())
    return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if ((itsSocket[0] != '/' && itsSocket[0] != '@') ||
      itsSocket.size() >= sizeof(address.sun_path)) {
    setErrorText("Unsupported notification socket \"" + itsSocket + "\".");
    return false;
  }
  itsSocket.copy(address.sun_path, itsSocket.size());
  if (itsSocket[0] == '@')
    address.sun_path[0] = '\0'; // abstract socket
  // A path address counts its terminating zero and an abstract one does not. "@svc" becomes a zero
  // byte followed by "svc", with length offsetof(sun_path) + 4.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + itsSocket.size() +
                                  (itsSocket[0] == '/' ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setErrorText(systemErrorText(errno));
    return false;
  }
  const ssize_t sent = ::sendto(fd, inText.data(), inText.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int savedErrno = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(inText.size())) {
    setErrorText(systemErrorText(sent < 0 ? savedErrno : EMSGSIZE));
    return false;
  }
  return true;
}
