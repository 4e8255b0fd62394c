// xmlSessionManager: the web gateway's session store.
//
// A session is a logged-in connection from the gateway to the central server, opened with a
// client's credentials and named by a random 42-character id that the client sends back with
// every later command. The store opens sessions (Login over a fresh connection), enforces the
// per-user and total limits, lets idle sessions expire, matches HTTP-authenticated clients to
// an existing session and logs a session in again when its connection broke. Which session a
// request runs in is resolved by the request styles (qfws/styles).
//
// Ownership and locking: the session map holds one share of every session; operations take
// temporary shares under the map's reader/writer lock and release the lock before any network
// operation, so a session removed while a request still runs on it lives until that request
// ends. A session owns its connection through a share as well: a request runs on a share of the
// connection it found, so replacing the connection (re-login) never destroys one that another
// request is still using; the replaced connection is stopped when its last user lets go.
// Re-logins of one session are serialised, so two requests that find the connection broken at
// the same time open one new connection between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "qfws/session/xmlCentralConnector.h"
#include "qfws/session/xmlSessionSettings.h"
#include "qfws/session/xmlWSDLCache.h"
#include "qfws/signin/xmlConnectionInfo.h"

class xmlSessionManager;

// One session. Created by xmlSessionManager::addSession, shared by the map and by the requests
// running on it.
class xmlSession {
public:
  using authentication = xmlAuthentication;

  xmlSession(std::string inServer, uint16_t inPort, std::string inLoginName,
             authentication inAuthType, bool inWindowsAccount, bool inReplaceControlCharacters,
             std::unique_ptr<qfNetObjectHandler> inConnection);
  // Stops the connection unless a request still holds a share of it.
  ~xmlSession();
  xmlSession(const xmlSession&) = delete;
  xmlSession& operator=(const xmlSession&) = delete;

  const std::string& sessionId() const { return itsSessionId; }
  const std::string& server() const { return itsServer; }
  uint16_t port() const { return itsPort; }
  const std::string& loginName() const { return itsLoginName; }
  const std::string& lowerLoginName() const { return itsLowerLoginName; }
  authentication authType() const { return itsAuthType; }
  bool windowsAccount() const { return itsWindowsAccount; }
  bool replaceControlCharacters() const { return itsReplaceControlCharacters; }
  // Seconds since 1970-01-01 00:00:00 UTC.
  uint32_t createdAt() const { return itsCreatedAt; }

  // The current connection (may be null); the share keeps it alive while it is used.
  std::shared_ptr<qfNetObjectHandler> connection() const;
  bool hasConnection() const { return connection() != nullptr; }
  // Whole seconds since the session was last used; never more than really passed, also while
  // other requests touch the session.
  uint32_t idleSeconds() const;
  void touch();

  // The password, decrypted with the key text of this session.
  std::string password() const;

private:
  friend class xmlSessionManager;

  // The key text of the password protection: the login name and the creation time as a local
  // date-and-time text.
  std::string keyText() const;
  void setPassword(const std::string& inPassword);
  // Installs a new connection; the old one goes when its last user lets go.
  void replaceConnection(std::shared_ptr<qfNetObjectHandler> inConnection);

  std::string itsSessionId;
  std::string itsServer;
  uint16_t itsPort;
  std::string itsLoginName;
  std::string itsLowerLoginName;
  std::string itsEncryptedPassword;
  authentication itsAuthType;
  bool itsWindowsAccount;
  bool itsReplaceControlCharacters;
  std::atomic<uint64_t> itsLastUsed; // qfTickCount64
  uint32_t itsCreatedAt;
  // Connections that use the session implicitly (opened or matched for their HTTP
  // credentials); the opener counts from the start. Guarded by the manager's session lock.
  int itsImplicitUsers = 1;

  mutable std::mutex itsConnectionLock; // guards itsConnection
  std::shared_ptr<qfNetObjectHandler> itsConnection;
  std::mutex itsReloginLock; // one re-login of this session at a time
};

