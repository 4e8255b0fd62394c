// qfcServer: the simulated central server. A net-object server (port 1231 by default) that
// answers Connect, Login, XMLCommand, XMLCommandWithoutSession, GetWSDL, GetWSDLDoc,
// GetWSDLInstance, MFAUserLookup, GetReportFile and GetLogFile, keeps its data in a qfcStore
// and can push Message objects to the clients that logged in.
//
// Besides the library's options it reads (double-dash words, so they never meet the
// single-letter options of the frame):
//   --database <file>       the store file (":memory:" keeps nothing); default
//                           <data directory>/central.sqlite
//   --empty                 a new store gets only the administrator, no demo data
//   --admin-password <pw>   the administrator's password in a new store (default "admin")
//   --instance-id <id>      the instance id of the Connect reply
//   --not-ready             answer Connect with the not-ready flag
//   --reply-delay <ms>      wait before answering each command
//   --drop-after <n>        close a connection when its n-th command arrives (no reply)
//   --refuse-connections    turn every new connection away with 1030
//   --fail-commands <code>  answer every XMLCommand with the error <code> (0: off)
//   --nul-in-content <n>    put a NUL byte in place of the n-th byte of every report or log
//                           file sent (its Content-Length still counts the whole file), as a
//                           binary file would carry one
// The preference entries InstanceId, NotReady, ReplyDelay, DropAfterRequests,
// RefuseConnections, FailCommandsWith and NulInContent of preferences.cfg override these while
// the server runs (qfcFaultSwitches: the file is read again only when it changed).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lattix/process/qfServer.h"
#include "qfcentral/qfcDispatcher.h"
#include "qfcentral/qfcFaultSwitches.h"
#include "qfcentral/qfcStore.h"

class qfcServer : public qfServer, public qfcServerContext {
public:
  static constexpr uint16_t kDefaultPort = 1231;
  static constexpr uint32_t kDefaultConnectionLimit = 1000;
  static constexpr uint16_t kProtocolVersion = 4160;
  static constexpr uint32_t kTokenLifetimeMs = 60000;

  qfcServer();
  ~qfcServer() override;

  bool parseOptions(qfOptionList& ioOptions) override;
  void printUsage() override;
  // Opens the store (loading the demo data into a new one), then the frame's preparation.
  void prepare() override;
  void shutDown() override;
  ConnectInfo connectInfo() override;

  // qfcServerContext.
  void describe(pugi::xml_node ioInfo) override;
  uint32_t sendMessage(const std::string& inText) override;
  std::string logFilePath() override;

  // ---- Used by the responses, on their connection's handler thread ----

  // Checks the credentials and marks the connection logged in. Throws qfException with
  // 16394..16397 when they are refused.
  void login(qfNetObjectHandler& ioHandler, const std::string& inName,
             const std::string& inPassword, bool inWindowsAccount, uint32_t inKeepAlive,
             uint32_t inTimeout);
  // The session of a logged-in connection (none when it has not logged in).
  std::optional<qfcSession> session(const qfNetObjectHandler& inHandler);
  // Counts a command on the connection and applies the fault switches: the reply delay, and
  // the dropped connection (returns false: the command must not be answered).
  // outCommandFailure, when given, receives the error every XMLCommand is answered with while
  // that fault switch is on (0 when off), read with the other switches.
  bool beforeCommand(qfNetObjectHandler& ioHandler, uint32_t* outCommandFailure = nullptr);
  // The fault switch of content replies: the 1-based position of the byte that becomes NUL;
  // 0 when the switch is off.
  uint32_t nulInContent();
  // An external sign-in: the user and a one-time password for its Login, or a redirect.
  struct Lookup {
    bool found = false;
    std::string userName;
    std::string password;
    std::string redirect;
  };
  Lookup lookUpExternalUser(const std::string& inProvider,
                            const std::map<std::string, std::string>& inArguments);

  qfcDispatcher& dispatcher() { return *itsDispatcher; }
  qfcStore& store() { return *itsStore; }

protected:
  void configureHandler(qfNetObjectHandler& ioHandler) override;

private:
  struct Connection {
    qfcSession session;
    bool loggedIn = false;
    uint32_t commands = 0;
  };
  struct Token {
    int64_t userId;
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  void loadInitialData();

  std::string itsDatabase;
  bool itsEmpty = false;
  std::string itsAdminPassword = "admin";
  std::string itsInstanceId;
  bool itsNotReady = false;
  uint32_t itsReplyDelay = 0;
  uint32_t itsDropAfter = 0;
  uint32_t itsNulInContent = 0;
  bool itsRefuse = false;
  uint32_t itsFailCommands = 0;
  qfcFaultSwitches itsSwitches{preferences()};
  std::unique_ptr<qfcStore> itsStore;
  std::unique_ptr<qfcDispatcher> itsDispatcher;
  std::mutex itsConnectionLock;
  std::map<const qfNetObjectHandler*, Connection> itsConnections;
  std::vector<Token> itsTokens;
  std::vector<std::shared_ptr<qfNetRequest>> itsMessages;
  std::atomic<uint32_t> itsMessagesSent{0};
  std::atomic<uint32_t> itsMessagesAnswered{0};
  std::atomic<uint32_t> itsMessagesFailed{0};
  std::chrono::steady_clock::time_point itsStart = std::chrono::steady_clock::now();
};
