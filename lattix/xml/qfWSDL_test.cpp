/*
 * Tests qfWSDL against a fixed schema and command records packed the way readFrom expects.
 * AssertionCapture collects the reported invariant conditions, so each test checks exactly which
 * ones fired. The fixture reads the standard payload in SetUp, so each fixture test starts from a
 * model whose schema is kSchema and whose commands are GetDNSZones and Ping. typeOf and child wrap
 * elementType to check kinds, child names and nested declarations. The empty-model tests build
 * qfWSDL directly to cover the skeleton, the simple-type table and addSimpleType.
 */
#include "lattix/xml/qfWSDL.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"
#include "tests/support/qfTestLog.h"

namespace {

// Collects the assertion reports logged while it lives.
class AssertionCapture : public qftest::LogCapture {
public:
  AssertionCapture() : qftest::LogCapture(6) {}

  // The condition each report quotes, in order.
  std::vector<std::string> conditions() {
    // Only reports containing this marker count; each is expected to quote its condition right
    // after it.
    const std::string kMarker = "Offending command: \"";
    std::vector<std::string> theConditions;
    for (const std::string& theText : texts()) {
      const size_t thePos = theText.find(kMarker);
      if (thePos != std::string::npos)
        theConditions.push_back(
            theText.substr(thePos + kMarker.size(), theText.size() - thePos - kMarker.size() - 2));
    }
    return theConditions;
  }
};

// Covers the cases the tests rely on: an input mixing table, declared, undeclared and
// choice-bearing types; a Response element; Ping without one; "unbounded" in two cases; a type
// named only through an upper-case NAME attribute; and a top-level "session" after a nested one.
constexpr const char kSchema[] = R"(<?xml version="1.0" encoding="utf-8"?>
<wsdl:definitions xmlns:s="http://www.w3.org/2001/XMLSchema" xmlns:tns="urn:test"
    xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/" targetNamespace="urn:test">
 <wsdl:types>
  <s:schema elementFormDefault="qualified" targetNamespace="urn:test">
   <s:element name="GetDNSZones">
    <s:complexType><s:sequence>
     <s:element name="session" type="s:string"/>
     <s:element name="count" type="s:INT"/>
     <s:element name="zoneRef" type="tns:ObjRef"/>
     <s:element name="missing" type="tns:Nowhere"/>
     <s:element name="filter" type="tns:Filter"/>
     <s:element name="when" type="s:dateTime"/>
    </s:sequence></s:complexType>
   </s:element>
   <s:element name="GetDNSZonesResponse">
    <s:complexType><s:sequence>
     <s:element name="zones" type="tns:ArrayOfZone"/>
    </s:sequence></s:complexType>
   </s:element>
   <s:element name="Ping"><s:complexType><s:sequence/></s:complexType></s:element>
   <s:complexType name="ArrayOfZone"><s:sequence>
    <s:element name="zone" type="tns:Zone" minOccurs="0" maxOccurs="unbounded"/>
   </s:sequence></s:complexType>
   <s:complexType name="Zone"><s:sequence>
    <s:element name="name" type="s:string"/>
    <s:element name="ttl" type="s:unsignedInt"/>
    <s:element name="Zone" type="s:string"/>
   </s:sequence></s:complexType>
   <s:complexType name="ArrayOfUpper"><s:sequence>
    <s:element name="item" type="s:string" maxOccurs="UNBOUNDED"/>
   </s:sequence></s:complexType>
   <s:complexType name="Pair"><s:sequence>
    <s:element name="first" type="s:string" maxOccurs="unbounded"/>
    <s:element name="second" type="s:string"/>
   </s:sequence></s:complexType>
   <s:complexType name="Single"><s:sequence>
    <s:element name="one" type="s:string"/>
   </s:sequence></s:complexType>
   <s:complexType name="Filter"><s:sequence>
    <s:element name="text" type="s:string"/>
    <s:choice>
     <s:element name="byName" type="s:string"/>
     <s:element name="byId" type="s:int"/>
    </s:choice>
   </s:sequence></s:complexType>
   <s:simpleType name="ObjRef"><s:restriction base="s:string"/></s:simpleType>
   <s:simpleType name="Mode"><s:restriction base="s:BOOLEAN"/></s:simpleType>
   <s:simpleType name="Bare"/>
   <s:simpleType name="" NAME="Upper"><s:restriction base="tns:HexStr"/></s:simpleType>
   <s:element name="session" type="s:int"/>
  </s:schema>
 </wsdl:types>
</wsdl:definitions>)";

