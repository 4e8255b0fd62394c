/*
 * Looks up the effective user or a named login in the passwd database and fills an account with
 * its login name, a domain and a SID built from the numeric user id. The domain comes from the
 * canonical name of the host as resolved by getaddrinfo, and falls back to the default_realm line
 * of the Kerberos configuration. Both lookups use the reentrant getpwuid_r and getpwnam_r with a
 * fixed stack buffer.
 */
#include "lattix/platform/qfAccount.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace {

// The host's DNS domain: the part after the first dot of its canonical name.
std::string dnsDomain() {
  std::string theHost;
  if (!qfHostName(theHost))
    return "";
  addrinfo theHints{};
  // AI_CANONNAME asks the resolver to put the host's canonical name in the first result;
  // SOCK_STREAM keeps one entry per address.
  theHints.ai_flags = AI_CANONNAME;
  theHints.ai_socktype = SOCK_STREAM;
  addrinfo* theList = nullptr;
  std::string theDomain;
  if (::getaddrinfo(theHost.c_str(), nullptr, &theHints, &theList) == 0 && theList != nullptr) {
    if (theList->ai_canonname != nullptr) {
      const std::string_view theName = theList->ai_canonname;
      const size_t theDot = theName.find('.');
      // A name without a dot, or one that ends right after its first dot, leaves the domain empty
      // so that fillAccount falls back to the realm.
      if (theDot != std::string_view::npos && theDot + 1 < theName.size())
        theDomain = theName.substr(theDot + 1);
    }
  }
  // Freed whenever the resolver handed back a list, whether or not that list held a canonical
  // name.
  if (theList != nullptr)
    ::freeaddrinfo(theList);
  return theDomain;
}

// "default_realm = X" of the Kerberos configuration, or "".
std::string defaultRealm() {
  const char* theFile = std::getenv("KRB5_CONFIG");
  // KRB5_CONFIG replaces the default path; an unreadable file yields no lines and so returns "".
  std::ifstream theStream(theFile != nullptr ? theFile : "/etc/krb5.conf");
  for (std::string theLine; std::getline(theStream, theLine);) {
    const size_t theKey = theLine.find("default_realm");
    const size_t theEquals = theLine.find('=');
    // The key must come before the first '=' on the line; the first line that matches wins.
    if (theKey == std::string::npos || theEquals == std::string::npos || theEquals < theKey)
      continue;
    std::string_view theValue = std::string_view(theLine).substr(theEquals + 1);
    while (!theValue.empty() && (theValue.front() == ' ' || theValue.front() == '\t'))
      theValue.remove_prefix(1);
    while (!theValue.empty() &&
           (theValue.back() == ' ' || theValue.back() == '\t' || theValue.back() == '\r'))
      theValue.remove_suffix(1);
    return std::string(theValue);
  }
  return "";
}

// An account as the system knows it: the login name, the host's domain, a SID made of the
// user id.
void fillAccount(const passwd& inEntry, qfAccountInfo& outAccount) {
  outAccount.name = inEntry.pw_name;
  outAccount.domain = dnsDomain();
  if (outAccount.domain.empty())
    outAccount.domain = defaultRealm();
  outAccount.sid = "S-1-22-1-" + std::to_string(inEntry.pw_uid);
}

} // namespace

bool qfCurrentAccount(qfAccountInfo& outAccount) {
  const uid_t theUid = ::geteuid();
  passwd theEntry{};
  passwd* theFound = nullptr;
  // A buffer too small for the entry makes getpwuid_r fail, which is reported as no account.
  char theBuffer[4096];
  if (::getpwuid_r(theUid, &theEntry, theBuffer, sizeof(theBuffer), &theFound) != 0 ||
      theFound == nullptr)
    return false;
  fillAccount(theEntry, outAccount);
  return true;
}

bool qfAccountByName(const std::string& inLoginName, qfAccountInfo& outAccount) {
  const size_t theSlash = inLoginName.rfind('\\');
  const std::string theUser =
      theSlash == std::string::npos ? inLoginName : inLoginName.substr(theSlash + 1);
  // A name with an embedded NUL would be cut short by c_str and match a different account, so it
  // is refused.
  if (theUser.empty() || theUser.find('\0') != std::string::npos)
    return false;
  passwd theEntry{};
  passwd* theFound = nullptr;
  char theBuffer[4096];
  if (::getpwnam_r(theUser.c_str(), &theEntry, theBuffer, sizeof(theBuffer), &theFound) != 0 ||
      theFound == nullptr)
    return false;
  fillAccount(theEntry, outAccount);
  return true;
}

bool qfHostName(std::string& outName) {
  char theName[256] = {};
  // One byte is held back so the array stays NUL-terminated even if gethostname truncates; an
  // empty name counts as failure.
  if (::gethostname(theName, sizeof(theName) - 1) != 0 || theName[0] == '\0')
    return false;
  outName = theName;
  return true;
}
