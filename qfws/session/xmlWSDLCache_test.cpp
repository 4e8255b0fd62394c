#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qfws/session/xmlSessionManager.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Info = xmlSessionManager::ConnectionInfo;

class WSDLCacheTest : public ::testing::Test {
protected:
  WSDLCacheTest() {
    itsPeer.addUser("alice", "pw");
    itsManager.setDefaultServer("127.0.0.1");
    itsManager.setCentralServerPort(itsPeer.port());
  }

  std::string login() {
    Info theInfo(xmlSession::authentication::none, "alice", "pw", false);
    theInfo.clientKind = 5;
    return itsManager.addSession("127.0.0.1", itsPeer.port(), theInfo, false);
  }

  xmlTestCentral itsPeer;
  xmlSessionManager itsManager;
};

TEST_F(WSDLCacheTest, TemporaryModelBeforeAnyLoginIsNotCached) {
  EXPECT_EQ(itsManager.cachedWSDL(), nullptr);
  std::shared_ptr<const qfWSDL> theModel = itsManager.getWSDL();
  ASSERT_NE(theModel, nullptr);
  EXPECT_TRUE(theModel->inputDeclaration("Echo"));
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsManager.cachedWSDL(), nullptr);
  EXPECT_EQ(itsManager.lastWSDLReference(), "");
  // Every request before a login fetches again.
  EXPECT_NE(itsManager.getWSDL(), theModel);
  EXPECT_EQ(itsPeer.modelFetches(), 2);
}

TEST_F(WSDLCacheTest, TemporaryModelFromAnUnreachableServerIsEmpty) {
  itsManager.setCentralServerPort(1);
  std::shared_ptr<const qfWSDL> theModel = itsManager.getWSDL();
  ASSERT_NE(theModel, nullptr);
  EXPECT_TRUE(theModel->commands().empty());
  EXPECT_FALSE(theModel->inputDeclaration("Echo"));
  EXPECT_EQ(itsManager.cachedWSDL(), nullptr);
}

TEST_F(WSDLCacheTest, LoginsFillAndReplaceTheCache) {
  login();
  std::shared_ptr<const qfWSDL> theFirst = itsManager.cachedWSDL();
  ASSERT_NE(theFirst, nullptr);
  EXPECT_TRUE(theFirst->inputDeclaration("Echo"));
  EXPECT_EQ(itsManager.lastWSDLReference(), "test-central - 10.5.0 - 4160");
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsManager.getWSDL(), theFirst);

  // The same reference in another case fetches nothing.
  itsPeer.setInstanceId("TEST-CENTRAL");
  login();
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsManager.cachedWSDL(), theFirst);

  // Another server instance: a new model replaces the cached one; the old one stays usable
  // for whoever holds it.
  itsPeer.setInstanceId("replacement");
  login();
  EXPECT_EQ(itsPeer.modelFetches(), 2);
  std::shared_ptr<const qfWSDL> theSecond = itsManager.cachedWSDL();
  ASSERT_NE(theSecond, nullptr);
  EXPECT_NE(theSecond, theFirst);
  EXPECT_EQ(itsManager.lastWSDLReference(), "replacement - 10.5.0 - 4160");
  EXPECT_TRUE(theFirst->inputDeclaration("Echo"));
}

TEST_F(WSDLCacheTest, WSDLNamesThisGatewayAsEveryPortAddress) {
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
    const std::string theText = itsManager.wsdlText(theCase.url, {}, &theFailed);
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

TEST_F(WSDLCacheTest, NamespacesAreAskedFor) {
  itsManager.wsdlText("http://gw/WSDL", {{"ns", "b,a,,b"}});
  itsManager.wsdlDocText("http://gw/WSDLDoc", {{"NS", "x"}});
  itsManager.wsdlText("http://gw/WSDL", {});
  const auto theSets = itsPeer.wsdlNamespaces();
  ASSERT_EQ(theSets.size(), 3u);
  EXPECT_EQ(theSets[0], (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(theSets[1], (std::set<std::string>{"x"}));
  EXPECT_TRUE(theSets[2].empty());
}

TEST_F(WSDLCacheTest, DescriptionPageHasTheHtmlDoctype) {
  bool theFailed = true;
  const std::string theText =
      itsManager.wsdlDocText("http://gw/WSDLDoc", {{"ns", "a"}}, &theFailed);
  EXPECT_FALSE(theFailed);
  EXPECT_EQ(theText, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
                     "\"http://www.w3.org/TR/html4/strict.dtd\"><html><body><p>Commands a</p>"
                     "</body></html>");
}

TEST_F(WSDLCacheTest, FailuresGiveTheFaultDocument) {
  const std::string kFaultStart = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><soap:Envelope "
                                  "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                  "<soap:Body><soap:Fault>";
  bool theFailed = false;
  std::string theText = itsManager.wsdlText("http://gw/WSDL", {{"ns", "unknown"}}, &theFailed);
  EXPECT_TRUE(theFailed);
  EXPECT_EQ(theText.substr(0, kFaultStart.size()), kFaultStart) << theText;
  EXPECT_NE(theText.find("Unknown namespace."), std::string::npos) << theText;

  itsManager.setCentralServerPort(1);
  theFailed = false;
  theText = itsManager.wsdlText("http://gw/WSDL", {}, &theFailed);
  EXPECT_TRUE(theFailed);
  EXPECT_EQ(theText.substr(0, kFaultStart.size()), kFaultStart) << theText;

  theFailed = false;
  theText = itsManager.wsdlDocText("http://gw/WSDLDoc", {}, &theFailed);
  EXPECT_TRUE(theFailed);
  EXPECT_EQ(theText.substr(0, 9), "<!DOCTYPE");
  EXPECT_NE(theText.find("\"><?xml version=\"1.0\" encoding=\"utf-8\" ?><soap:Envelope"),
            std::string::npos)
      << theText;

  std::string theBody;
  uint16_t theStatus = 200;
  itsManager.describe(xmlSessionManager::describe_wsdl, "http://gw/WSDL", {}, theBody, theStatus);
  EXPECT_EQ(theStatus, 500);
  EXPECT_EQ(theBody.substr(0, kFaultStart.size()), kFaultStart);
}

TEST_F(WSDLCacheTest, FixedCentralServerIgnoresTheServerArgument) {
  itsManager.setFixedCentralServer(true);
  bool theFailed = true;
  itsManager.wsdlText("http://gw/WSDL", {{"server", "nowhere.invalid"}}, &theFailed);
  EXPECT_FALSE(theFailed);
  itsManager.setFixedCentralServer(false);
  itsManager.wsdlText("http://gw/WSDL", {{"server", "127.0.0.2"}}, &theFailed);
  EXPECT_TRUE(theFailed);
}

} // namespace
