#include "lattix/platform/qfLocalServiceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/util/qfAtomicFile.h"
#include "lattix/util/qfFdIO.h"
#include "lattix/util/qfLineValue.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char kConfigFile[] = "service.conf";
constexpr const char kPidFile[] = "pid";
constexpr const char kStatusFile[] = "status";
constexpr const char kLockFile[] = ".lock";
constexpr const char kConfigHeader[] = "# Quillfen service entry";

// Distinguishes temporary names made by several threads of one process.
std::atomic<unsigned> gTemporaryCounter{0};

std::string temporarySuffix() {
  return std::to_string(::getpid()) + "." + std::to_string(gTemporaryCounter.fetch_add(1));
}

std::optional<std::string> readFile(const std::string& inPath) {
  std::ifstream file(inPath, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad())
    return std::nullopt;
  return text.str();
}

// Writes the file aside and renames it into place, so that readers see the old content or
// the new one, never a part. Returns 0 or errno.
int writeFileAtomically(const std::string& inPath, const std::string& inText) {
  return qfAtomicFile::replace(inPath, inText, 0644);
}

std::string configText(const qfServiceConfig& inConfig) {
  std::string text = std::string(kConfigHeader) + "\n";
  text += "Name=" + escapeLineValue(inConfig.name) + "\n";
  text += "DisplayName=" + escapeLineValue(inConfig.displayName) + "\n";
  text += "Description=" + escapeLineValue(inConfig.description) + "\n";
  text += "ProgramPath=" + escapeLineValue(inConfig.programPath) + "\n";
  for (const std::string& dependency : inConfig.dependencies)
    text += "Dependency=" + escapeLineValue(dependency) + "\n";
  return text;
}

// Parses a configuration; nullopt when it is not a complete one for the key.
std::optional<qfServiceConfig> parseConfig(const std::string& inText, const std::string& inKey) {
  if (inText.rfind(kConfigHeader, 0) != 0 || inText.empty() || inText.back() != '\n')
    return std::nullopt;
  qfServiceConfig config;
  std::istringstream lines(inText);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    const std::optional<qfLineField> field = parseLineField(line);
    if (!field)
      return std::nullopt;
    const auto& [key, value] = *field;
    if (key == "Name")
      config.name = value;
    else if (key == "DisplayName")
      config.displayName = value;
    else if (key == "Description")
      config.description = value;
    else if (key == "ProgramPath")
      config.programPath = value;
    else if (key == "Dependency")
      config.dependencies.push_back(value);
  }
  if (config.name.empty() || qfServiceKey(config.name) != inKey || config.programPath.empty() ||
      config.programPath[0] != '/')
    return std::nullopt;
  return config;
}

