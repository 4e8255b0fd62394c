/*
 * Exercises the session store against an in-process test central server, and the password cipher
 * and settings reading it relies on. The fixture builds settings, connector, WSDL cache and
 * manager in that order, because each later member holds references to the earlier ones, and it
 * registers users with the peer. Tests open sessions through addSession, run commands through
 * executeOnSession, and then check the peer's recorded logins, the session map and the thrown
 * error values. They cover id format, per-user limits, credential matching, expiry and sweeping,
 * re-login after broken or hung connections, concurrent re-logins, and the counting of implicit
 * users.
 */
#include "qfws/session/xmlSessionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "lattix/core/qfException.h"
#include "lattix/threads/qfTimer.h"
#include "qfws/session/halRequests.h"
#include "qfws/signin/xmlPasswordCipher.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Auth = xmlSession::authentication;
using Info = xmlSessionManager::ConnectionInfo;

// A fixed client kind and client address are set so that the login test can check that both values
// reach the peer's recorded Login.
Info soapClient(const std::string& inName, const std::string& inPassword,
                Auth inAuth = Auth::none) {
  Info info(inAuth, inName, inPassword, false);
  info.clientKind = 6;
  info.clientAddress = "127.0.0.1:5000";
  return info;
}

class SessionTest : public ::testing::Test {
protected:
  // Both case forms of each name are registered so that logins with differently cased names
  // succeed at the peer, while the store counts them as one user for the per-user limit.
  SessionTest() {
    itsPeer.addUser("alice", "pw");
    itsPeer.addUser("Alice", "pw");
    itsPeer.addUser("admin", "root");
    itsPeer.addUser("Admin", "root");
  }

  // All fixture logins go to the peer's port without control-character replacement.
  std::string login(const Info& inInfo) {
    return itsManager.addSession("127.0.0.1", itsPeer.port(), inInfo, false);
  }

  // Runs one command on a session; returns the reply's first element name, or throws.
  std::string command(const std::string& inSessionId, const char* inName = "Ping") {
    // The request Body holds one empty element named after the command, and the reply is written
    // into a separate Body whose first child names the answer.
    pugi::xml_document request;
    pugi::xml_node body = request.append_child("Body");
    body.append_child(inName);
    pugi::xml_document reply;
    pugi::xml_node replyBody = reply.append_child("Body");
    // Only the session id matters here: executeOnSession finds the session by id, so the
    // credentials are left empty.
    Info info = soapClient("", "");
    info.sessionId = inSessionId;
    auto requestObject = std::make_shared<halNReqXMLCommand>(body, replyBody, 1);
    // A false result becomes the marker string "(unusable)", so tests can compare every outcome as
    // a string.
    if (!itsManager.executeOnSession(info, requestObject))
      return "(unusable)";
    return replyBody.first_child().name();
  }

  // Members are destroyed in reverse order, so the manager and its sessions go before the peer
  // they are connected to.
  xmlTestCentral itsPeer;
  xmlSessionSettings itsSettings;
  xmlCentralConnector itsConnector{itsSettings};
  xmlWSDLCache itsCache{itsSettings, itsConnector};
  xmlSessionManager itsManager{itsSettings, itsConnector, itsCache};
};

// Returns the qfException's error value, or 0 when the call returns normally; exceptions of other
// types propagate.
int32_t errorOf(const std::function<void()>& inCall) {
  try {
    inCall();
  } catch (const qfException& error) {
    return error.errorValue();
  }
  return 0;
}

