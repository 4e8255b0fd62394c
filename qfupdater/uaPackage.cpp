/*
 * Stores and verifies uploaded packages. uaUploadHeader reads the package description and finds
 * where it ends, and uaUploadSpool writes incoming file bytes to a private temporary file that it
 * later links into the package folder. upload writes audit events around uploadPackage.
 * uploadPackage records the package as uploading and gets the file either from the spool or by
 * copying a file already on this host. It then places the file under its base name, checks its RSA
 * signature over a SHA-256 digest and records it as uploaded with that hash. Any failure resets
 * the record's status to none and is rethrown.
 */
#include "qfupdater/uaPackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/threads/qfEvent.h"
#include "lattix/util/qfFdIO.h"
#include "lattix/util/qfStream.h"
#include "qfupdater/uaServer.h"

namespace fs = std::filesystem;

namespace uaPackage {

// Hex text of a DER-encoded public key. publicKey falls back to it when the preference holds none,
// and verify decodes and parses it like any other key.
const char kBuiltInPublicKey[] = "30820122300D06092A864886F70D01010105000382010F003082010A028201010"
                                 "0CDC74D721D021D126DCF0EBA00CBBC"
                                 "06E4E404229D68D8D515780BE915DBA332B88CC9251FC9DFF73930E7BA0DEE492"
                                 "0EBE3D32D7B1031DBBAD23A707CDE44"
                                 "2BEFE87EEAB1F0AFB509325391798732C1B80653F83AF3289B5B59ED4B4DADB21"
                                 "3614F9ACC01D9F6945BE86607DCBD3B"
                                 "F9F9BBD3760337AEA4E8D73CE1979AAAE5BF0F0E69D274D90F80439D77ACA98D7"
                                 "A10ECE0DFED4C38F118B738C043339C"
                                 "ED947F6F09D8ACC43226255CBEC57453D428DC0B088F98049097024D5AA8B76A2"
                                 "9216AA2F8CB033324C35A31EAC53C31"
                                 "F222979DE6E2F28DCBD74B21442B101CA4A14AC52E6694FD1B4D135CA41B9F533"
                                 "06D990C2260647BF984473729725364AD0203010001";

} // namespace uaPackage

namespace {

constexpr const char kTextDuplicate[] =
    "Error uploading the update package. A package with this signature already exists.";
constexpr const char kTextTooLarge[] = "Error updating file \"$f\". File is too large.";
constexpr const char kTextOpen[] = "Error opening file \"$f\" error: $e.";
constexpr const char kTextWrite[] = "Error writing to file \"$f\".";
constexpr const char kTextUnexpectedData[] =
    "Got unexpected data while handling the request. The server and the client might be "
    "incompatible.";
constexpr const char kTextVerification[] = "Error updating file \"$f\". Verification failed.";
constexpr const char kTextStopped[] = "Error updating file \"$f\". The updater is stopping.";
constexpr int32_t kErrOpen = 1538;
constexpr int32_t kErrWrite = 1541;
constexpr int32_t kErrDuplicate = 1545;
// Block size used both for hashing and for copying packages that are already on this host.
constexpr size_t kVerifyBlock = 1 << 16;

bool decodeHex(std::string_view inText, std::vector<uint8_t>& outBytes) {
  // An odd-length text cannot be whole bytes.
  if (inText.size() % 2 != 0)
    return false;
  outBytes.resize(inText.size() / 2);
  for (size_t i = 0; i < outBytes.size(); ++i) {
    // A negative value marks a non-hex character and rejects the whole text. For example, "4A"
    // gives 4*16+10 = 74.
    const int high = qfHexValue(inText[2 * i]);
    const int low = qfHexValue(inText[2 * i + 1]);
    if (high < 0 || low < 0)
      return false;
    outBytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* inKey) const { EVP_PKEY_free(inKey); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* inContext) const { EVP_MD_CTX_free(inContext); }
};
struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* inContext) const { EVP_PKEY_CTX_free(inContext); }
};

