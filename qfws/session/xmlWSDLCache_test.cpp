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
    Info info(xmlSession::authentication::none, "alice", "pw", false);
    info.clientKind = 5;
    return itsManager.addSession("127.0.0.1", itsPeer.port(), info, false);
  }

  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlCentralConnector itsConnector{itsSettings};
  xmlWSDLCache itsCache{itsSettings, itsConnector};
  xmlSessionManager itsManager{itsSettings, itsConnector, itsCache};
};

TEST_F(WSDLCacheTest, TemporaryModelBeforeAnyLoginIsNotCached) {
  EXPECT_EQ(itsCache.cachedWSDL(), nullptr);
  std::shared_ptr<const qfWSDL> model = itsCache.getWSDL();
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->inputDeclaration("Echo"));
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsCache.cachedWSDL(), nullptr);
  EXPECT_EQ(itsCache.lastWSDLReference(), "");
  // Every request before a login fetches again.
  EXPECT_NE(itsCache.getWSDL(), model);
  EXPECT_EQ(itsPeer.modelFetches(), 2);
}

TEST_F(WSDLCacheTest, TemporaryModelFromAnUnreachableServerIsEmpty) {
  itsSettings.centralServerPort = 1;
  std::shared_ptr<const qfWSDL> model = itsCache.getWSDL();
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->commands().empty());
  EXPECT_FALSE(model->inputDeclaration("Echo"));
  EXPECT_EQ(itsCache.cachedWSDL(), nullptr);
}

TEST_F(WSDLCacheTest, LoginsFillAndReplaceTheCache) {
  login();
  std::shared_ptr<const qfWSDL> first = itsCache.cachedWSDL();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->inputDeclaration("Echo"));
  EXPECT_EQ(itsCache.lastWSDLReference(), "test-central - 10.5.0 - 4160");
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsCache.getWSDL(), first);

  // The same reference in another case fetches nothing.
  itsPeer.setInstanceId("TEST-CENTRAL");
  login();
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsCache.cachedWSDL(), first);

  // Another server instance: a new model replaces the cached one; the old one stays usable
  // for whoever holds it.
  itsPeer.setInstanceId("replacement");
  login();
  EXPECT_EQ(itsPeer.modelFetches(), 2);
  std::shared_ptr<const qfWSDL> second = itsCache.cachedWSDL();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(itsCache.lastWSDLReference(), "replacement - 10.5.0 - 4160");
  EXPECT_TRUE(first->inputDeclaration("Echo"));
}

} // namespace
