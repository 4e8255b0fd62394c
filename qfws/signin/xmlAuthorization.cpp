/*
 * Turns an HTTP Authorization header value into credentials or a Negotiate challenge, and decides
 * whether a request's Origin may carry HTTP credentials. process picks the scheme
 * case-insensitively: Basic goes to parseBasic, and Negotiate goes to negotiate, which has prepare
 * bring the connection's qfSSPI to the ready-to-accept state and then feeds it one decoded token.
 * That shared pointer is the only state carried between requests. It is created on the first
 * Negotiate leg, kept while another leg is needed, and reset on success or on any failure.
 * originText normalizes origins, and originAllowed checks the Origin against the allowed list and
 * then against the request's own Host through splitAuthority and defaultPort.
 */
#include "qfws/signin/xmlAuthorization.h"

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/http/qfHTTP.h"

namespace xmlAuthorization {

namespace {

// Logs a failure of the Negotiate state with its recorded error.
void logFailure(const char* inFormat, const qfSSPI& inSSPI) {
  // Every format passed here holds one 0x%04X and one %s, filled in that order by the recorded
  // minor status and the status texts.
  qfInfoLog::get().logFormat(2, inFormat, inSSPI.lastError(), inSSPI.lastErrorText());
}

// Step 1 of a Negotiate request: a Negotiate state ready to accept, or false (state dropped).
bool prepare(const xmlSignInSettings& inSettings, std::shared_ptr<qfSSPI>& ioSSPI) {
  if (!ioSSPI)
    ioSSPI = std::make_shared<qfSSPI>();
  // A state past msChoosingSSP was configured on an earlier leg of this connection's handshake, so
  // it is reused untouched; only a fresh state is configured below.
  if (ioSSPI->state() != qfSSPI::msChoosingSSP)
    return true;
  const char* failure = nullptr;
  // The constructor records error kind 14 when GSSAPI lists no mechanism; such a state cannot
  // choose packages, so it fails before any setting is applied.
  if (ioSSPI->errorKind() != qfSSPI::error_none) {
    failure = "Error when preparing for Negotiate, creating model; error 0x%04X <%s>";
  } else {
    // The principal must be in place before chooseCredentials acquires acceptor credentials for
    // it; an empty setting accepts as any key of the keytab.
    ioSSPI->setPrincipalName(inSettings.acceptorPrincipal);
    if (!ioSSPI->chooseSSP(inSettings.negotiatePackages))
      failure = "Error when preparing for Negotiate, choosing SSP; error 0x%04X <%s>";
    else if (!ioSSPI->chooseCredentials())
      failure = "Error when preparing for Negotiate, choosing credential; error 0x%04X <%s>";
  }
  if (failure == nullptr)
    return true;
  logFailure(failure, *ioSSPI);
  // Dropping the state makes the next Negotiate header build and configure a new qfSSPI instead of
  // retrying a half-configured one.
  ioSSPI.reset();
  return false;
}

Outcome negotiate(std::string_view inEncoded, const xmlSignInSettings& inSettings,
                  std::shared_ptr<qfSSPI>& ioSSPI, bool inHasSession,
                  xmlConnectionInfo& outCredentials, std::string& outChallenge) {
  qfInfoLog& log = qfInfoLog::get();
  if (!prepare(inSettings, ioSSPI))
    return outcome_none;
  // base64Decode skips characters outside the alphabet, so a malformed value yields a shorter or
  // empty token, which the context then refuses.
  const std::string token = qfHTTP::base64Decode(inEncoded);
  // The warning does not stop the handshake; the token is still accepted below.
  if (inHasSession)
    log.logFormat(2, "%s", "User is doing authorization but already has a session id");

  // True means another leg is needed: the 401 challenge carries the output token, and ioSSPI is
  // kept so the next request continues the same context.
  if (ioSSPI->acceptSecurityContext(token)) {
    log.logFormat(5, "%s", "Authorization - Negotiate - Need to continue");
    outChallenge = "Negotiate " + qfHTTP::base64Encode(ioSSPI->outputToken());
    return outcome_continue;
  }

  Outcome outcome = outcome_none;
  if (ioSSPI->state() == qfSSPI::msAuthenticated) {
    log.logFormat(5, "%s", "Authorization - Success");
    // outChallenge is set before the account lookup, so the caller can receive a leftover token
    // with either outcome_credentials or outcome_none.
    if (!ioSSPI->outputToken().empty()) {
      log.logFormat(5, "Authorization - WARNING. We still have something to send to client %i",
                    static_cast<int>(ioSSPI->outputToken().size()));
      outChallenge = "Negotiate " + qfHTTP::base64Encode(ioSSPI->outputToken());
    }
    qfSSPI::Account account;
    // Short-circuit: lookupAccount runs only when getToken confirms the context names its client.
    if (!ioSSPI->getToken() || !ioSSPI->lookupAccount(account)) {
      logFailure("Authorization error getting user information; error 0x%04X <%s>", *ioSSPI);
    } else {
      log.logFormat(5, "Authorization successful: User: %s - Domain: %s - SID: %s", account.user,
                    account.domain, account.sid);
      // User "alice" in domain "CORP" gives login "CORP\alice"; an empty domain gives just
      // "alice". The principal name travels in the password field, with windowsAccount set.
      const std::string login =
          account.domain.empty() ? account.user : account.domain + "\\" + account.user;
      outCredentials = xmlConnectionInfo(xmlAuthentication::negotiate, login, account.sid, true);
      outcome = outcome_credentials;
    }
  } else {
    logFailure("Authorization error; error 0x%04X <%s>", *ioSSPI);
  }
  // The handshake is over either way: a later Negotiate header starts a new one.
  ioSSPI.reset();
  return outcome;
}

} // namespace

// Splits at the first colon so the password may hold colons: "user:pa:ss" gives user "user" and
// password "pa:ss". The decoded copy is overwritten with zero bytes on both paths before it is
// freed.
bool parseBasic(std::string_view inEncoded, std::string& outUser, std::string& outPassword) {
  std::string decoded = qfHTTP::base64Decode(inEncoded);
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    // The text may still be a secret (a bare password or key): only its size is logged.
    qfInfoLog::get().logFormat(2, "Basic authorization error; data <%s>",
                               std::to_string(decoded.size()) + " bytes not logged");
    std::fill(decoded.begin(), decoded.end(), '\0');
    return false;
  }
  outUser = decoded.substr(0, colon);
  outPassword = decoded.substr(colon + 1);
  std::fill(decoded.begin(), decoded.end(), '\0');
  return true;
}

