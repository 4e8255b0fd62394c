/*
 * Keeps the gateway's logged-in sessions to the central server, keyed by random ids, under a
 * shared mutex. addSession checks the per-user and total limits, logs in on a new connection,
 * stores the password encrypted and registers the session. matchAuthenticationWithActiveSession
 * lets basic or negotiate requests reuse a matching session, which is counted as an implicit use
 * and released by resetSession. executeOnSession performs requests and logs in again when the
 * connection has broken. Expired or disconnected sessions are swept out when a session is added.
 * Connections are stopped outside the locks and only by their last owner.
 */
#include "qfws/session/xmlSessionManager.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <openssl/crypto.h>

#include "lattix/core/qfDateTime.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/netobjects/qfCryptor.h"
#include "lattix/platform/qfPlatform.h"
#include "lattix/threads/qfTimer.h"
#include "qfws/session/halRequests.h"
#include "qfws/signin/xmlPasswordCipher.h"

namespace {

// Errors that mean the connection to the central server is gone (or refuses requests).
bool isBrokenConnection(int32_t inError) {
  // The value arrives from executeOnSession, where a failure that carried no value of its own is
  // reported as 0; that case is treated as broken too.
  return inError == qfErr_noError || inError == qfErr_connectionClosed ||
         inError == qfErr_incomingDisabled;
}

// Stops and destroys a connection; a share still held elsewhere keeps it until released.
void stopConnection(std::shared_ptr<qfNetObjectHandler>& ioConnection) {
  // A request holding its own share may still be using the connection, so only the last owner
  // stops it; the other shares just drop their reference.
  if (ioConnection && ioConnection.use_count() == 1)
    ioConnection->stop();
  ioConnection.reset();
}

// What a new logged-in connection opens: its socket and its handler's two events, and a few
// more while it connects (name resolution, the handshake's randomness).
constexpr unsigned kDescriptorsPerConnection = 8;

// Refuses a new connection to inServer when the process has no descriptors left for it, with
// the too-many-connections error: a login then fails cleanly before anything is opened,
// instead of half-way through with some of its descriptors taken. Logged once, with the
// client the login was for.
[[noreturn]] void refuseForDescriptors(const std::string& inServer, const std::string& inClient) {
  qfLog().logFormat(2,
                    "Login for [%s] refused: no descriptors left for a new connection to \"%s\".",
                    inClient, inServer);
  throw qfException(qfErr_tooManyConnections, kTextTooManyConnections, 's', inServer);
}

// Connects and logs in on a new connection; a connection that ran out of descriptors on
// the way fails with the too-many-connections error as well.
std::unique_ptr<qfNetObjectHandler> connectForLogin(xmlCentralConnector& ioConnector,
                                                    const std::string& inServer, uint16_t inPort,
                                                    const std::shared_ptr<halNReqLogin>& ioLogin,
                                                    const std::string& inClient,
                                                    std::string& outReference) {
  // The check comes before connecting, so a process with too few descriptors fails without opening
  // a socket that would then be abandoned.
  if (!qfHasFreeDescriptors(kDescriptorsPerConnection))
    refuseForDescriptors(inServer, inClient);
  try {
    return ioConnector.connectAndSend(inServer, inPort, ioLogin, outReference, false);
  } catch (const qfException& error) {
    if (error.errorValue() != qfErr_resFull)
      throw;
    // Running out of resources part-way through the connect gets the same error and log as the
    // early check; refuseForDescriptors does not return, so nothing falls past this catch.
    refuseForDescriptors(inServer, inClient);
  }
}

// Compares secrets without revealing through timing where they differ.
bool secretsEqual(const std::string& inLeft, const std::string& inRight) {
  // A difference in length returns early, before CRYPTO_memcmp compares the bytes.
  return inLeft.size() == inRight.size() &&
         CRYPTO_memcmp(inLeft.data(), inRight.data(), inLeft.size()) == 0;
}

} // namespace

// ---- xmlSession ----

