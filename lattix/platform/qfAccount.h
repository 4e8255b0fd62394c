// The account the process runs under and the host it runs on, as the web gateway reports
// them at start-up and uses for its default service principal.
#pragma once

#include <string>

struct qfAccountInfo {
  std::string name;   // the user name of the effective user id
  std::string domain; // the host's DNS domain, else the default Kerberos realm, else ""
  std::string sid;    // "S-1-22-1-<uid>", the Unix-user form of a security identifier
};

// The effective user's account; false when the user id has no account entry.
bool qfCurrentAccount(qfAccountInfo& outAccount);
// The account of a login name: a "DOMAIN\user" name is looked up by its part after the last
// backslash. False when there is no such account (or the name is empty).
bool qfAccountByName(const std::string& inLoginName, qfAccountInfo& outAccount);
// The host name; false when it cannot be read.
bool qfHostName(std::string& outName);