bool isDirectory(const std::string& inPath) {
  struct stat info {};
  return ::stat(inPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The program a live process runs, without the " (deleted)" mark of a replaced file.
// nullopt with outErrno when it cannot be read.
std::optional<std::string> processProgram(pid_t inPid, int& outErrno) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(inPid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (length <= 0) {
    outErrno = errno;
    return std::nullopt;
  }
  std::string program(buffer, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (program.size() > kDeleted.size() &&
      program.compare(program.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    program.resize(program.size() - kDeleted.size());
  return program;
}

bool isSameProgram(const std::string& inRunning, const std::string& inConfigured) {
  if (inRunning == inConfigured)
    return true;
  std::error_code error;
  const fs::path configured = fs::weakly_canonical(inConfigured, error);
  return !error && configured == fs::path(inRunning);
}

int pidfdOpen(pid_t inPid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, inPid, 0));
#else
  (void)inPid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfdSendSignal(int inPidfd, int inSignal) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, inPidfd, inSignal, nullptr, 0));
#else
  (void)inPidfd;
  (void)inSignal;
  errno = ENOSYS;
  return -1;
#endif
}

// Makes every descriptor from 3 on close at exec (a service inherits none of ours).
void markDescriptorsCloseOnExec() {
#if defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0)
    return;
#endif
  const long highest = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (highest > 0 && highest < 65536 ? highest : 65536); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

} // namespace

// The registry-wide lock (flock on "<root>/.lock"), held for the length of one operation.
class qfLocalServiceManager::RootLock {
public:
  // inCreate makes the root folder when it is missing. Without it, a missing root is not an
  // error: there is nothing to lock and nothing installed (exists() is false).
  RootLock(const std::string& inRoot, bool inExclusive, bool inCreate) {
    if (inCreate) {
      std::error_code error;
      fs::create_directories(inRoot, error);
      if (error) {
        itsError = error.value();
        return;
      }
    }
    if (!isDirectory(inRoot)) {
      itsError = ENOENT;
      return;
    }
    itsExists = true;
    const std::string path = inRoot + "/" + kLockFile;
    itsFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (itsFd < 0 && !inExclusive)
      itsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); // a reader without write access
    if (itsFd < 0) {
      // Readers go on without the lock: every file is replaced by rename, never rewritten.
      itsError = inExclusive ? errno : 0;
      return;
    }
    while (::flock(itsFd, inExclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        itsError = errno;
        return;
      }
    }
  }
  ~RootLock() {
    if (itsFd >= 0) {
      // Unlock explicitly: a child that has not yet exec'd shares the open file description.
      ::flock(itsFd, LOCK_UN);
      ::close(itsFd);
    }
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

  bool exists() const { return itsExists; }
  // 0 when the lock is held (or, for readers, when going on without it is fine).
  int error() const { return itsError; }

private:
  int itsFd = -1;
  int itsError = 0;
  bool itsExists = false;
};

qfLocalServiceManager::qfLocalServiceManager(std::string inRoot) {
  std::error_code error;
  const fs::path absolute = fs::absolute(inRoot, error);
  itsRoot = error ? std::move(inRoot) : absolute.lexically_normal().string();
  while (itsRoot.size() > 1 && itsRoot.back() == '/')
    itsRoot.pop_back();
}

std::string qfLocalServiceManager::defaultRoot() {
  const char* root = ::getenv("QF_SERVICE_ROOT");
  if (root != nullptr && root[0] != '\0')
    return root;
  return qfCommonAppDataFolder() + "/Quillfen/services";
}

std::optional<unsigned long long> qfLocalServiceManager::processStartTime(pid_t inPid) {
  if (inPid <= 0)
    return std::nullopt;
  const std::optional<std::string> stat = readFile("/proc/" + std::to_string(inPid) + "/stat");
  if (!stat)
    return std::nullopt;
  // "pid (command) state ppid ...": the command may hold blanks and parentheses.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X" || state == "x")
    return std::nullopt;
  std::string field;
  // The start time is field 22 of the line; the state was field 3.
  for (int i = 4; i < 22; ++i)
    fields >> field;
  unsigned long long startTime = 0;
  if (!(fields >> startTime))
    return std::nullopt;
  return startTime;
}

std::optional<qfLocalServiceManager::ProcessRecord>
qfLocalServiceManager::parseRecord(const std::string& inText) {
  std::istringstream fields(inText);
  long long pid = 0;
  ProcessRecord record;
  if (!(fields >> pid >> record.startTime) || pid <= 1 || pid > INT_MAX)
    return std::nullopt;
  record.pid = static_cast<pid_t>(pid);
  return record;
}

std::optional<qfServiceConfig> qfLocalServiceManager::readConfig(const std::string& inKey) {
  const std::string folder = entryFolder(inKey);
  if (!isDirectory(folder)) {
    setError(qfSvcErr_doesNotExist);
    return std::nullopt;
  }
  const std::optional<std::string> text = readFile(folder + "/" + kConfigFile);
  std::optional<qfServiceConfig> config = text ? parseConfig(*text, inKey) : std::nullopt;
  if (!config) {
    setError(qfSvcErr_entryDamaged,
             "The service entry \"" + folder + "\" is damaged and cannot be read.");
    return std::nullopt;
  }
  succeed();
  return config;
}

qfLocalServiceManager::Owner
qfLocalServiceManager::recordedProcess(const std::string& inKey, const qfServiceConfig& inConfig,
                                       ProcessRecord& outRecord) const {
  const std::optional<std::string> text = readFile(entryFolder(inKey) + "/" + kPidFile);
  const std::optional<ProcessRecord> record = text ? parseRecord(*text) : std::nullopt;
  if (!record)
    return Owner::none;
  outRecord = *record;
  const std::optional<unsigned long long> startTime = processStartTime(record->pid);
  if (!startTime || *startTime != record->startTime)
    return Owner::none; // gone, or the pid now belongs to another process
  int readError = 0;
  const std::optional<std::string> program = processProgram(record->pid, readError);
  if (!program) {
    // Another user's process may hide its program from us; pid and start time identify it.
    return readError == EACCES || readError == EPERM ? Owner::ours : Owner::none;
  }
  if (isSameProgram(*program, inConfig.programPath))
    return Owner::ours;
  // The program file may have been renamed while it runs (an update keeps the old program
  // as a backup): the file the process was started from is still recognised by its identity.
  std::istringstream fields(*text);
  unsigned long long ignored = 0, device = 0, inode = 0;
  struct stat running {};
  if (fields >> ignored >> ignored >> device >> inode &&
      ::stat(("/proc/" + std::to_string(record->pid) + "/exe").c_str(), &running) == 0 &&
      running.st_dev == device && running.st_ino == inode)
    return Owner::ours;
  return Owner::none;
}

bool qfLocalServiceManager::reportedStopped(const std::string& inKey,
                                            const ProcessRecord& inRecord) const {
  const std::optional<std::string> text = readFile(entryFolder(inKey) + "/" + kStatusFile);
  std::istringstream fields(text.value_or(""));
  int reported = 0;
  std::string rest;
  std::getline(fields >> reported, rest);
  const std::optional<ProcessRecord> writer = parseRecord(rest);
  return reported == svc_stopped && writer && writer->pid == inRecord.pid &&
         writer->startTime == inRecord.startTime;
}

bool qfLocalServiceManager::isInstalled(const std::string& inName) {
  const std::string key = qfServiceKey(inName);
  if (key.empty())
    return setError(EINVAL);
  const bool installed = isDirectory(entryFolder(key));
  succeed();
  return installed;
}

bool qfLocalServiceManager::create(const qfServiceConfig& inConfig) {
  const std::string key = qfServiceKey(inConfig.name);
  if (key.empty())
    return setError(EINVAL, "The service name \"" + inConfig.name + "\" is not usable.");
  qfServiceConfig config = inConfig;
  config.programPath = qfUnquote(inConfig.programPath);
  if (config.programPath.empty() || config.programPath[0] != '/')
    return setError(EINVAL, "The program path must be absolute.");

  RootLock lock(itsRoot, /*inExclusive=*/true, /*inCreate=*/true);
  if (lock.error() != 0)
    return setError(static_cast<uint32_t>(lock.error()));
  const std::string folder = entryFolder(key);
  if (isDirectory(folder))
    return setError(qfSvcErr_exists);

  // The entry is made complete under a temporary name and renamed into place: a crash leaves
  // no half-written entry under the service's name.
  const std::string temporary = itsRoot + "/.new-" + key + "-" + temporarySuffix();
  if (::mkdir(temporary.c_str(), 0755) != 0)
    return setError(static_cast<uint32_t>(errno));
  int error = writeFileAtomically(temporary + "/" + kConfigFile, configText(config));
  if (error == 0 && ::rename(temporary.c_str(), folder.c_str()) != 0)
    error = errno;
  if (error != 0) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    return setError(static_cast<uint32_t>(error));
  }
  succeed();
  return true;
}

