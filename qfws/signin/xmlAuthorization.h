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
#include <vector>

#include "lattix/http/qfHTTP.h"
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
  // Origins besides the gateway's own whose pages may send requests with HTTP credentials
  // ("AllowedOrigins"), each lower-case "scheme://host[:port]" (originText).
  std::vector<std::string> allowedOrigins;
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

// Cross-site requests. A browser sends cached Basic credentials (and runs Negotiate) with
// any request a page of another site makes, and a form or text/plain POST needs no
// pre-flight: the page cannot read the reply, but the command would run. Browsers name the
// page's origin in "Origin" on every cross-origin request (and on POST, PUT and DELETE from
// the same origin); clients that are not browsers send none.
//
// True when a request carrying HTTP credentials may run: it has no "Origin", or its Origin
// is the gateway's own (scheme, host and port matching the "Host" header, or, with
// inForwardedHost, "X-Forwarded-Host"; a Host without a port matches the scheme's default
// port), or it is one of inAllowed. An Origin of "null" (sandboxed pages, local files) is
// never the gateway's own.
bool originAllowed(const qfHTTP::Headers& inRequest, const std::vector<std::string>& inAllowed,
                   bool inForwardedHost);
// An origin as compared with AllowedOrigins: lower-case, without a trailing "/" or the
// scheme's default port ("HTTPS://App.Example:443/" is "https://app.example").
std::string originText(std::string_view inOrigin);

} // namespace xmlAuthorization
