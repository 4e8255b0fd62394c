#include "qfws/signin/qfSSPI.h"

#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/core/qfText.h"

namespace {

// The mechanisms the gateway knows by package name. The descriptors are static: the OID
// sets handed to GSSAPI point at them.
gss_OID_desc kKerberosMechanism = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kNTLMMechanism = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc kSPNEGOMechanism = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

bool sameOID(gss_const_OID inLeft, gss_const_OID inRight) {
  return inLeft != GSS_C_NO_OID && inRight != GSS_C_NO_OID && inLeft->length == inRight->length &&
         std::memcmp(inLeft->elements, inRight->elements, inLeft->length) == 0;
}

// The texts of one kind of status code, joined with "; ".
std::string statusText(OM_uint32 inStatus, int inType, gss_OID inMechanism) {
  std::string theText;
  OM_uint32 theContext = 0;
  do {
    OM_uint32 theMinor = 0;
    gss_buffer_desc theBuffer = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(
            gss_display_status(&theMinor, inStatus, inType, inMechanism, &theContext, &theBuffer)))
      break;
    if (!theText.empty())
      theText += "; ";
    theText.append(static_cast<const char*>(theBuffer.value), theBuffer.length);
    gss_release_buffer(&theMinor, &theBuffer);
  } while (theContext != 0);
  return theText;
}

void appendHex(std::string& ioText, std::string_view inBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  ioText.reserve(ioText.size() + inBytes.size() * 3);
  for (const char theChar : inBytes) {
    const auto theByte = static_cast<unsigned char>(theChar);
    ioText += ' ';
    ioText += kHex[theByte >> 4];
    ioText += kHex[theByte & 0xF];
  }
}

uint32_t littleEndian32(std::string_view inBytes, size_t inOffset) {
  uint32_t theValue = 0;
  for (size_t i = 0; i < 4; ++i)
    theValue |= static_cast<uint32_t>(static_cast<unsigned char>(inBytes[inOffset + i])) << (8 * i);
  return theValue;
}

bool isNTLMMessage(std::string_view inToken) {
  return inToken.size() >= 16 && inToken.substr(0, 8) == std::string_view("NTLMSSP\0", 8);
}

// A token's leading bytes that the trace shows: the framing (SPNEGO and mechanism OIDs)
// without the ticket, authenticator or responses that follow, which could be replayed.
constexpr size_t kTracedPrefix = 16;
// NTLM message types: negotiate and challenge carry nothing secret; authenticate carries
// the client's responses and session key.
constexpr uint32_t kNTLMAuthenticate = 3;

// Acceptor credentials are read-only once acquired, and GSSAPI accepts contexts on one
// handle from several threads: each kind is acquired once per process and kept for its
// lifetime. (The NTLM mechanism does not free all it allocates when credentials are released,
// so acquiring them for every handshake would also cost memory each time.) Failures are not
// kept, so a keytab put right later is picked up.
class CredentialCache {
public:
  using Acquire = std::function<OM_uint32(OM_uint32& outMinor, gss_cred_id_t& outCredentials)>;

  gss_cred_id_t get(const std::string& inKey, const Acquire& inAcquire, OM_uint32& outMajor,
                    OM_uint32& outMinor) {
    std::lock_guard<std::mutex> theGuard(itsLock);
    outMajor = GSS_S_COMPLETE;
    outMinor = 0;
    const auto theEntry = itsEntries.find(inKey);
    if (theEntry != itsEntries.end())
      return theEntry->second;
    gss_cred_id_t theCredentials = GSS_C_NO_CREDENTIAL;
    outMajor = inAcquire(outMinor, theCredentials);
    if (GSS_ERROR(outMajor)) {
      if (theCredentials != GSS_C_NO_CREDENTIAL) {
        OM_uint32 theIgnored = 0;
        gss_release_cred(&theIgnored, &theCredentials);
      }
      return GSS_C_NO_CREDENTIAL;
    }
    itsEntries.emplace(inKey, theCredentials);
    return theCredentials;
  }

private:
  std::mutex itsLock;
  std::map<std::string, gss_cred_id_t> itsEntries;
};