bool qfLocalServiceManager::remove(const std::string& inName) {
  const std::string key = qfServiceKey(inName);
  if (key.empty())
    return setError(EINVAL);
  RootLock lock(itsRoot, /*inExclusive=*/true, /*inCreate=*/false);
  if (!lock.exists())
    return setError(qfSvcErr_doesNotExist);
  if (lock.error() != 0)
    return setError(static_cast<uint32_t>(lock.error()));
  const std::string folder = entryFolder(key);
  if (!isDirectory(folder))
    return setError(qfSvcErr_doesNotExist);
  // A damaged entry can be removed: its process (if any) cannot be verified, so nothing is
  // signalled and nothing but the entry is touched.
  if (const std::optional<qfServiceConfig> config = readConfig(key)) {
    ProcessRecord record;
    if (recordedProcess(key, *config, record) == Owner::ours)
      return setError(qfSvcErr_alreadyRunning);
  }
  const std::string doomed = itsRoot + "/.old-" + key + "-" + temporarySuffix();
  if (::rename(folder.c_str(), doomed.c_str()) != 0)
    return setError(static_cast<uint32_t>(errno));
  std::error_code ignored;
  fs::remove_all(doomed, ignored);
  succeed();
  return true;
}

qfServiceState qfLocalServiceManager::stateLocked(const std::string& inKey) {
  const std::optional<qfServiceConfig> config = readConfig(inKey);
  if (!config)
    return svc_unknown;
  ProcessRecord record;
  if (recordedProcess(inKey, *config, record) != Owner::ours)
    return svc_stopped; // never started, ended, crashed, or a stale record
  const std::optional<std::string> text = readFile(entryFolder(inKey) + "/" + kStatusFile);
  std::istringstream fields(text.value_or(""));
  int reported = 0;
  std::string rest;
  std::getline(fields >> reported, rest);
  const std::optional<ProcessRecord> writer = parseRecord(rest);
  if (!writer || writer->pid != record.pid || writer->startTime != record.startTime)
    return svc_startPending; // started, not reported yet
  switch (reported) {
  case svc_startPending:
  case svc_running:
  case svc_stopPending:
    return static_cast<qfServiceState>(reported);
  case svc_stopped:
    // The service has ended; its process may still finish work of its own (an agent waiting
    // for its replacement to come up) and no longer counts as the service.
    return svc_stopped;
  default:
    return svc_startPending;
  }
}

