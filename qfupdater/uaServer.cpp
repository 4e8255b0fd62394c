#include "qfupdater/uaServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfCryptor.h"
#include "qfupdater/uaNResCrashDump.h"
#include "qfupdater/uaNResGetServiceVersion.h"
#include "qfupdater/uaNResLogin.h"
#include "qfupdater/uaNResUpdateServer.h"
#include "qfupdater/uaNResUpload.h"
#include "qfupdater/uaNResUploadPackageInfo.h"
#include "qfupdater/uaSelfUpdate.h"
#include "qfupdater/uaSelfUpdateWatchdog.h"
#include "qfupdater/uaUpdateJournal.h"

namespace fs = std::filesystem;

namespace {

// A random (version 4) GUID in its usual text form.
std::string newGuid() {
  uint8_t bytes[16];
  qfCryptor::randomBytes(bytes, sizeof(bytes));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Repairs the update the journal records, under the update lock.
class RepairThread : public qfThread {
public:
  explicit RepairThread(uaServer& inServer) : qfThread("UpdateRepairThread"), itsServer(inServer) {}
  ~RepairThread() override { stop(); }
  void run() override {
    qfStMutex updateGuard(itsServer.updateLock());
    uaUpdateJournal journal(itsServer.updateJournalPath());
    const std::optional<uaUpdateJournalEntry> entry = journal.read();
    const std::optional<std::string> repaired =
        journal.repairUnfinished(*qfServiceManager::make(), &stopEvent());
    if (repaired) {
      uaAuditEvent event;
      event.event = "repaired";
      event.updateType = 1;
      event.target = entry ? entry->service : std::string();
      event.result = *repaired;
      itsServer.audit(event);
    }
  }

private:
  uaServer& itsServer;
};

// The new program on trial after a cut-short self-update: once it serves, the update is done
// and its journal is removed (its watchdog then ends).
class TrialThread : public qfThread {
public:
  explicit TrialThread(uaServer& inServer)
      : qfThread("SelfUpdateTrialThread"), itsServer(inServer) {}
  ~TrialThread() override { stop(); }
  void run() override {
    while (!itsServer.isListening())
      if (stopEvent().wait(100))
        return; // ending before it served: the watchdog reverts
    uaUpdateJournal(itsServer.updateJournalPath()).clear();
    qfInfoLog::get().logText(1, "The new program runs: the self-update is complete.");
  }

private:
  uaServer& itsServer;
};

} // namespace

uaServer::uaServer()
    : qfServer("Quillfen Updater", "Quillfen Updater", "Updater",
               "Allows the Quillfen Suite to perform automatic updating.  If this service is "
               "stopped, the Quillfen Suite will not be able to perform automatic updates.",
               kDefaultPort, kDefaultConnectionLimit),
      itsTempFolder(makePrivateFolder(uaUpdateStore::systemTempFolder())) {
  setVersionText(versionText() + kVersionSuffix);
  // Packages, archives being extracted and the store each have a folder of their own, so that
  // no name a peer chooses can meet a file of the agent's.
  fs::path storeFolder;
  if (!itsTempFolder.empty()) {
    itsPackageFolder = makePrivateSubFolder(itsTempFolder, kPackageFolderName);
    itsWorkFolder = makePrivateSubFolder(itsTempFolder, kWorkFolderName);
    storeFolder = makePrivateSubFolder(itsTempFolder, kStoreFolderName);
    if (itsPackageFolder.empty() || itsWorkFolder.empty() || storeFolder.empty()) {
      itsPackageFolder.clear();
      itsWorkFolder.clear();
      storeFolder.clear();
    }
  }
  // Without a safe folder the store lives nowhere: it is neither read nor written.
  itsStore = std::make_unique<uaUpdateStore>(
      itsTempFolder.empty() ? fs::path("/nonexistent") : itsTempFolder,
      storeFolder.empty() ? fs::path("/nonexistent") / uaUpdateStore::kFileName
                          : storeFolder / uaUpdateStore::kFileName);
  // Earlier versions kept the store directly in the private folder.
  if (!storeFolder.empty())
    itsStore->setFormerFilePath(itsTempFolder / uaUpdateStore::kFileName);

  // The response types, in the order the agent has always registered them.
  addResponse<uaNResLogin>();
  addResponse<uaNResCrashDump>();
  addResponse<uaNResUpdate>();
  addResponse<uaNResUploadToServer>();
  addResponse<uaNResUploadPackageInfo>();
  addResponse<uaNResUpdateServer>();
  addResponse<uaNResGetServiceVersion>();

  qfSelfUpdateThread::Hooks hooks;
  hooks.requestAgentStop = [this] { handleControl(ctl_stop); };
  hooks.agentServiceEnded = [this] { return status().currentState == svc_stopped; };
  hooks.startWatchdog = [this](const std::string& inJournal, const std::string& inLog,
                               std::string& outError) {
    return uaSelfUpdateWatchdog::start(qfServiceManager::chooseKind(), name(), inJournal, inLog,
                                       outError);
  };
  // Under systemd the unit does not stop while this process lives: the watchdog restarts it.
  // The test seam asks for that form under the local manager too.
  hooks.handOverAfterSwap = [] {
    const char* form = ::getenv("QF_UPDATER_TEST_SELF_UPDATE_HANDOVER");
    return qfServiceManager::chooseKind() == qfServiceManager::kind_systemd ||
           (form != nullptr && std::string_view(form) == "1");
  };
  itsSelfUpdateThread = std::make_shared<qfSelfUpdateThread>(nullptr, name(), "", hooks);
}

int32_t uaServer::run(int inArgc, const char* const* inArgv) {
  const int32_t code = qfServer::run(inArgc, inArgv);
  if (itsSelfUpdateThread && itsSelfUpdateThread->isBusy())
    itsSelfUpdateThread->join();
  return code;
}

bool uaServer::initialize() {
  if (dataPath().empty()) {
    const fs::path folder = fs::path(qfOwnProgramPath()).parent_path();
    std::error_code error;
    if (!folder.empty() && fs::is_regular_file(folder / kPreferencesFileName, error))
      setDataPath(folder.string());
  }
  if (!qfServer::initialize())
    return false;
  // A new program on trial after a self-update cut short by a power cut hands its journal to a
  // watchdog before it reports running, so that even an end during its start-up is reverted.
  if (isRunningAsService()) {
    setUpDataDirectory();
    itsOnTrial = uaUpdateJournal::exists(updateJournalPath()) && startTrialWatchdog();
  }
  // Test seam: a program of this version ends during its start-up, before it reports running,
  // as a new program that cannot come up would.
  const char* broken = ::getenv("QF_UPDATER_TEST_BROKEN_VERSION");
  if (broken != nullptr && versionNumber() == broken) {
    qfInfoLog::get().logFormat(0, "Version %s is broken for this test.", versionNumber());
    std::_Exit(1);
  }
  return true;
}

std::string uaServer::defaultAuditLogPath() {
  const fs::path folder = fs::path(qfOwnProgramPath()).parent_path();
  std::error_code error;
  if (!folder.empty() && fs::is_regular_file(folder / kPreferencesFileName, error))
    return (folder / uaAuditLog::kFileName).string();
  return (fs::path(qfCommonAppDataFolder()) / kMakerFolder / "Updater" / uaAuditLog::kFileName)
      .string();
}

std::string uaServer::updateJournalPath() const {
  return (fs::path(dataPath()) / uaUpdateJournal::kFileName).string();
}

uaServer::~uaServer() {
  saveStore();
}

void uaServer::prepare() {
  qfServer::prepare();
  itsAuditLog = std::make_unique<uaAuditLog>(
      (fs::path(dataPath()) / uaAuditLog::kFileName).string(),
      preferences().getInteger(uaAuditLog::kMaxSizePreference,
                               static_cast<uint32_t>(uaAuditLog::kDefaultMaxSize), 4096));
  // Only the serving process owns the store file: a process started for -status or -v never
  // reads or writes it.
  if (!itsPackageFolder.empty()) {
    itsStore->load();
    itsStoreLoaded = true;
    // Written back at once: the file is kept current while the agent runs.
    saveStore();
    removeLeftovers();
    // An update a killed agent left unfinished is repaired on a thread of its own: it may wait
    // minutes for a service, and the agent must come up meanwhile. Uploads and installations
    // wait for it (it holds the update lock).
    if (itsOnTrial) {
      uaAuditEvent event;
      event.event = "repairing";
      event.updateType = 1;
      event.target = name();
      event.result = "the new program runs on trial, watched by the old program";
      audit(event);
      startWorkerThread(std::make_unique<TrialThread>(*this), "SelfUpdateTrialThread");
    } else if (uaUpdateJournal::exists(updateJournalPath())) {
      startWorkerThread(std::make_unique<RepairThread>(*this), "UpdateRepairThread");
    }
  }
}

bool uaServer::startTrialWatchdog() {
  qfInfoLog& log = qfInfoLog::get();
  const std::string journalPath = updateJournalPath();
  uaUpdateJournal journal(journalPath);
  const std::optional<uaUpdateJournalEntry> entry = journal.read();
  if (!entry || entry->kind != uaUpdateJournalEntry::kind_self ||
      entry->step != uaUpdateJournalEntry::kStepRestart || entry->ownerPid == ::getpid() ||
      uaUpdateJournal::isWatched(journalPath) || uaUpdateJournal::isOwnerAlive(*entry) ||
      entry->backup.empty())
    return false;
  // Only the new program itself, started as the service, is on trial.
  std::error_code error;
  if (!isRunningAsService() || !fs::exists(entry->backup, error) ||
      !fs::equivalent(qfOwnProgramPath(), entry->program, error))
    return false;
  // The journal is this process's now; the old program watches it come up and reverts it when
  // it does not.
  if (!journal.write(*entry))
    return false;
  const std::string logPath =
      (fs::path(entry->program).parent_path() / uaSelfUpdateLog::kFileName).string();
  std::string reason;
  if (!uaSelfUpdateWatchdog::start(qfServiceManager::chooseKind(), entry->service, journalPath,
                                   logPath, reason, uaSelfUpdateWatchdog::runCommand, 10000,
                                   entry->backup)) {
    log.logFormat(2, "Unable to start the update watchdog (%s); the new program is kept.", reason);
    journal.clear();
    return false;
  }
  log.logFormat(1,
                "The self-update of service \"%s\" ended before the new program ran; the old "
                "program \"%s\" watches it come up.",
                entry->service, entry->backup);
  return true;
}

namespace {

// The bytes below inPath (links are not followed).
uint64_t sizeBelow(const fs::path& inPath) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(inPath, error))) {
    struct stat info {};
    return ::lstat(inPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)
               ? static_cast<uint64_t>(info.st_size)
               : 0;
  }
  uint64_t total = 0;
  for (fs::recursive_directory_iterator entry(inPath, error), end; !error && entry != end;
       entry.increment(error))
    if (entry->is_regular_file(error) && !entry->is_symlink(error))
      total += entry->file_size(error);
  return total;
}

} // namespace

