// The request operation in the SOAP style, against the in-process central server.
#include <gtest/gtest.h>

#include "lattix/core/qfException.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/styles/xmlGatewayCore.h"
#include "qfws/styles/xmlSoap.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Auth = xmlSession::authentication;
using Info = xmlConnectionInfo;

// Builds a SOAP envelope under inPrefix around inBody, so a test can vary the prefix the gateway
// must echo back.
std::string envelope(const std::string& inBody, const std::string& inPrefix = "soap") {
  return "<?xml version=\"1.0\"?><" + inPrefix + ":Envelope xmlns:" + inPrefix +
         "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + inPrefix + ":Body>" + inBody + "</" +
         inPrefix + ":Body></" + inPrefix + ":Envelope>";
}

// One reply as a test sees it. status starts at 200 because doRequest only changes a preset
// status.
struct Reply {
  std::string text;
  uint16_t status = 200;
  pugi::xml_document document;

  // The first element of the reply body.
  pugi::xml_node first(const std::string& inPrefix = "soap") const {
    // The element the Body holds: the response element, a Fault, or an empty node when the Body is
    // empty (as for hello).
    return xmlSoap::replyBody(document, inPrefix).first_child();
  }
  // Chained pugixml lookups on missing nodes give empty nodes, so a reply that is no fault reads
  // as code 0 instead of failing.
  int errorCode(const std::string& inPrefix = "soap") const {
    return first(inPrefix)
        .child("detail")
        .child("qffaultdetails")
        .child("errorcode")
        .text()
        .as_int();
  }
  // Empty for a reply without a faultstring, by the same empty-node chaining.
  std::string faultString(const std::string& inPrefix = "soap") const {
    return first(inPrefix).child("faultstring").text().as_string();
  }
};

// One in-process central server with two users, gateway settings pointing at its port, and one
// connection info reused by successive requests. itsCore is declared after itsSettings, so the
// settings exist before it is built; later tests change itsSettings and expect the core to follow.
class RequestTest : public ::testing::Test {
protected:
  RequestTest() {
    itsPeer.addUser("alice", "pw");
    itsPeer.addUser("bob", "pw2");
    itsSettings.defaultServer = "127.0.0.1";
    itsSettings.centralServerPort = itsPeer.port();
    itsInfo.clientAddress = "127.0.0.1:4000";
    itsInfo.apiVersion = 1;
  }

  // A POST with no REST path and format 0. doRequest must return true even for faults. A reply
  // that is no XML leaves the document empty, so first() then gives an empty node.
  Reply run(const std::string& inBody, const qfHTTP::Headers& inArguments = {}) {
    Reply reply;
    qfHTTP::Headers headers;
    EXPECT_TRUE(itsCore.runner().doRequest(inBody, qfHTTP::method_post, "", inArguments, 0, itsInfo,
                                           reply.text, reply.status, headers));
    reply.document.load_string(reply.text.c_str());
    return reply;
  }

  // Gives the session id of a successful login, or an empty string when the login was refused.
  std::string login(const std::string& inName = "alice", const std::string& inPassword = "pw") {
    Reply reply = run(envelope("<login><loginName>" + inName + "</loginName><password>" +
                               inPassword + "</password></login>"));
    return reply.first().child("session").text().as_string();
  }

  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlGatewayCore itsCore{itsSettings};
  Info itsInfo;
};

