#include "qfupdater/uaInstall.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/util/qfExec.h"
#include "lattix/util/qfStream.h"
#include "qfupdater/uaPackage.h"
#include "qfupdater/uaSelfUpdate.h"
#include "qfupdater/uaServer.h"
#include "qfupdater/uaUpdateStore.h"
#include "qfupdater/uaZipArchive.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kTextUnknown[] =
    "Error updating. An update for the given signature does not exist.";
constexpr const char kTextNotInstallable[] =
    "Unable to execute installer. Upload of \"$s\" was not completed or already installed.";
constexpr const char kTextNotExtracted[] =
    "Update package \"$f\" could not be extracted.  Error occurred during extraction.";
constexpr const char kTextNoRunFile[] =
    "Update package \"$f\" does not contain a \"$n\" file.  Unable to upgrade.";
constexpr const char kTextRunFailed[] = "Unable to execute \"$n\" file.  Reason: $e";
constexpr const char kTextRunUnexpected[] =
    "Unable to execute \"$n\" file.  An unexpected error occured";
constexpr const char kTextNoDirectory[] = "Unable to change directory to \"$d\".";
constexpr const char kRunScript[] = "run.sh";
constexpr const char kRunPowerShell[] = "run.ps1";
constexpr const char kInstallerPreference[] = "InstallerCommand";
constexpr const char kTimeLimitPreference[] = "InstallTimeLimit";

bool endsWithZip(const std::string& inName) {
  return inName.size() >= 4 && qfEqualsNoCase(inName.substr(inName.size() - 4), ".zip");
}

bool programOnPath(const char* inName) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos)
      end = folders.size();
    const std::string candidate = folders.substr(start, end - start) + "/" + inName;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// The run file of a folder: run.sh, or run.ps1 when PowerShell is there to run it.
std::string runFileIn(const fs::path& inFolder) {
  if (qfStream::fileExist((inFolder / kRunScript).string()))
    return kRunScript;
  if (qfStream::fileExist((inFolder / kRunPowerShell).string()) && programOnPath("pwsh"))
    return kRunPowerShell;
  return {};
}

// A fresh folder below inParent named inName (or inName followed by a number when that is
// taken by something that is not ours to remove).
fs::path freshFolder(const fs::path& inParent, const std::string& inName) {
  fs::path folder = inParent / inName;
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (fs::is_directory(status))
      qfStream::removeDirectoryTree(folder.string());
    if (::mkdir(folder.c_str(), S_IRWXU) == 0)
      return folder;
    folder = inParent / (inName + "." + std::to_string(attempt));
  }
  return {};
}

// A child that did not finish in time is ended with its whole process group (it runs in one
// of its own): a hung installer left running would hold its locks against every later one.
void endOverdueChild(qfExec& ioExec) {
  const pid_t pid = ioExec.processId();
  if (pid <= 0)
    return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ioExec.wait(5000, nullptr);
}

} // namespace

uint32_t uaInstaller::timeLimit() {
  return itsServer.preferences().getInteger(kTimeLimitPreference, kDefaultTimeLimit, 1);
}

