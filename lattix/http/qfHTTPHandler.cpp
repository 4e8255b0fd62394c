#include "lattix/http/qfHTTPHandler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "lattix/core/qfDateTime.h"
#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/util/qfFdIO.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kTextBroken[] = "Network connection was unexpectedly broken.";
constexpr const char kTextRefused[] = "Refused a request from [%s]: %u %s";
constexpr const char kTextOutside[] = "Refused a request path that leaves its folder: \"%s\"";

std::atomic<int32_t> gHandlerCounter{0};

struct MimeEntry {
  const char* extension;
  const char* type;
};

constexpr MimeEntry kMimeTypes[] = {
    {"bin", "application/octet-stream"},
    {"css", "text/css"},
    {"csv", "application/vnd.ms-excel"},
    {"doc", "application/msword"},
    {"dot", "application/msword"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"log", "text/plain"},
    {"png", "image/png"},
    {"md", "text/markdown"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"text", "text/plain"},
    {"txt", "text/plain"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.ms-excel"},
    {"zip", "application/zip"},
    {"eot", "application/vnd.ms-fontobject"},
};

// A path for a log line: control characters and bytes above 0x7E as \xNN.
std::string printable(std::string_view inText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : inText) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '\\') {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    } else {
      text += c;
    }
  }
  return text;
}

// Reads the bytes of an open regular file of the size inInfo tells (a file that grows
// meanwhile is answered as it was when looked at, one that shrinks as far as it goes).
bool readOpenFile(int inFd, const struct stat& inInfo, std::string& outData) {
  outData.resize(static_cast<size_t>(inInfo.st_size));
  size_t read = 0;
  const bool good = qfReadAll(inFd, outData.data(), outData.size(), read) == 0;
  outData.resize(read);
  return good;
}

// Reads a regular file whole. False for anything else (a directory, a device, a missing or
// unreadable file).
bool readRegularFile(const std::string& inPath, std::string& outData) {
  const int fd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat info {};
  const bool read =
      ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && readOpenFile(fd, info, outData);
  ::close(fd);
  return read;
}

// Whether a decoded request path may name something below a folder at all: no NUL, no
// backslash, and no ".." segment wherever it stands.
bool isPlainRelative(std::string_view inRelative) {
  if (inRelative.find('\0') != std::string_view::npos ||
      inRelative.find('\\') != std::string_view::npos)
    return false;
  size_t start = 0;
  while (start <= inRelative.size()) {
    size_t end = inRelative.find('/', start);
    if (end == std::string_view::npos)
      end = inRelative.size();
    if (inRelative.substr(start, end - start) == "..")
      return false;
    start = end + 1;
  }
  return true;
}

// Opens inPath for reading in one system call when none of its components is a symbolic
// link; -1 and errno otherwise (ELOOP for a link; ENOSYS, EPERM or EINVAL where the kernel
// or a sandbox does not offer the call).
int openWithoutLinks(const std::string& inPath) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, inPath.c_str(), &how, sizeof(how));
    if (fd >= 0 || errno != EINTR)
      return static_cast<int>(fd);
  }
}

// The content type for a served path by its extension (lower-cased), or null.
const char* typeOfPath(std::string_view inPath);

// The headers of a file answer: its type by extension (for 200 and 301), the open CORS
// origin, the length.
void setFileHeaders(qfHTTP::Headers& ioHeaders, uint16_t inStatus, std::string_view inServed,
                    size_t inLength) {
  ioHeaders["Content-Type"] = "text/html";
  if (inStatus != 404)
    if (const char* type = typeOfPath(inServed))
      ioHeaders["Content-Type"] = type;
  ioHeaders["Access-Control-Allow-Origin"] = "*";
  ioHeaders["Content-Length"] = std::to_string(inLength);
}

bool isDirectory(const std::string& inPath) {
  std::error_code error;
  return fs::is_directory(inPath, error);
}

bool endsWithSeparator(std::string_view inPath) {
  return !inPath.empty() && inPath.back() == '/';
}

// True when inPath is inBase or lies below it (both absolute and lexically normal).
bool isWithin(const fs::path& inPath, const fs::path& inBase) {
  auto base = inBase.begin();
  auto path = inPath.begin();
  for (; base != inBase.end(); ++base, ++path) {
    if (base->empty() && std::next(base) == inBase.end())
      break; // a trailing separator of the base
    if (path == inPath.end() || *path != *base)
      return false;
  }
  return true;
}

} // namespace

qfHTTPHandler::qfHTTPHandler(std::unique_ptr<qfNetEndpoint> inEndpoint)
    : qfThread("qfHTTPHandler"), qfHTTP(*inEndpoint), itsEndpoint(std::move(inEndpoint)),
      itsHandlerNumber(++gHandlerCounter) {
  itsEndpoint->setWaitEvent(&stopEvent());
}

qfHTTPHandler::~qfHTTPHandler() {
  stop();
}

void qfHTTPHandler::run() {
  while (handleOne()) {
  }
}

