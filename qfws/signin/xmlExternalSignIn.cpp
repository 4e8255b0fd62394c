/*
 * Turns an external sign-in callback path into its provider name, builds the redirect location
 * that reports a failed sign-in, and merges the gateway's settings into the pre-login reply.
 * PreLoginSettings::readPreferences fills only the footnote and the two preference flags, so the
 * caller sets the other fields before addPreLoginInfo writes them all into the answer element.
 */
#include "qfws/signin/xmlExternalSignIn.h"

#include <fmt/format.h>

#include "lattix/core/qfText.h"
#include "lattix/http/qfHTTP.h"
#include "lattix/xml/qfXMLUtil.h"

namespace xmlExternalSignIn {

namespace {

// A preference boolean: a number, non-zero true; anything else gives the default.
bool numberIsTrue(const std::string& inText, bool inDefault) {
  // A single leading sign is dropped, so "-0" reads false and "-3" true; a bare "+" leaves nothing
  // and gives the default.
  std::string_view text = inText;
  if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return inDefault;
  // Only digits remain here, so the result is true when any of them is non-zero: "007" is true and
  // "000" is false.
  return text.find_first_not_of('0') != std::string_view::npos;
}

// Booleans are written as "1" or "0" with a type="boolean" attribute, as the tests' expected
// output shows.
void addBoolean(pugi::xml_node ioParent, const char* inName, bool inValue) {
  pugi::xml_node element = qfXMLUtil::addTextChild(ioParent, inName, inValue ? "1" : "0");
  element.append_attribute("type") = "boolean";
}

} // namespace

// The slash form is tried first so the provider never starts with '/'. The offsets 9 and 8 are the
// lengths of the two prefixes, and any other path gives an empty provider.
std::string providerOf(std::string_view inPath) {
  if (qfStartsWithNoCase(inPath, "/auth_cb/"))
    return std::string(inPath.substr(9));
  if (qfStartsWithNoCase(inPath, "/auth_cb"))
    return std::string(inPath.substr(8));
  return "";
}

std::string errorLocation(int32_t inErrorValue, std::string_view inText) {
  std::string text(inText);
  // The text is encoded in place before formatting, so an '&' or '=' in the message cannot start
  // another query parameter.
  qfHTTP::urlEncode(text);
  return fmt::format("/?login_error={}&error_msg={}", inErrorValue, text);
}

void PreLoginSettings::readPreferences(
    const std::map<std::string, std::string, qfNoCaseLess>& inPreferences) {
  const auto footnote = inPreferences.find("LoginFootnote");
  loginFootnote = footnote == inPreferences.end() ? std::string() : footnote->second;
  const auto prefer = inPreferences.find("PreferExternalAuthentication");
  preferExternalPresent = prefer != inPreferences.end();
  // A value that is present but not a number still counts as present, with preferExternal false.
  // The && keeps prefer->second from being read at end().
  preferExternal = preferExternalPresent && numberIsTrue(prefer->second, false);
  const auto hide = inPreferences.find("HideDefaultLoginForm");
  hideDefaultLoginForm = hide != inPreferences.end() && numberIsTrue(hide->second, false);
}

void addPreLoginInfo(pugi::xml_node ioBody, const PreLoginSettings& inSettings) {
  // The answer is the first element child; any text or comment nodes before it are skipped.
  pugi::xml_node answer = ioBody.first_child();
  while (answer && answer.type() != pugi::node_element)
    answer = answer.next_sibling();
  if (answer) {
    pugi::xml_node options = answer.child("signInOptions");
    if (inSettings.hideDefaultLoginForm && options) {
      // Every child node is counted, and the form is removed only when something else is left, so
      // a form that is the sole option stays.
      size_t count = 0;
      for (pugi::xml_node child = options.first_child(); child; child = child.next_sibling())
        ++count;
      pugi::xml_node form = options.child("form");
      if (count > 1 && form)
        options.remove_child(form);
    }
    // Whenever the gateway has the preference, all of the central server's own preferExternalAuth
    // elements are removed, however many there are. The gateway's value is added below only when
    // it is true.
    if (inSettings.preferExternalPresent)
      while (pugi::xml_node prefer = answer.child("preferExternalAuth"))
        answer.remove_child(prefer);
  } else {
    answer = ioBody.append_child("web_getPreLoginInfo");
    // Setting empty text gives the form a text child, so it prints as <form></form> rather than as
    // an empty tag.
    answer.append_child("signInOptions").append_child("form").text() = "";
  }
  if (inSettings.preferExternalPresent && inSettings.preferExternal)
    addBoolean(answer, "preferExternalAuth", true);
  // These are appended after any kept content, in a fixed order that the tests check.
  qfXMLUtil::addTextChild(answer, "centralServer", inSettings.centralServer.c_str());
  addBoolean(answer, "centralServerFixed", inSettings.centralServerFixed);
  if (!inSettings.loginFootnote.empty())
    qfXMLUtil::addTextChild(answer, "loginFootnote", inSettings.loginFootnote.c_str());
  addBoolean(answer, "ssoEnabled", inSettings.ssoEnabled);
  qfXMLUtil::addTextChild(answer, "version", inSettings.version.c_str());
}

} // namespace xmlExternalSignIn
