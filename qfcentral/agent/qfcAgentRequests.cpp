/*
 * Builds the agent protocol's requests and the payloads they carry. A qfcAgentRequest holds a type
 * and an optional reply callback, and takes its names from the net object type table. An upload
 * payload is written in two steps into one writer: qfcWriteUploadHead first, then qfcAppendFile
 * streams the package bytes after it. qfcSignFile needs no connection: it reads a PEM private key
 * and returns the signature of a file's SHA-256 digest as hex.
 */
#include "qfcentral/agent/qfcAgentRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lattix/netobjects/qfNetObjectTypes.h"
#include "lattix/util/qfFdIO.h"

qfcAgentRequest::qfcAgentRequest(uint16_t inType, ReplyReader inReader)
    : itsType(inType), itsReader(std::move(inReader)) {}

// Falls back to "unknown" when the type is not in the net object type table, so a request of an
// unregistered type still has printable names.
const char* qfcAgentRequest::getTypeName() const {
  const qfNetObjectTypeInfo* info = qfFindNetObjectType(itsType);
  return info ? info->typeName : "unknown";
}

const char* qfcAgentRequest::getName() const {
  const qfNetObjectTypeInfo* info = qfFindNetObjectType(itsType);
  return info ? info->displayName : "unknown";
}

// With no reader the reply payload is left unread. The result is 0 whether or not a reader ran,
// because a void reader has no way to change it.
int32_t qfcAgentRequest::readPayload(qfNetReader& ioReader) {
  if (itsReader)
    itsReader(ioReader);
  return 0;
}

// The field order here is the layout the payload carries. fileSize is written as given and is not
// checked against the bytes that follow it.
void qfcWriteUploadHead(qfNetWriter& ioWriter, const qfcUploadDescription& inDescription) {
  ioWriter.putUInt8(inDescription.updateType);
  ioWriter.putString(inDescription.originalFileName);
  ioWriter.putString(inDescription.additionalArgs);
  ioWriter.putString(inDescription.signature);
  ioWriter.putUInt32(inDescription.fileSize);
}

uint64_t qfcAppendFile(qfNetWriter& ioWriter, const std::string& inFile, uint64_t inLimit) {
  struct FdCloser {
    void operator()(const int* inFd) const { ::close(*inFd); }
  };
  // O_CLOEXEC keeps the descriptor from leaking into child processes.
  const int fd = ::open(inFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot read " + inFile);
  // The unique_ptr points at the local fd only to run close() on every exit path, including each
  // throw below.
  std::unique_ptr<const int, FdCloser> closer(&fd);
  struct stat info {};
  // Only regular files are accepted, so a directory or device path fails here rather than during
  // the reads.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw std::runtime_error("cannot read " + inFile);
  // A payload holds at most 4 GiB; the writer's buffer grows once to the whole size.
  const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(info.st_size), inLimit);
  // Written as wanted > UINT32_MAX - count so the test itself cannot overflow. For example, with
  // 100 head bytes already written, at most 4294967195 file bytes fit.
  if (wanted > UINT32_MAX - ioWriter.count())
    throw std::runtime_error(inFile + " is too large to send");
  ioWriter.resizeIfNeeded(ioWriter.count() + static_cast<uint32_t>(wanted));
  // The block is at most 1 MiB and never larger than the bytes wanted. For an empty file the block
  // is empty and the loop does not run.
  std::vector<uint8_t> block(std::min<uint64_t>(wanted, 1u << 20));
  uint64_t sent = 0;
  while (sent < wanted) {
    size_t got = 0;
    // Each read asks for the smaller of one block and what remains, so inLimit is never exceeded.
    // For example, a 2.5 MiB file is read as 1, 1 and 0.5 MiB.
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(block.size(), wanted - sent));
    if (qfReadAll(fd, block.data(), ask, got) != 0)
      throw std::runtime_error("cannot read " + inFile);
    if (got == 0)
      break; // the file shrank while it was read: send what there is
    ioWriter.putData(block.data(), static_cast<uint32_t>(got));
    sent += got;
  }
  // This is smaller than min(file size, inLimit) only when the file shrank during reading.
  return sent;
}

std::string qfcSignFile(const std::string& inFile, const std::string& inKeyFile) {
  struct FileCloser {
    void operator()(std::FILE* inFile) const { std::fclose(inFile); }
  };
  // The key is loaded before the package is opened, so a bad key file fails first.
  std::unique_ptr<std::FILE, FileCloser> keyFile(std::fopen(inKeyFile.c_str(), "rb"));
  if (!keyFile)
    throw std::runtime_error("cannot open the key file " + inKeyFile);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key)
    throw std::runtime_error("no private key in " + inKeyFile);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    throw std::runtime_error("cannot start signing");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(inFile.c_str(), "rb"));
  if (!file)
    throw std::runtime_error("cannot open " + inFile);
  std::vector<unsigned char> block(1 << 16);
  size_t count;
  // The file is hashed in 64 KiB blocks, so a package of any size is signed without holding all of
  // it in memory.
  while ((count = std::fread(block.data(), 1, block.size(), file.get())) > 0)
    if (EVP_DigestSignUpdate(context.get(), block.data(), count) != 1)
      throw std::runtime_error("signing failed");
  // fread returns 0 both at end of file and on error. ferror separates the two, so a read failure
  // is not signed as a shorter file.
  if (std::ferror(file.get()))
    throw std::runtime_error("cannot read " + inFile);
  size_t length = 0;
  // The first call, with a null buffer, only reports the maximum signature length. The second
  // fills the buffer and sets length to the real size, which bounds the hex loop.
  if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1)
    throw std::runtime_error("signing failed");
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1)
    throw std::runtime_error("signing failed");
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Each byte becomes two digits, high nibble first: 0x3C gives "3C".
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[signature[i] >> 4];
    hex += kDigits[signature[i] & 15];
  }
  return hex;
}
