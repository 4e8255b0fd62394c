// uaUpdateStore: the update agent's memory of the packages it has received, keyed by the
// package signature, kept across restarts in "qfUpdateInfo.xml" in the agent's temporary
// folder.
//
// load() reads and deletes the store file; save() writes it again, atomically (a new file
// moved into place), so the agent can save after every change and a crash at any moment leaves
// a whole file. Reading and writing never raise errors; an unreadable file yields an empty
// store and a failed write is dropped.
//
// Every access takes the store lock. The lock is re-entrant, so a caller that needs several
// steps to see one state (look up, then put) may hold storeLock() around them.
//
// Files are deleted only inside the temporary folder: a record replaced by put() removes its
// package file and directory only when they lie strictly below that folder (symbolic links in
// the path resolved first), so a record read from a tampered store file, or one naming a
// package that was already on the host, never deletes anything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/core/qfMemMutex.h"

// How far a package has got.
enum uaUpdateStatus : int {
  us_none = 0,        // failed, finished, or not known
  us_uploading = 1,   // upload running
  us_uploaded = 2,    // uploaded and verified: installable
  us_installing = 3,  // installation running
  us_interrupted = 4, // installation was running when the agent stopped
};

struct uaUpdateRecord {
  int updateType = 0;           // package kind
  std::string originalFileName; // name given by the central server, or a package on the host
  std::string additionalArgs;   // installer arguments, or the service name
  std::string signature;        // hexadecimal signature text; the record's key
  uint32_t fileSize = 0;        // size announced at upload
  int updateStatus = us_none;   // a uaUpdateStatus value
  std::string tmpFileName;      // path of the package file on this host
  std::string tmpDirName;       // a directory belonging to the package
  std::string sha256;           // the package file's SHA-256, for the audit log (not saved)

  bool operator==(const uaUpdateRecord&) const = default;
};

class uaUpdateStore {
public:
  static constexpr const char* kFileName = "qfUpdateInfo.xml";
  // A store file larger than this is not read (it is still deleted); real ones hold a few
  // records.
  static constexpr uint64_t kMaxFileSize = 16u * 1024 * 1024;

  // The system temporary directory ("/tmp" when it cannot be determined).
  static std::filesystem::path systemTempFolder();

  // The store file is inFilePath, or inTempFolder / kFileName when that is empty. Files are
  // deleted only below inTempFolder.
  explicit uaUpdateStore(std::filesystem::path inTempFolder = systemTempFolder(),
                         std::filesystem::path inFilePath = {});
  uaUpdateStore(const uaUpdateStore&) = delete;
  uaUpdateStore& operator=(const uaUpdateStore&) = delete;

  const std::filesystem::path& tempFolder() const { return itsTempFolder; }
  const std::filesystem::path& filePath() const { return itsFilePath; }

  // A store file an earlier version kept elsewhere: load() reads it first, when it exists, and
  // deletes it, so that an upgrade keeps the records.
  void setFormerFilePath(std::filesystem::path inPath) { itsFormerFilePath = std::move(inPath); }

  // Adds the records of the store file (a later duplicate signature replaces an earlier one;
  // elements lacking a required attribute or with unparsable numbers are skipped; status 1 and
  // 3 and unknown values read as 0), then deletes the file, also when it could not be read.
  void load();

  // Writes the store file (status 1 as 0, status 3 as 4), replacing an existing one. With an
  // empty store no file is left behind. Failures are ignored.
  void save();

  // True and a copy of the record when the signature is stored; otherwise false and a
  // default record (status 0).
  bool lookup(const std::string& inSignature, uaUpdateRecord& outRecord) const;

  // Sets the status of a stored record; unknown signatures are ignored.
  void setStatus(const std::string& inSignature, int inStatus);

  // Stores the record under its signature, replacing one with that signature. Every other
  // record with the same originalFileName is removed first, with its package file and
  // directory (see the class comment for which paths are deleted). A record with an empty
  // signature is not stored.
  void put(const uaUpdateRecord& inRecord);

  size_t size() const;
  // Copies of every record, in store order.
  std::vector<uaUpdateRecord> records() const;

  // Signatures are hexadecimal texts in either case; the store keeps, compares and reports
  // them in upper case, so that one signature is one record however it was written.
  static std::string canonicalSignature(std::string_view inSignature);

  qfMemMutex& storeLock() const { return itsLock; }

private:
  void insertLocked(const uaUpdateRecord& inRecord);
  void loadFile(const std::filesystem::path& inPath);
  void deleteRecordFiles(const uaUpdateRecord& inOld, const uaUpdateRecord& inNew);

  std::filesystem::path itsTempFolder;
  std::filesystem::path itsFilePath;
  std::filesystem::path itsFormerFilePath;
  mutable qfMemMutex itsLock{"update store"};
  std::map<std::string, uaUpdateRecord> itsRecords; // ascending byte order of the signature
};

namespace uaUpdateStoreDetail {
// The path with symbolic links in its folder part resolved, when it names an entry strictly
// below inFolder (itself resolved); empty otherwise. Relative paths, and paths ending in "."
// or "..", are refused.
std::filesystem::path pathInsideFolder(const std::string& inPath,
                                       const std::filesystem::path& inFolder);
} // namespace uaUpdateStoreDetail
