#include "qfws/session/xmlSignInCallback.h"

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "qfws/session/halRequests.h"
#include "qfws/signin/xmlExternalSignIn.h"

void xmlSignInCallback::run(const std::string& inPath, const qfHTTP::Headers& inArguments,
                            std::string_view inBody, xmlConnectionInfo& ioConnection,
                            std::string& outText, uint16_t& ioStatus, qfHTTP::Headers& ioHeaders) {
  using namespace xmlExternalSignIn;
  outText.clear();
  ioStatus = 307;
  std::string theErrorText = kTextFailed;
  int32_t theErrorValue = kErrFailed;
  const std::string theProvider = providerOf(inPath);
  const std::string theServer =
      ioConnection.server.empty() ? itsSettings.defaultServer : ioConnection.server;
  ioConnection.clientKind = 3;
  try {
    halNReqMFAUserLookup::Arguments theArguments;
    for (const auto& [theName, theValue] : inArguments)
      theArguments[theName] = theValue;
    auto theLookup =
        std::make_shared<halNReqMFAUserLookup>(theProvider, theArguments, std::string(inBody),
                                               ioConnection.clientKind, ioConnection.clientAddress);
    std::string theReference;
    itsConnector.connectAndSend(theServer, itsSettings.centralServerPort, theLookup, theReference,
                                true);
    if (!theLookup->found()) {
      ioHeaders["Location"] = theLookup->redirect();
      return;
    }
    itsSessions.resetSession(ioConnection);
    ioConnection.loginName = theLookup->userName();
    ioConnection.password = theLookup->password();
    ioConnection.authType = xmlAuthentication::basic;
    ioConnection.windowsAccount = false;
    ioConnection.sessionId =
        itsSessions.addSession(theServer, itsSettings.centralServerPort, ioConnection, false);
    if (!ioConnection.sessionId.empty()) {
      ioHeaders["Location"] = "/?session=" + ioConnection.sessionId;
      return;
    }
  } catch (const qfException& theError) {
    qfLog().logFormat(3, "External authentication callback failed: \"%s\"", theError.what());
    theErrorValue = theError.errorValue();
    if (theErrorValue == kErrShownFirst || theErrorValue == kErrShownSecond)
      theErrorText = theError.what();
  } catch (const std::exception& theError) {
    qfLog().logFormat(3, "External authentication callback failed: \"%s\"",
                      fromException(theError).getText());
  }
  ioHeaders["Location"] = errorLocation(theErrorValue, theErrorText);
}
