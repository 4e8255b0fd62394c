// The command dispatcher over an in-memory store: objects, references, lists, IPAM, property
// definitions, history, items, and bad input that must change nothing.
#include <gtest/gtest.h>

#include <string>

#include "lattix/core/qfException.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcDemoData.h"
#include "qfcentral/qfcDispatcher.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcStore.h"

namespace {

// Each test gets its own store opened on ":memory:" and a dispatcher with no server context, so
// object ids start over per test; the asserted references such as {#2-#1} for the first server
// depend on that.
class DispatcherTest : public testing::Test {
protected:
  // itsStore is declared before itsDispatcher, so it is built first and the dispatcher's store
  // reference points at a live object.
  DispatcherTest() : itsStore(":memory:"), itsDispatcher(itsStore, nullptr) {}

  // Runs a command; returns the reply element.
  pugi::xml_node run(const std::string& inXml) {
    // The request is parsed into a local document and the whole document is passed to execute,
    // which takes its first child element as the command.
    pugi::xml_document request;
    // A parse failure is only reported; the command still runs on whatever was parsed.
    EXPECT_TRUE(request.load_string(inXml.c_str())) << inXml;
    // Clearing the previous reply lets document_element return this command's reply element alone;
    // the returned node stays valid only until the next run or reset.
    itsReply.reset();
    itsDispatcher.execute(request, &itsSession, itsReply);
    return itsReply.document_element();
  }
  // The error value of a failing command (0 when it succeeded).
  int32_t failure(const std::string& inXml) {
    // Only qfException is caught; any other exception escapes and fails the test, so the returned
    // value is the dispatcher's own error value.
    try {
      run(inXml);
    } catch (const qfException& e) {
      // The text is kept so failed expectations can print it next to the XML that caused it.
      itsLastError = e.errorMessage().getText();
      return e.errorMessage().errorValue();
    }
    return 0;
  }
  // Reads the text at a slash-separated path such as "dnsZone/ref" below inNode, passing an empty
  // string as the fallback.
  std::string text(pugi::xml_node inNode, const char* inPath) {
    return qfXMLUtil::childText(qfXMLUtil::findPath(inNode, inPath), "");
  }
  // Add commands answer with a "ref" element holding the new object's reference, which later
  // commands use to reach it.
  std::string add(const std::string& inXml) { return text(run(inXml), "ref"); }
  // Serialises the whole last reply so a test can search it for a word that must not appear
  // anywhere.
  std::string printed() {
    std::string text;
    qfXMLUtil::printXML(itsReply, text);
    return text;
  }