bool stopRequested(const qfEvent* inStopEvent) {
  return inStopEvent != nullptr && inStopEvent->isSet();
}

// The SHA-256 of everything read from inFd, block by block; false on a read error or when
// the stop event is set.
bool hashFile(int inFd, const qfEvent* inStopEvent, uint8_t (&outDigest)[32]) {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return false;
  std::vector<uint8_t> block(kVerifyBlock);
  for (;;) {
    // The stop event is checked before each block, so hashing a large file can be abandoned
    // between reads.
    if (stopRequested(inStopEvent))
      return false;
    const ssize_t count = ::read(inFd, block.data(), block.size());
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return false;
    if (count == 0)
      break;
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(count)) != 1)
      return false;
  }
  unsigned int length = 0;
  // The length check rejects any digest that is not the 32 bytes SHA-256 gives.
  return EVP_DigestFinal_ex(context.get(), outDigest, &length) == 1 && length == 32;
}

std::string lowerHex(const uint8_t* inBytes, size_t inLength) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(inLength * 2, '0');
  for (size_t i = 0; i < inLength; ++i) {
    // The high nibble comes first; e.g. byte 0x3C gives "3c".
    text[2 * i] = kDigits[inBytes[i] >> 4];
    text[2 * i + 1] = kDigits[inBytes[i] & 0x0F];
  }
  return text;
}

std::string errorCodeText(int inError) {
  // Upper-case hex with a prefix; e.g. errno 2 gives "0x2".
  return fmt::format("0x{:X}", static_cast<unsigned>(inError));
}

} // namespace

// Fields are read in wire order: a one-byte type, three strings, then a 32-bit size.
// completeLength assumes this same layout.
void uaUploadHeader::read(qfNetReader& ioReader) {
  updateType = ioReader.getUInt8();
  originalFileName = ioReader.getConstString();
  additionalArgs = ioReader.getConstString();
  signature = ioReader.getConstString();
  fileSize = ioReader.getUInt32();
}

// Gives the description's length once all of it is present, else 0. It skips the type byte, finds
// the terminating zero of each of the three strings, then needs four more bytes for the size. For
// example, type, "a\0", "\0", "s\0" end at position 6, so 10 or more bytes give 10.
size_t uaUploadHeader::completeLength(const uint8_t* inData, size_t inLength) {
  size_t position = 1;
  for (int text = 0; text < 3; ++text) {
    // An empty remainder means the next string has not started to arrive.
    if (position >= inLength)
      return 0;
    const void* end = std::memchr(inData + position, 0, inLength - position);
    if (end == nullptr)
      return 0;
    position = static_cast<size_t>(static_cast<const uint8_t*>(end) - inData) + 1;
  }
  return position + 4 <= inLength ? position + 4 : 0;
}

uaUploadSpool::~uaUploadSpool() {
  // Closes first, then removes the spool file unless placeAt has already linked it into place and
  // cleared the path.
  finish();
  if (!itsPath.empty())
    ::unlink(itsPath.c_str());
}

void uaUploadSpool::begin(const fs::path& inFolder, uint32_t inAnnouncedSize, uint32_t inLimit) {
  itsFolder = inFolder;
  // itsAnnounced caps how many bytes are ever written to the file.
  itsAnnounced = inAnnouncedSize;
  // An oversized package is refused before a byte of it is written.
  itsDiscard = inAnnouncedSize > inLimit;
}

