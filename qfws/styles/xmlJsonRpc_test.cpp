// The request operation in the JSON-RPC style, against the in-process central server.
#include <gtest/gtest.h>

#include <string>

#include "lattix/util/qfTextDecoding.h"
#include "lattix/xml/qfJSON.h"
#include "qfws/styles/xmlGatewayCore.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Info = xmlConnectionInfo;

// One reply as doRequest leaves it. status starts at 200, so a reply that sets none reads as
// success.
struct Reply {
  std::string text;
  uint16_t status = 200;
  qfHTTP::Headers headers;
};

class JsonRpcTest : public ::testing::Test {
protected:
  // The peer knows one user, alice, and the gateway's central server is pointed at the peer's
  // port. The client address and apiVersion set here are used by every request.
  JsonRpcTest() {
    itsPeer.addUser("alice", "pw");
    itsSettings.defaultServer = "127.0.0.1";
    itsSettings.centralServerPort = itsPeer.port();
    itsInfo.clientAddress = "127.0.0.1:4000";
    itsInfo.apiVersion = 1;
  }

  // Posts inBody with no REST path and format 0, so the body alone picks the style. doRequest must
  // report that it handled the request.
  Reply run(const std::string& inBody, const qfHTTP::Headers& inArguments = {}) {
    Reply reply;
    EXPECT_TRUE(itsCore.runner().doRequest(inBody, qfHTTP::method_post, "", inArguments, 0, itsInfo,
                                           reply.text, reply.status, reply.headers));
    return reply;
  }

  // Logs alice in and cuts the session out of the reply. It expects result.session to be the first
  // member after jsonrpc and to be 42 characters long.
  std::string login() {
    const Reply reply = run(R"({"jsonrpc":"2.0","method":"login","params":)"
                            R"({"loginName":"alice","password":"pw"},"id":1})");
    EXPECT_EQ(reply.status, 200) << reply.text;
    const std::string kStart = R"({"jsonrpc":"2.0","result":{"session":")";
    EXPECT_EQ(reply.text.substr(0, kStart.size()), kStart) << reply.text;
    return reply.text.substr(kStart.size(), 42);
  }

  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlGatewayCore itsCore{itsSettings};
  Info itsInfo;
};

TEST_F(JsonRpcTest, LoginCommandHelloLogout) {
  const std::string session = login();
  ASSERT_EQ(session.size(), 42u);
  // The JSON-RPC style sets the connection's client kind to 5.
  EXPECT_EQ(itsInfo.clientKind, 5);

  // Arguments are shaped by the model: items take the declared name, an object of custom
  // properties becomes property elements; the reply is typed by the output declaration.
  const Reply echo =
      run(R"({"id": 2, "params": {"session": ")" + session +
          R"(", "count": 5, "names": ["a", "b\u00e9"], "customProperties": {"owner": "bob"}},)"
          R"( "method": "Echo", "jsonrpc": "2.0", "extra": [1]})");
  EXPECT_EQ(echo.status, 200);
  // result holds no jsonrpc, id or extra member, because only the renamed params reach the
  // command. The reply keeps jsonrpc first and id last.
  EXPECT_EQ(echo.text, R"({"jsonrpc":"2.0","result":{"count":5,"names":["a","b\u00e9"],)"
                       R"("customProperties":[{"name":"owner","value":"bob"}],)"
                       R"("user":"alice"},"id":2})");
  // Exactly one command reached the central server. Its XML shows the declared item name and the
  // property elements, and contains neither extra nor jsonrpc.
  const auto commands = itsPeer.commands();
  ASSERT_EQ(commands.size(), 1u);
  const std::string& sent = commands[0].xml;
  EXPECT_NE(sent.find("<names type=\"array\"><name type=\"string\">a</name>"), std::string::npos)
      << sent;
  EXPECT_NE(sent.find("<customProperties type=\"object\"><property><name>owner</name>"
                      "<value>bob</value></property></customProperties>"),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("extra"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("jsonrpc"), std::string::npos) << sent;

  // hello's reply has no element, so no result member appears, and the string id "7" comes back as
  // the number 7.
  EXPECT_EQ(run(R"({"jsonrpc":"2.0","method":"hello","params":{"session":")" + session +
                R"("},"id":"7"})")
                .text,
            R"({"jsonrpc":"2.0","id":7})");
  // The pretty argument indents by two spaces per level. The session command needs no session
  // param because the connection holds one from login.
  const Reply pretty =
      run(R"({"jsonrpc":"2.0","method":"session","params":{},"id":3})", {{"pretty", "1"}});
  EXPECT_EQ(pretty.text, "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": {\n    \"session\": \"" +
                             session + "\"\n  },\n  \"id\": 3\n}");
  // Without an id, the reply carries id null and result comes back as an empty string. Afterwards
  // the core holds no sessions.
  EXPECT_EQ(
      run(R"({"jsonrpc":"2.0","method":"logout","params":{"session":")" + session + R"("}})").text,
      R"({"jsonrpc":"2.0","result":"","id":null})");
  EXPECT_EQ(itsCore.sessions().sessionCount(), 0u);
}

