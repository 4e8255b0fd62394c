// The WSDL and its page as the descriptions fetch them from the in-process central server.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qfws/styles/xmlGatewayCore.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Info = xmlConnectionInfo;

class DescriptionsTest : public ::testing::Test {
protected:
  DescriptionsTest() {
    itsPeer.addUser("alice", "pw");
    itsSettings.defaultServer = "127.0.0.1";
    itsSettings.centralServerPort = itsPeer.port();
  }

  std::string login() {
    Info theInfo(xmlSession::authentication::none, "alice", "pw", false);
    theInfo.clientKind = 5;
    return itsCore.sessions().addSession("127.0.0.1", itsPeer.port(), theInfo, false);
  }

  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlGatewayCore itsCore{itsSettings};
};

TEST_F(DescriptionsTest, WSDLNamesThisGatewayAsEveryPortAddress) {
  struct Case {
    const char* url;
    const char* address;
  };
  const Case kCases[] = {
      {"http://gw:8111/WSDL", "http://gw:8111/soap"},
      {"http://gw:8111/wsdl", "http://gw:8111/soap"},
      {"http://gw/_qfwebext/qfwebext.dll", "http://gw/_qfwebext/qfwebext.dll?Soap"},
      {"http://gw/_qfwebext/qfwebext.dll?Soap", "http://gw/_qfwebext/qfwebext.dll?Soap"},
      {"http://gw/other", "http://gw/other"},
  };
  for (const Case& theCase : kCases) {
    bool theFailed = true;
    const std::string theText = itsCore.descriptions().wsdlText(theCase.url, {}, &theFailed);
    EXPECT_FALSE(theFailed);
    pugi::xml_document theDocument;
    ASSERT_TRUE(theDocument.load_string(theText.c_str())) << theText;
    int thePorts = 0;
    for (pugi::xml_node thePort :
         theDocument.child("wsdl:definitions").child("wsdl:service").children("wsdl:port")) {
      ++thePorts;
      EXPECT_STREQ(thePort.first_child().attribute("location").value(), theCase.address);
    }
    EXPECT_EQ(thePorts, 2);
    EXPECT_TRUE(theDocument.child("wsdl:definitions").child("wsdl:types")) << theText;
  }
}

TEST_F(DescriptionsTest, NamespacesAreAskedFor) {
  itsCore.descriptions().wsdlText("http://gw/WSDL", {{"ns", "b,a,,b"}});
  itsCore.descriptions().wsdlDocText("http://gw/WSDLDoc", {{"NS", "x"}});
  itsCore.descriptions().wsdlText("http://gw/WSDL", {});
  const auto theSets = itsPeer.wsdlNamespaces();
  ASSERT_EQ(theSets.size(), 3u);
  EXPECT_EQ(theSets[0], (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(theSets[1], (std::set<std::string>{"x"}));
  EXPECT_TRUE(theSets[2].empty());
}

TEST_F(DescriptionsTest, DescriptionPageHasTheHtmlDoctype) {
  bool theFailed = true;
  const std::string theText =
      itsCore.descriptions().wsdlDocText("http://gw/WSDLDoc", {{"ns", "a"}}, &theFailed);
  EXPECT_FALSE(theFailed);
  EXPECT_EQ(theText, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
                     "\"http://www.w3.org/TR/html4/strict.dtd\"><html><body><p>Commands a</p>"
                     "</body></html>");
}

TEST_F(DescriptionsTest, FailuresGiveTheFaultDocument) {
  const std::string kFaultStart = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><soap:Envelope "
                                  "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                  "<soap:Body><soap:Fault>";
  bool theFailed = false;
  std::string theText =
      itsCore.descriptions().wsdlText("http://gw/WSDL", {{"ns", "unknown"}}, &theFailed);
  EXPECT_TRUE(theFailed);
  EXPECT_EQ(theText.substr(0, kFaultStart.size()), kFaultStart) << theText;
  EXPECT_NE(theText.find("Unknown namespace."), std::string::npos) << theText;

  itsSettings.centralServerPort = 1;
  theFailed = false;
  theText = itsCore.descriptions().wsdlText("http://gw/WSDL", {}, &theFailed);
  EXPECT_TRUE(theFailed);
  EXPECT_EQ(theText.substr(0, kFaultStart.size()), kFaultStart) << theText;

  theFailed = false;
  theText = itsCore.descriptions().wsdlDocText("http://gw/WSDLDoc", {}, &theFailed);
  EXPECT_TRUE(theFailed);
  EXPECT_EQ(theText.substr(0, 9), "<!DOCTYPE");
  EXPECT_NE(theText.find("\"><?xml version=\"1.0\" encoding=\"utf-8\" ?><soap:Envelope"),
            std::string::npos)
      << theText;

  std::string theBody;
  uint16_t theStatus = 200;
  itsCore.descriptions().describe(xmlDescriptions::describe_wsdl, "http://gw/WSDL", {}, theBody,
                                  theStatus);
  EXPECT_EQ(theStatus, 500);
  EXPECT_EQ(theBody.substr(0, kFaultStart.size()), kFaultStart);
}

TEST_F(DescriptionsTest, FixedCentralServerIgnoresTheServerArgument) {
  itsSettings.fixedCentralServer = true;
  bool theFailed = true;
  itsCore.descriptions().wsdlText("http://gw/WSDL", {{"server", "nowhere.invalid"}}, &theFailed);
  EXPECT_FALSE(theFailed);
  itsSettings.fixedCentralServer = false;
  itsCore.descriptions().wsdlText("http://gw/WSDL", {{"server", "127.0.0.2"}}, &theFailed);
  EXPECT_TRUE(theFailed);
}

} // namespace