void uaUploadSpool::append(const uint8_t* inData, size_t inLength) {
  const uint64_t before = itsReceived;
  // itsReceived counts every byte, written or not, so the caller can compare it with the announced
  // size.
  itsReceived += inLength;
  // While discarding, after a write error, or once past the announced size, bytes are only
  // counted.
  if (itsDiscard || itsWriteError != 0 || before >= itsAnnounced)
    return;
  // Never more than the announced size: the rest only counts.
  size_t count = static_cast<size_t>(std::min<uint64_t>(inLength, itsAnnounced - before));
  // The file is created on the first byte there is to write, so an empty or discarded upload
  // creates none.
  if (itsFd < 0 && itsPath.empty()) {
    // Without begin there is no folder; ENOENT is recorded and every later append only counts.
    if (itsFolder.empty()) {
      itsWriteError = ENOENT;
      return;
    }
    std::string pattern = (itsFolder / (std::string(kPrefix) + "XXXXXX")).string();
    // mkostemp replaces XXXXXX with a unique suffix and creates the file exclusively; O_CLOEXEC
    // keeps it out of child processes.
    itsFd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (itsFd < 0) {
      itsWriteError = errno;
      return;
    }
    itsPath = pattern;
  }
  // Writes at most what the announcement still allows; e.g. announced 100 with 90 received, a
  // 30-byte packet writes 10.
  itsWriteError = qfWriteAll(itsFd, inData, count);
}

void uaUploadSpool::finish() {
  if (itsFd >= 0) {
    // A close failure is kept only when no earlier error is recorded, so the first error wins.
    if (::close(itsFd) != 0 && itsWriteError == 0)
      itsWriteError = errno;
    itsFd = -1;
  }
}

// Returns false with errno from open or link left in place; placePackage reads EEXIST from it to
// choose a unique name.
bool uaUploadSpool::placeAt(const std::string& inTarget) {
  finish();
  if (itsPath.empty()) {
    // Nothing was written (an empty package): an empty file of our own.
    const int fd = ::open(inTarget.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
      return false;
    ::close(fd);
    return true;
  }
  // A hard link never replaces an existing entry.
  if (::link(itsPath.c_str(), inTarget.c_str()) != 0)
    return false;
  ::unlink(itsPath.c_str());
  // With the path cleared, the destructor no longer unlinks anything.
  itsPath.clear();
  return true;
}

namespace uaPackage {

// Keeps the text after the last slash or backslash, so "dir\\x.zip" gives "x.zip", and "." or ".."
// gives empty.
std::string baseName(std::string_view inName) {
  const size_t slash = inName.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? inName : inName.substr(slash + 1));
  if (name == "." || name == "..")
    return {};
  return name;
}

std::string packageFileName(std::string_view inName) {
  std::string name = baseName(inName);
  // A .zip name must have a real stem; ".zip" and "..zip" leave "" and "." and are refused.
  if (name.size() >= 4 && qfEqualsNoCase(std::string_view(name).substr(name.size() - 4), ".zip")) {
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    if (stem.empty() || stem == "." || stem == "..")
      return {};
  }
  // The agent's own files, whatever folder they are in now or were in before.
  static constexpr const char* kOwnNames[] = {uaUpdateStore::kFileName, "qfUpdateJournal",
                                              uaUploadSpool::kPrefix, "qfUpdateAudit"};
  // A name is refused when it begins, in any case, with an own name and then ends, goes on with a
  // dot, or the own name ends in a hyphen. For example, "qfUpdateAudit.log" is refused and
  // "qfUpdateAuditX" is kept.
  for (const char* own : kOwnNames) {
    const std::string_view prefix(own);
    if (name.size() >= prefix.size() &&
        qfEqualsNoCase(std::string_view(name).substr(0, prefix.size()), prefix) &&
        (name.size() == prefix.size() || name[prefix.size()] == '.' || prefix.back() == '-'))
      return {};
  }
  return name;
}

bool verify(const std::string& inPath, std::string_view inSignatureHex,
            std::string_view inPublicKeyHex, const qfEvent* inStopEvent, std::string* outSha256) {
  // The hash output is cleared first, so a failure before hashing leaves it empty.
  if (outSha256 != nullptr)
    outSha256->clear();
  // Any exception from allocation or parsing becomes a plain false.
  try {
    std::vector<uint8_t> keyBytes;
    if (!decodeHex(inPublicKeyHex, keyBytes) || keyBytes.empty())
      return false;
    const unsigned char* cursor = keyBytes.data();
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(keyBytes.size())));
    // Only RSA keys pass, matching the PKCS#1 padding set below.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
      return false;
    std::vector<uint8_t> signature;
    // The signature must be exactly the key's size in bytes.
    if (!decodeHex(inSignatureHex, signature) ||
        signature.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get())))
      return false;
    // The file is hashed once; the signature is checked against that digest
    // (RSASSA-PKCS1-v1_5 with SHA-256), which also gives the audit trail its hash.
    const int fd = ::open(inPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return false;
    uint8_t digest[32];
    const bool hashed = hashFile(fd, inStopEvent, digest);
    ::close(fd);
    if (!hashed)
      return false;
    // The hash is handed out before the signature check, so a caller gets it even when the
    // signature does not match.
    if (outSha256 != nullptr)
      *outSha256 = lowerHex(digest, sizeof(digest));
    std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    // EVP_PKEY_verify gets the precomputed digest, so the file is read only once.
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest,
                           sizeof(digest)) == 1;
  } catch (...) {
    return false;
  }
}