TEST_F(JsonRpcTest, ErrorsAndTheirStatuses) {
  const std::string session = login();
  struct Case {
    std::string body;
    uint16_t status;
    std::string reply;
  };
  // Errors raised before the id is read answer with id null.
  const std::string kParseError =
      R"({"jsonrpc":"2.0","error":{"code":32700,"message":"Parse error."},"id":null})";
  const std::string kInvalidRequest =
      R"({"jsonrpc":"2.0","error":{"code":32600,"message":"Invalid Request."},"id":null})";
  // A params value opened by 100000 brackets that are never closed; the parser refuses it on
  // depth, reporting the 256-level limit.
  std::string deep = R"({"jsonrpc":"2.0","method":"Echo","params":{"a":)";
  for (int i = 0; i < 100000; ++i)
    deep += "[";
  // An empty or blank body is JSON by its first character and fails to parse. A wrong, missing or
  // non-text version is an invalid request with id null. A numeric 2.0 passes the version check
  // but, lacking params, is an invalid command with id 5. An empty or object method is also an
  // invalid command, with the array id falling back to null. An unnamable method is an invalid
  // request that keeps id 1, and an unknown session gives 5003.
  const Case kCases[] = {
      {"", 400, kParseError},
      {"   ", 400, kParseError},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{)", 400, kParseError},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{},})", 400, kParseError},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{"a":"\x"}} trailing)", 400, kParseError},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{"a":"\u12"}})", 400, kParseError},
      {deep, 400,
       R"({"jsonrpc":"2.0","error":{"code":32700,"message":"Parse error: objects and arrays )"
       R"(are nested deeper than 256 levels."},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{"a":"\ud83d\ude00"},"id":1})", 400,
       R"({"jsonrpc":"2.0","error":{"code":32700,"message":"Parse error: the character )"
       R"(U+D83D cannot be carried; texts hold the characters U+0001 to U+00FF only."},)"
       R"("id":null})"},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{"a b":1},"id":1})", 400,
       R"({"jsonrpc":"2.0","error":{"code":32700,"message":"Parse error: the member name )"
       R"(\"a b\" is not a valid element name."},"id":null})"},
      {R"({"jsonrpc":"1.0","method":"hello","params":{},"id":1})", 400, kInvalidRequest},
      {R"({"method":"hello","params":{},"id":1})", 400, kInvalidRequest},
      {R"({"jsonrpc":["2.0"],"method":"hello","params":{},"id":1})", 400, kInvalidRequest},
      {R"({"jsonrpc":2.0,"method":"hello","id":5})", 400,
       R"({"jsonrpc":"2.0","error":{"code":5001,"message":"Invalid command."},"id":5})"},
      {R"({"jsonrpc":"2.0","method":"","params":{},"id":"abc"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":5001,"message":"Invalid command."},"id":"abc"})"},
      {R"({"jsonrpc":"2.0","method":{"x":1},"params":{},"id":[1]})", 400,
       R"({"jsonrpc":"2.0","error":{"code":5001,"message":"Invalid command."},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"a<b","params":{},"id":1})", 400,
       R"({"jsonrpc":"2.0","error":{"code":32600,"message":"Invalid Request: the method )"
       R"(\"a<b\" is not a command name."},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{"session":"nope"},"id":1})", 400,
       R"({"jsonrpc":"2.0","error":{"code":5003,"message":"Invalid or expired session )"
       R"(specified."},"id":1})"},
  };
  for (const Case& testCase : kCases) {
    const Reply reply = run(testCase.body);
    EXPECT_EQ(reply.status, testCase.status) << testCase.body.substr(0, 80);
    EXPECT_EQ(reply.text, testCase.reply) << testCase.body.substr(0, 80);
    // Every reply, parse errors included, is labelled as JSON.
    EXPECT_EQ(reply.headers.at("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_TRUE(itsPeer.commands().empty()) << "nothing reached the central server";
  // The failed requests leave the connection's session from login in place.
  EXPECT_EQ(itsInfo.sessionId, session);

  // A command without a session on a connection that has none.
  itsInfo.sessionId.clear();
  const Reply missing = run(R"({"jsonrpc":"2.0","method":"Echo","params":{},"id":9})");
  // With no session in params or on the connection, the request is answered 401 with error 5002.
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.text.substr(0, 47), R"({"jsonrpc":"2.0","error":{"code":5002,"message")");
}

// An Echo whose names hold inItems items, with the session when one is given.
std::string longEcho(size_t inItems, const std::string& inSession = "") {
  // id comes before params. names holds inItems copies of a followed by z, so it has inItems + 1
  // items.
  std::string body = R"({"jsonrpc":"2.0","method":"Echo","id":3,"params":{)";
  if (!inSession.empty())
    body += R"("session":")" + inSession + R"(",)";
  body += R"("names":[)";
  // Each repeated item adds four characters.
  body.reserve(body.size() + 4 * inItems);
  for (size_t i = 0; i < inItems; ++i)
    body += R"("a",)";
  return body + R"("z"]}})";
}

TEST_F(JsonRpcTest, LongBodiesAreRefusedBeforeTheirConversionWhenTheyCannotRun) {
  const std::string session = login();
  // More items than the conversion takes: converted, the body would be refused with 413.
  const std::string tooMany = longEcho(qfJSON::kMaxElements + 1000);
  // The size refusal answers with id 3 even though the full parse failed, because the id comes
  // from the two-level read made before it.
  const std::string kTooLarge =
      R"({"jsonrpc":"2.0","error":{"code":32700,"message":"Parse error: the text holds more )"
      R"(than )" +
      std::to_string(qfJSON::kMaxElements) + R"( values."},"id":3})";

  // Without a session it is answered 401 without being converted at all.
  itsInfo.sessionId.clear();
  // This request is refused on the two-level read, before the full conversion.
  const Reply missing = run(tooMany);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.text.substr(0, 47), R"({"jsonrpc":"2.0","error":{"code":5002,"message")");
  // A 42-character session the server does not know is refused with 400 by the same early check.
  const Reply invalid = run(longEcho(qfJSON::kMaxElements + 1000, std::string(42, 'x')));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_NE(invalid.text.find("Invalid or expired session specified."), std::string::npos);

  // With one it is converted within the budget and refused past it.
  const Reply refused = run(longEcho(qfJSON::kMaxElements + 1000, session));
  // Past the early check, the full conversion exceeds kMaxElements and is refused with 413.
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.text, kTooLarge);
  EXPECT_TRUE(itsPeer.commands().empty()) << "nothing reached the central server";

  // A long body that fits runs as any other; the session found by the skim is the one used.
  const Reply echoed = run(longEcho(50000, session));
  EXPECT_EQ(echoed.status, 200) << echoed.text.substr(0, 200);
  ASSERT_EQ(itsPeer.commands().size(), 1u);
  EXPECT_NE(itsPeer.commands()[0].xml.find("<name type=\"string\">z</name></names>"),
            std::string::npos);
}

