#include "qfws/session/xmlSessionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "lattix/core/qfException.h"
#include "qfws/session/halRequests.h"
#include "qfws/signin/xmlPasswordCipher.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Auth = xmlSession::authentication;
using Info = xmlSessionManager::ConnectionInfo;

Info soapClient(const std::string& inName, const std::string& inPassword,
                Auth inAuth = Auth::none) {
  Info theInfo(inAuth, inName, inPassword, false);
  theInfo.clientKind = 6;
  theInfo.clientAddress = "127.0.0.1:5000";
  return theInfo;
}

class SessionTest : public ::testing::Test {
protected:
  SessionTest() {
    itsPeer.addUser("alice", "pw");
    itsPeer.addUser("Alice", "pw");
    itsPeer.addUser("admin", "root");
    itsPeer.addUser("Admin", "root");
  }

  std::string login(const Info& inInfo) {
    return itsManager.addSession("127.0.0.1", itsPeer.port(), inInfo, false);
  }

  // Runs one command on a session; returns the reply's first element name, or throws.
  std::string command(const std::string& inSessionId, const char* inName = "Ping") {
    pugi::xml_document theRequest;
    pugi::xml_node theBody = theRequest.append_child("Body");
    theBody.append_child(inName);
    pugi::xml_document theReply;
    pugi::xml_node theReplyBody = theReply.append_child("Body");
    Info theInfo = soapClient("", "");
    theInfo.sessionId = inSessionId;
    auto theRequestObject = std::make_shared<halNReqXMLCommand>(theBody, theReplyBody, 1);
    if (!itsManager.executeOnSession(theInfo, theRequestObject))
      return "(unusable)";
    return theReplyBody.first_child().name();
  }

  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlCentralConnector itsConnector{itsSettings};
  xmlWSDLCache itsCache{itsSettings, itsConnector};
  xmlSessionManager itsManager{itsSettings, itsConnector, itsCache};
};

int32_t errorOf(const std::function<void()>& inCall) {
  try {
    inCall();
  } catch (const qfException& theError) {
    return theError.errorValue();
  }
  return 0;
}

TEST(xmlPasswordCipherTest, RoundTripsOnlyUnderTheSameKeyText) {
  const std::string theSecret = "correct horse";
  const std::string theFirst = xmlPasswordCipher::encrypt("alice2026-12-13", theSecret);
  const std::string theSecond = xmlPasswordCipher::encrypt("alice2026-12-13", theSecret);
  EXPECT_NE(theFirst, theSecond) << "a fresh initialisation vector each time";
  EXPECT_EQ(theFirst.find(theSecret), std::string::npos);
  EXPECT_EQ(xmlPasswordCipher::decrypt("alice2026-12-13", theFirst), theSecret);
  EXPECT_NE(xmlPasswordCipher::decrypt("bob2026-12-13", theFirst), theSecret);
  EXPECT_EQ(xmlPasswordCipher::decrypt("alice2026-12-13", xmlPasswordCipher::encrypt("k", "")), "");
  for (const char* theBad : {"", "zz", "0123", "XYZ0123456789ABCDEF0123456789ABCDEF"})
    EXPECT_EQ(xmlPasswordCipher::decrypt("k", theBad), "") << theBad;
}

