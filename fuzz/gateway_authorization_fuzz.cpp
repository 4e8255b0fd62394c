// Fuzz target for the gateway's Authorization header processing. Each input is split at
// newlines into the header values of consecutive requests on one connection, which share the
// connection's Negotiate state as they would in the handler. Negotiate runs on real GSSAPI
// acceptor credentials: a keytab for HTTP/localhost is written with ktutil at start-up (when
// ktutil is missing, Negotiate stops at its credentials, which is covered as well).
// Checks that a handshake that continues answers with a Negotiate token, that credentials are
// only ever Basic ones (no input can forge a ticket), and that a Basic user name never holds
// the colon it was split at.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/core/qfInfoLog.h"
#include "qfws/signin/xmlAuthorization.h"

// The NTLM mechanism (gss-ntlmssp) loses a small block each time acceptor credentials are
// acquired; the gateway acquires them once per process. That loss is not ours to report.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\n";
}

namespace {

std::filesystem::path gFolder; // the realm's files, removed at exit

void prepareRealm() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("qfws-authorization-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  gFolder = folder;
  std::atexit([] {
    std::error_code error;
    std::filesystem::remove_all(gFolder, error);
  });
  const std::string config = (folder / "krb5.conf").string();
  const std::string keytab = (folder / "http.keytab").string();
  std::ofstream(config) << "[libdefaults]\n default_realm = FUZZ.LOCAL\n";
  setenv("KRB5_CONFIG", config.c_str(), 1);
  setenv("KRB5_KTNAME", ("FILE:" + keytab).c_str(), 1);
  setenv("KRB5RCACHEDIR", folder.c_str(), 1);
  const std::string command = "printf 'addent -password -p HTTP/localhost@FUZZ.LOCAL -k 1 -e "
                              "aes256-cts-hmac-sha1-96\\nfuzz-key\\nwkt " +
                              keytab + "\\nquit\\n' | ktutil >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "ktutil failed: Negotiate stops at its credentials\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qfInfoLog::get().setLevel(6); // token traces run too; the destination stays the default
  qfInfoLog::get().setDestination(0);
  prepareRealm();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  xmlSignInSettings settings;
  settings.basicEnabled = inSize > 0 && (inData[0] & 1) != 0;
  settings.negotiateEnabled = true;
  settings.negotiatePackages = inSize > 0 && (inData[0] & 2) != 0 ? "Kerberos,NTLM" : "Kerberos";
  const std::string input(reinterpret_cast<const char*>(inData), inSize);
  std::shared_ptr<qfSSPI> sspi;
  size_t start = inSize > 0 ? 1 : 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos)
      end = input.size();
    xmlConnectionInfo credentials;
    std::string challenge;
    const auto outcome =
        xmlAuthorization::process(std::string_view(input).substr(start, end - start), settings,
                                  sspi, false, credentials, challenge);
    if (outcome == xmlAuthorization::outcome_credentials ||
        outcome == xmlAuthorization::outcome_continue)
      qfFuzzAccepted();
    if (outcome == xmlAuthorization::outcome_continue &&
        (challenge.rfind("Negotiate ", 0) != 0 || !sspi))
      std::abort();
    if (outcome == xmlAuthorization::outcome_credentials &&
        (credentials.authType != xmlAuthentication::basic ||
         credentials.loginName.find(':') != std::string::npos))
      std::abort();
    if (outcome != xmlAuthorization::outcome_continue && sspi &&
        sspi->state() != qfSSPI::msReadyToAccept)
      std::abort();
    start = end + 1;
  }
  return 0;
}