CredentialCache& credentialCache() {
  static qfNoDestructor<CredentialCache> theCache;
  return *theCache;
}

// The cache key of credentials for a set of mechanisms.
std::string mechanismKey(const char* inKind, const std::vector<gss_OID_desc>& inMechanisms) {
  std::string theKey = inKind;
  for (const gss_OID_desc& theMechanism : inMechanisms) {
    theKey += '\n';
    theKey.append(static_cast<const char*>(theMechanism.elements), theMechanism.length);
  }
  return theKey;
}

} // namespace

qfSSPI::qfSSPI() {
  OM_uint32 theMinor = 0;
  gss_OID_set theMechanisms = GSS_C_NO_OID_SET;
  const OM_uint32 theMajor = gss_indicate_mechs(&theMinor, &theMechanisms);
  if (GSS_ERROR(theMajor) || theMechanisms == GSS_C_NO_OID_SET || theMechanisms->count == 0) {
    recordError(theMajor, theMinor, error_noInterface);
  } else {
    for (size_t i = 0; i < theMechanisms->count; ++i)
      itsInstalledPackages.push_back(packageName(&theMechanisms->elements[i]));
  }
  if (theMechanisms != GSS_C_NO_OID_SET)
    gss_release_oid_set(&theMinor, &theMechanisms);
}

qfSSPI::~qfSSPI() {
  release();
}

bool qfSSPI::setKeytab(const std::string& inPath) {
  return gsskrb5_register_acceptor_identity(inPath.c_str()) == GSS_S_COMPLETE;
}

std::string qfSSPI::packageName(gss_const_OID inMechanism) {
  if (sameOID(inMechanism, &kKerberosMechanism))
    return "Kerberos";
  if (sameOID(inMechanism, &kNTLMMechanism))
    return "NTLM";
  if (sameOID(inMechanism, &kSPNEGOMechanism))
    return "Negotiate";
  std::string theText;
  OM_uint32 theMinor = 0;
  gss_buffer_desc theBuffer = GSS_C_EMPTY_BUFFER;
  if (!GSS_ERROR(gss_oid_to_str(&theMinor, const_cast<gss_OID>(inMechanism), &theBuffer))) {
    theText.assign(static_cast<const char*>(theBuffer.value), theBuffer.length);
    while (!theText.empty() && theText.back() == '\0')
      theText.pop_back();
    gss_release_buffer(&theMinor, &theBuffer);
  }
  return theText;
}

void qfSSPI::recordError(OM_uint32 inMajor, OM_uint32 inMinor, int inKind) {
  itsErrorKind = inKind;
  itsLastError = inMinor;
  itsLastErrorText = statusText(inMajor, GSS_C_GSS_CODE, GSS_C_NO_OID);
  const std::string theMinorText = statusText(inMinor, GSS_C_MECH_CODE, GSS_C_NO_OID);
  if (inMinor != 0 && !theMinorText.empty()) {
    if (!itsLastErrorText.empty())
      itsLastErrorText += ": ";
    itsLastErrorText += theMinorText;
  }
}

