// The real qfcentral program, driven over loopback by the library's net-object client as the
// web service drives it: Connect, Login, commands with and without session, the WSDL model,
// pushed messages, downloads, external sign-in, fault switches and restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lattix/core/qfException.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcClient.h"
#include "qfcentral/qfcErrors.h"
#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace {

using ::testing::HasSubstr;

std::string text(pugi::xml_node inNode, const char* inPath) {
  return qfXMLUtil::childText(qfXMLUtil::findPath(inNode, inPath), "");
}

// One running qfcentral on 127.0.0.1 and a free port.
class Central {
public:
  explicit Central(std::vector<std::string> inOptions = {},
                   std::string inDir = qftest::makeTempDir("central"))
      : itsDir(std::move(inDir)), itsPort(qftest::freePort()) {
    std::vector<std::string> args{"-f", "-a",  "127.0.0.1", "-p", std::to_string(itsPort),
                                  "-d", itsDir};
    args.insert(args.end(), inOptions.begin(), inOptions.end());
    itsProcess = std::make_unique<qfChildProcess>(QF_CENTRAL_PATH, args);
    // Readiness means the listening line for this port appeared on the child's standard error
    // within 30 seconds; tests check ready() before connecting because a false value leaves no
    // server to talk to.
    itsReady = itsProcess->waitForError(
        "Listening started on port [" + std::to_string(itsPort) + "].", std::chrono::seconds(30));
  }
  ~Central() {
    if (itsProcess)
      stop();
  }
  bool ready() const { return itsReady; }
  // Sends SIGINT and waits for the child, so the returned exit code is that of a shutdown by
  // interrupt; a clean shutdown is expected to give 0.
  int stop() {
    itsProcess->signal(SIGINT);
    const int code = itsProcess->wait();
    return code;
  }
  std::unique_ptr<qfcClient> connect() { return std::make_unique<qfcClient>("127.0.0.1", itsPort); }
  // Logs in with the default admin credentials; login reports a refusal by throwing qfException,
  // so this fails loudly once that password has been changed.
  std::unique_ptr<qfcClient> admin() {
    auto client = connect();
    client->login("admin", "admin");
    return client;
  }
  const std::string& dir() const { return itsDir; }
  std::string errors() { return itsProcess->errors(); }
  qfChildProcess& process() { return *itsProcess; }

private:
  std::string itsDir;
  uint16_t itsPort;
  std::unique_ptr<qfChildProcess> itsProcess;
  bool itsReady = false;
};

// Runs inCall and returns the errorValue of a qfException it throws, or 0 when it returns
// normally; exceptions of any other type still propagate to the test.
int32_t errorOf(const std::function<void()>& inCall) {
  try {
    inCall();
  } catch (const qfException& e) {
    return e.errorValue();
  }
  return 0;
}

TEST(CentralTest, ConnectReportsInstanceVersionAndReadiness) {
  Central central({"--instance-id", "central-one", "--empty"});
  ASSERT_TRUE(central.ready()) << central.errors();
  auto client = central.connect();
  const ConnectInfo& info = client->connectInfo();
  EXPECT_EQ(info.protocolVersion, 4160);
  EXPECT_EQ(info.instanceId, "central-one");
  EXPECT_FALSE(info.productVersion.empty());
  EXPECT_FALSE(info.notReady);
  // The WSDL reference joins instance id, product version and protocol version with " - ", e.g.
  // "central-one - <version> - 4160".
  EXPECT_EQ(info.wsdlReference(), "central-one - " + info.productVersion + " - 4160");

  // The instance id and the not-ready flag follow the preferences file while running.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Rewrites the preferences file of the running server; a connection opened afterwards must see
  // the new instance id and the not-ready flag without a restart.
  std::ofstream(central.dir() + "/preferences.cfg")
      << "<InstanceId value=\"central-two\" />\n<NotReady value=\"1\" />\n";
  auto second = central.connect();
  EXPECT_EQ(second->connectInfo().instanceId, "central-two");
  EXPECT_TRUE(second->connectInfo().notReady);

  Central notReady({"--not-ready", "--empty"});
  ASSERT_TRUE(notReady.ready());
  EXPECT_TRUE(notReady.connect()->connectInfo().notReady);

  // With --refuse-connections the server listens but turns down Connect, which surfaces as error
  // 1030 from the client constructor.
  Central refusing({"--refuse-connections", "--empty"});
  ASSERT_TRUE(refusing.ready());
  EXPECT_EQ(errorOf([&] { refusing.connect(); }), 1030);
}