void qfHTTPHandler::afterRun() {
  // The peer may be gone: what is still buffered is dropped with the connection.
  itsEndpoint->setWaitEvent(nullptr);
  itsEndpoint->setTimeout(0);
  itsEndpoint->close();
}

qfHTTP::Headers qfHTTPHandler::defaultHeaders() {
  Headers theHeaders;
  theHeaders["Date"] = qfDateTime(true, true).toText(0, true, false, true);
  theHeaders["Server"] = kServerName;
  theHeaders["Content-Length"] = "0";
  return theHeaders;
}

bool qfHTTPHandler::handleOne() {
  Headers theHeaders = defaultHeaders();
  Message theRequest;
  try {
    readMessage(theRequest, 0);
  } catch (const std::exception& e) {
    const qfErrorMessage theError = fromException(e);
    const int32_t theValue = theError.errorValue();
    const bool theLineRead = !theRequest.method.empty();
    if ((!theLineRead && (theValue == qfErr_waitInterrupted || theValue == qfErr_timeout)) ||
        qfIsNetworkError(theValue))
      return false;
    std::string theText;
    const uint16_t theStatus = statusForException(e, theText);
    // One line per refusal, so that whoever sends refused requests can be found.
    qfInfoLog::get().logFormat(2, kTextRefused, itsEndpoint->peerAddress().toText(), theStatus,
                               theText);
    try {
      theHeaders["Connection"] = "close";
      sendResponse(theHeaders, theStatus, theText);
    } catch (const std::exception&) {
      // The peer is gone; nothing more to say.
    }
    return false;
  }

  const bool theContinue = hasHeaderValue(theRequest.headers, "Expect", "100-continue");
  bool theKeepOpen = true;
  try {
    // The interim 100 went out between the head and the body (headRead).
    if (!theContinue && (hasHeaderValue(theRequest.headers, "Connection", "close") ||
                         qfEqualsNoCase(theRequest.version, "HTTP/1.0"))) {
      theKeepOpen = false;
      theHeaders["Connection"] = "close";
    }
    handleRequest(theRequest, theHeaders, theRequest.bodyText());
  } catch (const std::exception& e) {
    qfErrorMessage theError = fromException(e);
    if (theError.errorValue() == qfErr_connectionClosed)
      theError = qfErrorMessage(qfErr_connectionClosed, kTextBroken);
    qfInfoLog::get().logFormat(0, "Exception while handling HTTP request (0x%04X) : %s",
                               theError.errorValue(), theError.getText());
    return false;
  }
  return theKeepOpen;
}

void qfHTTPHandler::headRead(Message& ioMessage) {
  if (ioMessage.type != method_response &&
      hasHeaderValue(ioMessage.headers, "Expect", "100-continue"))
    sendInterim(100, "");
}

void qfHTTPHandler::handleRequest(Message& /*ioRequest*/, Headers& ioHeaders,
                                  std::string_view /*inBody*/) {
  sendResponse(ioHeaders, 501, "");
}

void qfHTTPHandler::sendResponse(const Headers& inHeaders, uint16_t inStatus,
                                 std::string_view inReason) {
  std::string theReason(inReason);
  for (char& c : theReason)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = ' ';
  writeStatusLine(inStatus, theReason);
  writeHeaders(inHeaders);
  traceBody(">>", nullptr, 0);
  flush();
}

void qfHTTPHandler::sendInterim(uint16_t inStatus, std::string_view inReason) {
  writeStatusLine(inStatus, inReason);
  static constexpr char kEmptyLine[] = "\r\n";
  writeBody(kEmptyLine, 2);
  flush();
}

void qfHTTPHandler::sendFull(uint16_t inStatus, const Headers& inHeaders, std::string_view inBody) {
  writeStatusLine(inStatus, "");
  writeHeaders(inHeaders);
  writeBody(inBody.data(), inBody.size());
  flush();
}

const char* qfHTTPHandler::mimeType(std::string_view inExtension) {
  for (const MimeEntry& entry : kMimeTypes)
    if (inExtension == entry.extension)
      return entry.type;
  return nullptr;
}

namespace {

const char* typeOfPath(std::string_view inPath) {
  const std::string_view name = inPath.substr(inPath.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return nullptr;
  return qfHTTPHandler::mimeType(qfLowerAsciiText(std::string(name.substr(dot + 1))));
}

} // namespace

void qfHTTPHandler::serveFile(const std::string& inPath, const Message& inRequest,
                              Headers& ioHeaders) {
  std::string theData;
  std::string theServed = inPath;
  uint16_t theStatus = 404;
  if (readRegularFile(inPath, theData)) {
    theStatus = 200;
  } else if (isDirectory(inPath)) {
    if (endsWithSeparator(inPath)) {
      theServed = inPath + "index.html";
      if (readRegularFile(theServed, theData))
        theStatus = 200;
    } else {
      theStatus = 301;
      ioHeaders["Location"] = inRequest.path + "/";
    }
  }
  if (theStatus != 200)
    theData.clear();
  setFileHeaders(ioHeaders, theStatus, theServed, theData.size());
  sendFull(theStatus, ioHeaders, theData);
}

void qfHTTPHandler::serveWebFile(const Message& inRequest, Headers& ioHeaders,
                                 const std::string& inDirectory) {
  serveFileInside(inDirectory, inRequest.path, inRequest, ioHeaders);
}

const std::string* qfHTTPHandler::canonicalFolder(const std::string& inDirectory) {
  for (const auto& [given, canonical] : itsCanonicalFolders)
    if (given == inDirectory)
      return &canonical;
  if (inDirectory.empty())
    return nullptr;
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(inDirectory, error), error);
  if (error)
    return nullptr;
  itsCanonicalFolders.emplace_back(inDirectory, canonical.string());
  return &itsCanonicalFolders.back().second;
}

