// myHTTPHandler: the web gateway's connection handler. It applies the gateway's size limits
// to its connection, keeps the connection's client record (ConnectionInfo) across requests,
// and routes every request: the web-server extension's form, the base path and API version
// are normalised away, the path picks the request kind, content negotiation picks the reply
// format, OPTIONS answers CORS pre-flights, descriptions and documentation files are served,
// SOAP / JSON-RPC / REST requests go to the session manager's request operation, and other
// paths to the static web files. Replies of requests carry an ETag (MD5 of the body, with
// 304 for a matching If-None-Match), cache-prevention headers and, on 401, the challenges.
//
// Ownership: the settings are the server's and outlive every handler; the handler owns its
// connection (see qfHTTPHandler).
#pragma once

#include <memory>
#include <string>

#include "lattix/http/qfHTTPHandler.h"
#include "qfws/signin/qfSSPI.h"
#include "qfws/front/xmlGatewaySettings.h"
#include "qfws/session/xmlSessionManager.h"

class myHTTPHandler : public qfHTTPHandler {
public:
  myHTTPHandler(std::unique_ptr<qfNetEndpoint> inEndpoint, const xmlGatewaySettings& inSettings);
  ~myHTTPHandler() override;

  // Forgets the connection's session before the connection closes.
  void afterRun() override;
  // Routes one request (see above).
  void handleRequest(Message& ioRequest, Headers& ioHeaders, std::string_view inBody) override;

  const xmlSessionManager::ConnectionInfo& connectionInfo() const { return itsConnectionInfo; }

private:
  // The credentials the request's Authorization header proves; authType none when it
  // proves none. True when sign-in answered the request itself.
  bool signIn(const Message& inRequest, Headers& ioHeaders,
              xmlSessionManager::ConnectionInfo& outCredentials);
  // Writes a reply built by a description or request operation (ETag, lengths, challenge,
  // cache headers).
  void sendReply(const Message& inRequest, Headers& ioHeaders, uint16_t inStatus,
                 std::string& ioBody, bool inIsRequest);

  const xmlGatewaySettings& itsSettings;
  std::string itsWebDirectory;
  xmlSessionManager::ConnectionInfo itsConnectionInfo;
  std::shared_ptr<qfSSPI> itsSSPI; // the Negotiate handshake under way, if any
};