TEST(xmlPasswordCipherTest, RoundTripsOnlyUnderTheSameKeyText) {
  const std::string secret = "correct horse";
  const std::string first = xmlPasswordCipher::encrypt("alice2026-12-13", secret);
  const std::string second = xmlPasswordCipher::encrypt("alice2026-12-13", secret);
  // Encrypting the same text twice under one key text must give different results, and the secret
  // must not appear in plain form in the result.
  EXPECT_NE(first, second) << "a fresh initialisation vector each time";
  EXPECT_EQ(first.find(secret), std::string::npos);
  EXPECT_EQ(xmlPasswordCipher::decrypt("alice2026-12-13", first), secret);
  EXPECT_NE(xmlPasswordCipher::decrypt("bob2026-12-13", first), secret);
  EXPECT_EQ(xmlPasswordCipher::decrypt("alice2026-12-13", xmlPasswordCipher::encrypt("k", "")), "");
  // Inputs of the wrong form decrypt to an empty result instead of throwing.
  for (const char* bad : {"", "zz", "0123", "XYZ0123456789ABCDEF0123456789ABCDEF"})
    EXPECT_EQ(xmlPasswordCipher::decrypt("k", bad), "") << bad;
}

TEST_F(SessionTest, AddSessionLogsInAndStoresTheSession) {
  Info info = soapClient("alice", "pw");
  info.windowsAccount = false;
  std::set<std::string> ids;
  // Twenty sessions of one user stay below the default per-user limit of 25; each id must be 42
  // characters from the URL-safe alphabet, and all 20 must differ.
  for (int i = 0; i < 20; ++i) {
    const std::string id = login(info);
    ASSERT_EQ(id.size(), 42u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(itsManager.sessionCount(), 20u);

  // The first id in the set is the smallest string, not necessarily the first session made; any of
  // them works because all share the same credentials.
  auto session = itsManager.findSession(*ids.begin());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->loginName(), "alice");
  EXPECT_EQ(session->server(), "127.0.0.1");
  EXPECT_EQ(session->port(), itsPeer.port());
  // The password is stored encrypted and is recovered here through the session's own key text.
  EXPECT_EQ(session->password(), "pw");
  EXPECT_TRUE(session->hasConnection());
  // After the Login, the WSDL cache fetched the server's model on the new connection; the
  // reference text is compared as it stands.
  EXPECT_EQ(itsCache.lastWSDLReference(), "test-central - 10.5.0 - 4160");

  const auto logins = itsPeer.logins();
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back().clientKind, 6u);
  EXPECT_EQ(logins.back().clientAddress, "127.0.0.1:5000");

  itsManager.removeSession(*ids.begin());
  EXPECT_FALSE(itsManager.findSession(*ids.begin()));
  EXPECT_FALSE(itsManager.isSessionValid(*ids.begin()));
  itsManager.removeAllSessions();
  EXPECT_EQ(itsManager.sessionCount(), 0u);
}

TEST_F(SessionTest, RefusedLoginLeavesNoSession) {
  // A wrong password brings the peer's refusal up as the Login error, and the map stays empty.
  EXPECT_EQ(errorOf([&] { login(soapClient("alice", "nope")); }), 16394);
  EXPECT_EQ(itsManager.sessionCount(), 0u);
  // Nobody listens on the port of a stopped peer: the connect error reaches the caller.
  uint16_t port = 0;
  {
    // The scoped peer frees its port when the scope ends, so connecting there fails with 515
    // before any Login.
    xmlTestCentral gone;
    port = gone.port();
  }
  EXPECT_EQ(errorOf([&] { itsManager.addSession("127.0.0.1", port, soapClient("a", "b"), false); }),
            515);
  EXPECT_EQ(itsManager.sessionCount(), 0u);
}

TEST_F(SessionTest, PerUserLimitIgnoresCaseButKeepsAuthenticationTypesApart) {
  // The manager keeps a reference to these settings, so a change made here applies to the next
  // addSession.
  itsSettings.maxUserSessions = 2;
  login(soapClient("admin", "root"));
  login(soapClient("Admin", "root"));
  try {
    // With a limit of 2, the lower-case and the capitalised sessions already count as the same
    // user, so this third one is refused; the message quotes the name as the client gave it.
    login(soapClient("ADMIN", "root"));
    FAIL() << "a third session of one user must be refused";
  } catch (const qfException& error) {
    EXPECT_EQ(error.errorValue(), 1030);
    EXPECT_STREQ(error.what(), "Unable to connect to the server \"127.0.0.1\". Too many open "
                               "connections for user \"ADMIN\".");
  }
  // Basic sessions of the same name have their own count.
  login(soapClient("admin", "root", Auth::basic));
  EXPECT_EQ(itsManager.sessionCount(), 3u);

  // A limit of 0 refuses even the first session of a user who has none open.
  itsSettings.maxUserSessions = 0;
  EXPECT_EQ(errorOf([&] { login(soapClient("alice", "pw")); }), 1030);
  // A time-out of 0 is stored as 1, and that value is returned.
  EXPECT_EQ(itsManager.setSessionTimeout(0), 1);
  EXPECT_EQ(itsManager.sessionTimeout(), 1);
}

