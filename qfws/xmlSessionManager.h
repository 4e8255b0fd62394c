// xmlSessionManager: the web gateway's sessions and its one request operation.
//
// A session is a logged-in connection from the gateway to the central server, opened with a
// client's credentials and named by a random 42-character id that the client sends back with
// every later command. The manager opens sessions (Login over a fresh connection), enforces the
// per-user and total limits, lets idle sessions expire, matches HTTP-authenticated clients to
// an existing session, logs a session in again when its connection broke, and resolves for
// every request which session it runs in. doRequest (xmlSessionRequest.cpp) turns one HTTP or
// exported request into a command, runs it and writes the reply.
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lattix/core/qfText.h"
#include "lattix/http/qfHTTP.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/util/qfPreferences.h"
#include "lattix/xml/qfWSDL.h"
#include "qfws/xmlExternalSignIn.h"

class xmlSessionManager;

// One session. Created by xmlSessionManager::addSession, shared by the map and by the requests
// running on it.
class xmlSession {
public:
  enum class authentication : int { none = 0, basic = 1, negotiate = 2 };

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
  // Whole seconds since the session was last used.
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
  std::atomic<uint32_t> itsLastUsed;
  uint32_t itsCreatedAt;

  mutable std::mutex itsConnectionLock; // guards itsConnection
  std::shared_ptr<qfNetObjectHandler> itsConnection;
  std::mutex itsReloginLock; // one re-login of this session at a time
};

class xmlSessionManager {
public:
  static constexpr uint16_t kCentralServerPort = 1231;
  // A new session is refused while more than this many exist.
  static constexpr size_t kMaxSessions = 9999;
  static constexpr int kSessionIdLength = 42;
  // The XML namespace of the web services (the WSDL's target namespace): the attribute "xmlns"
  // of every element of a SOAP reply body.
  static constexpr const char* kServiceNamespace = qfWSDL::kTargetNamespace;

  // What the gateway knows about the client of a request. One per HTTP connection (it lasts
  // across the connection's requests) and one per exported call.
  struct ConnectionInfo {
    std::string server; // empty: the default server
    std::string loginName;
    std::string password;
    std::string sessionId; // the session the current request runs in; empty: none
    // The client's address as the central server is told it: the X-Forwarded-For address
    // when the connection comes from a trusted forwarder, else the connection's peer.
    std::string clientAddress;
    // The address the request claimed (X-Forwarded-For, whoever sent it), else the peer; for
    // log lines only.
    std::string loggedClientAddress;
    int clientKind = 0; // 3 web application, 4 REST, 5 JSON-RPC, 6 SOAP; 0 unclassified
    xmlSession::authentication authType = xmlSession::authentication::none;
    bool windowsAccount = false;
    // False while sessionId names a session the gateway opened implicitly for this client.
    bool keepSessionOnReset = true;
    uint16_t apiVersion = 0; // 1 HTTP, 2 under "/api/v2/", 0 local and exported calls

    ConnectionInfo() = default;
    // From HTTP credentials: the given fields, the rest empty.
    ConnectionInfo(xmlSession::authentication inAuthType, std::string inLoginName,
                   std::string inPassword, bool inWindowsAccount);

    // Removes an implicitly opened session, then forgets the session.
    void resetSession(xmlSessionManager& ioManager);
    void resetSession();
    // True when the credentials (type, login name, password, server, windowsAccount) equal.
    bool sameCredentials(const ConnectionInfo& inOther) const;
  };

  // Request kinds, by path.
  enum RequestKind : int32_t {
    kind_other = 0,
    kind_soap = 1,
    kind_jsonrpc = 2,
    kind_rest = 3,
    kind_description = 4,
    kind_signin = 5,
  };

  // Response format preference from content negotiation.
  enum Format : int32_t {
    format_none = 0,
    format_xml = 1,
    format_json = 2,
  };

  // One request as routing hands it over.
  struct Request {
    RequestKind kind = kind_other;
    int method = qfHTTP::method_post; // a qfHTTP method code
    std::string_view body;            // the request body ("" when none)
    std::string restPath;             // the REST resource path; empty for SOAP and JSON-RPC
    std::string path;                 // the normalised request path
    qfHTTP::Headers arguments;        // the query parameters
    Format format = format_none;
  };

  // Which description a GET asked for.
  enum Description : int32_t {
    describe_wsdl = 0,
    describe_wsdl_doc = 1,
    describe_swagger = 2,
  };

  // The process's manager, created on first use.
  static xmlSessionManager& instance();

  xmlSessionManager();
  ~xmlSessionManager();
  xmlSessionManager(const xmlSessionManager&) = delete;
  xmlSessionManager& operator=(const xmlSessionManager&) = delete;