// The payload of a WSDL-instance reply for kSchema and the given command records.
std::vector<uint8_t> payload(const std::vector<std::pair<std::string, std::string>>& inCommands,
                             uint32_t inTrailer = 7) {
  // parse_declaration keeps the XML declaration node, so the stream starts with it as the skeleton
  // does.
  pugi::xml_document theDocument;
  EXPECT_TRUE(theDocument.load_string(kSchema, pugi::parse_default | pugi::parse_declaration));
  qfDynamicNetWriter theWriter;
  {
    // Scoped so the XML writer finishes before the command records are appended.
    qfXMLNetWriter theXMLWriter(theWriter);
    qfXMLUtil::writeXMLChildren(theDocument, theXMLWriter);
  }
  theWriter.putUInt32(static_cast<uint32_t>(inCommands.size()));
  for (const auto& [theName, theSecond] : inCommands) {
    theWriter.putString(theName);
    theWriter.putString(theSecond);
  }
  // The non-zero default trailer shows that readFrom ignores its value.
  theWriter.putUInt32(inTrailer);
  return std::vector<uint8_t>(theWriter.data(), theWriter.data() + theWriter.count());
}

// The third record repeats GetDNSZones, so reading makes addCommand report the duplicate and keep
// "zones".
const std::vector<std::pair<std::string, std::string>> kCommands = {
    {"GetDNSZones", "zones"}, {"Ping", "no response element"}, {"GetDNSZones", "again"}};

// Serializes the whole document so that models can be compared as text.
std::string printed(const qfWSDL& inWSDL) {
  std::string theText;
  qfXMLUtil::printXML(inWSDL.document(), theText);
  return theText;
}

class qfWSDLTest : public testing::Test {
protected:
  // The capture lives only during the read, so itsReadAssertions holds just its reports;
  // isFullyConsumed shows the trailer was consumed too.
  void SetUp() override {
    const std::vector<uint8_t> theBytes = payload(kCommands);
    qfNetReader theReader(theBytes.data(), static_cast<uint32_t>(theBytes.size()));
    AssertionCapture theCapture;
    itsWSDL.readFrom(theReader);
    EXPECT_TRUE(theReader.isFullyConsumed());
    itsReadAssertions = theCapture.conditions();
  }

  // The type of a declaration and the names of its children.
  std::pair<qfWSDL::TypeCode, std::string> typeOf(pugi::xml_node inDecl) const {
    qfWSDL::ChildDeclarations theChildren;
    // A stale entry proves that elementType clears the map before filling it.
    theChildren.emplace("stale", pugi::xml_node()); // the map is cleared first
    const qfWSDL::TypeCode theType = itsWSDL.elementType(inDecl, theChildren);
    std::string theNames;
    for (const auto& [theName, theDecl] : theChildren) {
      EXPECT_TRUE(theDecl) << theName;
      // Names come in the map's sorted order, where upper-case letters sort before lower-case
      // ones, as in "Zone,name,ttl".
      theNames += (theNames.empty() ? "" : ",") + theName;
    }
    return {theType, theNames};
  }

  // elementType resolves type attributes first, so a child of "zones" is found through
  // "tns:ArrayOfZone".
  pugi::xml_node child(pugi::xml_node inDecl, const std::string& inName) const {
    qfWSDL::ChildDeclarations theChildren;
    itsWSDL.elementType(inDecl, theChildren);
    const auto theFound = theChildren.find(inName);
    return theFound != theChildren.end() ? theFound->second : pugi::xml_node();
  }