Outcome process(std::string_view inHeader, const xmlSignInSettings& inSettings,
                std::shared_ptr<qfSSPI>& ioSSPI, bool inHasSession,
                xmlConnectionInfo& outCredentials, std::string& outChallenge) {
  qfInfoLog& log = qfInfoLog::get();
  // The outputs are reset first, so every outcome_none return leaves them empty whatever the
  // caller passed in.
  outCredentials = xmlConnectionInfo();
  outChallenge.clear();
  // The match includes the trailing blank, so a bare "Basic" falls through to the unknown-scheme
  // branch, and substr(6) and substr(10) skip exactly the scheme and its blank.
  if (qfStartsWithNoCase(inHeader, "Basic ")) {
    if (!inSettings.basicEnabled) {
      log.logFormat(5, "%s", "Client asked for Basic Authorization but it is not enabled");
      return outcome_none;
    }
    std::string user;
    std::string password;
    if (!parseBasic(inHeader.substr(6), user, password))
      return outcome_none;
    outCredentials =
        xmlConnectionInfo(xmlAuthentication::basic, std::move(user), std::move(password), false);
    return outcome_credentials;
  }
  if (qfStartsWithNoCase(inHeader, "Negotiate ")) {
    if (!inSettings.negotiateEnabled) {
      log.logFormat(5, "%s", "Client asked for Negotiate Authorization but it is not enabled");
      return outcome_none;
    }
    return negotiate(inHeader.substr(10), inSettings, ioSSPI, inHasSession, outCredentials,
                     outChallenge);
  }
  // The scheme alone is logged: the rest may be a credential of a scheme we do not know.
  const std::string_view scheme = inHeader.substr(0, inHeader.find(' '));
  log.logFormat(5, "Client asked for an unknown Authorization: \"%s\"", std::string(scheme));
  return outcome_none;
}

