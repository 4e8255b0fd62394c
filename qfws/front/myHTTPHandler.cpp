#include "qfws/front/myHTTPHandler.h"

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "qfws/signin/xmlAuthorization.h"

myHTTPHandler::myHTTPHandler(std::unique_ptr<qfNetEndpoint> inEndpoint,
                             const xmlGatewaySettings& inSettings, xmlGatewayCore& ioCore)
    : qfHTTPHandler(std::move(inEndpoint)), itsSettings(inSettings), itsCore(ioCore),
      itsWebDirectory(inSettings.webDirectory) {
  if (itsSettings.maxHeaderSize >= 1 && itsSettings.maxHeaderSize <= 100)
    setLineLimit(static_cast<size_t>(itsSettings.maxHeaderSize) * 1024);
  setDefaultContentLimit(static_cast<uint64_t>(itsSettings.maxContentSize) * 1024);
  connection().setTimeout(itsSettings.readTimeout);
}

myHTTPHandler::~myHTTPHandler() {
  stop();
}

void myHTTPHandler::afterRun() {
  itsSSPI.reset();
  itsCore.sessions().resetSession(itsConnectionInfo);
  qfHTTPHandler::afterRun();
}

void myHTTPHandler::handleRequest(Message& ioRequest, Headers& ioHeaders, std::string_view inBody) {
  const Route theRoute = route(ioRequest, ioHeaders);
  if (answerPreflight(ioRequest, ioHeaders))
    return;
  xmlConnectionInfo theCredentials;
  if (signIn(ioRequest, ioHeaders, theCredentials))
    return;
  if (serveStaticFile(ioRequest, ioHeaders, theRoute))
    return;
  if (serveDescription(ioRequest, ioHeaders, theRoute))
    return;
  traceBody(inBody);
  const xmlRoutedRequest theCall = makeRequest(ioRequest, theRoute, inBody);
  bindSession(theCredentials, theCall);
  identifyClient(ioRequest, theRoute);
  dispatch(ioRequest, ioHeaders, theCall);
}

myHTTPHandler::Route myHTTPHandler::route(const Message& inRequest, Headers& ioHeaders) const {
  Route theRoute;
  theRoute.target =
      xmlRouting::normalisePath(inRequest.path, inRequest.query, itsSettings.basePath);
  theRoute.kind = xmlRouting::classify(theRoute.target.path);
  ioHeaders["Content-Type"] = xmlRouting::defaultContentType(theRoute.kind);
  ioHeaders["Content-Length"] = "0";
  theRoute.format =
      xmlRouting::negotiate(inRequest.headers, theRoute.kind, inRequest.type, ioHeaders);
  return theRoute;
}

bool myHTTPHandler::answerPreflight(const Message& inRequest, Headers& ioHeaders) {
  if (inRequest.type != method_options)
    return false;
  ioHeaders["Access-Control-Allow-Headers"] = "Content-Type, Authorization";
  ioHeaders["Access-Control-Allow-Methods"] = "OPTIONS, GET, PUT, POST, DELETE";
  ioHeaders["Access-Control-Allow-Origin"] = "*";
  sendFull(200, ioHeaders, "");
  return true;
}

bool myHTTPHandler::signIn(const Message& inRequest, Headers& ioHeaders,
                           xmlConnectionInfo& outCredentials) {
  const auto theHeader = inRequest.headers.find("Authorization");
  if (theHeader == inRequest.headers.end())
    return false;
  std::string theChallenge;
  const xmlAuthorization::Outcome theOutcome =
      xmlAuthorization::process(theHeader->second, itsSettings, itsSSPI,
                                !itsConnectionInfo.sessionId.empty(), outCredentials, theChallenge);
  if (!theChallenge.empty())
    ioHeaders["WWW-Authenticate"] = theChallenge;
  if (theOutcome != xmlAuthorization::outcome_continue)
    return false;
  sendFull(401, ioHeaders, "");
  return true;
}

bool myHTTPHandler::serveStaticFile(Message& ioRequest, Headers& ioHeaders, const Route& inRoute) {
  if (inRoute.kind != xmlRoutedRequest::kind_other || inRoute.target.webExtension)
    return false;
  if (ioRequest.type != method_get) {
    sendFull(501, ioHeaders, "");
  } else if (!itsWebDirectory.empty()) {
    serveWebFile(ioRequest, ioHeaders, itsWebDirectory);
  } else {
    sendFull(404, ioHeaders, "");
  }
  return true;
}

bool myHTTPHandler::serveDescription(Message& ioRequest, Headers& ioHeaders, const Route& inRoute) {
  if (inRoute.kind != xmlRoutedRequest::kind_description)
    return false;
  if (ioRequest.type != method_get) {
    sendFull(501, ioHeaders, "");
    return true;
  }
  const xmlRouting::NormalisedPath& theTarget = inRoute.target;
  if (qfStartsWithNoCase(theTarget.path, "/api/doc")) {
    if (itsSettings.documentationPath.empty())
      sendFull(501, ioHeaders, "");
    else
      serveFileInside(itsSettings.documentationPath, std::string_view(theTarget.path).substr(8),
                      ioRequest, ioHeaders);
    return true;
  }
  const std::string theUrl = xmlRouting::originalUrl(ioRequest.headers, ioRequest.path,
                                                     theTarget.webExtension, inRoute.kind);
  const Headers theArguments = parseQuery(theTarget.query);
  xmlDescriptions::Description theWhich = xmlDescriptions::describe_wsdl;
  if (qfEqualsNoCase(theTarget.path, "/api/swagger.json")) {
    theWhich = xmlDescriptions::describe_swagger;
    ioHeaders["Content-Type"] = "application/json; charset=utf-8";
    ioHeaders["Access-Control-Allow-Headers"] = "Content-Type, Authorization";
    ioHeaders["Access-Control-Allow-Methods"] = "GET, POST, DELETE, PUT";
    ioHeaders["Access-Control-Allow-Origin"] = "*";
  } else if (qfEqualsNoCase(theTarget.path, "/WSDLDoc")) {
    theWhich = xmlDescriptions::describe_wsdl_doc;
    ioHeaders["Content-Type"] = "text/html; charset=utf-8";
  }
  std::string theBody;
  uint16_t theStatus = 200;
  itsCore.descriptions().describe(theWhich, theUrl, theArguments, theBody, theStatus);
  sendReply(ioRequest, ioHeaders, theStatus, theBody, false);
  return true;
}