qfServiceState qfLocalServiceManager::state(const std::string& inName) {
  const std::string key = qfServiceKey(inName);
  if (key.empty()) {
    setError(EINVAL);
    return svc_unknown;
  }
  RootLock lock(itsRoot, /*inExclusive=*/false, /*inCreate=*/false);
  if (!lock.exists()) {
    setError(qfSvcErr_doesNotExist);
    return svc_unknown;
  }
  if (lock.error() != 0) {
    setError(static_cast<uint32_t>(lock.error()));
    return svc_unknown;
  }
  return stateLocked(key);
}

bool qfLocalServiceManager::start(const std::string& inName) {
  qfInfoLog& log = qfInfoLog::get();
  const auto fail = [&](uint32_t inError, std::string inText = {}) {
    setError(inError, std::move(inText));
    log.logFormat(5, "Failing to start service %s, (%u).", inName.c_str(), lastError());
    return false;
  };
  const std::string key = qfServiceKey(inName);
  if (key.empty())
    return fail(EINVAL);
  RootLock lock(itsRoot, /*inExclusive=*/true, /*inCreate=*/false);
  if (!lock.exists())
    return fail(qfSvcErr_doesNotExist);
  if (lock.error() != 0)
    return fail(static_cast<uint32_t>(lock.error()));
  const std::optional<qfServiceConfig> config = readConfig(key);
  if (!config)
    return fail(lastError(), lastErrorText());
  ProcessRecord record;
  if (recordedProcess(key, *config, record) == Owner::ours && !reportedStopped(key, record)) {
    log.logFormat(5, "Attempted to start service %s that is already running.", inName.c_str());
    succeed();
    return true;
  }
  // Whatever an earlier run left behind describes a process that is gone.
  const std::string folder = entryFolder(key);
  ::unlink((folder + "/" + kPidFile).c_str());
  ::unlink((folder + "/" + kStatusFile).c_str());

  if (!launch(config->name, *config, record))
    return fail(lastError(), lastErrorText());
  // The identity of the program file the process runs, which stays the same when the file
  // is renamed later.
  std::string identity;
  struct stat program {};
  if (::stat(("/proc/" + std::to_string(record.pid) + "/exe").c_str(), &program) == 0)
    identity = " " + std::to_string(static_cast<unsigned long long>(program.st_dev)) + " " +
               std::to_string(static_cast<unsigned long long>(program.st_ino));
  const int error = writeFileAtomically(folder + "/" + kPidFile,
                                        std::to_string(record.pid) + " " +
                                            std::to_string(record.startTime) + identity + "\n");
  if (error != 0) {
    // Unrecorded, the process could never be stopped through us: take it back now.
    if (const int pidfd = pidfdOpen(record.pid); pidfd >= 0) {
      if (processStartTime(record.pid) == record.startTime)
        pidfdSendSignal(pidfd, SIGTERM);
      ::close(pidfd);
    }
    return fail(static_cast<uint32_t>(error));
  }
  succeed();
  return true;
}

