#include "lattix/util/qfStream.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfMessage.h"
#include "lattix/util/qfFdIO.h"

namespace {

// Keeps errno across code that may change it (logging, clean-up).
class ErrnoKeeper {
public:
  ErrnoKeeper() : itsErrno(errno) {}
  ~ErrnoKeeper() { errno = itsErrno; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
  int itsErrno;
};

void logDeleteFailure(const std::string& inPath, int inError) {
  ErrnoKeeper theKeeper;
  qfLog().logFormat(2, "Unable to delete file \"%s\". (%u) %s", inPath,
                    static_cast<unsigned>(inError), systemErrorText(inError));
}

// Copies the source into a new file beside inTarget, with the source's permission bits,
// modification time and (for root) owner, flushed to disk. Returns the new file's path, or ""
// with errno set.
std::string copyBesideTarget(const std::string& inSource, const std::string& inTarget) {
  const int theIn = ::open(inSource.c_str(), O_RDONLY | O_CLOEXEC);
  if (theIn < 0)
    return {};
  struct stat theInfo {};
  if (::fstat(theIn, &theInfo) != 0 || S_ISDIR(theInfo.st_mode)) {
    const int theError = S_ISDIR(theInfo.st_mode) ? EISDIR : errno;
    ::close(theIn);
    errno = theError;
    return {};
  }
  std::string theTemp = inTarget + ".qftmp-XXXXXX";
  const int theOut = ::mkostemp(theTemp.data(), O_CLOEXEC);
  if (theOut < 0) {
    ErrnoKeeper theKeeper;
    ::close(theIn);
    return {};
  }
  bool theOk = true;
  std::vector<char> theBuffer(64 * 1024);
  for (;;) {
    const ssize_t theCount = ::read(theIn, theBuffer.data(), theBuffer.size());
    if (theCount < 0 && errno == EINTR)
      continue;
    if (theCount <= 0) {
      theOk = theCount == 0;
      break;
    }
    if (qfWriteAll(theOut, theBuffer.data(), static_cast<size_t>(theCount)) != 0) {
      theOk = false;
      break;
    }
  }
  if (theOk) {
    // Owner first: changing it clears set-id bits that the mode then puts back.
    if (::geteuid() == 0 && ::fchown(theOut, theInfo.st_uid, theInfo.st_gid) != 0) {
      // Best effort: the copy then belongs to us, as a new file would.
    }
    const timespec theTimes[2] = {theInfo.st_atim, theInfo.st_mtim};
    theOk = ::fchmod(theOut, theInfo.st_mode & 07777) == 0 && ::futimens(theOut, theTimes) == 0 &&
            ::fsync(theOut) == 0;
  }
  {
    ErrnoKeeper theKeeper;
    ::close(theIn);
  }
  if (::close(theOut) != 0)
    theOk = false;
  if (!theOk) {
    ErrnoKeeper theKeeper;
    ::unlink(theTemp.c_str());
    return {};
  }
  return theTemp;
}

// Copies the source over the target through a file beside it; false with errno set.
bool replaceByCopy(const std::string& inSource, const std::string& inTarget) {
  const std::string theTemp = copyBesideTarget(inSource, inTarget);
  if (theTemp.empty())
    return false;
  if (::rename(theTemp.c_str(), inTarget.c_str()) != 0) {
    ErrnoKeeper theKeeper;
    ::unlink(theTemp.c_str());
    return false;
  }
  return true;
}

bool isDirectoryEntry(int inDirFd, const dirent& inEntry) {
  if (inEntry.d_type != DT_UNKNOWN)
    return inEntry.d_type == DT_DIR;
  struct stat theInfo {};
  return ::fstatat(inDirFd, inEntry.d_name, &theInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(theInfo.st_mode);
}

void logOpenFailure(int inError) {
  ErrnoKeeper theKeeper;
  qfLog().logFormat(5, "Failed to open file: error code %lu", static_cast<unsigned long>(inError));
}

// One directory on the way down: its identity (to check the way back up), its path for the
// log, its name in its parent, the sub-directories still to remove, and whether anything
// below it failed.
struct TreeLevel {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
  std::string name;
  std::vector<std::string> directories;
  int error = 0;
};

// Lists the directory open as inFd: deletes its files and returns the level with its
// sub-directories. A directory that cannot be listed is logged and marked failed.
TreeLevel enterDirectory(int inFd, std::string inPath, std::string inName) {
  TreeLevel theLevel;
  theLevel.path = std::move(inPath);
  theLevel.name = std::move(inName);
  struct stat theInfo {};
  if (::fstat(inFd, &theInfo) == 0) {
    theLevel.device = theInfo.st_dev;
    theLevel.inode = theInfo.st_ino;
  }
  // The listing gets a descriptor of its own, so inFd stays open after closedir.
  const int theListFd = ::fcntl(inFd, F_DUPFD_CLOEXEC, 0);
  DIR* theDir = theListFd >= 0 ? ::fdopendir(theListFd) : nullptr;
  if (theDir == nullptr) {
    theLevel.error = errno;
    if (theListFd >= 0)
      ::close(theListFd);
    logOpenFailure(theLevel.error);
    return theLevel;
  }
  // Reading from the start: the duplicate shares the offset of a descriptor read before.
  ::rewinddir(theDir);
  std::vector<std::string> theFiles;
  while (const dirent* theEntry = ::readdir(theDir)) {
    const std::string theName = theEntry->d_name;
    if (theName == "." || theName == "..")
      continue;
    (isDirectoryEntry(inFd, *theEntry) ? theLevel.directories : theFiles).push_back(theName);
  }
  ::closedir(theDir);
  for (const std::string& theName : theFiles) {
    if (::unlinkat(inFd, theName.c_str(), 0) != 0 && errno != ENOENT) {
      theLevel.error = errno;
      logDeleteFailure(theLevel.path + "/" + theName, theLevel.error);
    }
  }
  return theLevel;
}

// Removes the tree at inPath: in each directory the files first, then the sub-directories.
// Works relative to open directories and never follows a symbolic link, so a link inside the
// tree (or one swapped in meanwhile) cannot lead the removal outside it. However deep the
// tree, only one directory is open at a time: the way back up goes through "..", checked
// against the directory that was entered, and a tree moved meanwhile ends the removal.
bool removeTree(const std::string& inPath) {
  int theFd = ::open(inPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (theFd < 0) {
    const int theError = errno;
    logOpenFailure(theError);
    errno = theError;
    return false;
  }
  std::vector<TreeLevel> theStack;
  theStack.push_back(enterDirectory(theFd, inPath, inPath));
  for (;;) {
    TreeLevel& theTop = theStack.back();
    if (!theTop.directories.empty()) {
      const std::string theName = std::move(theTop.directories.back());
      theTop.directories.pop_back();
      const int theChild =
          ::openat(theFd, theName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (theChild < 0) {
        theTop.error = errno;
        logOpenFailure(theTop.error);
        continue;
      }
      ::close(theFd);
      theFd = theChild;
      std::string theChildPath = theTop.path + "/" + theName;
      theStack.push_back(enterDirectory(theFd, std::move(theChildPath), theName));
      continue;
    }
    // Everything below the top is done: back up to its parent and remove it there.
    const TreeLevel theDone = std::move(theTop);
    theStack.pop_back();
    if (theStack.empty()) {
      ::close(theFd);
      if (theDone.error != 0) {
        errno = theDone.error;
        return false;
      }
      return ::rmdir(inPath.c_str()) == 0 || errno == ENOENT;
    }
    TreeLevel& theParent = theStack.back();
    const int theUp = ::openat(theFd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat theInfo {};
    const bool theSame = theUp >= 0 && ::fstat(theUp, &theInfo) == 0 &&
                         theInfo.st_dev == theParent.device && theInfo.st_ino == theParent.inode;
    ::close(theFd);
    if (!theSame) {
      const int theError = theUp < 0 ? errno : ESTALE;
      if (theUp >= 0)
        ::close(theUp);
      qfLog().logFormat(5, "The directory \"%s\" moved while it was being removed.", theDone.path);
      errno = theError;
      return false;
    }
    theFd = theUp;
    if (theDone.error != 0)
      theParent.error = theDone.error;
    else if (::unlinkat(theFd, theDone.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      theParent.error = errno;
  }
}

} // namespace

namespace qfStream {

bool deleteFile(const std::string& inPath) {
  if (::unlink(inPath.c_str()) == 0)
    return true;
  const int theError = errno;
  // Missing, or a parent on the way is not a directory: the file is not there.
  if (theError == ENOENT || theError == ENOTDIR)
    return true;
  logDeleteFailure(inPath, theError);
  return false;
}

bool moveFile(const std::string& inSource, const std::string& inTarget) {
  if (::rename(inSource.c_str(), inTarget.c_str()) == 0)
    return true;
  if (errno != EXDEV)
    return false;
  if (!replaceByCopy(inSource, inTarget))
    return false;
  // The target is in place; a source that stays behind still makes the move incomplete.
  return ::unlink(inSource.c_str()) == 0;
}

bool copyFile(const std::string& inSource, const std::string& inTarget) {
  return replaceByCopy(inSource, inTarget);
}

bool createDirectory(const std::string& inPath) {
  if (inPath.empty()) {
    errno = ENOENT;
    return false;
  }
  std::error_code theError;
  std::filesystem::create_directories(inPath, theError);
  if (directoryExist(inPath))
    return true;
  errno = theError ? theError.value() : ENOTDIR;
  return false;
}

bool removeDirectoryTree(const std::string& inPath) {
  struct stat theInfo {};
  if (::lstat(inPath.c_str(), &theInfo) != 0 && errno == ENOENT)
    return true;
  return removeTree(inPath);
}

bool fileExist(const std::string& inPath) {
  struct stat theInfo {};
  return ::stat(inPath.c_str(), &theInfo) == 0 && !S_ISDIR(theInfo.st_mode);
}

bool directoryExist(const std::string& inPath) {
  struct stat theInfo {};
  return ::stat(inPath.c_str(), &theInfo) == 0 && S_ISDIR(theInfo.st_mode);
}

autoDeleter::~autoDeleter() {
  ErrnoKeeper theKeeper;
  struct stat theInfo {};
  if (::lstat(itsPath.c_str(), &theInfo) == 0 && S_ISDIR(theInfo.st_mode))
    removeDirectoryTree(itsPath);
  else
    deleteFile(itsPath);
}

autoDirectory::autoDirectory(const std::string& inPath) {
  itsPrevious = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (itsPrevious < 0 || ::chdir(inPath.c_str()) != 0) {
    if (itsPrevious >= 0)
      ::close(itsPrevious);
    itsPrevious = -1;
    throw qfException(qfErr_system, "Unable to change directory to \"$d\".", 'd', inPath);
  }
}

autoDirectory::~autoDirectory() {
  ErrnoKeeper theKeeper;
  // Re-entering a directory we hold open fails only if its search permission was taken away
  // meanwhile; there is nowhere better to go then.
  if (::fchdir(itsPrevious) != 0) {
  }
  ::close(itsPrevious);
}

} // namespace qfStream
