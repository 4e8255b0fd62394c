/*
 * Runs the web-services host: command options and preferences fill itsSettings, and each accepted
 * connection is handed to a myHTTPHandler that shares itsSettings and *itsCore. The constructor
 * seeds the trusted forwarders with the default list, parseOptions takes this server's own command
 * options, prepare reads the preferences and builds the gateway core, the readiness prober and the
 * per-address limit, and serve listens and dispatches. prepare must run before serve, because
 * serve dereferences itsCore and itsAddressLimit, which only prepare creates. shutDown removes
 * every session before the base shutdown and drops the listener after it.
 */
#include "qfws/front/xmlServer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/platform/qfAccount.h"
#include "qfws/front/myHTTPHandler.h"
#include "qfws/front/xmlHealth.h"
#include "qfws/signin/qfSSPI.h"
#include "qfws/signin/xmlAuthorization.h"

namespace {

// "$a" is filled with the offending text by qfMessage or qfException under the key 'a'.
constexpr const char kTextUnknownMethod[] =
    "Unknown Authorization method \"$a\" defined in preference file.";
constexpr const char kTextBadListenAddress[] =
    "The preference ListenAddress \"$a\" is not an IP address.";
// Pause after a failed accept, so that a persistent failure (no descriptors left) neither
// spins nor floods the log.
constexpr uint32_t kAcceptBackoff = 50;
// By default one address may hold a quarter of the connection limit.
constexpr uint32_t kAddressShare = 4;

// Joins with a bare comma and no blank, so {"Basic", "Negotiate"} gives "Basic,Negotiate"; an
// empty vector gives the empty string.
std::string join(const std::vector<std::string>& inItems) {
  std::string text;
  for (const std::string& item : inItems) {
    if (!text.empty())
      text += ',';
    text += item;
  }
  return text;
}

// The keytab Negotiate accepts with: the "KeytabFile" preference, else KRB5_KTNAME, else
// the Kerberos library's default.
void configureKeytab(const std::string& inPreference) {
  // The keytab is passed to qfSSPI::setKeytab only when it comes from the preference. A value from
  // KRB5_KTNAME is only logged, and a keytab that setKeytab refuses is still the one named in the
  // level-5 line.
  qfInfoLog& log = qfInfoLog::get();
  std::string keytab = inPreference;
  if (!keytab.empty()) {
    if (!qfSSPI::setKeytab(keytab))
      log.logFormat(0, "Unable to use the keytab \"%s\" for Negotiate.", keytab);
  } else if (const char* variable = std::getenv("KRB5_KTNAME")) {
    keytab = variable;
  }
  log.logFormat(5, "Keytab: \"%s\"", keytab.empty() ? "(default)" : keytab);
}

} // namespace

xmlServer::xmlServer()
    : qfServer("Quillfen Web Services", "Quillfen Web Services", "Web Services",
               "Provides web service capability for the Quillfen Suite.  If this service is "
               "stopped, users will no longer be able to use the Quillfen Suite web services, "
               "such as SOAP/XML, JSON-RPC or REST API.",
               kDefaultPort, kDefaultConnectionLimit) {
  // Gives the server the loopback-only list before prepare reads the "TrustedForwarders"
  // preference.
  itsSettings.trustedForwarders.parse(xmlRouting::TrustedForwarders::kDefault);
}

xmlServer::~xmlServer() {
  // Runs in the destructor body, so the worker threads stop while itsSettings and itsCore, which
  // handlers are given, still exist.
  stopWorkerThreads();
}

// Entries with no option letter are skipped. "-all" and "-http" must match whole; "-http" is only
// marked consumed, so the base class never sees it. "-web" matches as a prefix without regard to
// case. A missing "-web" value fails the whole parse before the base class handles the remaining
// options.
bool xmlServer::parseOptions(qfOptionList& ioOptions) {
  for (size_t i = 0; i < ioOptions.size(); ++i) {
    if (ioOptions.optionLetter(i) == 0)
      continue;
    if (ioOptions.isWhole(i, "-all")) {
      ioOptions[i].consumed = true;
      itsAllAddresses = true;
    } else if (ioOptions.isWhole(i, "-http")) {
      ioOptions[i].consumed = true;
    } else if (qfStartsWithNoCase(ioOptions[i].text, "-web")) {
      const std::optional<std::string> value = ioOptions.takeValue(i, 4);
      if (!value) {
        logOptionError(kRequiresArgument, "web");
        return false;
      }
      itsSettings.webDirectory = *value;
    }
  }
  return qfServer::parseOptions(ioOptions);
}