bool qfSSPI::chooseSSP(std::string_view inPackageList) {
  qfAssert(msChoosingSSP == itsState);
  itsPackageName = "Negotiate";
  itsPackageList = inPackageList;
  itsMechanisms.clear();
  for (const std::string_view thePiece : qfSplit(inPackageList, ',')) {
    const std::string_view theItem = qfTrim(thePiece);
    gss_OID_desc* theMechanism = nullptr;
    if (qfEqualsNoCase(theItem, "Kerberos"))
      theMechanism = &kKerberosMechanism;
    else if (qfEqualsNoCase(theItem, "NTLM"))
      theMechanism = &kNTLMMechanism;
    if (theMechanism != nullptr) {
      const std::string theName = packageName(theMechanism);
      bool theInstalled = false;
      for (const std::string& thePackage : itsInstalledPackages)
        theInstalled = theInstalled || thePackage == theName;
      bool theListed = false;
      for (const gss_OID_desc& theChosen : itsMechanisms)
        theListed = theListed || sameOID(&theChosen, theMechanism);
      if (theInstalled && !theListed)
        itsMechanisms.push_back(*theMechanism);
    }
  }
  if (itsMechanisms.empty()) {
    itsErrorKind = error_packageNotFound;
    itsLastError = 0;
    itsLastErrorText = "None of the packages \"" + itsPackageList + "\" is installed.";
    return false;
  }
  itsState = msChoosingCredentials;
  return true;
}

namespace {

int acquireErrorKind(OM_uint32 inMajor) {
  switch (GSS_ROUTINE_ERROR(inMajor)) {
  case GSS_S_NO_CRED:
    return qfSSPI::error_noCredentials;
  case GSS_S_BAD_NAME:
  case GSS_S_BAD_NAMETYPE:
    return qfSSPI::error_unknownCredentials;
  case GSS_S_BAD_MECH:
    return qfSSPI::error_packageNotFound;
  case GSS_S_FAILURE:
    return qfSSPI::error_internal;
  default:
    return qfSSPI::error_other;
  }
}

// The error kind of a token gss_accept_sec_context refused.
int acceptErrorKind(OM_uint32 inMajor) {
  switch (GSS_ROUTINE_ERROR(inMajor)) {
  case GSS_S_DEFECTIVE_TOKEN:
  case GSS_S_BAD_SIG:
  case GSS_S_DUPLICATE_TOKEN:
  case GSS_S_OLD_TOKEN:
  case GSS_S_GAP_TOKEN:
  case GSS_S_UNSEQ_TOKEN:
  case GSS_S_BAD_MECH:
    return qfSSPI::error_invalidToken;
  case GSS_S_DEFECTIVE_CREDENTIAL:
  case GSS_S_CREDENTIALS_EXPIRED:
    return qfSSPI::error_logonDenied;
  case GSS_S_NO_CRED:
    return qfSSPI::error_noCredentials;
  case GSS_S_NO_CONTEXT:
    return qfSSPI::error_invalidHandle;
  case GSS_S_BAD_NAME:
  case GSS_S_BAD_NAMETYPE:
    return qfSSPI::error_targetUnknown;
  case GSS_S_FAILURE:
    return qfSSPI::error_internal;
  default:
    return qfSSPI::error_other;
  }
}

// An initial SPNEGO token: [APPLICATION 0] framing around the SPNEGO OID.
bool isSPNEGOToken(std::string_view inToken) {
  if (inToken.size() < 2 || static_cast<unsigned char>(inToken[0]) != 0x60)
    return false;
  size_t theOffset = 2;
  const auto theLength = static_cast<unsigned char>(inToken[1]);
  if (theLength & 0x80)
    theOffset += theLength & 0x7F;
  const std::string_view theOID("\x06\x06\x2b\x06\x01\x05\x05\x02", 8);
  return inToken.size() >= theOffset + theOID.size() && inToken.substr(theOffset, 8) == theOID;
}

} // namespace