void copyHostPackage(const std::string& inPath, const fs::path& inFolder, uaUploadSpool& ioSpool,
                     uint32_t inLimit, const qfEvent* inStopEvent) {
  // Only absolute paths are taken; an empty or relative name reports ENOENT.
  if (inPath.empty() || inPath[0] != '/')
    throw qfException(kErrOpen, kTextOpen, 'f', inPath, 'e', errorCodeText(ENOENT));
  // Never blocks (a fifo without a writer), never follows a link planted at the name.
  const int fd = ::open(inPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    throw qfException(kErrOpen, kTextOpen, 'f', inPath, 'e', errorCodeText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    throw qfException(kErrOpen, kTextOpen, 'f', inPath, 'e', errorCodeText(errno));
  // Devices, fifos, sockets and folders are no packages: a device would never end.
  if (!S_ISREG(info.st_mode))
    throw qfException(kErrOpen, kTextOpen, 'f', inPath, 'e', errorCodeText(EINVAL));
  // The size from fstat is checked before any copying, so an oversized file is refused without
  // spooling a byte.
  if (static_cast<uint64_t>(info.st_size) > inLimit)
    throw qfException(qfErr_unexpectedData, kTextTooLarge, 'f', inPath);
  const int flags = ::fcntl(fd, F_GETFL);
  // With the file known to be regular, blocking reads are restored; a failed F_GETFL leaves the
  // flag as it is.
  if (flags >= 0)
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The limit serves as both announced size and limit, so append never cuts data short and the
  // loop's own total enforces the size.
  ioSpool.begin(inFolder, inLimit, inLimit);
  std::vector<uint8_t> block(kVerifyBlock);
  uint64_t total = 0;
  for (;;) {
    if (stopRequested(inStopEvent))
      throw qfException(kErrWrite, kTextStopped, 'f', inPath);
    const ssize_t count = ::read(fd, block.data(), block.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      throw qfException(kErrOpen, kTextOpen, 'f', inPath, 'e', errorCodeText(errno));
    if (count == 0)
      break;
    // A file that grew since fstat is refused as well.
    total += static_cast<uint64_t>(count);
    if (total > inLimit)
      throw qfException(qfErr_unexpectedData, kTextTooLarge, 'f', inPath);
    ioSpool.append(block.data(), static_cast<size_t>(count));
    // The spool records write errors instead of throwing, so each block's result is checked here.
    if (ioSpool.writeError() != 0)
      throw qfException(kErrWrite, kTextWrite, 'f', inFolder.string());
  }
  // Closing can report a write error that was delayed, so the error is checked once more.
  ioSpool.finish();
  if (ioSpool.writeError() != 0)
    throw qfException(kErrWrite, kTextWrite, 'f', inFolder.string());
}

// A missing or empty preference falls back to the built-in key.
std::string publicKey(uaServer& inServer) {
  std::string key;
  if (inServer.preferences().findText(kPublicKeyPreference, key) && !key.empty())
    return key;
  return kBuiltInPublicKey;
}

namespace {

// The path the package is stored under: the base name in the temporary folder, or a unique
// name ending in it when that is taken. Places the spooled file there.
std::string placePackage(uaServer& inServer, const uaUploadHeader& inHeader,
                         uaUploadSpool& ioSpool) {
  const fs::path folder = inServer.packageFolder();
  std::string name = packageFileName(inHeader.originalFileName);
  // An update type of 0, an unset package folder, or a name that packageFileName refuses is
  // reported as ENOENT.
  if (inHeader.updateType == 0 || folder.empty() || name.empty())
    throw qfException(kErrOpen, kTextOpen, 'f', "", 'e', errorCodeText(ENOENT));
  std::string target = (folder / name).string();
  if (ioSpool.placeAt(target))
    return target;
  // Only a taken name leads to the unique path; any other failure is reported with its errno.
  if (errno != EEXIST)
    throw qfException(kErrOpen, kTextOpen, 'f', target, 'e', errorCodeText(errno));
  // mkostemp reserves a unique prefix, and the package is linked at that prefix plus the name. For
  // example, qftAb12Cd and setup.zip give qftAb12Cdsetup.zip. The empty reserved file is removed
  // afterwards.
  std::string unique = (folder / "qftXXXXXX").string();
  const int fd = ::mkostemp(unique.data(), O_CLOEXEC);
  if (fd < 0)
    throw qfException(kErrOpen, kTextOpen, 'f', target, 'e', errorCodeText(errno));
  ::close(fd);
  target = unique + name;
  const bool placed = ioSpool.placeAt(target);
  // errno is saved before unlink can overwrite it.
  const int placeError = errno;
  ::unlink(unique.c_str());
  if (!placed)
    throw qfException(kErrOpen, kTextOpen, 'f', target, 'e', errorCodeText(placeError));
  return target;
}

} // namespace

namespace {

// Does the work behind upload and returns the canonical signature. outSha256 receives the digest
// as soon as verify computes it, so the caller's audit event carries it.
std::string uploadPackage(uaServer& inServer, const uaUploadHeader& inHeader,
                          uaUploadSpool& ioSpool, const qfEvent* inStopEvent,
                          std::string& outSha256) {
  uaUpdateRecord record;
  record.updateType = inHeader.updateType;
  record.originalFileName = inHeader.originalFileName;
  record.additionalArgs = inHeader.additionalArgs;
  record.signature = uaUpdateStore::canonicalSignature(inHeader.signature);
  record.fileSize = inHeader.fileSize;
  record.updateStatus = us_none;

  uaUpdateRecord existing;
  // A second upload is refused only while a verified copy is still on disk; a record whose file is
  // gone can be uploaded again.
  if (inServer.updateStore().lookup(record.signature, existing) &&
      existing.updateStatus == us_uploaded && !existing.tmpFileName.empty() &&
      qfStream::fileExist(existing.tmpFileName))
    throw qfException(kErrDuplicate, kTextDuplicate);
  // A signature that canonicalizes to empty is refused before any record is written.
  if (record.signature.empty())
    throw qfException(kErrWrite, kTextVerification, 'f', "");
  // A name that could meet the agent's own files is refused before anything is recorded, so
  // the packages stored so far stay as they are.
  if (!baseName(record.originalFileName).empty() &&
      packageFileName(record.originalFileName).empty())
    throw qfException(kErrOpen, kTextOpen, 'f', record.originalFileName, 'e',
                      errorCodeText(EINVAL));

  // From here on the record exists with status uploading, and the catch below resets it to none
  // after any failure.
  record.updateStatus = us_uploading;
  inServer.putRecord(record);
  try {
    // This compares the announced size with the limit; the spool wrote nothing for such a package.
    if (record.fileSize > kMaxFileSize)
      throw qfException(qfErr_unexpectedData, kTextTooLarge, 'f', record.tmpFileName);
    // The name the check failure reports: the host's path for a package that was on the host.
    std::string reportedName;
    std::string logName;
    if (ioSpool.received() == 0) {
      // No data: a package that is already on this host. Its bytes are copied once into the
      // agent's own folder; only that copy is verified and installed.
      uaUploadSpool copy;
      // The copy is a local spool, so its temporary file is unlinked when it goes out of scope
      // unless placePackage has linked it.
      copyHostPackage(record.originalFileName, inServer.packageFolder(), copy, kMaxFileSize,
                      inStopEvent);
      record.tmpFileName = placePackage(inServer, inHeader, copy);
      // Errors about a copied package name the host's path, while the log shows only its base
      // name.
      reportedName = record.originalFileName;
      logName = baseName(record.originalFileName);
    } else {
      // The bytes received must equal the announced size exactly, neither fewer nor more.
      if (ioSpool.received() != record.fileSize)
        throw qfException(qfErr_unexpectedData, kTextUnexpectedData);
      if (ioSpool.writeError() != 0)
        throw qfException(kErrWrite, kTextWrite, 'f', inServer.packageFolder().string());
      record.tmpFileName = placePackage(inServer, inHeader, ioSpool);
      reportedName = record.tmpFileName;
      logName = record.tmpFileName;
    }
    qfInfoLog::get().logFormat(5, "uaUpdateThread: Updating <%s:%u> to <%s>",
                               record.originalFileName, record.fileSize, logName);
    std::string& sha256 = outSha256;
    if (!verify(record.tmpFileName, record.signature, publicKey(inServer), inStopEvent, &sha256)) {
      const std::string path = record.tmpFileName;
      // The file is always this agent's own (a host's package was copied).
      if (qfStream::fileExist(path))
        qfStream::deleteFile(path);
      // The record stays but without a file, so a retry is not refused as a duplicate.
      record.tmpFileName.clear();
      record.updateStatus = us_none;
      inServer.putRecord(record);
      // A stop during hashing also makes verify fail; the stop event tells the two cases apart in
      // the error text.
      if (stopRequested(inStopEvent))
        throw qfException(kErrWrite, kTextStopped, 'f', reportedName);
      throw qfException(kErrWrite, kTextVerification, 'f', reportedName);
    }
    record.updateStatus = us_uploaded;
    record.sha256 = sha256;
    inServer.putRecord(record);
    return record.signature;
  } catch (...) {
    // Resets the status after every failure, including the verification branch, which has already
    // written us_none.
    inServer.setRecordStatus(record.signature, us_none);
    throw;
  }
}

} // namespace

std::string upload(uaServer& inServer, const uaUploadHeader& inHeader, uaUploadSpool& ioSpool,
                   const qfEvent* inStopEvent, const std::string& inPeer) {
  // Holds the update lock for the whole store-and-verify step.
  qfStMutex updateGuard(inServer.updateLock());
  uaAuditEvent event;
  event.event = "received";
  event.peer = inPeer;
  event.signature = uaUpdateStore::canonicalSignature(inHeader.signature);
  event.updateType = inHeader.updateType;
  event.target = inHeader.originalFileName;
  // The received event records how many bytes came against the announced size, or that the package
  // is on this host.
  event.result = ioSpool.received() == 0 ? std::string("no data: a package on this host")
                                         : std::to_string(ioSpool.received()) + " of " +
                                               std::to_string(inHeader.fileSize) + " bytes";
  inServer.audit(event);
  try {
    // event.sha256 is filled by verify, so the verified or refused event carries the hash once it
    // has been computed.
    const std::string signature =
        uploadPackage(inServer, inHeader, ioSpool, inStopEvent, event.sha256);
    event.event = "verified";
    event.result = "ok";
    inServer.audit(event);
    return signature;
  } catch (const qfException& e) {
    event.event = "refused";
    event.result = std::to_string(e.errorValue()) + " " + e.what();
    inServer.audit(event);
    throw;
  }
}

} // namespace uaPackage
