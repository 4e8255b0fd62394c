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

// Wraps a command in a SOAP envelope without namespace declarations, the shape every request in
// these tests uses.
std::string envelope(const std::string& inCommand) {
  return "<soap:Envelope><soap:Body>" + inCommand + "</soap:Body></soap:Envelope>";
}

// One result handed out, released at the end of the scope.
struct Result {
  // Null until a function hands a text out; releaseResult ignores null, so the destructor needs no
  // special case for a failed call.
  const char* text = nullptr;
  // The functions set this to 0 first whenever both out pointers are given, so -1 shows that no
  // call reached it.
  int32_t length = -1;
  ~Result() { releaseResult(text); }
  // Copies by the handed-out length rather than up to the first zero byte.
  std::string str() const { return text ? std::string(text, static_cast<size_t>(length)) : ""; }
};

// The exported functions run on a front of the test's settings while the test runs.
xmlSessionSettings testSettings(uint16_t inPort) {
  xmlSessionSettings settings;
  settings.defaultServer = "127.0.0.1";
  settings.centralServerPort = inPort;
  // The limit of 4096 is what the 4097-byte buffers of BadInputGetsAnErrorReply exceed by one.
  settings.maxContentSize = 4096;
  return settings;
}

class ExportsTest : public ::testing::Test {
protected:
  ExportsTest() { itsPeer.addUser("alice", "pw"); }
  // The destructor body runs before any member is destroyed, so the sessions are removed while the
  // front and the peer still exist.
  ~ExportsTest() override { itsFront.sessions().removeAllSessions(); }

  // Checks the contract of each call made here: it returns 0, hands out a non-null text, and gives
  // a length equal to that text's strlen.
  std::string request(const std::string& inText) {
    Result result;
    EXPECT_EQ(xmlRequest(inText.c_str(), &result.text, &result.length), 0);
    EXPECT_NE(result.text, nullptr);
    EXPECT_EQ(std::strlen(result.text), static_cast<size_t>(result.length));
    return result.str();
  }

  // Declaration order matters: the peer must exist before the front reads its port, and the scope
  // comes last so it is destroyed first and puts the previous front back before itsFront goes.
  xmlTestCentral itsPeer;
  xmlExportsFront itsFront{testSettings(itsPeer.port())};
  xmlExports::ScopedFront itsScope{itsFront};
};