// Basic credentials on the connection stand in for a session param. The body is read twice for its
// length, yet the peer records exactly one more login and one command.
TEST_F(JsonRpcTest, HTTPCredentialsLogInOnceForALongBody) {
  itsInfo.authType = xmlAuthentication::basic;
  itsInfo.loginName = "alice";
  itsInfo.password = "pw";
  const size_t logins = itsPeer.logins().size();
  const Reply echoed = run(longEcho(50000));
  EXPECT_EQ(echoed.status, 200) << echoed.text.substr(0, 200);
  EXPECT_EQ(itsPeer.logins().size(), logins + 1);
  EXPECT_EQ(itsPeer.commands().size(), 1u);

  // Credentials that are refused end the request before the conversion, with their error.
  itsInfo.sessionId.clear();
  itsInfo.password = "wrong";
  const Reply refused = run(longEcho(qfJSON::kMaxElements + 1000));
  // A wrong password ends the request with 401, and no further command is sent.
  EXPECT_EQ(refused.status, 401) << refused.text.substr(0, 200);
  EXPECT_EQ(itsPeer.commands().size(), 1u);
}

// A failure code from the central server is passed through as the error code with status 400, and
// the request's id stays.
TEST_F(JsonRpcTest, ErrorsOfTheCentralServerKeepTheId) {
  const std::string session = login();
  const Reply reply = run(R"({"jsonrpc":"2.0","method":"Fail","params":{"session":")" + session +
                          R"(","code":4321},"id":12})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.text, R"({"jsonrpc":"2.0","error":{"code":4321,"message":)"
                        R"("The command failed."},"id":12})");
}