bool qfLocalServiceManager::launch(const std::string& inName, const qfServiceConfig& inConfig,
                                   ProcessRecord& outRecord) {
  // Everything the children need is prepared here: between fork and exec only
  // async-signal-safe calls are allowed, since the caller may run several threads.
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "QF_SERVICE_NAME" || name == "QF_SERVICE_ROOT" || name == "QF_SERVICE_MANAGER" ||
        name == "NOTIFY_SOCKET" || name == "INVOCATION_ID")
      continue;
    environment.emplace_back(text);
  }
  environment.push_back("QF_SERVICE_NAME=" + inName);
  environment.push_back("QF_SERVICE_ROOT=" + itsRoot);
  environment.push_back("QF_SERVICE_MANAGER=local");
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = inConfig.programPath;
  char* argv[] = {program.data(), nullptr};

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0)
    return setError(static_cast<uint32_t>(errno));
  int pidPipe[2] = {-1, -1};
  int execPipe[2] = {-1, -1};
  if (::pipe2(pidPipe, O_CLOEXEC) != 0 || ::pipe2(execPipe, O_CLOEXEC) != 0) {
    const int savedErrno = errno;
    for (int fd : {devNull, pidPipe[0], pidPipe[1], execPipe[0], execPipe[1]})
      if (fd >= 0)
        ::close(fd);
    return setError(static_cast<uint32_t>(savedErrno));
  }

  // Double fork: the service is not our child (no zombie, no signal from our terminal), and
  // it is a session leader's child, so it can never acquire a controlling terminal.
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(pidPipe[0]);
    ::close(execPipe[0]);
    ::setsid();
    const pid_t second = ::fork();
    if (second == 0) {
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      if (::chdir("/") != 0) {
        // "/" is always there; go on from wherever we are.
      }
      struct sigaction defaultAction {};
      defaultAction.sa_handler = SIG_DFL;
      for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaultAction, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      markDescriptorsCloseOnExec();
      ::execve(argv[0], argv, envp.data());
      const int execErrno = errno;
      ssize_t ignored = ::write(execPipe[1], &execErrno, sizeof(execErrno));
      (void)ignored;
      ::_exit(127);
    }
    const int32_t value = second > 0 ? static_cast<int32_t>(second) : -errno;
    ssize_t ignored = ::write(pidPipe[1], &value, sizeof(value));
    (void)ignored;
    ::_exit(0);
  }
  const int forkErrno = errno;
  ::close(devNull);
  ::close(pidPipe[1]);
  ::close(execPipe[1]);
  if (first < 0) {
    ::close(pidPipe[0]);
    ::close(execPipe[0]);
    return setError(static_cast<uint32_t>(forkErrno));
  }
  int32_t pid = 0;
  size_t got = 0;
  qfReadAll(pidPipe[0], &pid, sizeof(pid), got);
  ::close(pidPipe[0]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof(pid) || pid <= 0) {
    ::close(execPipe[0]);
    return setError(got == sizeof(pid) && pid < 0 ? static_cast<uint32_t>(-pid) : ECHILD);
  }
  // Our end of the exec pipe reads end-of-file once the program is running (the pipe closes
  // on exec), or the errno of a failed exec.
  const std::optional<unsigned long long> startTime = processStartTime(pid);
  int execErrno = 0;
  qfReadAll(execPipe[0], &execErrno, sizeof(execErrno), got);
  ::close(execPipe[0]);
  if (got == sizeof(execErrno))
    return setError(static_cast<uint32_t>(execErrno));
  outRecord.pid = pid;
  outRecord.startTime = startTime.value_or(0);
  return true;
}