// The whole life of a session: login, a forwarded command, the gateway's own session commands, and
// logout.
TEST_F(RequestTest, LoginForwardLogout) {
  Reply login = run(envelope("<login><loginName>alice</loginName><password>pw</password>"
                             "</login>"));
  EXPECT_EQ(login.status, 200);
  pugi::xml_node replyEnvelope = login.document.child("soap:Envelope");
  ASSERT_TRUE(replyEnvelope) << login.text;
  EXPECT_STREQ(replyEnvelope.attribute("xmlns:soap").value(), xmlSoap::kEnvelopeNamespace);
  EXPECT_STREQ(replyEnvelope.attribute("xmlns:xsi").value(), xmlSoap::kSchemaInstanceNamespace);
  EXPECT_STREQ(replyEnvelope.attribute("xmlns:xsd").value(), xmlSoap::kSchemaNamespace);
  // rfind at position 0 only matches at the start, so this checks that the reply begins with
  // exactly this declaration.
  EXPECT_EQ(login.text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>", 0), 0u) << login.text;
  const std::string id = login.first().child("session").text().as_string();
  EXPECT_STREQ(login.first().name(), "LoginResponse");
  EXPECT_STREQ(login.first().attribute("xmlns").value(), xmlStyleRequest::kServiceNamespace);
  // A session id has 42 characters. The login also stores the id and client kind in the connection
  // info, and the central server records the same client kind.
  ASSERT_EQ(id.size(), 42u);
  EXPECT_EQ(itsInfo.sessionId, id);
  EXPECT_EQ(itsInfo.clientKind, 6);
  EXPECT_EQ(itsPeer.logins().back().clientKind, 6u);

  // A command with namespace prefixes, query arguments and the session id as an argument.
  itsInfo = Info();
  // The connection info was reset, so the session comes only from the "session" query argument. In
  // the forwarded XML the element prefixes go but the xmlns:ns1 declaration stays. The body's
  // filter wins over the query's. The session follows the body's children, then the other
  // arguments in name order ignoring case (Alpha, outer, zeta). The reserved "pretty" is dropped,
  // and "outer:inner" becomes a nested element.
  Reply command = run(envelope("<ns1:GetDNSZones xmlns:ns1=\"urn:x\"><ns1:filter>a*</ns1:filter>"
                               "</ns1:GetDNSZones>"),
                      {{"session", id},
                       {"zeta", "1"},
                       {"Alpha", "2"},
                       {"filter", "ignored"},
                       {"pretty", "no"},
                       {"outer:inner", "3"}});
  ASSERT_STREQ(command.first().name(), "GetDNSZonesResponse") << command.text;
  EXPECT_STREQ(command.first().attribute("xmlns").value(), xmlStyleRequest::kServiceNamespace);
  EXPECT_STREQ(command.first().child("user").text().as_string(), "alice");
  const auto commands = itsPeer.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].type, qfNOT_XMLCommand);
  // itsInfo was reset above, so the command carries the default API version rather than the
  // fixture's 1.
  EXPECT_EQ(commands[0].apiVersion, 0);
  EXPECT_EQ(commands[0].xml, "<GetDNSZones xmlns:ns1=\"urn:x\"><filter>a*</filter><session>" + id +
                                 "</session><Alpha>2</Alpha><outer><inner>3</inner></outer>"
                                 "<zeta>1</zeta></GetDNSZones>");

  // The session command, hello, and logout.
  Reply session = run(envelope("<session/>"));
  // The session command answers the id of the current session.
  EXPECT_STREQ(session.first().name(), "SessionResponse");
  EXPECT_EQ(session.first().child("session").text().as_string(), id);
  Reply hello = run(envelope("<hello/>"));
  // hello answers with an empty Body, not with a response element.
  EXPECT_FALSE(hello.first()) << hello.text;
  EXPECT_TRUE(xmlSoap::replyBody(hello.document, "soap"));
  // Logout removes the session from the gateway and clears the id on the connection.
  Reply logout = run(envelope("<logout/>"));
  EXPECT_STREQ(logout.first().name(), "LogoutResponse");
  EXPECT_FALSE(itsCore.sessions().findSession(id));
  EXPECT_TRUE(itsInfo.sessionId.empty());
  EXPECT_EQ(itsPeer.commands().size(), 1u) << "session commands are answered by the gateway";
}

