// The request operation in the SOAP style, against the in-process central server.
#include <gtest/gtest.h>

#include "lattix/core/qfException.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/xmlSessionManager.h"
#include "qfws/xmlSoap.h"
#include "qfws/xmlTestCentral.h"

namespace {

using Auth = xmlSession::authentication;
using Info = xmlSessionManager::ConnectionInfo;

// Builds a request the way a client posts it: inBody inside a prefix:Envelope and prefix:Body,
// with the envelope namespace declared under the same prefix and no encoding in the declaration.
// For example envelope("<Ping/>", "SOAP-ENV") gives a SOAP-ENV:Envelope whose SOAP-ENV:Body holds
// <Ping/>, which lets a test check that the reply reuses the caller's prefix.
std::string envelope(const std::string& inBody, const std::string& inPrefix = "soap") {
  return "<?xml version=\"1.0\"?><" + inPrefix + ":Envelope xmlns:" + inPrefix +
         "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + inPrefix + ":Body>" + inBody + "</" +
         inPrefix + ":Body></" + inPrefix + ":Envelope>";
}

// One answer of the gateway: the raw text, the HTTP status it reported and that text parsed again
// so the checks can navigate it. status starts at 200 and is overwritten by the request.
struct Reply {
  std::string text;
  uint16_t status = 200;
  pugi::xml_document document;

  // The first element of the reply body.
  pugi::xml_node first(const std::string& inPrefix = "soap") const {
    // replyBody looks the envelope and body up by exact name, so a reply written under another
    // prefix gives a null node here, and first_child of a null node is null as well.
    return xmlSoap::replyBody(document, inPrefix).first_child();
  }
  // Follows detail/qffaultdetails/errorcode below the first body element. pugixml hands back empty
  // nodes along a missing path and as_int gives 0 on them, so a reply that is no fault yields 0
  // rather than failing.
  int errorCode(const std::string& inPrefix = "soap") const {
    return first(inPrefix)
        .child("detail")
        .child("qffaultdetails")
        .child("errorcode")
        .text()
        .as_int();
  }
  // Like errorCode: an empty string when the first body element has no faultstring.
  std::string faultString(const std::string& inPrefix = "soap") const {
    return first(inPrefix).child("faultstring").text().as_string();
  }
};

// Fixture with an in-process central server that knows two users, and a session manager pointed at
// it by address and port. itsInfo plays the state of one client connection, which doRequest
// updates (session id, client kind), so a test assigns Info() to it to act as a new connection.
// Members are destroyed in reverse order, so the manager goes before the peer it talks to.
class RequestTest : public ::testing::Test {
protected:
  RequestTest() {
    itsPeer.addUser("alice", "pw");
    itsPeer.addUser("bob", "pw2");
    itsManager.setDefaultServer("127.0.0.1");
    itsManager.setCentralServerPort(itsPeer.port());
    itsInfo.clientAddress = "127.0.0.1:4000";
    itsInfo.apiVersion = 1;
  }

  // Posts inBody with inArguments as the query arguments and expects doRequest to report the
  // request handled, faults included. The reply's parse result is not checked, so a broken reply
  // shows up as null nodes in later checks.
  Reply run(const std::string& inBody, const qfHTTP::Headers& inArguments = {}) {
    Reply theReply;
    qfHTTP::Headers theHeaders;
    EXPECT_TRUE(itsManager.doRequest(inBody, qfHTTP::method_post, "", inArguments, 0, itsInfo,
                                     theReply.text, theReply.status, theHeaders));
    theReply.document.load_string(theReply.text.c_str());
    return theReply;
  }

  // Logs in on itsInfo's connection and returns the session id of the LoginResponse, or an empty
  // string when the login was refused. itsInfo keeps the session, so later run calls need no
  // session argument.
  std::string login(const std::string& inName = "alice", const std::string& inPassword = "pw") {
    Reply theReply = run(envelope("<login><loginName>" + inName + "</loginName><password>" +
                                  inPassword + "</password></login>"));
    return theReply.first().child("session").text().as_string();
  }

