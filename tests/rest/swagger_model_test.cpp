// The swagger document generated from the route table and the model of the simulated central
// server (the same model qfcentral hands to the gateway).
#include <gtest/gtest.h>

#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcWSDLGenerator.h"
#include "qfws/styles/xmlSwagger.h"

namespace {

// Each test gets its own model and its own swagger tree, rebuilt in SetUp.
class SwaggerTest : public testing::Test {
protected:
  // The model goes through a write and a read, so itsModel is filled by readFrom from serialized
  // bytes rather than built in memory.
  void SetUp() override {
    qfDynamicNetWriter theWriter;
    qfcWSDLGenerator::writeModel(theWriter);
    qfNetReader theReader(theWriter.data(), theWriter.count());
    itsModel.readFrom(theReader);
    itsRoot = itsDocument.append_child("swagger");
    // The URL stands for the address the document was requested from; host and basePath come from
    // it, here "h:8111" and "/api/v2".
    xmlSwagger::build(itsModel, "http://h:8111/api/swagger.json", itsRoot);
  }

  // The member reached through the names given (exact element names, which may hold "/").
  static pugi::xml_node at(pugi::xml_node inNode, std::initializer_list<const char*> inNames) {
    // A missing name yields an empty node, and every child of an empty node is empty too, so a
    // broken path simply ends as a false node that the tests can assert on.
    for (const char* theName : inNames)
      inNode = inNode.child(theName);
    return inNode;
  }
  static std::string text(pugi::xml_node inNode) { return inNode.text().get(); }
  // The items of an array whose member inName has the text inValue.
  static pugi::xml_node itemWith(pugi::xml_node inArray, const char* inName, const char* inValue) {
    // Only the first match counts; with no match the empty node returned tests as false.
    for (pugi::xml_node theItem : inArray.children("item"))
      if (text(theItem.child(inName)) == inValue)
        return theItem;
    return {};
  }

  qfWSDL itsModel;
  pugi::xml_document itsDocument;
  pugi::xml_node itsRoot;
};

TEST_F(SwaggerTest, HostAndBasePathFromTheOriginalUrl) {
  EXPECT_EQ(text(itsRoot.child("host")), "h:8111");
  EXPECT_EQ(text(itsRoot.child("basePath")), "/api/v2");
  // The host keeps a port and IPv6 brackets; the base path puts "v2" in place of the last segment,
  // so "/api/swagger.json" gives "/api/v2", "/api/v2/swagger.json" also gives "/api/v2" without
  // doubling, and an upper-case name with a query still gives "/zelmora/api/v2".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h:8111/api/swagger.json", "h:8111", "/api/v2"},
      {"http://h/api/v2/swagger.json", "h", "/api/v2"},
      {"https://gw.example.com/zelmora/api/SWAGGER.JSON?x=1", "gw.example.com", "/zelmora/api/v2"},
      {"http://[::1]:80/api/swagger.json", "[::1]:80", "/api/v2"},
  };
  for (const auto& [theUrl, theHost, theBase] : cases) {
    EXPECT_EQ(xmlSwagger::hostOf(theUrl), theHost) << theUrl;
    EXPECT_EQ(xmlSwagger::basePathOf(theUrl), theBase) << theUrl;
  }
}

TEST_F(SwaggerTest, ItemOperationsWithTheirParametersAndBody) {
  // The whole path, braces and slashes included, is a single element name.
  pugi::xml_node thePath = at(itsRoot, {"paths", "/dnsZones/{dnsZoneRef}"});
  ASSERT_TRUE(thePath);
  std::vector<std::string> theMethods;
  for (pugi::xml_node theMethod : thePath.children())
    theMethods.push_back(theMethod.name());
  // The order is document order: get, then put, then delete.
  EXPECT_EQ(theMethods, (std::vector<std::string>{"get", "put", "delete"}));
  for (pugi::xml_node theMethod : thePath.children())
    EXPECT_EQ(text(at(theMethod, {"tags", "item"})), "dnsZones");

  pugi::xml_node thePut = thePath.child("put");
  pugi::xml_node theRef = itemWith(thePut.child("parameters"), "name", "dnsZoneRef");
  ASSERT_TRUE(theRef);
  EXPECT_EQ(text(theRef.child("in")), "path");
  EXPECT_EQ(text(theRef.child("required")), "true");
  pugi::xml_node theBody = itemWith(thePut.child("parameters"), "in", "body");
  ASSERT_TRUE(theBody);
  // The put body refers to a shared definition rather than an inline schema.
  EXPECT_EQ(text(at(theBody, {"schema", "$ref"})), "#/definitions/SetProperties");
  pugi::xml_node theDefinition = at(itsRoot, {"definitions", "SetProperties"});
  ASSERT_TRUE(theDefinition);
  // The session is not part of the body.
  EXPECT_FALSE(at(theDefinition, {"properties", "session"}));
  EXPECT_TRUE(at(theDefinition, {"properties", "properties"}));
  // The path names the object: the body neither offers nor requires a reference.
  EXPECT_FALSE(at(theDefinition, {"properties", "ref"}));
  for (pugi::xml_node theRequired : theDefinition.child("required").children())
    EXPECT_NE(text(theRequired), "ref");
  // Delete answers 204 without a schema; get answers 200 with one, and any other status refers to
  // Error.
  EXPECT_TRUE(at(thePath, {"delete", "responses", "204"}));
  EXPECT_TRUE(at(thePath, {"get", "responses", "200", "schema"}));
  EXPECT_EQ(text(at(thePath, {"get", "responses", "default", "schema", "$ref"})),
            "#/definitions/Error");
}

