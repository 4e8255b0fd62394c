/*
 * Wraps GSSAPI as an acceptor for Negotiate sign-in, driven through states in a fixed order.
 * chooseSSP picks installed mechanisms from a comma-separated list, chooseCredentials imports and
 * checks an optional principal and gets SPNEGO acceptor credentials, and acceptSecurityContext is
 * fed each client token until the context completes. Acceptor credentials come from a process-wide
 * cache keyed by kind and mechanism set, so an instance only borrows them, while the context and
 * names it owns are freed in release. Each failure is recorded as an error kind, the minor code
 * and readable text, and token traces show only framing bytes.
 */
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

// Unequal when either side is GSS_C_NO_OID, even when both are; otherwise the lengths and the raw
// element bytes must match.
bool sameOID(gss_const_OID inLeft, gss_const_OID inRight) {
  return inLeft != GSS_C_NO_OID && inRight != GSS_C_NO_OID && inLeft->length == inRight->length &&
         std::memcmp(inLeft->elements, inRight->elements, inLeft->length) == 0;
}

// The texts of one kind of status code, joined with "; ".
std::string statusText(OM_uint32 inStatus, int inType, gss_OID inMechanism) {
  // gss_display_status may give several messages for one code; context is its cursor, and the loop
  // runs until GSSAPI resets it to zero.
  std::string text;
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
    // If displaying fails partway, the texts gathered so far are still returned, and that may be
    // an empty string.
    if (GSS_ERROR(gss_display_status(&minor, inStatus, inType, inMechanism, &context, &buffer)))
      break;
    if (!text.empty())
      text += "; ";
    text.append(static_cast<const char*>(buffer.value), buffer.length);
    gss_release_buffer(&minor, &buffer);
  } while (context != 0);
  return text;
}

// Each byte becomes a space and two lowercase hex digits, so the bytes 0x4e 0x0a append " 4e 0a",
// which is three characters per byte as reserved.
void appendHex(std::string& ioText, std::string_view inBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  ioText.reserve(ioText.size() + inBytes.size() * 3);
  for (const char character : inBytes) {
    const auto byte = static_cast<unsigned char>(character);
    ioText += ' ';
    ioText += kHex[byte >> 4];
    ioText += kHex[byte & 0xF];
  }
}

// Reads four bytes at inOffset with the least significant first, so 03 00 00 00 gives 3. The
// caller must supply four bytes there, and the 16-byte minimum in isNTLMMessage covers offsets 8
// and 12.
uint32_t littleEndian32(std::string_view inBytes, size_t inOffset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(inBytes[inOffset + i])) << (8 * i);
  return value;
}

bool isNTLMMessage(std::string_view inToken) {
  // The signature is "NTLMSSP" plus a terminating NUL, and 16 bytes are required so that the type
  // and flags fields after it can be read.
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

  // The lock is held across inAcquire, so threads that first ask for one key together acquire
  // once. A hit returns the stored handle with a complete status. A failure releases any partly
  // made handle, returns GSS_C_NO_CREDENTIAL and stores nothing.
  gss_cred_id_t get(const std::string& inKey, const Acquire& inAcquire, OM_uint32& outMajor,
                    OM_uint32& outMinor) {
    std::lock_guard<std::mutex> guard(itsLock);
    outMajor = GSS_S_COMPLETE;
    outMinor = 0;
    const auto entry = itsEntries.find(inKey);
    if (entry != itsEntries.end())
      return entry->second;
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    outMajor = inAcquire(outMinor, credentials);
    if (GSS_ERROR(outMajor)) {
      if (credentials != GSS_C_NO_CREDENTIAL) {
        OM_uint32 ignored = 0;
        gss_release_cred(&ignored, &credentials);
      }
      return GSS_C_NO_CREDENTIAL;
    }
    // Stored handles belong to the cache and are never released; callers must not release what get
    // returns.
    itsEntries.emplace(inKey, credentials);
    return credentials;
  }

private:
  std::mutex itsLock;
  std::map<std::string, gss_cred_id_t> itsEntries;
};

CredentialCache& credentialCache() {
  static qfNoDestructor<CredentialCache> cache;
  return *cache;
}

// The cache key of credentials for a set of mechanisms.
std::string mechanismKey(const char* inKind, const std::vector<gss_OID_desc>& inMechanisms) {
  // The key is the kind followed by each OID's raw bytes after a newline. Kerberos-then-NTLM and
  // NTLM-then-Kerberos therefore get separate entries, and "spnego" and "raw" entries never share
  // a handle.
  std::string key = inKind;
  for (const gss_OID_desc& mechanism : inMechanisms) {
    key += '\n';
    key.append(static_cast<const char*>(mechanism.elements), mechanism.length);
  }
  return key;
}

} // namespace

