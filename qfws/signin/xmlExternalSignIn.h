// xmlExternalSignIn: the pieces of external sign-in and of the pre-login information that do
// not need the network. The callback itself is xmlSignInCallback (qfws/session): it asks the
// central server who the provider's user is, opens a session for that user and sends the
// browser on with a 307.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lattix/core/qfText.h"

namespace xmlExternalSignIn {

// The text a failed callback reports when the failure names none of its own.
inline constexpr const char kTextFailed[] = "External authentication failed.";
inline constexpr int32_t kErrFailed = 16397;
// Errors whose own text the browser may see: the others could tell an attacker too much.
inline constexpr int32_t kErrShownFirst = 16393;
inline constexpr int32_t kErrShownSecond = 1028;

// The provider a callback path names: the rest after "/auth_cb/" (or after "/auth_cb");
// prefixes compared without regard to ASCII case.
std::string providerOf(std::string_view inPath);

// "/?login_error=<value>&error_msg=<URL-encoded text>".
std::string errorLocation(int32_t inErrorValue, std::string_view inText);

// What the gateway adds to the pre-login information.
struct PreLoginSettings {
  std::string loginFootnote;          // "LoginFootnote"
  bool preferExternalPresent = false; // "PreferExternalAuthentication" is set
  bool preferExternal = false;        // ... and its value
  bool hideDefaultLoginForm = false;  // "HideDefaultLoginForm"
  std::string centralServer;          // the default central server
  bool centralServerFixed = false;    // "FixedCentralServer"
  bool ssoEnabled = false;            // Negotiate is configured
  std::string version;                // the gateway's version number

  // The three preferences from the gateway's preferences (booleans are numbers, non-zero
  // true, as the preferences file reads them).
  void readPreferences(const std::map<std::string, std::string, qfNoCaseLess>& inPreferences);
};

// Adds the gateway's settings to a pre-login reply body: edits the central server's answer
// (the body's first element) or, when there is none, creates "web_getPreLoginInfo" with the
// form sign-in option.
void addPreLoginInfo(pugi::xml_node ioBody, const PreLoginSettings& inSettings);

} // namespace xmlExternalSignIn
