// The request operation in the JSON-RPC style, against the in-process central server.
#include <gtest/gtest.h>

#include <string>

#include "qfws/xmlSessionManager.h"
#include "qfws/xmlTestCentral.h"

namespace {

using Info = xmlSessionManager::ConnectionInfo;

struct Reply {
  std::string text;
  uint16_t status = 200;
  qfHTTP::Headers headers;
};

// Fixture wiring the manager to an in-process central server that knows the user "alice"; itsPeer
// is declared before itsManager, so the peer is built first and destroyed last, outliving the
// manager that points at its port.
class JsonRpcTest : public ::testing::Test {
protected:
  JsonRpcTest() {
    itsPeer.addUser("alice", "pw");
    itsManager.setDefaultServer("127.0.0.1");
    itsManager.setCentralServerPort(itsPeer.port());
    itsInfo.clientAddress = "127.0.0.1:4000";
    itsInfo.apiVersion = 1;
  }

  // Posts inBody with an empty path and the given query arguments. A false result from doRequest
  // fails the test, but the reply is still returned so the caller's own checks report what came
  // back.
  Reply run(const std::string& inBody, const qfHTTP::Headers& inArguments = {}) {
    Reply theReply;
    EXPECT_TRUE(itsManager.doRequest(inBody, qfHTTP::method_post, "", inArguments, 0, itsInfo,
                                     theReply.text, theReply.status, theReply.headers));
    return theReply;
  }

  // Logs in as alice and returns the 42 characters that follow the fixed result prefix; callers
  // assert that length because substr returns fewer characters when the reply is short.
  std::string login() {
    const Reply theReply = run(R"({"jsonrpc":"2.0","method":"login","params":)"
                               R"({"loginName":"alice","password":"pw"},"id":1})");
    EXPECT_EQ(theReply.status, 200) << theReply.text;
    const std::string kStart = R"({"jsonrpc":"2.0","result":{"session":")";
    EXPECT_EQ(theReply.text.substr(0, kStart.size()), kStart) << theReply.text;
    return theReply.text.substr(kStart.size(), 42);
  }

  xmlTestCentral itsPeer;
  xmlSessionManager itsManager;
  Info itsInfo;
};

TEST_F(JsonRpcTest, LoginCommandHelloLogout) {
  const std::string theSession = login();
  ASSERT_EQ(theSession.size(), 42u);
  // Logging in through JSON-RPC also sets the connection's clientKind; the test pins the value the
  // manager stores.
  EXPECT_EQ(itsInfo.clientKind, 5);

  // Arguments are shaped by the model: items take the declared name, an object of custom
  // properties becomes property elements; the reply is typed by the output declaration.
  const Reply theEcho =
      run(R"({"id": 2, "params": {"session": ")" + theSession +
          R"(", "count": 5, "names": ["a", "b\u00e9"], "customProperties": {"owner": "bob"}},)"
          R"( "method": "Echo", "jsonrpc": "2.0", "extra": [1]})");
  EXPECT_EQ(theEcho.status, 200);
  // The reply keeps the request id 2, and its members follow the output declaration rather than
  // the request's order; the custom properties come back as an array of name/value pairs.
  EXPECT_EQ(theEcho.text, R"({"jsonrpc":"2.0","result":{"count":5,"names":["a","b\u00e9"],)"
                          R"("customProperties":[{"name":"owner","value":"bob"}],)"
                          R"("user":"alice"},"id":2})");
  // Only the Echo is recorded at this point, so the login exchange is not counted by commands().
  const auto theCommands = itsPeer.commands();
  ASSERT_EQ(theCommands.size(), 1u);
  const std::string& theSent = theCommands[0].xml;
  EXPECT_NE(theSent.find("<names type=\"array\"><name type=\"string\">a</name>"), std::string::npos)
      << theSent;
  EXPECT_NE(theSent.find("<customProperties type=\"object\"><property><name>owner</name>"
                         "<value>bob</value></property></customProperties>"),
            std::string::npos)
      << theSent;
  // Members the command does not declare ("extra") and the envelope's own members ("jsonrpc") are
  // not forwarded to the central server.
  EXPECT_EQ(theSent.find("extra"), std::string::npos) << theSent;
  EXPECT_EQ(theSent.find("jsonrpc"), std::string::npos) << theSent;

  // The string id "7" comes back as the number 7, and a command with no output gets no "result"
  // member.
  EXPECT_EQ(run(R"({"jsonrpc":"2.0","method":"hello","params":{"session":")" + theSession +
                R"("},"id":"7"})")
                .text,
            R"({"jsonrpc":"2.0","id":7})");
  // The "session" method needs no session parameter, because it answers with the connection's
  // session; the "pretty" argument switches to two-space indented output.
  const Reply thePretty =
      run(R"({"jsonrpc":"2.0","method":"session","params":{},"id":3})", {{"pretty", "1"}});
  EXPECT_EQ(thePretty.text, "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": {\n    \"session\": \"" +
                                theSession + "\"\n  },\n  \"id\": 3\n}");
  // Without an id the reply carries "id":null. After logout the manager holds no sessions.
  EXPECT_EQ(
      run(R"({"jsonrpc":"2.0","method":"logout","params":{"session":")" + theSession + R"("}})")
          .text,
      R"({"jsonrpc":"2.0","result":"","id":null})");
  EXPECT_EQ(itsManager.sessionCount(), 0u);
}