qfSSPI::qfSSPI() {
  OM_uint32 minor = 0;
  gss_OID_set mechanisms = GSS_C_NO_OID_SET;
  const OM_uint32 major = gss_indicate_mechs(&minor, &mechanisms);
  // If GSSAPI lists no mechanisms, the installed list stays empty, so a later chooseSSP fails with
  // error_packageNotFound.
  if (GSS_ERROR(major) || mechanisms == GSS_C_NO_OID_SET || mechanisms->count == 0) {
    recordError(major, minor, error_noInterface);
  } else {
    for (size_t i = 0; i < mechanisms->count; ++i)
      itsInstalledPackages.push_back(packageName(&mechanisms->elements[i]));
  }
  // The mechanism set is released whenever GSSAPI returned one, including the empty case.
  if (mechanisms != GSS_C_NO_OID_SET)
    gss_release_oid_set(&minor, &mechanisms);
}

qfSSPI::~qfSSPI() {
  release();
}

bool qfSSPI::setKeytab(const std::string& inPath) {
  // The keytab is registered for the whole process, and only GSS_S_COMPLETE counts as success.
  return gsskrb5_register_acceptor_identity(inPath.c_str()) == GSS_S_COMPLETE;
}

// The three known mechanisms get fixed names, which chooseSSP matches against. Any other gets the
// text gss_oid_to_str gives, without trailing NULs, or an empty string if converting fails.
std::string qfSSPI::packageName(gss_const_OID inMechanism) {
  if (sameOID(inMechanism, &kKerberosMechanism))
    return "Kerberos";
  if (sameOID(inMechanism, &kNTLMMechanism))
    return "NTLM";
  if (sameOID(inMechanism, &kSPNEGOMechanism))
    return "Negotiate";
  std::string text;
  OM_uint32 minor = 0;
  gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
  if (!GSS_ERROR(gss_oid_to_str(&minor, const_cast<gss_OID>(inMechanism), &buffer))) {
    text.assign(static_cast<const char*>(buffer.value), buffer.length);
    while (!text.empty() && text.back() == '\0')
      text.pop_back();
    gss_release_buffer(&minor, &buffer);
  }
  return text;
}

void qfSSPI::recordError(OM_uint32 inMajor, OM_uint32 inMinor, int inKind) {
  itsErrorKind = inKind;
  // itsLastError keeps the minor code, not the major one.
  itsLastError = inMinor;
  itsLastErrorText = statusText(inMajor, GSS_C_GSS_CODE, GSS_C_NO_OID);
  const std::string minorText = statusText(inMinor, GSS_C_MECH_CODE, GSS_C_NO_OID);
  // The mechanism text follows the GSSAPI text after ": " only for a non-zero minor code that has
  // a text.
  if (inMinor != 0 && !minorText.empty()) {
    if (!itsLastErrorText.empty())
      itsLastErrorText += ": ";
    itsLastErrorText += minorText;
  }
}

// Only Kerberos and NTLM are recognised, trimmed and ignoring case, and other names are skipped.
// Duplicates and uninstalled packages are dropped and list order is kept, so "ntlm, Kerberos,
// NTLM" with both installed gives NTLM then Kerberos. The package is always Negotiate.
bool qfSSPI::chooseSSP(std::string_view inPackageList) {
  qfAssert(msChoosingSSP == itsState);
  itsPackageName = "Negotiate";
  itsPackageList = inPackageList;
  itsMechanisms.clear();
  for (const std::string_view piece : qfSplit(inPackageList, ',')) {
    const std::string_view item = qfTrim(piece);
    gss_OID_desc* mechanism = nullptr;
    if (qfEqualsNoCase(item, "Kerberos"))
      mechanism = &kKerberosMechanism;
    else if (qfEqualsNoCase(item, "NTLM"))
      mechanism = &kNTLMMechanism;
    if (mechanism != nullptr) {
      const std::string name = packageName(mechanism);
      bool installed = false;
      for (const std::string& package : itsInstalledPackages)
        installed = installed || package == name;
      bool listed = false;
      for (const gss_OID_desc& chosen : itsMechanisms)
        listed = listed || sameOID(&chosen, mechanism);
      if (installed && !listed)
        itsMechanisms.push_back(*mechanism);
    }
  }
  // With nothing chosen, the state stays at msChoosingSSP, so chooseSSP may be called again.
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
  // GSS_ROUTINE_ERROR keeps only the routine-error bits, so calling errors and supplementary bits
  // do not affect the kind.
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
  // The token must begin with the 0x60 tag. A length byte with its high bit set counts the length
  // bytes after it, so 0x82 moves the OID to offset 4. The fixed OID encoding must follow in full.
  if (inToken.size() < 2 || static_cast<unsigned char>(inToken[0]) != 0x60)
    return false;
  size_t offset = 2;
  const auto length = static_cast<unsigned char>(inToken[1]);
  if (length & 0x80)
    offset += length & 0x7F;
  const std::string_view oid("\x06\x06\x2b\x06\x01\x05\x05\x02", 8);
  return inToken.size() >= offset + oid.size() && inToken.substr(offset, 8) == oid;
}

} // namespace

