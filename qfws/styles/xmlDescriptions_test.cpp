// The WSDL and its page as the descriptions fetch them from the in-process central server.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qfws/styles/xmlGatewayCore.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Info = xmlConnectionInfo;

// Members are built in order: peer, settings, then the core, which keeps a reference to
// itsSettings. The constructor body and later changes to the settings therefore take effect at the
// next fetch.
class DescriptionsTest : public ::testing::Test {
protected:
  DescriptionsTest() {
    itsPeer.addUser("alice", "pw");
    itsSettings.defaultServer = "127.0.0.1";
    itsSettings.centralServerPort = itsPeer.port();
  }

  std::string login() {
    Info info(xmlSession::authentication::none, "alice", "pw", false);
    info.clientKind = 5;
    return itsCore.sessions().addSession("127.0.0.1", itsPeer.port(), info, false);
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
  // Each URL is paired with the address every port must carry. "/WSDL" in either case becomes
  // "/soap", and a bare "qfwebext.dll" gets "?Soap". One already ending in "?Soap" and an
  // unrelated path stay as they are.
  const Case kCases[] = {
      {"http://gw:8111/WSDL", "http://gw:8111/soap"},
      {"http://gw:8111/wsdl", "http://gw:8111/soap"},
      {"http://gw/_qfwebext/qfwebext.dll", "http://gw/_qfwebext/qfwebext.dll?Soap"},
      {"http://gw/_qfwebext/qfwebext.dll?Soap", "http://gw/_qfwebext/qfwebext.dll?Soap"},
      {"http://gw/other", "http://gw/other"},
  };
  for (const Case& testCase : kCases) {
    // Starts true, so the check below shows that wsdlText really cleared it.
    bool failed = true;
    const std::string text = itsCore.descriptions().wsdlText(testCase.url, {}, &failed);
    EXPECT_FALSE(failed);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(text.c_str())) << text;
    int ports = 0;
    for (pugi::xml_node port :
         document.child("wsdl:definitions").child("wsdl:service").children("wsdl:port")) {
      ++ports;
      EXPECT_STREQ(port.first_child().attribute("location").value(), testCase.address);
    }
    // Requiring exactly two ports keeps an empty loop from passing silently.
    EXPECT_EQ(ports, 2);
    // The types section must survive the address rewrite.
    EXPECT_TRUE(document.child("wsdl:definitions").child("wsdl:types")) << text;
  }
}

TEST_F(DescriptionsTest, NamespacesAreAskedFor) {
  // Three fetches in order. "b,a,,b" is sorted and deduplicated to {a, b} with the empty piece
  // dropped. The key "NS" in upper case is still found. No argument at all asks for an empty set.
  itsCore.descriptions().wsdlText("http://gw/WSDL", {{"ns", "b,a,,b"}});
  itsCore.descriptions().wsdlDocText("http://gw/WSDLDoc", {{"NS", "x"}});
  itsCore.descriptions().wsdlText("http://gw/WSDL", {});
  // One set is recorded per request, WSDL and page alike, in the order they arrived.
  const auto sets = itsPeer.wsdlNamespaces();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0], (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(sets[1], (std::set<std::string>{"x"}));
  EXPECT_TRUE(sets[2].empty());
}

TEST_F(DescriptionsTest, DescriptionPageHasTheHtmlDoctype) {
  bool failed = true;
  const std::string text =
      itsCore.descriptions().wsdlDocText("http://gw/WSDLDoc", {{"ns", "a"}}, &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(text, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
                  "\"http://www.w3.org/TR/html4/strict.dtd\"><html><body><p>Commands a</p>"
                  "</body></html>");
}

TEST_F(DescriptionsTest, FailuresGiveTheFaultDocument) {
  // The printed fault starts with the XML declaration and an envelope that declares only the soap
  // namespace.
  const std::string kFaultStart = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><soap:Envelope "
                                  "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                  "<soap:Body><soap:Fault>";
  bool failed = false;
  // The peer rejects an unknown namespace, and its message must reach the fault text.
  std::string text =
      itsCore.descriptions().wsdlText("http://gw/WSDL", {{"ns", "unknown"}}, &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(text.substr(0, kFaultStart.size()), kFaultStart) << text;
  EXPECT_NE(text.find("Unknown namespace."), std::string::npos) << text;

  // The core reads the port through the shared settings, so the next send goes to port 1, where
  // the test expects the connection to fail.
  itsSettings.centralServerPort = 1;
  failed = false;
  text = itsCore.descriptions().wsdlText("http://gw/WSDL", {}, &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(text.substr(0, kFaultStart.size()), kFaultStart) << text;

  failed = false;
  text = itsCore.descriptions().wsdlDocText("http://gw/WSDLDoc", {}, &failed);
  EXPECT_TRUE(failed);
  // The page keeps its doctype even on failure, with the fault envelope right after it.
  EXPECT_EQ(text.substr(0, 9), "<!DOCTYPE");
  EXPECT_NE(text.find("\"><?xml version=\"1.0\" encoding=\"utf-8\" ?><soap:Envelope"),
            std::string::npos)
      << text;

  std::string body;
  uint16_t status = 200;
  // describe turns the same failure into status 500, with the fault as the body.
  itsCore.descriptions().describe(xmlDescriptions::describe_wsdl, "http://gw/WSDL", {}, body,
                                  status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body.substr(0, kFaultStart.size()), kFaultStart);
}

TEST_F(DescriptionsTest, FixedCentralServerIgnoresTheServerArgument) {
  itsSettings.fixedCentralServer = true;
  bool failed = true;
  itsCore.descriptions().wsdlText("http://gw/WSDL", {{"server", "nowhere.invalid"}}, &failed);
  EXPECT_FALSE(failed);
  itsSettings.fixedCentralServer = false;
  itsCore.descriptions().wsdlText("http://gw/WSDL", {{"server", "127.0.0.2"}}, &failed);
  EXPECT_TRUE(failed);
}

} // namespace
