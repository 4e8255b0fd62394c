// qfHTTPHandler: the thread that serves one HTTP connection. It reads requests one after
// another with qfHTTP, answers "Expect: 100-continue", decides whether the connection stays
// open, and hands each request to handleRequest with a fresh default header set. Failures
// to read a request become an error response whose reason phrase carries the error text,
// logged once with the peer's address (or a silent close for network errors and an idle
// connection); a failure inside handleRequest
// is logged and closes the connection.
//
// The class also holds the static-file responder (serveFile, serveWebFile) and the safe way
// to turn a request path into a file below a folder (resolveInside).
//
//   auto theHandler = std::make_unique<MyHandler>(std::move(theEndpoint));
//   theHandler->start();        // runs until the peer closes, a failure, or requestStop
//
// Ownership: the handler owns its endpoint and closes it when its thread ends. The endpoint's
// waits end at once when the thread is asked to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lattix/http/qfHTTP.h"
#include "lattix/threads/qfThread.h"

class qfHTTPHandler : public qfThread, public qfHTTP {
public:
  static constexpr const char kServerName[] = "qfHTTPServer/1.1";

  explicit qfHTTPHandler(std::unique_ptr<qfNetEndpoint> inEndpoint);
  ~qfHTTPHandler() override;

  // Repeats handleOne while it returns true.
  void run() override;
  // Shuts the connection down and closes it.
  void afterRun() override;

  // Serves one request; false when the connection is to be closed.
  bool handleOne();

  // The request operation. Default: 501 with the default headers.
  virtual void handleRequest(Message& ioRequest, Headers& ioHeaders, std::string_view inBody);

  // "Date" (now, UTC, in the thread's date order), "Server" and "Content-Length: 0".
  static Headers defaultHeaders();

  // Status line (an empty reason is the status text; control characters in the reason are
  // replaced so that it stays one line), the headers, no body; then flush.
  void sendResponse(const Headers& inHeaders, uint16_t inStatus, std::string_view inReason);
  // Status line and an empty line (100 Continue).
  void sendInterim(uint16_t inStatus, std::string_view inReason);
  // Writes status line, headers and body, then flushes.
  void sendFull(uint16_t inStatus, const Headers& inHeaders, std::string_view inBody);

  // The static-file responder: the file's bytes with its MIME type, "index.html" for a path
  // that names a directory and ends with a separator, 301 to the request path with a "/"
  // appended for a directory without one, 404 (type text/html, no body) otherwise.
  void serveFile(const std::string& inPath, const Message& inRequest, Headers& ioHeaders);
  // serveFile on the request's decoded path below inDirectory, or 404 when that path would
  // leave the directory (logged).
  void serveWebFile(const Message& inRequest, Headers& ioHeaders, const std::string& inDirectory);
  // serveFile on inRelative below inDirectory (the request's path is what a 301 appends to),
  // or a logged 404 when inRelative would leave it or the request's target (as sent) holds
  // an encoded separator.
  void serveFileInside(const std::string& inDirectory, std::string_view inRelative,
                       const Message& inRequest, Headers& ioHeaders);

  // The file that inRelative (a decoded request path) names below inBase, or nothing when it
  // contains a NUL, a backslash or a ".." segment, or when following symbolic links leads
  // outside inBase. A path that does not exist is returned as it stands (it answers 404).
  // A trailing "/" is kept.
  static std::optional<std::string> resolveInside(const std::string& inBase,
                                                  std::string_view inRelative);

  // True when the path part of a request target as sent (before any '?') holds "%2F" or
  // "%5C" in either case.
  static bool hasEncodedSeparator(std::string_view inTarget);

  // The content type of a lower-cased extension without its dot, or null.
  static const char* mimeType(std::string_view inExtension);

  // The number this handler got at construction (the first handler of the process is 1).
  int32_t handlerNumber() const { return itsHandlerNumber; }
  // The connection's endpoint.
  qfNetEndpoint& connection() const { return *itsEndpoint; }

protected:
  // Answers "Expect: 100-continue" with the interim 100 before the body is read, so that a
  // client waiting for it sends the body at once (and one whose body is refused never sends
  // it).
  void headRead(Message& ioMessage) override;

private:
  // The canonical form of a folder files are served from, made on first use and kept for
  // the connection (a connection serves from one or two folders).
  const std::string* canonicalFolder(const std::string& inDirectory);
  // Opens inRelative (checked: no NUL, backslash or "..") below the canonical folder
  // inBase; inDirectory is the folder as configured. A file descriptor, or -1 with
  // outOutside true when a symbolic link leads out of the folder. Where links were followed
  // inside the folder, outServed becomes the path they lead to.
  int openInside(const std::string& inDirectory, const std::string& inBase,
                 std::string_view inRelative, bool& outOutside, std::string& outServed);

  std::unique_ptr<qfNetEndpoint> itsEndpoint;
  int32_t itsHandlerNumber;
  std::vector<std::pair<std::string, std::string>> itsCanonicalFolders;
};
