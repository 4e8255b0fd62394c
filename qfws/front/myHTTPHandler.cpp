/*
 * Answers each HTTP request on one gateway connection as a chain of stages, each of which either
 * answers the request and returns true or passes it on. handleRequest tags the reply and every log
 * line with a request id and routes the path. Pre-flight, probes, sign-in challenges, static
 * files, descriptions, endpoint notes and cross-site refusals may each end the request. A request
 * that passes them all is traced, turned into an xmlRoutedRequest, bound to a session, tagged with
 * its client's address and run by the gateway core. itsConnectionInfo carries the client record
 * from one request to the next on the connection.
 */
#include "qfws/front/myHTTPHandler.h"

#include <algorithm>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfLogContext.h"
#include "lattix/core/qfText.h"
#include "lattix/util/qfTextDecoding.h"
#include "qfws/front/xmlHealth.h"
#include "qfws/front/xmlRequestId.h"
#include "qfws/signin/xmlAuthorization.h"

// itsWebDirectory is a copy of the setting, so a later change to the settings object does not move
// the folder this handler serves, while every other setting is read through the itsSettings
// reference.
myHTTPHandler::myHTTPHandler(std::unique_ptr<qfNetEndpoint> inEndpoint,
                             const xmlGatewaySettings& inSettings, xmlGatewayCore& ioCore)
    : qfHTTPHandler(std::move(inEndpoint)), itsSettings(inSettings), itsCore(ioCore),
      itsWebDirectory(inSettings.webDirectory) {
  // A header limit outside 1 to 100 KiB leaves the base class's own line limit in place; 1 gives
  // 1024 bytes, so a single 1100-byte header line is refused, as the tests show.
  if (itsSettings.maxHeaderSize >= 1 && itsSettings.maxHeaderSize <= 100)
    setLineLimit(static_cast<size_t>(itsSettings.maxHeaderSize) * 1024);
  // The cast widens the value before multiplying, so the product of a large KiB count is computed
  // in 64 bits; a setting of 1 refuses a Content-Length of 1025.
  setDefaultContentLimit(static_cast<uint64_t>(itsSettings.maxContentSize) * 1024);
  // A silent connection, a head and a body each get the same time: a client that trickles
  // bytes holds its connection no longer than one that sends nothing.
  connection().setTimeout(itsSettings.readTimeout);
  setHeadTimeout(itsSettings.readTimeout);
  setBodyTimeout(itsSettings.readTimeout);
  // A session id is a bearer credential: whoever reads it from a trace can act as its user.
  // Bodies that may carry one are kept out of the traces as passwords are.
  addMaskedWord("session");
}

myHTTPHandler::~myHTTPHandler() {
  // Calls stop while this object's own members still exist; they are destroyed before the base
  // class's destructor runs.
  stop();
}

void myHTTPHandler::afterRun() {
  // A Negotiate handshake left unfinished ends with the connection rather than carrying over to
  // another.
  itsSSPI.reset();
  // Resets the session tied to the connection's record before the base class's afterRun runs.
  itsCore.sessions().resetSession(itsConnectionInfo);
  qfHTTPHandler::afterRun();
  // The slot is released last, so the connection keeps counting against its address until the base
  // class's afterRun has finished.
  itsAddressSlot.reset();
}

void myHTTPHandler::handleRequest(Message& ioRequest, Headers& ioHeaders, std::string_view inBody) {
  // Every reply names its request, and every line logged while it runs carries the same id.
  const std::string requestId = xmlRequestId::take(ioRequest.headers);
  ioHeaders[xmlRequestId::kHeader] = requestId;
  // The context lives until handleRequest returns, so lines logged by every stage below, down to
  // dispatch and sendReply, carry the same id.
  const qfLogContext logContext(requestId);
  // Routing runs before the pre-flight check because it also presets Content-Type and a
  // Content-Length of 0, which the OPTIONS reply sends unchanged.
  const Route routed = route(ioRequest, ioHeaders);
  if (answerPreflight(ioRequest, ioHeaders))
    return;
  // Probes come before sign-in, so a probe needs no Authorization header and never touches a
  // session.
  if (answerProbe(ioRequest, ioHeaders, routed))
    return;
  xmlConnectionInfo credentials;
  // Only sign-in fills credentials; every later stage that needs them reads this local copy, not
  // itsConnectionInfo.
  if (signIn(ioRequest, ioHeaders, credentials))
    return;
  if (serveStaticFile(ioRequest, ioHeaders, routed))
    return;
  if (serveDescription(ioRequest, ioHeaders, routed))
    return;
  if (answerEndpointHelp(ioRequest, ioHeaders, routed, inBody))
    return;
  // Runs after sign-in because it needs the credentials, and before tracing, binding and dispatch,
  // so nothing of a refused request runs and no session is looked for.
  if (refuseCrossSite(ioRequest, ioHeaders, routed, credentials))
    return;
  traceBody(inBody);
  const xmlRoutedRequest call = makeRequest(ioRequest, routed, inBody);
  // bindSession must run before identifyClient: bindSession may replace itsConnectionInfo
  // wholesale, which would wipe the API version, addresses and client kind that identifyClient
  // writes.
  bindSession(credentials, call);
  identifyClient(ioRequest, routed);
  dispatch(ioRequest, ioHeaders, call);
}