// "Basic, NTLM, Kerberos" gives negotiatePackages "NTLM,Kerberos" and authorizationHeader
// "Negotiate": any Negotiate package replaces the whole challenge list, so the Basic challenge is
// dropped while basicEnabled stays true. Package names keep their written case. An unknown entry
// is logged at level 0 and left out.
void xmlServer::readAuthorizationMethods() {
  qfInfoLog& log = qfInfoLog::get();
  const std::string methods = preferences().getText("AuthorizationMethods", "Basic");
  std::vector<std::string> challenges;
  std::vector<std::string> negotiate;
  for (const std::string_view piece : qfSplit(methods, ',')) {
    const std::string_view item = qfTrim(piece);
    if (qfEqualsNoCase(item, "Basic")) {
      challenges.emplace_back(kBasicChallenge);
      itsSettings.basicEnabled = true;
    } else if (qfEqualsNoCase(item, "Kerberos") || qfEqualsNoCase(item, "NTLM")) {
      negotiate.emplace_back(item);
    } else {
      log.log(0, qfMessage(kTextUnknownMethod, 'a', std::string(item)));
    }
  }
  itsSettings.negotiateEnabled = !negotiate.empty();
  if (itsSettings.negotiateEnabled) {
    challenges.assign(1, "Negotiate");
    itsSettings.negotiatePackages = join(negotiate);
  }
  itsSettings.authorizationHeader = join(challenges);
}