bool qfSSPI::chooseCredentials() {
  qfAssert(msChoosingCredentials == itsState);
  OM_uint32 minor = 0;
  if (!itsPrincipalName.empty()) {
    // The configured principal must have a key: acquiring it for Kerberos proves that now
    // rather than at the first ticket.
    gss_buffer_desc text{itsPrincipalName.size(), itsPrincipalName.data()};
    // "service/host[@REALM]" is a Kerberos principal; "service@host" a host-based name.
    const gss_OID type = itsPrincipalName.find('/') != std::string::npos
                             ? const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME)
                             : GSS_C_NT_HOSTBASED_SERVICE;
    // The imported name is kept for acceptedAsPrincipal and freed in release.
    OM_uint32 major = gss_import_name(&minor, &text, type, &itsAcceptorName);
    if (GSS_ERROR(major)) {
      recordError(major, minor, error_unknownCredentials);
      return false;
    }
    gss_OID_set_desc kerberos{1, &kKerberosMechanism};
    gss_cred_id_t check = GSS_C_NO_CREDENTIAL;
    // The check is limited to the Kerberos mechanism, and its credential is released at once; only
    // the success of acquiring it matters.
    major = gss_acquire_cred(&minor, itsAcceptorName, GSS_C_INDEFINITE, &kerberos, GSS_C_ACCEPT,
                             &check, nullptr, nullptr);
    if (GSS_ERROR(major)) {
      recordError(major, minor, acquireErrorKind(major));
      return false;
    }
    gss_release_cred(&minor, &check);
  }
  // SPNEGO credentials name no principal, so that NTLM (which has none) can be offered
  // beside Kerberos; a Kerberos context is checked against the principal once established.
  OM_uint32 major = GSS_S_COMPLETE;
  // limited stays true when the cached handle is reused or acquiring fails, so acquireErrorKind
  // chooses the kind. It turns false only when gss_set_neg_mechs refuses the chosen set, which is
  // reported as error_packageNotFound.
  bool limited = true;
  itsCredentials = credentialCache().get(
      mechanismKey("spnego", itsMechanisms),
      [&](OM_uint32& outMinor, gss_cred_id_t& outCredentials) {
        gss_OID_set_desc spnego{1, &kSPNEGOMechanism};
        const OM_uint32 acquired =
            gss_acquire_cred(&outMinor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &spnego, GSS_C_ACCEPT,
                             &outCredentials, nullptr, nullptr);
        if (GSS_ERROR(acquired))
          return acquired;
        gss_OID_set_desc allowed{itsMechanisms.size(), itsMechanisms.data()};
        // Restricting SPNEGO to the chosen mechanisms keeps it from offering others, and a refusal
        // returns an error so the cache releases the handle.
        const OM_uint32 limit = gss_set_neg_mechs(&outMinor, outCredentials, &allowed);
        limited = !GSS_ERROR(limit);
        return limit;
      },
      major, minor);
  // On failure the state stays at msChoosingCredentials.
  if (itsCredentials == GSS_C_NO_CREDENTIAL) {
    recordError(major, minor,
                limited ? acquireErrorKind(major) : static_cast<int>(error_packageNotFound));
    return false;
  }
  itsState = msReadyToAccept;
  return true;
}