  qfWSDL itsWSDL;
  std::vector<std::string> itsReadAssertions;
};

// A default model prints as the skeleton, with four simple types differing only by name, and has
// lookups but no commands.
TEST(qfWSDLEmptyTest, SkeletonDocumentAndSimpleTypes) {
  const qfWSDL theWSDL;
  const std::string theType = "<s:simpleType name=\"$\"><s:restriction base=\"s:string\" />"
                              "</s:simpleType>";
  std::string theTypes;
  // Builds the expected schema text by substituting each name into the template, in the
  // constructor's order.
  for (const char* theName : {"HexStr", "IPOrHostname", "IPAddress", "DateTime"}) {
    std::string theOne = theType;
    theOne.replace(theOne.find('$'), 1, theName);
    theTypes += theOne;
  }
  EXPECT_EQ(printed(theWSDL),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><wsdl:definitions "
            "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
            "xmlns:s=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:soap12=\"http://schemas.xmlsoap.org/wsdl/soap12/\" "
            "xmlns:http=\"http://schemas.xmlsoap.org/wsdl/http/\" "
            "xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:tns=\"urn:quillfen:central\" "
            "targetNamespace=\"urn:quillfen:central\"><wsdl:types><s:schema "
            "elementFormDefault=\"qualified\" targetNamespace=\"urn:quillfen:central\">" +
                theTypes + "</s:schema></wsdl:types></wsdl:definitions>");

  // The descriptions are reachable through every lookup form: prefix added, prefix given, or an
  // exact key.
  EXPECT_EQ(theWSDL.description(theWSDL.lookUpType("HexStr", true)), "Hexadecimal encoded string.");
  EXPECT_EQ(theWSDL.description(theWSDL.lookUpType("IPOrHostname", true)),
            "IPv4/IPv6 address or legal host name.");
  EXPECT_EQ(theWSDL.description(theWSDL.lookUpType("tns:IPAddress", false)), "IPv4/IPv6 address.");
  EXPECT_TRUE(theWSDL.description(theWSDL.lookUpExact("tns:DateTime"))
                  .starts_with("Legal time format is ( HH : MM[:SS[:TTT]][AM | PM] )."));
  // A node without a stored description gives an empty view.
  EXPECT_EQ(theWSDL.description(theWSDL.schema()), "");
  // Only the four skeleton types are registered.
  EXPECT_EQ(theWSDL.typeLookup().size(), 4u);
  EXPECT_TRUE(theWSDL.commands().empty());
  std::string theName;
  EXPECT_FALSE(theWSDL.canonicalName("GetDNSZones", theName));
  EXPECT_FALSE(theWSDL.inputDeclaration("GetDNSZones"));
}

TEST(qfWSDLEmptyTest, SimpleTypeNamesAndCodes) {
  const std::pair<uint32_t, std::string_view> kNames[] = {
      {qfWSDL::type_boolean, "s:boolean"},       {qfWSDL::type_int, "s:int"},
      {qfWSDL::type_string, "s:string"},         {qfWSDL::type_uint, "s:unsignedInt"},
      {qfWSDL::type_dateTime, "tns:DateTime"},   {qfWSDL::type_hexString, "tns:HexStr"},
      {qfWSDL::type_ipAddress, "tns:IPAddress"}, {qfWSDL::type_ipOrHostname, "tns:IPOrHostname"},
  };
  for (const auto& [theCode, theName] : kNames) {
    EXPECT_EQ(qfWSDL::typeName(theCode), theName);
    EXPECT_EQ(qfWSDL::simpleTypeCode(theName), theCode);
  }
  // The match ignores case; an unlisted built-in type maps to unknown without a report.
  EXPECT_EQ(qfWSDL::simpleTypeCode("S:UNSIGNEDINT"), qfWSDL::type_uint);
  EXPECT_EQ(qfWSDL::simpleTypeCode("s:long"), qfWSDL::type_unknown);

  AssertionCapture theCapture;
  // None of these codes is in the table: 3 combines two flags, and 512 and 1024 are composite
  // kinds, so each reports "false" once.
  for (const uint32_t theCode : {0u, 3u, 256u, 512u, 1024u})
    EXPECT_EQ(qfWSDL::typeName(theCode), "") << theCode;
  EXPECT_EQ(theCapture.conditions(), std::vector<std::string>(5, "false"));
}

