// xmlAuthorization: what an HTTP request's "Authorization" header proves.
//
// Basic gives a user name and password; Negotiate runs one leg of a GSSAPI handshake on the
// connection's qfSSPI and, once the context is established, gives the client's account
// (DOMAIN\user, with its principal name as the "password" the central server checks).
// Every failure is logged and leaves the request without credentials; only a handshake that
// needs another leg answers the request itself (401 with the next token).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qfws/signin/qfSSPI.h"
#include "qfws/signin/xmlConnectionInfo.h"

// The sign-in methods the gateway offers, as the server read them from its preferences.
struct xmlSignInSettings {
  bool basicEnabled = false;
  bool negotiateEnabled = false;
  std::string authorizationHeader; // challenges offered with a 401 ("WWW-Authenticate")
  std::string negotiatePackages;
  std::string principalName;
  std::string acceptorPrincipal; // "PrincipalName" when set; empty: any key of the keytab
};

namespace xmlAuthorization {

enum Outcome : int {
  outcome_none = 0,        // no credentials: the request runs without them
  outcome_credentials = 1, // outCredentials holds the client's credentials
  outcome_continue = 2,    // answer 401 with outChallenge; the request is not executed
};

// Basic credentials from the text after "Basic ": the decoded text split at its first
// colon. False (and a warning logged) when the text holds no colon.
bool parseBasic(std::string_view inEncoded, std::string& outUser, std::string& outPassword);

// Processes an Authorization header value. ioSSPI is the connection's Negotiate state (null
// when none is under way; created, kept or dropped here). inHasSession tells whether the
// connection already runs in a session. outChallenge receives the "WWW-Authenticate" value
// to send: the next token (outcome_continue), or a final token that remained after success.
Outcome process(std::string_view inHeader, const xmlSignInSettings& inSettings,
                std::shared_ptr<qfSSPI>& ioSSPI, bool inHasSession,
                xmlConnectionInfo& outCredentials, std::string& outChallenge);

} // namespace xmlAuthorization