// Requests that fail before the central server sees them. Every fault travels with status 200 and
// faultcode Client. Parser failures carry 6000 plus the pugixml status, and their text is not
// checked.
TEST_F(RequestTest, SessionFaults) {
  struct Case {
    const char* what;
    std::string body;
    qfHTTP::Headers arguments;
    int code;
    std::string text;
  };
  // Has the length of a real id, so only the session lookup can refuse it.
  const std::string unknown(42, 'A');
  const Case cases[] = {
      {"no session", envelope("<GetDNSZones/>"), {}, 5002, "Missing Session ID."},
      {"unknown session",
       envelope("<GetDNSZones><session>" + unknown + "</session></GetDNSZones>"),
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
  for (const Case& testCase : cases) {
    itsInfo = Info();
    Reply reply = run(testCase.body, testCase.arguments);
    EXPECT_EQ(reply.status, 200) << testCase.what;
    // A reply keeps the request envelope's prefix, so the "wrong case" fault must be read under
    // "SOAP".
    const std::string prefix = testCase.what == std::string("wrong case") ? "SOAP" : "soap";
    pugi::xml_node fault = reply.first(prefix);
    ASSERT_STREQ(fault.name(), (prefix + ":Fault").c_str()) << testCase.what << reply.text;
    EXPECT_EQ(std::string(fault.child("faultcode").text().as_string()), prefix + ":Client");
    EXPECT_EQ(reply.errorCode(prefix), testCase.code) << testCase.what;
    // An empty text marks a parser error; its message is not fixed by the table.
    if (!testCase.text.empty()) {
      EXPECT_EQ(reply.faultString(prefix), testCase.text) << testCase.what;
      EXPECT_EQ(
          std::string(
              fault.child("detail").child("qffaultdetails").child("message").text().as_string()),
          testCase.text);
    }
  }
  EXPECT_TRUE(itsPeer.commands().empty()) << "nothing reached the central server";

  // A session command naming an unknown id answers an empty session.
  itsInfo = Info();
  // A session command naming an unknown id is answered with an empty session rather than a fault.
  Reply session = run(envelope("<session><session>" + unknown + "</session></session>"));
  EXPECT_STREQ(session.first().name(), "SessionResponse");
  EXPECT_STREQ(session.first().child("session").text().as_string(), "");
}

TEST_F(RequestTest, PerUserLimitReachesTheClient) {
  // With a limit of one session per user, alice's second login is refused with 1030.
  itsSettings.maxUserSessions = 1;
  login();
  itsInfo = Info();
  Reply second = run(envelope("<login><loginName>alice</loginName><password>pw</password>"
                              "</login>"));
  EXPECT_EQ(second.errorCode(), 1030);
  // A limit of 0 also refuses bob's very first login.
  itsSettings.maxUserSessions = 0;
  itsInfo = Info();
  EXPECT_EQ(run(envelope("<login><loginName>bob</loginName><password>pw2</password></login>"))
                .errorCode(),
            1030);
}

// The request's "SOAP-ENV" prefix is reused in the reply's envelope, together with its namespace
// declaration.
TEST_F(RequestTest, PrefixOfTheRequestEnvelopeIsKept) {
  const std::string id = login();
  Reply reply = run(envelope("<Ping/>", "SOAP-ENV"));
  pugi::xml_node envelope = reply.document.child("SOAP-ENV:Envelope");
  ASSERT_TRUE(envelope) << reply.text;
  EXPECT_STREQ(envelope.attribute("xmlns:SOAP-ENV").value(), xmlSoap::kEnvelopeNamespace);
  EXPECT_STREQ(reply.first("SOAP-ENV").name(), "PingResponse");
  (void)id;
}

TEST_F(RequestTest, MultiReferencesAndQuerySuffix) {
  login();
  // "?12345" is all digits, so it is cut before parsing. The href="#id1" element receives a copy
  // of item's children and keeps its href. The item element itself is not forwarded.
  Reply reply = run(envelope("<AddZone><zone href=\"#id1\"/></AddZone>"
                             "<item id=\"id1\"><x>1</x><y>2</y></item>") +
                    "?12345");
  ASSERT_STREQ(reply.first().name(), "AddZoneResponse") << reply.text;
  const auto commands = itsPeer.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].xml, "<AddZone><zone href=\"#id1\"><x>1</x><y>2</y></zone><session>" +
                                 itsInfo.sessionId + "</session></AddZone>");

  // Not cut: the parser sees the trailing text, which it takes as text after the document.
  Reply whole = run(envelope("<Ping/>") + "?12a");
  EXPECT_STREQ(whole.first().name(), "PingResponse") << whole.text;
}