myHTTPHandler::Route myHTTPHandler::route(const Message& inRequest, Headers& ioHeaders) const {
  Route route;
  route.target = xmlRouting::normalisePath(inRequest.path, inRequest.query, itsSettings.basePath);
  route.kind = xmlRouting::classify(route.target.path);
  // The defaults chosen by kind; negotiate below receives the headers and may change the content
  // type.
  ioHeaders["Content-Type"] = xmlRouting::defaultContentType(route.kind);
  ioHeaders["Content-Length"] = "0";
  route.format = xmlRouting::negotiate(inRequest.headers, route.kind, inRequest.type, ioHeaders);
  return route;
}

bool myHTTPHandler::answerPreflight(const Message& inRequest, Headers& ioHeaders) {
  // Every OPTIONS request is taken as a pre-flight, whatever its path, and is answered before
  // credentials are examined.
  if (inRequest.type != method_options)
    return false;
  ioHeaders["Access-Control-Allow-Headers"] = "Content-Type, Authorization";
  ioHeaders["Access-Control-Allow-Methods"] = "OPTIONS, GET, PUT, POST, DELETE";
  ioHeaders["Access-Control-Allow-Origin"] = "*";
  // The empty body matches the Content-Length of 0 that route preset.
  sendFull(200, ioHeaders, "");
  return true;
}

bool myHTTPHandler::answerProbe(const Message& inRequest, Headers& ioHeaders,
                                const Route& inRoute) {
  // A path in the web-extension form never reaches the probes, and neither does any method but
  // GET.
  if (inRequest.type != method_get || inRoute.target.webExtension)
    return false;
  const std::string& path = inRoute.target.path;
  std::string body;
  uint16_t status = 200;
  if (qfEqualsNoCase(path, "/health")) {
    body = xmlReadiness::healthBody();
  } else if (qfEqualsNoCase(path, "/ready")) {
    // Without a readiness checker the fixed reason is not empty, so such a server always reports
    // 503 on /ready.
    const std::string reason = itsSettings.readiness != nullptr
                                   ? itsSettings.readiness->check()
                                   : std::string("readiness is not checked by this server");
    // An empty reason means ready (200); any text is the cause of a 503 and goes into the body.
    status = reason.empty() ? 200 : 503;
    body = xmlReadiness::readyBody(reason);
  } else {
    return false;
  }
  ioHeaders["Content-Type"] = "application/json; charset=utf-8";
  ioHeaders["Content-Length"] = std::to_string(body.size());
  // The probe replies are never cached, so each probe sees the state of the moment.
  ioHeaders["Cache-Control"] = "no-cache, no-store, must-revalidate";
  sendFull(status, ioHeaders, body);
  return true;
}

bool myHTTPHandler::signIn(const Message& inRequest, Headers& ioHeaders,
                           xmlConnectionInfo& outCredentials) {
  const auto header = inRequest.headers.find("Authorization");
  // Without an Authorization header the credentials stay as they were declared and the request
  // goes on.
  if (header == inRequest.headers.end())
    return false;
  std::string challenge;
  const xmlAuthorization::Outcome outcome =
      xmlAuthorization::process(header->second, itsSettings, itsSSPI,
                                !itsConnectionInfo.sessionId.empty(), outCredentials, challenge);
  // The challenge stays in the reply headers even when the request goes on, so the later reply
  // still carries it.
  if (!challenge.empty())
    ioHeaders["WWW-Authenticate"] = challenge;
  // Only outcome_continue ends the request here, with 401 and the challenge; every other outcome
  // lets the later stages decide.
  if (outcome != xmlAuthorization::outcome_continue)
    return false;
  sendFull(401, ioHeaders, "");
  return true;
}

