#include "qfws/signin/xmlAuthorization.h"

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/http/qfHTTP.h"

namespace xmlAuthorization {

namespace {

// Logs a failure of the Negotiate state with its recorded error.
void logFailure(const char* inFormat, const qfSSPI& inSSPI) {
  qfInfoLog::get().logFormat(2, inFormat, inSSPI.lastError(), inSSPI.lastErrorText());
}

// Step 1 of a Negotiate request: a Negotiate state ready to accept, or false (state dropped).
bool prepare(const xmlSignInSettings& inSettings, std::shared_ptr<qfSSPI>& ioSSPI) {
  if (!ioSSPI)
    ioSSPI = std::make_shared<qfSSPI>();
  if (ioSSPI->state() != qfSSPI::msChoosingSSP)
    return true;
  const char* theFailure = nullptr;
  if (ioSSPI->errorKind() != qfSSPI::error_none) {
    theFailure = "Error when preparing for Negotiate, creating model; error 0x%04X <%s>";
  } else {
    ioSSPI->setPrincipalName(inSettings.acceptorPrincipal);
    if (!ioSSPI->chooseSSP(inSettings.negotiatePackages))
      theFailure = "Error when preparing for Negotiate, choosing SSP; error 0x%04X <%s>";
    else if (!ioSSPI->chooseCredentials())
      theFailure = "Error when preparing for Negotiate, choosing credential; error 0x%04X <%s>";
  }
  if (theFailure == nullptr)
    return true;
  logFailure(theFailure, *ioSSPI);
  ioSSPI.reset();
  return false;
}

Outcome negotiate(std::string_view inEncoded, const xmlSignInSettings& inSettings,
                  std::shared_ptr<qfSSPI>& ioSSPI, bool inHasSession,
                  xmlConnectionInfo& outCredentials, std::string& outChallenge) {
  qfInfoLog& theLog = qfInfoLog::get();
  if (!prepare(inSettings, ioSSPI))
    return outcome_none;
  const std::string theToken = qfHTTP::base64Decode(inEncoded);
  if (inHasSession)
    theLog.logFormat(2, "%s", "User is doing authorization but already has a session id");

  if (ioSSPI->acceptSecurityContext(theToken)) {
    theLog.logFormat(5, "%s", "Authorization - Negotiate - Need to continue");
    outChallenge = "Negotiate " + qfHTTP::base64Encode(ioSSPI->outputToken());
    return outcome_continue;
  }

  Outcome theOutcome = outcome_none;
  if (ioSSPI->state() == qfSSPI::msAuthenticated) {
    theLog.logFormat(5, "%s", "Authorization - Success");
    if (!ioSSPI->outputToken().empty()) {
      theLog.logFormat(5, "Authorization - WARNING. We still have something to send to client %i",
                       static_cast<int>(ioSSPI->outputToken().size()));
      outChallenge = "Negotiate " + qfHTTP::base64Encode(ioSSPI->outputToken());
    }
    qfSSPI::Account theAccount;
    if (!ioSSPI->getToken() || !ioSSPI->lookupAccount(theAccount)) {
      logFailure("Authorization error getting user information; error 0x%04X <%s>", *ioSSPI);
    } else {
      theLog.logFormat(5, "Authorization successful: User: %s - Domain: %s - SID: %s",
                       theAccount.user, theAccount.domain, theAccount.sid);
      const std::string theLogin =
          theAccount.domain.empty() ? theAccount.user : theAccount.domain + "\\" + theAccount.user;
      outCredentials =
          xmlConnectionInfo(xmlAuthentication::negotiate, theLogin, theAccount.sid, true);
      theOutcome = outcome_credentials;
    }
  } else {
    logFailure("Authorization error; error 0x%04X <%s>", *ioSSPI);
  }
  // The handshake is over either way: a later Negotiate header starts a new one.
  ioSSPI.reset();
  return theOutcome;
}

} // namespace

bool parseBasic(std::string_view inEncoded, std::string& outUser, std::string& outPassword) {
  std::string theDecoded = qfHTTP::base64Decode(inEncoded);
  const size_t theColon = theDecoded.find(':');
  if (theColon == std::string::npos) {
    // The text may still be a secret (a bare password or key): only its size is logged.
    qfInfoLog::get().logFormat(2, "Basic authorization error; data <%s>",
                               std::to_string(theDecoded.size()) + " bytes not logged");
    std::fill(theDecoded.begin(), theDecoded.end(), '\0');
    return false;
  }
  outUser = theDecoded.substr(0, theColon);
  outPassword = theDecoded.substr(theColon + 1);
  std::fill(theDecoded.begin(), theDecoded.end(), '\0');
  return true;
}

Outcome process(std::string_view inHeader, const xmlSignInSettings& inSettings,
                std::shared_ptr<qfSSPI>& ioSSPI, bool inHasSession,
                xmlConnectionInfo& outCredentials, std::string& outChallenge) {
  qfInfoLog& theLog = qfInfoLog::get();
  outCredentials = xmlConnectionInfo();
  outChallenge.clear();
  if (qfStartsWithNoCase(inHeader, "Basic ")) {
    if (!inSettings.basicEnabled) {
      theLog.logFormat(5, "%s", "Client asked for Basic Authorization but it is not enabled");
      return outcome_none;
    }
    std::string theUser;
    std::string thePassword;
    if (!parseBasic(inHeader.substr(6), theUser, thePassword))
      return outcome_none;
    outCredentials = xmlConnectionInfo(xmlAuthentication::basic, std::move(theUser),
                                       std::move(thePassword), false);
    return outcome_credentials;
  }
  if (qfStartsWithNoCase(inHeader, "Negotiate ")) {
    if (!inSettings.negotiateEnabled) {
      theLog.logFormat(5, "%s", "Client asked for Negotiate Authorization but it is not enabled");
      return outcome_none;
    }
    return negotiate(inHeader.substr(10), inSettings, ioSSPI, inHasSession, outCredentials,
                     outChallenge);
  }
  // The scheme alone is logged: the rest may be a credential of a scheme we do not know.
  const std::string_view theScheme = inHeader.substr(0, inHeader.find(' '));
  theLog.logFormat(5, "Client asked for an unknown Authorization: \"%s\"", std::string(theScheme));
  return outcome_none;
}

} // namespace xmlAuthorization