TEST_F(SessionTest, MatchingFindsTheNewestSessionWithTheSamePassword) {
  const std::string old = login(soapClient("alice", "pw", Auth::basic));
  // Creation times are whole seconds, so waiting 1.1 s gives the second session a later creation
  // time and makes "newest" well defined.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string newest = login(soapClient("alice", "pw", Auth::basic));
  // These two sessions must not be matched: one has a different name case, the other a different
  // authentication type.
  login(soapClient("Alice", "pw", Auth::basic));
  login(soapClient("alice", "pw", Auth::negotiate));

  struct Case {
    Info info;
    std::string expected;
  };
  // Matching needs the exact name and the same password: a wrong password and an upper-case name
  // both leave sessionId empty.
  Case cases[] = {
      {soapClient("alice", "pw", Auth::basic), newest},
      {soapClient("alice", "other", Auth::basic), ""},
      {soapClient("ALICE", "pw", Auth::basic), ""},
  };
  // The server is set explicitly because matching fills in the default server when it is empty.
  cases[0].info.server = "127.0.0.1";
  cases[1].info.server = "127.0.0.1";
  cases[2].info.server = "127.0.0.1";
  for (Case& testCase : cases) {
    itsManager.matchAuthenticationWithActiveSession(testCase.info);
    EXPECT_EQ(testCase.info.sessionId, testCase.expected) << testCase.info.loginName;
  }
  // Without a server the default one is meant: here it is not the peer's name.
  Info withDefaultServer = soapClient("alice", "pw", Auth::basic);
  itsManager.matchAuthenticationWithActiveSession(withDefaultServer);
  EXPECT_EQ(withDefaultServer.server, "localhost");
  EXPECT_TRUE(withDefaultServer.sessionId.empty());
  (void)old;
}

TEST_F(SessionTest, IdleSessionsExpireAndAreSwept) {
  // With a one-second time-out, the 2.1 s wait passes it with margin even though idle time is
  // counted in whole seconds.
  itsManager.setSessionTimeout(1);
  const std::string id = login(soapClient("alice", "pw"));
  EXPECT_TRUE(itsManager.isSessionValid(id));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_FALSE(itsManager.isSessionValid(id));
  EXPECT_EQ(command(id), "(unusable)");
  Info match = soapClient("alice", "pw", Auth::none);
  // isSessionValid and a failed command do not remove the expired session; only the sweep run by
  // the next addSession does.
  EXPECT_TRUE(itsManager.findSession(id)) << "not swept before the next login";
  login(match);
  EXPECT_FALSE(itsManager.findSession(id)) << "swept by the next login";
  // After that sweep only the new session is left.
  EXPECT_EQ(itsManager.sessionCount(), 1u);
}