void uaServer::removeLeftovers() {
  std::set<fs::path> named;
  for (const uaUpdateRecord& record : itsStore->records()) {
    if (!record.tmpFileName.empty())
      named.insert(fs::path(record.tmpFileName).lexically_normal());
    if (!record.tmpDirName.empty())
      named.insert(fs::path(record.tmpDirName).lexically_normal());
  }
  size_t count = 0;
  uint64_t bytes = 0;
  auto remove = [&](const fs::path& inPath) {
    const uint64_t size = sizeBelow(inPath);
    std::error_code error;
    if (fs::remove_all(inPath, error) > 0 && !error) {
      ++count;
      bytes += size;
    }
  };
  const std::string_view spoolPrefix = uaUploadSpool::kPrefix;
  auto isSpool = [&](const fs::path& inPath) {
    return inPath.filename().string().compare(0, spoolPrefix.size(), spoolPrefix) == 0;
  };
  std::error_code error;
  for (const fs::path& folder : {itsPackageFolder, itsWorkFolder}) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder, error))
      entries.push_back(entry.path());
    for (const fs::path& entry : entries)
      if (isSpool(entry) || named.count(entry.lexically_normal()) == 0)
        remove(entry);
  }
  // Spool files of earlier versions, which kept them directly in the private folder.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(itsTempFolder, error))
    if (isSpool(entry.path()))
      entries.push_back(entry.path());
  for (const fs::path& entry : entries)
    remove(entry);
  if (count > 0)
    qfInfoLog::get().logFormat(
        2, "Removed %zu leftover files and folders (%llu bytes) from \"%s\".", count,
        static_cast<unsigned long long>(bytes), itsTempFolder.string());
}

