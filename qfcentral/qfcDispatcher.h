// qfcDispatcher: carries out one command of the central server. It reads the command
// element (named after a command of the table, its arguments as child elements), checks the
// arguments against the command's declarations, runs the command on the store in one
// transaction, and appends the reply element (the command's name + "Response").
//
// Every failure is a qfException with the server's error value and a clear text; a command
// that fails changes nothing. The dispatcher is used by one thread at a time per command;
// it serialises store access itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <pugixml.hpp>

class qfcStore;

// The user a connection logged in as.
struct qfcSession {
  int64_t userId = 0;
  std::string userName;
};

// What the dispatcher needs from the server beyond the store.
class qfcServerContext {
public:
  virtual ~qfcServerContext() = default;
  // Fills the server's part of the system information (product, version, connections ...).
  virtual void describe(pugi::xml_node ioInfo) = 0;
  // Pushes a Message object to every logged-in connection; returns how many were sent.
  virtual uint32_t sendMessage(const std::string& inText) = 0;
  // The file the server writes its log to; empty when it logs elsewhere.
  virtual std::string logFilePath() { return std::string(); }
};

class qfcDispatcher {
public:
  using Headers = std::map<std::string, std::string>;

  qfcDispatcher(qfcStore& ioStore, qfcServerContext* inContext);

  // Runs the command held by inRequest (its first child element) and appends the reply
  // element to outReply. Without a session (null) only commands that need none are
  // accepted.
  void execute(pugi::xml_node inRequest, const qfcSession* inSession, pugi::xml_node outReply);
  // Runs a content command: a report's file, or the log file. The log file is the server's
  // own log file when it writes one (all of it, or its last "limit" lines); otherwise the
  // change log as text, chosen by "startDate", "endDate" and "limit" (default 10000 lines).
  void executeContent(pugi::xml_node inRequest, const qfcSession& inSession, Headers& outHeaders,
                      std::string& outContent);

  qfcStore& store() { return itsStore; }

private:
  qfcStore& itsStore;
  qfcServerContext* itsContext;
};