TEST_F(SwaggerTest, PropertyDefinitionsTakeAnOptionalReference) {
  pugi::xml_node theGet = at(itsRoot, {"paths", "/dnsZones/{ref}/propertyDefinitions", "get"});
  ASSERT_TRUE(theGet);
  pugi::xml_node theRef = itemWith(theGet.child("parameters"), "name", "ref");
  ASSERT_TRUE(theRef);
  EXPECT_EQ(text(theRef.child("description")), "An optional reference to an object.");
  EXPECT_EQ(text(theRef.child("in")), "path");
  // The object type is fixed by the path, so it is no parameter here.
  EXPECT_FALSE(itemWith(theGet.child("parameters"), "name", "objType"));
  EXPECT_TRUE(at(itsRoot, {"paths", "/dnsZones/{ref}/propertyDefinitions/{property}", "delete"}));
}

TEST_F(SwaggerTest, ResponsesSharedParametersAndDefinitions) {
  pugi::xml_node thePost = at(itsRoot, {"paths", "/dnsZones", "post"});
  ASSERT_TRUE(thePost);
  EXPECT_EQ(text(at(thePost, {"responses", "201", "description"})),
            "Successful operation. Object created.");
  // Creating answers 201 only.
  EXPECT_FALSE(at(thePost, {"responses", "200"}));

  pugi::xml_node theList = at(itsRoot, {"paths", "/dnsZones", "get", "parameters"});
  // List operations refer to shared parameters instead of repeating them inline.
  EXPECT_TRUE(itemWith(theList, "$ref", "#/parameters/limitParam"));
  EXPECT_TRUE(itemWith(theList, "$ref", "#/parameters/filterParam"));
  pugi::xml_node theLimit = at(itsRoot, {"parameters", "limitParam"});
  EXPECT_EQ(text(theLimit.child("name")), "limit");
  EXPECT_EQ(text(theLimit.child("in")), "query");
  EXPECT_EQ(text(theLimit.child("type")), "integer");
  EXPECT_EQ(text(theLimit.child("minimum")), "0");
  // limit is optional: no required member is written at all.
  EXPECT_FALSE(theLimit.child("required"));

  EXPECT_EQ(text(at(itsRoot, {"definitions", "DNSZone", "properties", "customProperties", "$ref"})),
            "#/definitions/CustomPropertyMap");
  EXPECT_EQ(text(at(itsRoot, {"definitions", "CustomPropertyMap", "type"})), "object");
  // Every reference names a definition that was written.
  std::vector<std::string> theDangling;
  qfXMLUtil::walkTree(
      itsRoot,
      [&](pugi::xml_node inNode) {
        const std::string_view theRef = inNode.name();
        const std::string theValue = text(inNode);
        // rfind with position 0 tests the prefix; substr(14) drops the 14 characters of
        // "#/definitions/" and leaves the definition name.
        if (theRef == "$ref" && theValue.rfind("#/definitions/", 0) == 0 &&
            !at(itsRoot, {"definitions"}).child(theValue.substr(14).c_str()))
          theDangling.push_back(theValue);
        return true;
      },
      [](pugi::xml_node) {});
  // gtest streams the message only on failure, so front() is reached only when the list is not
  // empty.
  EXPECT_TRUE(theDangling.empty()) << theDangling.front();
}

TEST_F(SwaggerTest, TagsOfTheCollections) {
  // An empty expected text also matches a tag with no description, since text() of a missing node
  // is "".
  const std::pair<const char*, const char*> cases[] = {
      {"dnsZones", "DNS Zones"},
      {"ranges", "IP Address Ranges"},
      {"ipamRecords", "IPAM Records"},
      {"users", "User Administration"},
      {"adSiteLinks", "AD Site Links"},
      {"zelmora", ""},
      {"reportSources", ""},
      {"cloudServiceAccounts", "Cloud Integration"},
  };
  pugi::xml_node theTags = itsRoot.child("tags");
  for (const auto& [theName, theText] : cases) {
    pugi::xml_node theTag = itemWith(theTags, "name", theName);
    ASSERT_TRUE(theTag) << theName;
    EXPECT_EQ(text(theTag.child("description")), theText);
  }
  // The first and last names pin the order in which the tags are written.
  EXPECT_EQ(text(theTags.first_child().child("name")), "addressSpaces");
  EXPECT_EQ(text(theTags.last_child().child("name")), "zelmora");
}

TEST_F(SwaggerTest, WrittenAsJson) {
  std::string theJson;
  qfJSON::toJSON(itsRoot, theJson, 0);
  // rfind at position 0 checks the start: an object indented by two spaces whose first member is
  // "swagger": "2.0", followed by info.
  EXPECT_EQ(theJson.rfind("{\n  \"swagger\": \"2.0\",\n  \"info\": {", 0), 0u);
  // Empty arrays and objects must come out as [] and {} in the same layout.
  EXPECT_NE(theJson.find("\"security\": [\n    {\n      \"basicAuth\": []\n    }\n  ]"),
            std::string::npos);
  EXPECT_NE(theJson.find("\"additionalProperties\": {}"), std::string::npos);
}

} // namespace