xmlSession::xmlSession(std::string inServer, uint16_t inPort, std::string inLoginName,
                       authentication inAuthType, bool inWindowsAccount,
                       bool inReplaceControlCharacters,
                       std::unique_ptr<qfNetObjectHandler> inConnection)
    : itsServer(std::move(inServer)), itsPort(inPort), itsLoginName(std::move(inLoginName)),
      itsLowerLoginName(qfLowerAsciiText(itsLoginName)), itsAuthType(inAuthType),
      itsWindowsAccount(inWindowsAccount), itsReplaceControlCharacters(inReplaceControlCharacters),
      itsLastUsed(qfTickCount64()), itsCreatedAt(static_cast<uint32_t>(std::time(nullptr))),
      itsConnection(std::move(inConnection)) {}

// The connection is moved out under the lock and stopped after the lock is released, so a slow
// stop does not block threads that call connection().
xmlSession::~xmlSession() {
  std::shared_ptr<qfNetObjectHandler> connection;
  {
    std::lock_guard<std::mutex> guard(itsConnectionLock);
    connection = std::move(itsConnection);
  }
  stopConnection(connection);
}

std::shared_ptr<qfNetObjectHandler> xmlSession::connection() const {
  std::lock_guard<std::mutex> guard(itsConnectionLock);
  return itsConnection;
}

// Ticks are milliseconds divided by 1000 and capped at UINT32_MAX; for example 125999 ticks gives
// 125 seconds.
uint32_t xmlSession::idleSeconds() const {
  return static_cast<uint32_t>(std::min<uint64_t>(qfTicksSince(itsLastUsed) / 1000, UINT32_MAX));
}

void xmlSession::touch() {
  itsLastUsed.store(qfTickCount64(), std::memory_order_release);
}

// The password cipher is keyed by this text, so login name and creation time must not change while
// an encrypted password is stored.
std::string xmlSession::keyText() const {
  // The creation time as the local wall-clock text.
  const std::time_t time = itsCreatedAt;
  std::tm local{};
  localtime_r(&time, &local);
  // tm_gmtoff moves the UTC creation time to local time; with an offset of +3600, a creation time
  // of 1000 becomes 4600.
  const uint32_t localSeconds =
      static_cast<uint32_t>(static_cast<int64_t>(itsCreatedAt) + local.tm_gmtoff);
  return itsLoginName + qfDateTime(localSeconds).toText(0, true, false, true);
}

void xmlSession::setPassword(const std::string& inPassword) {
  itsEncryptedPassword = xmlPasswordCipher::encrypt(keyText(), inPassword);
}

std::string xmlSession::password() const {
  return xmlPasswordCipher::decrypt(keyText(), itsEncryptedPassword);
}

// The swap happens under the lock and the old connection is stopped outside it; requests that
// still hold the old connection keep their share.
void xmlSession::replaceConnection(std::shared_ptr<qfNetObjectHandler> inConnection) {
  std::shared_ptr<qfNetObjectHandler> old;
  {
    std::lock_guard<std::mutex> guard(itsConnectionLock);
    old = std::move(itsConnection);
    itsConnection = std::move(inConnection);
  }
  stopConnection(old);
}

// ---- xmlSessionManager ----

xmlSessionManager::xmlSessionManager(const xmlSessionSettings& inSettings,
                                     xmlCentralConnector& ioConnector, xmlWSDLCache& ioWSDLCache)
    : itsSettings(inSettings), itsConnector(ioConnector), itsWSDLCache(ioWSDLCache),
      itsSessionTimeout(inSettings.sessionTimeout), itsLastSweep(qfTickCount64()) {}

xmlSessionManager::~xmlSessionManager() {
  removeAllSessions();
}

int xmlSessionManager::setSessionTimeout(int inSeconds) {
  qfLog().log(4, qfMessage("Setting session timeout to $i seconds.", 'i', inSeconds));
  // Zero is stored as 1; negative values are stored as given, and isExpired and sweepExpired treat
  // them as 1 second.
  const int value = inSeconds == 0 ? 1 : inSeconds;
  itsSessionTimeout = value;
  return value;
}

bool xmlSessionManager::isExpired(const xmlSession& inSession) const {
  return inSession.idleSeconds() > static_cast<uint32_t>(std::max(itsSessionTimeout.load(), 1));
}