TEST_F(SessionTest, AddSessionLogsInAndStoresTheSession) {
  Info theInfo = soapClient("alice", "pw");
  theInfo.windowsAccount = false;
  std::set<std::string> theIds;
  for (int i = 0; i < 20; ++i) {
    const std::string theId = login(theInfo);
    ASSERT_EQ(theId.size(), 42u);
    EXPECT_EQ(
        theId.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << theId;
    theIds.insert(theId);
  }
  EXPECT_EQ(theIds.size(), 20u);
  EXPECT_EQ(itsManager.sessionCount(), 20u);

  auto theSession = itsManager.findSession(*theIds.begin());
  ASSERT_TRUE(theSession);
  EXPECT_EQ(theSession->loginName(), "alice");
  EXPECT_EQ(theSession->server(), "127.0.0.1");
  EXPECT_EQ(theSession->port(), itsPeer.port());
  EXPECT_EQ(theSession->password(), "pw");
  EXPECT_TRUE(theSession->hasConnection());
  EXPECT_EQ(itsCache.lastWSDLReference(), "test-central - 10.5.0 - 4160");

  const auto theLogins = itsPeer.logins();
  ASSERT_FALSE(theLogins.empty());
  EXPECT_EQ(theLogins.back().clientKind, 6u);
  EXPECT_EQ(theLogins.back().clientAddress, "127.0.0.1:5000");

  itsManager.removeSession(*theIds.begin());
  EXPECT_FALSE(itsManager.findSession(*theIds.begin()));
  EXPECT_FALSE(itsManager.isSessionValid(*theIds.begin()));
  itsManager.removeAllSessions();
  EXPECT_EQ(itsManager.sessionCount(), 0u);
}

TEST_F(SessionTest, RefusedLoginLeavesNoSession) {
  EXPECT_EQ(errorOf([&] { login(soapClient("alice", "nope")); }), 16394);
  EXPECT_EQ(itsManager.sessionCount(), 0u);
  // Nobody listens on the port of a stopped peer: the connect error reaches the caller.
  uint16_t thePort = 0;
  {
    xmlTestCentral theGone;
    thePort = theGone.port();
  }
  EXPECT_EQ(
      errorOf([&] { itsManager.addSession("127.0.0.1", thePort, soapClient("a", "b"), false); }),
      515);
  EXPECT_EQ(itsManager.sessionCount(), 0u);
}

TEST_F(SessionTest, PerUserLimitIgnoresCaseButKeepsAuthenticationTypesApart) {
  itsSettings.maxUserSessions = 2;
  login(soapClient("admin", "root"));
  login(soapClient("Admin", "root"));
  try {
    login(soapClient("ADMIN", "root"));
    FAIL() << "a third session of one user must be refused";
  } catch (const qfException& theError) {
    EXPECT_EQ(theError.errorValue(), 1030);
    EXPECT_STREQ(theError.what(), "Unable to connect to the server \"127.0.0.1\". Too many open "
                                  "connections for user \"ADMIN\".");
  }
  // Basic sessions of the same name have their own count.
  login(soapClient("admin", "root", Auth::basic));
  EXPECT_EQ(itsManager.sessionCount(), 3u);

  itsSettings.maxUserSessions = 0;
  EXPECT_EQ(errorOf([&] { login(soapClient("alice", "pw")); }), 1030);
  EXPECT_EQ(itsManager.setSessionTimeout(0), 1);
  EXPECT_EQ(itsManager.sessionTimeout(), 1);
}

TEST_F(SessionTest, MatchingFindsTheNewestSessionWithTheSamePassword) {
  const std::string theOld = login(soapClient("alice", "pw", Auth::basic));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string theNew = login(soapClient("alice", "pw", Auth::basic));
  login(soapClient("Alice", "pw", Auth::basic));
  login(soapClient("alice", "pw", Auth::negotiate));

  struct Case {
    Info info;
    std::string expected;
  };
  Case theCases[] = {
      {soapClient("alice", "pw", Auth::basic), theNew},
      {soapClient("alice", "other", Auth::basic), ""},
      {soapClient("ALICE", "pw", Auth::basic), ""},
  };
  theCases[0].info.server = "127.0.0.1";
  theCases[1].info.server = "127.0.0.1";
  theCases[2].info.server = "127.0.0.1";
  for (Case& theCase : theCases) {
    itsManager.matchAuthenticationWithActiveSession(theCase.info);
    EXPECT_EQ(theCase.info.sessionId, theCase.expected) << theCase.info.loginName;
  }
  // Without a server the default one is meant: here it is not the peer's name.
  Info theDefault = soapClient("alice", "pw", Auth::basic);
  itsManager.matchAuthenticationWithActiveSession(theDefault);
  EXPECT_EQ(theDefault.server, "localhost");
  EXPECT_TRUE(theDefault.sessionId.empty());
  (void)theOld;
}

TEST_F(SessionTest, IdleSessionsExpireAndAreSwept) {
  itsManager.setSessionTimeout(1);
  const std::string theId = login(soapClient("alice", "pw"));
  EXPECT_TRUE(itsManager.isSessionValid(theId));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_FALSE(itsManager.isSessionValid(theId));
  EXPECT_EQ(command(theId), "(unusable)");
  Info theMatch = soapClient("alice", "pw", Auth::none);
  EXPECT_TRUE(itsManager.findSession(theId)) << "not swept before the next login";
  login(theMatch);
  EXPECT_FALSE(itsManager.findSession(theId)) << "swept by the next login";
  EXPECT_EQ(itsManager.sessionCount(), 1u);
}

TEST_F(SessionTest, BrokenConnectionsAreReplacedTransparently) {
  const std::string theId = login(soapClient("alice", "pw"));
  EXPECT_EQ(command(theId), "PingResponse");
  const size_t theLogins = itsPeer.logins().size();

  itsPeer.dropAllConnections();
  EXPECT_EQ(command(theId), "PingResponse");
  EXPECT_EQ(itsPeer.logins().size(), theLogins + 1) << "one re-login";
  EXPECT_EQ(itsPeer.logins().back().password, "pw");

  // The peer drops the command itself once: re-login and the second attempt succeeds.
  itsPeer.dropNextCommands(1);
  EXPECT_EQ(command(theId), "PingResponse");
  EXPECT_EQ(itsPeer.logins().size(), theLogins + 2);

  // Twice: the session is unusable, although it got a new connection once more.
  itsPeer.dropNextCommands(2);
  EXPECT_EQ(command(theId), "(unusable)");
  EXPECT_EQ(itsPeer.logins().size(), theLogins + 4);

  // Errors of the command itself are not connection trouble.
  EXPECT_EQ(errorOf([&] { command(theId, "Fail"); }), 4242);
  EXPECT_EQ(itsPeer.logins().size(), theLogins + 4);
}

TEST_F(SessionTest, FailedReloginPropagatesItsError) {
  auto thePeer = std::make_unique<xmlTestCentral>();
  thePeer->addUser("alice", "pw");
  const std::string theId =
      itsManager.addSession("127.0.0.1", thePeer->port(), soapClient("alice", "pw"), false);
  thePeer.reset();
  EXPECT_EQ(errorOf([&] { command(theId); }), 515);
}

TEST_F(SessionTest, ConcurrentRequestsShareOneReloginAfterABreak) {
  const std::string theId = login(soapClient("alice", "pw"));
  EXPECT_EQ(command(theId), "PingResponse");
  itsPeer.setCommandDelay(50);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::atomic<int> theSucceeded{0};
  for (int theRound = 0; theRound < kRounds; ++theRound) {
    const size_t theLogins = itsPeer.logins().size();
    std::vector<std::thread> theThreads;
    for (int i = 0; i < kThreads; ++i)
      theThreads.emplace_back([&] {
        if (command(theId) == "PingResponse")
          ++theSucceeded;
      });
    // Break the connection while the requests are in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    itsPeer.dropAllConnections();
    for (std::thread& theThread : theThreads)
      theThread.join();
    EXPECT_LE(itsPeer.logins().size(), theLogins + 1) << "re-logins are serialised";
  }
  EXPECT_EQ(theSucceeded.load(), kThreads * kRounds);
  auto theSession = itsManager.findSession(theId);
  ASSERT_TRUE(theSession);
  EXPECT_TRUE(theSession->connection()->isConnected());
}

TEST_F(SessionTest, RemovingASessionLetsRunningRequestsFinish) {
  const std::string theId = login(soapClient("alice", "pw"));
  itsPeer.setCommandDelay(300);
  std::string theResult;
  std::thread theRequest([&] { theResult = command(theId); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  itsManager.removeSession(theId);
  EXPECT_FALSE(itsManager.findSession(theId));
  theRequest.join();
  EXPECT_EQ(theResult, "PingResponse");
}

TEST_F(SessionTest, ResetSessionRemovesOnlyImplicitSessions) {
  Info theInfo = soapClient("alice", "pw", Auth::basic);
  theInfo.sessionId = login(theInfo);
  const std::string theExplicit = theInfo.sessionId;
  itsManager.resetSession(theInfo);
  EXPECT_TRUE(theInfo.sessionId.empty());
  EXPECT_TRUE(itsManager.findSession(theExplicit));

  theInfo.sessionId = login(theInfo);
  theInfo.keepSessionOnReset = false;
  const std::string theImplicit = theInfo.sessionId;
  itsManager.resetSession(theInfo);
  EXPECT_FALSE(itsManager.findSession(theImplicit));
  EXPECT_TRUE(theInfo.keepSessionOnReset);
}

TEST(xmlSessionManagerConfigureTest, ReadsPreferencesWithBounds) {
  const std::string thePath = ::testing::TempDir() + "session_prefs.cfg";
  {
    std::ofstream theFile(thePath);
    theFile << "<SessionTimeout value=\"0\" />\n<MaxUserSessions value=\"3\" />\n"
               "<DefaultCentralServer value=\"central.example\" />\n"
               "<FixedCentralServer value=\"1\" />\n<CentralServerPort value=\"4321\" />\n";
  }
  qfPreferences thePreferences(thePath);
  {
    const xmlSessionSettings theSettings = xmlSessionSettings::read(thePreferences, true);
    xmlCentralConnector theConnector(theSettings);
    xmlWSDLCache theCache(theSettings, theConnector);
    xmlSessionManager theManager(theSettings, theConnector, theCache);
    EXPECT_EQ(theManager.sessionTimeout(), 1);
    EXPECT_EQ(theSettings.maxUserSessions, 3);
    EXPECT_EQ(theSettings.defaultServer, "central.example");
    EXPECT_TRUE(theSettings.fixedCentralServer);
    EXPECT_TRUE(theSettings.ssoEnabled);
    EXPECT_EQ(theSettings.centralServerPort, 4321);
    EXPECT_EQ(theSettings.preferences.at("maxusersessions"), "3");
  }

  qfPreferences theEmpty(::testing::TempDir() + "missing_prefs.cfg");
  const xmlSessionSettings theSettings = xmlSessionSettings::read(theEmpty, false);
  xmlCentralConnector theConnector(theSettings);
  xmlWSDLCache theCache(theSettings, theConnector);
  xmlSessionManager theManager(theSettings, theConnector, theCache);
  EXPECT_EQ(theManager.sessionTimeout(), 1200);
  EXPECT_EQ(theSettings.maxUserSessions, 25);
  EXPECT_EQ(theSettings.defaultServer, "localhost");
  EXPECT_FALSE(theSettings.fixedCentralServer);
  EXPECT_EQ(theSettings.centralServerPort, 1231);
}

} // namespace