int qfHTTPHandler::openInside(const std::string& inDirectory, const std::string& inBase,
                              std::string_view inRelative, bool& outOutside,
                              std::string& outServed) {
  outOutside = false;
  std::string path = inBase;
  if (!inRelative.empty() && inRelative.front() != '/')
    path += '/';
  path += inRelative;
  // The folder's own path is canonical: only a link in the request's part of the path can
  // stop this open, and the path is looked at closer only then.
  const int fd = openWithoutLinks(path);
  if (fd >= 0)
    return fd;
  const int error = errno;
  if (error != ELOOP && error != ENOSYS && error != EPERM && error != EINVAL)
    return -1; // missing or unreadable: 404
  const std::optional<std::string> resolved = resolveInside(inDirectory, inRelative);
  if (!resolved) {
    outOutside = true;
    return -1;
  }
  outServed = *resolved; // its name gives the type
  return ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

void qfHTTPHandler::serveFileInside(const std::string& inDirectory, std::string_view inRelative,
                                    const Message& inRequest, Headers& ioHeaders) {
  // A separator the client sent encoded is not one the client meant as a folder step; the
  // decoded path cannot tell it apart, so the target as sent decides.
  const bool theEncoded = hasEncodedSeparator(inRequest.target);
  const std::string* base =
      theEncoded || !isPlainRelative(inRelative) ? nullptr : canonicalFolder(inDirectory);
  bool outside = base == nullptr;
  std::string served(inRelative);
  int fd = outside ? -1 : openInside(inDirectory, *base, inRelative, outside, served);
  std::string data;
  uint16_t status = 404;
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0) {
    if (S_ISREG(info.st_mode)) {
      if (readOpenFile(fd, info, data))
        status = 200;
    } else if (S_ISDIR(info.st_mode)) {
      if (endsWithSeparator(inRelative)) {
        // The folder's page is held to the same rule as any file (a link out is refused).
        const std::string page = std::string(inRelative) + "index.html";
        served = page;
        ::close(fd);
        fd = openInside(inDirectory, *base, page, outside, served);
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            readOpenFile(fd, info, data))
          status = 200;
      } else {
        status = 301;
        ioHeaders["Location"] = inRequest.path + "/";
      }
    }
  }
  if (fd >= 0)
    ::close(fd);
  if (outside) {
    qfInfoLog::get().logFormat(2, kTextOutside,
                               printable(theEncoded ? inRequest.target : inRequest.path));
    status = 404;
  }
  if (status != 200)
    data.clear();
  setFileHeaders(ioHeaders, status, served, data.size());
  sendFull(status, ioHeaders, data);
}

bool qfHTTPHandler::hasEncodedSeparator(std::string_view inTarget) {
  const std::string_view thePath = inTarget.substr(0, inTarget.find('?'));
  for (size_t i = thePath.find('%'); i != std::string_view::npos; i = thePath.find('%', i + 1)) {
    if (i + 2 >= thePath.size())
      break;
    const char theHigh = thePath[i + 1];
    const char theLow = qfLowerAscii(thePath[i + 2]);
    if ((theHigh == '2' && theLow == 'f') || (theHigh == '5' && theLow == 'c'))
      return true;
  }
  return false;
}

std::optional<std::string> qfHTTPHandler::resolveInside(const std::string& inBase,
                                                        std::string_view inRelative) {
  if (inBase.empty())
    return std::nullopt;
  if (!isPlainRelative(inRelative))
    return std::nullopt;

  std::error_code theError;
  const fs::path theBase = fs::weakly_canonical(fs::absolute(inBase, theError), theError);
  if (theError)
    return std::nullopt;
  std::string theJoined = theBase.string();
  if (!inRelative.empty() && inRelative.front() != '/')
    theJoined += '/';
  theJoined += inRelative;
  // Links are followed as the file system would follow them, and the result must still lie
  // inside the folder; what does not exist yet resolves lexically (and then answers 404).
  const fs::path theResolved = fs::weakly_canonical(fs::path(theJoined), theError);
  if (theError || !isWithin(theResolved, theBase))
    return std::nullopt;
  std::string theResult = theResolved.string();
  if (endsWithSeparator(inRelative) && !endsWithSeparator(theResult))
    theResult += '/';
  return theResult;
}
