/*
 * Serves one HTTP connection of the web gateway: handleRequest turns each request into a
 * normalised path and kind, answers CORS preflights, web files and service descriptions itself,
 * and passes every other call to the session manager singleton. The connection keeps its
 * credentials and session in itsConnectionInfo across requests, and afterRun drops them along with
 * the Negotiate state when the connection ends. signIn runs before any dispatch when an
 * Authorization header is present, and every reply leaves through sendReply or sendFull.
 */
#include "qfws/myHTTPHandler.h"

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "qfws/xmlAuthorization.h"
#include "qfws/xmlRouting.h"

myHTTPHandler::myHTTPHandler(std::unique_ptr<qfNetEndpoint> inEndpoint,
                             const xmlGatewaySettings& inSettings)
    : qfHTTPHandler(std::move(inEndpoint)), itsSettings(inSettings),
      itsWebDirectory(inSettings.webDirectory) {
  // The header line limit is changed only for a size of 1 to 100 KiB; outside that range the
  // handler's own limit stays.
  if (itsSettings.maxHeaderSize >= 1 && itsSettings.maxHeaderSize <= 100)
    setLineLimit(static_cast<size_t>(itsSettings.maxHeaderSize) * 1024);
  // Widened before multiplying so that a large KiB count cannot overflow; 16 gives 16384 bytes.
  setDefaultContentLimit(static_cast<uint64_t>(itsSettings.maxContentSize) * 1024);
  connection().setTimeout(itsSettings.readTimeout);
}

myHTTPHandler::~myHTTPHandler() {
  stop();
}

void myHTTPHandler::afterRun() {
  itsSSPI.reset();
  itsConnectionInfo.resetSession();
  qfHTTPHandler::afterRun();
}

// The caller has already checked that an Authorization header exists. Returns true only when a 401
// has gone out to continue a challenge exchange; otherwise the request goes on with whatever
// outCredentials now holds.
bool myHTTPHandler::signIn(const Message& inRequest, Headers& ioHeaders,
                           xmlSessionManager::ConnectionInfo& outCredentials) {
  std::string theChallenge;
  const xmlAuthorization::Outcome theOutcome = xmlAuthorization::process(
      inRequest.headers.find("Authorization")->second, itsSettings, itsSSPI,
      !itsConnectionInfo.sessionId.empty(), outCredentials, theChallenge);
  // A challenge is set even when the exchange does not continue, so a later 401 can still carry
  // it.
  if (!theChallenge.empty())
    ioHeaders["WWW-Authenticate"] = theChallenge;
  if (theOutcome != xmlAuthorization::outcome_continue)
    return false;
  sendFull(401, ioHeaders, "");
  return true;
}

