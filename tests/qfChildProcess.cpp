/*
 * Runs a program as a child through posix_spawn, with its standard output and error each going to
 * a pipe that a background thread drains into a string. Both strings share one mutex and a
 * condition variable that is notified after every chunk, so waitForError can block until a text
 * appears. wait polls waitpid every 10 ms, kills the child at the deadline, stores the exit code
 * and only then joins the readers, which end at end of file; the destructor kills a child that was
 * never waited for.
 */
#include "tests/qfChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

qfChildProcess::qfChildProcess(const std::string& inProgram,
                               const std::vector<std::string>& inArguments,
                               const std::vector<std::string>& inEnvironment) {
  // Close-on-exec keeps these ends out of other programs the test starts; the dup2 actions in
  // spawn give the child copies on descriptors 1 and 2. When a pipe fails, itsPid stays -1.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::vector<std::string> environment = currentEnvironment();
  environment.insert(environment.end(), inEnvironment.begin(), inEnvironment.end());
  // The write ends are closed right after the spawn, even a failed one, so the readers reach end
  // of file once the child ends; left open, the joins would hang.
  itsPid = spawn(inProgram, inArguments, environment, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  itsOutputReader = std::thread([this, fd = out[0]] { collect(fd, itsOutput); });
  itsErrorReader = std::thread([this, fd = err[0]] { collect(fd, itsErrors); });
}

pid_t qfChildProcess::spawn(const std::string& inProgram,
                            const std::vector<std::string>& inArguments,
                            const std::vector<std::string>& inEnvironment, int inOut, int inErr) {
  std::vector<std::string> words{inProgram};
  words.insert(words.end(), inArguments.begin(), inArguments.end());
  // argv and envp need char*, so they point into non-const copies that outlive the posix_spawn
  // call.
  std::vector<std::string> environment = inEnvironment;
  std::vector<char*> argv, envp;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inOut, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, inErr, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so inProgram must be a path; any nonzero error number
  // becomes -1.
  if (::posix_spawn(&pid, inProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::vector<std::string> qfChildProcess::currentEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    environment.emplace_back(*entry);
  return environment;
}

qfChildProcess::~qfChildProcess() {
  if (itsPid > 0 && !itsEnded) {
    ::kill(itsPid, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (itsOutputReader.joinable())
    itsOutputReader.join();
  if (itsErrorReader.joinable())
    itsErrorReader.join();
}

void qfChildProcess::collect(int inFd, std::string& outText) {
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(inFd, buffer, sizeof(buffer))) > 0) {
    std::lock_guard<std::mutex> guard(itsLock);
    outText.append(buffer, static_cast<size_t>(count));
    itsChanged.notify_all();
  }
  ::close(inFd);
}

// The predicate is checked before the first wait, so text that arrived earlier still counts.
bool qfChildProcess::waitForError(const std::string& inText, std::chrono::milliseconds inTimeout) {
  std::unique_lock<std::mutex> lock(itsLock);
  return itsChanged.wait_for(lock, inTimeout,
                             [&] { return itsErrors.find(inText) != std::string::npos; });
}

void qfChildProcess::signal(int inSignal) {
  if (itsPid > 0 && !itsEnded)
    ::kill(itsPid, inSignal);
}

int qfChildProcess::wait(std::chrono::milliseconds inTimeout) {
  if (itsPid <= 0)
    return -1;
  if (itsEnded)
    return itsExitCode;
  const auto deadline = std::chrono::steady_clock::now() + inTimeout;
  int status = 0;
  while (::waitpid(itsPid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(itsPid, SIGKILL);
      ::waitpid(itsPid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  itsEnded = true;
  // A child ended by a signal, including the SIGKILL at the deadline, gives -1.
  itsExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (itsOutputReader.joinable())
    itsOutputReader.join();
  if (itsErrorReader.joinable())
    itsErrorReader.join();
  return itsExitCode;
}

std::string qfChildProcess::output() {
  std::lock_guard<std::mutex> guard(itsLock);
  return itsOutput;
}

std::string qfChildProcess::errors() {
  std::lock_guard<std::mutex> guard(itsLock);
  return itsErrors;
}