// One thread keeps using a session while others ask how long it has been idle: the answer
// never exceeds the time that really passed since the session was created, and a sweep never
// removes it.
TEST_F(SessionTest, ABusySessionNeverLooksIdle) {
  // A toucher thread keeps using the session while an asker thread records the largest idle time
  // it sees.
  itsManager.setSessionTimeout(1);
  const qfTimer sinceStart;
  const std::string id = login(soapClient("alice", "pw"));
  const std::shared_ptr<xmlSession> session = itsManager.findSession(id);
  ASSERT_TRUE(session);
  std::atomic<bool> done{false};
  std::thread toucher([&] {
    while (!done.load())
      session->touch();
  });
  std::atomic<uint32_t> worst{0};
  std::atomic<uint64_t> asked{0};
  std::thread asker([&] {
    while (!done.load()) {
      const uint32_t idle = session->idleSeconds();
      if (idle > worst.load())
        worst.store(idle);
      ++asked;
    }
  });
  // Meanwhile new logins sweep the store every quarter of the time-out.
  int sweeps = 0;
  while (sinceStart.elapsed() < 2000) {
    // A wait of 260 ms is just over a quarter of the 1000 ms time-out, so each login may start a
    // sweep.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    Info other = soapClient("admin", "root");
    // Each extra session is removed at once, so only the busy session stays between rounds.
    itsManager.removeSession(login(other));
    ++sweeps;
    EXPECT_TRUE(itsManager.findSession(id)) << "swept while in use, sweep " << sweeps;
    EXPECT_TRUE(itsManager.isSessionValid(id));
  }
  done = true;
  toucher.join();
  asker.join();
  EXPECT_GT(asked.load(), 0u);
  // The worst idle time, in whole seconds, multiplied by 1000 must not exceed the milliseconds
  // that really passed since before the login.
  EXPECT_LE(uint64_t{worst.load()} * 1000, uint64_t{sinceStart.elapsed()});
  EXPECT_TRUE(itsManager.findSession(id));
}

TEST_F(SessionTest, BrokenConnectionsAreReplacedTransparently) {
  const std::string id = login(soapClient("alice", "pw"));
  EXPECT_EQ(command(id), "PingResponse");
  const size_t logins = itsPeer.logins().size();

  // After every connection is dropped, the next command finds its connection broken and logs in
  // again once, using the stored password.
  itsPeer.dropAllConnections();
  EXPECT_EQ(command(id), "PingResponse");
  EXPECT_EQ(itsPeer.logins().size(), logins + 1) << "one re-login";
  EXPECT_EQ(itsPeer.logins().back().password, "pw");

  // The peer drops the command itself once: re-login and the second attempt succeeds.
  itsPeer.dropNextCommands(1);
  EXPECT_EQ(command(id), "PingResponse");
  EXPECT_EQ(itsPeer.logins().size(), logins + 2);

  // Twice: the session is unusable, although it got a new connection once more.
  itsPeer.dropNextCommands(2);
  EXPECT_EQ(command(id), "(unusable)");
  EXPECT_EQ(itsPeer.logins().size(), logins + 4);

  // Errors of the command itself are not connection trouble.
  EXPECT_EQ(errorOf([&] { command(id, "Fail"); }), 4242);
  EXPECT_EQ(itsPeer.logins().size(), logins + 4);
}

TEST_F(SessionTest, AServerThatNeverAnswersFailsTheRequestAfterTheReplyLimit) {
  // The peer stays alive meanwhile: it sends keep-alives far more often than the limit.
  itsPeer.setKeepAliveInterval(50);
  itsSettings.replyTimeoutMs = 700;
  const std::string id = login(soapClient("alice", "pw"));
  EXPECT_EQ(command(id), "PingResponse");
  const size_t logins = itsPeer.logins().size();
  const std::shared_ptr<xmlSession> session = itsManager.findSession(id);
  ASSERT_TRUE(session);
  // This share keeps the hung connection's object available for the check after the session stops
  // using it.
  const std::shared_ptr<qfNetObjectHandler> hung = session->connection();

  const qfTimer timer;
  int32_t error = 0;
  std::string text;
  try {
    command(id, "Hang");
  } catch (const qfException& caught) {
    error = caught.errorValue();
    text = caught.errorMessage().getText();
  }
  const uint32_t elapsed = timer.elapsed();
  EXPECT_EQ(error, 514);
  EXPECT_EQ(text, "Network connection was unexpectedly broken.");
  // The bounds allow for timer slack: the failure must come at about the limit, not much earlier
  // or later.
  EXPECT_GE(elapsed, 650u);
  EXPECT_LT(elapsed, 5000u);
  // Not asked again, no new login meanwhile; the hung connection is closed, the session kept.
  EXPECT_EQ(itsPeer.logins().size(), logins);
  // A reply time-out is not retried: the connection is closed, the session stays, and the next
  // request logs in anew.
  EXPECT_FALSE(hung->isConnected());
  EXPECT_TRUE(itsManager.findSession(id));

  // The next request of the session logs in anew and is answered.
  EXPECT_EQ(command(id), "PingResponse");
  EXPECT_EQ(itsPeer.logins().size(), logins + 1);
}