bool qfSSPI::chooseCredentials() {
  qfAssert(msChoosingCredentials == itsState);
  OM_uint32 theMinor = 0;
  if (!itsPrincipalName.empty()) {
    // The configured principal must have a key: acquiring it for Kerberos proves that now
    // rather than at the first ticket.
    gss_buffer_desc theText{itsPrincipalName.size(), itsPrincipalName.data()};
    // "service/host[@REALM]" is a Kerberos principal; "service@host" a host-based name.
    const gss_OID theType = itsPrincipalName.find('/') != std::string::npos
                                ? const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME)
                                : GSS_C_NT_HOSTBASED_SERVICE;
    OM_uint32 theMajor = gss_import_name(&theMinor, &theText, theType, &itsAcceptorName);
    if (GSS_ERROR(theMajor)) {
      recordError(theMajor, theMinor, error_unknownCredentials);
      return false;
    }
    gss_OID_set_desc theKerberos{1, &kKerberosMechanism};
    gss_cred_id_t theCheck = GSS_C_NO_CREDENTIAL;
    theMajor = gss_acquire_cred(&theMinor, itsAcceptorName, GSS_C_INDEFINITE, &theKerberos,
                                GSS_C_ACCEPT, &theCheck, nullptr, nullptr);
    if (GSS_ERROR(theMajor)) {
      recordError(theMajor, theMinor, acquireErrorKind(theMajor));
      return false;
    }
    gss_release_cred(&theMinor, &theCheck);
  }
  // SPNEGO credentials name no principal, so that NTLM (which has none) can be offered
  // beside Kerberos; a Kerberos context is checked against the principal once established.
  OM_uint32 theMajor = GSS_S_COMPLETE;
  bool theLimited = true;
  itsCredentials = credentialCache().get(
      mechanismKey("spnego", itsMechanisms),
      [&](OM_uint32& outMinor, gss_cred_id_t& outCredentials) {
        gss_OID_set_desc theSPNEGO{1, &kSPNEGOMechanism};
        const OM_uint32 theAcquired =
            gss_acquire_cred(&outMinor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &theSPNEGO, GSS_C_ACCEPT,
                             &outCredentials, nullptr, nullptr);
        if (GSS_ERROR(theAcquired))
          return theAcquired;
        gss_OID_set_desc theAllowed{itsMechanisms.size(), itsMechanisms.data()};
        const OM_uint32 theLimit = gss_set_neg_mechs(&outMinor, outCredentials, &theAllowed);
        theLimited = !GSS_ERROR(theLimit);
        return theLimit;
      },
      theMajor, theMinor);
  if (itsCredentials == GSS_C_NO_CREDENTIAL) {
    recordError(theMajor, theMinor,
                theLimited ? acquireErrorKind(theMajor) : static_cast<int>(error_packageNotFound));
    return false;
  }
  itsState = msReadyToAccept;
  return true;
}

