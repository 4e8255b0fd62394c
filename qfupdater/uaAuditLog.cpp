#include "qfupdater/uaAuditLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include <openssl/evp.h>

#include "lattix/core/qfInfoLog.h"
#include "lattix/util/qfAtomicFile.h"
#include "lattix/util/qfFdIO.h"

namespace {

constexpr size_t kHashLength = 64;
const std::string kNoHash(kHashLength, '0');

std::string sha256Hex(const std::string& inText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(inText.data(), inText.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

bool isHash(const std::string& inText) {
  if (inText.size() != kHashLength)
    return false;
  for (char c : inText)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// A value in double quotes; quotes, backslashes and control characters as \xNN.
std::string quoted(const std::string& inValue) {
  std::string text = "\"";
  const size_t length = std::min(inValue.size(), uaAuditLog::kMaxValueLength);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(inValue[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof(escape), "\\x%02X", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  if (inValue.size() > length)
    text += "...";
  return text + "\"";
}

// A word without blanks (hashes, signatures, event names); "-" when empty.
std::string word(const std::string& inValue, size_t inLimit = std::string::npos) {
  std::string text;
  for (char c : inValue.substr(0, inLimit))
    text += (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '"') ? '_' : c;
  return text.empty() ? "-" : text;
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool readLines(const std::string& inPath, std::vector<std::string>& outLines, bool& outEndsWell) {
  std::ifstream file(inPath, std::ios::binary);
  if (!file)
    return false;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  outEndsWell = text.empty() || text.back() == '\n';
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    outLines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// The event name of a line: its third word.
std::string eventOf(const std::string& inLine) {
  const size_t first = inLine.find(' ');
  const size_t second = first == std::string::npos ? first : inLine.find(' ', first + 1);
  if (second == std::string::npos)
    return {};
  const size_t third = inLine.find(' ', second + 1);
  return inLine.substr(second + 1, third == std::string::npos ? third : third - second - 1);
}

} // namespace

uaAuditLog::uaAuditLog(std::string inPath, uint64_t inMaxSize)
    : itsPath(std::move(inPath)), itsMaxSize(inMaxSize) {}

std::optional<std::string> uaAuditLog::lineHash(const std::string& inLine) {
  if (inLine.size() < 2 * kHashLength + 2)
    return std::nullopt;
  const size_t blank = inLine.rfind(' ');
  const std::string own = inLine.substr(blank + 1);
  const std::string previous = inLine.substr(0, kHashLength);
  if (!isHash(own) || !isHash(previous) || inLine[kHashLength] != ' ' ||
      sha256Hex(inLine.substr(0, blank)) != own)
    return std::nullopt;
  return own;
}

std::optional<std::string> uaAuditLog::lastHashOf(const std::string& inPath) {
  std::vector<std::string> lines;
  bool endsWell = true;
  if (!readLines(inPath, lines, endsWell) || lines.empty())
    return std::nullopt;
  // A damaged last line still links: the next line carries the hash of what is there.
  if (std::optional<std::string> own = lineHash(lines.back()))
    return own;
  return sha256Hex(lines.back());
}

bool uaAuditLog::writeLine(int inFd, const std::string& inBody) {
  const std::string hash = sha256Hex(inBody);
  const std::string line = inBody + " " + hash + "\n";
  // One write per line: with O_APPEND no other writer can come between its parts.
  if (qfWriteAll(inFd, line.data(), line.size()) != 0 || ::fdatasync(inFd) != 0)
    return false;
  itsLastHash = hash;
  return true;
}

void uaAuditLog::rotate() {
  auto numbered = [&](int inNumber) { return itsPath + "." + std::to_string(inNumber); };
  ::unlink(numbered(kKeptFiles).c_str());
  for (int number = kKeptFiles - 1; number >= 1; --number)
    ::rename(numbered(number).c_str(), numbered(number + 1).c_str());
  ::rename(itsPath.c_str(), numbered(1).c_str());
  qfAtomicFile::syncFolderOf(itsPath);
}

bool uaAuditLog::append(const uaAuditEvent& inEvent) {
  std::lock_guard<std::mutex> guard(itsLock);
  struct stat info {};
  if (::lstat(itsPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<uint64_t>(info.st_size) >= itsMaxSize) {
    itsLastHash = lastHashOf(itsPath);
    rotate();
  }
  const int fd = ::open(itsPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  bool good = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (good && info.st_size == 0) {
    // A new file: it continues the chain of the file before it.
    const std::string previous = lastHashOf(itsPath + ".1").value_or(kNoHash);
    qfAtomicFile::syncFolderOf(itsPath);
    good = writeLine(fd, previous + " " + utcNow() +
                             " opened peer=\"\" sha256=- signature=- "
                             "type=- target=" +
                             quoted(itsPath) + " result=\"ok\"");
  } else if (good && !itsLastHash) {
    itsLastHash = lastHashOf(itsPath);
  }
  if (good) {
    const std::string body =
        itsLastHash.value_or(kNoHash) + " " + utcNow() + " " + word(inEvent.event) +
        " peer=" + quoted(inEvent.peer) + " sha256=" + word(inEvent.sha256) +
        " signature=" + word(inEvent.signature, kSignaturePrefix) +
        " type=" + (inEvent.updateType < 0 ? "-" : std::to_string(inEvent.updateType)) +
        " target=" + quoted(inEvent.target) + " result=" + quoted(inEvent.result);
    good = writeLine(fd, body);
  }
  const int error = errno;
  if (fd >= 0)
    ::close(fd);
  if (!good) {
    // Not known any more: the next line takes it from the file again.
    itsLastHash.reset();
    qfInfoLog::get().logFormat(0, "Unable to write the audit log \"%s\" (%s).", itsPath,
                               std::strerror(error));
  }
  return good;
}

int uaAuditLog::check(const std::string& inPath, std::ostream& outHistory) {
  std::vector<std::string> lines;
  bool endsWell = true;
  if (!readLines(inPath, lines, endsWell)) {
    outHistory << "Unable to read the audit log \"" << inPath << "\": " << std::strerror(errno)
               << "\n";
    return 2;
  }
  std::optional<std::string> previous;
  const std::string before = inPath + ".1";
  struct stat info {};
  if (::stat(before.c_str(), &info) == 0)
    previous = lastHashOf(before);
  for (size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    const size_t number = index + 1;
    const std::optional<std::string> own = lineHash(line);
    if (!own) {
      outHistory << "Line " << number << " of \"" << inPath
                 << "\" was changed: its hash does not match its content.\n";
      return 1;
    }
    const std::string carried = line.substr(0, kHashLength);
    if (index == 0 && eventOf(line) != "opened") {
      outHistory << "Line 1 of \"" << inPath
                 << "\" is not the file's \"opened\" line: lines before it were deleted.\n";
      return 1;
    }
    if (previous && carried != *previous) {
      outHistory << "Line " << number << " of \"" << inPath
                 << "\" does not follow the line before it: "
                 << (index == 0 ? "the end of \"" + before + "\" was changed"
                                : "a line before it was deleted or changed")
                 << ".\n";
      return 1;
    }
    outHistory << number << ": " << line.substr(kHashLength + 1, line.size() - 2 * kHashLength - 2)
               << "\n";
    previous = own;
  }
  if (!endsWell) {
    outHistory << "Line " << lines.size() << " of \"" << inPath << "\" is incomplete.\n";
    return 1;
  }
  outHistory << "The audit log \"" << inPath << "\" is intact: " << lines.size() << " lines.\n";
  return 0;
}