TEST(qfWSDLEmptyTest, AddSimpleType) {
  qfWSDL theWSDL;
  AssertionCapture theCapture;
  // Registered under "tns:Port" with base "s:unsignedInt", and no assertion fires.
  pugi::xml_node theType = theWSDL.addSimpleType("Port", qfWSDL::type_uint, "A port.");
  EXPECT_EQ(theWSDL.lookUpType("Port", true), theType);
  EXPECT_EQ(theWSDL.description(theType), "A port.");
  std::string theText;
  qfXMLUtil::printXML(theType, theText);
  EXPECT_EQ(theText, "<s:simpleType name=\"Port\"><s:restriction base=\"s:unsignedInt\" />"
                     "</s:simpleType>");
  EXPECT_TRUE(theCapture.conditions().empty());

  // A second declaration of a known name is reported and does not replace the first.
  pugi::xml_node theSecond = theWSDL.addSimpleType("Port", qfWSDL::type_int, "Again.");
  // The lookup still yields the first declaration, because the registration uses emplace.
  EXPECT_EQ(theWSDL.lookUpType("Port", true), theType);
  ASSERT_EQ(theCapture.conditions().size(), 1u);
  EXPECT_EQ(theCapture.conditions()[0],
            "inParentElem || inName.empty() || (itsWSDLTypeLookup.find(\"tns:\" + inName) == "
            "itsWSDLTypeLookup.end())");
  // The second declaration is appended anyway, as a distinct node.
  EXPECT_NE(theSecond, theType);

  // Below a given parent, unnamed: appended, not registered.
  pugi::xml_node theParent = theWSDL.schema().append_child("s:element");
  // Counted before the call to show that an unnamed type adds no entry.
  const size_t theCount = theWSDL.typeLookup().size();
  pugi::xml_node theInner = theWSDL.addSimpleType("", qfWSDL::type_hexString, "", theParent);
  EXPECT_EQ(theInner.parent(), theParent);
  EXPECT_FALSE(theInner.attribute("name"));
  EXPECT_EQ(theWSDL.typeLookup().size(), theCount);
  qfWSDL::ChildDeclarations theChildren;
  // With no type attribute, elementType reads the restriction base "tns:HexStr", which the table
  // maps to type_hexString.
  EXPECT_EQ(theWSDL.elementType(theInner, theChildren), qfWSDL::type_hexString);
}