  // Reads "SessionTimeout", "MaxUserSessions", "DefaultCentralServer", "FixedCentralServer",
  // "CentralServerPort" and "MaxContentSize" (which bounds downloads as it bounds request
  // bodies), keeps a copy of all preferences and logs the settings.
  void configure(qfPreferences& ioPreferences, bool inSsoEnabled);
  // Sets the idle time-out (0 counts as 1) and returns the value set.
  int setSessionTimeout(int inSeconds);

  // Logs in on a new connection and stores the session. Returns its id; throws the Login's or
  // the connection's error, or 1030 over a limit. A failure leaves the map unchanged.
  std::string addSession(const std::string& inServer, uint16_t inPort,
                         const ConnectionInfo& inConnection, bool inReplaceControlCharacters);
  // For a client with Basic or Negotiate credentials and no session: the newest live session
  // of the same login name, server, authentication type and password.
  void matchAuthenticationWithActiveSession(ConnectionInfo& ioConnection);
  // The session exists, has a connection and is not expired; then it counts as used.
  bool isSessionValid(const std::string& inSessionId);
  std::shared_ptr<xmlSession> findSession(const std::string& inSessionId) const;
  void removeSession(const std::string& inSessionId);
  // Removes the session of ioConnection and forgets its id.
  void dropSession(ConnectionInfo& ioConnection);
  void removeAllSessions();
  bool sessionReplacesControlCharacters(const std::string& inSessionId) const;
  size_t sessionCount() const;

  // Performs a request on the session's connection. A connection that broke (errors 0, 514,
  // 1037, or found closed) is replaced by a new logged-in one and the request reset; two
  // attempts. False when the session is unusable or both attempts broke; other errors of the
  // request and errors of the re-login propagate.
  bool executeOnSession(const ConnectionInfo& inConnection,
                        const std::shared_ptr<qfNetRequest>& ioRequest);

  // Connects to the central server, performs one request and keeps the connection (returned)
  // or closes it (null). outReference receives the WSDL reference of the server.
  std::unique_ptr<qfNetObjectHandler> connectAndSend(const std::string& inServer, uint16_t inPort,
                                                     const std::shared_ptr<qfNetRequest>& ioRequest,
                                                     std::string& outReference, bool inCloseAfter);