  qfcStore itsStore;
  qfcDispatcher itsDispatcher;
  // History entries record this session's user name; CustomPropertiesAndHistory expects "tester"
  // there.
  qfcSession itsSession{0, "tester"};
  pugi::xml_document itsReply;
  std::string itsLastError;
};

TEST_F(DispatcherTest, AddGetListAndReferenceForms) {
  const std::string server = add("<AddDNSServer><dnsServer><name>ns1.</name><address>192.0.2.1"
                                 "</address></dnsServer></AddDNSServer>");
  // In a fresh store the first object gets id 1, and 2 is the type number DNS servers carry in
  // their references.
  ASSERT_EQ(server, "{#2-#1}");
  const std::string zone = add("<AddDNSZone><dnsZone><name>example.com.</name><dnsServerRef>" +
                               server + "</dnsServerRef></dnsZone></AddDNSZone>");
  // Ids are shared across types: the server took id 1, so the zone gets id 2 under zone type
  // number 4.
  EXPECT_EQ(zone, "{#4-#2}");
  // Every reference form reaches the same zone.
  for (const char* ref : {"{#4-#2}", "{#4-example.com.}", "{-#2}", "{#4-ns1./example.com.}",
                          "dnsZones/2", "dnsZones/example.com."}) {
    const pugi::xml_node reply =
        run(std::string("<GetDNSZone><dnsZoneRef>") + ref + "</dnsZoneRef></GetDNSZone>");
    EXPECT_STREQ(reply.name(), "GetDNSZoneResponse");
    EXPECT_EQ(text(reply, "dnsZone/ref"), "{#4-#2}") << ref;
    EXPECT_EQ(text(reply, "dnsZone/dnsServerRef"), server) << ref;
  }
  // The list is narrowed to the zones of one server; totalResults counts the matches.
  const pugi::xml_node list =
      run("<GetDNSZones><dnsServerRef>" + server + "</dnsServerRef></GetDNSZones>");
  EXPECT_EQ(text(list, "totalResults"), "1");
  EXPECT_EQ(text(list, "dnsZones/dnsZone/name"), "example.com.");
}

TEST_F(DispatcherTest, ErrorsChangeNothing) {
  add("<AddDNSServer><dnsServer><name>ns1.</name><address>192.0.2.1</address></dnsServer>"
      "</AddDNSServer>");
  // Object count and history length are taken before the failing commands so the end of the test
  // can prove none of them left anything behind.
  const int64_t before = itsStore.objectCount();
  const size_t historyBefore = itsStore.history(std::nullopt).size();
  struct Case {
    const char* xml;
    int32_t error;
  };
  // A reference to a missing id gives notFound, while a reference of the wrong type (a server
  // where a zone is asked), a malformed reference, a missing argument, a non-numeric or too-large
  // limit, an unknown argument, an argument with child elements or an unterminated quote in a
  // filter gives invalidArgument.
  const Case cases[] = {
      {"<NoSuchCommand/>", qfcErr_unknownCommand},
      {"<GetDNSZone><dnsZoneRef>{#4-#999}</dnsZoneRef></GetDNSZone>", qfcErr_notFound},
      {"<GetDNSZone><dnsZoneRef>{#2-#1}</dnsZoneRef></GetDNSZone>", qfcErr_invalidArgument},
      {"<GetDNSZone><dnsZoneRef>{#4-#1</dnsZoneRef></GetDNSZone>", qfcErr_invalidArgument},
      {"<GetDNSZone/>", qfcErr_invalidArgument},
      {"<GetDNSZones><limit>ten</limit></GetDNSZones>", qfcErr_invalidArgument},
      {"<GetDNSZones><limit>99999999999</limit></GetDNSZones>", qfcErr_invalidArgument},
      {"<GetDNSZones><bogus>1</bogus></GetDNSZones>", qfcErr_invalidArgument},
      {"<GetDNSZones><limit><x>1</x></limit></GetDNSZones>", qfcErr_invalidArgument},
      {"<GetDNSZones><filter>name=\"open</filter></GetDNSZones>", qfcErr_invalidArgument},
      // The second zone would need a server that does not exist: the whole command fails.
      {"<AddDNSZone><dnsZone><name>a.</name><dnsServerRef>{#2-#1}</dnsServerRef><bogus>1"
       "</bogus></dnsZone></AddDNSZone>",
       qfcErr_invalidArgument},
      {"<AddDNSZone><dnsZone><name>a.</name></dnsZone></AddDNSZone>", qfcErr_invalidArgument},
      {"<AddDNSServer><dnsServer><name>ns1.</name><address>192.0.2.9</address></dnsServer>"
       "</AddDNSServer>",
       qfcErr_alreadyExists},
      {"<AddDNSServer><dnsServer><name>ns9.</name><address>not an address!</address>"
       "</dnsServer></AddDNSServer>",
       qfcErr_invalidArgument},
      {"<AddDNSRecords><dnsRecords><dnsRecord><name>a</name><type>A</type><data>1.2.3.4</data>"
       "<dnsZoneRef>{#4-#1}</dnsZoneRef></dnsRecord></dnsRecords></AddDNSRecords>",
       qfcErr_invalidArgument},
      {"<SetProperties><ref>{#2-#1}</ref><properties><property><name>nope</name><value>1"
       "</value></property></properties></SetProperties>",
       qfcErr_invalidArgument},
      {"<RemoveObject><ref>{#2-#77}</ref></RemoveObject>", qfcErr_notFound},
      {"<login><loginName>a</loginName></login>", qfcErr_unknownCommand},
      {"<GetReportFile><ref>{#34-#1}</ref></GetReportFile>", qfcErr_invalidArgument},
      {"<Ping><addrRef>{#8-#1}</addrRef></Ping>", qfcErr_invalidArgument},
  };
  // failure returns 0 when a command succeeds, so a case that unexpectedly passes shows up as 0
  // against its expected error value.
  for (const Case& c : cases)
    EXPECT_EQ(failure(c.xml), c.error) << c.xml << ": " << itsLastError;
  // Both counts match only if no failing case added an object or wrote a history entry.
  EXPECT_EQ(itsStore.objectCount(), before);
  EXPECT_EQ(itsStore.history(std::nullopt).size(), historyBefore);
}

// Each text holds quote, comment or wildcard characters; the user is built through the pugixml
// API, so the text needs no escaping in the request.
TEST_F(DispatcherTest, SqlMetacharactersAreData) {
  const char* const kNasty[] = {"x'; DROP TABLE objects; --", "\" OR 1=1 --", "%_\\", "a'b\"c"};
  for (const char* nasty : kNasty) {
    pugi::xml_document request;
    // The same text is used as name, full name and password.
    pugi::xml_node user = request.append_child("AddUser").append_child("user");
    user.append_child("name").text() = nasty;
    user.append_child("fullName").text() = nasty;
    user.append_child("password").text() = nasty;
    itsReply.reset();
    itsDispatcher.execute(request, &itsSession, itsReply);
    const std::string ref = text(itsReply.document_element(), "ref");
    // Found by its exact name, with its exact text.
    pugi::xml_document get;
    // Fetching by {#14-<name>} asks for the user by exact name, 14 being the number in user
    // references.
    get.append_child("GetUser").append_child("userRef").text() =
        (std::string("{#14-") + nasty + "}").c_str();
    itsReply.reset();
    itsDispatcher.execute(get, &itsSession, itsReply);
    // The reference found by name must be the one the add returned, and the full name must come
    // back unchanged.
    EXPECT_EQ(text(itsReply.document_element(), "user/ref"), ref);
    EXPECT_EQ(text(itsReply.document_element(), "user/fullName"), nasty);
    // The password is never shown.
    EXPECT_EQ(printed().find("password"), std::string::npos);
  }
  // The prefix filter ^= on "x'" keeps only the first of the four names.
  EXPECT_EQ(text(run("<GetUsers><filter>name^=x'</filter></GetUsers>"), "totalResults"), "1");
  // Four users exist in all: the session user "tester" is not a stored user, and none of the adds
  // above failed.
  EXPECT_EQ(text(run("<GetUsers/>"), "totalResults"), "4");
}

TEST_F(DispatcherTest, ListFilterSortAndPage) {
  // Insertion order is charlie, alpha, Bravo, delta, which is the order the unsorted case expects
  // back.
  for (const char* name : {"charlie", "alpha", "Bravo", "delta"})
    add(std::string("<AddGroup><group><name>") + name + "</name><description>d-" + name +
        "</description></group></AddGroup>");
  struct Case {
    const char* args;
    const char* names;
    const char* total;
  };
  // Sorting by name puts Bravo between alpha and charlie, so it ignores case; with offset 1 and
  // limit 2 only Bravo and charlie come back while totalResults still counts all 4; a bare term
  // "a" keeps all four, each name holding an a; ^= matches Bravo from "b"; != and *= combine with
  // "and" (contains l gives charlie, alpha, delta, minus alpha); &gt; is the escaped > comparison.
  const Case cases[] = {
      {"", "charlie,alpha,Bravo,delta,", "4"},
      {"<sortBy>name</sortBy>", "alpha,Bravo,charlie,delta,", "4"},
      {"<sortBy>name</sortBy><sortOrder>Descending</sortOrder>", "delta,charlie,Bravo,alpha,", "4"},
      {"<sortBy>name</sortBy><offset>1</offset><limit>2</limit>", "Bravo,charlie,", "4"},
      {"<filter>a</filter><sortBy>name</sortBy>", "alpha,Bravo,charlie,delta,", "4"},
      {"<filter>name^=b</filter>", "Bravo,", "1"},
      {"<filter>description=d-delta</filter>", "delta,", "1"},
      {"<filter>name!=alpha and name*=l</filter><sortBy>name</sortBy>", "charlie,delta,", "2"},
      {"<filter>name&gt;c</filter><sortBy>name</sortBy>", "charlie,delta,", "2"},
  };
  for (const Case& c : cases) {
    const pugi::xml_node reply = run(std::string("<GetGroups>") + c.args + "</GetGroups>");
    std::string names;
    // Names are joined with a trailing comma so the order is compared as one string.
    for (pugi::xml_node group : reply.child("groups").children("group"))
      names += text(group, "name") + ",";
    EXPECT_EQ(names, c.names) << c.args;
    EXPECT_EQ(text(reply, "totalResults"), c.total) << c.args;
  }
}

TEST_F(DispatcherTest, RangesNestAndHandOutFreeAddresses) {
  // The /24 is added first; the larger range added next must adopt it as a child.
  add("<AddRange><range><from>10.0.0.0</from><to>10.0.0.255</to></range></AddRange>");
  // A range added around an existing one becomes its parent.
  const std::string outer =
      add("<AddRange><range><from>10.0.0.0</from><to>10.0.255.255</to></range></AddRange>");
  const pugi::xml_node inner = run("<GetRange><rangeRef>ranges/10.0.0.0/24</rangeRef></GetRange>");
  EXPECT_EQ(text(inner, "range/name"), "10.0.0.0/24");
  EXPECT_EQ(text(inner, "range/parentRef"), outer);
  EXPECT_EQ(failure("<AddRange><range><from>10.0.0.128</from><to>10.0.1.10</to></range>"
                    "</AddRange>"),
            qfcErr_invalidArgument);
  EXPECT_EQ(text(run("<GetSubranges><parentRef>{#6-10.0.0.0/16}</parentRef></GetSubranges>"),
                 "totalResults"),
            "1");

  // The network address is never handed out; a used address is skipped.
  const char* next =
      "<GetNextFreeAddress><rangeRef>{#6-10.0.0.0/24}</rangeRef></GetNextFreeAddress>";
  EXPECT_EQ(text(run(next), "address"), "10.0.0.1");
  run("<SetProperties><ref>{#8-10.0.0.1}</ref><properties><property><name>state</name>"
      "<value>Assigned</value></property></properties></SetProperties>");
  EXPECT_EQ(text(run(next), "address"), "10.0.0.2");
  EXPECT_EQ(text(run("<GetIPAMRecord><addrRef>{#8-10.0.0.1}</addrRef></GetIPAMRecord>"),
                 "ipamRecord/state"),
            "Assigned");
  // An address without a record reads as free; one outside every range does not exist.
  EXPECT_EQ(text(run("<GetIPAMRecord><addrRef>{#8-10.0.0.7}</addrRef></GetIPAMRecord>"),
                 "ipamRecord/state"),
            "Free");
  EXPECT_EQ(failure("<GetIPAMRecord><addrRef>{#8-192.168.1.1}</addrRef></GetIPAMRecord>"),
            qfcErr_notFound);
  const pugi::xml_node stats =
      run("<GetRangeStatistics><rangeRef>{#6-10.0.0.0/24}</rangeRef></GetRangeStatistics>");
  // Size counts all 256 addresses of the /24; used counts only the one address set to Assigned.
  EXPECT_EQ(text(stats, "rangeStatistics/size"), "256");
  EXPECT_EQ(text(stats, "rangeStatistics/used"), "1");
  const pugi::xml_node blocks =
      run("<GetAvailableAddressBlocks><rangeRef>{#6-10.0.0.0/16}</rangeRef>"
          "</GetAvailableAddressBlocks>");
  EXPECT_EQ(text(blocks, "addressBlocks/addressBlock/from"), "10.0.1.0");
  EXPECT_EQ(text(blocks, "addressBlocks/addressBlock/to"), "10.0.255.255");
  EXPECT_EQ(text(run("<GetRangeByIPAddress><addrRef>{#8-10.0.0.1}</addrRef>"
                     "</GetRangeByIPAddress>"),
                 "range/name"),
            "10.0.0.0/24");
  // Removing a range keeps its subranges; the reply is the empty response element.
  EXPECT_STREQ(run("<RemoveObject><ref>" + outer + "</ref></RemoveObject>").name(),
               "RemoveObjectResponse");
  // Of the two ranges only the /24 is left after the /16 is removed.
  EXPECT_EQ(text(run("<GetRanges/>"), "totalResults"), "1");
}

TEST_F(DispatcherTest, CustomPropertiesAndHistory) {
  // The definition's default value shows on every DNS server that has not set its own.
  run("<AddPropertyDefinition><objType>DNSServer</objType><property><name>Owner</name>"
      "<type>string</type><defaultValue>nobody</defaultValue></property>"
      "</AddPropertyDefinition>");
  // "dnsServers" names the same object type as "DNSServer", and "owner" clashes with "Owner", so
  // type names accept both forms and property names compare without case.
  EXPECT_EQ(failure("<AddPropertyDefinition><objType>dnsServers</objType><property><name>owner"
                    "</name></property></AddPropertyDefinition>"),
            qfcErr_alreadyExists);
  // The address here is a host name, which is accepted, unlike "not an address!" in
  // ErrorsChangeNothing.
  const std::string server = add("<AddDNSServer><dnsServer><name>ns1.</name><address>ns1.example"
                                 "</address></dnsServer></AddDNSServer>");
  const char* get = "<GetDNSServer><dnsServerRef>{#2-ns1.}</dnsServerRef></GetDNSServer>";
  EXPECT_EQ(text(run(get), "dnsServer/customProperties/property/value"), "nobody");
  // One SetProperties changes a custom property and the built-in name together.
  run("<SetProperties><ref>" + server +
      "</ref><properties><property><name>Owner</name><value>"
      "bob</value></property><property><name>name</name><value>ns2.</value></property>"
      "</properties></SetProperties>");
  const pugi::xml_node reply =
      run("<GetDNSServer><dnsServerRef>" + server + "</dnsServerRef></GetDNSServer>");
  EXPECT_EQ(text(reply, "dnsServer/name"), "ns2.");
  EXPECT_EQ(text(reply, "dnsServer/customProperties/property/value"), "bob");
  const pugi::xml_node history = run("<GetHistory><objRef>" + server + "</objRef></GetHistory>");
  // Two entries, the add and this change, with the change listed first and recorded under the
  // session's user name.
  EXPECT_EQ(text(history, "totalResults"), "2");
  EXPECT_EQ(text(history, "historyEntries/historyEntry/action"), "Modified");
  EXPECT_EQ(text(history, "historyEntries/historyEntry/user"), "tester");
  // Removing the definition removes its values.
  run("<RemovePropertyDefinition><objType>DNSServer</objType><property>OWNER</property>"
      "</RemovePropertyDefinition>");
  // Id 1 is the server added above; its stored fields must no longer hold an Owner value.
  EXPECT_EQ(itsStore.load(1)->fields.count("Owner"), 0u);
}

TEST_F(DispatcherTest, ItemsLinksAndFolders) {
  add("<AddDHCPServer><dhcpServer><name>d1</name><address>10.0.0.2</address></dhcpServer>"
      "</AddDHCPServer>");
  // The scope hangs below the DHCP server, reached as {#3-d1}; the scope itself is type 7.
  add("<AddDHCPScope><dhcpScope><name>10.1.0.0/24</name><dhcpServerRef>{#3-d1}</dhcpServerRef>"
      "</dhcpScope></AddDHCPScope>");
  run("<SetDHCPOptions><ref>{#3-d1}</ref><dhcpOptions><dhcpOption><id>6</id><value>10.0.0.10"
      "</value></dhcpOption></dhcpOptions></SetDHCPOptions>");
  // The scope sets no options of its own, so option 6 is read from its server.
  EXPECT_EQ(text(run("<GetInheritedDHCPOptions><ref>{#7-10.1.0.0/24}</ref>"
                     "</GetInheritedDHCPOptions>"),
                 "dhcpOptions/dhcpOption/value"),
            "10.0.0.10");
  // The same option id twice in one command is rejected as a whole.
  EXPECT_EQ(failure("<SetDHCPOptions><ref>{#3-d1}</ref><dhcpOptions><dhcpOption><id>6</id>"
                    "</dhcpOption><dhcpOption><id>6</id></dhcpOption></dhcpOptions>"
                    "</SetDHCPOptions>"),
            qfcErr_invalidArgument);
  add("<AddDHCPLease><dhcpLease><dhcpScopeRef>{#7-10.1.0.0/24}</dhcpScopeRef><address>10.1.0.1"
      "</address></dhcpLease></AddDHCPLease>");
  EXPECT_EQ(text(run("<GetNextFreeReservationAddress><objRef>{#7-10.1.0.0/24}</objRef>"
                     "</GetNextFreeReservationAddress>"),
                 "address"),
            "10.1.0.2");

  // Option definitions live with the server, also when asked through a scope.
  run("<AddDHCPOptionDefinition><dhcpServerRef>{#7-10.1.0.0/24}</dhcpServerRef>"
      "<dhcpOptionDefinition><id>224</id><name>site</name></dhcpOptionDefinition>"
      "</AddDHCPOptionDefinition>");
  EXPECT_EQ(text(run("<GetDHCPOptionDefinitions><ref>{#3-d1}</ref></GetDHCPOptionDefinitions>"),
                 "dhcpOptionDefinitions/dhcpOptionDefinition/name"),
            "site");
  // Reservations may belong to a range.
  add("<AddRange><range><from>10.1.0.0</from><to>10.1.0.255</to></range></AddRange>");
  add("<AddDHCPReservation><dhcpReservation><ownerRef>{#6-10.1.0.0/24}</ownerRef><addresses>"
      "10.1.0.5</addresses><clientIdentifier>aa</clientIdentifier></dhcpReservation>"
      "</AddDHCPReservation>");
  EXPECT_EQ(text(run("<GetDHCPReservations><rangeRef>{#6-10.1.0.0/24}</rangeRef>"
                     "</GetDHCPReservations>"),
                 "totalResults"),
            "1");
  // A zone's generate directive is named by the server and removed as {#4-<name>}.
  add("<AddDNSServer><dnsServer><name>n</name><address>10.0.0.3</address></dnsServer>"
      "</AddDNSServer>");
  add("<AddDNSZone><dnsZone><name>z.</name><dnsServerRef>{#2-n}</dnsServerRef></dnsZone>"
      "</AddDNSZone>");
  // The directive's reference is its server-assigned name, read from the reply rather than built
  // by the test.
  const std::string directive =
      text(run("<AddDNSGenerateDirective><dnsZoneRef>{#4-z.}</dnsZoneRef><dnsGenerateDirective>"
               "<range>1-9</range><lhs>h$</lhs><type>A</type><rhs>10.0.0.$</rhs>"
               "</dnsGenerateDirective></AddDNSGenerateDirective>"),
           "ref");
  EXPECT_EQ(text(run("<GetDNSGenerateDirective><dnsGenerateDirectiveRef>" + directive +
                     "</dnsGenerateDirectiveRef></GetDNSGenerateDirective>"),
                 "dnsGenerateDirective/lhs"),
            "h$");
  // The directive is removed through the zone type number with its name, as {#4-<name>}.
  run("<RemoveObject><ref>{#4-" + directive + "}</ref></RemoveObject>");
  EXPECT_EQ(failure("<GetDNSGenerateDirective><dnsGenerateDirectiveRef>" + directive +
                    "</dnsGenerateDirectiveRef></GetDNSGenerateDirective>"),
            qfcErr_notFound);

  add("<AddUser><user><name>u</name><password>p</password></user></AddUser>");
  add("<AddGroup><group><name>g</name></group></AddGroup>");
  // Membership is read from both sides: a user's groups and a group's users.
  run("<AddUserToGroup><groupRef>{#16-g}</groupRef><userRef>{#14-u}</userRef></AddUserToGroup>");
  EXPECT_EQ(text(run("<GetGroups><userRef>{#14-u}</userRef></GetGroups>"), "groups/group/name"),
            "g");
  EXPECT_EQ(text(run("<GetUsers><groupRef>{#16-g}</groupRef></GetUsers>"), "totalResults"), "1");
  run("<RemoveUserFromGroup><groupRef>{#16-g}</groupRef><userRef>{#14-u}</userRef>"
      "</RemoveUserFromGroup>");
  // After removal the group lists no users.
  EXPECT_EQ(text(run("<GetUsers><groupRef>{#16-g}</groupRef></GetUsers>"), "totalResults"), "0");

  add("<AddFolder><folder><name>f</name></folder></AddFolder>");
  // One command places two objects of different types in the folder.
  run("<PlaceInFolder><objRefs><ref>{#16-g}</ref><ref>{#14-u}</ref></objRefs><folderRef>{#22-f}"
      "</folderRef></PlaceInFolder>");
  // This reply carries the folder's name directly below the response element.
  EXPECT_EQ(text(run("<GetFolderForObject><ref>{#16-g}</ref></GetFolderForObject>"), "name"), "f");
  const pugi::xml_node objects =
      run("<GetObjectsInFolder><folderRef>{#22-f}</folderRef></GetObjectsInFolder>");
  // Both placed objects must be listed in the folder.
  EXPECT_EQ(std::distance(objects.child("objects").begin(), objects.child("objects").end()), 2);
}

TEST_F(DispatcherTest, SessionFreeCommandsAndReports) {
  pugi::xml_document request;
  request.load_string("<GetDNSZones/>");
  pugi::xml_document reply;
  try {
    // Without a session a command that needs one must fail with sessionNeeded before it runs.
    itsDispatcher.execute(request, nullptr, reply);
    ADD_FAILURE() << "a command that needs a session ran without one";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorMessage().errorValue(), qfcErr_sessionNeeded);
  }
  // This command is accepted without a session and answers with the sign-in form.
  request.load_string("<web_getPreLoginInfo/>");
  itsDispatcher.execute(request, nullptr, reply);
  EXPECT_TRUE(qfXMLUtil::findPath(reply.document_element(), "signInOptions/form"));