// The base prepare runs first. documentationPath is empty when dataPath()/doc is not a directory
// or cannot be checked; the error_code overload keeps that check from throwing.
void xmlServer::prepare() {
  qfServer::prepare();
  qfInfoLog& log = qfInfoLog::get();
  qfPreferences& configuration = preferences();

  std::error_code error;
  const std::filesystem::path doc = std::filesystem::path(dataPath()) / "doc";
  itsSettings.documentationPath =
      std::filesystem::is_directory(doc, error) ? doc.string() : std::string();
  log.logFormat(5, "Documentation path: \"%s\"", itsSettings.documentationPath);

  itsSettings.basePath = configuration.getText("BasePath", "");
  // Only one trailing '/' is removed: "/zelmora/" becomes "/zelmora", and "/" becomes "".
  if (!itsSettings.basePath.empty() && itsSettings.basePath.back() == '/')
    itsSettings.basePath.pop_back();

  qfAccountInfo account;
  if (qfCurrentAccount(account))
    log.logFormat(5, "Current user: \"%s@%s\" <%s>", account.name, account.domain, account.sid);
  std::string host;
  if (qfHostName(host))
    log.logFormat(5, "Current hostname: \"%s\"", host);
  // Host "gw" and account "svc" give the default principal "gw/svc".
  const std::string defaultPrincipal = host + "/" + account.name;

  readAuthorizationMethods();
  // readAuthorizationMethods must run first, because the session settings read negotiateEnabled,
  // and the core is then built from those session settings.
  itsSessionSettings = xmlSessionSettings::read(configuration, itsSettings.negotiateEnabled);
  itsCore = std::make_unique<xmlGatewayCore>(itsSessionSettings);
  log.logFormat(5, "Authorization: \"%s\"", itsSettings.authorizationHeader);
  if (itsSettings.negotiateEnabled)
    log.logFormat(5, "Authorization Negotiate: \"%s\"", itsSettings.negotiatePackages);

  itsSettings.principalName = configuration.getText("PrincipalName", defaultPrincipal);
  log.logFormat(5, "Principal name: \"%s\"", itsSettings.principalName);
  // Only an explicit "PrincipalName" becomes the acceptor principal. The default built from host
  // and account is only logged and stored as principalName.
  if (configuration.contains("PrincipalName"))
    itsSettings.acceptorPrincipal = itsSettings.principalName;
  configureKeytab(configuration.getText("KeytabFile", ""));

  // Both sizes are in K. The header size defaults to 16 and the content size to 30720; the bounds
  // passed to getInteger are 1 to 100 and 1 to 512000.
  itsSettings.maxHeaderSize = configuration.getInteger("MaxHeaderSize", 16, 1, 100);
  log.logFormat(5, "Maximum allowed header size: %iK", itsSettings.maxHeaderSize);
  itsSettings.maxContentSize = configuration.getInteger("MaxContentSize", 30720, 1, 512000);
  log.logFormat(5, "Maximum allowed content size: %iK", itsSettings.maxContentSize);

  // Who may say, in X-Forwarded-For, which client a request comes from.
  std::vector<std::string> rejected;
  const std::string forwarders =
      configuration.getText("TrustedForwarders", xmlRouting::TrustedForwarders::kDefault);
  // A rejected entry is logged at level 2 and left out. If every entry is rejected, no peer is
  // trusted, so every connection counts against the per-address limit.
  itsSettings.trustedForwarders.parse(forwarders, &rejected);
  for (const std::string& item : rejected)
    log.logFormat(2, "Ignoring \"%s\" in TrustedForwarders: not an address or prefix.", item);
  log.logFormat(5, "Trusted forwarders: \"%s\"", forwarders);

  // Pages of these sites may send requests with HTTP credentials (besides the gateway's own).
  const std::string origins = configuration.getText("AllowedOrigins", "");
  itsSettings.allowedOrigins.clear();
  // Entries are split at commas, blanks and tabs. Any entry for which originText returns empty is
  // dropped without a log line.
  for (const std::string_view item : qfSplitAtAny(origins, ", \t")) {
    const std::string origin = xmlAuthorization::originText(item);
    if (!origin.empty())
      itsSettings.allowedOrigins.push_back(origin);
  }
  log.logFormat(5, "Allowed origins: \"%s\"", join(itsSettings.allowedOrigins));
  // How long a readiness probe's result stands before GET /ready probes again.
  const uint32_t interval = configuration.getInteger("ReadinessInterval", 10, 1, 3600);
  // The probe captures the raw core pointer, so itsCore must outlive itsReadiness. A probe result
  // is reused for `interval` seconds (10 by default, bounds 1 to 3600).
  itsReadiness =
      std::make_unique<xmlReadiness>(std::chrono::seconds(interval), [core = itsCore.get()] {
        return xmlReadiness::probeCentral(*core);
      });
  itsSettings.readiness = itsReadiness.get();
  log.logFormat(5, "Readiness interval: %us", interval);

  itsSettings.readTimeout = static_cast<int32_t>(
      configuration.getInteger("HTTPTimeout", qfHTTP::kDefaultTimeout, 100, 3600000));

  // The address to listen on: -a wins over the "ListenAddress" preference. A value that is not
  // an address stops the start rather than opening every address the operator meant to close.
  itsHTTPAddress = listenAddress();
  const std::string value = configuration.getText("ListenAddress", "");
  const std::string preferred(qfTrim(value));
  if (itsHTTPAddress.isZero() && !preferred.empty() && !itsHTTPAddress.parse(preferred))
    throw qfException(qfErr_protocol, kTextBadListenAddress, 'a', preferred);
  if (!itsHTTPAddress.isZero())
    log.logFormat(5, "Listen address: \"%s\"", itsHTTPAddress.toText());

  // One address (trusted forwarders aside) may hold only a share of the connections.
  const uint32_t limit = maxConnections();
  // With a limit of 10 the default is 10/4 = 2; with a limit of 3 it is 0, raised to 1. The bounds
  // passed are 1 to the connection limit.
  const auto perAddress = static_cast<uint32_t>(configuration.getInteger(
      "MaxConnectionsPerAddress", std::max<uint32_t>(limit / kAddressShare, 1), 1, limit));
  itsAddressLimit = std::make_unique<xmlAddressLimit>(perAddress);
  log.logFormat(5, "Maximum connections per address: %u", perAddress);
}

// An explicit address wins. Without -all, the IPv4 or IPv6 family gives that family's loopback.
// Otherwise, including an unspecified family, the zero address is returned.
qfIPv6 xmlServer::httpListenAddress() const {
  if (!itsHTTPAddress.isZero())
    return itsHTTPAddress;
  if (!itsAllAddresses) {
    if (addressFamily() == qfIPEndpoint::kFamilyIPv4)
      return qfIPv6(127, 0, 0, 1);
    if (addressFamily() == qfIPEndpoint::kFamilyIPv6)
      return qfIPv6("::1");
  }
  return qfIPv6();
}

