/*
 * Keeps the gateway's sessions to the central server in a map from a random id to a shared
 * session, guarded by a reader/writer lock. addSession sweeps stale sessions, checks the limits
 * and logs in on a fresh connection before it stores anything;
 * matchAuthenticationWithActiveSession and isSessionValid find sessions again for later requests.
 * executeOnSession runs a request on the session's current connection and, when that connection
 * proves broken, calls relogin, which swaps in a new logged-in connection under the session's own
 * lock. Removal moves sessions and connections out of the locked section, so destroying them,
 * which may stop a connection, happens after the lock is released.
 */
#include "qfws/xmlSessionManager.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <openssl/crypto.h>

#include "lattix/core/qfDateTime.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/netobjects/qfCryptor.h"
#include "lattix/threads/qfThread.h"
#include "lattix/threads/qfTimer.h"
#include "qfws/halRequests.h"
#include "qfws/xmlPasswordCipher.h"

namespace {

// Errors that mean the connection to the central server is gone (or refuses requests).
bool isBrokenConnection(int32_t inError) {
  // Error value 0 counts as broken too, so executeOnSession logs in again for it.
  return inError == qfErr_noError || inError == qfErr_connectionClosed ||
         inError == qfErr_incomingDisabled;
}

// Stops and destroys a connection; a share still held elsewhere keeps it until released.
void stopConnection(std::shared_ptr<qfNetObjectHandler>& ioConnection) {
  // Only the last share stops the connection; while a request still holds one, this merely drops
  // the caller's share.
  if (ioConnection && ioConnection.use_count() == 1)
    ioConnection->stop();
  ioConnection.reset();
}

// Compares secrets without revealing through timing where they differ.
bool secretsEqual(const std::string& inLeft, const std::string& inRight) {
  // Unequal lengths return at once; for equal lengths CRYPTO_memcmp reads every byte wherever the
  // first difference lies.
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
      itsLastUsed(qfTickCount()), itsCreatedAt(static_cast<uint32_t>(std::time(nullptr))),
      itsConnection(std::move(inConnection)) {}

// Takes the connection out under the lock and stops it after the lock is released, so stopping
// never blocks callers of connection().
xmlSession::~xmlSession() {
  std::shared_ptr<qfNetObjectHandler> theConnection;
  {
    std::lock_guard<std::mutex> theGuard(itsConnectionLock);
    theConnection = std::move(itsConnection);
  }
  stopConnection(theConnection);
}

std::shared_ptr<qfNetObjectHandler> xmlSession::connection() const {
  std::lock_guard<std::mutex> theGuard(itsConnectionLock);
  // Returns a copy of the share, so a caller keeps its connection even after replaceConnection
  // installs another.
  return itsConnection;
}

uint32_t xmlSession::idleSeconds() const {
  // Ticks are milliseconds, and the division truncates: 2999 ms idle reads as 2 seconds.
  return (qfTickCount() - itsLastUsed.load()) / 1000;
}

void xmlSession::touch() {
  itsLastUsed.store(qfTickCount());
}

std::string xmlSession::keyText() const {
  // The creation time as the local wall-clock text.
  const std::time_t theTime = itsCreatedAt;
  std::tm theLocal{};
  // tm_gmtoff is the offset in force at the creation time itself, not at the time of the call, so
  // every call yields the same key text.
  localtime_r(&theTime, &theLocal);
  // Adds the UTC offset to the UTC seconds: 1000000 with an offset of 3600 gives 1003600, the
  // local wall-clock seconds that qfDateTime formats.
  const uint32_t theLocalSeconds =
      static_cast<uint32_t>(static_cast<int64_t>(itsCreatedAt) + theLocal.tm_gmtoff);
  return itsLoginName + qfDateTime(theLocalSeconds).toText(0, true, false, true);
}

void xmlSession::setPassword(const std::string& inPassword) {
  // keyText uses only the login name and the creation time, both fixed at construction, so
  // password() later decrypts with the same key.
  itsEncryptedPassword = xmlPasswordCipher::encrypt(keyText(), inPassword);
}

std::string xmlSession::password() const {
  return xmlPasswordCipher::decrypt(keyText(), itsEncryptedPassword);
}

void xmlSession::replaceConnection(std::shared_ptr<qfNetObjectHandler> inConnection) {
  std::shared_ptr<qfNetObjectHandler> theOld;
  {
    std::lock_guard<std::mutex> theGuard(itsConnectionLock);
    theOld = std::move(itsConnection);
    itsConnection = std::move(inConnection);
  }
  // Stopped outside the lock, and only if no running request still shares it.
  stopConnection(theOld);
}

// ---- ConnectionInfo ----

xmlSessionManager::ConnectionInfo::ConnectionInfo(xmlSession::authentication inAuthType,
                                                  std::string inLoginName, std::string inPassword,
                                                  bool inWindowsAccount)
    : loginName(std::move(inLoginName)), password(std::move(inPassword)), authType(inAuthType),
      windowsAccount(inWindowsAccount) {}

void xmlSessionManager::ConnectionInfo::resetSession(xmlSessionManager& ioManager) {
  // Only a session the gateway opened implicitly (keepSessionOnReset false) is removed; a session
  // the client named stays for its later requests.
  if (!sessionId.empty() && !keepSessionOnReset)
    ioManager.removeSession(sessionId);
  sessionId.clear();
  // Back to true, so a second reset, or a session id the client sets later, removes nothing.
  keepSessionOnReset = true;
}

void xmlSessionManager::ConnectionInfo::resetSession() {
  resetSession(xmlSessionManager::instance());
}

bool xmlSessionManager::ConnectionInfo::sameCredentials(const ConnectionInfo& inOther) const {
  // clientAddress, clientKind and sessionId take no part in the comparison.
  return authType == inOther.authType && loginName == inOther.loginName &&
         password == inOther.password && server == inOther.server &&
         windowsAccount == inOther.windowsAccount;
}

// ---- xmlSessionManager ----

xmlSessionManager& xmlSessionManager::instance() {
  // A function-local static: constructed thread-safely on the first call and destroyed at program
  // exit, when its destructor removes all sessions.
  static xmlSessionManager theManager;
  return theManager;
}

xmlSessionManager::xmlSessionManager() : itsLastSweep(qfTickCount()) {}

xmlSessionManager::~xmlSessionManager() {
  removeAllSessions();
}

void xmlSessionManager::configure(qfPreferences& ioPreferences, bool inSsoEnabled) {
  itsSessionTimeout = static_cast<int>(ioPreferences.getInteger("SessionTimeout", 1200, 1));
  itsMaxUserSessions = static_cast<int>(ioPreferences.getInteger("MaxUserSessions", 25, 0));
  itsDefaultServer = ioPreferences.getText("DefaultCentralServer", "localhost");
  itsFixedCentralServer = ioPreferences.getBool("FixedCentralServer", false);
  itsCentralServerPort = static_cast<uint16_t>(
      ioPreferences.getInteger("CentralServerPort", kCentralServerPort, 1, 65535));
  // The preference counts units of 1024 bytes: the default 30720 gives 31457280 bytes.
  itsMaxContentSize = uint64_t{ioPreferences.getInteger("MaxContentSize", 30720, 1, 512000)} * 1024;
  itsSsoEnabled = inSsoEnabled;
  qfPreferenceStore theEntries;
  // Cleared before it is refilled, so entries gone from the preferences do not survive a second
  // configure.
  itsPreferences.clear();
  if (ioPreferences.allEntries(theEntries))
    for (const auto& [theKey, theValue] : theEntries.entries())
      itsPreferences[theKey] = theValue;

  qfLog().logFormat(5, "Default server: \"%s\"", itsDefaultServer);
  qfLog().log(4, qfMessage("Maximum open sessions per user (MaxUserSessions): $i.", 'i',
                           itsMaxUserSessions));
  qfLog().log(4,
              qfMessage("Setting session timeout to $i seconds.", 'i', itsSessionTimeout.load()));
}

int xmlSessionManager::setSessionTimeout(int inSeconds) {
  qfLog().log(4, qfMessage("Setting session timeout to $i seconds.", 'i', inSeconds));
  // Only 0 is mapped; a negative value is stored as given, but every reader takes max(timeout, 1),
  // so it also acts as 1 second.
  const int theValue = inSeconds == 0 ? 1 : inSeconds;
  itsSessionTimeout = theValue;
  return theValue;
}

void xmlSessionManager::sweepExpired() {
  // Time-out seconds times 250 is a quarter of the time-out in milliseconds: the default 1200
  // gives 300000 ms, so a sweep runs at most every five minutes unless the map is full.
  const uint32_t theQuarter = static_cast<uint32_t>(std::max(itsSessionTimeout.load(), 1)) * 250u;
  bool theFull = false;
  {
    std::shared_lock<std::shared_mutex> theGuard(itsSessionLock);
    theFull = itsSessions.size() > kMaxSessions;
  }
  if (!theFull && qfTickCount() - itsLastSweep.load() < theQuarter)
    return;
  // Destroying a session stops its connection: do that outside the lock.
  std::vector<std::shared_ptr<xmlSession>> theRemoved;
  {
    std::unique_lock<std::shared_mutex> theGuard(itsSessionLock);
    const uint32_t theTimeout = static_cast<uint32_t>(std::max(itsSessionTimeout.load(), 1));
    for (auto theEntry = itsSessions.begin(); theEntry != itsSessions.end();) {
      const xmlSession& theSession = *theEntry->second;
      // A session without a connection is removed whatever its idle time.
      if (!theSession.hasConnection() || theSession.idleSeconds() > theTimeout) {
        // theRemoved lives outside the locked scope, so the last shares of these sessions go after
        // the unique lock is released.
        theRemoved.push_back(std::move(theEntry->second));
        theEntry = itsSessions.erase(theEntry);
      } else {
        ++theEntry;
      }
    }
    itsLastSweep.store(qfTickCount());
  }
}

std::string xmlSessionManager::addSession(const std::string& inServer, uint16_t inPort,
                                          const ConnectionInfo& inConnection,
                                          bool inReplaceControlCharacters) {
  // Sweeping first keeps stale sessions from counting against the limits below.
  sweepExpired();

  const std::string theLowerName = qfLowerAsciiText(inConnection.loginName);
  size_t theUserCount = 0;
  size_t theTotal = 0;
  {
    std::shared_lock<std::shared_mutex> theGuard(itsSessionLock);
    theTotal = itsSessions.size();
    // Counts by the lower-cased login name and the authentication type, so "ADMIN" and "admin"
    // share one limit.
    for (const auto& [theId, theSession] : itsSessions)
      if (theSession->lowerLoginName() == theLowerName &&
          theSession->authType() == inConnection.authType)
        ++theUserCount;
  }
  qfLog().logFormat(5,
                    "xmlSessionManager::addSession - server: %s:%i, user: %s - active sessions: "
                    "%i, total: %i",
                    inServer, static_cast<int>(inPort), inConnection.loginName,
                    static_cast<int>(theUserCount), static_cast<int>(theTotal));
  // With MaxUserSessions 0, or a negative value taken as 0, the count always reaches the limit, so
  // every new session is refused.
  if (theUserCount >= static_cast<size_t>(std::max(itsMaxUserSessions, 0)))
    throw qfException(qfErrorMessage(qfErr_tooManyConnections, kTextTooManyUserConnections, 's',
                                     inServer, 'u', inConnection.loginName));
  // With 9999 sessions one more is still allowed; with 10000 a new one is refused.
  if (theTotal > kMaxSessions)
    throw qfException(qfErr_tooManyConnections, kTextTooManyConnections, 's', inServer);

  auto theLogin = std::make_shared<halNReqLogin>(
      inConnection.loginName, inConnection.password, inConnection.clientKind,
      inConnection.clientAddress, inConnection.windowsAccount);
  std::string theReference;
  // The Login goes out before anything is stored, so a failed connect or Login leaves the map
  // untouched; false keeps the connection open for the session.
  std::unique_ptr<qfNetObjectHandler> theConnection =
      connectAndSend(inServer, inPort, theLogin, theReference, false);
  if (!theConnection)
    throw qfException(qfErr_protocol, "Unable to connect to the server \"$s\".", 's', inServer);

  auto theSession = std::make_shared<xmlSession>(
      inServer, inPort, inConnection.loginName, inConnection.authType, inConnection.windowsAccount,
      inReplaceControlCharacters, std::move(theConnection));
  theSession->setPassword(inConnection.password);

  for (;;) {
    std::string theId = qfCryptor::rand_string(kSessionIdLength);
    // The guard lives for one iteration only, so a collision releases the lock before the next id
    // is drawn.
    std::unique_lock<std::shared_mutex> theGuard(itsSessionLock);
    if (itsSessions.count(theId) != 0)
      continue; // the id exists already: draw another
    // The id is set under the same unique lock that inserts the session, so no reader finds it in
    // the map without its id.
    theSession->itsSessionId = theId;
    itsSessions.emplace(std::move(theId), theSession);
    break;
  }
  // Runs outside the lock, with the reference that connectAndSend reported for this server.
  loadWSDLIfNeeded(theSession, theReference);
  return theSession->sessionId();
}

void xmlSessionManager::matchAuthenticationWithActiveSession(ConnectionInfo& ioConnection) {
  qfAssert(ioConnection.sessionId.empty());
  qfAssert(ioConnection.authType == xmlSession::authentication::basic ||
           ioConnection.authType == xmlSession::authentication::negotiate);
  // An empty server means the default one, so it is filled in before comparing with the stored
  // server names.
  if (ioConnection.server.empty())
    ioConnection.server = itsDefaultServer;

  std::vector<std::shared_ptr<xmlSession>> theCandidates;
  {
    std::shared_lock<std::shared_mutex> theGuard(itsSessionLock);
    const uint32_t theTimeout = static_cast<uint32_t>(std::max(itsSessionTimeout.load(), 1));
    // Unlike the count in addSession, the login name is compared exactly, case included, and only
    // live sessions are taken.
    for (const auto& [theId, theSession] : itsSessions)
      if (theSession->loginName() == ioConnection.loginName &&
          theSession->server() == ioConnection.server &&
          theSession->authType() == ioConnection.authType && theSession->hasConnection() &&
          theSession->idleSeconds() <= theTimeout)
        theCandidates.push_back(theSession);
  }
  // The passwords are compared outside the lock: decrypting costs more than a lookup.
  std::shared_ptr<xmlSession> theBest;
  for (const auto& theSession : theCandidates) {
    std::string thePassword = theSession->password();
    const bool theSame = secretsEqual(thePassword, ioConnection.password);
    // Overwrites the decrypted copy before the string is released.
    std::fill(thePassword.begin(), thePassword.end(), '\0');
    if (!theSame)
      continue;
    // The newest creation time wins; equal times go to the larger session id, so the outcome does
    // not depend on the order of the candidates.
    if (!theBest || theSession->createdAt() > theBest->createdAt() ||
        (theSession->createdAt() == theBest->createdAt() &&
         theSession->sessionId() > theBest->sessionId()))
      theBest = theSession;
  }
  // Without a match, sessionId stays empty.
  if (theBest)
    ioConnection.sessionId = theBest->sessionId();
}

bool xmlSessionManager::isSessionValid(const std::string& inSessionId) {
  std::shared_ptr<xmlSession> theSession = findSession(inSessionId);
  if (!theSession || !theSession->hasConnection() ||
      theSession->idleSeconds() > static_cast<uint32_t>(std::max(itsSessionTimeout.load(), 1)))
    return false;
  // Success counts as a use and restarts the idle time.
  theSession->touch();
  return true;
}

std::shared_ptr<xmlSession> xmlSessionManager::findSession(const std::string& inSessionId) const {
  std::shared_lock<std::shared_mutex> theGuard(itsSessionLock);
  auto theEntry = itsSessions.find(inSessionId);
  // Returns a share, so the session outlives a removal that happens while the caller still uses
  // it.
  return theEntry == itsSessions.end() ? nullptr : theEntry->second;
}

void xmlSessionManager::removeSession(const std::string& inSessionId) {
  std::shared_ptr<xmlSession> theSession;
  {
    std::unique_lock<std::shared_mutex> theGuard(itsSessionLock);
    auto theEntry = itsSessions.find(inSessionId);
    if (theEntry == itsSessions.end())
      return;
    theSession = std::move(theEntry->second);
    itsSessions.erase(theEntry);
  }
  // The session (and its connection) goes here unless a request still holds a share.
}

void xmlSessionManager::dropSession(ConnectionInfo& ioConnection) {
  removeSession(ioConnection.sessionId);
  // The id is cleared even when no session had it.
  ioConnection.sessionId.clear();
}

void xmlSessionManager::removeAllSessions() {
  std::map<std::string, std::shared_ptr<xmlSession>> theSessions;
  {
    std::unique_lock<std::shared_mutex> theGuard(itsSessionLock);
    // The swap leaves the map empty under the lock; the sessions and their connections are
    // destroyed when theSessions leaves scope, after the lock is released.
    theSessions.swap(itsSessions);
  }
}

bool xmlSessionManager::sessionReplacesControlCharacters(const std::string& inSessionId) const {
  std::shared_ptr<xmlSession> theSession = findSession(inSessionId);
  // An unknown id gives false.
  return theSession && theSession->replaceControlCharacters();
}

size_t xmlSessionManager::sessionCount() const {
  std::shared_lock<std::shared_mutex> theGuard(itsSessionLock);
  return itsSessions.size();
}

std::unique_ptr<qfNetObjectHandler>
xmlSessionManager::connectAndSend(const std::string& inServer, uint16_t inPort,
                                  const std::shared_ptr<qfNetRequest>& ioRequest,
                                  std::string& outReference, bool inCloseAfter) {
  // Cleared first, so a failed connect returns with an empty reference.
  outReference.clear();
  ConnectInfo theInfo;
  // Must be called on a qfThread: its stop event is handed to connectToAnyServer.
  qfThread* theCaller = qfThread::currentThread();
  std::unique_ptr<qfNetObjectHandler> theConnection =
      connectToAnyServer(inServer, qfIPv6(), inPort, inServer, &theCaller->stopEvent(), 0, theInfo,
                         true, itsConnectLimits);
  if (!theConnection)
    return nullptr;
  try {
    outReference = theInfo.wsdlReference();
    // The reply factory for auNResMessage is registered before the request is performed.
    theConnection->addResponseFactory(auNResMessage::auNResMessage_type,
                                      [] { return std::make_shared<auNResMessage>(); });
    theConnection->performRequest(ioRequest);
  } catch (...) {
    // Any failure after connecting stops the connection before rethrowing; the unique_ptr then
    // destroys it.
    theConnection->stop();
    throw;
  }
  // addSession and relogin pass false and keep the connection as the session's own.
  if (inCloseAfter) {
    theConnection->stop();
    return nullptr;
  }
  return theConnection;
}

void xmlSessionManager::relogin(xmlSession& ioSession,
                                const std::shared_ptr<qfNetObjectHandler>& inBroken,
                                const ConnectionInfo& inConnection) {
  // Serialises the re-logins of one session; other sessions log in again in parallel.
  std::lock_guard<std::mutex> theGuard(ioSession.itsReloginLock);
  // Another request of this session may have logged in again while this one waited.
  std::shared_ptr<qfNetObjectHandler> theCurrent = ioSession.connection();
  // Another request already replaced inBroken with a working connection, so a second Login would
  // only open one more connection.
  if (theCurrent && theCurrent != inBroken && theCurrent->isConnected())
    return;
  // Touching first keeps the sweep from expiring the session while the new Login runs.
  ioSession.touch();
  std::string thePassword = ioSession.password();
  auto theLogin =
      std::make_shared<halNReqLogin>(ioSession.loginName(), thePassword, inConnection.clientKind,
                                     inConnection.clientAddress, ioSession.windowsAccount());
  // The plaintext copy is wiped once the Login request holds its own.
  std::fill(thePassword.begin(), thePassword.end(), '\0');
  std::string theReference;
  std::unique_ptr<qfNetObjectHandler> theConnection =
      connectAndSend(ioSession.server(), ioSession.port(), theLogin, theReference, false);
  if (!theConnection)
    throw qfException(qfErr_protocol, "Unable to connect to the server \"$s\".", 's',
                      ioSession.server());
  // The broken connection is stopped here unless a running request still shares it.
  ioSession.replaceConnection(std::move(theConnection));
  // relogin holds only a reference, so the session is looked up again to get a share for the WSDL
  // check.
  std::shared_ptr<xmlSession> theShare = findSession(ioSession.sessionId());
  loadWSDLIfNeeded(theShare, theReference);
}

bool xmlSessionManager::executeOnSession(const ConnectionInfo& inConnection,
                                         const std::shared_ptr<qfNetRequest>& ioRequest) {
  std::shared_ptr<xmlSession> theSession = findSession(inConnection.sessionId);
  // An unknown, connectionless or expired session returns false without any network call.
  if (!theSession || !theSession->hasConnection() ||
      theSession->idleSeconds() > static_cast<uint32_t>(std::max(itsSessionTimeout.load(), 1)))
    return false;
  theSession->touch();

  bool theSucceeded = false;
  // Trace: attempt 0 breaks, relogin runs, the request is reset and attempt 1 succeeds, giving
  // true; if attempt 1 breaks as well, one more relogin runs and the loop ends with false.
  for (int theAttempt = 0; theAttempt < 2 && !theSucceeded; ++theAttempt) {
    std::shared_ptr<qfNetObjectHandler> theConnection = theSession->connection();
    // A null or disconnected connection skips the request and goes straight to relogin.
    if (theConnection && theConnection->isConnected()) {
      try {
        theConnection->performRequest(ioRequest);
        theSucceeded = true;
        break;
      } catch (const qfException& theError) {
        // A failure the connection reported without a text of its own arrives as -1; its
        // value (0 when none) is on the request.
        const int32_t theValue = theError.errorValue() == -1
                                     ? ioRequest->errorMessage().errorValue()
                                     : theError.errorValue();
        // Any other error propagates unchanged and the request is not retried.
        if (!isBrokenConnection(theValue))
          throw;
        qfLog().logFormat(5, "xmlSessionManager::executeOnSession - connection to %s broken: %s",
                          theSession->server(), theError.what());
      }
    }
    relogin(*theSession, theConnection, inConnection);
    // Reset before the request is performed again on the new connection.
    ioRequest->reset();
  }
  // Touching again after the request counts its whole duration as use.
  theSession->touch();
  return theSucceeded;
}
