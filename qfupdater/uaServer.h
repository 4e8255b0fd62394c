// uaServer: the update agent's process object, a net-object server on port 4603 that the
// central server connects to, logs in to, and sends packages to.
//
// Each request type has its response class in a file of its own (uaNRes*.h); the constructor
// registers them, one line each. The server owns what the responses share: the update store
// (saved after every change, so that records survive a crash), the update lock that makes
// uploads and installations strictly sequential, the agent's private temporary folder (with
// its sub-folders for package files, archives being extracted and the store file) and the
// audit log. Connections that do not log in within the "LoginTimeLimit" preference are closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lattix/core/qfMemMutex.h"
#include "lattix/process/qfServer.h"
#include "qfupdater/uaAuditLog.h"
#include "qfupdater/uaUpdateStore.h"

class qfSelfUpdateThread;

class uaServer : public qfServer {
public:
  static constexpr uint16_t kDefaultPort = 4603;
  static constexpr uint32_t kDefaultConnectionLimit = 100;
  static constexpr uint16_t kProtocolVersion = 769;
  // Appended to the version text the agent reports.
  static constexpr const char kVersionSuffix[] = "[3.1]";
  // The private folder below the system temporary directory that holds the agent's packages
  // and its store file: "quillfen-updater-<uid>", mode 0700.
  static constexpr const char kTempFolderPrefix[] = "quillfen-updater-";
  // Its sub-folders: package files, archives being extracted, the store file.
  static constexpr const char kPackageFolderName[] = "packages";
  static constexpr const char kWorkFolderName[] = "work";
  static constexpr const char kStoreFolderName[] = "store";

  // Makes the private temporary folder.
  uaServer();
  // Saves the update store.
  ~uaServer() override;

  // The server's start-up, then loads the update store from the temporary folder and repairs
  // an update that a killed agent left unfinished (see uaUpdateJournal).
  void prepare() override;
  // The service run; afterwards a self-update that is under way is waited for without limit,
  // so that the old process can start the new program or revert.
  int32_t run(int inArgc, const char* const* inArgv) override;
  // A preferences file beside the running program makes that folder the data folder (unless
  // -d names one). A new program on trial after a cut-short self-update hands its journal to a
  // watchdog here, before the service reports running (see startTrialWatchdog).
  bool initialize() override;

  // The self-update thread (created, not started, with the server).
  qfSelfUpdateThread& selfUpdateThread() { return *itsSelfUpdateThread; }
  // The audit log of an agent installed in the default way: in the folder of the running
  // program when a preferences file is there, else in the default data folder.
  static std::string defaultAuditLogPath();
  // The update journal: "qfUpdateJournal" in the data folder.
  std::string updateJournalPath() const;

  // The library's values, with the agent's protocol version, a fingerprint always expected,
  // always ready, and this installation's GUID as instance id.
  ConnectInfo connectInfo() override;

  // The "GUID" preference; when absent a new GUID is made and stored there. Empty when it
  // cannot be stored.
  std::string instanceGuid();

  static constexpr const char kFingerprintKey[] = "fingerPrint";
  enum FingerprintClaim { claim_accepted, claim_refused, claim_storeFailed };
  // The first fingerprint claims the agent and is stored in the preferences file (a new file
  // gets mode 0600); later ones must be the same (as inSame compares them).
  FingerprintClaim claimFingerprint(std::string_view inFingerprint,
                                    bool (*inSame)(std::string_view, std::string_view));

  // The agent's private temporary folder (see kTempFolderPrefix). Empty when it could not be
  // made safely; uploads then fail.
  const std::filesystem::path& tempFolder() const { return itsTempFolder; }
  // Where package files are spooled and kept: a sub-folder of the private folder. Empty when
  // the private folder could not be made.
  const std::filesystem::path& packageFolder() const { return itsPackageFolder; }
  // Where archives are extracted while they are installed: a sub-folder of the private folder.
  const std::filesystem::path& workFolder() const { return itsWorkFolder; }

  uaUpdateStore& updateStore() { return *itsStore; }
  // Store changes that are saved at once.
  void putRecord(const uaUpdateRecord& inRecord);
  void setRecordStatus(const std::string& inSignature, int inStatus);
  void saveStore();

  // Appends to the audit log ("qfUpdateAudit.log" in the data folder, opened at start-up;
  // before that nothing is written).
  void audit(const uaAuditEvent& inEvent);

  // Held for the whole of an upload and of an installation.
  qfMemMutex& updateLock() { return itsUpdateLock; }

  // The server's stop event: set when the agent shuts down.
  qfEvent* serverStopEvent();

  // The private folder below inBase for the current user: created with mode 0700 when
  // missing; refused (empty path) when it is a symbolic link, not a directory, owned by
  // another user, or open to others.
  static std::filesystem::path makePrivateFolder(const std::filesystem::path& inBase);
  // The same for the folder inName below inBase.
  static std::filesystem::path makePrivateSubFolder(const std::filesystem::path& inBase,
                                                    const std::string& inName);

  // How long a connection may take to log in (milliseconds); it is closed afterwards.
  static constexpr const char kLoginTimeLimitPreference[] = "LoginTimeLimit";
  static constexpr uint32_t kDefaultLoginTimeLimit = 30000;

protected:
  // Every connection gets the login deadline.
  void configureHandler(qfNetObjectHandler& ioHandler) override;

private:
  template <typename Response> void addResponse();
  // Removes what a killed agent left: spool files, package files and work folders that no
  // record names. Logged once, with the total size.
  void removeLeftovers();
  // After a self-update cut short once the new program was in place (a power cut took the
  // watchdog too), this process is that new program: it hands its journal to a watchdog run
  // from the old program, which reverts it should it not come up. True when it did.
  bool startTrialWatchdog();

  std::filesystem::path itsTempFolder;
  std::filesystem::path itsPackageFolder;
  std::filesystem::path itsWorkFolder;
  std::unique_ptr<uaUpdateStore> itsStore;
  std::unique_ptr<uaAuditLog> itsAuditLog;
  bool itsStoreLoaded = false;
  bool itsOnTrial = false; // this process is a new program on trial (startTrialWatchdog)
  qfMemMutex itsUpdateLock{"update"};
  std::shared_ptr<qfSelfUpdateThread> itsSelfUpdateThread;
};