// Multi-reference resolution on its own. References resolve transitively; an unknown id or an href
// without '#' stays as it is. A cycle, through a parent or the element itself, throws. Elements
// with an id are dropped from the result, nested ones too. Of two elements with the same id, the
// later one supplies the copy and the earlier one stays.
TEST(xmlSoapTest, MultiReferenceEdgeCases) {
  struct Case {
    const char* input;
    const char* output; // empty: refused with 2049
  };
  const Case cases[] = {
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
  for (const Case& testCase : cases) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(testCase.input));
    // An empty expected output marks a case that must be refused.
    if (!*testCase.output) {
      EXPECT_THROW(xmlSoap::resolveMultiReferences(document), qfException) << testCase.input;
      continue;
    }
    xmlSoap::resolveMultiReferences(document);
    std::string text;
    qfXMLUtil::printXML(document, text);
    EXPECT_EQ(text, testCase.output) << testCase.input;
  }

  // References that multiply: each level doubles the copies; the expansion is bounded.
  std::string bomb = "<r><l0 id=\"l0\"><v>x</v></l0>";
  // Each level li refers twice to l(i-1), so top would expand into 2^29 copies of l0's content;
  // the byte budget stops this with an exception.
  for (int i = 1; i < 30; ++i)
    bomb += "<l" + std::to_string(i) + " id=\"l" + std::to_string(i) + "\"><a href=\"#l" +
            std::to_string(i - 1) + "\"/><b href=\"#l" + std::to_string(i - 1) + "\"/></l" +
            std::to_string(i) + ">";
  bomb += "<top href=\"#l29\"/></r>";
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(bomb.c_str()));
  EXPECT_THROW(xmlSoap::resolveMultiReferences(document), qfException);
}

// A document whose element t holds one text of inLength bytes, referred to inCopies times.
std::string repeatedText(size_t inLength, int inCopies) {
  // Every copy of t costs the element name "v" (1 byte) plus inLength bytes of text, so 999 gives
  // 1000 bytes per copy.
  std::string text = "<r><t id=\"t\"><v>" + std::string(inLength, 'x') + "</v></t>";
  for (int i = 0; i < inCopies; ++i)
    text += "<a href=\"#t\"/>";
  return text + "</r>";
}

TEST(xmlSoapTest, ReferenceExpansionCountsTheBytesItCopies) {
  // Each copy of t's child costs its name "v" and the text: 1000 bytes.
  struct Case {
    int copies;
    size_t budget;
    bool refused;
  };
  // At 1000 bytes a copy, 10 copies spend exactly 10000 and pass, while 11 need 11000 and are
  // refused. One copy is refused within 999 but passes within 1000, so the budget's limit is
  // inclusive. No copies pass even a budget of 0.
  const Case cases[] = {
      {10, 10000, false}, {11, 10000, true}, {1, 999, true}, {1, 1000, false}, {0, 0, false},
  };
  for (const Case& testCase : cases) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(repeatedText(999, testCase.copies).c_str()));
    if (testCase.refused) {
      try {
        xmlSoap::resolveMultiReferences(document, testCase.budget);
        ADD_FAILURE() << testCase.copies << " copies within " << testCase.budget;
      } catch (const xmlSoap::ReferencesTooLarge& error) {
        EXPECT_EQ(error.errorValue(), 2049);
        EXPECT_EQ(error.errorMessage().getText(), "Invalid XML in element <a>.");
      }
      continue;
    }
    xmlSoap::resolveMultiReferences(document, testCase.budget);
    // Only the text bytes are counted, so each copy adds 999.
    size_t copied = 0;
    for (pugi::xml_node a : document.document_element().children("a"))
      copied += std::string_view(a.child("v").text().get()).size();
    EXPECT_EQ(copied, 999u * testCase.copies);
  }

  // The budget follows the body: four times its length, within fixed bounds.
  EXPECT_EQ(xmlSoap::referenceByteBudget(0), xmlSoap::kMinReferenceBytes);
  EXPECT_EQ(xmlSoap::referenceByteBudget(1024 * 1024), 4u * 1024 * 1024);
  EXPECT_EQ(xmlSoap::referenceByteBudget(size_t{1} << 40), xmlSoap::kMaxReferenceBytes);
}