void myHTTPHandler::handleRequest(Message& ioRequest, Headers& ioHeaders, std::string_view inBody) {
  using Manager = xmlSessionManager;
  const xmlRouting::NormalisedPath theTarget =
      xmlRouting::normalisePath(ioRequest.path, ioRequest.query, itsSettings.basePath);
  const Manager::RequestKind theKind = xmlRouting::classify(theTarget.path);
  ioHeaders["Content-Type"] = xmlRouting::defaultContentType(theKind);
  ioHeaders["Content-Length"] = "0";
  const Manager::Format theFormat =
      xmlRouting::negotiate(ioRequest.headers, theKind, ioRequest.type, ioHeaders);

  // Preflights are answered before sign-in, so they never need credentials.
  if (ioRequest.type == method_options) {
    ioHeaders["Access-Control-Allow-Headers"] = "Content-Type, Authorization";
    ioHeaders["Access-Control-Allow-Methods"] = "OPTIONS, GET, PUT, POST, DELETE";
    ioHeaders["Access-Control-Allow-Origin"] = "*";
    sendFull(200, ioHeaders, "");
    return;
  }

  Manager::ConnectionInfo theCredentials;
  if (ioRequest.headers.find("Authorization") != ioRequest.headers.end() &&
      signIn(ioRequest, ioHeaders, theCredentials))
    return;

  // Only GET is served from the web directory; with no directory configured every such GET gets a
  // 404.
  if (theKind == Manager::kind_other && !theTarget.webExtension) {
    if (ioRequest.type != method_get) {
      sendFull(501, ioHeaders, "");
    } else if (!itsWebDirectory.empty()) {
      serveWebFile(ioRequest, ioHeaders, itsWebDirectory);
    } else {
      sendFull(404, ioHeaders, "");
    }
    return;
  }

  std::string theBody;
  uint16_t theStatus = 200;
  if (theKind == Manager::kind_description) {
    if (ioRequest.type != method_get) {
      sendFull(501, ioHeaders, "");
      return;
    }
    // Eight characters is the length of "/api/doc", so "/api/doc/index.html" looks up
    // "/index.html" inside the documentation folder.
    if (qfStartsWithNoCase(theTarget.path, "/api/doc")) {
      if (itsSettings.documentationPath.empty())
        sendFull(501, ioHeaders, "");
      else
        serveFileInside(itsSettings.documentationPath, std::string_view(theTarget.path).substr(8),
                        ioRequest, ioHeaders);
      return;
    }
    const std::string theUrl =
        xmlRouting::originalUrl(ioRequest.headers, ioRequest.path, theTarget.webExtension, theKind);
    const Headers theArguments = parseQuery(theTarget.query);
    Manager::Description theWhich = Manager::describe_wsdl;
    if (qfEqualsNoCase(theTarget.path, "/api/swagger.json")) {
      theWhich = Manager::describe_swagger;
      ioHeaders["Content-Type"] = "application/json; charset=utf-8";
      ioHeaders["Access-Control-Allow-Headers"] = "Content-Type, Authorization";
      ioHeaders["Access-Control-Allow-Methods"] = "GET, POST, DELETE, PUT";
      ioHeaders["Access-Control-Allow-Origin"] = "*";
    } else if (qfEqualsNoCase(theTarget.path, "/WSDLDoc")) {
      theWhich = Manager::describe_wsdl_doc;
      ioHeaders["Content-Type"] = "text/html; charset=utf-8";
    }
    Manager::instance().describe(theWhich, theUrl, theArguments, theBody, theStatus);
    // Passing false leaves out the no-cache headers, so descriptions can be cached and revalidated
    // through their ETag.
    sendReply(ioRequest, ioHeaders, theStatus, theBody, false);
    return;
  }

  qfInfoLog& theLog = qfInfoLog::get();
  // Any body that contains "password", in any letter case, is replaced by a marker instead of
  // being written to the log.
  if (!theLog.isFiltered(7)) {
    if (qfContainsNoCase(inBody, "password"))
      theLog.logFormat(6, "%s", "<< SENSITIVE DATA NOT LOGGED.");
    else
      theLog.logFormat(6, "<< DATA: %s", std::string(inBody));
  }

  Manager::Request theCall;
  theCall.kind = theKind;
  theCall.method = ioRequest.type;
  theCall.body = inBody;
  theCall.path = theTarget.path;
  qfTextDecoding::Refusal theRefusal = ioRequest.textRefusal;
  theCall.arguments = parseQuery(theTarget.query, &theRefusal);
  theCall.format = theFormat;
  // Paths under "/api/json/" stay whole; any other REST path loses its first five characters, e.g.
  // "/abcd/items" becomes "/items".
  if (theKind == Manager::kind_rest)
    theCall.restPath = qfStartsWithNoCase(theTarget.path, "/api/json/") ? theTarget.path
                                                                        : theTarget.path.substr(5);
  // Decoding failures join the refusal gathered from the request text and the query, and a refusal
  // sends the call to refuseText.
  qfTextDecoding::decodeUrlText(theCall.restPath, theRefusal);

  // A request without credentials clears the connection's session, so an anonymous request never
  // uses a session opened by earlier ones.
  if (theCredentials.authType != xmlSession::authentication::none) {
    if (theCredentials.server.empty()) {
      const auto theServer = theCall.arguments.find("server");
      if (theServer != theCall.arguments.end())
        theCredentials.server = theServer->second;
    }
    // Matching fills in the default server: compare with it filled in, so that the same
    // credentials on the next request keep the connection's session.
    if (theCredentials.server.empty())
      theCredentials.server = Manager::instance().defaultServer();
    if (!theCredentials.sameCredentials(itsConnectionInfo)) {
      // A session opened implicitly for the previous credentials goes with them.
      itsConnectionInfo.resetSession();
      itsConnectionInfo = theCredentials;
      Manager::instance().matchAuthenticationWithActiveSession(itsConnectionInfo);
    }
  } else {
    itsConnectionInfo.resetSession();
    itsConnectionInfo = Manager::ConnectionInfo();
  }

  itsConnectionInfo.apiVersion = theTarget.apiVersion;
  const qfNetEndpoint& thePeer = connection();
  // Forwarded headers are honoured for the session's client address only when the peer is a
  // trusted forwarder; the logged address always uses them.
  const bool theTrusted = itsSettings.trustedForwarders.contains(thePeer.peerAddress());
  itsConnectionInfo.clientAddress = xmlRouting::clientAddress(
      ioRequest.headers, thePeer.peerAddress(), thePeer.peerPort(), theTrusted);
  itsConnectionInfo.loggedClientAddress =
      xmlRouting::clientAddress(ioRequest.headers, thePeer.peerAddress(), thePeer.peerPort(), true);
  const auto theAgent = ioRequest.headers.find("x-qf-agent");
  if (theAgent != ioRequest.headers.end() &&
      qfStartsWithNoCase(theAgent->second, "Zelmora Web App"))
    itsConnectionInfo.clientKind = 3;

  if (theKind == Manager::kind_signin)
    Manager::instance().signInCallback(theCall, itsConnectionInfo, theBody, theStatus, ioHeaders);
  else if (theRefusal)
    Manager::instance().refuseText(theCall, theRefusal.status(), theRefusal.text(),
                                   itsConnectionInfo, theBody, theStatus, ioHeaders);
  else
    Manager::instance().doRequest(theCall, itsConnectionInfo, theBody, theStatus, ioHeaders);
  sendReply(ioRequest, ioHeaders, theStatus, theBody, true);
}