TEST_F(qfWSDLTest, CommandsAndCanonicalNames) {
  EXPECT_TRUE(itsWSDL.definitions());
  EXPECT_TRUE(itsWSDL.schema());
  // Reading replaced the skeleton, descriptions included.
  EXPECT_FALSE(itsWSDL.lookUpType("HexStr", true));

  // Three records give two commands, because the repeated GetDNSZones was not added again.
  ASSERT_EQ(itsWSDL.commands().size(), 2u);
  const qfWSDL::Command& theCommand = itsWSDL.commands().at("GetDNSZones");
  EXPECT_EQ(theCommand.itsSecondText, "zones"); // the duplicate record did not replace it
  // The handles are those registered for "tns:GetDNSZones" and "tns:GetDNSZonesResponse".
  EXPECT_EQ(theCommand.itsInput, itsWSDL.lookUpType("GetDNSZones", true));
  EXPECT_EQ(theCommand.itsOutput, itsWSDL.lookUpType("GetDNSZonesResponse", true));
  EXPECT_EQ(itsWSDL.inputDeclaration("GetDNSZones"), theCommand.itsInput);
  EXPECT_EQ(itsWSDL.outputDeclaration("GetDNSZones"), theCommand.itsOutput);

  std::string theName;
  // The name matches in any case and returns the spelling stored first.
  EXPECT_TRUE(itsWSDL.canonicalName("getdnszones", theName));
  EXPECT_EQ(theName, "GetDNSZones");
  EXPECT_TRUE(itsWSDL.canonicalName("PING", theName));
  EXPECT_EQ(theName, "Ping");
  EXPECT_FALSE(itsWSDL.canonicalName("GetDNSZone", theName));
  EXPECT_FALSE(itsWSDL.inputDeclaration("getdnszones")); // exact lookup
  EXPECT_FALSE(itsWSDL.outputDeclaration("Unknown"));

  // A command without a "Response" element is listed; its output is none.
  EXPECT_TRUE(itsWSDL.inputDeclaration("Ping"));
  EXPECT_FALSE(itsWSDL.outputDeclaration("Ping"));
  // Ping lacks a Response and gives the first report; the repeated GetDNSZones fails both the
  // commands check and the names check.
  EXPECT_EQ(itsReadAssertions,
            (std::vector<std::string>{
                "(theInput != itsWSDLTypeLookup.end()) && (theOutput != itsWSDLTypeLookup.end())",
                "itsWSDLCommands.find(inName) == itsWSDLCommands.end()",
                "itsWSDLCommandNames.find(inName) == itsWSDLCommandNames.end()"}));
}

TEST_F(qfWSDLTest, NamesDifferingOnlyInCaseAreOneCommandName) {
  qfWSDL theWSDL;
  // Trailer 0, as writeTo writes it.
  const std::vector<uint8_t> theBytes = payload({{"GetDNSZones", "a"}, {"getDNSzones", "b"}}, 0);
  qfNetReader theReader(theBytes.data(), static_cast<uint32_t>(theBytes.size()));
  theWSDL.readFrom(theReader);
  // Exact-spelled keys keep both records, while the case-insensitive name set holds one.
  EXPECT_EQ(theWSDL.commands().size(), 2u); // exact names are different entries
  EXPECT_EQ(theWSDL.commandNames().size(), 1u);
  std::string theName;
  EXPECT_TRUE(theWSDL.canonicalName("GETDNSZONES", theName));
  EXPECT_EQ(theName, "GetDNSZones");
  // No "tns:getDNSzones" declaration exists, so the second command's input is null.
  EXPECT_FALSE(theWSDL.inputDeclaration("getDNSzones"));
}

TEST_F(qfWSDLTest, TypeLookupTakesTheFirstInDocumentOrder) {
  // The nested "session" element comes before the top-level one.
  pugi::xml_node theSession = itsWSDL.lookUpType("session", true);
  // Its parent is the input's sequence and its type "s:string", not the top-level element's
  // "s:int".
  EXPECT_EQ(theSession.parent().name(), std::string("s:sequence"));
  EXPECT_STREQ(theSession.attribute("type").value(), "s:string");
  // The top-level complex type "Zone" comes before its own nested element "Zone".
  EXPECT_STREQ(itsWSDL.lookUpType("Zone", true).name(), "s:complexType");
  // The first attribute named "name" in any case with a non-empty value.
  EXPECT_STREQ(itsWSDL.lookUpExact("tns:Upper").name(), "s:simpleType");
  // Keys are exact.
  EXPECT_FALSE(itsWSDL.lookUpExact("tns:ZONE"));
  EXPECT_FALSE(itsWSDL.lookUpExact("Zone"));

  AssertionCapture theCapture;
  // Without the prefix, "Zone" is looked up as written and misses after the prefix check reports.
  EXPECT_FALSE(itsWSDL.lookUpType("Zone", false)); // no prefix: looked up unchanged
  EXPECT_EQ(theCapture.conditions(),
            std::vector<std::string>{"inAddPrefix || qfStringUtils::startsWith(inName, \"tns:\")"});
}