int32_t xmlServer::httpListenFamily() const {
  // An IPv4 address, 0.0.0.0 among them, is served by the IPv4 stack alone.
  if (addressFamily() == 0 && !itsHTTPAddress.isZero() && itsHTTPAddress.isIPv4())
    return qfIPEndpoint::kFamilyIPv4;
  return addressFamily();
}

void xmlServer::serve() {
  qfInfoLog& log = qfInfoLog::get();
  itsHTTPListener = std::make_unique<qfTCPEndpoint>(&mainThreadEvent(), qfNetEndpoint::kNoTimeout);
  uint16_t result = 0;
  // Port 0 means the listener uses the local socket kLocalSocketName instead of a TCP port. A
  // nonzero result from startListen throws.
  if (port() != 0) {
    log.logFormat(5, "Starting listening on port [%u].", port());
    itsHTTPListener->setAddressFamily(httpListenFamily());
    result = itsHTTPListener->startListen(port(), httpListenAddress());
  } else {
    log.logFormat(5, "Starting listening on port [%s].", kLocalSocketName);
    result = itsHTTPListener->startListen(kLocalSocketName);
  }
  if (result != 0)
    throw qfException(qfErr_protocol, kTextCreateEndpoint);
  log.logFormat(3, "Listening started on port [%u].", port());
  setListening(true);

  const uint32_t limit = maxConnections();
  bool failureLogged = false; // one line per run of failed accepts, not one per turn
  while (!isStopRequested()) {
    std::unique_ptr<qfNetEndpoint> connection = itsHTTPListener->accept();
    // A null accept is a stop or a failure. Only the first failure in a run is logged, and
    // waitOrStop pauses for kAcceptBackoff on the main-thread event, so a stop request can cut the
    // pause short.
    if (!connection) {
      if (isStopRequested())
        break;
      if (!failureLogged)
        log.logFormat(1, "%s",
                      "Unexpected error while accepting endpoint. Unable to establish a "
                      "connection.");
      failureLogged = true;
      waitOrStop(kAcceptBackoff, &mainThreadEvent());
      continue;
    }
    failureLogged = false;
    // Finished handlers are pruned before counting, so they do not count toward the limit.
    pruneHandlers();
    const std::string peer = connection->peerAddress().toText();
    const uint32_t count = handlerCount();
    log.logFormat(5, "Connection request from [%s]. Currently %u connection(s) open.", peer, count);
    bool started = false;
    std::unique_ptr<xmlAddressLimit::Slot> slot;
    bool addressFull = false;
    // No per-address slot is taken when the server is already at its limit, which is rejected
    // below as over the limit, or when the peer is a trusted forwarder, since a forwarder's
    // connections carry many clients. addressFull is set only when the address limit refuses a
    // slot.
    if (count < limit && !itsSettings.trustedForwarders.contains(connection->peerAddress())) {
      slot = itsAddressLimit->take(connection->peerAddress());
      addressFull = !slot;
    }
    if (addressFull) {
      log.logFormat(0,
                    "Connection request from [%s] rejected: the address already holds %u "
                    "connection(s).",
                    peer, itsAddressLimit->perAddress());
    } else if (count < limit) {
      try {
        auto handler =
            std::make_unique<myHTTPHandler>(std::move(connection), itsSettings, *itsCore);
        // The slot moves into the handler, so the address stays counted for as long as the handler
        // holds it.
        handler->holdAddressSlot(std::move(slot));
        log.logFormat(5, "Starting net handler for [%s].", peer);
        handler->start();
        addHandler(std::move(handler));
        started = true;
      } catch (const std::exception& e) {
        // No thread or descriptor for this one: it is turned away like one over the limit.
        log.logFormat(2, "Unable to start a handler for [%s]: %s", peer,
                      fromException(e).getText());
      }
    }
    if (!started) {
      if (!addressFull)
        log.logFormat(0, "Connection request from [%s] rejected.", peer);
      // The connection may already have moved into a handler whose construction or start threw, so
      // it is closed only when still held here.
      if (connection)
        connection->close();
    }
  }
}

// itsCore is null when prepare never ran. Sessions are removed before the base shutdown, and the
// listener is released only after it.
void xmlServer::shutDown() {
  if (itsCore)
    itsCore->sessions().removeAllSessions();
  qfServer::shutDown();
  itsHTTPListener.reset();
}