TEST(CentralTest, LoginAcceptedAndRefused) {
  Central central;
  ASSERT_TRUE(central.ready()) << central.errors();
  struct Case {
    const char* name;
    const char* password;
    bool windows;
    int32_t error;
  };
  // The cases show that the admin name matches regardless of case while the password is
  // case-sensitive, and that empty or unknown credentials are refused. With windows set, the
  // second field is a SID; carol is accepted this way, while alice is refused there but accepted
  // with her password. Dave's account is disabled.
  const Case cases[] = {
      {"admin", "admin", false, 0},
      {"ADMIN", "admin", false, 0},
      {"admin", "Admin", false, qfcErr_invalidCredentials},
      {"admin", "", false, qfcErr_invalidCredentials},
      {"nobody", "admin", false, qfcErr_invalidCredentials},
      {"", "", false, qfcErr_invalidCredentials},
      {"dave", "dave-demo", false, qfcErr_accountDisabled},
      {"EXAMPLE\\carol", "S-1-5-21-1-2-3-1104", true, 0},
      {"alice", "S-1-5-21-1-2-3-1105", true, qfcErr_accountRefused},
      {"alice", "alice-demo", false, 0},
  };
  for (const Case& c : cases) {
    auto client = central.connect();
    EXPECT_EQ(errorOf([&] { client->login(c.name, c.password, c.windows); }), c.error) << c.name;
    // Only a logged-in connection may send commands.
    pugi::xml_document reply;
    // A command must succeed exactly when the login above succeeded, so a refused login leaves the
    // connection unable to send commands.
    EXPECT_EQ(errorOf([&] { client->command("<GetDNSServers/>", reply); }) == 0, c.error == 0)
        << c.name;
  }
  // The disabled account's password must never reach the server's error output.
  EXPECT_THAT(central.errors(), ::testing::Not(HasSubstr("dave-demo")));
}

TEST(CentralTest, CommandRoundTripLargerThanOnePacket) {
  Central central;
  ASSERT_TRUE(central.ready()) << central.errors();
  auto client = central.admin();
  std::string records = "<AddDNSRecords><dnsRecords>";
  // 400 records, each with a long comment, make both the request and the reply span several
  // packets; i % 250 keeps the last octet in range, e.g. host399 gets 192.0.2.149.
  for (int i = 0; i < 400; ++i)
    records += "<dnsRecord><name>host" + std::to_string(i) + "</name><type>A</type><data>192.0.2." +
               std::to_string(i % 250) +
               "</data><comment>a comment long enough to make the reply big</comment>"
               "<dnsZoneRef>{#4-example.org.}</dnsZoneRef></dnsRecord>";
  records += "</dnsRecords></AddDNSRecords>";
  pugi::xml_document added;
  client->command(records, added);
  EXPECT_EQ(std::distance(added.child("AddDNSRecordsResponse").child("objRefs").begin(),
                          added.child("AddDNSRecordsResponse").child("objRefs").end()),
            400);

  pugi::xml_document reply;
  client->command("<GetDNSRecords><dnsZoneRef>{#4-example.org.}</dnsZoneRef><sortBy>name"
                  "</sortBy></GetDNSRecords>",
                  reply);
  const pugi::xml_node response = reply.child("GetDNSRecordsResponse");
  ASSERT_TRUE(response);
  // 401 rather than 400: the zone already holds one record before this batch is added.
  EXPECT_EQ(text(response, "totalResults"), "401");
  std::string printed;
  qfXMLUtil::printXML(reply, printed);
  // The printed reply must exceed 60000 bytes, so the reply really crossed the packet size this
  // test targets.
  EXPECT_GT(printed.size(), 2 * 30000u);
  // Sorting by name puts host0 first, ahead of host1 and host10.
  EXPECT_EQ(text(response, "dnsRecords/dnsRecord/name"), "host0");

  // Errors come back as error replies with the server's value and text.
  try {
    client->command("<GetDNSZone><dnsZoneRef>{#4-#99999}</dnsZoneRef></GetDNSZone>", reply);
    ADD_FAILURE() << "a missing zone was found";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), qfcErr_notFound);
    EXPECT_EQ(e.errorMessage().getText(), "Object \"{#4-#99999}\" not found.");
  }
  // An unknown command element is refused with its own error value rather than a generic fault.
  EXPECT_EQ(errorOf([&] { client->command("<Bogus/>", reply); }), qfcErr_unknownCommand);
}