namespace {

// An origin's or host header's parts: host (lower-case; an IPv6 address keeps its brackets)
// and port ("" when not given).
struct Authority {
  std::string host;
  std::string port;
};

// The last colon separates a port only when it follows the last ']'. So "[::1]:8111" gives host
// "[::1]" and port "8111", while "[::1]" alone stays whole with an empty port. The port is kept as
// written.
Authority splitAuthority(std::string_view inText) {
  Authority authority;
  const size_t close = inText.rfind(']');
  const size_t colon = inText.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    authority.host = qfLowerAsciiText(inText.substr(0, colon));
    authority.port = std::string(inText.substr(colon + 1));
  } else {
    authority.host = qfLowerAsciiText(inText);
  }
  return authority;
}

// An empty result for any other scheme tells both callers there is no default port to drop or
// assume.
const char* defaultPort(std::string_view inScheme) {
  if (inScheme == "http")
    return "80";
  if (inScheme == "https")
    return "443";
  return "";
}

} // namespace

std::string originText(std::string_view inOrigin) {
  std::string_view origin = qfTrim(inOrigin);
  while (!origin.empty() && origin.back() == '/')
    origin.remove_suffix(1);
  const size_t separator = origin.find("://");
  if (separator == std::string_view::npos)
    return qfLowerAsciiText(origin);
  const std::string scheme = qfLowerAsciiText(origin.substr(0, separator));
  const Authority authority = splitAuthority(origin.substr(separator + 3));
  std::string text = scheme + "://" + authority.host;
  if (!authority.port.empty() && authority.port != defaultPort(scheme))
    text += ":" + authority.port;
  return text;
}

bool originAllowed(const qfHTTP::Headers& inRequest, const std::vector<std::string>& inAllowed,
                   bool inForwardedHost) {
  const auto origin = inRequest.find("Origin");
  // No Origin means the request does not come from a browser page, so nothing is restricted.
  if (origin == inRequest.end())
    return true;
  // The comparison is exact after normalization, so the allowed list must already be in originText
  // form.
  const std::string text = originText(origin->second);
  for (const std::string& allowed : inAllowed)
    if (text == allowed)
      return true;
  const size_t separator = text.find("://");
  if (separator == std::string::npos)
    return false; // "null" and anything else that names no site
  const std::string scheme = text.substr(0, separator);
  const std::string schemePort = defaultPort(scheme);
  if (schemePort.empty())
    return false; // not a web page's origin
  const Authority site = splitAuthority(std::string_view(text).substr(separator + 3));
  const std::string sitePort = site.port.empty() ? schemePort : site.port;
  for (const char* name : {"Host", "X-Forwarded-Host"}) {
    const auto header = inRequest.find(name);
    // Host is checked first; X-Forwarded-Host, the only name starting with 'X', counts only with
    // inForwardedHost.
    if (header == inRequest.end() || (!inForwardedHost && name[0] == 'X'))
      continue;
    // A proxy may list several hosts; the first is the one the client asked for.
    const std::string_view value = qfTrim(
        std::string_view(header->second).substr(0, std::string_view(header->second).find(',')));
    const Authority own = splitAuthority(value);
    if (!own.host.empty() && own.host == site.host &&
        (own.port.empty() ? sitePort == schemePort : own.port == sitePort))
      return true;
  }
  return false;
}

} // namespace xmlAuthorization