TEST_F(RequestTest, ReferencesPastTheirBudgetAreRefusedWithAFault) {
  login();
  // Forgets the login's record, so the check below sees only what this request sends.
  itsPeer.clearRecords();
  // 300 references to a 100 KiB text: 30 MB of copies from a body of 100 KiB.
  std::string body = "<Ping><t id=\"t\"><v>" + std::string(100 * 1024, 'x') + "</v></t>";
  for (int i = 0; i < 300; ++i)
    body += "<a href=\"#t\"/>";
  // 300 copies of 100 KiB are about 30 MiB, far beyond four times a body of about 100 KiB.
  Reply reply = run(envelope(body + "</Ping>"));
  EXPECT_EQ(reply.status, 200) << "a SOAP fault travels with status 200";
  EXPECT_EQ(reply.errorCode(), 2049) << reply.text;
  EXPECT_EQ(reply.faultString(), "Invalid XML in element <a>.");
  EXPECT_TRUE(itsPeer.commands().empty()) << "nothing reaches the central server";
}

// cutQuerySuffix cuts a '?' followed only by digits, spaces or tabs, or by nothing. Any other text
// after the mark keeps the body whole.
TEST(xmlSoapTest, QuerySuffixAndDepth) {
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"<a/>?12345", "<a/>"}, {"<a/>?12a", "<a/>?12a"}, {"<a/>? 1\t2 ", "<a/>"},
      {"<a/>?", "<a/>"},      {"no mark", "no mark"},   {"<a?1/>?x", "<a?1/>?x"},
  };
  for (const Case& testCase : cases) {
    std::string body = testCase.input;
    xmlSoap::cutQuerySuffix(body);
    EXPECT_EQ(body, testCase.output);
  }
  // 100000 unclosed elements give the parser's mismatch error, not the depth refusal.
  std::string deep;
  for (int i = 0; i < 100000; ++i)
    deep += "<a>";
  pugi::xml_document document;
  try {
    xmlSoap::parseRequest(deep, document);
    FAIL() << "an unclosed document must fail";
  } catch (const qfException& error) {
    EXPECT_EQ(error.errorValue(), 6000 + pugi::status_end_element_mismatch);
  }
  // Once the same depth is well-formed, it is refused with 2049.
  std::string closed = deep;
  for (int i = 0; i < 100000; ++i)
    closed += "</a>";
  try {
    xmlSoap::parseRequest(closed, document);
    FAIL() << "a document nested that deep must be refused";
  } catch (const qfException& error) {
    EXPECT_EQ(error.errorValue(), 2049);
  }
}

// Central-server failures pass through as faults: 4242 keeps its code and text, while 773 comes
// back as 514 with the broken-connection text.
TEST_F(RequestTest, ErrorsOfTheCentralServerAndBrokenConnections) {
  login();
  Reply failed = run(envelope("<Fail/>"));
  EXPECT_EQ(failed.errorCode(), 4242);
  EXPECT_EQ(failed.faultString(), "The command failed.");
  Reply the773 = run(envelope("<Fail><code>773</code></Fail>"));
  EXPECT_EQ(the773.errorCode(), 514);
  EXPECT_EQ(the773.faultString(), "Network connection was unexpectedly broken.");

  // Broken once: transparent. Broken again after the re-login: the session is gone.
  itsPeer.dropAllConnections();
  EXPECT_STREQ(run(envelope("<Ping/>")).first().name(), "PingResponse");
  itsPeer.dropNextCommands(2);
  Reply gone = run(envelope("<Ping/>"));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.errorCode(), 5003);
  EXPECT_EQ(gone.faultString(), "Invalid or expired session.");
  EXPECT_TRUE(itsInfo.sessionId.empty());
  EXPECT_EQ(itsCore.sessions().sessionCount(), 0u);
}

