/*
 * Exercises xmlAuthorization through its public functions. It covers Basic parsing through
 * parameterized cases, refused and unknown schemes, Negotiate failures that must drop the
 * connection's state, NTLM token tracing, package choice on a real qfSSPI, and origin
 * normalization and matching. The Negotiate tests run against the host's installed GSSAPI, so they
 * check only outcomes and log text that hold whether the failure comes while preparing or while
 * accepting the token. LogCapture collects the log lines of each test for the checks on what is
 * logged and what is withheld. Tests that raise the level to 6 restore the previous level before
 * asserting.
 */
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
  // LeakSanitizer reads this function for suppressions; the pattern silences leaks whose stack
  // passes through that shared object.
  return "leak:gssntlmssp.so\n";
}

namespace {

using qftest::LogCapture;

std::string basic(std::string_view inText) {
  return "Basic " + qfHTTP::base64Encode(inText);
}

xmlSignInSettings settings(bool inBasic, const char* inPackages) {
  xmlSignInSettings settings;
  settings.basicEnabled = inBasic;
  settings.negotiatePackages = inPackages;
  // Negotiate is enabled exactly when the package list is non-empty, so settings(true, "") offers
  // Basic alone.
  settings.negotiateEnabled = *inPackages != '\0';
  return settings;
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
  const BasicCase& testCase = GetParam();
  std::shared_ptr<qfSSPI> sspi;
  xmlConnectionInfo credentials;
  std::string challenge;
  LogCapture log;
  const xmlAuthorization::Outcome outcome = xmlAuthorization::process(
      testCase.header, settings(true, ""), sspi, false, credentials, challenge);
  EXPECT_TRUE(challenge.empty());
  // Basic never touches the Negotiate state, so the null pointer passed in must stay null.
  EXPECT_FALSE(sspi);
  if (!testCase.accepted) {
    EXPECT_EQ(outcome, xmlAuthorization::outcome_none);
    EXPECT_EQ(credentials.authType, xmlAuthentication::none);
    EXPECT_TRUE(log.contains("Basic authorization error; data <")) << log.all();
    return;
  }
  ASSERT_EQ(outcome, xmlAuthorization::outcome_credentials);
  EXPECT_EQ(credentials.authType, xmlAuthentication::basic);
  EXPECT_EQ(credentials.loginName, testCase.user);
  EXPECT_EQ(credentials.password, testCase.password);
  EXPECT_FALSE(credentials.windowsAccount);
  EXPECT_TRUE(credentials.sessionId.empty());
  // A password never reaches the log.
  if (*testCase.password != '\0') {
    // An empty password is skipped, since the empty string is contained in every log.
    EXPECT_FALSE(log.contains(testCase.password)) << log.all();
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
  LogCapture log;
  std::string user;
  std::string password;
  // The expected "10 bytes" is the length of "s3cr3t-key"; only the size reaches the log.
  EXPECT_FALSE(xmlAuthorization::parseBasic(qfHTTP::base64Encode("s3cr3t-key"), user, password));
  EXPECT_TRUE(log.contains("Basic authorization error; data <10 bytes not logged>")) << log.all();
  EXPECT_FALSE(log.contains("s3cr3t")) << log.all();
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
  const SchemeCase& testCase = GetParam();
  const uint8_t level = qfInfoLog::get().level();
  // Level 6 enables token traces, so the "secret-token" check below also covers anything traced at
  // debug level.
  qfInfoLog::get().setLevel(6);
  LogCapture log;
  std::shared_ptr<qfSSPI> sspi;
  xmlConnectionInfo credentials;
  // A stale value proves that process clears outCredentials even when it refuses the header.
  credentials.loginName = "stale";
  std::string challenge;
  const xmlAuthorization::Outcome outcome =
      xmlAuthorization::process(testCase.header, settings(testCase.basic, testCase.packages), sspi,
                                false, credentials, challenge);
  qfInfoLog::get().setLevel(level);
  EXPECT_EQ(outcome, xmlAuthorization::outcome_none);
  EXPECT_EQ(credentials.authType, xmlAuthentication::none);
  EXPECT_TRUE(credentials.loginName.empty());
  EXPECT_TRUE(challenge.empty());
  // None of these headers reaches prepare, so no Negotiate state may appear.
  EXPECT_FALSE(sspi);
  EXPECT_TRUE(log.contains(testCase.logged)) << log.all();
  EXPECT_FALSE(log.contains("secret-token")) << log.all();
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
  LogCapture log;
  std::shared_ptr<qfSSPI> sspi;
  xmlConnectionInfo credentials;
  std::string challenge;
  const xmlSignInSettings unknownPackage = settings(false, "Unknown");
  // "Unknown" names no installed package, so chooseSSP fails; the expected text pins the logged
  // minor status at zero for this failure.
  EXPECT_EQ(xmlAuthorization::process("Negotiate YWJj", unknownPackage, sspi, false, credentials,
                                      challenge),
            xmlAuthorization::outcome_none);
  EXPECT_FALSE(sspi);
  EXPECT_TRUE(log.contains("Error when preparing for Negotiate, choosing SSP; error 0x0000 <"))
      << log.all();
}

TEST(NegotiateHeader, InvalidTokenDropsTheState) {
  // Kerberos acceptor credentials from a keytab that does not exist fail at the latest when
  // the token is read; garbage tokens of every size leave no state behind.
  const char* old = std::getenv("KRB5_KTNAME");
  // The value is copied before setenv, because the pointer getenv returned may not survive the
  // change.
  const std::string saved = old != nullptr ? old : "";
  // KRB5_KTNAME is the MIT Kerberos variable naming the default keytab; pointing it at a missing
  // file makes credential acquisition or acceptance fail.
  setenv("KRB5_KTNAME", "FILE:/nonexistent/qfws-test.keytab", 1);
  const std::string big(200000, 'A');
  for (const std::string& token : {std::string("YWJj"), std::string(""), big,
                                   qfHTTP::base64Encode(std::string("NTLMSSP\0\1\0\0\0", 12))}) {
    LogCapture log;
    std::shared_ptr<qfSSPI> sspi;
    xmlConnectionInfo credentials;
    std::string challenge;
    // inHasSession is true, so the already-has-a-session warning path runs too; either failure
    // message is accepted, because the missing keytab may be noticed in prepare or only in
    // acceptSecurityContext.
    EXPECT_EQ(xmlAuthorization::process("Negotiate " + token, settings(true, "Kerberos"), sspi,
                                        true, credentials, challenge),
              xmlAuthorization::outcome_none);
    EXPECT_FALSE(sspi);
    EXPECT_EQ(credentials.authType, xmlAuthentication::none);
    EXPECT_TRUE(log.contains("Authorization error; error 0x") ||
                log.contains("Error when preparing for Negotiate, choosing credential"))
        << log.all();
  }
  // The environment is restored so later tests in the process see the original keytab setting.
  if (old != nullptr)
    setenv("KRB5_KTNAME", saved.c_str(), 1);
  else
    unsetenv("KRB5_KTNAME");
}

TEST(TokenTrace, ShowsNTLMHeadersAndWithholdsSecrets) {
  const uint8_t level = qfInfoLog::get().level();
  qfInfoLog::get().setLevel(6);
  LogCapture log;
  // An NTLM negotiate message: signature, type 1, flags 0x00088207, then data.
  const std::string negotiate("NTLMSSP\0\x01\0\0\0\x07\x82\x08\0\xab\xcd", 18);
  qfSSPI::traceToken("in", negotiate);
  // An authenticate message (type 3): its responses are not shown.
  const std::string authenticate = std::string("NTLMSSP\0\x03\0\0\0\0\0\0\0", 16) + "RESPONSE";
  qfSSPI::traceToken("in3", authenticate);
  // Anything else: the first 16 bytes.
  qfSSPI::traceToken("out", std::string(20, '\x60'));
  qfInfoLog::get().setLevel(level);

  const std::string text = log.all();
  EXPECT_NE(text.find("in (size: 18)"), std::string::npos) << text;
  EXPECT_NE(text.find("NTLM::Signature: NTLMSSP"), std::string::npos);
  EXPECT_NE(text.find("NTLM::Type: 1"), std::string::npos);
  EXPECT_NE(text.find("NTLM::Flags: 0x88207"), std::string::npos);
  EXPECT_NE(text.find("NTLM::Data:  ab cd\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NTLM::Type: 3"), std::string::npos);
  EXPECT_NE(text.find("NTLM::Data:  (8 bytes not logged)"), std::string::npos) << text;
  EXPECT_EQ(text.find("RESPONSE"), std::string::npos);
  EXPECT_EQ(text.find(" 52 45 53"), std::string::npos); // "RES" in hexadecimal
  EXPECT_NE(text.find("Packet::Data:  60 60 60 60 60 60 60 60 60 60 60 60 60 60 60 60 ... "
                      "(4 bytes not logged)"),
            std::string::npos)
      << text;
}

TEST(NegotiateState, ChoosingPackagesKeepsOnlyInstalledOnes) {
  qfSSPI sspi;
  ASSERT_EQ(sspi.errorKind(), qfSSPI::error_none);
  const auto& installed = sspi.installedPackages();
  EXPECT_NE(std::find(installed.begin(), installed.end(), "Kerberos"), installed.end());
  // The list is stored verbatim, blanks and unknown name included; success shows that lower-case
  // "kerberos" with blanks around it still selects the installed Kerberos package.
  EXPECT_TRUE(sspi.chooseSSP(" kerberos , Unknown"));
  EXPECT_EQ(sspi.state(), qfSSPI::msChoosingCredentials);
  EXPECT_EQ(sspi.packageList(), " kerberos , Unknown");
}

TEST(xmlAuthorizationTest, OriginText) {
  EXPECT_EQ(xmlAuthorization::originText(" HTTPS://App.Example:443/ "), "https://app.example");
  EXPECT_EQ(xmlAuthorization::originText("http://app.example:80"), "http://app.example");
  EXPECT_EQ(xmlAuthorization::originText("http://app.example:8443"), "http://app.example:8443");
  EXPECT_EQ(xmlAuthorization::originText("http://[::1]:8111"), "http://[::1]:8111");
  EXPECT_EQ(xmlAuthorization::originText("null"), "null");
}

TEST(xmlAuthorizationTest, OnlyTheGatewaysOwnOrAllowedOriginsMaySendCredentials) {
  const std::vector<std::string> allowed = {"https://app.example", "http://tools.example:8080"};
  struct Case {
    qfHTTP::Headers headers;
    bool forwardedHost;
    bool allowed;
  };
  const Case cases[] = {
      // Clients that are not browsers name no origin.
      {{{"Host", "gw:8111"}}, false, true},
      // The gateway's own pages.
      {{{"Host", "gw:8111"}, {"Origin", "http://gw:8111"}}, false, true},
      {{{"Host", "GW:8111"}, {"Origin", "http://gw:8111"}}, false, true},
      {{{"Host", "gw"}, {"Origin", "http://gw"}}, false, true},
      {{{"Host", "gw"}, {"Origin", "https://gw"}}, false, true},
      {{{"Host", "gw:443"}, {"Origin", "https://gw"}}, false, true},
      {{{"Host", "[::1]:8111"}, {"Origin", "http://[::1]:8111"}}, false, true},
      // Allowed sites.
      {{{"Host", "gw:8111"}, {"Origin", "https://app.example"}}, false, true},
      {{{"Host", "gw:8111"}, {"Origin", "HTTP://tools.example:8080"}}, false, true},
      // Anybody else.
      {{{"Host", "gw:8111"}, {"Origin", "http://evil.example"}}, false, false},
      {{{"Host", "gw:8111"}, {"Origin", "http://gw:8112"}}, false, false},
      {{{"Host", "gw:8111"}, {"Origin", "http://gw"}}, false, false},
      {{{"Host", "gw"}, {"Origin", "http://gw:8111"}}, false, false},
      {{{"Host", "gw.example"}, {"Origin", "http://gw.example.evil.example"}}, false, false},
      {{{"Host", "gw:8111"}, {"Origin", "http://tools.example"}}, false, false},
      {{{"Host", "gw:8111"}, {"Origin", "null"}}, false, false},
      {{{"Host", "gw:8111"}, {"Origin", ""}}, false, false},
      {{{"Host", "gw"}, {"Origin", "ftp://gw"}}, false, false},
      {{{"Origin", "http://gw:8111"}}, false, false},
      // Behind a trusted proxy the host the client asked for may be the forwarded one.
      {{{"Host", "backend:8111"},
        {"X-Forwarded-Host", "gw.example"},
        {"Origin", "https://gw.example"}},
       true,
       true},
      {{{"Host", "backend:8111"},
        {"X-Forwarded-Host", "gw.example"},
        {"Origin", "https://gw.example"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    const auto origin = c.headers.find("Origin");
    // The Origin is streamed with each failure to identify the row, since the cases carry no
    // names.
    EXPECT_EQ(xmlAuthorization::originAllowed(c.headers, allowed, c.forwardedHost), c.allowed)
        << (origin == c.headers.end() ? "(no origin)" : origin->second);
  }
}

} // namespace