void myHTTPHandler::sendReply(const Message& inRequest, Headers& ioHeaders, uint16_t inStatus,
                              std::string& ioBody, bool inIsRequest) {
  // ETags are only made for non-empty GET and POST replies; a matching if-none-match empties the
  // body and turns the status into 304.
  if (!ioBody.empty() && (inRequest.type == method_get || inRequest.type == method_post)) {
    const std::string theTag = xmlRouting::etag(ioBody);
    if (theTag.empty()) {
      qfInfoLog::get().logFormat(5, "Failed to create ETag for content: %s", ioBody);
    } else {
      ioHeaders["ETag"] = theTag;
      if (hasHeaderValue(inRequest.headers, "if-none-match", theTag)) {
        ioBody.clear();
        inStatus = 304;
      }
    }
  }
  // Set after the possible 304, so the length always matches the body actually sent.
  ioHeaders["Content-Length"] = std::to_string(ioBody.size());
  // The configured challenge replaces any challenge signIn set on this reply.
  if (inStatus == 401 && !itsSettings.authorizationHeader.empty())
    ioHeaders["WWW-Authenticate"] = itsSettings.authorizationHeader;
  // Replies to calls are never cached, unlike description replies.
  if (inIsRequest) {
    ioHeaders["Cache-Control"] = "no-cache, no-store, must-revalidate";
    ioHeaders["Pragma"] = "no-cache";
    ioHeaders["Expires"] = "0";
  }
  sendFull(inStatus, ioHeaders, ioBody);
}
