// qfSSPI: the Negotiate state of one HTTP connection, on MIT GSSAPI with SPNEGO.
//
// The gateway accepts security contexts: it acquires acceptor credentials (the configured
// principal, or any key of the keytab when none is configured), restricts SPNEGO to the
// configured packages (Kerberos; NTLM through the gss-ntlmssp mechanism when it is
// installed), and feeds the client's tokens to gss_accept_sec_context until the context is
// established. The client's account then comes from the context's source name.
//
// Ownership: one object per HTTP connection, created on the connection's first Negotiate
// request and used only by that connection's handler thread. It owns its GSSAPI credentials,
// context and names, and releases them when dropped; acceptor credentials are acquired once
// per process and shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gssapi/gssapi.h>

class qfSSPI {
public:
  enum State : int {
    msChoosingSSP = 0,
    msChoosingCredentials = 1,
    msReadyToConnect = 2, // client mode; the gateway never uses it
    msReadyToAccept = 3,
    msAuthenticated = 4,
  };

  // The failure class of the last call; callers only test whether one is set.
  enum ErrorKind : int {
    error_none = 0,
    error_invalidHandle = 1,
    error_targetUnknown = 2,
    error_internal = 3,
    error_noCredentials = 4,
    error_packageNotFound = 5,
    error_unknownCredentials = 6,
    error_notOwner = 7,
    error_insufficientMemory = 8,
    error_logonDenied = 9,
    error_noAuthority = 10,
    error_invalidToken = 11,
    error_noInterface = 14,
    error_other = 22,
  };

  // The client account of an established context.
  struct Account {
    std::string user;
    std::string domain;
    std::string sid; // the principal name user@REALM (or DOMAIN\user for NTLM)
  };

  // Server mode. Lists the installed mechanisms; error kind 14 when GSSAPI offers none.
  qfSSPI();
  ~qfSSPI();
  qfSSPI(const qfSSPI&) = delete;
  qfSSPI& operator=(const qfSSPI&) = delete;

  // Names the keytab acceptor credentials come from, for the whole process (instead of
  // KRB5_KTNAME). False when GSSAPI refuses it.
  static bool setKeytab(const std::string& inPath);
  // The package name of a mechanism: "Kerberos", "NTLM", "Negotiate", else its dotted OID.
  static std::string packageName(gss_const_OID inMechanism);

  // The principal to accept as: "HTTP/host.example.com[@REALM]" (a Kerberos principal
  // name), "HTTP@host.example.com" (a host-based service name), or empty for any key of the
  // keytab.
  void setPrincipalName(std::string inName) { itsPrincipalName = std::move(inName); }
  // Keeps the package list ("Kerberos,NTLM"); state → choosing credentials. False when no
  // listed package is installed.
  bool chooseSSP(std::string_view inPackageList);
  // Acquires the acceptor credentials for SPNEGO limited to the chosen packages; state →
  // ready to accept.
  bool chooseCredentials();
  // Feeds one input token to the context. True when the client must send another token
  // (the output token holds the answer); false when the context is established (state
  // authenticated) or the token was refused (error kind set).
  bool acceptSecurityContext(std::string_view inToken);
  // Whether the context names its client; error kind 22 when not.
  bool getToken();
  // The account of the established context.
  bool lookupAccount(Account& outAccount);
  // Frees the output token.
  void clearOutput();
  // Frees the context, names and credentials.
  void release();

  State state() const { return itsState; }
  int errorKind() const { return itsErrorKind; }
  // The GSSAPI minor status of the last failure, and the status texts of the failure.
  uint32_t lastError() const { return itsLastError; }
  const std::string& lastErrorText() const { return itsLastErrorText; }
  const std::string& outputToken() const { return itsOutputToken; }
  const std::string& packageList() const { return itsPackageList; }
  const std::string& principalName() const { return itsPrincipalName; }
  const std::vector<std::string>& installedPackages() const { return itsInstalledPackages; }

  // The trace of a token at debug level 6 (see the implementation for what is withheld).
  static void traceToken(std::string_view inTitle, std::string_view inToken);

private:
  // Whether an established context was accepted as the configured principal (Kerberos
  // only; NTLM names no service). Records the failure when not.
  bool acceptedAsPrincipal(gss_const_OID inMechanism);
  // Records a failed call: minor status, texts and error kind.
  void recordError(OM_uint32 inMajor, OM_uint32 inMinor, int inKind);

  const bool itsServerMode = true;
  int itsErrorKind = error_none;
  uint32_t itsLastError = 0;
  std::string itsLastErrorText;
  State itsState = msChoosingSSP;
  std::string itsPackageName;
  std::string itsPackageList;
  std::string itsPrincipalName;
  std::string itsOutputToken;
  std::vector<gss_OID_desc> itsMechanisms; // the chosen packages (static OIDs)
  // Acceptor credentials, shared by the process (never released here): SPNEGO limited to the
  // packages, and the packages themselves for raw tokens.
  gss_cred_id_t itsCredentials = GSS_C_NO_CREDENTIAL;
  gss_cred_id_t itsRawCredentials = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t itsContext = GSS_C_NO_CONTEXT;
  gss_name_t itsClientName = GSS_C_NO_NAME;
  gss_name_t itsAcceptorName = GSS_C_NO_NAME; // the configured principal, when one is
  bool itsContextExists = false;
  std::vector<std::string> itsInstalledPackages;
};
