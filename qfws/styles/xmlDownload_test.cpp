// Report and log file downloads through the request operation, against the test peer: the
// content as the reply body, the length check, the header merge, and the failures.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qfws/session/halRequests.h"
#include "qfws/styles/xmlGatewayCore.h"
#include "qfws/styles/xmlSoap.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Wraps a command element in a SOAP 1.1 envelope and body under the soap prefix.
std::string envelope(const std::string& inCommand) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         inCommand + "</soap:Body></soap:Envelope>";
}

struct Reply {
  std::string text;
  uint16_t status = 200;
  qfHTTP::Headers headers;

  // Parses the reply and reads the integer at detail/qffaultdetails/errorcode under the body's
  // first child. A reply without that element gives 0, pugi's as_int default.
  int errorCode() const {
    pugi::xml_document document;
    document.load_string(text.c_str());
    return xmlSoap::replyBody(document, "soap")
        .first_child()
        .child("detail")
        .child("qffaultdetails")
        .child("errorcode")
        .text()
        .as_int();
  }
};

class DownloadTest : public ::testing::Test {
protected:
  // Sets the client address and apiVersion 1 before any run. login then stores the session ID in
  // itsInfo, which later runs pass along.
  DownloadTest() {
    itsPeer.addUser("alice", "pw");
    itsSettings.defaultServer = "127.0.0.1";
    itsSettings.centralServerPort = itsPeer.port();
    itsInfo.clientAddress = "127.0.0.1:4000";
    itsInfo.apiVersion = 1;
  }

  // Runs a request with the headers routing sets before it calls the request operation.
  Reply run(const std::string& inCommand, const qfHTTP::Headers& inPreset = {}) {
    Reply reply;
    // The preset headers are where the reply's headers start, so the merge the cases check runs
    // against them.
    reply.headers = inPreset;
    // doRequest must report the request as handled; the text, status and headers it writes are
    // what the cases compare.
    EXPECT_TRUE(itsCore.runner().doRequest(envelope(inCommand), qfHTTP::method_post, "", {}, 0,
                                           itsInfo, reply.text, reply.status, reply.headers));
    return reply;
  }

  void login() {
    const Reply reply = run("<login><loginName>alice</loginName><password>pw</password></login>");
    // A fatal assertion in a void helper ends only the helper, not the calling test.
    ASSERT_THAT(reply.text, HasSubstr("<session>"));
  }

  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlGatewayCore itsCore{itsSettings};
  xmlConnectionInfo itsInfo;
};

TEST_F(DownloadTest, ContentBecomesTheReplyAndHeadersMerge) {
  login();
  const std::string content = "range,size\n10.0.0.0/24,256\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> replyHeaders;
    qfHTTP::Headers preset;
    qfHTTP::Headers expected; // headers the reply must end with
  };
  // The length as text; this content is 27 bytes, so this is "27".
  const std::string length = std::to_string(content.size());
  // Each case gives the peer's reply headers, the headers routing set beforehand, and the full
  // header map expected afterwards. A matching numeric length is kept and a missing one is added.
  // The file's type replaces the preset type, and a missing type becomes application/octet-stream.
  // A non-numeric length passes through unchecked. In the third case the peer's lower-case
  // content-length meets the preset Content-Length, and the preset "0" is what remains.
  const std::vector<Case> cases = {
      {"length equal to the content",
       {{"Content-Length", length}, {"Content-Disposition", "attachment; filename=\"r.csv\""}},
       {},
       {{"Content-Length", length},
        {"Content-Disposition", "attachment; filename=\"r.csv\""},
        {"Content-Type", "application/octet-stream"}}},
      {"no length: one is added",
       {{"X-Report", "7"}},
       {},
       {{"Content-Length", length},
        {"X-Report", "7"},
        {"Content-Type", "application/octet-stream"}}},
      {"the file's type replaces the routing's; other headers set by routing stay",
       {{"Content-Type", "text/csv"}, {"content-length", length}, {"X-Report", "7"}},
       {{"Content-Type", "text/xml; charset=utf-8"}, {"Content-Length", "0"}},
       {{"Content-Type", "text/csv"}, {"Content-Length", "0"}, {"X-Report", "7"}}},
      {"a file without a type is labelled as bytes",
       {{"X-Report", "7"}},
       {{"Content-Type", "application/json; charset=utf-8"}},
       {{"Content-Type", "application/octet-stream"},
        {"Content-Length", length},
        {"X-Report", "7"}}},
      {"a length that is no number is no claim",
       {{"Content-Length", "many"}, {"Content-Type", "text/csv"}},
       {},
       {{"Content-Length", "many"}, {"Content-Type", "text/csv"}}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A ContentReply holds headers, body and an error code; with code 0 the peer serves the body
    // as the file.
    itsPeer.setContentReply({testCase.replyHeaders, content, 0});
    const Reply reply = run("<GetReportFile><ref>{#34-#1}</ref></GetReportFile>", testCase.preset);
    EXPECT_EQ(reply.text, content);
    EXPECT_EQ(reply.status, 200);
    // The whole map is compared, so any extra or missing header fails the case.
    EXPECT_EQ(reply.headers, testCase.expected);
  }
}