class xmlSessionManager {
public:
  using ConnectionInfo = xmlConnectionInfo;
  static constexpr uint16_t kCentralServerPort = xmlSessionSettings::kCentralServerPort;
  // A new session is refused while more than this many exist.
  static constexpr size_t kMaxSessions = 9999;
  static constexpr int kSessionIdLength = 42;

  // The three outlive the store. The idle time-out starts as inSettings.sessionTimeout.
  xmlSessionManager(const xmlSessionSettings& inSettings, xmlCentralConnector& ioConnector,
                    xmlWSDLCache& ioWSDLCache);
  ~xmlSessionManager();
  xmlSessionManager(const xmlSessionManager&) = delete;
  xmlSessionManager& operator=(const xmlSessionManager&) = delete;

  // Sets the idle time-out (0 counts as 1) and returns the value set.
  int setSessionTimeout(int inSeconds);
  int sessionTimeout() const { return itsSessionTimeout.load(); }
  const xmlSessionSettings& settings() const { return itsSettings; }

  // Logs in on a new connection and stores the session. Returns its id; throws the Login's or
  // the connection's error, or 1030 over a limit. A failure leaves the map unchanged.
  std::string addSession(const std::string& inServer, uint16_t inPort,
                         const ConnectionInfo& inConnection, bool inReplaceControlCharacters);
  // For a client with Basic or Negotiate credentials and no session: the newest live session
  // of the same login name, server, authentication type and password. The connection then
  // uses it implicitly (resetSession ends that use); none found leaves sessionId empty.
  void matchAuthenticationWithActiveSession(ConnectionInfo& ioConnection);
  // The session exists, has a connection and is not expired; then it counts as used.
  bool isSessionValid(const std::string& inSessionId);
  std::shared_ptr<xmlSession> findSession(const std::string& inSessionId) const;
  void removeSession(const std::string& inSessionId);
  // Removes the session of ioConnection and forgets its id.
  void dropSession(ConnectionInfo& ioConnection);
  // Ends ioConnection's use of a session the gateway opened or matched implicitly for it (the
  // session goes when the last connection using it so lets go), then forgets the
  // connection's session. An explicit session stays.
  void resetSession(ConnectionInfo& ioConnection);
  void removeAllSessions();
  bool sessionReplacesControlCharacters(const std::string& inSessionId) const;
  size_t sessionCount() const;

  // Performs a request on the session's connection. A connection that broke (errors 0, 514,
  // 1037, or found closed) is replaced by a new logged-in one and the request reset; two
  // attempts. False when the session is unusable or both attempts broke; other errors of the
  // request and errors of the re-login propagate.
  bool executeOnSession(const ConnectionInfo& inConnection,
                        const std::shared_ptr<qfNetRequest>& ioRequest);

private:
  // Counts down the implicit users of the session; removes it when none is left.
  void releaseImplicitUse(const std::string& inSessionId);
  // Idle longer than the time-out.
  bool isExpired(const xmlSession& inSession) const;
  // Removes expired and connectionless sessions when a quarter of the time-out passed since
  // the last sweep, or when the map is full.
  void sweepExpired();
  // Opens a new logged-in connection for the session, unless another request did so since
  // inBroken was seen. Throws the re-login's error.
  void relogin(xmlSession& ioSession, const std::shared_ptr<qfNetObjectHandler>& inBroken,
               const ConnectionInfo& inConnection);
  // After a Login: has the WSDL cache fetch the model of the session's server on the
  // session's connection when it needs it and the session is usable.
  void loadWSDLIfNeeded(const std::shared_ptr<xmlSession>& inSession,
                        const std::string& inReference);

  const xmlSessionSettings& itsSettings;
  xmlCentralConnector& itsConnector;
  xmlWSDLCache& itsWSDLCache;
  std::atomic<int> itsSessionTimeout;
  std::atomic<uint64_t> itsLastSweep; // qfTickCount64

  mutable std::shared_mutex itsSessionLock;
  std::map<std::string, std::shared_ptr<xmlSession>> itsSessions;
};