  // A report definition over the users source; its reference is read from GetReports.
  add("<AddReportDefinition><reportDefinition><name>Groups</name><reportSource>users"
      "</reportSource></reportDefinition></AddReportDefinition>");
  const std::string report = text(run("<GetReports/>"), "reports/report/ref");
  request.load_string(("<GetReportFile><ref>" + report + "</ref></GetReportFile>").c_str());
  qfcDispatcher::Headers headers;
  std::string content;
  // Content commands take the session by reference and return the file as text plus headers.
  itsDispatcher.executeContent(request, itsSession, headers, content);
  // rfind with position 0 tests that the content starts with the CSV header line.
  EXPECT_EQ(content.rfind("user,fullName,groups\n", 0), 0u) << content;
  // Headers is a std::map, so a missing Content-Length reads as empty and fails the comparison.
  EXPECT_EQ(headers["Content-Length"], std::to_string(content.size()));
}

// Runs the demo loader on a store of its own, outside the fixture, with a "system" session.
TEST(DemoDataTest, LoadsIntoAnEmptyStore) {
  qfcStore store(":memory:");
  qfcDispatcher dispatcher(store, nullptr);
  pugi::xml_document admin;
  admin.load_string("<AddUser><user><name>admin</name><password>admin</password></user>"
                    "</AddUser>");
  pugi::xml_document reply;
  const qfcSession system{0, "system"};
  // The admin user is added through the dispatcher before the demo data is loaded.
  dispatcher.execute(admin, &system, reply);
  // The loader's return value must exceed 50, and the store must then hold more than 60 objects.
  EXPECT_GT(qfcDemoData::load(dispatcher, system), 50u);
  EXPECT_GT(store.objectCount(), 60);
  // Two zones named example.com. must exist under zone type number 4.
  EXPECT_EQ(store.findByName(4, "example.com.").size(), 2u);
}

} // namespace
