// uaAuditLog: the update agent's append-only record of every package event (received, verified
// or refused with the reason, installed, reverted, repaired after a kill), one line each, in
// "qfUpdateAudit.log" in the agent's data folder.
//
// Every line holds the SHA-256 of the line before it and its own, so a changed byte or a
// deleted line breaks the chain at the line where it happened:
//
//   <previous line's hash> <UTC time> <event> peer="..." sha256=... signature=... type=N
//       target="..." result="..." <this line's hash>
//
// (one line in the file; this line's hash covers everything before its own blank). Values are
// quoted with '"', '\' and control characters escaped as \xNN, so a peer's text can never
// start a line of its own. Every file begins with an "opened" line whose previous hash is the
// last hash of the file before it (64 zeros for the very first), so rotation keeps the chain:
// when the file has grown past its limit it becomes FILE.1 (FILE.1 becomes FILE.2, and so on;
// the oldest beyond kKeptFiles is removed) and a new FILE continues from its last hash.
//
// Each line is written with one append (O_APPEND) and synced with fdatasync before the call
// returns, as carefully as the update journal; a failure to write is logged, never raised: the
// update itself goes on.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

struct uaAuditEvent {
  std::string event;     // received, verified, refused, installed, install-failed, reverted, ...
  std::string peer;      // the connection's peer label; empty for the agent's own events
  std::string sha256;    // the package's SHA-256 (lower-case hexadecimal), when known
  std::string signature; // the package's signature (only its first kSignaturePrefix characters
                         // are written)
  int updateType = -1;   // the package's update type, when known
  std::string target;    // the package's name, a service, or a program
  std::string result;    // "ok", or the error value and text
};

class uaAuditLog {
public:
  static constexpr const char kFileName[] = "qfUpdateAudit.log";
  static constexpr const char kMaxSizePreference[] = "AuditLogMaxSize";
  static constexpr uint64_t kDefaultMaxSize = 4 * 1024 * 1024;
  static constexpr int kKeptFiles = 9;
  static constexpr size_t kSignaturePrefix = 16;
  static constexpr size_t kMaxValueLength = 1024;

  explicit uaAuditLog(std::string inPath, uint64_t inMaxSize = kDefaultMaxSize);
  uaAuditLog(const uaAuditLog&) = delete;
  uaAuditLog& operator=(const uaAuditLog&) = delete;

  const std::string& path() const { return itsPath; }

  // Appends one line (after an "opened" line when the file is new or was rotated). False when
  // it could not be written (logged at level 0).
  bool append(const uaAuditEvent& inEvent);

  // Checks the chain of inPath (and that its first line follows the last of inPath ".1" when
  // that exists) and prints the history to outHistory, then one verdict line. Returns 0 when
  // the chain is whole, 1 when it is broken (the verdict names the line), 2 when the file
  // cannot be read.
  static int check(const std::string& inPath, std::ostream& outHistory);

  // The hash a line carries at its end, checked; nullopt when the line is not well formed or
  // its own hash does not match.
  static std::optional<std::string> lineHash(const std::string& inLine);

private:
  // The last hash of the file at inPath (nullopt when the file is empty or missing).
  static std::optional<std::string> lastHashOf(const std::string& inPath);
  bool writeLine(int inFd, const std::string& inBody);
  void rotate();

  std::string itsPath;
  uint64_t itsMaxSize;
  std::mutex itsLock;
  std::optional<std::string> itsLastHash; // of the current file, once known
};