  xmlTestCentral itsPeer;
  xmlSessionManager itsManager;
  Info itsInfo;
};

TEST_F(RequestTest, LoginForwardLogout) {
  Reply theLogin = run(envelope("<login><loginName>alice</loginName><password>pw</password>"
                                "</login>"));
  EXPECT_EQ(theLogin.status, 200);
  pugi::xml_node theEnvelope = theLogin.document.child("soap:Envelope");
  ASSERT_TRUE(theEnvelope) << theLogin.text;
  EXPECT_STREQ(theEnvelope.attribute("xmlns:soap").value(), xmlSoap::kEnvelopeNamespace);
  EXPECT_STREQ(theEnvelope.attribute("xmlns:xsi").value(), xmlSoap::kSchemaInstanceNamespace);
  EXPECT_STREQ(theEnvelope.attribute("xmlns:xsd").value(), xmlSoap::kSchemaNamespace);
  // rfind with position 0 can only match at the start, so this checks that the reply begins with
  // exactly this declaration, encoding and spacing included.
  EXPECT_EQ(theLogin.text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>", 0), 0u)
      << theLogin.text;
  const std::string theId = theLogin.first().child("session").text().as_string();
  EXPECT_STREQ(theLogin.first().name(), "LoginResponse");
  EXPECT_STREQ(theLogin.first().attribute("xmlns").value(), xmlSessionManager::kServiceNamespace);
  // Session ids have 42 characters; SessionFaults uses an unknown id of the same length, so only
  // the lookup can refuse it.
  ASSERT_EQ(theId.size(), 42u);
  // The login sets the connection's session and records the client kind, both on this side and in
  // the login the central server saw.
  EXPECT_EQ(itsInfo.sessionId, theId);
  EXPECT_EQ(itsInfo.clientKind, 6);
  EXPECT_EQ(itsPeer.logins().back().clientKind, 6u);

  // A command with namespace prefixes, query arguments and the session id as an argument.
  itsInfo = Info();
  // After the reset the connection has no session, so the session reaches the gateway only through
  // the "session" query argument.
  Reply theCommand = run(envelope("<ns1:GetDNSZones xmlns:ns1=\"urn:x\"><ns1:filter>a*</ns1:filter>"
                                  "</ns1:GetDNSZones>"),
                         {{"session", theId},
                          {"zeta", "1"},
                          {"Alpha", "2"},
                          {"filter", "ignored"},
                          {"pretty", "no"},
                          {"outer:inner", "3"}});
  ASSERT_STREQ(theCommand.first().name(), "GetDNSZonesResponse") << theCommand.text;
  EXPECT_STREQ(theCommand.first().attribute("xmlns").value(), xmlSessionManager::kServiceNamespace);
  EXPECT_STREQ(theCommand.first().child("user").text().as_string(), "alice");
  const auto theCommands = itsPeer.commands();
  ASSERT_EQ(theCommands.size(), 1u);
  EXPECT_EQ(theCommands[0].type, qfNOT_XMLCommand);
  // Only the fixture's constructor set apiVersion to 1; after the reset the command is forwarded
  // with 0.
  EXPECT_EQ(theCommands[0].apiVersion, 0);
  // The forwarded command shows the rewriting: element prefixes are stripped while the xmlns:ns1
  // declaration stays, the "filter" argument is dropped because the body already has a filter
  // element, "pretty" is not forwarded, the session comes first, the other arguments follow as
  // Alpha, outer, zeta, and "outer:inner" becomes nested elements.
  EXPECT_EQ(theCommands[0].xml, "<GetDNSZones xmlns:ns1=\"urn:x\"><filter>a*</filter><session>" +
                                    theId +
                                    "</session><Alpha>2</Alpha><outer><inner>3</inner></outer>"
                                    "<zeta>1</zeta></GetDNSZones>");

  // The session command, hello, and logout.
  Reply theSession = run(envelope("<session/>"));
  // No session argument is sent here, yet the reply names theId: the command above bound the
  // argument's session to the connection.
  EXPECT_STREQ(theSession.first().name(), "SessionResponse");
  EXPECT_EQ(theSession.first().child("session").text().as_string(), theId);
  Reply theHello = run(envelope("<hello/>"));
  // hello answers with an empty body: the body element exists but has no child.
  EXPECT_FALSE(theHello.first()) << theHello.text;
  EXPECT_TRUE(xmlSoap::replyBody(theHello.document, "soap"));
  Reply theLogout = run(envelope("<logout/>"));
  EXPECT_STREQ(theLogout.first().name(), "LogoutResponse");
  EXPECT_FALSE(itsManager.findSession(theId));
  EXPECT_TRUE(itsInfo.sessionId.empty());
  EXPECT_EQ(itsPeer.commands().size(), 1u) << "session commands are answered by the gateway";
}

TEST_F(RequestTest, SessionFaults) {
  // Each case gives a body, query arguments, the expected error code and fault text. An empty text
  // skips the text checks; it is used for parser errors, whose text comes from pugixml.
  struct Case {
    const char* what;
    std::string body;
    qfHTTP::Headers arguments;
    int code;
    std::string text;
  };
  // As long as a real session id, so it fails only as unknown and never on its length.
  const std::string theUnknown(42, 'A');
  const Case theCases[] = {
      {"no session", envelope("<GetDNSZones/>"), {}, 5002, "Missing Session ID."},
      {"unknown session",
       envelope("<GetDNSZones><session>" + theUnknown + "</session></GetDNSZones>"),
       {},
       5003,
       "Invalid or expired session specified."},
      {"wrong alphabet",
       envelope("<GetDNSZones/>"),
       {{"session", "../../etc/passwd+/="}},
       5003,
       "Invalid or expired session specified."},
      {"refused login",
       envelope("<login><loginName>alice</loginName><password>x</password></login>"),
       {},
       16394,
       "Invalid user name or password."},
      {"single sign-on without Negotiate",
       envelope("<login><singleSignon>1</singleSignon></login>"),
       {},
       5005,
       "Authentication needed."},
      {"not XML", "this is not XML", {}, 6000 + pugi::status_no_document_element, ""},
      {"unclosed", "<soap:Envelope><soap:Body>", {}, 6000 + pugi::status_end_element_mismatch, ""},
      {"no body", "<soap:Envelope><x/></soap:Envelope>", {}, 5001, "Invalid command."},
      {"empty body", envelope(""), {}, 5001, "Invalid command."},
      {"root not an envelope",
       "<Envelope><soap:Body><hello/></soap:Body></Envelope>",
       {},
       5001,
       "Invalid command."},
      {"wrong case",
       "<SOAP:ENVELOPE><SOAP:Body><hello/></SOAP:Body></SOAP:ENVELOPE>",
       {},
       5001,
       "Invalid command."},
  };
  for (const Case& theCase : theCases) {
    // Each case starts from a fresh connection, so no session or login from an earlier case
    // carries over.
    itsInfo = Info();
    Reply theReply = run(theCase.body, theCase.arguments);
    EXPECT_EQ(theReply.status, 200) << theCase.what;
    // The root SOAP:ENVELOPE of the "wrong case" request still ends in ":Envelope" when compared
    // without case, so the reply is written under the prefix SOAP. The exact-name lookup of
    // SOAP:Envelope then finds no body, which gives 5001.
    const std::string thePrefix = theCase.what == std::string("wrong case") ? "SOAP" : "soap";
    pugi::xml_node theFault = theReply.first(thePrefix);
    ASSERT_STREQ(theFault.name(), (thePrefix + ":Fault").c_str()) << theCase.what << theReply.text;
    EXPECT_EQ(std::string(theFault.child("faultcode").text().as_string()), thePrefix + ":Client");
    EXPECT_EQ(theReply.errorCode(thePrefix), theCase.code) << theCase.what;
    // The fault text appears twice, as faultstring and as detail/qffaultdetails/message, and both
    // must match.
    if (!theCase.text.empty()) {
      EXPECT_EQ(theReply.faultString(thePrefix), theCase.text) << theCase.what;
      EXPECT_EQ(
          std::string(
              theFault.child("detail").child("qffaultdetails").child("message").text().as_string()),
          theCase.text);
    }
  }
  EXPECT_TRUE(itsPeer.commands().empty()) << "nothing reached the central server";

  // A session command naming an unknown id answers an empty session.
  itsInfo = Info();
  // An unknown id in the session command is no fault: the reply carries an empty session.
  Reply theSession = run(envelope("<session><session>" + theUnknown + "</session></session>"));
  EXPECT_STREQ(theSession.first().name(), "SessionResponse");
  EXPECT_STREQ(theSession.first().child("session").text().as_string(), "");
}

// A limit of 1 lets alice's first login through and refuses her second with 1030. The reset makes
// that second login come from a new connection instead of reusing the first session. With the
// limit set to 0 even bob, who holds no session yet, is refused.
TEST_F(RequestTest, PerUserLimitReachesTheClient) {
  itsManager.setMaxUserSessions(1);
  login();
  itsInfo = Info();
  Reply theSecond = run(envelope("<login><loginName>alice</loginName><password>pw</password>"
                                 "</login>"));
  EXPECT_EQ(theSecond.errorCode(), 1030);
  itsManager.setMaxUserSessions(0);
  itsInfo = Info();
  EXPECT_EQ(run(envelope("<login><loginName>bob</loginName><password>pw2</password></login>"))
                .errorCode(),
            1030);
}

// login binds the session to the connection, so Ping is forwarded. The reply envelope, its
// namespace declaration and the body all use the request's SOAP-ENV prefix.
TEST_F(RequestTest, PrefixOfTheRequestEnvelopeIsKept) {
  const std::string theId = login();
  Reply theReply = run(envelope("<Ping/>", "SOAP-ENV"));
  pugi::xml_node theEnvelope = theReply.document.child("SOAP-ENV:Envelope");
  ASSERT_TRUE(theEnvelope) << theReply.text;
  EXPECT_STREQ(theEnvelope.attribute("xmlns:SOAP-ENV").value(), xmlSoap::kEnvelopeNamespace);
  EXPECT_STREQ(theReply.first("SOAP-ENV").name(), "PingResponse");
  (void)theId;
}

TEST_F(RequestTest, MultiReferencesAndQuerySuffix) {
  login();
  // The "?12345" after the envelope is cut before parsing, because only digits follow the last
  // '?'. The item with id1 is consumed by the reference: its children are copied into zone, it is
  // gone from the forwarded command, and the session is appended.
  Reply theReply = run(envelope("<AddZone><zone href=\"#id1\"/></AddZone>"
                                "<item id=\"id1\"><x>1</x><y>2</y></item>") +
                       "?12345");
  ASSERT_STREQ(theReply.first().name(), "AddZoneResponse") << theReply.text;
  const auto theCommands = itsPeer.commands();
  ASSERT_EQ(theCommands.size(), 1u);
  EXPECT_EQ(theCommands[0].xml, "<AddZone><zone href=\"#id1\"><x>1</x><y>2</y></zone><session>" +
                                    itsInfo.sessionId + "</session></AddZone>");

  // Not cut: the parser sees the trailing text, which it takes as text after the document.
  Reply theWhole = run(envelope("<Ping/>") + "?12a");
  EXPECT_STREQ(theWhole.first().name(), "PingResponse") << theWhole.text;
}

TEST(xmlSoapTest, MultiReferenceEdgeCases) {
  struct Case {
    const char* input;
    const char* output; // empty: refused with 2049
  };
  // Each case pairs an input with the printed result, where an empty result means it is refused.
  // The cases cover a chain whose copy holds another reference that is resolved too, an unknown id
  // and a value without '#' that stay unchanged, an element with an id that vanishes even though
  // nothing references it, references to an enclosing element and to the element itself that are
  // refused, a duplicate id where only the later element is used and removed, and nested ids that
  // are both removed.
  const Case theCases[] = {
      {"<r><a href=\"#n\"/><n id=\"n\"><b href=\"#m\"/></n><m id=\"m\"><c/></m></r>",
       "<r><a href=\"#n\"><b href=\"#m\"><c /></b></a></r>"},
      {"<r><a href=\"#none\"/></r>", "<r><a href=\"#none\" /></r>"},
      {"<r><a href=\"nohash\"/><n id=\"n\"/></r>", "<r><a href=\"nohash\" /></r>"},
      {"<r><n id=\"n\"><a href=\"#n\"/></n></r>", ""},
      {"<r><a id=\"a\" href=\"#a\"/></r>", ""},
      {"<r><n id=\"x\"><p/></n><n id=\"x\"><q/></n><a href=\"#x\"/></r>",
       "<r><n id=\"x\"><p /></n><a href=\"#x\"><q /></a></r>"},
      {"<r><o id=\"o\"><i id=\"i\"/></o></r>", "<r />"},
  };
  for (const Case& theCase : theCases) {
    pugi::xml_document theDocument;
    ASSERT_TRUE(theDocument.load_string(theCase.input));
    if (!*theCase.output) {
      EXPECT_THROW(xmlSoap::resolveMultiReferences(theDocument), qfException) << theCase.input;
      continue;
    }
    xmlSoap::resolveMultiReferences(theDocument);
    std::string theText;
    qfXMLUtil::printXML(theDocument, theText);
    EXPECT_EQ(theText, theCase.output) << theCase.input;
  }

  // References that multiply: each level doubles the copies; the expansion is bounded.
  std::string theBomb = "<r><l0 id=\"l0\"><v>x</v></l0>";
  // l0 holds one v, and every later level has an a and a b that each reference the level before,
  // so the copies of v double with each of the 29 levels and the node limit is reached long before
  // the end.
  for (int i = 1; i < 30; ++i)
    theBomb += "<l" + std::to_string(i) + " id=\"l" + std::to_string(i) + "\"><a href=\"#l" +
               std::to_string(i - 1) + "\"/><b href=\"#l" + std::to_string(i - 1) + "\"/></l" +
               std::to_string(i) + ">";
  theBomb += "<top href=\"#l29\"/></r>";
  pugi::xml_document theDocument;
  ASSERT_TRUE(theDocument.load_string(theBomb.c_str()));
  EXPECT_THROW(xmlSoap::resolveMultiReferences(theDocument), qfException);
}

TEST(xmlSoapTest, QuerySuffixAndDepth) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Only the last '?' counts, and it is cut only when nothing but digits, spaces and tabs follow
  // it, including nothing at all. "<a?1/>?x" stays whole because 'x' follows the last mark.
  const Case theCases[] = {
      {"<a/>?12345", "<a/>"}, {"<a/>?12a", "<a/>?12a"}, {"<a/>? 1\t2 ", "<a/>"},
      {"<a/>?", "<a/>"},      {"no mark", "no mark"},   {"<a?1/>?x", "<a?1/>?x"},
  };
  for (const Case& theCase : theCases) {
    std::string theBody = theCase.input;
    xmlSoap::cutQuerySuffix(theBody);
    EXPECT_EQ(theBody, theCase.output);
  }
  // 100000 open tags that are never closed fail in the parser itself, with 6000 plus pugixml's
  // status. The same depth properly closed parses, but the depth walk then refuses it with 2049.
  std::string theDeep;
  for (int i = 0; i < 100000; ++i)
    theDeep += "<a>";
  pugi::xml_document theDocument;
  try {
    xmlSoap::parseRequest(theDeep, theDocument);
    FAIL() << "an unclosed document must fail";
  } catch (const qfException& theError) {
    EXPECT_EQ(theError.errorValue(), 6000 + pugi::status_end_element_mismatch);
  }
  std::string theClosed = theDeep;
  for (int i = 0; i < 100000; ++i)
    theClosed += "</a>";
  try {
    xmlSoap::parseRequest(theClosed, theDocument);
    FAIL() << "a document nested that deep must be refused";
  } catch (const qfException& theError) {
    EXPECT_EQ(theError.errorValue(), 2049);
  }
}

// The peer's Fail command answers 4242 unless a code is given, and the central code 773 reaches
// the client as 514 with the text for a broken connection.
TEST_F(RequestTest, ErrorsOfTheCentralServerAndBrokenConnections) {
  login();
  Reply theFailed = run(envelope("<Fail/>"));
  EXPECT_EQ(theFailed.errorCode(), 4242);
  EXPECT_EQ(theFailed.faultString(), "The command failed.");
  Reply the773 = run(envelope("<Fail><code>773</code></Fail>"));
  EXPECT_EQ(the773.errorCode(), 514);
  EXPECT_EQ(the773.faultString(), "Network connection was unexpectedly broken.");

  // Broken once: transparent. Broken again after the re-login: the session is gone.
  itsPeer.dropAllConnections();
  EXPECT_STREQ(run(envelope("<Ping/>")).first().name(), "PingResponse");
  // Two drops cover the first try and the retry. The fault text differs from the 5003 texts in
  // SessionFaults, but the code is the same, and the status stays 200.
  itsPeer.dropNextCommands(2);
  Reply theGone = run(envelope("<Ping/>"));
  EXPECT_EQ(theGone.status, 200);
  EXPECT_EQ(theGone.errorCode(), 5003);
  EXPECT_EQ(theGone.faultString(), "Invalid or expired session.");
  EXPECT_TRUE(itsInfo.sessionId.empty());
  EXPECT_EQ(itsManager.sessionCount(), 0u);
}

// Basic credentials without a session id make the gateway log in on its own. The connection gets
// the new session, and keepSessionOnReset is false for it.
TEST_F(RequestTest, ImplicitSessionFromBasicCredentials) {
  itsInfo = Info(Auth::basic, "alice", "pw", false);
  Reply theFirst = run(envelope("<Ping/>"));
  ASSERT_STREQ(theFirst.first().name(), "PingResponse") << theFirst.text;
  const std::string theImplicit = itsInfo.sessionId;
  EXPECT_FALSE(itsInfo.keepSessionOnReset);
  EXPECT_TRUE(itsManager.findSession(theImplicit));
  // The same credentials again reuse the session.
  EXPECT_STREQ(run(envelope("<Ping/>")).first().name(), "PingResponse");
  EXPECT_EQ(itsInfo.sessionId, theImplicit);
  EXPECT_EQ(itsManager.sessionCount(), 1u);
  // A request without credentials resets the connection's state: the implicit session goes.
  itsInfo.resetSession(itsManager);
  itsInfo.loginName.clear();
  itsInfo.password.clear();
  itsInfo.authType = Auth::none;
  EXPECT_FALSE(itsManager.findSession(theImplicit));
  // With no credentials and no session left, the next request gets the plain missing-session
  // fault.
  EXPECT_EQ(run(envelope("<Ping/>")).errorCode(), 5002);
}

// The login asks for control characters to be replaced, so the character reference &#x1; comes
// back as '?'. pretty=Yes indents the reply, with two spaces before the body element.
TEST_F(RequestTest, PrettyAndControlCharacters) {
  itsInfo = Info();
  Reply theLogin = run(envelope("<login><loginName>alice</loginName><password>pw</password>"
                                "<replaceControlCharacters>true</replaceControlCharacters>"
                                "</login>"));
  ASSERT_STREQ(theLogin.first().name(), "LoginResponse");
  Reply theReply = run(envelope("<Echo><text>a&#x1;b</text></Echo>"), {{"pretty", "Yes"}});
  EXPECT_NE(theReply.text.find("\n  <soap:Body>"), std::string::npos) << theReply.text;
  EXPECT_NE(theReply.text.find("a?b"), std::string::npos) << theReply.text;

  // bob's session is opened without replaceControlCharacters, and with pretty=0 the reply has no
  // line break at all.
  itsInfo = Info();
  login("bob", "pw2");
  Reply thePlain = run(envelope("<Echo><text>a&#x1;b</text></Echo>"), {{"pretty", "0"}});
  EXPECT_EQ(thePlain.text.find('\n'), std::string::npos);
  // XML 1.0 cannot carry the character at all, not even as a reference: replaced all the same.
  EXPECT_NE(thePlain.text.find("a?b"), std::string::npos) << thePlain.text;
}

// Without a session the request is still forwarded, with the command type for session-less
// commands.
TEST_F(RequestTest, PreLoginInfoWorksWithoutASessionAndWithoutTheServer) {
  Reply theReply = run(envelope("<web_getPreLoginInfo/>"));
  EXPECT_STREQ(theReply.first().name(), "web_getPreLoginInfoResponse") << theReply.text;
  ASSERT_EQ(itsPeer.commands().size(), 1u);
  EXPECT_EQ(itsPeer.commands()[0].type, qfNOT_XMLCommandWithoutSession);

  // From here on the manager uses port 1 for the central server. The element that comes back is
  // then named web_getPreLoginInfo, without the Response suffix it has when the server answered.
  itsManager.setCentralServerPort(1);
  Reply theAlone = run(envelope("<web_getPreLoginInfo/>"));
  // Without the central server's answer the gateway's own settings still come back.
  ASSERT_TRUE(theAlone.first()) << theAlone.text;
  EXPECT_STREQ(theAlone.first().name(), "web_getPreLoginInfo");
  EXPECT_TRUE(theAlone.first().child("signInOptions").child("form")) << theAlone.text;
  EXPECT_TRUE(theAlone.first().child("version")) << theAlone.text;
  EXPECT_TRUE(xmlSoap::replyBody(theAlone.document, "soap"));
}

} // namespace