TEST_F(JsonRpcTest, ErrorsAndTheirStatuses) {
  const std::string theSession = login();
  struct Case {
    std::string body;
    uint16_t status;
    std::string reply;
  };
  const std::string kParseError =
      R"({"jsonrpc":"2.0","error":{"code":32700,"message":"Parse error."},"id":null})";
  const std::string kInvalidRequest =
      R"({"jsonrpc":"2.0","error":{"code":32600,"message":"Invalid Request."},"id":null})";
  // 100000 open brackets with nothing to close them; the expected reply shows the depth check
  // rejecting it at 256 levels rather than the parser running out of stack.
  std::string theDeep = R"({"jsonrpc":"2.0","method":"Echo","params":{"a":)";
  for (int i = 0; i < 100000; ++i)
    theDeep += "[";
  const Case kCases[] = {
      {"", 400, kParseError},
      {"   ", 400, kParseError},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{)", 400, kParseError},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{},})", 400, kParseError},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{"a":"\x"}} trailing)", 400, kParseError},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{"a":"\u12"}})", 400, kParseError},
      {theDeep, 400,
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
  // Every failure, whatever its status, still carries the JSON content type.
  for (const Case& theCase : kCases) {
    const Reply theReply = run(theCase.body);
    EXPECT_EQ(theReply.status, theCase.status) << theCase.body.substr(0, 80);
    EXPECT_EQ(theReply.text, theCase.reply) << theCase.body.substr(0, 80);
    EXPECT_EQ(theReply.headers.at("Content-Type"), "application/json; charset=utf-8");
  }
  // None of the rejected requests reached the central server, and the connection keeps its login
  // session even after the case with the bad session "nope".
  EXPECT_TRUE(itsPeer.commands().empty()) << "nothing reached the central server";
  EXPECT_EQ(itsInfo.sessionId, theSession);

  // A command without a session on a connection that has none.
  itsInfo.sessionId.clear();
  const Reply theMissing = run(R"({"jsonrpc":"2.0","method":"Echo","params":{},"id":9})");
  EXPECT_EQ(theMissing.status, 401);
  EXPECT_EQ(theMissing.text.substr(0, 47), R"({"jsonrpc":"2.0","error":{"code":5002,"message")");
}

// An error from the central server is passed through with its own code and message, answered with
// status 400 and the request's id 12.
TEST_F(JsonRpcTest, ErrorsOfTheCentralServerKeepTheId) {
  const std::string theSession = login();
  const Reply theReply = run(R"({"jsonrpc":"2.0","method":"Fail","params":{"session":")" +
                             theSession + R"(","code":4321},"id":12})");
  EXPECT_EQ(theReply.status, 400);
  EXPECT_EQ(theReply.text, R"({"jsonrpc":"2.0","error":{"code":4321,"message":)"
                           R"("The command failed."},"id":12})");
}

// With two "params" members, both are sent as separate Echo elements in order, the first carrying
// count 1; the name says the last one is the command that runs.
TEST_F(JsonRpcTest, SeveralParamsAllTravelTheLastIsTheCommand) {
  const std::string theSession = login();
  const Reply theReply = run(R"({"jsonrpc":"2.0","method":"Echo","params":{"count":1},)"
                             R"("params":{"session":")" +
                             theSession + R"(","count":2},"id":1})");
  EXPECT_EQ(theReply.status, 200) << theReply.text;
  const auto theCommands = itsPeer.commands();
  ASSERT_EQ(theCommands.size(), 1u);
  EXPECT_NE(theCommands[0].xml.find("<Echo><count type=\"int\">1</count></Echo><Echo>"),
            std::string::npos)
      << theCommands[0].xml;
}

} // namespace

namespace {

// refuseText answers the same refused character in the style of the body: a JSON-RPC parse error
// for a JSON request and a SOAP faultstring for an envelope.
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
  for (const Case& theCase : kCases) {
    xmlSessionManager::Request theRequest;
    theRequest.body = theCase.body;
    Reply theReply;
    // uncarriedText(0x20AC) builds the message for the character U+20AC that both expected replies
    // quote, and the status 400 is passed in by the caller.
    itsManager.refuseText(theRequest, 400, qfTextDecoding::uncarriedText(0x20AC), itsInfo,
                          theReply.text, theReply.status, theReply.headers);
    EXPECT_EQ(theReply.status, 400);
    EXPECT_NE(theReply.text.find(theCase.reply), std::string::npos) << theReply.text;
  }
  // Refusing a request sends nothing to the central server.
  EXPECT_TRUE(itsPeer.commands().empty());
}

} // namespace