TEST_F(SessionTest, FailedReloginPropagatesItsError) {
  // The peer is held through a pointer so it can be destroyed after the login, which makes the
  // re-login's connect fail with 515.
  auto peer = std::make_unique<xmlTestCentral>();
  peer->addUser("alice", "pw");
  const std::string id =
      itsManager.addSession("127.0.0.1", peer->port(), soapClient("alice", "pw"), false);
  peer.reset();
  EXPECT_EQ(errorOf([&] { command(id); }), 515);
}

TEST_F(SessionTest, ConcurrentRequestsShareOneReloginAfterABreak) {
  const std::string id = login(soapClient("alice", "pw"));
  EXPECT_EQ(command(id), "PingResponse");
  // Commands take 50 ms and the drop comes after 20 ms, so the eight requests of each round are in
  // flight when the connection breaks.
  itsPeer.setCommandDelay(50);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::atomic<int> succeeded{0};
  for (int round = 0; round < kRounds; ++round) {
    const size_t logins = itsPeer.logins().size();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        if (command(id) == "PingResponse")
          ++succeeded;
      });
    // Break the connection while the requests are in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    itsPeer.dropAllConnections();
    for (std::thread& thread : threads)
      thread.join();
    // Serialised re-logins allow at most one new login per round, however many of the eight
    // requests found the connection broken.
    EXPECT_LE(itsPeer.logins().size(), logins + 1) << "re-logins are serialised";
  }
  // All 8 × 5 = 40 requests must be answered.
  EXPECT_EQ(succeeded.load(), kThreads * kRounds);
  auto session = itsManager.findSession(id);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->connection()->isConnected());
}

