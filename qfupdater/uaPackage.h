// Uploaded packages: the description that heads an upload request, the spool file that takes
// the package's bytes as they arrive, the signature check, and the upload procedure that
// records a verified package in the update store.
//
// A package is signed with RSASSA-PKCS1-v1_5 over SHA-256 of the whole file, with the
// private key matching the agent's public key: the built-in kBuiltInPublicKey, or the
// preference "PackagePublicKey" (upper- or lower-case hexadecimal of a DER
// SubjectPublicKeyInfo). The file is read in blocks, never held in memory whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lattix/netobjects/qfNetWriter.h"

class qfEvent;
class uaServer;

// The fields that come before the file data of an UploadToServer or Update request.
struct uaUploadHeader {
  uint8_t updateType = 0;
  std::string originalFileName;
  std::string additionalArgs;
  std::string signature;
  uint32_t fileSize = 0;

  // Reads the five fields; throws std::out_of_range when the payload is too short.
  void read(qfNetReader& ioReader);
  // The length of a complete header at the start of inData, or 0 when more bytes are needed.
  static size_t completeLength(const uint8_t* inData, size_t inLength);
};

// The file data of one upload, written to a private file in the agent's temporary folder as
// it arrives, never more than the announced size, and nothing at all when the announced size
// is over the limit. Deletes its file when destroyed unless the file was placed.
class uaUploadSpool {
public:
  // Spool files are named this prefix and six random characters.
  static constexpr const char kPrefix[] = ".upload-";

  uaUploadSpool() = default;
  uaUploadSpool(const uaUploadSpool&) = delete;
  uaUploadSpool& operator=(const uaUploadSpool&) = delete;
  ~uaUploadSpool();

  // Called once the header is known.
  void begin(const std::filesystem::path& inFolder, uint32_t inAnnouncedSize, uint32_t inLimit);
  void append(const uint8_t* inData, size_t inLength);
  // Flushes and closes the file.
  void finish();

  // Bytes received after the header (also those that were not written).
  uint64_t received() const { return itsReceived; }
  // The errno of the first failure to create or write the file, or 0.
  int writeError() const { return itsWriteError; }
  // Moves the file to inTarget, which must not exist (never replaces anything). False with
  // errno set when that fails.
  bool placeAt(const std::string& inTarget);

private:
  std::filesystem::path itsFolder;
  std::string itsPath;
  int itsFd = -1;
  uint64_t itsReceived = 0;
  uint32_t itsAnnounced = 0;
  bool itsDiscard = false;
  int itsWriteError = 0;
};

namespace uaPackage {

// The largest package: 75 MiB.
inline constexpr uint32_t kMaxFileSize = 78643200;
inline constexpr const char kPublicKeyPreference[] = "PackagePublicKey";
// The agent's own RSA-2048 public key (hexadecimal DER SubjectPublicKeyInfo).
extern const char kBuiltInPublicKey[];

// True when inSignatureHex is a valid signature of the file's bytes under the public key
// (hexadecimal DER SubjectPublicKeyInfo). A signature whose decoded length differs from the
// key's size fails without reading the file; any failure gives false. The file is read once,
// in blocks; a set inStopEvent ends the reading (false). outSha256, when given, receives the
// file's SHA-256 in lower-case hexadecimal when the whole file was read (else it is cleared).
bool verify(const std::string& inPath, std::string_view inSignatureHex,
            std::string_view inPublicKeyHex, const qfEvent* inStopEvent = nullptr,
            std::string* outSha256 = nullptr);

// Copies a package already on this host into ioSpool (a fresh one, spooling into inFolder):
// the file at inPath (an absolute path) is opened once, without following a symbolic link and
// without blocking, and must be a regular file of at most inLimit bytes. Only the bytes read
// through that one descriptor reach the spool, and only the spool's file is ever verified and
// installed, so the host's file may change afterwards without effect. Throws qfException 1538
// (cannot be opened, or not a regular file), 772 (larger than inLimit, also when it grows
// while being copied) or 1541 (the spool cannot be written, or inStopEvent was set).
void copyHostPackage(const std::string& inPath, const std::filesystem::path& inFolder,
                     uaUploadSpool& ioSpool, uint32_t inLimit, const qfEvent* inStopEvent);

// The public key the agent checks packages with.
std::string publicKey(uaServer& inServer);

// The upload procedure, under the update lock: refuses a duplicate (1545), records the
// package with status 1, checks the size (772), places the spooled file in the temporary
// folder under the package's base name (a unique name ending in it when that is taken) or,
// when no data came, copies the package already on the host named by originalFileName
// (copyHostPackage) and places that copy the same way, verifies the placed file (1541 and the
// file deleted when the check fails; the host's file is never touched), and records it with
// status 2. inStopEvent ends copying and verifying early. The arrival and the outcome are
// written to the audit log with inPeer. Returns the signature; throws qfException.
std::string upload(uaServer& inServer, const uaUploadHeader& inHeader, uaUploadSpool& ioSpool,
                   const qfEvent* inStopEvent = nullptr, const std::string& inPeer = {});

// The last component of a name given by the central server ('/' and '\\' both separate),
// or empty when that is empty, "." or "..".
std::string baseName(std::string_view inName);

// The name a package file is stored under: baseName, or empty when the name is refused
// because it could meet a file or folder of the agent's own: an archive name whose stem before
// ".zip" is empty, "." or ".." (its working folder would be the work folder itself or its
// parent), and the names of the store, journal and audit files (also with a suffix after a
// dot, as their temporary files have) and of spool files.
std::string packageFileName(std::string_view inName);

} // namespace uaPackage