void xmlSessionManager::sweepExpired() {
  // A quarter of the timeout in milliseconds (seconds * 1000 / 4); a 600-second timeout sweeps at
  // most every 150000 ms, unless the map holds more than kMaxSessions.
  const uint64_t quarter = static_cast<uint64_t>(std::max(itsSessionTimeout.load(), 1)) * 250u;
  bool full = false;
  {
    std::shared_lock<std::shared_mutex> guard(itsSessionLock);
    full = itsSessions.size() > kMaxSessions;
  }
  if (!full && qfTicksSince(itsLastSweep) < quarter)
    return;
  // Destroying a session stops its connection: do that outside the lock.
  std::vector<std::shared_ptr<xmlSession>> removed;
  {
    std::unique_lock<std::shared_mutex> guard(itsSessionLock);
    for (auto entry = itsSessions.begin(); entry != itsSessions.end();) {
      const xmlSession& session = *entry->second;
      if (!session.hasConnection() || isExpired(session)) {
        removed.push_back(std::move(entry->second));
        entry = itsSessions.erase(entry);
      } else {
        ++entry;
      }
    }
    itsLastSweep.store(qfTickCount64());
  }
}

std::string xmlSessionManager::addSession(const std::string& inServer, uint16_t inPort,
                                          const ConnectionInfo& inConnection,
                                          bool inReplaceControlCharacters) {
  sweepExpired();

  const std::string lowerName = qfLowerAsciiText(inConnection.loginName);
  size_t userCount = 0;
  size_t total = 0;
  {
    std::shared_lock<std::shared_mutex> guard(itsSessionLock);
    total = itsSessions.size();
    for (const auto& [id, session] : itsSessions)
      if (session->lowerLoginName() == lowerName && session->authType() == inConnection.authType)
        ++userCount;
  }
  qfLog().logFormat(5,
                    "xmlSessionManager::addSession - server: %s:%i, user: %s - active sessions: "
                    "%i, total: %i",
                    inServer, static_cast<int>(inPort), inConnection.loginName,
                    static_cast<int>(userCount), static_cast<int>(total));
  // With maxUserSessions at 0 or below, every login is refused. With 3, a user with three sessions
  // of the same auth type is refused; the login name is compared case-insensitively.
  if (userCount >= static_cast<size_t>(std::max(itsSettings.maxUserSessions, 0)))
    throw qfException(qfErrorMessage(qfErr_tooManyConnections, kTextTooManyUserConnections, 's',
                                     inServer, 'u', inConnection.loginName));
  if (total > kMaxSessions)
    throw qfException(qfErr_tooManyConnections, kTextTooManyConnections, 's', inServer);

  auto login = std::make_shared<halNReqLogin>(inConnection.loginName, inConnection.password,
                                              inConnection.clientKind, inConnection.clientAddress,
                                              inConnection.windowsAccount);
  std::string reference;
  // A failed login throws out of connectForLogin, so from here on the connection is logged in.
  std::unique_ptr<qfNetObjectHandler> connection =
      connectForLogin(itsConnector, inServer, inPort, login, inConnection.clientAddress, reference);
  if (!connection)
    throw qfException(qfErr_protocol, "Unable to connect to the server \"$s\".", 's', inServer);

  auto session = std::make_shared<xmlSession>(inServer, inPort, inConnection.loginName,
                                              inConnection.authType, inConnection.windowsAccount,
                                              inReplaceControlCharacters, std::move(connection));
  // The password is set before the session is registered, so no other thread can find the session
  // without it.
  session->setPassword(inConnection.password);

  // The lock is taken for each draw and released by continue, so a colliding id costs only a fresh
  // draw. The id is stored on the session before it enters the map.
  for (;;) {
    std::string id = qfCryptor::rand_string(kSessionIdLength);
    std::unique_lock<std::shared_mutex> guard(itsSessionLock);
    if (itsSessions.count(id) != 0)
      continue; // the id exists already: draw another
    session->itsSessionId = id;
    itsSessions.emplace(std::move(id), session);
    break;
  }
  // Runs after the map lock has been released; loading the WSDL uses the session's new connection.
  loadWSDLIfNeeded(session, reference);
  return session->sessionId();
}