bool qfSSPI::acceptSecurityContext(std::string_view inToken) {
  qfInfoLog& theLog = qfInfoLog::get();
  clearOutput();
  traceToken("qfSSPI::acceptSecurityContext - packet in ...", inToken);

  OM_uint32 theMinor = 0;
  // Clients without SPNEGO send raw Kerberos or NTLM tokens under "Negotiate": such a
  // handshake runs on credentials of the configured packages themselves.
  if (!itsContextExists && !isSPNEGOToken(inToken) && itsRawCredentials == GSS_C_NO_CREDENTIAL) {
    OM_uint32 theMajor = GSS_S_COMPLETE;
    itsRawCredentials = credentialCache().get(
        mechanismKey("raw", itsMechanisms),
        [&](OM_uint32& outMinor, gss_cred_id_t& outCredentials) {
          gss_OID_set_desc theChosen{itsMechanisms.size(), itsMechanisms.data()};
          return gss_acquire_cred(&outMinor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &theChosen,
                                  GSS_C_ACCEPT, &outCredentials, nullptr, nullptr);
        },
        theMajor, theMinor);
  }
  const gss_cred_id_t theCredentials =
      itsRawCredentials != GSS_C_NO_CREDENTIAL ? itsRawCredentials : itsCredentials;
  gss_buffer_desc theInput{inToken.size(), const_cast<char*>(inToken.data())};
  gss_buffer_desc theOutput = GSS_C_EMPTY_BUFFER;
  gss_name_t theClient = GSS_C_NO_NAME;
  gss_OID theMechanism = GSS_C_NO_OID;
  OM_uint32 theFlags = 0;
  OM_uint32 theLifetime = 0;
  const OM_uint32 theMajor = gss_accept_sec_context(
      &theMinor, &itsContext, theCredentials, &theInput, GSS_C_NO_CHANNEL_BINDINGS, &theClient,
      &theMechanism, &theOutput, &theFlags, &theLifetime, nullptr);
  itsContextExists = true;
  if (theOutput.length > 0)
    itsOutputToken.assign(static_cast<const char*>(theOutput.value), theOutput.length);
  if (theOutput.value != nullptr) {
    OM_uint32 theIgnored = 0;
    gss_release_buffer(&theIgnored, &theOutput);
  }
  if (theClient != GSS_C_NO_NAME) {
    OM_uint32 theIgnored = 0;
    if (itsClientName != GSS_C_NO_NAME)
      gss_release_name(&theIgnored, &itsClientName);
    itsClientName = theClient;
  }

  bool theContinue = false;
  if (!GSS_ERROR(theMajor)) {
    if (theMajor & GSS_S_CONTINUE_NEEDED) {
      theLog.logFormat(5, "%s", "qfSSPI::acceptSecurityContext - Need to continue");
      theContinue = true;
    } else {
      theLog.logFormat(5, "%s", "qfSSPI::acceptSecurityContext - OK");
    }
    if (!itsOutputToken.empty())
      traceToken("qfSSPI::acceptSecurityContext - packet out ...", itsOutputToken);
    if (!theContinue) {
      if (!acceptedAsPrincipal(theMechanism))
        return false;
      itsState = msAuthenticated;
    }
    return theContinue;
  }

  // A refused token: an error token GSSAPI may have produced is not sent.
  itsOutputToken.clear();
  const int theKind = acceptErrorKind(theMajor);
  if (theKind == error_invalidToken)
    theLog.logFormat(5, "%s", "qfSSPI::acceptSecurityContext - Invalid token");
  else if (theKind == error_logonDenied)
    theLog.logFormat(5, "%s", "qfSSPI::acceptSecurityContext - Logon denined");
  else
    theLog.logFormat(5, "qfSSPI::acceptSecurityContext - returning %X", theMajor);
  recordError(theMajor, theMinor, theKind);
  return false;
}