bool qfLocalServiceManager::stop(const std::string& inName) {
  const std::string key = qfServiceKey(inName);
  if (key.empty())
    return setError(EINVAL);
  RootLock lock(itsRoot, /*inExclusive=*/true, /*inCreate=*/false);
  if (!lock.exists())
    return setError(qfSvcErr_doesNotExist);
  if (lock.error() != 0)
    return setError(static_cast<uint32_t>(lock.error()));
  const std::optional<qfServiceConfig> config = readConfig(key);
  if (!config)
    return false;
  ProcessRecord record;
  if (recordedProcess(key, *config, record) != Owner::ours) {
    succeed(); // not running: nothing to stop
    return true;
  }
  // Pin the process with a pidfd and check its identity again, so that the signal cannot
  // reach a process that took over the pid in between.
  int error = 0;
  const int pidfd = pidfdOpen(record.pid);
  if (pidfd >= 0) {
    if (processStartTime(record.pid) != record.startTime)
      error = ESRCH; // ended meanwhile
    else if (pidfdSendSignal(pidfd, SIGTERM) != 0)
      error = errno;
    ::close(pidfd);
  } else {
    error = errno;
  }
  if (error == ENOSYS) {
    // A kernel without pidfds: the identity was checked just before.
    error = ::kill(record.pid, SIGTERM) == 0 ? 0 : errno;
  }
  if (error == 0 || error == ESRCH) {
    succeed();
    return true;
  }
  qfInfoLog::get().logFormat(5, "Failing to stop service %s, (%u)", inName.c_str(),
                             static_cast<unsigned>(error));
  return setError(static_cast<uint32_t>(error));
}

std::optional<qfServiceConfig> qfLocalServiceManager::queryConfig(const std::string& inName) {
  const std::string key = qfServiceKey(inName);
  if (key.empty()) {
    setError(EINVAL);
    return std::nullopt;
  }
  RootLock lock(itsRoot, /*inExclusive=*/false, /*inCreate=*/false);
  if (!lock.exists()) {
    setError(qfSvcErr_doesNotExist);
    return std::nullopt;
  }
  return readConfig(key);
}

qfLocalServiceReporter::qfLocalServiceReporter(std::string inRoot, const std::string& inName)
    : itsRoot(std::move(inRoot)), itsKey(qfServiceKey(inName)) {}

bool qfLocalServiceReporter::isEntryPresent() const {
  struct stat info {};
  const std::string config = itsRoot + "/" + itsKey + "/" + kConfigFile;
  return !itsKey.empty() && ::stat(config.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool qfLocalServiceReporter::report(qfServiceState inState) {
  const pid_t pid = ::getpid();
  const std::optional<unsigned long long> startTime = qfLocalServiceManager::processStartTime(pid);
  const std::string folder = itsRoot + "/" + itsKey;
  if (itsKey.empty() || !isDirectory(folder)) {
    setErrorText("The service entry \"" + folder + "\" does not exist.");
    return false;
  }
  const int error =
      writeFileAtomically(folder + "/" + kStatusFile,
                          std::to_string(static_cast<int>(inState)) + " " + std::to_string(pid) +
                              " " + std::to_string(startTime.value_or(0)) + "\n");
  if (error != 0) {
    setErrorText(systemErrorText(error));
    return false;
  }
  return true;
}
