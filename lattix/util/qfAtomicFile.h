// qfAtomicFile: rewriting a file that holds settings or secrets so that no reader, crash or
// concurrent writer ever sees it half written, too widely readable, or rebuilt from a read
// that failed.
//
// A replacement is written to a new file beside the target, created exclusively (O_EXCL,
// never through a link) with its final permission bits already in place, synced to disk, and
// renamed over the target; the folder is synced afterwards. Every rewrite in this process is
// serialised by one lock, and against other processes by an advisory lock on the folder, so
// that two read-modify-write cycles never interleave. A target that is a symbolic link is
// replaced by a regular file: the link is not followed for writing.
//
//   const int theError = qfAtomicFile::update(thePath, [&](const auto& inCurrent,
//                                                          std::string& outText) {
//     if (!inCurrent) { outText = "first"; return true; }   // the file does not exist yet
//     outText = *inCurrent + "more";
//     return true;
//   });
//
// The functions keep no state besides the lock and are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qfAtomicFile {

// Permission bits of a file that did not exist before: readable by its owner only.
inline constexpr mode_t kPrivateMode = 0600;

// Computes the new text from the current one (nullopt: the file does not exist). Returning
// false leaves the file as it is.
using Change =
    std::function<bool(const std::optional<std::string>& inCurrent, std::string& outText)>;

// Reads the target, hands its text to inChange and, when inChange asks for it, replaces the
// target with the text it made, all under the lock. A target that exists but cannot be read
// (no permission, not a regular file, an I/O error) is never replaced: inChange is not called
// and the read's errno is returned. The replacement keeps the permission bits of an existing
// target (and, when the process may, its owner and group); a new file gets inNewMode.
// Returns 0 on success (also when inChange declined), else the errno of the failing step; the
// target is then unchanged and no temporary file is left behind.
int update(const std::string& inPath, const Change& inChange, mode_t inNewMode = kPrivateMode);

// Replaces the target with inText, keeping an existing target's permission bits and owner
// like update; a target that is not a regular file is refused (EISDIR, EINVAL).
int replace(const std::string& inPath, std::string_view inText, mode_t inNewMode = kPrivateMode);

// The whole content of a regular file; nullopt with errno set when it cannot be read
// (ENOENT when it does not exist).
std::optional<std::string> read(const std::string& inPath);

// Syncs the folder that holds inPath, so that a file created or renamed in it survives a power
// cut. Best effort: a folder that cannot be opened is left as it is.
void syncFolderOf(const std::string& inPath);

} // namespace qfAtomicFile
