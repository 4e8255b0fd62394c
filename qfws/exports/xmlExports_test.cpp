// The exported C functions called in-process (the C program of tests/exports loads the shared
// library): the result registry, bad input, single sign-on logins, the query form of the WSDL
// requests, and concurrent callers.
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "include/qfws.h"
#include "lattix/platform/qfAccount.h"
#include "qfws/exports/xmlExports.h"
#include "qfws/exports/xmlExportsFront.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using ::testing::HasSubstr;

std::string envelope(const std::string& inCommand) {
  return "<soap:Envelope><soap:Body>" + inCommand + "</soap:Body></soap:Envelope>";
}

// One result handed out, released at the end of the scope.
struct Result {
  const char* text = nullptr;
  int32_t length = -1;
  ~Result() { releaseResult(text); }
  std::string str() const { return text ? std::string(text, static_cast<size_t>(length)) : ""; }
};

// The exported functions run on a front of the test's settings while the test runs.
xmlSessionSettings testSettings(uint16_t inPort) {
  xmlSessionSettings theSettings;
  theSettings.defaultServer = "127.0.0.1";
  theSettings.centralServerPort = inPort;
  theSettings.maxContentSize = 4096;
  return theSettings;
}

class ExportsTest : public ::testing::Test {
protected:
  ExportsTest() { itsPeer.addUser("alice", "pw"); }
  ~ExportsTest() override { itsFront.sessions().removeAllSessions(); }

  std::string request(const std::string& inText) {
    Result theResult;
    EXPECT_EQ(xmlRequest(inText.c_str(), &theResult.text, &theResult.length), 0);
    EXPECT_NE(theResult.text, nullptr);
    EXPECT_EQ(std::strlen(theResult.text), static_cast<size_t>(theResult.length));
    return theResult.str();
  }

  xmlTestCentral itsPeer;
  xmlExportsFront itsFront{testSettings(itsPeer.port())};
  xmlExports::ScopedFront itsScope{itsFront};
};

TEST_F(ExportsTest, ResultsAreOwnedUntilReleasedOnce) {
  const size_t theBefore = xmlExports::resultCount();
  const char* theText = nullptr;
  int32_t theLength = 0;
  ASSERT_EQ(xmlRequest(envelope("<hello/>").c_str(), &theText, &theLength), 0);
  ASSERT_NE(theText, nullptr);
  EXPECT_THAT(theText, HasSubstr("soap:Envelope"));
  EXPECT_EQ(xmlExports::resultCount(), theBefore + 1);
  releaseResult(theText);
  EXPECT_EQ(xmlExports::resultCount(), theBefore);
  // Again, null, and a pointer never handed out: ignored.
  releaseResult(theText);
  releaseResult(nullptr);
  const char theForeign[] = "not ours";
  releaseResult(theForeign);
  EXPECT_EQ(xmlExports::resultCount(), theBefore);
}

TEST_F(ExportsTest, LoginAndCommandRunInASession) {
  const std::string theLogin =
      request(envelope("<Login><loginName>alice</loginName><password>pw</password></Login>"));
  pugi::xml_document theReply;
  ASSERT_TRUE(theReply.load_string(theLogin.c_str()));
  const std::string theSession =
      theReply.select_node("//LoginResponse/session").node().text().as_string();
  ASSERT_EQ(theSession.size(), 42u) << theLogin;
  const std::string theZones =
      request(envelope("<GetDNSZones><session>" + theSession + "</session></GetDNSZones>"));
  EXPECT_THAT(theZones, HasSubstr("<GetDNSZonesResponse"));
  EXPECT_THAT(theZones, HasSubstr("<user>alice</user>"));
  // Each call has its own client state: without the session the command is refused.
  EXPECT_THAT(request(envelope("<GetDNSZones/>")), HasSubstr("<errorcode>5002</errorcode>"));
}

TEST_F(ExportsTest, BadInputGetsAnErrorReply) {
  // Null out pointers: nothing can be handed out.
  int32_t theLength = 0;
  const char* theText = nullptr;
  EXPECT_EQ(xmlRequest("<x/>", nullptr, &theLength), 293);
  EXPECT_EQ(xmlRequest("<x/>", &theText, nullptr), 293);
  EXPECT_EQ(ssoRequest("a", "b", "c", nullptr, nullptr), 293);
  EXPECT_EQ(wsdlRequest("", "", &theText, nullptr), 293);
  EXPECT_EQ(wsdlDocRequest("", "", nullptr, &theLength), 293);

  // A null request is the empty request; texts over the content limit are not run, also when
  // they have no terminating zero within the limit (only limit + 1 bytes are read).
  std::vector<char> theUnterminated(4097, '<');
  std::vector<char> theUnterminatedJson(4097, ' ');
  theUnterminatedJson[0] = '{';
  const struct {
    const char* name;
    const char* request;
    const char* expected;
  } theCases[] = {
      {"null", nullptr, "error"},
      {"not XML", "<soap:Envelope><soap:Body>", "<soap:Fault>"},
      {"without a terminating zero", theUnterminated.data(), "Request is too large to accept."},
      {"JSON over the limit", theUnterminatedJson.data(), "\"jsonrpc\":\"2.0\""},
  };
  for (const auto& theCase : theCases) {
    SCOPED_TRACE(theCase.name);
    Result theResult;
    ASSERT_EQ(xmlRequest(theCase.request, &theResult.text, &theResult.length), 0);
    ASSERT_NE(theResult.text, nullptr);
    EXPECT_THAT(theResult.str(), HasSubstr(theCase.expected));
  }
  Result theTooLarge;
  ASSERT_EQ(xmlRequest(theUnterminatedJson.data(), &theTooLarge.text, &theTooLarge.length), 0);
  EXPECT_THAT(theTooLarge.str(), HasSubstr("Request is too large to accept."));

  // Null texts of the other functions count as empty texts.
  Result theSso;
  ASSERT_EQ(ssoRequest(nullptr, nullptr, nullptr, &theSso.text, &theSso.length), 0);
  EXPECT_THAT(theSso.str(), HasSubstr("<soap:Fault>"));
  Result theWsdl;
  ASSERT_EQ(wsdlRequest(nullptr, nullptr, &theWsdl.text, &theWsdl.length), 0);
  ASSERT_NE(theWsdl.text, nullptr);
  EXPECT_EQ(std::strlen(theWsdl.text), static_cast<size_t>(theWsdl.length));
  Result theHugeSso;
  ASSERT_EQ(ssoRequest("x", theUnterminated.data(), "s", &theHugeSso.text, &theHugeSso.length), 0);
  EXPECT_THAT(theHugeSso.str(), HasSubstr("Request is too large to accept."));
}

