#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qfws/session/xmlSessionManager.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Info = xmlConnectionInfo;

class WSDLCacheTest : public ::testing::Test {
protected:
  WSDLCacheTest() {
    itsPeer.addUser("alice", "pw");
    itsSettings.defaultServer = "127.0.0.1";
    itsSettings.centralServerPort = itsPeer.port();
  }

  std::string login() {
    Info theInfo(xmlSession::authentication::none, "alice", "pw", false);
    theInfo.clientKind = 5;
    return itsManager.addSession("127.0.0.1", itsPeer.port(), theInfo, false);
  }

  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlCentralConnector itsConnector{itsSettings};
  xmlWSDLCache itsCache{itsSettings, itsConnector};
  xmlSessionManager itsManager{itsSettings, itsConnector, itsCache};
};

TEST_F(WSDLCacheTest, TemporaryModelBeforeAnyLoginIsNotCached) {
  EXPECT_EQ(itsCache.cachedWSDL(), nullptr);
  std::shared_ptr<const qfWSDL> theModel = itsCache.getWSDL();
  ASSERT_NE(theModel, nullptr);
  EXPECT_TRUE(theModel->inputDeclaration("Echo"));
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsCache.cachedWSDL(), nullptr);
  EXPECT_EQ(itsCache.lastWSDLReference(), "");
  // Every request before a login fetches again.
  EXPECT_NE(itsCache.getWSDL(), theModel);
  EXPECT_EQ(itsPeer.modelFetches(), 2);
}

TEST_F(WSDLCacheTest, TemporaryModelFromAnUnreachableServerIsEmpty) {
  itsSettings.centralServerPort = 1;
  std::shared_ptr<const qfWSDL> theModel = itsCache.getWSDL();
  ASSERT_NE(theModel, nullptr);
  EXPECT_TRUE(theModel->commands().empty());
  EXPECT_FALSE(theModel->inputDeclaration("Echo"));
  EXPECT_EQ(itsCache.cachedWSDL(), nullptr);
}

TEST_F(WSDLCacheTest, LoginsFillAndReplaceTheCache) {
  login();
  std::shared_ptr<const qfWSDL> theFirst = itsCache.cachedWSDL();
  ASSERT_NE(theFirst, nullptr);
  EXPECT_TRUE(theFirst->inputDeclaration("Echo"));
  EXPECT_EQ(itsCache.lastWSDLReference(), "test-central - 10.5.0 - 4160");
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsCache.getWSDL(), theFirst);

  // The same reference in another case fetches nothing.
  itsPeer.setInstanceId("TEST-CENTRAL");
  login();
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsCache.cachedWSDL(), theFirst);

  // Another server instance: a new model replaces the cached one; the old one stays usable
  // for whoever holds it.
  itsPeer.setInstanceId("replacement");
  login();
  EXPECT_EQ(itsPeer.modelFetches(), 2);
  std::shared_ptr<const qfWSDL> theSecond = itsCache.cachedWSDL();
  ASSERT_NE(theSecond, nullptr);
  EXPECT_NE(theSecond, theFirst);
  EXPECT_EQ(itsCache.lastWSDLReference(), "replacement - 10.5.0 - 4160");
  EXPECT_TRUE(theFirst->inputDeclaration("Echo"));
}

} // namespace