void myHTTPHandler::traceBody(std::string_view inBody) const {
  qfInfoLog& theLog = qfInfoLog::get();
  if (theLog.isFiltered(7))
    return;
  if (qfContainsNoCase(inBody, "password"))
    theLog.logFormat(6, "%s", "<< SENSITIVE DATA NOT LOGGED.");
  else
    theLog.logFormat(6, "<< DATA: %s", std::string(inBody));
}

xmlRoutedRequest myHTTPHandler::makeRequest(const Message& inRequest, const Route& inRoute,
                                            std::string_view inBody) const {
  const xmlRouting::NormalisedPath& theTarget = inRoute.target;
  xmlRoutedRequest theCall;
  theCall.kind = inRoute.kind;
  theCall.method = inRequest.type;
  theCall.body = inBody;
  theCall.path = theTarget.path;
  theCall.arguments = parseQuery(theTarget.query);
  theCall.format = inRoute.format;
  if (inRoute.kind == xmlRoutedRequest::kind_rest)
    theCall.restPath = qfStartsWithNoCase(theTarget.path, "/api/json/") ? theTarget.path
                                                                        : theTarget.path.substr(5);
  return theCall;
}

void myHTTPHandler::bindSession(xmlConnectionInfo& ioCredentials, const xmlRoutedRequest& inCall) {
  xmlSessionManager& theSessions = itsCore.sessions();
  if (ioCredentials.authType == xmlAuthentication::none) {
    theSessions.resetSession(itsConnectionInfo);
    itsConnectionInfo = xmlConnectionInfo();
    return;
  }
  if (ioCredentials.server.empty()) {
    const auto theServer = inCall.arguments.find("server");
    if (theServer != inCall.arguments.end())
      ioCredentials.server = theServer->second;
  }
  // Matching fills in the default server: compare with it filled in, so that the same
  // credentials on the next request keep the connection's session.
  if (ioCredentials.server.empty())
    ioCredentials.server = itsCore.settings().defaultServer;
  if (!ioCredentials.sameCredentials(itsConnectionInfo)) {
    // A session opened implicitly for the previous credentials goes with them.
    theSessions.resetSession(itsConnectionInfo);
    itsConnectionInfo = ioCredentials;
    theSessions.matchAuthenticationWithActiveSession(itsConnectionInfo);
  }
}

void myHTTPHandler::identifyClient(const Message& inRequest, const Route& inRoute) {
  itsConnectionInfo.apiVersion = inRoute.target.apiVersion;
  const qfNetEndpoint& thePeer = connection();
  const bool theTrusted = itsSettings.trustedForwarders.contains(thePeer.peerAddress());
  itsConnectionInfo.clientAddress = xmlRouting::clientAddress(
      inRequest.headers, thePeer.peerAddress(), thePeer.peerPort(), theTrusted);
  itsConnectionInfo.loggedClientAddress =
      xmlRouting::clientAddress(inRequest.headers, thePeer.peerAddress(), thePeer.peerPort(), true);
  const auto theAgent = inRequest.headers.find("x-qf-agent");
  if (theAgent != inRequest.headers.end() &&
      qfStartsWithNoCase(theAgent->second, "Zelmora Web App"))
    itsConnectionInfo.clientKind = 3;
}

void myHTTPHandler::dispatch(const Message& inRequest, Headers& ioHeaders,
                             const xmlRoutedRequest& inCall) {
  std::string theBody;
  uint16_t theStatus = 200;
  if (inCall.kind == xmlRoutedRequest::kind_signin)
    itsCore.signIn().run(inCall.path, inCall.arguments, inCall.body, itsConnectionInfo, theBody,
                         theStatus, ioHeaders);
  else if (inRequest.uncarriedCharacter != 0)
    itsCore.runner().refuseUncarriedCharacter(inCall, inRequest.uncarriedCharacter,
                                              itsConnectionInfo, theBody, theStatus, ioHeaders);
  else
    itsCore.runner().doRequest(inCall, itsConnectionInfo, theBody, theStatus, ioHeaders);
  sendReply(inRequest, ioHeaders, theStatus, theBody, true);
}

void myHTTPHandler::sendReply(const Message& inRequest, Headers& ioHeaders, uint16_t inStatus,
                              std::string& ioBody, bool inIsRequest) {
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
  ioHeaders["Content-Length"] = std::to_string(ioBody.size());
  if (inStatus == 401 && !itsSettings.authorizationHeader.empty())
    ioHeaders["WWW-Authenticate"] = itsSettings.authorizationHeader;
  if (inIsRequest) {
    ioHeaders["Cache-Control"] = "no-cache, no-store, must-revalidate";
    ioHeaders["Pragma"] = "no-cache";
    ioHeaders["Expires"] = "0";
  }
  sendFull(inStatus, ioHeaders, ioBody);
}
