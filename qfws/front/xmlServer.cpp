#include "qfws/front/xmlServer.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/platform/qfAccount.h"
#include "qfws/front/myHTTPHandler.h"
#include "qfws/signin/qfSSPI.h"

namespace {

constexpr const char kTextUnknownMethod[] =
    "Unknown Authorization method \"$a\" defined in preference file.";
// Pause after a failed accept, so that a persistent failure (no descriptors left) neither
// spins nor floods the log.
constexpr uint32_t kAcceptBackoff = 50;

std::string join(const std::vector<std::string>& inItems) {
  std::string theText;
  for (const std::string& theItem : inItems) {
    if (!theText.empty())
      theText += ',';
    theText += theItem;
  }
  return theText;
}

// The keytab Negotiate accepts with: the "KeytabFile" preference, else KRB5_KTNAME, else
// the Kerberos library's default.
void configureKeytab(const std::string& inPreference) {
  qfInfoLog& theLog = qfInfoLog::get();
  std::string theKeytab = inPreference;
  if (!theKeytab.empty()) {
    if (!qfSSPI::setKeytab(theKeytab))
      theLog.logFormat(0, "Unable to use the keytab \"%s\" for Negotiate.", theKeytab);
  } else if (const char* theVariable = std::getenv("KRB5_KTNAME")) {
    theKeytab = theVariable;
  }
  theLog.logFormat(5, "Keytab: \"%s\"", theKeytab.empty() ? "(default)" : theKeytab);
}

} // namespace

xmlServer::xmlServer()
    : qfServer("Quillfen Web Services", "Quillfen Web Services", "Web Services",
               "Provides web service capability for the Quillfen Suite.  If this service is "
               "stopped, users will no longer be able to use the Quillfen Suite web services, "
               "such as SOAP/XML, JSON-RPC or REST API.",
               kDefaultPort, kDefaultConnectionLimit) {
  itsSettings.trustedForwarders.parse(xmlRouting::TrustedForwarders::kDefault);
}

xmlServer::~xmlServer() {
  stopWorkerThreads();
}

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
      const std::optional<std::string> theValue = ioOptions.takeValue(i, 4);
      if (!theValue) {
        logOptionError(kRequiresArgument, "web");
        return false;
      }
      itsSettings.webDirectory = *theValue;
    }
  }
  return qfServer::parseOptions(ioOptions);
}

void xmlServer::readAuthorizationMethods() {
  qfInfoLog& theLog = qfInfoLog::get();
  const std::string theMethods = preferences().getText("AuthorizationMethods", "Basic");
  std::vector<std::string> theChallenges;
  std::vector<std::string> theNegotiate;
  for (const std::string_view thePiece : qfSplit(theMethods, ',')) {
    const std::string_view theItem = qfTrim(thePiece);
    if (qfEqualsNoCase(theItem, "Basic")) {
      theChallenges.emplace_back(kBasicChallenge);
      itsSettings.basicEnabled = true;
    } else if (qfEqualsNoCase(theItem, "Kerberos") || qfEqualsNoCase(theItem, "NTLM")) {
      theNegotiate.emplace_back(theItem);
    } else {
      theLog.log(0, qfMessage(kTextUnknownMethod, 'a', std::string(theItem)));
    }
  }
  itsSettings.negotiateEnabled = !theNegotiate.empty();
  if (itsSettings.negotiateEnabled) {
    theChallenges.assign(1, "Negotiate");
    itsSettings.negotiatePackages = join(theNegotiate);
  }
  itsSettings.authorizationHeader = join(theChallenges);
}

