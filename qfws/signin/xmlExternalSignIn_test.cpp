/*
 * Checks the three helpers: providerOf on a table of paths, errorLocation's encoding, and
 * addPreLoginInfo through parameterised cases. Each case starts from an optional central answer
 * and a preference map, prints the body's children and looks for an expected fragment.
 */
#include "qfws/signin/xmlExternalSignIn.h"

#include <gtest/gtest.h>

#include "lattix/xml/qfXMLUtil.h"

namespace {

using namespace xmlExternalSignIn;

// The cases cover both prefixes, an empty provider after either, a prefix with no slash before the
// name ("/auth_cbSaml"), and a provider that keeps its own slashes.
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
  for (const auto& testCase : kCases)
    EXPECT_EQ(providerOf(testCase.path), testCase.provider) << testCase.path;
}

TEST(ExternalSignIn, ErrorLocationEncodesTheText) {
  EXPECT_EQ(errorLocation(515, "External authentication failed."),
            "/?login_error=515&error_msg=External%20authentication%20failed.");
  // Space, '&', '=' and '/' are percent-encoded with upper-case hex, while '~', '_' and '-' are
  // kept. Each byte of the two-byte UTF-8 character is encoded on its own.
  EXPECT_EQ(errorLocation(16393, "a & b=c/d~_-\xc3\xa9"),
            "/?login_error=16393&error_msg=a%20%26%20b%3Dc%2Fd~_-%C3%A9");
  // An empty message still gives the parameter, and a negative value is written with its sign.
  EXPECT_EQ(errorLocation(-1, ""), "/?login_error=-1&error_msg=");
}

// One case: an empty centralAnswer leaves the body without an answer, so addPreLoginInfo must
// create web_getPreLoginInfo itself.
struct PreLoginCase {
  const char* name;
  const char* centralAnswer; // the reply body's content; "" for none
  std::map<std::string, std::string, qfNoCaseLess> preferences;
  const char* expected; // the answer element as printed
};

class PreLoginTest : public testing::TestWithParam<PreLoginCase> {};

TEST_P(PreLoginTest, AddsTheGatewaySettings) {
  const PreLoginCase& testCase = GetParam();
  pugi::xml_document document;
  pugi::xml_node body = document.append_child("Body");
  if (*testCase.centralAnswer != '\0') {
    // The central answer is parsed into its own document and its root element is copied in, so it
    // becomes the body's only child.
    pugi::xml_document answer;
    ASSERT_TRUE(answer.load_string(testCase.centralAnswer));
    body.append_copy(answer.document_element());
  }
  PreLoginSettings settings;
  settings.readPreferences(testCase.preferences);
  // These are set after readPreferences, which fills only the footnote and the two preference
  // flags.
  settings.centralServer = "central.example";
  settings.centralServerFixed = true;
  settings.ssoEnabled = false;
  settings.version = "10.5.0";
  addPreLoginInfo(body, settings);

  std::string text;
  // Each child is copied into its own document to be printed. The printer writes empty elements as
  // "<form />", which is why the expected texts differ from the inputs.
  for (pugi::xml_node child : body.children()) {
    std::string piece;
    pugi::xml_document copy;
    copy.append_copy(child);
    qfXMLUtil::printXML(copy, piece);
    text += piece;
  }
  // This is a substring match, so an expected text may stop at the first element that matters, as
  // "<R><centralServer>" does.
  EXPECT_NE(text.find(testCase.expected), std::string::npos) << text;
}

// A preference of "0" removes the central answer's preferExternalAuth and adds nothing. A
// preference of "1" replaces it with the typed element. With no preference, as in
// AnswerKeptAndExtended, the element is kept as sent.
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