bool myHTTPHandler::serveStaticFile(Message& ioRequest, Headers& ioHeaders, const Route& inRoute) {
  if (inRoute.kind != xmlRoutedRequest::kind_other || inRoute.target.webExtension)
    return false;
  // Any method but GET on a static path gets 501, as a POST to /index.html does in the tests.
  if (ioRequest.type != method_get) {
    sendFull(501, ioHeaders, "");
  } else if (!itsWebDirectory.empty()) {
    serveWebFile(ioRequest, ioHeaders, itsWebDirectory);
  } else {
    // Without a web directory the 404 keeps the Content-Type route preset for this kind, text/xml
    // in the tests.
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
  const xmlRouting::NormalisedPath& target = inRoute.target;
  // The case-insensitive prefix is 8 characters long, so "/api/doc/page.html" passes "/page.html"
  // and "/api/doc" passes an empty rest, which the tests see answered with a 301 to "/api/doc/".
  if (qfStartsWithNoCase(target.path, "/api/doc")) {
    if (itsSettings.documentationPath.empty())
      sendFull(501, ioHeaders, "");
    else
      serveFileInside(itsSettings.documentationPath, std::string_view(target.path).substr(8),
                      ioRequest, ioHeaders);
    return true;
  }
  // describe receives the URL built from the request's headers and its original path, not the
  // normalised one.
  const std::string url =
      xmlRouting::originalUrl(ioRequest.headers, ioRequest.path, target.webExtension, inRoute.kind);
  const Headers arguments = parseQuery(target.query);
  // Any other description path gets the WSDL.
  xmlDescriptions::Description which = xmlDescriptions::describe_wsdl;
  if (qfEqualsNoCase(target.path, "/api/swagger.json")) {
    which = xmlDescriptions::describe_swagger;
    ioHeaders["Content-Type"] = "application/json; charset=utf-8";
    ioHeaders["Access-Control-Allow-Headers"] = "Content-Type, Authorization";
    ioHeaders["Access-Control-Allow-Methods"] = "GET, POST, DELETE, PUT";
    ioHeaders["Access-Control-Allow-Origin"] = "*";
  } else if (qfEqualsNoCase(target.path, "/WSDLDoc")) {
    which = xmlDescriptions::describe_wsdl_doc;
    ioHeaders["Content-Type"] = "text/html; charset=utf-8";
  } else if (!qfContainsNoCase(ioHeaders["Content-Type"], "xml")) {
    // The WSDL is XML whatever the request's Accept or Content-Type asked for.
    ioHeaders["Content-Type"] = "text/xml; charset=utf-8";
  }
  std::string body;
  uint16_t status = 200;
  itsCore.descriptions().describe(which, url, arguments, body, status);
  // inIsRequest is false: description replies get the ETag and length but not the cache-prevention
  // headers or the any-origin header; swagger sets its own CORS headers above.
  sendReply(ioRequest, ioHeaders, status, body, false);
  return true;
}

bool myHTTPHandler::answerEndpointHelp(const Message& inRequest, Headers& ioHeaders,
                                       const Route& inRoute, std::string_view inBody) {
  // Only a GET without a body is answered; a GET that carries a body goes on to the later stages.
  if (inRequest.type != method_get || !inBody.empty())
    return false;
  const char* text = nullptr;
  if (inRoute.kind == xmlRoutedRequest::kind_soap)
    text = "This is the SOAP endpoint of the web service: POST a SOAP envelope to it\n"
           "(Content-Type: text/xml). The commands and their arguments are described at /WSDL.\n";
  else if (inRoute.kind == xmlRoutedRequest::kind_jsonrpc)
    text = "This is the JSON-RPC 2.0 endpoint of the web service: POST a request object to it\n"
           "(Content-Type: application/json), such as\n"
           "{\"jsonrpc\":\"2.0\",\"method\":\"login\",\"params\":{\"loginName\":\"...\","
           "\"password\":\"...\"},\"id\":1}\n"
           "The commands and their arguments are described at /WSDL.\n";
  // Only the SOAP and JSON-RPC kinds have a note; every other kind goes on.
  if (text == nullptr)
    return false;
  ioHeaders["Content-Type"] = "text/plain; charset=utf-8";
  // 405 with Allow names the methods these endpoints take.
  ioHeaders["Allow"] = "OPTIONS, POST";
  const std::string_view body(text);
  ioHeaders["Content-Length"] = std::to_string(body.size());
  sendFull(405, ioHeaders, body);
  return true;
}

bool myHTTPHandler::refuseCrossSite(const Message& inRequest, Headers& ioHeaders,
                                    const Route& inRoute, const xmlConnectionInfo& inCredentials) {
  // Requests without HTTP credentials, and sign-in requests, are never refused here: without
  // credentials nothing is borrowed from the browser.
  if (inCredentials.authType == xmlAuthentication::none ||
      inRoute.kind == xmlRoutedRequest::kind_signin)
    return false;
  // A peer in the trusted-forwarder list is reported as forwarded, which originAllowed receives.
  const bool forwarded = itsSettings.trustedForwarders.contains(connection().peerAddress());
  if (xmlAuthorization::originAllowed(inRequest.headers, itsSettings.allowedOrigins, forwarded))
    return false;
  const auto origin = inRequest.headers.find("Origin");
  qfInfoLog::get().logFormat(
      2, "Refused a cross-site request with credentials from [%s]: Origin \"%s\"",
      connection().peerAddress().toText(), origin->second);
  ioHeaders["Content-Length"] = "0";
  // The 403 goes out through sendFull directly, not through sendReply, so it carries no ETag or
  // cache headers.
  sendFull(403, ioHeaders, "");
  return true;
}

void myHTTPHandler::traceBody(std::string_view inBody) const {
  qfInfoLog& log = qfInfoLog::get();
  // Nothing is scanned or copied when the log filters out level 7.
  if (log.isFiltered(7))
    return;
  const auto& words = maskedWords();
  // A body that contains any masked word anywhere, in any letter case, is replaced by a fixed
  // line; a JSON body with a "sessionId" member matches the word "session" added in the
  // constructor.
  if (std::any_of(words.begin(), words.end(),
                  [&](const std::string& inWord) { return qfContainsNoCase(inBody, inWord); }))
    log.logFormat(6, "%s", "<< SENSITIVE DATA NOT LOGGED.");
  else
    log.logFormat(6, "<< DATA: %s", std::string(inBody));
}

xmlRoutedRequest myHTTPHandler::makeRequest(const Message& inRequest, const Route& inRoute,
                                            std::string_view inBody) const {
  const xmlRouting::NormalisedPath& target = inRoute.target;
  xmlRoutedRequest call;
  call.kind = inRoute.kind;
  call.method = inRequest.type;
  call.body = inBody;
  call.path = target.path;
  // The refusal recorded while the request was read is copied first; parseQuery and URL-decoding
  // below may then record one of their own.
  call.textRefusal = inRequest.textRefusal;
  call.arguments = parseQuery(target.query, &call.textRefusal);
  call.format = inRoute.format;
  // A path under "/api/json/" is kept whole; any other REST path loses its first 5 characters, so
  // "/api/Users" becomes "/Users".
  if (inRoute.kind == xmlRoutedRequest::kind_rest)
    call.restPath =
        qfStartsWithNoCase(target.path, "/api/json/") ? target.path : target.path.substr(5);
  // A refusal recorded while decoding makes dispatch answer with refuseText instead of running the
  // request.
  qfTextDecoding::decodeUrlText(call.restPath, call.textRefusal);
  return call;
}

void myHTTPHandler::bindSession(xmlConnectionInfo& ioCredentials, const xmlRoutedRequest& inCall) {
  xmlSessionManager& sessions = itsCore.sessions();
  // A request without credentials drops the connection's session and clears its record, so
  // credentials from an earlier request on the same connection do not carry over.
  if (ioCredentials.authType == xmlAuthentication::none) {
    sessions.resetSession(itsConnectionInfo);
    itsConnectionInfo = xmlConnectionInfo();
    return;
  }
  // A "server" query argument is used only when the credentials name no server.
  if (ioCredentials.server.empty()) {
    const auto server = inCall.arguments.find("server");
    if (server != inCall.arguments.end())
      ioCredentials.server = server->second;
  }
  // Matching fills in the default server: compare with it filled in, so that the same
  // credentials on the next request keep the connection's session. A fixed central server
  // replaces whatever the client asked for.
  ioCredentials.server = itsCore.settings().serverFor(ioCredentials.server);
  // Credentials unchanged from the previous request keep the current record and its session
  // untouched.
  if (!ioCredentials.sameCredentials(itsConnectionInfo)) {
    // A session opened implicitly for the previous credentials goes with them.
    sessions.resetSession(itsConnectionInfo);
    itsConnectionInfo = ioCredentials;
    sessions.matchAuthenticationWithActiveSession(itsConnectionInfo);
  }
}

void myHTTPHandler::identifyClient(const Message& inRequest, const Route& inRoute) {
  itsConnectionInfo.apiVersion = inRoute.target.apiVersion;
  const qfNetEndpoint& peer = connection();
  // Forwarded headers count toward clientAddress only when the peer itself is a trusted forwarder.
  const bool trusted = itsSettings.trustedForwarders.contains(peer.peerAddress());
  const xmlRouting::TrustedForwarders& forwarders = itsSettings.trustedForwarders;
  itsConnectionInfo.clientAddress = xmlRouting::clientAddress(inRequest.headers, peer.peerAddress(),
                                                              peer.peerPort(), trusted, forwarders);
  // The logged address always reads the forwarded headers: a peer outside the list gets its own
  // address and port as clientAddress, while the logged address is still the last forwarded hop,
  // as the tests show.
  itsConnectionInfo.loggedClientAddress = xmlRouting::clientAddress(
      inRequest.headers, peer.peerAddress(), peer.peerPort(), true, forwarders);
  const auto agent = inRequest.headers.find("x-qf-agent");
  // The agent prefix is compared without regard to case, so a lower-case agent header matches too;
  // any other agent leaves clientKind as the record had it.
  if (agent != inRequest.headers.end() && qfStartsWithNoCase(agent->second, "Zelmora Web App"))
    itsConnectionInfo.clientKind = 3;
}

void myHTTPHandler::dispatch(const Message& inRequest, Headers& ioHeaders,
                             const xmlRoutedRequest& inCall) {
  std::string body;
  uint16_t status = 200;
  // Sign-in requests run even when a text refusal was recorded; any other refused request is
  // answered by refuseText without running.
  if (inCall.kind == xmlRoutedRequest::kind_signin)
    itsCore.signIn().run(inCall.path, inCall.arguments, inCall.body, itsConnectionInfo, body,
                         status, ioHeaders);
  else if (inCall.textRefusal)
    itsCore.runner().refuseText(inCall, inCall.textRefusal.status(), inCall.textRefusal.text(),
                                itsConnectionInfo, body, status, ioHeaders);
  else
    itsCore.runner().doRequest(inCall, itsConnectionInfo, body, status, ioHeaders);
  // The REST style names a created object by its path below the API root.
  const auto location = ioHeaders.find("Location");
  // Only a 201 that carries a Location is rewritten; when restLocation gives an empty path, the
  // header is removed instead of being sent empty.
  if (status == 201 && location != ioHeaders.end()) {
    location->second = xmlRouting::restLocation(location->second, itsSettings.basePath,
                                                itsConnectionInfo.apiVersion);
    if (location->second.empty())
      ioHeaders.erase(location);
  }
  sendReply(inRequest, ioHeaders, status, body, true);
}

void myHTTPHandler::sendReply(const Message& inRequest, Headers& ioHeaders, uint16_t inStatus,
                              std::string& ioBody, bool inIsRequest) {
  // Only GET and POST replies with a body get an ETag; PUT and DELETE replies never do, as the
  // tests check.
  if (!ioBody.empty() && (inRequest.type == method_get || inRequest.type == method_post)) {
    const std::string tag = xmlRouting::etag(ioBody);
    // When no tag can be made, the failure is logged and the reply goes out without an ETag.
    if (tag.empty()) {
      qfInfoLog::get().logFormat(5, "Failed to create ETag for content: %s", ioBody);
    } else {
      ioHeaders["ETag"] = tag;
      // A match turns the reply into a 304 with an empty body; the tests send the tag in lower
      // case and still get 304.
      if (hasHeaderValue(inRequest.headers, "if-none-match", tag)) {
        ioBody.clear();
        inStatus = 304;
      }
    }
  }
  // Set after the possible clear, so a 304 goes out with a length of 0.
  ioHeaders["Content-Length"] = std::to_string(ioBody.size());
  // A configured challenge replaces any one that signIn put in the headers, on every 401.
  if (inStatus == 401 && !itsSettings.authorizationHeader.empty())
    ioHeaders["WWW-Authenticate"] = itsSettings.authorizationHeader;
  if (inIsRequest) {
    // What the pre-flight promised: any origin may read the reply. Never with
    // "Access-Control-Allow-Credentials", so a browser does not send its stored credentials.
    ioHeaders["Access-Control-Allow-Origin"] = "*";
    ioHeaders["Cache-Control"] = "no-cache, no-store, must-revalidate";
    ioHeaders["Pragma"] = "no-cache";
    ioHeaders["Expires"] = "0";
  }
  sendFull(inStatus, ioHeaders, ioBody);
}