TEST_F(SessionTest, RemovingASessionLetsRunningRequestsFinish) {
  const std::string id = login(soapClient("alice", "pw"));
  // The command takes 300 ms and the session is removed at about 100 ms; the running request holds
  // a share, so it still finishes and is answered.
  itsPeer.setCommandDelay(300);
  std::string result;
  std::thread request([&] { result = command(id); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  itsManager.removeSession(id);
  EXPECT_FALSE(itsManager.findSession(id));
  request.join();
  EXPECT_EQ(result, "PingResponse");
}

TEST_F(SessionTest, ResetSessionRemovesOnlyImplicitSessions) {
  Info info = soapClient("alice", "pw", Auth::basic);
  info.sessionId = login(info);
  const std::string explicitId = info.sessionId;
  // With keepSessionOnReset left as it was, the session counts as explicit: reset forgets the id
  // but keeps the session.
  itsManager.resetSession(info);
  EXPECT_TRUE(info.sessionId.empty());
  EXPECT_TRUE(itsManager.findSession(explicitId));

  info.sessionId = login(info);
  info.keepSessionOnReset = false;
  const std::string implicit = info.sessionId;
  // Clearing keepSessionOnReset marks the session as implicit, so resetting this connection's only
  // use removes it; reset also sets the flag back to true.
  itsManager.resetSession(info);
  EXPECT_FALSE(itsManager.findSession(implicit));
  EXPECT_TRUE(info.keepSessionOnReset);
}

// Connections with the same HTTP credentials share one implicit session: it stays while any
// of them uses it, in whichever order they let go, and an explicit session is never removed
// by its implicit users.
TEST_F(SessionTest, AnImplicitSessionLivesWhileAnyConnectionUsesIt) {
  const auto connection = [] {
    Info info = soapClient("alice", "pw", Auth::basic);
    info.server = "127.0.0.1";
    return info;
  };
  Info opener = connection();
  opener.sessionId = login(opener);
  opener.keepSessionOnReset = false;
  const std::string id = opener.sessionId;

  Info second = connection();
  Info third = connection();
  // The opener counts as one user from the start; the two matches bring the count to three.
  itsManager.matchAuthenticationWithActiveSession(second);
  itsManager.matchAuthenticationWithActiveSession(third);
  EXPECT_EQ(second.sessionId, id);
  EXPECT_EQ(third.sessionId, id);

  // Users leave in this order: opener (2 left), third (1), opener matched again (2), second (1),
  // opener (0), and only the last removes the session.
  itsManager.resetSession(opener);
  EXPECT_TRUE(itsManager.findSession(id)) << "the opener left, two users remain";
  EXPECT_EQ(command(id), "PingResponse");
  itsManager.resetSession(third);
  EXPECT_TRUE(itsManager.findSession(id));
  itsManager.matchAuthenticationWithActiveSession(opener); // the opener comes back
  EXPECT_EQ(opener.sessionId, id);
  itsManager.resetSession(second);
  itsManager.resetSession(opener);
  EXPECT_FALSE(itsManager.findSession(id)) << "the last user let go";
  Info late = connection();
  itsManager.matchAuthenticationWithActiveSession(late);
  EXPECT_TRUE(late.sessionId.empty());

  // An explicit session with the same credentials stays when its implicit users leave.
  Info owner = connection();
  const std::string explicitId = login(owner);
  Info user = connection();
  // The match adds one implicit use to the one counted from the start; releasing it leaves one, so
  // the explicit session stays.
  itsManager.matchAuthenticationWithActiveSession(user);
  EXPECT_EQ(user.sessionId, explicitId);
  itsManager.resetSession(user);
  EXPECT_TRUE(itsManager.findSession(explicitId));
}

// Zero time-outs are raised to their lower bound of 1, so the reply time-out becomes 1000 ms;
// preference keys ignore case, so "maxusersessions" finds "MaxUserSessions".
TEST(xmlSessionManagerConfigureTest, ReadsPreferencesWithBounds) {
  const std::string path = ::testing::TempDir() + "session_prefs.cfg";
  {
    std::ofstream file(path);
    file << "<SessionTimeout value=\"0\" />\n<MaxUserSessions value=\"3\" />\n"
            "<DefaultCentralServer value=\"central.example\" />\n"
            "<FixedCentralServer value=\"1\" />\n<CentralServerPort value=\"4321\" />\n"
            "<CentralReplyTimeout value=\"0\" />\n";
  }
  // The inner scope destroys the manager, cache and connector before the second set is built from
  // the same kind of objects.
  qfPreferences preferences(path);
  {
    const xmlSessionSettings settings = xmlSessionSettings::read(preferences, true);
    xmlCentralConnector connector(settings);
    xmlWSDLCache cache(settings, connector);
    xmlSessionManager manager(settings, connector, cache);
    EXPECT_EQ(manager.sessionTimeout(), 1);
    EXPECT_EQ(settings.maxUserSessions, 3);
    EXPECT_EQ(settings.defaultServer, "central.example");
    EXPECT_TRUE(settings.fixedCentralServer);
    EXPECT_TRUE(settings.ssoEnabled);
    EXPECT_EQ(settings.centralServerPort, 4321);
    EXPECT_EQ(settings.replyTimeoutMs, 1000u); // at least a second
    EXPECT_EQ(settings.preferences.at("maxusersessions"), "3");
  }

  // A missing file yields every default: 1200 s, 25 sessions, localhost, not fixed, port 1231 and
  // 300000 ms.
  qfPreferences empty(::testing::TempDir() + "missing_prefs.cfg");
  const xmlSessionSettings settings = xmlSessionSettings::read(empty, false);
  xmlCentralConnector connector(settings);
  xmlWSDLCache cache(settings, connector);
  xmlSessionManager manager(settings, connector, cache);
  EXPECT_EQ(manager.sessionTimeout(), 1200);
  EXPECT_EQ(settings.maxUserSessions, 25);
  EXPECT_EQ(settings.defaultServer, "localhost");
  EXPECT_FALSE(settings.fixedCentralServer);
  EXPECT_EQ(settings.centralServerPort, 1231);
  EXPECT_EQ(settings.replyTimeoutMs, 300000u);
}

} // namespace
