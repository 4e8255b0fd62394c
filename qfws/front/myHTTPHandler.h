// myHTTPHandler: the web gateway's connection handler. It applies the gateway's size limits
// to its connection, keeps the connection's client record (xmlConnectionInfo) across
// requests, and takes every request through the stages of handleRequest: the path is
// normalised (the web-server extension's form, the base path and API version are removed),
// the path picks the request kind and content negotiation the reply format; OPTIONS answers
// CORS pre-flights; the Authorization header signs the client in; static web files,
// documentation files and descriptions are served; a request with credentials from another
// site's page is refused; the body is traced; the request is bound
// to a session and its client recognised; then the request style runs it. Replies of
// requests carry an ETag (MD5 of the body, with 304 for a matching If-None-Match),
// cache-prevention headers and, on 401, the challenges. Every reply carries the request's id
// (X-Request-Id), which also tags every line logged while the request runs; GET /health and
// GET /ready are answered before sign-in.
//
// Ownership: the settings and the gateway core are the server's and outlive every handler;
// the handler owns its connection (see qfHTTPHandler).
#pragma once

#include <memory>
#include <string>

#include "lattix/http/qfHTTPHandler.h"
#include "qfws/front/xmlAddressLimit.h"
#include "qfws/front/xmlGatewaySettings.h"
#include "qfws/front/xmlRouting.h"
#include "qfws/signin/qfSSPI.h"
#include "qfws/signin/xmlConnectionInfo.h"
#include "qfws/styles/xmlGatewayCore.h"
#include "qfws/styles/xmlRoutedRequest.h"

class myHTTPHandler : public qfHTTPHandler {
public:
  myHTTPHandler(std::unique_ptr<qfNetEndpoint> inEndpoint, const xmlGatewaySettings& inSettings,
                xmlGatewayCore& ioCore);
  ~myHTTPHandler() override;

  // Forgets the connection's session and gives back its address slot before the connection
  // closes.
  void afterRun() override;
  // Keeps the connection's place in its address's count until the thread ends.
  void holdAddressSlot(std::unique_ptr<xmlAddressLimit::Slot> inSlot) {
    itsAddressSlot = std::move(inSlot);
  }
  // Takes one request through the stages (see above).
  void handleRequest(Message& ioRequest, Headers& ioHeaders, std::string_view inBody) override;

  const xmlConnectionInfo& connectionInfo() const { return itsConnectionInfo; }

private:
  // Where a request goes, as its path and headers say.
  struct Route {
    xmlRouting::NormalisedPath target;
    xmlRoutedRequest::Kind kind = xmlRoutedRequest::kind_other;
    xmlRoutedRequest::Format format = xmlRoutedRequest::format_none;
  };

  // ---- The stages, in the order handleRequest runs them ----
  // Normalises the path, classifies the request, negotiates the format and presets the
  // reply's content type.
  Route route(const Message& inRequest, Headers& ioHeaders) const;
  // Answers a CORS pre-flight (OPTIONS). True when answered.
  bool answerPreflight(const Message& inRequest, Headers& ioHeaders);
  // Answers the liveness and readiness probes (GET /health, GET /ready) without a session.
  // True when answered.
  bool answerProbe(const Message& inRequest, Headers& ioHeaders, const Route& inRoute);
  // The credentials the request's Authorization header proves (authType none when it proves
  // none). True when sign-in answered the request itself.
  bool signIn(const Message& inRequest, Headers& ioHeaders, xmlConnectionInfo& outCredentials);
  // Serves a path that is no gateway path from the web directory. True when answered.
  bool serveStaticFile(Message& ioRequest, Headers& ioHeaders, const Route& inRoute);
  // Serves the documentation files and the descriptions (WSDL, WSDL page, swagger). True when
  // answered.
  bool serveDescription(Message& ioRequest, Headers& ioHeaders, const Route& inRoute);
  // Answers a GET without a body on the SOAP and JSON-RPC paths (a browser opening the URL)
  // with a short plain-text note on how to call them. True when answered.
  bool answerEndpointHelp(const Message& inRequest, Headers& ioHeaders, const Route& inRoute,
                          std::string_view inBody);
  // Answers 403 to a request that carries HTTP credentials from a page of a site that is
  // neither the gateway's own nor allowed (xmlAuthorization::originAllowed), before anything
  // of it runs. True when answered.
  bool refuseCrossSite(const Message& inRequest, Headers& ioHeaders, const Route& inRoute,
                       const xmlConnectionInfo& inCredentials);
  // Logs the request body at the trace level, unless it holds a password.
  void traceBody(std::string_view inBody) const;
  // The request as the styles take it.
  xmlRoutedRequest makeRequest(const Message& inRequest, const Route& inRoute,
                               std::string_view inBody) const;
  // Binds the connection to the session of the credentials: new credentials forget the old
  // session and look for a live one of the same client.
  void bindSession(xmlConnectionInfo& ioCredentials, const xmlRoutedRequest& inCall);
  // Records the API version, the client's address and whether the client is the web
  // application.
  void identifyClient(const Message& inRequest, const Route& inRoute);
  // Runs the request in its style (or the sign-in callback) and sends the reply.
  void dispatch(const Message& inRequest, Headers& ioHeaders, const xmlRoutedRequest& inCall);

  // Writes a reply built by a description or request operation (ETag, lengths, challenge,
  // cache headers).
  void sendReply(const Message& inRequest, Headers& ioHeaders, uint16_t inStatus,
                 std::string& ioBody, bool inIsRequest);

  const xmlGatewaySettings& itsSettings;
  xmlGatewayCore& itsCore;
  std::string itsWebDirectory;
  xmlConnectionInfo itsConnectionInfo;
  std::shared_ptr<qfSSPI> itsSSPI; // the Negotiate handshake under way, if any
  std::unique_ptr<xmlAddressLimit::Slot> itsAddressSlot; // null for exempt addresses
};
