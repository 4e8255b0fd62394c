#include "lattix/util/qfAtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "lattix/core/qfMemMutex.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/util/qfFdIO.h"

namespace qfAtomicFile {
namespace {

// Attempts at a fresh temporary name before giving up (each name is random; a collision
// means someone else made that name).
constexpr int kNameAttempts = 16;

qfMemMutex& processLock() {
  static qfNoDestructor<qfMemMutex> theLock("qfAtomicFile");
  return *theLock;
}

class Fd {
public:
  explicit Fd(int inFd = -1) : itsFd(inFd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return itsFd; }
  void reset(int inFd = -1) {
    if (itsFd >= 0)
      ::close(itsFd);
    itsFd = inFd;
  }
  // Closes and reports the close's outcome (0 or errno).
  int close() {
    const int theFd = itsFd;
    itsFd = -1;
    return theFd >= 0 && ::close(theFd) != 0 ? errno : 0;
  }

private:
  int itsFd;
};

std::string folderOf(const std::string& inPath) {
  const size_t theSlash = inPath.find_last_of('/');
  if (theSlash == std::string::npos)
    return ".";
  return theSlash == 0 ? "/" : inPath.substr(0, theSlash);
}

std::string temporaryName(const std::string& inPath) {
  uint64_t theRandom = 0;
  if (::getrandom(&theRandom, sizeof(theRandom), GRND_NONBLOCK) != sizeof(theRandom))
    theRandom ^= static_cast<uint64_t>(::getpid()) << 32 ^ reinterpret_cast<uintptr_t>(&theRandom);
  char theSuffix[24];
  std::snprintf(theSuffix, sizeof(theSuffix), ".tmp.%016llx",
                static_cast<unsigned long long>(theRandom));
  return inPath + theSuffix;
}

// Holds the process lock and an advisory lock on the target's folder.
class WriteLock {
public:
  explicit WriteLock(const std::string& inPath) : itsGuard(processLock()) {
    itsFolder.reset(::open(folderOf(inPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (itsFolder.get() >= 0) {
      while (::flock(itsFolder.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // The folder, open for syncing, or -1 when it could not be opened.
  int folder() const { return itsFolder.get(); }

private:
  qfStMutex itsGuard;
  Fd itsFolder; // closing it releases the advisory lock
};

// Writes inText to a new file beside inPath and renames it over inPath. inExisting is the
// target's status when it exists. Called with the write lock held.
int writeReplacement(const std::string& inPath, std::string_view inText,
                     const struct stat* inExisting, mode_t inNewMode, int inFolderFd) {
  const mode_t theMode = (inExisting != nullptr ? inExisting->st_mode : inNewMode) & 07777;
  std::string theTemporary;
  Fd theFile;
  for (int theAttempt = 0; theAttempt < kNameAttempts && theFile.get() < 0; ++theAttempt) {
    theTemporary = temporaryName(inPath);
    // The umask may only narrow the bits at creation; fchmod below sets them exactly, on a
    // file that is still empty.
    theFile.reset(::open(theTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         theMode & 0700));
    if (theFile.get() < 0 && errno != EEXIST)
      return errno;
  }
  if (theFile.get() < 0)
    return EEXIST;

  int theError = 0;
  if (inExisting != nullptr && ::geteuid() == 0 &&
      ::fchown(theFile.get(), inExisting->st_uid, inExisting->st_gid) != 0)
    theError = errno;
  if (theError == 0 && ::fchmod(theFile.get(), theMode) != 0)
    theError = errno;
  if (theError == 0)
    theError = qfWriteAll(theFile.get(), inText.data(), inText.size());
  if (theError == 0 && ::fsync(theFile.get()) != 0)
    theError = errno;
  const int theCloseError = theFile.close();
  if (theError == 0)
    theError = theCloseError;
  if (theError == 0 && ::rename(theTemporary.c_str(), inPath.c_str()) != 0)
    theError = errno;
  if (theError != 0) {
    ::unlink(theTemporary.c_str());
    return theError;
  }
  // The rename itself reaches the disk with the folder.
  if (inFolderFd >= 0)
    (void)::fsync(inFolderFd);
  return 0;
}

} // namespace

std::optional<std::string> read(const std::string& inPath) {
  Fd theFile(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (theFile.get() < 0)
    return std::nullopt;
  struct stat theInfo {};
  if (::fstat(theFile.get(), &theInfo) != 0)
    return std::nullopt;
  if (!S_ISREG(theInfo.st_mode)) {
    errno = S_ISDIR(theInfo.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  std::string theText;
  if (qfReadToEnd(theFile.get(), theText) != 0)
    return std::nullopt; // errno tells why
  return theText;
}

int update(const std::string& inPath, const Change& inChange, mode_t inNewMode) {
  if (inPath.empty())
    return ENOENT;
  WriteLock theLock(inPath);
  struct stat theInfo {};
  const bool theExists = ::stat(inPath.c_str(), &theInfo) == 0;
  if (!theExists && errno != ENOENT)
    return errno;
  std::optional<std::string> theCurrent;
  if (theExists) {
    theCurrent = read(inPath);
    if (!theCurrent)
      return errno != 0 ? errno : EIO;
  }
  std::string theText;
  if (!inChange(theCurrent, theText))
    return 0;
  return writeReplacement(inPath, theText, theExists ? &theInfo : nullptr, inNewMode,
                          theLock.folder());
}

int replace(const std::string& inPath, std::string_view inText, mode_t inNewMode) {
  if (inPath.empty())
    return ENOENT;
  WriteLock theLock(inPath);
  struct stat theInfo {};
  const bool theExists = ::stat(inPath.c_str(), &theInfo) == 0;
  if (!theExists && errno != ENOENT)
    return errno;
  if (theExists && !S_ISREG(theInfo.st_mode))
    return S_ISDIR(theInfo.st_mode) ? EISDIR : EINVAL;
  return writeReplacement(inPath, inText, theExists ? &theInfo : nullptr, inNewMode,
                          theLock.folder());
}

void syncFolderOf(const std::string& inPath) {
  const int folder = ::open(folderOf(inPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
}

} // namespace qfAtomicFile