TEST(CentralTest, CommandsWithoutSession) {
  Central central;
  ASSERT_TRUE(central.ready()) << central.errors();
  auto client = central.connect();
  pugi::xml_document reply;
  // The third argument sends the command without a session; the pre-login info and system info are
  // allowed this way, while the GetDNSZones below is refused with qfcErr_sessionNeeded.
  client->command("<web_getPreLoginInfo/>", reply, true);
  EXPECT_TRUE(qfXMLUtil::findPath(reply.document_element(), "signInOptions/form"));
  EXPECT_THAT(text(reply.document_element(), "footnote"), HasSubstr("admin"));
  client->command("<qf_GetSystemInfo/>", reply, true);
  EXPECT_EQ(text(reply.child("qf_GetSystemInfoResponse"), "systemInfo/product"),
            "Quillfen Central");
  EXPECT_EQ(errorOf([&] { client->command("<GetDNSZones/>", reply, true); }), qfcErr_sessionNeeded);
}

TEST(CentralTest, ModelKnowsEveryRouteCommand) {
  Central central({"--empty"});
  ASSERT_TRUE(central.ready()) << central.errors();
  auto client = central.connect();
  qfWSDL model;
  client->wsdlInstance(model);
  std::ifstream routes(QF_ROUTE_COMMANDS);
  size_t checked = 0;
  // Each non-empty line of the route-commands file that does not start with '#' names one command,
  // and the model must know its canonical name and its input and output declarations.
  for (std::string line; std::getline(routes, line);) {
    if (line.empty() || line[0] == '#')
      continue;
    std::string canonical;
    EXPECT_TRUE(model.canonicalName(line, canonical)) << line;
    EXPECT_TRUE(model.inputDeclaration(line)) << line;
    EXPECT_TRUE(model.outputDeclaration(line)) << line;
    ++checked;
  }
  // The count guards against a truncated or unreadable file silently passing with too few checks.
  EXPECT_EQ(checked, 154u);
  EXPECT_EQ(errorOf([&] {
              qfWSDL other;
              // Seven is not an accepted argument for wsdlInstance, so the server answers with
              // qfcErr_invalidArgument.
              client->wsdlInstance(other, 7);
            }),
            qfcErr_invalidArgument);

  pugi::xml_document document;
  // No namespaces gives the full WSDL document; naming "users" with the flag set gives an HTML
  // description instead, and an unknown namespace is an error.
  client->wsdl({}, document);
  EXPECT_TRUE(document.child("wsdl:definitions").child("wsdl:service"));
  pugi::xml_document description;
  client->wsdl({"users"}, description, true);
  EXPECT_THAT(description.child("html").child("head").child("title").text().get(),
              HasSubstr("commands"));
  EXPECT_EQ(errorOf([&] { client->wsdl({"nope"}, document); }), qfcErr_unknownNamespace);
}

TEST(CentralTest, MessagePushIsAnswered) {
  Central central;
  ASSERT_TRUE(central.ready()) << central.errors();
  auto first = central.admin();
  auto second = central.connect();
  second->login("alice", "alice-demo");
  auto anonymous = central.connect(); // not logged in: gets no message
  pugi::xml_document reply;
  first->command("<qf_SendMessage><text>maintenance at noon</text></qf_SendMessage>", reply);
  // Two recipients: the sender and alice are logged in, while the anonymous connection is skipped.
  EXPECT_EQ(text(reply.document_element(), "sent"), "2");
  pugi::xml_document info;
  // Acknowledgements arrive asynchronously, so this polls up to 100 times at 50 ms, about five
  // seconds, until both answers are counted.
  for (int i = 0; i < 100; ++i) {
    info.reset();
    first->command("<qf_GetSystemInfo/>", info);
    if (text(info.document_element(), "systemInfo/messagesAnswered") == "2")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(text(info.document_element(), "systemInfo/messagesAnswered"), "2");
  EXPECT_EQ(first->messagesReceived(), 1u);
  EXPECT_EQ(second->messagesReceived(), 1u);
  EXPECT_EQ(second->lastMessage(), "maintenance at noon");
  EXPECT_EQ(anonymous->messagesReceived(), 0u);
}

TEST(CentralTest, DownloadsCarryTheirLength) {
  Central central;
  ASSERT_TRUE(central.ready()) << central.errors();
  auto client = central.admin();
  pugi::xml_document reports;
  client->command("<GetReports/>", reports);
  // The first report's ref is fed back into GetReportFile; the session element in that request
  // carries only the placeholder "x".
  const std::string ref = text(reports.document_element(), "reports/report/ref");
  ASSERT_FALSE(ref.empty());
  std::map<std::string, std::string> headers;
  std::string content;
  client->content("<GetReportFile><ref>" + ref + "</ref><session>x</session></GetReportFile>",
                  false, headers, content);
  EXPECT_EQ(content.rfind("range,size,used,free,utilization\n", 0), 0u) << content;
  EXPECT_THAT(content, HasSubstr("10.10.1.0/24,256,1,255,0"));
  // Content-Length must equal the body actually received, for the CSV report and for the log file
  // below.
  EXPECT_EQ(headers["Content-Length"], std::to_string(content.size()));
  EXPECT_EQ(headers["Content-Type"], "text/csv");

  headers.clear();
  client->content("<DownloadLogFile/>", true, headers, content);
  EXPECT_THAT(content, HasSubstr("\tsystem\tCreated\tDNSZone\texample.com.\t"));
  EXPECT_EQ(headers["Content-Length"], std::to_string(content.size()));
  // GetDNSZones yields no file, so asking for it as content is rejected with
  // qfcErr_invalidArgument.
  EXPECT_EQ(errorOf([&] { client->content("<GetDNSZones/>", true, headers, content); }),
            qfcErr_invalidArgument);
}

TEST(CentralTest, ExternalSignInGivesAOneTimePassword) {
  Central central;
  ASSERT_TRUE(central.ready()) << central.errors();
  auto lookupClient = central.connect();
  const qfcClient::Lookup found =
      lookupClient->mfaLookup("demo", {{"code", "alice-demo-code"}, {"state", "s"}});
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.userName, "alice");
  EXPECT_EQ(found.password.size(), 48u);
  auto client = central.connect();
  client->login(found.userName, found.password);
  // Reusing the one-time password on a new connection is refused.
  EXPECT_EQ(errorOf([&] { central.connect()->login(found.userName, found.password); }),
            qfcErr_invalidCredentials);

  const qfcClient::Lookup unknown = lookupClient->mfaLookup("demo", {{"code", "other"}});
  EXPECT_FALSE(unknown.found);
  EXPECT_TRUE(unknown.userName.empty());
  // An unknown code yields no user and a redirect carrying the login error, and an unknown
  // provider finds nothing even with a valid code.
  EXPECT_THAT(unknown.redirect, HasSubstr("login_error=16397"));
  EXPECT_FALSE(lookupClient->mfaLookup("elsewhere", {{"code", "alice-demo-code"}}).found);
}

