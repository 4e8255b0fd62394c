// xmlServer: the web gateway's process object. It keeps the listening server's data
// directory, preferences, log handling and worker threads, adds the gateway's options
// (-all, -http, -web), reads the gateway's preferences (documentation folder, base path,
// sign-in methods, principal name, size limits, trusted forwarders) and serves plain HTTP
// with one myHTTPHandler thread per connection, up to the connection limit; one address
// other than a trusted forwarder holds at most "MaxConnectionsPerAddress" of them. It builds the
// gateway core (sessions, styles, descriptions) once its preferences are read and hands it
// to every handler.
//
// Listening: an address given with -a or the "ListenAddress" preference (-a wins) is the only
// one served. Without one, both stacks on every address; -4 or -6 alone listen on that stack's
// loopback address only, and together with -all on every address of that stack.
#pragma once

#include <cstdint>
#include <memory>

#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/process/qfServer.h"
#include "qfws/front/xmlAddressLimit.h"
#include "qfws/front/xmlGatewaySettings.h"
#include "qfws/front/xmlHealth.h"
#include "qfws/session/xmlSessionSettings.h"
#include "qfws/styles/xmlGatewayCore.h"

class xmlServer : public qfServer {
public:
  static constexpr uint16_t kDefaultPort = 8111;
  static constexpr uint32_t kDefaultConnectionLimit = 200;
  static constexpr const char kBasicChallenge[] = "Basic realm=\"Zelmora\"";
  // The local socket name a port of 0 would ask for (TCP endpoints cannot listen by name).
  static constexpr const char kLocalSocketName[] = "/tmp/.qfxmlint";

  xmlServer();
  ~xmlServer() override;

  // -all, -http, -web, then the server's options.
  bool parseOptions(qfOptionList& ioOptions) override;
  // The server's preparation, then the gateway's preferences.
  void prepare() override;
  // The HTTP accept loop; returns when a stop was requested.
  void serve() override;
  // Closes the sessions, then stops the handlers and the listener.
  void shutDown() override;

  const xmlGatewaySettings& settings() const { return itsSettings; }
  bool allAddresses() const { return itsAllAddresses; }
  // The address the HTTP listener binds to: the -a or ListenAddress one, else loopback for
  // -4/-6 without -all, else any.
  qfIPv6 httpListenAddress() const;
  // The stacks it listens on: -4/-6, or IPv4 alone for an IPv4 listen address.
  int32_t httpListenFamily() const;

private:
  // Reads the sign-in methods and fills the challenge and Negotiate lists.
  void readAuthorizationMethods();

  bool itsAllAddresses = false;
  qfIPv6 itsHTTPAddress; // -a, else "ListenAddress"; zero when neither names one
  xmlGatewaySettings itsSettings;
  xmlSessionSettings itsSessionSettings;
  std::unique_ptr<xmlGatewayCore> itsCore;          // built by prepare
  std::unique_ptr<xmlAddressLimit> itsAddressLimit; // built by prepare
  std::unique_ptr<xmlReadiness> itsReadiness;       // built by prepare, probes itsCore

  std::unique_ptr<qfTCPEndpoint> itsHTTPListener;
};