// Returns true only while another round is needed. A completed context returns false with the
// state set to msAuthenticated, and a failure returns false with the error recorded, so callers
// must tell these apart by state or error kind.
bool qfSSPI::acceptSecurityContext(std::string_view inToken) {
  qfInfoLog& log = qfInfoLog::get();
  clearOutput();
  traceToken("qfSSPI::acceptSecurityContext - packet in ...", inToken);

  OM_uint32 minor = 0;
  // Clients without SPNEGO send raw Kerberos or NTLM tokens under "Negotiate": such a
  // handshake runs on credentials of the configured packages themselves.
  if (!itsContextExists && !isSPNEGOToken(inToken) && itsRawCredentials == GSS_C_NO_CREDENTIAL) {
    OM_uint32 major = GSS_S_COMPLETE;
    itsRawCredentials = credentialCache().get(
        mechanismKey("raw", itsMechanisms),
        [&](OM_uint32& outMinor, gss_cred_id_t& outCredentials) {
          gss_OID_set_desc chosen{itsMechanisms.size(), itsMechanisms.data()};
          return gss_acquire_cred(&outMinor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &chosen, GSS_C_ACCEPT,
                                  &outCredentials, nullptr, nullptr);
        },
        major, minor);
  }
  const gss_cred_id_t credentials =
      itsRawCredentials != GSS_C_NO_CREDENTIAL ? itsRawCredentials : itsCredentials;
  gss_buffer_desc input{inToken.size(), const_cast<char*>(inToken.data())};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  gss_name_t client = GSS_C_NO_NAME;
  gss_OID mechanism = GSS_C_NO_OID;
  OM_uint32 flags = 0;
  OM_uint32 lifetime = 0;
  // The context handle is created by the first call and carried in itsContext through the later
  // rounds.
  const OM_uint32 major =
      gss_accept_sec_context(&minor, &itsContext, credentials, &input, GSS_C_NO_CHANNEL_BINDINGS,
                             &client, &mechanism, &output, &flags, &lifetime, nullptr);
  // This is set even after a refused token, so later tokens never switch to raw credentials.
  itsContextExists = true;
  if (output.length > 0)
    itsOutputToken.assign(static_cast<const char*>(output.value), output.length);
  // The GSSAPI buffer is freed after copying whether or not it held bytes.
  if (output.value != nullptr) {
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);
  }
  // A newer client name replaces the stored one, and the old one is freed first.
  if (client != GSS_C_NO_NAME) {
    OM_uint32 ignored = 0;
    if (itsClientName != GSS_C_NO_NAME)
      gss_release_name(&ignored, &itsClientName);
    itsClientName = client;
  }

  bool needsMore = false;
  if (!GSS_ERROR(major)) {
    if (major & GSS_S_CONTINUE_NEEDED) {
      log.logFormat(5, "%s", "qfSSPI::acceptSecurityContext - Need to continue");
      needsMore = true;
    } else {
      log.logFormat(5, "%s", "qfSSPI::acceptSecurityContext - OK");
    }
    if (!itsOutputToken.empty())
      traceToken("qfSSPI::acceptSecurityContext - packet out ...", itsOutputToken);
    if (!needsMore) {
      // A completed context that fails the principal check keeps its output token cleared, and the
      // state is not set to msAuthenticated.
      if (!acceptedAsPrincipal(mechanism))
        return false;
      itsState = msAuthenticated;
    }
    return needsMore;
  }

  // A refused token: an error token GSSAPI may have produced is not sent.
  itsOutputToken.clear();
  const int kind = acceptErrorKind(major);
  if (kind == error_invalidToken)
    log.logFormat(5, "%s", "qfSSPI::acceptSecurityContext - Invalid token");
  else if (kind == error_logonDenied)
    log.logFormat(5, "%s", "qfSSPI::acceptSecurityContext - Logon denined");
  else
    log.logFormat(5, "qfSSPI::acceptSecurityContext - returning %X", major);
  recordError(major, minor, kind);
  return false;
}

