// qfStream: file operations and scoped file helpers used while installing updates.
//
// The operations keep no state. They report failure as false; a failure the operation does not
// log itself leaves the reason in errno for the caller to report.
//
//   qfStream::autoDeleter theArchive(thePackagePath);   // deleted at the end of the scope
//   qfStream::autoDirectory theBase(theBaseDirectory);   // throws 263 when it cannot enter it
//   if (!qfStream::moveFile(theNewFile, theProgramPath)) { ... errno ... }
#pragma once

#include <string>

namespace qfStream {

// Deletes a file (not a directory). A missing file counts as deleted and is not logged; any
// other failure is logged at level 2 ("Unable to delete file ...") and reported as false.
bool deleteFile(const std::string& inPath);

// Moves a file to inTarget, replacing an existing target. Within one file system this is one
// atomic rename; across file systems the file is copied next to the target, renamed over it,
// and the source deleted. False (errno set) on failure; the target is then unchanged.
bool moveFile(const std::string& inSource, const std::string& inTarget);

// Copies a file to inTarget, replacing an existing target (its permission bits and
// modification time come along). The copy is written under a temporary name beside the target
// and renamed over it, so readers see the old file or the whole new one, and a target that is a
// running program can be replaced. False (errno set) on failure; the target is then unchanged.
bool copyFile(const std::string& inSource, const std::string& inTarget);

// Creates a directory and every missing parent. True when it exists afterwards.
bool createDirectory(const std::string& inPath);

// Removes a directory and everything below it: in each directory the files first, then the
// sub-directories, then the directory itself. Symbolic links are removed, never followed. A
// directory that cannot be listed is logged at level 5 ("Failed to open file: error code ...").
// True when the whole tree is gone; a missing directory counts as removed.
bool removeDirectoryTree(const std::string& inPath);

// True when the path names something that is not a directory (symbolic links followed).
bool fileExist(const std::string& inPath);
// True when the path names a directory (symbolic links followed).
bool directoryExist(const std::string& inPath);

// Deletes a path when the scope ends: as a file unless it is a directory, which is removed as a
// tree. Failures are logged by the operations above.
class autoDeleter {
public:
  explicit autoDeleter(std::string inPath) : itsPath(std::move(inPath)) {}
  autoDeleter(const autoDeleter&) = delete;
  autoDeleter& operator=(const autoDeleter&) = delete;
  ~autoDeleter();

  const std::string& path() const { return itsPath; }

private:
  std::string itsPath;
};

// Makes a directory the process's current directory for the scope and then returns to the
// previous one (even if that was renamed meanwhile). The current directory belongs to the
// whole process: threads that rely on it must not overlap such scopes.
class autoDirectory {
public:
  // Throws qfException 263 "Unable to change directory to "$d"." when the directory cannot be
  // entered; the current directory is then unchanged.
  explicit autoDirectory(const std::string& inPath);
  autoDirectory(const autoDirectory&) = delete;
  autoDirectory& operator=(const autoDirectory&) = delete;
  ~autoDirectory();

private:
  // The previous current directory, held open so that it can be re-entered.
  int itsPrevious = -1;
};

} // namespace qfStream