void uaServer::audit(const uaAuditEvent& inEvent) {
  if (itsAuditLog)
    itsAuditLog->append(inEvent);
}

void uaServer::configureHandler(qfNetObjectHandler& ioHandler) {
  ioHandler.setLoginDeadline(static_cast<uint32_t>(
      preferences().getInteger(kLoginTimeLimitPreference, kDefaultLoginTimeLimit, 1)));
}

template <typename Response> void uaServer::addResponse() {
  addResponseFactory(Response::kType, [this] { return std::make_shared<Response>(*this); });
}

ConnectInfo uaServer::connectInfo() {
  ConnectInfo info = qfServer::connectInfo();
  info.protocolVersion = kProtocolVersion;
  info.hasFingerprint = true;
  info.notReady = false;
  info.instanceId = instanceGuid();
  return info;
}

std::string uaServer::instanceGuid() {
  qfPreferences& preferences = this->preferences();
  std::string guid;
  if (preferences.findText("GUID", guid))
    return guid;
  try {
    guid = newGuid();
  } catch (const std::exception&) {
    return "";
  }
  // Appended to the file as it stands, never rebuilt from a read that failed; a concurrent
  // first Connect gets the GUID that won.
  std::string stored;
  if (!preferences.addIfMissing("GUID", guid, stored)) {
    qfInfoLog::get().logFormat(2, "Unable to store the GUID in \"%s\".", preferences.path());
    return "";
  }
  guid = stored;
  return guid;
}

