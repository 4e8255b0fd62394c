#include "qfws/signin/xmlAuthorization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/http/qfHTTP.h"
#include "tests/support/qfTestLog.h"

// The NTLM mechanism (gss-ntlmssp) loses a small block each time acceptor credentials are
// acquired; the gateway acquires them once per process. That loss is not ours to report.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\n";
}

namespace {

using qftest::LogCapture;

std::string basic(std::string_view inText) {
  return "Basic " + qfHTTP::base64Encode(inText);
}

xmlSignInSettings settings(bool inBasic, const char* inPackages) {
  xmlSignInSettings theSettings;
  theSettings.basicEnabled = inBasic;
  theSettings.negotiatePackages = inPackages;
  theSettings.negotiateEnabled = *inPackages != '\0';
  return theSettings;
}

struct BasicCase {
  const char* name;
  std::string header;
  bool accepted;
  const char* user;
  const char* password;
};

class BasicHeaderTest : public testing::TestWithParam<BasicCase> {};

TEST_P(BasicHeaderTest, SplitsAtTheFirstColon) {
  const BasicCase& theCase = GetParam();
  std::shared_ptr<qfSSPI> theSSPI;
  xmlConnectionInfo theCredentials;
  std::string theChallenge;
  LogCapture theLog;
  const xmlAuthorization::Outcome theOutcome = xmlAuthorization::process(
      theCase.header, settings(true, ""), theSSPI, false, theCredentials, theChallenge);
  EXPECT_TRUE(theChallenge.empty());
  EXPECT_FALSE(theSSPI);
  if (!theCase.accepted) {
    EXPECT_EQ(theOutcome, xmlAuthorization::outcome_none);
    EXPECT_EQ(theCredentials.authType, xmlAuthentication::none);
    EXPECT_TRUE(theLog.contains("Basic authorization error; data <")) << theLog.all();
    return;
  }
  ASSERT_EQ(theOutcome, xmlAuthorization::outcome_credentials);
  EXPECT_EQ(theCredentials.authType, xmlAuthentication::basic);
  EXPECT_EQ(theCredentials.loginName, theCase.user);
  EXPECT_EQ(theCredentials.password, theCase.password);
  EXPECT_FALSE(theCredentials.windowsAccount);
  EXPECT_TRUE(theCredentials.sessionId.empty());
  // A password never reaches the log.
  if (*theCase.password != '\0') {
    EXPECT_FALSE(theLog.contains(theCase.password)) << theLog.all();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BasicHeaderTest,
    testing::Values(
        BasicCase{"ColonInPassword", basic("user:pa:ss"), true, "user", "pa:ss"},
        BasicCase{"EmptyPassword", basic("user:"), true, "user", ""},
        BasicCase{"EmptyUserAndPassword", basic(":"), true, "", ""},
        BasicCase{"LowerCaseScheme", "basic " + qfHTTP::base64Encode("al:pw"), true, "al", "pw"},
        BasicCase{"UpperCaseScheme", "BASIC " + qfHTTP::base64Encode("al:pw"), true, "al", "pw"},
        // Characters outside the alphabet are skipped while decoding.
        BasicCase{"NoiseInBase64", "Basic YWxp*Y2U6 #Ym9i!", true, "alice", "bob"},
        BasicCase{"Utf8", basic("j\xc3\xb6rg:p\xc3\xa4ss"), true, "j\xc3\xb6rg", "p\xc3\xa4ss"},
        BasicCase{"NoColon", basic("user"), false, "", ""},
        BasicCase{"EmptyValue", "Basic ", false, "", ""},
        BasicCase{"BrokenBase64", "Basic !!!!", false, "", ""}),
    [](const testing::TestParamInfo<BasicCase>& inInfo) { return inInfo.param.name; });

TEST(BasicHeader, TextWithoutColonIsNotLogged) {
  // A bare secret (no user name) must not reach the log either.
  LogCapture theLog;
  std::string theUser;
  std::string thePassword;
  EXPECT_FALSE(
      xmlAuthorization::parseBasic(qfHTTP::base64Encode("s3cr3t-key"), theUser, thePassword));
  EXPECT_TRUE(theLog.contains("Basic authorization error; data <10 bytes not logged>"))
      << theLog.all();
  EXPECT_FALSE(theLog.contains("s3cr3t")) << theLog.all();
}

struct SchemeCase {
  const char* name;
  bool basic;
  const char* packages;
  const char* header;
  const char* logged;
};

class SchemeTest : public testing::TestWithParam<SchemeCase> {};

TEST_P(SchemeTest, RunsWithoutCredentials) {
  const SchemeCase& theCase = GetParam();
  const uint8_t theLevel = qfInfoLog::get().level();
  qfInfoLog::get().setLevel(6);
  LogCapture theLog;
  std::shared_ptr<qfSSPI> theSSPI;
  xmlConnectionInfo theCredentials;
  theCredentials.loginName = "stale";
  std::string theChallenge;
  const xmlAuthorization::Outcome theOutcome =
      xmlAuthorization::process(theCase.header, settings(theCase.basic, theCase.packages), theSSPI,
                                false, theCredentials, theChallenge);
  qfInfoLog::get().setLevel(theLevel);
  EXPECT_EQ(theOutcome, xmlAuthorization::outcome_none);
  EXPECT_EQ(theCredentials.authType, xmlAuthentication::none);
  EXPECT_TRUE(theCredentials.loginName.empty());
  EXPECT_TRUE(theChallenge.empty());
  EXPECT_FALSE(theSSPI);
  EXPECT_TRUE(theLog.contains(theCase.logged)) << theLog.all();
  EXPECT_FALSE(theLog.contains("secret-token")) << theLog.all();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchemeTest,
    testing::Values(SchemeCase{"BasicNotEnabled", false, "Kerberos", "Basic dXNlcjpwdw==",
                               "Client asked for Basic Authorization but it is not enabled"},
                    SchemeCase{"NegotiateNotEnabled", true, "", "Negotiate secret-token",
                               "Client asked for Negotiate Authorization but it is not enabled"},
                    SchemeCase{"UnknownScheme", true, "Kerberos", "Bearer secret-token",
                               "Client asked for an unknown Authorization: \"Bearer\""},
                    SchemeCase{"EmptyValue", true, "Kerberos", "",
                               "Client asked for an unknown Authorization: \"\""},
                    SchemeCase{"SchemeWithoutBlank", true, "", "Basic",
                               "Client asked for an unknown Authorization: \"Basic\""}),
    [](const testing::TestParamInfo<SchemeCase>& inInfo) { return inInfo.param.name; });

TEST(NegotiateHeader, NoInstalledPackageDropsTheState) {
  // A package list naming nothing GSSAPI offers fails while choosing the packages.
  LogCapture theLog;
  std::shared_ptr<qfSSPI> theSSPI;
  xmlConnectionInfo theCredentials;
  std::string theChallenge;
  xmlSignInSettings theSettings = settings(false, "Unknown");
  EXPECT_EQ(xmlAuthorization::process("Negotiate YWJj", theSettings, theSSPI, false, theCredentials,
                                      theChallenge),
            xmlAuthorization::outcome_none);
  EXPECT_FALSE(theSSPI);
  EXPECT_TRUE(theLog.contains("Error when preparing for Negotiate, choosing SSP; error 0x0000 <"))
      << theLog.all();
}

TEST(NegotiateHeader, InvalidTokenDropsTheState) {
  // Kerberos acceptor credentials from a keytab that does not exist fail at the latest when
  // the token is read; garbage tokens of every size leave no state behind.
  const char* theOld = std::getenv("KRB5_KTNAME");
  const std::string theSaved = theOld != nullptr ? theOld : "";
  setenv("KRB5_KTNAME", "FILE:/nonexistent/qfws-test.keytab", 1);
  const std::string theBig(200000, 'A');
  for (const std::string& theToken : {std::string("YWJj"), std::string(""), theBig,
                                      qfHTTP::base64Encode(std::string("NTLMSSP\0\1\0\0\0", 12))}) {
    LogCapture theLog;
    std::shared_ptr<qfSSPI> theSSPI;
    xmlConnectionInfo theCredentials;
    std::string theChallenge;
    EXPECT_EQ(xmlAuthorization::process("Negotiate " + theToken, settings(true, "Kerberos"),
                                        theSSPI, true, theCredentials, theChallenge),
              xmlAuthorization::outcome_none);
    EXPECT_FALSE(theSSPI);
    EXPECT_EQ(theCredentials.authType, xmlAuthentication::none);
    EXPECT_TRUE(theLog.contains("Authorization error; error 0x") ||
                theLog.contains("Error when preparing for Negotiate, choosing credential"))
        << theLog.all();
  }
  if (theOld != nullptr)
    setenv("KRB5_KTNAME", theSaved.c_str(), 1);
  else
    unsetenv("KRB5_KTNAME");
}

TEST(TokenTrace, ShowsNTLMHeadersAndWithholdsSecrets) {
  const uint8_t theLevel = qfInfoLog::get().level();
  qfInfoLog::get().setLevel(6);
  LogCapture theLog;
  // An NTLM negotiate message: signature, type 1, flags 0x00088207, then data.
  const std::string theNegotiate("NTLMSSP\0\x01\0\0\0\x07\x82\x08\0\xab\xcd", 18);
  qfSSPI::traceToken("in", theNegotiate);
  // An authenticate message (type 3): its responses are not shown.
  const std::string theAuthenticate = std::string("NTLMSSP\0\x03\0\0\0\0\0\0\0", 16) + "RESPONSE";
  qfSSPI::traceToken("in3", theAuthenticate);
  // Anything else: the first 16 bytes.
  qfSSPI::traceToken("out", std::string(20, '\x60'));
  qfInfoLog::get().setLevel(theLevel);

  const std::string theText = theLog.all();
  EXPECT_NE(theText.find("in (size: 18)"), std::string::npos) << theText;
  EXPECT_NE(theText.find("NTLM::Signature: NTLMSSP"), std::string::npos);
  EXPECT_NE(theText.find("NTLM::Type: 1"), std::string::npos);
  EXPECT_NE(theText.find("NTLM::Flags: 0x88207"), std::string::npos);
  EXPECT_NE(theText.find("NTLM::Data:  ab cd\n"), std::string::npos) << theText;
  EXPECT_NE(theText.find("NTLM::Type: 3"), std::string::npos);
  EXPECT_NE(theText.find("NTLM::Data:  (8 bytes not logged)"), std::string::npos) << theText;
  EXPECT_EQ(theText.find("RESPONSE"), std::string::npos);
  EXPECT_EQ(theText.find(" 52 45 53"), std::string::npos); // "RES" in hexadecimal
  EXPECT_NE(theText.find("Packet::Data:  60 60 60 60 60 60 60 60 60 60 60 60 60 60 60 60 ... "
                         "(4 bytes not logged)"),
            std::string::npos)
      << theText;
}

TEST(NegotiateState, ChoosingPackagesKeepsOnlyInstalledOnes) {
  qfSSPI theSSPI;
  ASSERT_EQ(theSSPI.errorKind(), qfSSPI::error_none);
  const auto& theInstalled = theSSPI.installedPackages();
  EXPECT_NE(std::find(theInstalled.begin(), theInstalled.end(), "Kerberos"), theInstalled.end());
  EXPECT_TRUE(theSSPI.chooseSSP(" kerberos , Unknown"));
  EXPECT_EQ(theSSPI.state(), qfSSPI::msChoosingCredentials);
  EXPECT_EQ(theSSPI.packageList(), " kerberos , Unknown");
}

} // namespace