void uaInstaller::doUpdate(const std::string& inSignature) {
  qfStMutex updateGuard(itsServer.updateLock());
  const std::string signature(qfTrim(inSignature, qfBlanksAndLineEnds));
  uaUpdateRecord record;
  auto refuse = [&](const qfException& inError) {
    uaAuditEvent event;
    event.event = "install-refused";
    event.peer = itsPeer;
    event.signature = signature;
    event.sha256 = record.sha256;
    event.updateType = record.signature.empty() ? -1 : record.updateType;
    event.target = record.originalFileName;
    event.result = std::to_string(inError.errorValue()) + " " + inError.what();
    itsServer.audit(event);
    throw inError;
  };
  if (signature.empty() || !itsServer.updateStore().lookup(signature, record))
    refuse(qfException(qfErr_unexpectedData, kTextUnknown));
  if (record.updateStatus != us_uploaded) {
    if (record.updateStatus != us_none)
      itsServer.setRecordStatus(signature, us_none);
    refuse(qfException(kErrInstaller, kTextNotInstallable, 's', record.originalFileName));
  }
  itsServer.setRecordStatus(signature, us_installing);
  // A self-update leaves the package "installing": the agent stops before it is done.
  bool handedOver = false;
  uaAuditEvent event;
  event.peer = itsPeer;
  event.sha256 = record.sha256;
  event.signature = record.signature;
  event.updateType = record.updateType;
  event.target = record.updateType == 1 && !endsWithZip(record.tmpFileName)
                     ? record.originalFileName + " for service " + record.additionalArgs
                     : record.originalFileName;
  try {
    installRecord(record, handedOver);
  } catch (const std::exception& e) {
    itsServer.setRecordStatus(signature, us_none);
    const auto* error = dynamic_cast<const qfException*>(&e);
    event.event = itsReverted ? "reverted" : "install-failed";
    event.result = (error ? std::to_string(error->errorValue()) + " " : std::string()) + e.what();
    itsServer.audit(event);
    throw;
  }
  event.event = handedOver ? "self-update-started" : "installed";
  event.result = "ok";
  itsServer.audit(event);
  if (!handedOver)
    itsServer.setRecordStatus(signature, us_none);
}

void uaInstaller::installRecord(const uaUpdateRecord& inRecord, bool& outHandedOver) {
  if (endsWithZip(inRecord.tmpFileName))
    installArchive(inRecord);
  else if (inRecord.updateType == 1)
    outHandedOver = installService(inRecord);
  else if (inRecord.updateType == 2)
    installInstallerPackage(inRecord);
  else
    runProgram(inRecord);
}

void uaInstaller::installArchive(const uaUpdateRecord& inRecord) {
  const fs::path folder = itsServer.workFolder();
  const std::string archivePath = inRecord.tmpFileName;
  // The archive is removed afterwards when it is one of this agent's package files (always so
  // for packages stored by this version). The working folder is always one of ours.
  const fs::path ownArchive =
      uaUpdateStoreDetail::pathInsideFolder(archivePath, itsServer.packageFolder());
  std::unique_ptr<qfStream::autoDeleter> archiveDeleter;
  if (!ownArchive.empty())
    archiveDeleter = std::make_unique<qfStream::autoDeleter>(archivePath);
  const std::string archiveName = fs::path(archivePath).filename().string();
  const fs::path work = freshFolder(folder, archiveName.substr(0, archiveName.size() - 4));
  if (folder.empty() || work.empty())
    throw qfException(kErrPackage, kTextNotExtracted, 'f', archivePath);
  qfStream::autoDeleter workDeleter(work.string());

  qfInfoLog::get().logFormat(4, "Decompressing downloaded update: \"%s\"",
                             inRecord.originalFileName);
  {
    uaZipArchive archive;
    archive.open(archivePath);
    if (!archive.extractAll(work.string()))
      throw qfException(kErrPackage, kTextNotExtracted, 'f', archivePath);
  }

  fs::path base = work;
  std::string runFile;
  const std::string packageName = uaPackage::baseName(inRecord.originalFileName);
  if (packageName.size() > 4) {
    const fs::path top = work / packageName.substr(0, packageName.size() - 4);
    if (qfStream::directoryExist(top.string()) && !runFileIn(top).empty()) {
      base = top;
      runFile = runFileIn(top);
    }
  }
  if (runFile.empty())
    runFile = runFileIn(work);
  if (runFile.empty())
    throw qfException(kErrPackage, kTextNoRunFile, 'f', archivePath, 'n', kRunScript);
  if (::access(base.c_str(), X_OK) != 0)
    throw qfException(qfErr_system, kTextNoDirectory, 'd', base.string());

  // The script runs in its base folder; the folder travels as an argument of its own and the
  // agent's own current folder is left alone.
  const std::string interpreter =
      runFile == kRunScript ? "exec /bin/sh ./run.sh"
                            : "exec pwsh -NonInteractive -ExecutionPolicy Bypass -NoProfile "
                              "-NoLogo -File ./run.ps1";
  const std::vector<std::string> argv{"/bin/sh", "-c", "cd -- \"$1\" || exit 1; " + interpreter,
                                      "sh", base.string()};
  qfExec exec(qfExec::kDefaultPipeSize, qfExec::kDefaultPipeSize);
  std::string output;
  if (!exec.run(argv, timeLimit(), itsStopEvent, output)) {
    endOverdueChild(exec);
    const std::string reason(qfTrim(output, qfBlanksAndLineEnds));
    if (reason.empty())
      throw qfException(kErrPackage, kTextRunUnexpected, 'n', runFile);
    throw qfException(kErrPackage, kTextRunFailed, 'n', runFile, 'e', reason);
  }
  if (exec.exitCode() != 0 && exec.exitCode() != qfExec::kStillActive)
    qfInfoLog::get().logFormat(2, "Execution of \"%s\" failed with exit code %lu.", runFile,
                               static_cast<unsigned long>(exec.exitCode()));
}