uaServer::FingerprintClaim uaServer::claimFingerprint(std::string_view inFingerprint,
                                                      bool (*inSame)(std::string_view,
                                                                     std::string_view)) {
  // Stored only when the file holds none yet, in one atomic step: of two first logins one
  // claims the agent and the other is compared with it.
  std::string stored;
  if (!preferences().addIfMissing(kFingerprintKey, inFingerprint, stored)) {
    qfInfoLog::get().logFormat(2, "Unable to store the fingerprint in \"%s\".",
                               preferences().path());
    return claim_storeFailed;
  }
  // The file now holds a secret: readable by its owner only, also when it was made by hand
  // with wider permissions.
  const std::string path = preferences().path();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    ::chmod(path.c_str(), info.st_mode & S_IRWXU);
  return inSame(stored, inFingerprint) ? claim_accepted : claim_refused;
}

void uaServer::putRecord(const uaUpdateRecord& inRecord) {
  itsStore->put(inRecord);
  saveStore();
}

void uaServer::setRecordStatus(const std::string& inSignature, int inStatus) {
  itsStore->setStatus(inSignature, inStatus);
  saveStore();
}

void uaServer::saveStore() {
  if (itsStoreLoaded)
    itsStore->save();
}

qfEvent* uaServer::serverStopEvent() {
  return &mainThreadEvent();
}

fs::path uaServer::makePrivateFolder(const fs::path& inBase) {
  return makePrivateSubFolder(inBase, kTempFolderPrefix + std::to_string(::geteuid()));
}

fs::path uaServer::makePrivateSubFolder(const fs::path& inBase, const std::string& inName) {
  const fs::path folder = inBase / inName;
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    qfInfoLog::get().logFormat(0, "Unable to create the folder \"%s\".", folder.string());
    return {};
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    qfInfoLog::get().logFormat(0,
                               "The folder \"%s\" is not a private folder of this user; "
                               "packages cannot be stored.",
                               folder.string());
    return {};
  }
  return folder;
}