TEST(CentralTest, DataSurvivesARestart) {
  const std::string dir = qftest::makeTempDir("central");
  {
    Central central({}, dir);
    ASSERT_TRUE(central.ready()) << central.errors();
    auto client = central.admin();
    pugi::xml_document reply;
    client->command("<AddDNSZone><dnsZone><name>kept.example.</name><dnsServerRef>"
                    "{#2-ns2.example.com.}</dnsServerRef></dnsZone></AddDNSZone>",
                    reply);
    client->command("<SetProperties><ref>{#14-admin}</ref><properties><property><name>password"
                    "</name><value>n3w-secret</value></property></properties></SetProperties>",
                    reply);
    // Closes the connection before the shutdown so that stop() sees only the server's own exit
    // status.
    client.reset();
    EXPECT_EQ(central.stop(), 0);
  }
  Central again({}, dir);
  ASSERT_TRUE(again.ready()) << again.errors();
  // Reopening existing data must not load the demo data again, which would overwrite the saved
  // zone and password.
  EXPECT_THAT(again.errors(), ::testing::Not(HasSubstr("demo data loaded")));
  auto client = again.connect();
  // The old default password is refused after the restart, proving the password change was
  // persisted.
  EXPECT_EQ(errorOf([&] { client->login("admin", "admin"); }), qfcErr_invalidCredentials);
  client->login("admin", "n3w-secret");
  pugi::xml_document reply;
  client->command("<GetDNSZones><filter>name=kept.example.</filter></GetDNSZones>", reply);
  EXPECT_EQ(text(reply.document_element(), "totalResults"), "1");
  client->command("<GetDNSZones/>", reply);
}

TEST(CentralTest, FaultSwitches) {
  {
    // With --drop-after 3, the connection is dropped after the login and two commands, so the
    // third command fails. A fresh connection gets its own count and works again.
    Central central({"--drop-after", "3", "--empty"});
    ASSERT_TRUE(central.ready()) << central.errors();
    auto client = central.admin();
    pugi::xml_document reply;
    client->command("<GetUsers/>", reply);
    client->command("<GetUsers/>", reply);
    EXPECT_NE(errorOf([&] { client->command("<GetUsers/>", reply); }), 0);
    // A new connection starts counting again.
    auto next = central.admin();
    next->command("<GetUsers/>", reply);
  }
  {
    Central central({"--reply-delay", "300", "--empty"});
    ASSERT_TRUE(central.ready()) << central.errors();
    auto client = central.admin();
    pugi::xml_document reply;
    const auto start = std::chrono::steady_clock::now();
    client->command("<GetUsers/>", reply);
    // With a reply delay of 300 ms, each command must take at least that long from the client's
    // view.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
}

} // namespace