TEST_F(ExportsTest, ResultsAreOwnedUntilReleasedOnce) {
  // The registry is process-wide and other tests may leave entries, so counts are compared with
  // this starting value, not with zero.
  const size_t before = xmlExports::resultCount();
  const char* text = nullptr;
  int32_t length = 0;
  ASSERT_EQ(xmlRequest(envelope("<hello/>").c_str(), &text, &length), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_THAT(text, HasSubstr("soap:Envelope"));
  EXPECT_EQ(xmlExports::resultCount(), before + 1);
  releaseResult(text);
  EXPECT_EQ(xmlExports::resultCount(), before);
  // Again, null, and a pointer never handed out: ignored.
  releaseResult(text);
  releaseResult(nullptr);
  const char foreign[] = "not ours";
  // A pointer never handed out is no key of the registry, so the lookup finds nothing and nothing
  // is freed.
  releaseResult(foreign);
  EXPECT_EQ(xmlExports::resultCount(), before);
}

TEST_F(ExportsTest, LoginAndCommandRunInASession) {
  const std::string login =
      request(envelope("<Login><loginName>alice</loginName><password>pw</password></Login>"));
  pugi::xml_document reply;
  ASSERT_TRUE(reply.load_string(login.c_str()));
  const std::string session =
      reply.select_node("//LoginResponse/session").node().text().as_string();
  // The session text must be 42 characters long; the login reply is printed when it is not.
  ASSERT_EQ(session.size(), 42u) << login;
  const std::string zones =
      request(envelope("<GetDNSZones><session>" + session + "</session></GetDNSZones>"));
  EXPECT_THAT(zones, HasSubstr("<GetDNSZonesResponse"));
  EXPECT_THAT(zones, HasSubstr("<user>alice</user>"));
  // Each call has its own client state: without the session the command is refused.
  EXPECT_THAT(request(envelope("<GetDNSZones/>")), HasSubstr("<errorcode>5002</errorcode>"));
}

TEST_F(ExportsTest, BadInputGetsAnErrorReply) {
  // Null out pointers: nothing can be handed out.
  int32_t length = 0;
  const char* text = nullptr;
  // Any null out pointer makes guarded log and return its invalid-argument code before running
  // anything, so nothing enters the registry.
  EXPECT_EQ(xmlRequest("<x/>", nullptr, &length), 293);
  EXPECT_EQ(xmlRequest("<x/>", &text, nullptr), 293);
  EXPECT_EQ(ssoRequest("a", "b", "c", nullptr, nullptr), 293);
  EXPECT_EQ(wsdlRequest("", "", &text, nullptr), 293);
  EXPECT_EQ(wsdlDocRequest("", "", nullptr, &length), 293);

  // A null request is the empty request; texts over the content limit are not run, also when
  // they have no terminating zero within the limit (only limit + 1 bytes are read).
  std::vector<char> unterminated(4097, '<');
  std::vector<char> unterminatedJson(4097, ' ');
  // With a brace first, errorReply answers in JSON-RPC, because the first non-blank byte of the
  // first 64 is '{'.
  unterminatedJson[0] = '{';
  const struct {
    const char* name;
    const char* request;
    const char* expected;
  } cases[] = {
      {"null", nullptr, "error"},
      {"not XML", "<soap:Envelope><soap:Body>", "<soap:Fault>"},
      {"without a terminating zero", unterminated.data(), "Request is too large to accept."},
      {"JSON over the limit", unterminatedJson.data(), "\"jsonrpc\":\"2.0\""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Result result;
    ASSERT_EQ(xmlRequest(testCase.request, &result.text, &result.length), 0);
    ASSERT_NE(result.text, nullptr);
    EXPECT_THAT(result.str(), HasSubstr(testCase.expected));
  }
  // The JSON case again, because the table checks it only for the JSON-RPC marker and not for the
  // message.
  Result tooLarge;
  ASSERT_EQ(xmlRequest(unterminatedJson.data(), &tooLarge.text, &tooLarge.length), 0);
  EXPECT_THAT(tooLarge.str(), HasSubstr("Request is too large to accept."));

  // Null texts of the other functions count as empty texts.
  Result sso;
  // All-null texts read as empty, so the Login is built from empty fields and comes back as a SOAP
  // fault.
  ASSERT_EQ(ssoRequest(nullptr, nullptr, nullptr, &sso.text, &sso.length), 0);
  EXPECT_THAT(sso.str(), HasSubstr("<soap:Fault>"));
  Result wsdl;
  ASSERT_EQ(wsdlRequest(nullptr, nullptr, &wsdl.text, &wsdl.length), 0);
  ASSERT_NE(wsdl.text, nullptr);
  EXPECT_EQ(std::strlen(wsdl.text), static_cast<size_t>(wsdl.length));
  Result hugeSso;
  // Only the login name is over the limit, and one failing text is enough for the too-large reply
  // in SOAP form.
  ASSERT_EQ(ssoRequest("x", unterminated.data(), "s", &hugeSso.text, &hugeSso.length), 0);
  EXPECT_THAT(hugeSso.str(), HasSubstr("Request is too large to accept."));
}

TEST_F(ExportsTest, SingleSignOnSendsTheAccountsIdentifier) {
  qfAccountInfo me;
  ASSERT_TRUE(qfCurrentAccount(me));
  itsPeer.addUser("DOMAIN\\" + me.name, me.sid);
  // The SID is looked up only when both the authentication and the login name are non-empty and
  // the account is found; in the other two cases the password sent stays empty.
  const struct {
    const char* name;
    std::string authentication;
    std::string loginName;
    std::string password; // what the central server must receive
    bool accepted;
  } cases[] = {
      {"known account", "ticket", "DOMAIN\\" + me.name, me.sid, true},
      {"empty authentication", "", "DOMAIN\\" + me.name, "", false},
      {"unknown account", "ticket", "DOMAIN\\no-such-user-qf", "", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Result result;
    ASSERT_EQ(ssoRequest(testCase.authentication.c_str(), testCase.loginName.c_str(), "127.0.0.1",
                         &result.text, &result.length),
              0);
    // The peer records each login it receives, so the last record belongs to this iteration's
    // call, whether it was accepted or not.
    const auto logins = itsPeer.logins();
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins.back().loginName, testCase.loginName);
    EXPECT_EQ(logins.back().password, testCase.password);
    EXPECT_TRUE(logins.back().windowsAccount);
    if (testCase.accepted) {
      EXPECT_THAT(result.str(), HasSubstr("<LoginResponse"));
      // A single sign-on login names the account in its reply.
      pugi::xml_document reply;
      ASSERT_TRUE(reply.load_string(result.text));
      EXPECT_EQ(reply.select_node("//LoginResponse/userName").node().text().as_string(),
                testCase.loginName);
    } else {
      EXPECT_THAT(result.str(), HasSubstr("<errorcode>16394</errorcode>"));
    }
  }
}

TEST(ExportsPieces, SoapLoginAndQueryText) {
  // The writer writes the backslash as a character reference and & and < as entities;
  // replaceControlCharacters is always 1.
  EXPECT_EQ(
      xmlExports::soapLoginText("central", "D\\u", "S-1", "tok&<"),
      "<soap:Envelope><soap:Body><Login><server>central</server><loginName>D&#x5C;u</loginName>"
      "<password>S-1</password><authentication>tok&amp;&lt;</authentication>"
      "<replaceControlCharacters>1</replaceControlCharacters></Login></soap:Body>"
      "</soap:Envelope>");
  // Empty texts print as self-closing elements with a space before the slash.
  EXPECT_EQ(xmlExports::soapLoginText("", "", "", ""),
            "<soap:Envelope><soap:Body><Login><server /><loginName /><password /><authentication />"
            "<replaceControlCharacters>1</replaceControlCharacters></Login></soap:Body>"
            "</soap:Envelope>");
  // Each '?' becomes '&', so the leading one leaves an empty first part and only two pairs are
  // expected.
  const qfHTTP::Headers query = xmlExports::parseQuery("?type=x?more=y");
  EXPECT_EQ(query, (qfHTTP::Headers{{"type", "x"}, {"more", "y"}}));
  // Both separators split the text, giving three pairs.
  EXPECT_EQ(xmlExports::parseQuery("a=1&b=2?c=3").size(), 3u);
}

TEST(ExportsPieces, SessionTimeout) {
  xmlExportsFront front{xmlSessionSettings()};
  const xmlExports::ScopedFront scope(front);
  // A timeout of 0 comes back as 1, and the session manager is expected to hold that same value.
  EXPECT_EQ(setSessionTimeout(0), 1);
  EXPECT_EQ(front.sessions().sessionTimeout(), 1);
  EXPECT_EQ(setSessionTimeout(900), 900);
  EXPECT_EQ(front.sessions().sessionTimeout(), 900);
  setSessionTimeout(1200);
}

TEST_F(ExportsTest, CallersOnSeveralThreads) {
  const size_t before = xmlExports::resultCount();
  std::vector<std::thread> threads;
  // Four callers with five logins each stay below the per-user limit of 25 sessions.
  std::vector<int> good(4, 0);
  for (size_t i = 0; i < good.size(); ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        const char* text = nullptr;
        int32_t length = 0;
        xmlRequest(
            envelope("<Login><loginName>alice</loginName><password>pw</password></Login>").c_str(),
            &text, &length);
        // Each thread writes only its own slot of good, so the counters need no lock.
        if (text != nullptr && std::string(text).find("<session>") != std::string::npos)
          ++good[i];
        // Released even when text is null, which releaseResult ignores.
        releaseResult(text);
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  for (int count : good)
    EXPECT_EQ(count, 5);
  // Each result handed out on any thread was released, so the count is back where it started.
  EXPECT_EQ(xmlExports::resultCount(), before);
}

} // namespace