// Basic credentials on the connection, with no session id, create an implicit session whose
// keepSessionOnReset is false.
TEST_F(RequestTest, ImplicitSessionFromBasicCredentials) {
  itsInfo = Info(Auth::basic, "alice", "pw", false);
  Reply first = run(envelope("<Ping/>"));
  ASSERT_STREQ(first.first().name(), "PingResponse") << first.text;
  const std::string implicit = itsInfo.sessionId;
  EXPECT_FALSE(itsInfo.keepSessionOnReset);
  EXPECT_TRUE(itsCore.sessions().findSession(implicit));
  // The same credentials again reuse the session.
  EXPECT_STREQ(run(envelope("<Ping/>")).first().name(), "PingResponse");
  EXPECT_EQ(itsInfo.sessionId, implicit);
  EXPECT_EQ(itsCore.sessions().sessionCount(), 1u);
  // A request without credentials resets the connection's state: the implicit session goes.
  itsCore.sessions().resetSession(itsInfo);
  itsInfo.loginName.clear();
  itsInfo.password.clear();
  itsInfo.authType = Auth::none;
  EXPECT_FALSE(itsCore.sessions().findSession(implicit));
  EXPECT_EQ(run(envelope("<Ping/>")).errorCode(), 5002);
}

// replaceControlCharacters given at login applies to that session's replies. "pretty" is matched
// ignoring case and indents with two spaces. The control character U+0001 becomes '?'.
TEST_F(RequestTest, PrettyAndControlCharacters) {
  itsInfo = Info();
  Reply loginReply = run(envelope("<login><loginName>alice</loginName><password>pw</password>"
                                  "<replaceControlCharacters>true</replaceControlCharacters>"
                                  "</login>"));
  ASSERT_STREQ(loginReply.first().name(), "LoginResponse");
  Reply reply = run(envelope("<Echo><text>a&#x1;b</text></Echo>"), {{"pretty", "Yes"}});
  EXPECT_NE(reply.text.find("\n  <soap:Body>"), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("a?b"), std::string::npos) << reply.text;

  itsInfo = Info();
  login("bob", "pw2");
  // bob's session was opened without the option, and pretty "0" gives a single line. The character
  // is replaced all the same.
  Reply plain = run(envelope("<Echo><text>a&#x1;b</text></Echo>"), {{"pretty", "0"}});
  EXPECT_EQ(plain.text.find('\n'), std::string::npos);
  // XML 1.0 cannot carry the character at all, not even as a reference: replaced all the same.
  EXPECT_NE(plain.text.find("a?b"), std::string::npos) << plain.text;
}

// The pre-login command needs no session and is forwarded with the without-session command type.
TEST_F(RequestTest, PreLoginInfoWorksWithoutASessionAndWithoutTheServer) {
  Reply reply = run(envelope("<web_getPreLoginInfo/>"));
  EXPECT_STREQ(reply.first().name(), "web_getPreLoginInfoResponse") << reply.text;
  ASSERT_EQ(itsPeer.commands().size(), 1u);
  EXPECT_EQ(itsPeer.commands()[0].type, qfNOT_XMLCommandWithoutSession);

  // Points the gateway at port 1, away from the test server. The reply is then named
  // web_getPreLoginInfo, not ...Response, and holds the gateway's own sign-in options and version.
  itsSettings.centralServerPort = 1;
  Reply alone = run(envelope("<web_getPreLoginInfo/>"));
  // Without the central server's answer the gateway's own settings still come back.
  ASSERT_TRUE(alone.first()) << alone.text;
  EXPECT_STREQ(alone.first().name(), "web_getPreLoginInfo");
  EXPECT_TRUE(alone.first().child("signInOptions").child("form")) << alone.text;
  EXPECT_TRUE(alone.first().child("version")) << alone.text;
  EXPECT_TRUE(xmlSoap::replyBody(alone.document, "soap"));
}

} // namespace