  // The request operation: runs one SOAP, JSON-RPC or REST request and writes its reply into
  // outText, the HTTP status into ioStatus (preset 200) and extra headers into ioHeaders.
  // Never throws a standard exception: every failure becomes an error reply.
  bool doRequest(std::string_view inBody, int inMethod, const std::string& inRestPath,
                 const qfHTTP::Headers& inArguments, int inFormat, ConnectionInfo& ioConnection,
                 std::string& outText, uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  // The same for a request as routing hands it over.
  bool doRequest(const Request& inRequest, ConnectionInfo& ioConnection, std::string& outText,
                 uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  // Refuses a request whose text could not be taken (qfTextDecoding: a character above
  // U+00FF, malformed UTF-8, an unsupported charset) instead of running it on different data:
  // status inStatus (400 or 415) with a SOAP fault (293), a JSON-RPC error (32700) or a REST
  // error (293) whose message holds inDetail, the refusal's sentence.
  void refuseText(const Request& inRequest, uint16_t inStatus, const std::string& inDetail,
                  ConnectionInfo& ioConnection, std::string& outText, uint16_t& ioStatus,
                  qfHTTP::Headers& ioHeaders);
  // The external sign-in callback ("/auth_cb..."): looks the provider's user up on the
  // central server, opens a session for it and answers 307 (xmlExternalSignIn.cpp).
  void signInCallback(const Request& inRequest, ConnectionInfo& ioConnection, std::string& outText,
                      uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  // The WSDL, the WSDL page and the swagger document, for a GET. A WSDL or page that could not
  // be fetched is answered with its SOAP fault document and status 500.
  void describe(Description inWhich, const std::string& inOriginalUrl,
                const qfHTTP::Headers& inArguments, std::string& outText, uint16_t& ioStatus);

  // ---- The WSDL cache (xmlWSDLCache.cpp) ----
  //
  // One model of the central server's command set is cached for every request: the one
  // fetched on the first Login, replaced when a later Login reaches a server whose WSDL
  // reference (instance, product and protocol version) differs. Models are immutable and
  // handed out as shares; a replaced model lives until its last holder lets go.

  // The model requests are typed with: the cached one, or (before any Login) a temporary one
  // fetched from inServer (the default server when empty) over a connection of its own and
  // never cached. A temporary fetch that fails is logged and gives an empty model, whose
  // lookups all find nothing, so conversions leave requests and replies as they are. Never
  // null; never throws a qfException.
  std::shared_ptr<const qfWSDL> getWSDL(const std::string& inServer = {});
  // The cached model, or null before the first successful fetch.
  std::shared_ptr<const qfWSDL> cachedWSDL() const;
  // Run after every Login (also a re-login) with the reference of the connection's server:
  // fetches a new model on the session's connection unless the cached one has the same
  // reference (ASCII case ignored). A failed fetch is logged and keeps the cache.
  void loadWSDLIfNeeded(const std::shared_ptr<xmlSession>& inSession,
                        const std::string& inReference);
  // The reference of the cached model; empty before the first successful fetch.
  std::string lastWSDLReference() const;

  // What the gateway adds to the pre-login information, from its current settings.
  xmlExternalSignIn::PreLoginSettings preLoginSettings() const;

  // The WSDL of the server named by the query parameter "server" (the default server when
  // absent or when the central server is fixed), restricted to the namespaces listed in "ns"
  // (comma-separated; all when absent), with every port's address set to where clients reach
  // this gateway: inOriginalUrl with a final "/WSDL" replaced by "/soap", "?Soap" appended to
  // one ending in "/qfwebext.dll", else inOriginalUrl itself. On failure the text is a SOAP
  // 1.1 fault document and outFailed (when given) is set. Used by /WSDL and wsdlRequest.
  std::string wsdlText(const std::string& inOriginalUrl, const qfHTTP::Headers& inArguments,
                       bool* outFailed = nullptr);
  // The HTML description page of the same commands: the HTML 4.01 Strict document type
  // followed by the central server's page, or by the fault document. Used by /WSDLDoc and
  // wsdlDocRequest.
  std::string wsdlDocText(const std::string& inOriginalUrl, const qfHTTP::Headers& inArguments,
                          bool* outFailed = nullptr);

  int sessionTimeout() const { return itsSessionTimeout.load(); }
  int maxUserSessions() const { return itsMaxUserSessions; }
  const std::string& defaultServer() const { return itsDefaultServer; }
  bool ssoEnabled() const { return itsSsoEnabled; }
  bool fixedCentralServer() const { return itsFixedCentralServer; }
  // The central server's port; 1231 unless the preferences name another.
  uint16_t centralServerPort() const { return itsCentralServerPort; }
  // The content limit in bytes: the largest download, and the largest request text of the
  // exported functions.
  uint64_t maxContentSize() const { return itsMaxContentSize; }
  const std::map<std::string, std::string, qfNoCaseLess>& preferences() const {
    return itsPreferences;
  }

  // For tests: settings without a preferences file, and the limits of connecting.
  void setMaxUserSessions(int inValue) { itsMaxUserSessions = inValue; }
  void setDefaultServer(std::string inServer) { itsDefaultServer = std::move(inServer); }
  void setFixedCentralServer(bool inFixed) { itsFixedCentralServer = inFixed; }
  void setCentralServerPort(uint16_t inPort) { itsCentralServerPort = inPort; }
  void setMaxContentSize(uint64_t inBytes) { itsMaxContentSize = inBytes; }
  void setConnectLimits(const qfConnectLimits& inLimits) { itsConnectLimits = inLimits; }

private:
  struct Resolution;

  // Removes expired and connectionless sessions when a quarter of the time-out passed since
  // the last sweep, or when the map is full.
  void sweepExpired();
  // Opens a new logged-in connection for the session, unless another request did so since
  // inBroken was seen. Throws the re-login's error.
  void relogin(xmlSession& ioSession, const std::shared_ptr<qfNetObjectHandler>& inBroken,
               const ConnectionInfo& inConnection);

  std::atomic<int> itsSessionTimeout{1200};
  std::atomic<uint32_t> itsLastSweep;
  std::string itsDefaultServer = "localhost";
  int itsMaxUserSessions = 25;
  bool itsSsoEnabled = false;
  bool itsFixedCentralServer = false;
  uint16_t itsCentralServerPort = kCentralServerPort;
  uint64_t itsMaxContentSize = 30720u * 1024;
  std::map<std::string, std::string, qfNoCaseLess> itsPreferences;
  qfConnectLimits itsConnectLimits;

  mutable std::shared_mutex itsSessionLock;
  std::map<std::string, std::shared_ptr<xmlSession>> itsSessions;

  // Sends ioRequest, which fills ioDocument, to the server the arguments name (the default
  // one when they name none or the server is fixed), then runs inAfter. When either fails,
  // ioDocument becomes the fault document instead. Returns whether it failed.
  bool fetchDocument(const qfHTTP::Headers& inArguments,
                     const std::shared_ptr<qfNetRequest>& ioRequest, pugi::xml_document& ioDocument,
                     const std::function<void()>& inAfter = {});

  // Sends one request to a server over a connection of its own and closes it; throws what
  // connecting or the request threw, 515 when no connection could be made.
  void sendOnce(const std::string& inServer, const std::shared_ptr<qfNetRequest>& ioRequest,
                std::string& outReference);

  mutable std::shared_mutex itsWSDLLock; // guards itsWSDL and itsWSDLReference
  std::shared_ptr<const qfWSDL> itsWSDL;
  std::string itsWSDLReference;
};
