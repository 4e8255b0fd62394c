#include "qfupdater/uaServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

} // namespace

uaServer::uaServer()
    : qfServer("Quillfen Updater", "Quillfen Updater", "Updater",
               "Allows the Quillfen Suite to perform automatic updating.  If this service is "
               "stopped, the Quillfen Suite will not be able to perform automatic updates.",
               kDefaultPort, kDefaultConnectionLimit),
      itsTempFolder(makePrivateFolder(uaUpdateStore::systemTempFolder())) {
  setVersionText(versionText() + kVersionSuffix);
  // Without a safe folder the store lives nowhere: it is neither read nor written.
  itsStore = std::make_unique<uaUpdateStore>(itsTempFolder.empty() ? fs::path("/nonexistent")
                                                                   : itsTempFolder);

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
  return qfServer::initialize();
}

std::string uaServer::updateJournalPath() const {
  return (fs::path(dataPath()) / uaUpdateJournal::kFileName).string();
}

uaServer::~uaServer() {
  saveStore();
}

void uaServer::prepare() {
  qfServer::prepare();
  // Only the serving process owns the store file: a process started for -status or -v never
  // reads or writes it.
  if (!itsTempFolder.empty()) {
    itsStore->load();
    itsStoreLoaded = true;
    // Written back at once: the file is kept current while the agent runs.
    saveStore();
    uaUpdateJournal(updateJournalPath()).repairUnfinished(*qfServiceManager::make());
  }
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
  const fs::path folder = inBase / (kTempFolderPrefix + std::to_string(::geteuid()));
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
