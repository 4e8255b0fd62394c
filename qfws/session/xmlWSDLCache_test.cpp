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
  // Later requests before a login use the same temporary model instead of fetching again.
  EXPECT_EQ(itsCache.getWSDL(), model);
  EXPECT_EQ(itsCache.getWSDL("127.0.0.1"), model);
  EXPECT_EQ(itsPeer.modelFetches(), 1);
  EXPECT_EQ(itsCache.cachedWSDL(), nullptr);

  // A request naming another server gets that server's model.
  std::shared_ptr<const qfWSDL> other = itsCache.getWSDL("localhost");
  EXPECT_NE(other, model);
  EXPECT_EQ(itsPeer.modelFetches(), 2);

  // A login brings the real model, which replaces the temporary one for every request.
  login();
  ASSERT_NE(itsCache.cachedWSDL(), nullptr);
  EXPECT_EQ(itsCache.getWSDL("localhost"), itsCache.cachedWSDL());
  EXPECT_NE(itsCache.cachedWSDL(), other);
  EXPECT_EQ(itsPeer.modelFetches(), 3);
}

TEST_F(WSDLCacheTest, TemporaryModelFromAnUnreachableServerIsEmpty) {
  itsSettings.centralServerPort = 1;
  std::shared_ptr<const qfWSDL> model = itsCache.getWSDL();
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->commands().empty());
  EXPECT_FALSE(model->inputDeclaration("Echo"));
  EXPECT_EQ(itsCache.cachedWSDL(), nullptr);
  // A failed fetch is not kept: once the server answers, the next request gets its model.
  itsSettings.centralServerPort = itsPeer.port();
  EXPECT_TRUE(itsCache.getWSDL()->inputDeclaration("Echo"));
  EXPECT_EQ(itsPeer.modelFetches(), 1);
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