TEST_F(DownloadTest, CommandsAreRecognisedWithoutRegardToCase) {
  login();
  itsPeer.setContentReply({{}, "log line\n", 0});
  // Command names in any case map to the same type sent to the peer: GetReportFile to
  // halNOT_GetReportFile, DownloadLogFile to halNOT_GetLogFile.
  const struct {
    const char* command;
    uint16_t type;
  } cases[] = {
      {"<getreportfile><ref>{#34-#1}</ref></getreportfile>", halNOT_GetReportFile},
      {"<GETREPORTFILE/>", halNOT_GetReportFile},
      {"<downloadlogfile/>", halNOT_GetLogFile},
      {"<DownloadLogFile><limit>5</limit></DownloadLogFile>", halNOT_GetLogFile},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.command);
    EXPECT_EQ(run(testCase.command).text, "log line\n");
    // commands() lists what the peer received, in order, so the last entry is the one this run
    // sent.
    const auto commands = itsPeer.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().type, testCase.type);
    EXPECT_EQ(commands.back().user, "alice");
    // The command goes out with its arguments and the session it runs in.
    EXPECT_THAT(commands.back().xml, HasSubstr("<session>" + itsInfo.sessionId + "</session>"));
  }
  // After the loop the last command is the one with a limit, which must have been forwarded with
  // its argument intact.
  EXPECT_THAT(itsPeer.commands().back().xml, HasSubstr("<limit>5</limit>"));
}

TEST_F(DownloadTest, FailuresBecomeFaults) {
  struct Case {
    const char* name;
    bool loggedIn;
    xmlTestCentral::ContentReply reply;
    int errorCode;
    const char* text;
  };
  // The length constructor keeps all five bytes, including the NUL in the middle.
  const std::string binary("ab\0cd", 5);
  // A download whose content is invalid gives 5001, and a central error code such as 4711 is
  // passed through. A run without a session gives 5002.
  const std::vector<Case> cases = {
      {"content cut short by a NUL byte",
       true,
       {{{"Content-Length", "5"}}, binary, 0},
       5001,
       "Download failed: invalid content."},
      {"length beyond the content",
       true,
       {{{"Content-Length", "100"}}, "short", 0},
       5001,
       "Download failed: invalid content."},
      {"the central server refuses the file",
       true,
       {{}, "", 4711},
       4711,
       "The file is not available."},
      {"no session", false, {{}, "x", 0}, 5002, "Missing Session ID."},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Clears the connection, so the no-session case has no session ID left over from an earlier
    // case.
    itsInfo = {};
    if (testCase.loggedIn)
      login();
    itsPeer.setContentReply(testCase.reply);
    // Routing presets Content-Length "0". The fault replaces the body, and the preset must still
    // be there afterwards.
    const Reply reply = run("<DownloadLogFile/>", {{"Content-Length", "0"}});
    EXPECT_EQ(reply.errorCode(), testCase.errorCode) << reply.text;
    EXPECT_THAT(reply.text, HasSubstr(testCase.text));
    EXPECT_THAT(reply.text, HasSubstr("soap:Fault"));
    EXPECT_EQ(reply.status, 200); // SOAP faults travel with 200
    // Nothing of a failed download reaches the HTTP reply.
    EXPECT_EQ(reply.headers.count("Content-Disposition"), 0u);
    EXPECT_EQ(reply.headers.at("Content-Length"), "0");
  }
}

TEST_F(DownloadTest, AFileOverTheContentLimitIsRefusedAndTheSessionGoesOn) {
  login();
  // A 4 KiB limit, read through the settings reference at the next request. A 64 KiB file must be
  // refused, with the limit stated in KiB in the message.
  itsSettings.maxContentSize = 4 * 1024;
  itsPeer.setContentReply({{}, std::string(64 * 1024, 'x'), 0});
  const Reply refused = run("<DownloadLogFile/>");
  EXPECT_EQ(refused.errorCode(), 5001) << refused.text;
  EXPECT_THAT(refused.text, HasSubstr("Download failed: the file is larger than 4 KiB."));

  // 4000 bytes is below 4096, so the same session then downloads normally, and an ordinary command
  // still works afterwards.
  itsPeer.setContentReply({{}, std::string(4000, 'y'), 0});
  const Reply accepted = run("<DownloadLogFile/>");
  EXPECT_EQ(accepted.text, std::string(4000, 'y'));
  EXPECT_THAT(run("<GetDNSZones/>").text, HasSubstr("GetDNSZonesResponse"));
}

} // namespace
