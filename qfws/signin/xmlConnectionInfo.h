// xmlConnectionInfo: what the gateway knows about the client of a request, from its
// credentials to the session it runs in. One per HTTP connection (it lasts across the
// connection's requests) and one per exported call. Sign-in fills the credentials; the
// session store and the request styles fill the rest.
#pragma once

#include <cstdint>
#include <string>

// How a client proved who it is.
enum class xmlAuthentication : int { none = 0, basic = 1, negotiate = 2 };

struct xmlConnectionInfo {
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
  xmlAuthentication authType = xmlAuthentication::none;
  bool windowsAccount = false;
  // False while sessionId names a session the gateway opened implicitly for this client.
  bool keepSessionOnReset = true;
  uint16_t apiVersion = 0; // 1 HTTP, 2 under "/api/v2/", 0 local and exported calls

  xmlConnectionInfo() = default;
  // From HTTP credentials: the given fields, the rest empty.
  xmlConnectionInfo(xmlAuthentication inAuthType, std::string inLoginName, std::string inPassword,
                    bool inWindowsAccount)
      : loginName(std::move(inLoginName)), password(std::move(inPassword)), authType(inAuthType),
        windowsAccount(inWindowsAccount) {}

  // True when the credentials (type, login name, password, server, windowsAccount) equal.
  bool sameCredentials(const xmlConnectionInfo& inOther) const {
    return authType == inOther.authType && loginName == inOther.loginName &&
           password == inOther.password && server == inOther.server &&
           windowsAccount == inOther.windowsAccount;
  }
};