// Both params are renamed Echo and sent. The first, without a session, travels as an extra Echo
// element ahead of the last, which carries the session and is the command.
TEST_F(JsonRpcTest, SeveralParamsAllTravelTheLastIsTheCommand) {
  const std::string session = login();
  const Reply reply = run(R"({"jsonrpc":"2.0","method":"Echo","params":{"count":1},)"
                          R"("params":{"session":")" +
                          session + R"(","count":2},"id":1})");
  EXPECT_EQ(reply.status, 200) << reply.text;
  const auto commands = itsPeer.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_NE(commands[0].xml.find("<Echo><count type=\"int\">1</count></Echo><Echo>"),
            std::string::npos)
      << commands[0].xml;
}

} // namespace

namespace {

// refuseText is called with the same uncarried-character detail for each body. The JSON body gets
// a parse error with id null; the SOAP body gets a fault whose text starts with The.
TEST_F(JsonRpcTest, RefusedTextIsAnsweredInTheStyleOfTheRequest) {
  struct Case {
    const char* body;
    std::string reply;
  };
  const Case kCases[] = {
      {R"({"jsonrpc":"2.0","method":"Echo","params":{"a":"x"},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":32700,"message":"Parse error: the character )"
       R"(U+20AC cannot be carried; texts hold the characters U+0001 to U+00FF only."},)"
       R"("id":null})"},
      {"<soap:Envelope><soap:Body><Echo/></soap:Body></soap:Envelope>",
       "<faultstring>The character U+20AC cannot be carried; texts hold the characters U+0001 "
       "to U+00FF only.</faultstring>"},
  };
  for (const Case& testCase : kCases) {
    // Only the body is set, so it alone selects the style. Nothing is run, so the peer sees no
    // command.
    xmlRoutedRequest request;
    request.body = testCase.body;
    Reply reply;
    itsCore.runner().refuseText(request, 400, qfTextDecoding::uncarriedText(0x20AC), itsInfo,
                                reply.text, reply.status, reply.headers);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.text.find(testCase.reply), std::string::npos) << reply.text;
  }
  EXPECT_TRUE(itsPeer.commands().empty());
}

} // namespace