TEST_F(qfWSDLTest, ElementTypes) {
  const pugi::xml_node theInput = itsWSDL.inputDeclaration("GetDNSZones");
  // The "zones" child of the Response is reached through its type "tns:ArrayOfZone".
  const pugi::xml_node theZones = child(itsWSDL.outputDeclaration("GetDNSZones"), "zones");
  struct Case {
    const char* what;
    pugi::xml_node decl;
    qfWSDL::TypeCode type;
    std::string children;
    std::vector<std::string> assertions;
  };
  // elementType reports this whenever its result is type_unknown.
  const std::vector<std::string> kUnknown = {"theElemType != qfWSDL::type_unknown"};
  // "missing" names an unregistered "tns:Nowhere", so the failed lookup reports "false" and then
  // unknown. "s:dateTime" is not a table name and lacks "tns:", so the prefix check, the lookup
  // and the result each report. An appended bare "s:element" has no complexType, so "inDecl" and
  // the complex-type check report and an empty structure results.
  const Case kCases[] = {
      {"command input",
       theInput,
       qfWSDL::type_structure,
       "count,filter,missing,session,when,zoneRef",
       {}},
      {"s:string", child(theInput, "session"), qfWSDL::type_string, "", {}},
      {"s:INT", child(theInput, "count"), qfWSDL::type_int, "", {}},
      {"tns:ObjRef (simple type)", child(theInput, "zoneRef"), qfWSDL::type_string, "", {}},
      {"undeclared tns type",
       child(theInput, "missing"),
       qfWSDL::type_unknown,
       "",
       {"false", kUnknown[0]}},
      {"s:dateTime",
       child(theInput, "when"),
       qfWSDL::type_unknown,
       "",
       {"inAddPrefix || qfStringUtils::startsWith(inName, \"tns:\")", "false", kUnknown[0]}},
      {"sequence with a choice",
       child(theInput, "filter"),
       qfWSDL::type_structure,
       "byId,byName,text",
       {}},
      {"array", theZones, qfWSDL::type_array, "zone", {}},
      {"array item", child(theZones, "zone"), qfWSDL::type_structure, "Zone,name,ttl", {}},
      {"s:unsignedInt", child(child(theZones, "zone"), "ttl"), qfWSDL::type_uint, "", {}},
      {"maxOccurs UNBOUNDED",
       itsWSDL.lookUpType("ArrayOfUpper", true),
       qfWSDL::type_array,
       "item",
       {}},
      {"two children",
       itsWSDL.lookUpType("Pair", true),
       qfWSDL::type_structure,
       "first,second",
       {}},
      {"one child without maxOccurs",
       itsWSDL.lookUpType("Single", true),
       qfWSDL::type_structure,
       "one",
       {}},
      {"empty sequence", itsWSDL.inputDeclaration("Ping"), qfWSDL::type_structure, "", {}},
      {"a sequence itself",
       itsWSDL.lookUpType("Pair", true).child("s:sequence"),
       qfWSDL::type_structure,
       "first,second",
       {}},
      {"simple type base s:BOOLEAN",
       itsWSDL.lookUpType("Mode", true),
       qfWSDL::type_boolean,
       "",
       {}},
      {"simple type base tns:HexStr",
       itsWSDL.lookUpType("Upper", true),
       qfWSDL::type_hexString,
       "",
       {}},
      {"simple type without restriction", itsWSDL.lookUpType("Bare", true), qfWSDL::type_unknown,
       "", kUnknown},
      {"element without complex type",
       itsWSDL.schema().append_child("s:element"),
       qfWSDL::type_structure,
       "",
       {"inDecl", "qfStringUtils::equalString(inDecl->Value(), \"s:complexType\")"}},
      {"none", pugi::xml_node(), qfWSDL::type_unknown, "", kUnknown},
  };
  for (const Case& theCase : kCases) {
    // A fresh capture per case means each case sees only its own reports.
    AssertionCapture theCapture;
    const auto [theType, theChildren] = typeOf(theCase.decl);
    EXPECT_EQ(theType, theCase.type) << theCase.what;
    EXPECT_EQ(theChildren, theCase.children) << theCase.what;
    EXPECT_EQ(theCapture.conditions(), theCase.assertions) << theCase.what;
  }
}