bool uaInstaller::installService(const uaUpdateRecord& inRecord) {
  return uaInstallServicePackage(inRecord.additionalArgs, inRecord.tmpFileName, itsServer.name(),
                                 itsServer.isRunningAsService(), itsServer.selfUpdateThread(),
                                 itsServer.updateJournalPath(), itsStopEvent, &itsReverted);
}

void uaInstaller::installInstallerPackage(const uaUpdateRecord& inRecord) {
  // The installer program and its fixed options.
  const std::vector<std::string> command =
      qfExec::splitCommandLine(itsServer.preferences().getText(kInstallerPreference, "dpkg"));
  if (command.empty())
    return;
  auto runStep = [&](const std::string& inAction, const std::vector<std::string>& inWords) {
    // "--" ends the options: a peer's word such as "--force-all" can only be a name.
    std::vector<std::string> argv = command;
    argv.push_back(inAction);
    argv.push_back("--");
    argv.insert(argv.end(), inWords.begin(), inWords.end());
    qfExec exec(qfExec::kDefaultPipeSize, qfExec::kDefaultPipeSize);
    const bool ended = exec.startAndWait(argv, timeLimit(), itsStopEvent);
    if (!ended)
      endOverdueChild(exec);
    if (!ended || exec.exitCode() != 0)
      qfInfoLog::get().logFormat(0, "Execution of %s \"%s\" failed with exit code %lu.", command[0],
                                 qfExec::commandLineOf(argv),
                                 static_cast<unsigned long>(exec.exitCode()));
  };
  // The names to remove are words of their own: never handed to a shell.
  if (!inRecord.additionalArgs.empty())
    runStep("--remove", qfExec::splitCommandLine(inRecord.additionalArgs));
  std::string path = inRecord.tmpFileName;
  if (path.size() > 1 && (path.front() == '"' || path.front() == '\'') &&
      path.back() == path.front())
    path = path.substr(1, path.size() - 2);
  runStep("--install", {path});
}

void uaInstaller::runProgram(const uaUpdateRecord& inRecord) {
  // A package this agent stored is its own file (mode 0600): make it runnable by its owner.
  if (!uaUpdateStoreDetail::pathInsideFolder(inRecord.tmpFileName, itsServer.packageFolder())
           .empty())
    ::chmod(inRecord.tmpFileName.c_str(), S_IRWXU);
  qfExec exec(qfExec::kDefaultPipeSize, qfExec::kDefaultPipeSize);
  // The package is the program; its arguments are split into words, each passed as it is.
  std::vector<std::string> argv{inRecord.tmpFileName};
  for (std::string& word : qfExec::splitCommandLine(inRecord.additionalArgs))
    argv.push_back(std::move(word));
  const bool ended = exec.startAndWait(argv, timeLimit(), itsStopEvent);
  if (!ended)
    endOverdueChild(exec);
  if (!ended || exec.exitCode() != 0)
    qfInfoLog::get().logFormat(0, "Execution of \"%s\" \"%s\" failed with exit code %lu.",
                               inRecord.tmpFileName, inRecord.additionalArgs,
                               static_cast<unsigned long>(exec.exitCode()));
}
