#include "qfws/signin/xmlExternalSignIn.h"

#include <fmt/format.h>

#include "lattix/core/qfText.h"
#include "lattix/http/qfHTTP.h"
#include "lattix/xml/qfXMLUtil.h"

namespace xmlExternalSignIn {

namespace {

// A preference boolean: a number, non-zero true; anything else gives the default.
bool numberIsTrue(const std::string& inText, bool inDefault) {
  std::string_view theText = inText;
  if (!theText.empty() && (theText.front() == '+' || theText.front() == '-'))
    theText.remove_prefix(1);
  if (theText.empty() || theText.find_first_not_of("0123456789") != std::string_view::npos)
    return inDefault;
  return theText.find_first_not_of('0') != std::string_view::npos;
}

void addBoolean(pugi::xml_node ioParent, const char* inName, bool inValue) {
  pugi::xml_node theElement = qfXMLUtil::addTextChild(ioParent, inName, inValue ? "1" : "0");
  theElement.append_attribute("type") = "boolean";
}

} // namespace

std::string providerOf(std::string_view inPath) {
  if (qfStartsWithNoCase(inPath, "/auth_cb/"))
    return std::string(inPath.substr(9));
  if (qfStartsWithNoCase(inPath, "/auth_cb"))
    return std::string(inPath.substr(8));
  return "";
}

std::string errorLocation(int32_t inErrorValue, std::string_view inText) {
  std::string theText(inText);
  qfHTTP::urlEncode(theText);
  return fmt::format("/?login_error={}&error_msg={}", inErrorValue, theText);
}

void PreLoginSettings::readPreferences(
    const std::map<std::string, std::string, qfNoCaseLess>& inPreferences) {
  const auto theFootnote = inPreferences.find("LoginFootnote");
  loginFootnote = theFootnote == inPreferences.end() ? std::string() : theFootnote->second;
  const auto thePrefer = inPreferences.find("PreferExternalAuthentication");
  preferExternalPresent = thePrefer != inPreferences.end();
  preferExternal = preferExternalPresent && numberIsTrue(thePrefer->second, false);
  const auto theHide = inPreferences.find("HideDefaultLoginForm");
  hideDefaultLoginForm = theHide != inPreferences.end() && numberIsTrue(theHide->second, false);
}

void addPreLoginInfo(pugi::xml_node ioBody, const PreLoginSettings& inSettings) {
  pugi::xml_node theAnswer = ioBody.first_child();
  while (theAnswer && theAnswer.type() != pugi::node_element)
    theAnswer = theAnswer.next_sibling();
  if (theAnswer) {
    pugi::xml_node theOptions = theAnswer.child("signInOptions");
    if (inSettings.hideDefaultLoginForm && theOptions) {
      size_t theCount = 0;
      for (pugi::xml_node theChild = theOptions.first_child(); theChild;
           theChild = theChild.next_sibling())
        ++theCount;
      pugi::xml_node theForm = theOptions.child("form");
      if (theCount > 1 && theForm)
        theOptions.remove_child(theForm);
    }
    if (inSettings.preferExternalPresent)
      while (pugi::xml_node thePrefer = theAnswer.child("preferExternalAuth"))
        theAnswer.remove_child(thePrefer);
  } else {
    theAnswer = ioBody.append_child("web_getPreLoginInfo");
    theAnswer.append_child("signInOptions").append_child("form").text() = "";
  }
  if (inSettings.preferExternalPresent && inSettings.preferExternal)
    addBoolean(theAnswer, "preferExternalAuth", true);
  qfXMLUtil::addTextChild(theAnswer, "centralServer", inSettings.centralServer.c_str());
  addBoolean(theAnswer, "centralServerFixed", inSettings.centralServerFixed);
  if (!inSettings.loginFootnote.empty())
    qfXMLUtil::addTextChild(theAnswer, "loginFootnote", inSettings.loginFootnote.c_str());
  addBoolean(theAnswer, "ssoEnabled", inSettings.ssoEnabled);
  qfXMLUtil::addTextChild(theAnswer, "version", inSettings.version.c_str());
}

} // namespace xmlExternalSignIn
