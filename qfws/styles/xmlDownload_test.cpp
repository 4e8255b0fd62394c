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

std::string envelope(const std::string& inCommand) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         inCommand + "</soap:Body></soap:Envelope>";
}

struct Reply {
  std::string text;
  uint16_t status = 200;
  qfHTTP::Headers headers;

  int errorCode() const {
    pugi::xml_document theDocument;
    theDocument.load_string(text.c_str());
    return xmlSoap::replyBody(theDocument, "soap")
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
  DownloadTest() {
    itsPeer.addUser("alice", "pw");
    itsSettings.defaultServer = "127.0.0.1";
    itsSettings.centralServerPort = itsPeer.port();
    itsInfo.clientAddress = "127.0.0.1:4000";
    itsInfo.apiVersion = 1;
  }

  // Runs a request with the headers routing sets before it calls the request operation.
  Reply run(const std::string& inCommand, const qfHTTP::Headers& inPreset = {}) {
    Reply theReply;
    theReply.headers = inPreset;
    EXPECT_TRUE(itsCore.runner().doRequest(envelope(inCommand), qfHTTP::method_post, "", {}, 0,
                                           itsInfo, theReply.text, theReply.status,
                                           theReply.headers));
    return theReply;
  }

  void login() {
    const Reply theReply =
        run("<login><loginName>alice</loginName><password>pw</password></login>");
    ASSERT_THAT(theReply.text, HasSubstr("<session>"));
  }

  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlGatewayCore itsCore{itsSettings};
  xmlConnectionInfo itsInfo;
};

TEST_F(DownloadTest, ContentBecomesTheReplyAndHeadersMerge) {
  login();
  const std::string theContent = "range,size\n10.0.0.0/24,256\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> replyHeaders;
    qfHTTP::Headers preset;
    qfHTTP::Headers expected; // headers the reply must end with
  };
  const std::string theLength = std::to_string(theContent.size());
  const std::vector<Case> theCases = {
      {"length equal to the content",
       {{"Content-Length", theLength}, {"Content-Disposition", "attachment; filename=\"r.csv\""}},
       {},
       {{"Content-Length", theLength}, {"Content-Disposition", "attachment; filename=\"r.csv\""}}},
      {"no length: one is added",
       {{"X-Report", "7"}},
       {},
       {{"Content-Length", theLength}, {"X-Report", "7"}}},
      {"headers set by routing keep their values",
       {{"Content-Type", "text/csv"}, {"content-length", theLength}, {"X-Report", "7"}},
       {{"Content-Type", "text/xml; charset=utf-8"}, {"Content-Length", "0"}},
       {{"Content-Type", "text/xml; charset=utf-8"}, {"Content-Length", "0"}, {"X-Report", "7"}}},
      {"a length that is no number is no claim",
       {{"Content-Length", "many"}},
       {},
       {{"Content-Length", "many"}}},
  };
  for (const Case& theCase : theCases) {
    SCOPED_TRACE(theCase.name);
    itsPeer.setContentReply({theCase.replyHeaders, theContent, 0});
    const Reply theReply =
        run("<GetReportFile><ref>{#34-#1}</ref></GetReportFile>", theCase.preset);
    EXPECT_EQ(theReply.text, theContent);
    EXPECT_EQ(theReply.status, 200);
    EXPECT_EQ(theReply.headers, theCase.expected);
  }
}

TEST_F(DownloadTest, CommandsAreRecognisedWithoutRegardToCase) {
  login();
  itsPeer.setContentReply({{}, "log line\n", 0});
  const struct {
    const char* command;
    uint16_t type;
  } theCases[] = {
      {"<getreportfile><ref>{#34-#1}</ref></getreportfile>", halNOT_GetReportFile},
      {"<GETREPORTFILE/>", halNOT_GetReportFile},
      {"<downloadlogfile/>", halNOT_GetLogFile},
      {"<DownloadLogFile><limit>5</limit></DownloadLogFile>", halNOT_GetLogFile},
  };
  for (const auto& theCase : theCases) {
    SCOPED_TRACE(theCase.command);
    EXPECT_EQ(run(theCase.command).text, "log line\n");
    const auto theCommands = itsPeer.commands();
    ASSERT_FALSE(theCommands.empty());
    EXPECT_EQ(theCommands.back().type, theCase.type);
    EXPECT_EQ(theCommands.back().user, "alice");
    // The command goes out with its arguments and the session it runs in.
    EXPECT_THAT(theCommands.back().xml, HasSubstr("<session>" + itsInfo.sessionId + "</session>"));
  }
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
  const std::string theBinary("ab\0cd", 5);
  const std::vector<Case> theCases = {
      {"content cut short by a NUL byte",
       true,
       {{{"Content-Length", "5"}}, theBinary, 0},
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
  for (const Case& theCase : theCases) {
    SCOPED_TRACE(theCase.name);
    itsInfo = {};
    if (theCase.loggedIn)
      login();
    itsPeer.setContentReply(theCase.reply);
    const Reply theReply = run("<DownloadLogFile/>", {{"Content-Length", "0"}});
    EXPECT_EQ(theReply.errorCode(), theCase.errorCode) << theReply.text;
    EXPECT_THAT(theReply.text, HasSubstr(theCase.text));
    EXPECT_THAT(theReply.text, HasSubstr("soap:Fault"));
    EXPECT_EQ(theReply.status, 200); // SOAP faults travel with 200
    // Nothing of a failed download reaches the HTTP reply.
    EXPECT_EQ(theReply.headers.count("Content-Disposition"), 0u);
    EXPECT_EQ(theReply.headers.at("Content-Length"), "0");
  }
}

TEST_F(DownloadTest, AFileOverTheContentLimitIsRefusedAndTheSessionGoesOn) {
  login();
  itsSettings.maxContentSize = 4 * 1024;
  itsPeer.setContentReply({{}, std::string(64 * 1024, 'x'), 0});
  const Reply theRefused = run("<DownloadLogFile/>");
  EXPECT_EQ(theRefused.errorCode(), 5001) << theRefused.text;
  EXPECT_THAT(theRefused.text, HasSubstr("Download failed: the file is larger than 4 KiB."));

  itsPeer.setContentReply({{}, std::string(4000, 'y'), 0});
  const Reply theAccepted = run("<DownloadLogFile/>");
  EXPECT_EQ(theAccepted.text, std::string(4000, 'y'));
  EXPECT_THAT(run("<GetDNSZones/>").text, HasSubstr("GetDNSZonesResponse"));
}

} // namespace