void xmlServer::prepare() {
  qfServer::prepare();
  qfInfoLog& theLog = qfInfoLog::get();
  qfPreferences& thePreferences = preferences();

  std::error_code theError;
  const std::filesystem::path theDoc = std::filesystem::path(dataPath()) / "doc";
  itsSettings.documentationPath =
      std::filesystem::is_directory(theDoc, theError) ? theDoc.string() : std::string();
  theLog.logFormat(5, "Documentation path: \"%s\"", itsSettings.documentationPath);

  itsSettings.basePath = thePreferences.getText("BasePath", "");
  if (!itsSettings.basePath.empty() && itsSettings.basePath.back() == '/')
    itsSettings.basePath.pop_back();

  qfAccountInfo theAccount;
  if (qfCurrentAccount(theAccount))
    theLog.logFormat(5, "Current user: \"%s@%s\" <%s>", theAccount.name, theAccount.domain,
                     theAccount.sid);
  std::string theHost;
  if (qfHostName(theHost))
    theLog.logFormat(5, "Current hostname: \"%s\"", theHost);
  const std::string theDefaultPrincipal = theHost + "/" + theAccount.name;

  readAuthorizationMethods();
  itsSessionSettings = xmlSessionSettings::read(thePreferences, itsSettings.negotiateEnabled);
  itsCore = std::make_unique<xmlGatewayCore>(itsSessionSettings);
  theLog.logFormat(5, "Authorization: \"%s\"", itsSettings.authorizationHeader);
  if (itsSettings.negotiateEnabled)
    theLog.logFormat(5, "Authorization Negotiate: \"%s\"", itsSettings.negotiatePackages);

  itsSettings.principalName = thePreferences.getText("PrincipalName", theDefaultPrincipal);
  theLog.logFormat(5, "Principal name: \"%s\"", itsSettings.principalName);
  if (thePreferences.contains("PrincipalName"))
    itsSettings.acceptorPrincipal = itsSettings.principalName;
  configureKeytab(thePreferences.getText("KeytabFile", ""));

  itsSettings.maxHeaderSize = thePreferences.getInteger("MaxHeaderSize", 16, 1, 100);
  theLog.logFormat(5, "Maximum allowed header size: %iK", itsSettings.maxHeaderSize);
  itsSettings.maxContentSize = thePreferences.getInteger("MaxContentSize", 30720, 1, 512000);
  theLog.logFormat(5, "Maximum allowed content size: %iK", itsSettings.maxContentSize);

  // Who may say, in X-Forwarded-For, which client a request comes from.
  std::vector<std::string> theRejected;
  const std::string theForwarders =
      thePreferences.getText("TrustedForwarders", xmlRouting::TrustedForwarders::kDefault);
  itsSettings.trustedForwarders.parse(theForwarders, &theRejected);
  for (const std::string& theItem : theRejected)
    theLog.logFormat(2, "Ignoring \"%s\" in TrustedForwarders: not an address or prefix.", theItem);
  theLog.logFormat(5, "Trusted forwarders: \"%s\"", theForwarders);

  itsSettings.readTimeout = static_cast<int32_t>(
      thePreferences.getInteger("HTTPTimeout", qfHTTP::kDefaultTimeout, 100, 3600000));
}

qfIPv6 xmlServer::httpListenAddress() const {
  if (!itsAllAddresses) {
    if (addressFamily() == qfIPEndpoint::kFamilyIPv4)
      return qfIPv6(127, 0, 0, 1);
    if (addressFamily() == qfIPEndpoint::kFamilyIPv6)
      return qfIPv6("::1");
  }
  return qfIPv6();
}

void xmlServer::serve() {
  qfInfoLog& theLog = qfInfoLog::get();
  itsHTTPListener = std::make_unique<qfTCPEndpoint>(&mainThreadEvent(), qfNetEndpoint::kNoTimeout);
  uint16_t theResult = 0;
  if (port() != 0) {
    theLog.logFormat(5, "Starting listening on port [%u].", port());
    itsHTTPListener->setAddressFamily(addressFamily());
    theResult = itsHTTPListener->startListen(port(), httpListenAddress());
  } else {
    theLog.logFormat(5, "Starting listening on port [%s].", kLocalSocketName);
    theResult = itsHTTPListener->startListen(kLocalSocketName);
  }
  if (theResult != 0)
    throw qfException(qfErr_protocol, kTextCreateEndpoint);
  theLog.logFormat(3, "Listening started on port [%u].", port());
  setListening(true);

  const uint32_t theLimit = maxConnections();
  while (!isStopRequested()) {
    std::unique_ptr<qfNetEndpoint> theConnection = itsHTTPListener->accept();
    if (!theConnection) {
      if (isStopRequested())
        break;
      theLog.logFormat(1, "%s",
                       "Unexpected error while accepting endpoint. Unable to establish a "
                       "connection.");
      waitOrStop(kAcceptBackoff, &mainThreadEvent());
      continue;
    }
    pruneHandlers();
    const std::string thePeer = theConnection->peerAddress().toText();
    const uint32_t theCount = handlerCount();
    theLog.logFormat(5, "Connection request from [%s]. Currently %u connection(s) open.", thePeer,
                     theCount);
    bool theStarted = false;
    if (theCount < theLimit) {
      try {
        auto theHandler =
            std::make_unique<myHTTPHandler>(std::move(theConnection), itsSettings, *itsCore);
        theLog.logFormat(5, "Starting net handler for [%s].", thePeer);
        theHandler->start();
        addHandler(std::move(theHandler));
        theStarted = true;
      } catch (const std::exception& e) {
        // No thread or descriptor for this one: it is turned away like one over the limit.
        theLog.logFormat(2, "Unable to start a handler for [%s]: %s", thePeer,
                         fromException(e).getText());
      }
    }
    if (!theStarted) {
      theLog.logFormat(0, "Connection request from [%s] rejected.", thePeer);
      if (theConnection)
        theConnection->close();
    }
  }
}

void xmlServer::shutDown() {
  if (itsCore)
    itsCore->sessions().removeAllSessions();
  qfServer::shutDown();
  itsHTTPListener.reset();
}
