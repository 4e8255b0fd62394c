#include "qfws/signin/xmlExternalSignIn.h"

#include <gtest/gtest.h>

#include "lattix/xml/qfXMLUtil.h"

namespace {

using namespace xmlExternalSignIn;

TEST(ExternalSignIn, ProviderOfThePath) {
  const struct {
    const char* path;
    const char* provider;
  } kCases[] = {
      {"/auth_cb/OpenIdProvider", "OpenIdProvider"},
      {"/AUTH_CB/x", "x"},
      {"/auth_cb", ""},
      {"/auth_cb/", ""},
      {"/auth_cbSaml", "Saml"},
      {"/auth_cb/a/b", "a/b"},
  };
  for (const auto& theCase : kCases)
    EXPECT_EQ(providerOf(theCase.path), theCase.provider) << theCase.path;
}

TEST(ExternalSignIn, ErrorLocationEncodesTheText) {
  EXPECT_EQ(errorLocation(515, "External authentication failed."),
            "/?login_error=515&error_msg=External%20authentication%20failed.");
  EXPECT_EQ(errorLocation(16393, "a & b=c/d~_-\xc3\xa9"),
            "/?login_error=16393&error_msg=a%20%26%20b%3Dc%2Fd~_-%C3%A9");
  EXPECT_EQ(errorLocation(-1, ""), "/?login_error=-1&error_msg=");
}

struct PreLoginCase {
  const char* name;
  const char* centralAnswer; // the reply body's content; "" for none
  std::map<std::string, std::string, qfNoCaseLess> preferences;
  const char* expected; // the answer element as printed
};

class PreLoginTest : public testing::TestWithParam<PreLoginCase> {};

TEST_P(PreLoginTest, AddsTheGatewaySettings) {
  const PreLoginCase& theCase = GetParam();
  pugi::xml_document theDocument;
  pugi::xml_node theBody = theDocument.append_child("Body");
  if (*theCase.centralAnswer != '\0') {
    pugi::xml_document theAnswer;
    ASSERT_TRUE(theAnswer.load_string(theCase.centralAnswer));
    theBody.append_copy(theAnswer.document_element());
  }
  PreLoginSettings theSettings;
  theSettings.readPreferences(theCase.preferences);
  theSettings.centralServer = "central.example";
  theSettings.centralServerFixed = true;
  theSettings.ssoEnabled = false;
  theSettings.version = "10.5.0";
  addPreLoginInfo(theBody, theSettings);

  std::string theText;
  for (pugi::xml_node theChild : theBody.children()) {
    std::string thePiece;
    pugi::xml_document theCopy;
    theCopy.append_copy(theChild);
    qfXMLUtil::printXML(theCopy, thePiece);
    theText += thePiece;
  }
  EXPECT_NE(theText.find(theCase.expected), std::string::npos) << theText;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreLoginTest,
    testing::Values(
        PreLoginCase{
            "NoAnswerGivesTheFormOption",
            "",
            {},
            "<web_getPreLoginInfo><signInOptions><form></form></signInOptions><centralServer>"
            "central.example</centralServer><centralServerFixed type=\"boolean\">1"
            "</centralServerFixed><ssoEnabled type=\"boolean\">0</ssoEnabled><version>"
            "10.5.0</version></web_getPreLoginInfo>"},
        PreLoginCase{"AnswerKeptAndExtended",
                     "<web_getPreLoginInfoResponse><signInOptions><form/><externalProviders/>"
                     "</signInOptions><preferExternalAuth>1</preferExternalAuth>"
                     "</web_getPreLoginInfoResponse>",
                     {{"LoginFootnote", "Ask the help desk."}},
                     "<web_getPreLoginInfoResponse><signInOptions><form /><externalProviders />"
                     "</signInOptions><preferExternalAuth>1</preferExternalAuth><centralServer>"
                     "central.example</centralServer><centralServerFixed type=\"boolean\">1"
                     "</centralServerFixed><loginFootnote>Ask the help desk.</loginFootnote>"
                     "<ssoEnabled type=\"boolean\">0</ssoEnabled><version>10.5.0</version>"},
        PreLoginCase{"HideFormWithOtherOptions",
                     "<R><signInOptions><form/><externalProviders/></signInOptions></R>",
                     {{"HideDefaultLoginForm", "1"}},
                     "<R><signInOptions><externalProviders /></signInOptions><centralServer>"},
        PreLoginCase{"HideFormKeepsTheOnlyOption",
                     "<R><signInOptions><form/></signInOptions></R>",
                     {{"HideDefaultLoginForm", "1"}},
                     "<R><signInOptions><form /></signInOptions><centralServer>"},
        PreLoginCase{"PreferExternalFalseRemovesTheServers",
                     "<R><preferExternalAuth>1</preferExternalAuth></R>",
                     {{"PreferExternalAuthentication", "0"}},
                     "<R><centralServer>"},
        PreLoginCase{"PreferExternalTrueReplacesTheServers",
                     "<R><preferExternalAuth>0</preferExternalAuth></R>",
                     {{"PreferExternalAuthentication", "1"}},
                     "<R><preferExternalAuth type=\"boolean\">1</preferExternalAuth>"
                     "<centralServer>"}),
    [](const testing::TestParamInfo<PreLoginCase>& inInfo) { return inInfo.param.name; });

} // namespace