bool qfSSPI::acceptedAsPrincipal(gss_const_OID inMechanism) {
  // The check applies only when a principal was configured and the established mechanism is
  // Kerberos; NTLM contexts always pass.
  if (itsAcceptorName == GSS_C_NO_NAME || !sameOID(inMechanism, &kKerberosMechanism))
    return true;
  OM_uint32 minor = 0;
  gss_name_t target = GSS_C_NO_NAME;
  OM_uint32 major = gss_inquire_context(&minor, itsContext, nullptr, &target, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  int equal = 0;
  // If the inquiry fails, no comparison is made and equal stays 0, so the context is rejected.
  if (!GSS_ERROR(major))
    major = gss_compare_name(&minor, itsAcceptorName, target, &equal);
  if (target != GSS_C_NO_NAME) {
    OM_uint32 ignored = 0;
    gss_release_name(&ignored, &target);
  }
  // Otherwise the context is refused as error_targetUnknown with the minor code of the last GSSAPI
  // call, and the state stays at msReadyToAccept.
  if (!GSS_ERROR(major) && equal != 0)
    return true;
  qfInfoLog::get().logFormat(5, "qfSSPI::acceptSecurityContext - returning %X",
                             static_cast<unsigned>(GSS_S_BAD_NAME));
  itsOutputToken.clear();
  itsErrorKind = error_targetUnknown;
  itsLastError = minor;
  itsLastErrorText = "The ticket is for another service than \"" + itsPrincipalName + "\".";
  return false;
}

bool qfSSPI::getToken() {
  // This gate lets lookupAccount run only on a completed context that has a client name.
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
  OM_uint32 minor = 0;
  gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
  const OM_uint32 major = gss_display_name(&minor, itsClientName, &buffer, nullptr);
  if (GSS_ERROR(major)) {
    recordError(major, minor, error_other);
    return false;
  }
  std::string name(static_cast<const char*>(buffer.value), buffer.length);
  gss_release_buffer(&minor, &buffer);
  // Some mechanisms count a terminating NUL in the name's length.
  while (!name.empty() && name.back() == '\0')
    name.pop_back();
  // Kerberos names read user@REALM, NTLM names DOMAIN\user.
  const size_t backslash = name.find('\\');
  const size_t at = name.rfind('@');
  if (backslash != std::string::npos) {
    outAccount.domain = name.substr(0, backslash);
    outAccount.user = name.substr(backslash + 1);
  } else if (at != std::string::npos) {
    outAccount.user = name.substr(0, at);
    outAccount.domain = name.substr(at + 1);
  } else {
    outAccount.user = name;
    outAccount.domain.clear();
  }
  // Names such as "@REALM" or "DOM\" leave the user empty and are refused.
  if (outAccount.user.empty()) {
    itsErrorKind = error_other;
    itsLastError = 0;
    itsLastErrorText = "The client's name \"" + name + "\" names no user.";
    return false;
  }
  // A name with no domain uses the bare user as its sid.
  outAccount.sid =
      outAccount.domain.empty() ? outAccount.user : outAccount.user + "@" + outAccount.domain;
  return true;
}

void qfSSPI::clearOutput() {
  itsOutputToken.clear();
}

void qfSSPI::release() {
  OM_uint32 minor = 0;
  clearOutput();
  // Only owned handles are freed here: the client name, the context and the acceptor name.
  if (itsClientName != GSS_C_NO_NAME)
    gss_release_name(&minor, &itsClientName);
  if (itsContext != GSS_C_NO_CONTEXT)
    gss_delete_sec_context(&minor, &itsContext, GSS_C_NO_BUFFER);
  itsCredentials = GSS_C_NO_CREDENTIAL; // the process's, kept in the cache
  if (itsAcceptorName != GSS_C_NO_NAME)
    gss_release_name(&minor, &itsAcceptorName);
  // Raw credentials also belong to the cache, so they are only forgotten, not released.
  itsRawCredentials = GSS_C_NO_CREDENTIAL;
  itsContextExists = false;
}

void qfSSPI::traceToken(std::string_view inTitle, std::string_view inToken) {
  qfInfoLog& log = qfInfoLog::get();
  // Nothing is formatted when level 6 is filtered out.
  if (log.isFiltered(6))
    return;
  log.logFormat(6, "%s (size: %u)", std::string(inTitle), static_cast<unsigned>(inToken.size()));
  if (isNTLMMessage(inToken)) {
    const uint32_t type = littleEndian32(inToken, 8);
    log.logFormat(6, "NTLM::Signature: %s", "NTLMSSP");
    log.logFormat(6, "NTLM::Type: %u", type);
    log.logFormat(6, "NTLM::Flags: 0x%X", littleEndian32(inToken, 12));
    if (inToken.size() > 15) {
      std::string data;
      // Authenticate messages show only the count of bytes after the 16-byte header. Negotiate and
      // challenge messages show those bytes in hex.
      if (type == kNTLMAuthenticate)
        data = " (" + std::to_string(inToken.size() - 16) + " bytes not logged)";
      else
        appendHex(data, inToken.substr(16));
      log.logFormat(6, "NTLM::Data: %s", data);
    }
    return;
  }
  std::string data;
  // Other tokens show only their first kTracedPrefix bytes, followed by a count of the bytes left
  // out.
  appendHex(data, inToken.substr(0, kTracedPrefix));
  if (inToken.size() > kTracedPrefix)
    data += " ... (" + std::to_string(inToken.size() - kTracedPrefix) + " bytes not logged)";
  log.logFormat(6, "Packet::Data: %s", data);
}