TEST_F(ExportsTest, SingleSignOnSendsTheAccountsIdentifier) {
  qfAccountInfo theMe;
  ASSERT_TRUE(qfCurrentAccount(theMe));
  itsPeer.addUser("DOMAIN\\" + theMe.name, theMe.sid);
  const struct {
    const char* name;
    std::string authentication;
    std::string loginName;
    std::string password; // what the central server must receive
    bool accepted;
  } theCases[] = {
      {"known account", "ticket", "DOMAIN\\" + theMe.name, theMe.sid, true},
      {"empty authentication", "", "DOMAIN\\" + theMe.name, "", false},
      {"unknown account", "ticket", "DOMAIN\\no-such-user-qf", "", false},
  };
  for (const auto& theCase : theCases) {
    SCOPED_TRACE(theCase.name);
    Result theResult;
    ASSERT_EQ(ssoRequest(theCase.authentication.c_str(), theCase.loginName.c_str(), "127.0.0.1",
                         &theResult.text, &theResult.length),
              0);
    const auto theLogins = itsPeer.logins();
    ASSERT_FALSE(theLogins.empty());
    EXPECT_EQ(theLogins.back().loginName, theCase.loginName);
    EXPECT_EQ(theLogins.back().password, theCase.password);
    EXPECT_TRUE(theLogins.back().windowsAccount);
    if (theCase.accepted) {
      EXPECT_THAT(theResult.str(), HasSubstr("<LoginResponse"));
      // A single sign-on login names the account in its reply.
      pugi::xml_document theReply;
      ASSERT_TRUE(theReply.load_string(theResult.text));
      EXPECT_EQ(theReply.select_node("//LoginResponse/userName").node().text().as_string(),
                theCase.loginName);
    } else {
      EXPECT_THAT(theResult.str(), HasSubstr("<errorcode>16394</errorcode>"));
    }
  }
}

TEST(ExportsPieces, SoapLoginAndQueryText) {
  EXPECT_EQ(
      xmlExports::soapLoginText("central", "D\\u", "S-1", "tok&<"),
      "<soap:Envelope><soap:Body><Login><server>central</server><loginName>D&#x5C;u</loginName>"
      "<password>S-1</password><authentication>tok&amp;&lt;</authentication>"
      "<replaceControlCharacters>1</replaceControlCharacters></Login></soap:Body>"
      "</soap:Envelope>");
  EXPECT_EQ(xmlExports::soapLoginText("", "", "", ""),
            "<soap:Envelope><soap:Body><Login><server /><loginName /><password /><authentication />"
            "<replaceControlCharacters>1</replaceControlCharacters></Login></soap:Body>"
            "</soap:Envelope>");
  const qfHTTP::Headers theQuery = xmlExports::parseQuery("?type=x?more=y");
  EXPECT_EQ(theQuery, (qfHTTP::Headers{{"type", "x"}, {"more", "y"}}));
  EXPECT_EQ(xmlExports::parseQuery("a=1&b=2?c=3").size(), 3u);
}

TEST(ExportsPieces, SessionTimeout) {
  xmlExportsFront theFront{xmlSessionSettings()};
  const xmlExports::ScopedFront theScope(theFront);
  EXPECT_EQ(setSessionTimeout(0), 1);
  EXPECT_EQ(theFront.sessions().sessionTimeout(), 1);
  EXPECT_EQ(setSessionTimeout(900), 900);
  EXPECT_EQ(theFront.sessions().sessionTimeout(), 900);
  setSessionTimeout(1200);
}

TEST_F(ExportsTest, CallersOnSeveralThreads) {
  const size_t theBefore = xmlExports::resultCount();
  std::vector<std::thread> theThreads;
  // Four callers with five logins each stay below the per-user limit of 25 sessions.
  std::vector<int> theGood(4, 0);
  for (size_t i = 0; i < theGood.size(); ++i)
    theThreads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        const char* theText = nullptr;
        int32_t theLength = 0;
        xmlRequest(
            envelope("<Login><loginName>alice</loginName><password>pw</password></Login>").c_str(),
            &theText, &theLength);
        if (theText != nullptr && std::string(theText).find("<session>") != std::string::npos)
          ++theGood[i];
        releaseResult(theText);
      }
    });
  for (std::thread& theThread : theThreads)
    theThread.join();
  for (int theCount : theGood)
    EXPECT_EQ(theCount, 5);
  EXPECT_EQ(xmlExports::resultCount(), theBefore);
}

} // namespace
