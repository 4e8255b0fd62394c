/*
 * Handles the external sign-in callback by sending the request's query arguments and body to the
 * central server as a user lookup, then answering with a 307 redirect. If the user is found, the
 * connection's credentials are replaced and a new session is opened, and its id goes into the
 * Location. Otherwise the Location is the redirect the lookup returned, or an error page built
 * from an error code and text.
 */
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
  // Every path ends in a redirect, so the status is set once up front and only the Location header
  // differs between outcomes.
  ioStatus = 307;
  // The generic failure text and code are kept when a lookup throws something other than the two
  // shown qfException codes, and when no session id comes back.
  std::string errorText = kTextFailed;
  int32_t errorValue = kErrFailed;
  const std::string provider = providerOf(inPath);
  const std::string server = itsSettings.serverFor(ioConnection.server);
  // The lookup request is built from clientKind, so it has to be set before the request is
  // constructed.
  ioConnection.clientKind = 3;
  try {
    halNReqMFAUserLookup::Arguments arguments;
    for (const auto& [name, value] : inArguments)
      arguments[name] = value;
    auto lookup =
        std::make_shared<halNReqMFAUserLookup>(provider, arguments, std::string(inBody),
                                               ioConnection.clientKind, ioConnection.clientAddress);
    std::string reference;
    itsConnector.connectAndSend(server, itsSettings.centralServerPort, lookup, reference, true);
    // A user who is not found yet is sent on to the redirect the lookup returned, with no session
    // created.
    if (!lookup->found()) {
      ioHeaders["Location"] = lookup->redirect();
      return;
    }
    // The old session is reset before the login fields are overwritten with the looked-up user's
    // basic credentials.
    itsSessions.resetSession(ioConnection);
    ioConnection.loginName = lookup->userName();
    ioConnection.password = lookup->password();
    ioConnection.authType = xmlAuthentication::basic;
    ioConnection.windowsAccount = false;
    ioConnection.sessionId =
        itsSessions.addSession(server, itsSettings.centralServerPort, ioConnection, false);
    // An empty session id does not return here, so it falls through to the error Location with the
    // default failure text.
    if (!ioConnection.sessionId.empty()) {
      ioHeaders["Location"] = "/?session=" + ioConnection.sessionId;
      return;
    }
  } catch (const qfException& error) {
    qfLog().logFormat(3, "External authentication callback failed: \"%s\"", error.what());
    errorValue = error.errorValue();
    // Only these two codes pass the exception's own text to the error page; other codes keep the
    // generic text but carry their own value.
    if (errorValue == kErrShownFirst || errorValue == kErrShownSecond)
      errorText = error.what();
  } catch (const std::exception& error) {
    // A plain std::exception is only logged, so errorValue stays kErrFailed.
    qfLog().logFormat(3, "External authentication callback failed: \"%s\"",
                      fromException(error).getText());
  }
  ioHeaders["Location"] = errorLocation(errorValue, errorText);
}