void xmlSessionManager::matchAuthenticationWithActiveSession(ConnectionInfo& ioConnection) {
  qfAssert(ioConnection.sessionId.empty());
  qfAssert(ioConnection.authType == xmlSession::authentication::basic ||
           ioConnection.authType == xmlSession::authentication::negotiate);
  // An empty server means the default, so the server comparison below matches sessions opened on
  // the default server.
  if (ioConnection.server.empty())
    ioConnection.server = itsSettings.defaultServer;

  std::vector<std::shared_ptr<xmlSession>> candidates;
  {
    std::shared_lock<std::shared_mutex> guard(itsSessionLock);
    for (const auto& [id, session] : itsSessions)
      if (session->loginName() == ioConnection.loginName &&
          session->server() == ioConnection.server &&
          session->authType() == ioConnection.authType && session->hasConnection() &&
          !isExpired(*session))
        candidates.push_back(session);
  }
  // The passwords are compared outside the lock: decrypting costs more than a lookup.
  std::shared_ptr<xmlSession> best;
  for (const auto& session : candidates) {
    std::string password = session->password();
    const bool same = secretsEqual(password, ioConnection.password);
    // The decrypted copy is overwritten before the next candidate, whatever the result of the
    // comparison.
    std::fill(password.begin(), password.end(), '\0');
    if (!same)
      continue;
    // Among matching sessions the newest creation time wins, and on a tie the larger id, so
    // concurrent requests pick the same session.
    if (!best || session->createdAt() > best->createdAt() ||
        (session->createdAt() == best->createdAt() && session->sessionId() > best->sessionId()))
      best = session;
  }
  if (!best)
    return;
  // The match is a use of the session by this connection. A session whose last user let go
  // since the candidates were taken is not used: the request opens a new one instead.
  std::unique_lock<std::shared_mutex> guard(itsSessionLock);
  auto entry = itsSessions.find(best->sessionId());
  // The session may have been removed while the candidates were compared. If the id is gone or now
  // names another object, nothing is counted and sessionId stays empty.
  if (entry == itsSessions.end() || entry->second != best)
    return;
  ++best->itsImplicitUsers;
  ioConnection.sessionId = best->sessionId();
  // false makes resetSession release this implicit use when the request ends.
  ioConnection.keepSessionOnReset = false;
}

bool xmlSessionManager::isSessionValid(const std::string& inSessionId) {
  std::shared_ptr<xmlSession> session = findSession(inSessionId);
  // An invalid session is reported but left in the map; sweepExpired removes it later.
  if (!session || !session->hasConnection() || isExpired(*session))
    return false;
  session->touch();
  return true;
}

std::shared_ptr<xmlSession> xmlSessionManager::findSession(const std::string& inSessionId) const {
  std::shared_lock<std::shared_mutex> guard(itsSessionLock);
  auto entry = itsSessions.find(inSessionId);
  return entry == itsSessions.end() ? nullptr : entry->second;
}

void xmlSessionManager::removeSession(const std::string& inSessionId) {
  std::shared_ptr<xmlSession> session;
  {
    std::unique_lock<std::shared_mutex> guard(itsSessionLock);
    auto entry = itsSessions.find(inSessionId);
    if (entry == itsSessions.end())
      return;
    session = std::move(entry->second);
    itsSessions.erase(entry);
  }
  // The session (and its connection) goes here unless a request still holds a share.
}

void xmlSessionManager::dropSession(ConnectionInfo& ioConnection) {
  removeSession(ioConnection.sessionId);
  ioConnection.sessionId.clear();
}

void xmlSessionManager::resetSession(ConnectionInfo& ioConnection) {
  // Only implicit uses are released: a request that named its own session has keepSessionOnReset
  // true and leaves the count alone.
  if (!ioConnection.sessionId.empty() && !ioConnection.keepSessionOnReset)
    releaseImplicitUse(ioConnection.sessionId);
  ioConnection.sessionId.clear();
  ioConnection.keepSessionOnReset = true;
}

void xmlSessionManager::releaseImplicitUse(const std::string& inSessionId) {
  std::shared_ptr<xmlSession> session;
  {
    std::unique_lock<std::shared_mutex> guard(itsSessionLock);
    auto entry = itsSessions.find(inSessionId);
    // The session leaves the map when its last implicit user lets go; while the count stays above
    // 0 it remains.
    if (entry == itsSessions.end() || --entry->second->itsImplicitUsers > 0)
      return;
    session = std::move(entry->second);
    itsSessions.erase(entry);
  }
  // As in removeSession: a request still running on the session keeps it until it ends.
}

void xmlSessionManager::removeAllSessions() {
  std::map<std::string, std::shared_ptr<xmlSession>> sessions;
  {
    std::unique_lock<std::shared_mutex> guard(itsSessionLock);
    sessions.swap(itsSessions);
  }
}