TEST_F(qfWSDLTest, FailedReadsKeepThePreviousModel) {
  const std::vector<uint8_t> theBytes = payload(kCommands);
  const std::string theBefore = printed(itsWSDL);
  // Every length short of the full payload cuts it somewhere, down to inside the trailer; each cut
  // must throw before the swap.
  for (size_t theLength = 0; theLength < theBytes.size(); ++theLength) {
    qfNetReader theReader(theBytes.data(), static_cast<uint32_t>(theLength));
    EXPECT_THROW(itsWSDL.readFrom(theReader), std::out_of_range) << theLength;
    // The two existing commands survive every failed read.
    ASSERT_EQ(itsWSDL.commands().size(), 2u) << theLength;
  }
  // The document text is unchanged and its handles still resolve.
  EXPECT_EQ(printed(itsWSDL), theBefore);
  EXPECT_TRUE(itsWSDL.inputDeclaration("GetDNSZones"));

  // A fresh model that fails to read stays the empty model.
  qfWSDL theEmpty;
  const std::string theSkeleton = printed(theEmpty);
  // One byte short fails only on the trailer, after all records went into the temporary instance.
  qfNetReader theReader(theBytes.data(), static_cast<uint32_t>(theBytes.size() - 1));
  EXPECT_THROW(theEmpty.readFrom(theReader), std::out_of_range);
  EXPECT_EQ(printed(theEmpty), theSkeleton);
  // The skeleton's descriptions survive as well.
  EXPECT_EQ(theEmpty.description(theEmpty.lookUpType("HexStr", true)),
            "Hexadecimal encoded string.");
}

TEST_F(qfWSDLTest, WrittenModelReadsBackTheSame) {
  qfDynamicNetWriter theWriter;
  // writeTo writes trailer 0, and the reader below must consume the output completely.
  itsWSDL.writeTo(theWriter);
  auto theCopy = std::make_shared<qfWSDL>();
  qfNetReader theReader(theWriter.data(), theWriter.count());
  theCopy->readFrom(theReader);
  EXPECT_TRUE(theReader.isFullyConsumed());
  // Converted to shared const access, the form in which readers use the model.
  const std::shared_ptr<const qfWSDL> theShared = std::move(theCopy);

  EXPECT_EQ(printed(*theShared), printed(itsWSDL));
  ASSERT_EQ(theShared->commands().size(), itsWSDL.commands().size());
  for (const auto& [theName, theCommand] : itsWSDL.commands()) {
    const qfWSDL::Command& theOther = theShared->commands().at(theName);
    EXPECT_EQ(theOther.itsSecondText, theCommand.itsSecondText);
    EXPECT_EQ(bool(theOther.itsInput), bool(theCommand.itsInput));
    EXPECT_EQ(bool(theOther.itsOutput), bool(theCommand.itsOutput));
  }

  // Readers share the immutable model without locking.
  std::vector<std::thread> theReaders;
  // One counter per thread, written only by its own thread, so the results need no lock.
  std::vector<int> theArrays(4, 0);
  for (size_t i = 0; i < theArrays.size(); ++i)
    theReaders.emplace_back([theShared, &theArrays, i] {
      for (int n = 0; n < 200; ++n) {
        qfWSDL::ChildDeclarations theChildren;
        std::string theName;
        if (theShared->canonicalName("getdnszones", theName) &&
            theShared->elementType(theShared->lookUpType("ArrayOfZone", true), theChildren) ==
                qfWSDL::type_array)
          ++theArrays[i];
      }
    });
  for (std::thread& theThread : theReaders)
    theThread.join();
  // Every iteration of every thread found the command name and classified ArrayOfZone as an array.
  EXPECT_EQ(theArrays, std::vector<int>(4, 200));
}

} // namespace
