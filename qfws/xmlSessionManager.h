// xmlSessionManager: what the gateway's request routing hands requests to.
//
// This is the interface routing relies on, and nothing more yet: the client record of a
// connection (ConnectionInfo), one request operation for the SOAP, JSON-RPC and REST styles,
// the sign-in callback and the description operations. Sessions with the central server are
// not built yet, so the request operation answers every request with the error shape of its
// style (a SOAP fault, a JSON-RPC error object or a REST error body) saying that commands
// cannot be executed yet, and the description operations answer 501.
//
// Routing fills a ConnectionInfo per connection (credentials, client address, API version,
// client kind), calls doRequest with a Request and gets back the status, headers and body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lattix/http/qfHTTP.h"

// How a client authenticated at the HTTP level.
namespace xmlSession {
enum class authentication : int32_t {
  none = 0,
  basic = 1,
  negotiate = 2,
};
} // namespace xmlSession

class xmlSessionManager {
public:
  // What the gateway knows about the client of one HTTP connection (or one exported call).
  // It persists across the requests of a connection.
  struct ConnectionInfo {
    std::string server;    // central server the client asked for; empty: the default
    std::string loginName; // credentials from the request (Basic or Negotiate)
    std::string password;
    std::string sessionId; // the session the current request runs in; empty: none
    // The client's address: the X-Forwarded-For address when the connection comes from a
    // trusted forwarder, else the connection's peer. This is what the central server is
    // told about the client.
    std::string clientAddress;
    // The address the request named in X-Forwarded-For, whoever sent it, else the peer; for
    // log lines only, never for deciding who the client is.
    std::string loggedClientAddress;
    int32_t clientKind = 0; // 3 web application, 4 REST, 5 JSON-RPC, 6 SOAP; 0 unknown
    xmlSession::authentication authType = xmlSession::authentication::none;
    bool windowsAccount = false;
    bool keepSessionOnReset = true; // false while sessionId is a session opened implicitly
    uint16_t apiVersion = 0;        // 1 for HTTP, 2 under "/api/v2/", 0 for local calls

    // Forgets the current session (closing it when the gateway opened it implicitly for
    // this client).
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

  static xmlSessionManager& instance();

  // The request operation for SOAP, JSON-RPC and REST. ioStatus arrives as 200; the reply
  // text goes to outBody; headers may be added (and the content type changed). ioInfo may be
  // updated (session id, client kind). Never throws a standard exception.
  bool doRequest(const Request& inRequest, ConnectionInfo& ioInfo, std::string& outBody,
                 uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  // The external sign-in callback ("/auth_cb...").
  void signInCallback(const Request& inRequest, ConnectionInfo& ioInfo, std::string& outBody,
                      uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  // The WSDL, the WSDL page and the swagger document, for a GET.
  void describe(Description inWhich, const std::string& inOriginalUrl,
                const qfHTTP::Headers& inArguments, std::string& outBody, uint16_t& ioStatus);
  // Fills server and sessionId from a session opened with the same credentials.
  void matchAuthenticationWithActiveSession(ConnectionInfo& ioInfo);
  // Closes every session (gateway shut-down).
  void removeAllSessions();

private:
  xmlSessionManager() = default;
};