bool xmlSessionManager::sessionReplacesControlCharacters(const std::string& inSessionId) const {
  std::shared_ptr<xmlSession> session = findSession(inSessionId);
  return session && session->replaceControlCharacters();
}

size_t xmlSessionManager::sessionCount() const {
  std::shared_lock<std::shared_mutex> guard(itsSessionLock);
  return itsSessions.size();
}

void xmlSessionManager::relogin(xmlSession& ioSession,
                                const std::shared_ptr<qfNetObjectHandler>& inBroken,
                                const ConnectionInfo& inConnection) {
  // Serializes relogins of one session, so concurrent failed requests open a single new
  // connection.
  std::lock_guard<std::mutex> guard(ioSession.itsReloginLock);
  // Another request of this session may have logged in again while this one waited.
  std::shared_ptr<qfNetObjectHandler> current = ioSession.connection();
  // If a request that waited on the lock finds a different, live connection, it uses that one
  // instead of logging in again.
  if (current && current != inBroken && current->isConnected())
    return;
  ioSession.touch();
  std::string password = ioSession.password();
  auto login =
      std::make_shared<halNReqLogin>(ioSession.loginName(), password, inConnection.clientKind,
                                     inConnection.clientAddress, ioSession.windowsAccount());
  // The local password copy is overwritten once the login request has been built from it.
  std::fill(password.begin(), password.end(), '\0');
  std::string reference;
  std::unique_ptr<qfNetObjectHandler> connection =
      connectForLogin(itsConnector, ioSession.server(), ioSession.port(), login,
                      inConnection.clientAddress, reference);
  if (!connection)
    throw qfException(qfErr_protocol, "Unable to connect to the server \"$s\".", 's',
                      ioSession.server());
  ioSession.replaceConnection(std::move(connection));
  // Looked up again to get a shared pointer; if the session has been removed meanwhile this is
  // null and loadWSDLIfNeeded does nothing.
  std::shared_ptr<xmlSession> share = findSession(ioSession.sessionId());
  loadWSDLIfNeeded(share, reference);
}

void xmlSessionManager::loadWSDLIfNeeded(const std::shared_ptr<xmlSession>& inSession,
                                         const std::string& inReference) {
  // The cache check comes first, so a reference whose model is already loaded skips the session
  // and connection checks below.
  if (!itsWSDLCache.needsModel(inReference) || !inSession)
    return;
  std::shared_ptr<qfNetObjectHandler> connection = inSession->connection();
  if (!connection || !connection->isConnected() || isExpired(*inSession))
    return;
  inSession->touch();
  itsWSDLCache.loadWSDLIfNeeded(*connection, inSession->server(), inReference);
}

bool xmlSessionManager::executeOnSession(const ConnectionInfo& inConnection,
                                         const std::shared_ptr<qfNetRequest>& ioRequest) {
  std::shared_ptr<xmlSession> session = findSession(inConnection.sessionId);
  if (!session || !session->hasConnection() || isExpired(*session))
    return false;
  session->touch();

  bool succeeded = false;
  // At most two attempts. A broken or missing connection leads to a relogin, then reset() so the
  // request can be written and sent again. If the second attempt also fails, one more relogin runs
  // and false is returned.
  for (int attempt = 0; attempt < 2 && !succeeded; ++attempt) {
    std::shared_ptr<qfNetObjectHandler> connection = session->connection();
    if (connection && connection->isConnected()) {
      try {
        itsConnector.perform(*connection, ioRequest);
        succeeded = true;
        break;
      } catch (const xmlCentralConnector::NoReply&) {
        // Not asked again: the server did not answer in time, and its connection is closed.
        // The session stays; its next request logs in anew.
        throw;
      } catch (const qfException& error) {
        // A failure the connection reported without a text of its own arrives as -1; its
        // value (0 when none) is on the request.
        const int32_t value =
            error.errorValue() == -1 ? ioRequest->errorMessage().errorValue() : error.errorValue();
        if (!isBrokenConnection(value))
          throw;
        qfLog().logFormat(5, "xmlSessionManager::executeOnSession - connection to %s broken: %s",
                          session->server(), error.what());
      }
    }
    // Relogin failures are thrown from here to the caller; a connection that was already down
    // reaches this point without an attempt being made.
    relogin(*session, connection, inConnection);
    ioRequest->reset();
  }
  session->touch();
  return succeeded;
}