bool qfSSPI::acceptedAsPrincipal(gss_const_OID inMechanism) {
  if (itsAcceptorName == GSS_C_NO_NAME || !sameOID(inMechanism, &kKerberosMechanism))
    return true;
  OM_uint32 theMinor = 0;
  gss_name_t theTarget = GSS_C_NO_NAME;
  OM_uint32 theMajor = gss_inquire_context(&theMinor, itsContext, nullptr, &theTarget, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
  int theEqual = 0;
  if (!GSS_ERROR(theMajor))
    theMajor = gss_compare_name(&theMinor, itsAcceptorName, theTarget, &theEqual);
  if (theTarget != GSS_C_NO_NAME) {
    OM_uint32 theIgnored = 0;
    gss_release_name(&theIgnored, &theTarget);
  }
  if (!GSS_ERROR(theMajor) && theEqual != 0)
    return true;
  qfInfoLog::get().logFormat(5, "qfSSPI::acceptSecurityContext - returning %X",
                             static_cast<unsigned>(GSS_S_BAD_NAME));
  itsOutputToken.clear();
  itsErrorKind = error_targetUnknown;
  itsLastError = theMinor;
  itsLastErrorText = "The ticket is for another service than \"" + itsPrincipalName + "\".";
  return false;
}

bool qfSSPI::getToken() {
  if (itsState != msAuthenticated || itsClientName == GSS_C_NO_NAME) {
    itsErrorKind = error_other;
    itsLastError = 0;
    itsLastErrorText = "The security context names no client.";
    return false;
  }
  return true;
}

bool qfSSPI::lookupAccount(Account& outAccount) {
  if (!getToken())
    return false;
  OM_uint32 theMinor = 0;
  gss_buffer_desc theBuffer = GSS_C_EMPTY_BUFFER;
  const OM_uint32 theMajor = gss_display_name(&theMinor, itsClientName, &theBuffer, nullptr);
  if (GSS_ERROR(theMajor)) {
    recordError(theMajor, theMinor, error_other);
    return false;
  }
  std::string theName(static_cast<const char*>(theBuffer.value), theBuffer.length);
  gss_release_buffer(&theMinor, &theBuffer);
  // Some mechanisms count a terminating NUL in the name's length.
  while (!theName.empty() && theName.back() == '\0')
    theName.pop_back();
  // Kerberos names read user@REALM, NTLM names DOMAIN\user.
  const size_t theBackslash = theName.find('\\');
  const size_t theAt = theName.rfind('@');
  if (theBackslash != std::string::npos) {
    outAccount.domain = theName.substr(0, theBackslash);
    outAccount.user = theName.substr(theBackslash + 1);
  } else if (theAt != std::string::npos) {
    outAccount.user = theName.substr(0, theAt);
    outAccount.domain = theName.substr(theAt + 1);
  } else {
    outAccount.user = theName;
    outAccount.domain.clear();
  }
  if (outAccount.user.empty()) {
    itsErrorKind = error_other;
    itsLastError = 0;
    itsLastErrorText = "The client's name \"" + theName + "\" names no user.";
    return false;
  }
  outAccount.sid =
      outAccount.domain.empty() ? outAccount.user : outAccount.user + "@" + outAccount.domain;
  return true;
}

void qfSSPI::clearOutput() {
  itsOutputToken.clear();
}

void qfSSPI::release() {
  OM_uint32 theMinor = 0;
  clearOutput();
  if (itsClientName != GSS_C_NO_NAME)
    gss_release_name(&theMinor, &itsClientName);
  if (itsContext != GSS_C_NO_CONTEXT)
    gss_delete_sec_context(&theMinor, &itsContext, GSS_C_NO_BUFFER);
  itsCredentials = GSS_C_NO_CREDENTIAL; // the process's, kept in the cache
  if (itsAcceptorName != GSS_C_NO_NAME)
    gss_release_name(&theMinor, &itsAcceptorName);
  itsRawCredentials = GSS_C_NO_CREDENTIAL;
  itsContextExists = false;
}

void qfSSPI::traceToken(std::string_view inTitle, std::string_view inToken) {
  qfInfoLog& theLog = qfInfoLog::get();
  if (theLog.isFiltered(6))
    return;
  theLog.logFormat(6, "%s (size: %u)", std::string(inTitle), static_cast<unsigned>(inToken.size()));
  if (isNTLMMessage(inToken)) {
    const uint32_t theType = littleEndian32(inToken, 8);
    theLog.logFormat(6, "NTLM::Signature: %s", "NTLMSSP");
    theLog.logFormat(6, "NTLM::Type: %u", theType);
    theLog.logFormat(6, "NTLM::Flags: 0x%X", littleEndian32(inToken, 12));
    if (inToken.size() > 15) {
      std::string theData;
      if (theType == kNTLMAuthenticate)
        theData = " (" + std::to_string(inToken.size() - 16) + " bytes not logged)";
      else
        appendHex(theData, inToken.substr(16));
      theLog.logFormat(6, "NTLM::Data: %s", theData);
    }
    return;
  }
  std::string theData;
  appendHex(theData, inToken.substr(0, kTracedPrefix));
  if (inToken.size() > kTracedPrefix)
    theData += " ... (" + std::to_string(inToken.size() - kTracedPrefix) + " bytes not logged)";
  theLog.logFormat(6, "Packet::Data: %s", theData);
}
