// The REST route table: the special forms of resolve, a walk over every declaration, the
// tree the API description reads, and paths no route should accept.
#include "qfws/styles/restCommands.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lattix/core/qfInfoLog.h"
#include "lattix/datastruct/qfObjReference.h"

namespace {

using restCommands::Resolution;
using Args = std::map<std::string, std::string>;

constexpr int GET = restCommands::method_get;
constexpr int PUT = restCommands::method_put;
constexpr int POST = restCommands::method_post;
constexpr int DEL = restCommands::method_delete;

TEST(restCommandsTest, ResolvesSpecialForms) {
  struct Case {
    int method;
    const char* path;
    const char* command;
    Args arguments;
  };
  const Case cases[] = {
      {GET, "dnsZones/12", "GetDNSZone", {{"dnsZoneRef", "{#4-#12}"}}},
      {PUT, "dnsZones/12", "SetProperties", {{"ref", "{#4-#12}"}}},
      {DEL, "dnsZones/12", "RemoveObject", {{"ref", "{#4-#12}"}}},
      // Case and one trailing slash do not matter.
      {GET, "DNSZONES/12/", "GetDNSZone", {{"dnsZoneRef", "{#4-#12}"}}},
      {GET, "dnsZones/example.com.", "GetDNSZone", {{"dnsZoneRef", "{#4-example.com.}"}}},
      {GET, "dnsZones/~123", "GetDNSZone", {{"dnsZoneRef", "{#4-123}"}}},
      {GET, "dnsZones", "GetDNSZones", {}},
      // Networks over two segments, alone and inside a longer path.
      {GET, "ranges/10.0.0.0/24", "GetRange", {{"rangeRef", "{#6-10.0.0.0/24}"}}},
      {GET, "ranges/10.0.0.0/24/subranges", "GetSubranges", {{"parentRef", "{#6-10.0.0.0/24}"}}},
      {GET, "ranges/fd00::/64", "GetRange", {{"rangeRef", "{#6-fd00::/64}"}}},
      {GET, "dhcpScopes/10.1.0.0/16", "GetDHCPScope", {{"dhcpScopeRef", "{#7-10.1.0.0/16}"}}},
      // A reference written as collection and identifier.
      {GET, "ranges/ranges/12", "GetRange", {{"rangeRef", "{#6-#12}"}}},
      {GET, "dnsZones/12/dnsRecords/dnsRecords/3", "", {}},
      // Domain users over three segments.
      {GET, "users/DOMAIN//john", "GetUser", {{"userRef", "{#14-DOMAIN\\john}"}}},
      {GET, "users/DOMAIN//john/roles", "GetRoles", {{"userRef", "{#14-DOMAIN\\john}"}}},
      {POST,
       "dnsZones/5/dnsRecords",
       "AddDNSRecord",
       {{"dnsRecord:dnsZoneRef", "{#4-#5}"}, {"dnsRecord:enabled", "1"}, {"dnsRecord:ttl", ""}}},
      // The override drops the cloud network's value.
      {DEL, "cloudNetworks/3/ranges/7", "RemoveFromCloudNetwork", {{"rangeRefs:ref", "{#6-#7}"}}},
      {PUT,
       "dnsZones/4/folders/9",
       "PlaceInFolder",
       {{"objRefs:ref", "{#4-#4}"}, {"folderRef", "{#22-#9}"}}},
      {GET,
       "dnsZones/anything/propertyDefinitions/Owner",
       "GetPropertyDefinition",
       {{"property", "Owner"}, {"objType", "DNSZone"}}},
      {GET,
       "ipamRecords/7/propertyDefinitions",
       "GetPropertyDefinitions",
       {{"objType", "IPAddress"}}},
      {GET, "dhcpServers/5/optionsdefinitions", "GetDHCPOptionDefinitions", {{"ref", "{#3-#5}"}}},
      {GET, "dhcpServers/5/OPTIONDEFINITIONS", "GetDHCPOptionDefinitions", {{"ref", "{#3-#5}"}}},
      {DEL, "dnsZones/generateDirectives/abc", "RemoveObject", {{"ref", "{#4-abc}"}}},
      {GET,
       "dnsZones/generateDirectives/abc",
       "GetDNSGenerateDirective",
       {{"dnsGenerateDirectiveRef", "abc"}}},
      // A literal that leads nowhere falls back to the placeholder ("generateDirectives" as a
      // zone name).
      {PUT,
       "dnsZones/generateDirectives/options",
       "SetDNSZoneOptions",
       {{"dnsZoneRef", "{#4-generateDirectives}"}}},
      // A single address is no network; "~" names pass the value verbatim.
      {DEL,
       "dhcpScopes/4/leases/10.0.0.9",
       "ReleaseDHCPLease",
       {{"dhcpScopeRef", "{#7-#4}"}, {"lease", "10.0.0.9"}}},
      // An empty segment is a value like any other (the central server judges it).
      {GET, "dnsZones//", "GetDNSZone", {{"dnsZoneRef", "{#4-}"}}},
      {PUT,
       "groups/2/users/8",
       "AddUserToGroup",
       {{"groupRef", "{#16-#2}"}, {"userRef", "{#14-#8}"}}},
      {GET, "reportSources/daily", "GetReportSource", {{"name", "daily"}}},
      {GET, "zelmora", "qf_GetSystemInfo", {}},
      {POST, "zelmora/systemSettings", "SetSystemSettings", {}},
      {GET, "command/GetDNSZones", "GetDNSZones", {}},
      {POST, "COMMAND/AddDNSZone", "AddDNSZone", {}},
  };
  for (const Case& c : cases) {
    Resolution got;
    const bool ok = restCommands::resolve(c.method, c.path, got);
    if (*c.command == '\0') {
      EXPECT_FALSE(ok) << c.path;
      continue;
    }
    ASSERT_TRUE(ok) << c.path;
    EXPECT_EQ(got.command, c.command) << c.path;
    EXPECT_EQ(got.arguments, c.arguments) << c.path;
  }
}

TEST(restCommandsTest, RefusesWhatNoRouteMeans) {
  std::string longPath;
  for (int i = 0; i < 1000; ++i)
    longPath += "dnsZones/";
  const std::pair<int, std::string> cases[] = {
      {GET, "dhcpAddressPools"}, // declared without commands
      {GET, "dnsRecords"},       // POST only
      {PUT, "dnsZones"},
      {GET, "ipamRecords"}, // no collection route
      {restCommands::method_post, "dnsZones/12"},
      {DEL, "command/GetDNSZones"},
      {GET, "command/a/b"},
      {GET, "command/"},
      {GET, "command//"},
      {4 /* HEAD */, "dnsZones"},
      {2 /* OPTIONS */, "dnsZones"},
      {GET, ""},
      {GET, "/"},
      {GET, "/dnsZones"},
      {GET, "nothing"},
      {GET, "dnsZones/12/nothing"},
      {GET, "dnsZones/{}/propertyDefinitions/x/y"},
      // A property-definition command below a first segment that names no collection cannot
      // be reached through the table; the literal "{}" is an ordinary value.
      {GET, "{}/propertyDefinitions"},
      {GET, longPath},
      {GET, std::string(100000, '/')},
  };
  for (const auto& [method, path] : cases) {
    Resolution got;
    got.command = "untouched";
    EXPECT_FALSE(restCommands::resolve(method, path, got)) << path.substr(0, 60);
    EXPECT_EQ(got.command, "untouched");
    EXPECT_TRUE(got.arguments.empty());
  }
}

// The arguments a declaration's method should produce for a concrete path whose placeholders
// hold the values in inValues, worked out from the template without the tree.
Args expectedArguments(const std::vector<std::string>& inSegments,
                       const std::vector<size_t>& inPositions,
                       const std::vector<std::string>& inNames, const std::string& inCommand) {
  Args args;
  for (size_t i = 0; i < inPositions.size(); ++i) {
    const std::string& name = inNames.at(i);
    const size_t p = inPositions[i];
    const std::string& value = inSegments[p];
    if (name.empty())
      continue;
    if (name[0] == '~') {
      args[name.substr(1)] = value;
      continue;
    }
    int type = 0;
    if (p > 0) {
      if (auto t = qfObjReference::findTypeOfCollection(inSegments[p - 1]))
        type = *t;
      else if (p > 1)
        type = qfObjReference::findTypeOfCollection(inSegments[0]).value_or(0);
    }
    args[name] = qfObjReference::pathValueReference(type, value);
  }
  if (inCommand.find("PropertyDefinition") != std::string::npos)
    args["objType"] = qfObjReference::typeNameOfCollection(inSegments[0]);
  if (inCommand == "AddDNSRecord") {
    args["dnsRecord:enabled"] = "1";
    args["dnsRecord:ttl"] = "";
  }
  return args;
}

TEST(restCommandsTest, EveryDeclarationResolvesToItsCommand) {
  std::set<std::string> templates;
  for (const restCommands::Declaration& d : restCommands::kDeclarations) {
    EXPECT_TRUE(templates.insert(d.url).second) << "declared twice: " << d.url;
    // A concrete path: every placeholder gets a distinct id.
    std::vector<std::string> segments;
    std::vector<size_t> positions;
    std::vector<std::string> templateNames;
    std::string path;
    std::string_view url = d.url;
    for (size_t start = 0;;) {
      size_t end = url.find('/', start);
      std::string segment(url.substr(start, end - start));
      if (segment.front() == '{') {
        templateNames.push_back(segment.substr(1, segment.size() - 2));
        positions.push_back(segments.size());
        segment = std::to_string(100 + segments.size());
      }
      path += (path.empty() ? "" : "/") + segment;
      segments.push_back(segment);
      if (end == std::string_view::npos)
        break;
      start = end + 1;
    }
    const std::pair<int, const char*> methods[] = {
        {GET, d.get}, {PUT, d.put}, {POST, d.post}, {DEL, d.del}};
    for (const auto& [method, text] : methods) {
      Resolution got;
      const bool ok = restCommands::resolve(method, path, got);
      if (!text) {
        // Another declaration may give the same node this method only when it has the same
        // template, which the set above refuses.
        EXPECT_FALSE(ok) << method << " " << path;
        continue;
      }
      ASSERT_TRUE(ok) << method << " " << path;
      std::string_view command = text;
      std::vector<std::string> names = templateNames;
      if (size_t open = command.find('('); open != std::string_view::npos) {
        ASSERT_EQ(command.back(), ')') << text;
        names.clear();
        std::string_view list = command.substr(open + 1, command.size() - open - 2);
        for (size_t start = 0;;) {
          size_t end = list.find(',', start);
          names.emplace_back(list.substr(start, end - start));
          if (end == std::string_view::npos)
            break;
          start = end + 1;
        }
        ASSERT_EQ(names.size(), templateNames.size()) << text;
        command = command.substr(0, open);
      }
      EXPECT_EQ(got.command, command) << path;
      EXPECT_EQ(got.arguments, expectedArguments(segments, positions, names, std::string(command)))
          << method << " " << path;
    }
  }
}

TEST(restCommandsTest, DeclarationsKeepTheirOrder) {
  const auto& d = restCommands::kDeclarations;
  EXPECT_STREQ(d.front().url, "addressSpaces");
  EXPECT_STREQ(d[6].url, "adForests");
  EXPECT_STREQ(d.back().url, "users/{userRef}/groups");
  // The collection rows of the pools, exclusions, groups and reservations exist without a
  // command; ipamRecords starts at its item.
  size_t empty = 0;
  for (const auto& x : d) {
    if (!x.get && !x.put && !x.post && !x.del) {
      ++empty;
      EXPECT_EQ(std::string_view(x.url).find('/'), std::string_view::npos) << x.url;
    }
    EXPECT_STRNE(x.url, "ipamRecords");
  }
  EXPECT_EQ(empty, 4u);
}

TEST(restCommandsTest, TreeForTheApiDescription) {
  const restCommands::Node& root = restCommands::root();
  // Top-level collections in case-insensitive key order, with paths below the root.
  std::vector<std::string> keys;
  for (const auto& [key, child] : root.children()) {
    keys.push_back(key);
    EXPECT_EQ(child->path(), "/" + key);
    EXPECT_FALSE(child->isPlaceholder());
  }
  const std::vector<std::string> want = {"addressSpaces",
                                         "adForests",
                                         "adSiteLinks",
                                         "adSites",
                                         "appliances",
                                         "changeRequests",
                                         "cloudNetworks",
                                         "cloudServiceAccounts",
                                         "devices",
                                         "dhcpAddressPools",
                                         "dhcpExclusions",
                                         "dhcpGroups",
                                         "dhcpReservations",
                                         "dhcpScopes",
                                         "dhcpServers",
                                         "dnsRecords",
                                         "dnsServers",
                                         "dnsViews",
                                         "dnsZones",
                                         "folders",
                                         "groups",
                                         "interfaces",
                                         "ipamRecords",
                                         "ranges",
                                         "reportDefinitions",
                                         "reports",
                                         "reportSources",
                                         "roles",
                                         "users",
                                         "zelmora"};
  EXPECT_EQ(keys, want);

  // Every placeholder form of one parent shares the key "{}"; the node records the last
  // declaration that ended there.
  const restCommands::Node* zones = root.child("DNSZONES");
  ASSERT_NE(zones, nullptr);
  const restCommands::Node* item = zones->child("{}");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isPlaceholder());
  EXPECT_EQ(item->path(), "/dnsZones/{}");
  EXPECT_STREQ(item->declaration()->url, "dnsZones/{dnsZoneRef}");
  ASSERT_NE(item->command(PUT), nullptr);
  EXPECT_EQ(item->command(PUT)->name, "SetProperties");
  EXPECT_EQ(item->command(PUT)->arguments, std::vector<std::string>{"ref"});
  EXPECT_EQ(item->command(GET)->arguments, std::vector<std::string>{"dnsZoneRef"});
  const restCommands::Node* property = item->child("propertyDefinitions")->child("{}");
  EXPECT_EQ(property->command(GET)->arguments, (std::vector<std::string>{"", "~property"}));
  EXPECT_EQ(zones->declaration(), &restCommands::kDeclarations[155]);
  EXPECT_STREQ(zones->declaration()->url, "dnsZones");
}

TEST(restCommandsTest, NetworkFormUnderAnotherCollectionIsReported) {
  // The address and prefix are still taken as one value; the mismatch is only diagnosed.
  qfInfoLog::get().setLevel(7);
  Resolution got;
  ASSERT_TRUE(restCommands::resolve(GET, "dnsZones/10.0.0.0/24", got));
  EXPECT_EQ(got.arguments.at("dnsZoneRef"), "{#4-10.0.0.0/24}");
  // Reverse names only in the IPv6 form; an in-addr.arpa name is an ordinary segment.
  EXPECT_FALSE(restCommands::resolve(GET, "ranges/0.0.10.in-addr.arpa./24", got));
}

TEST(restCommandsTest, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      Resolution got;
      if (restCommands::resolve(GET, "dnsZones/1", got) && got.command == "GetDNSZone")
        ++found;
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(found.load(), 8);
}

} // namespace
