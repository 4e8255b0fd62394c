/*
 * Keeps a WSDL document together with lookup tables built from it. The tables map "tns:"-qualified
 * names to schema declarations, hold commands by exact name with their input and output
 * declarations, keep a case-insensitive set of command names, and attach descriptions to
 * declaration nodes. The default constructor builds a skeleton with four named simple types.
 * readFrom parses into a separate instance, indexes its schema with registerTypes before adding
 * commands, and only then swaps the result in. elementType resolves a declaration through its type
 * attribute, the lookup and the simple-type table.
 */
#include "lattix/xml/qfWSDL.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"

// An assertion reported under the invariant's documented text where the code that checks it
// reads differently.
#define qfAssertText(cond, text)                                                                   \
  do {                                                                                             \
    if (!qfInfoLog::get().isFiltered(6) && !(cond))                                                \
      qfReportAssertion(__FILE__, __LINE__, text);                                                 \
  } while (0)

namespace {

// One row of kSimpleTypes, pairing a type name as spelled in schemas with its code; typeName and
// simpleTypeCode both scan the table linearly.
struct SimpleType {
  const char* name;
  qfWSDL::TypeCode code;
};

// Name lookups ignore ASCII case; a code's name is its first spelling here.
constexpr std::array<SimpleType, 8> kSimpleTypes = {{
    {"s:boolean", qfWSDL::type_boolean},
    {"s:int", qfWSDL::type_int},
    {"s:string", qfWSDL::type_string},
    {"s:unsignedInt", qfWSDL::type_uint},
    {"tns:DateTime", qfWSDL::type_dateTime},
    {"tns:HexStr", qfWSDL::type_hexString},
    {"tns:IPAddress", qfWSDL::type_ipAddress},
    {"tns:IPOrHostname", qfWSDL::type_ipOrHostname},
}};

// Every type-lookup key is this prefix plus a bare name, as built by registerTypes, addCommand,
// addSimpleType and lookUpType.
constexpr const char kTnsPrefix[] = "tns:";

// Only element nodes match, and the name comparison is exact and case-sensitive.
bool isNamed(pugi::xml_node inNode, std::string_view inName) {
  return inNode.type() == pugi::node_element && inName == inNode.name();
}

// Enters the named "s:element" children of inParent into the map; a later duplicate
// replaces an earlier one.
void addElementDecls(pugi::xml_node inParent, qfWSDL::ChildDeclarations& ioDecls) {
  // Only direct children are scanned; elements inside an "s:choice" need a separate call, which
  // elementType makes.
  for (pugi::xml_node theChild = inParent.first_child(); theChild;
       theChild = theChild.next_sibling()) {
    if (!isNamed(theChild, "s:element"))
      continue;
    if (pugi::xml_attribute theName = theChild.attribute("name"))
      ioDecls.insert_or_assign(std::string(theName.value()), theChild);
  }
}

} // namespace

// Leaves the definitions and schema handles null; readFrom fills such an instance, while the
// public constructor builds the skeleton on top of it.
qfWSDL::qfWSDL(NoSkeleton) : itsDocument(std::make_unique<pugi::xml_document>()) {}

qfWSDL::qfWSDL() : qfWSDL(NoSkeleton{}) {
  pugi::xml_node theDeclaration = itsDocument->append_child(pugi::node_declaration);
  theDeclaration.append_attribute("version").set_value("1.0");
  theDeclaration.append_attribute("encoding").set_value("utf-8");

  itsWSDLDefinitions = itsDocument->append_child("wsdl:definitions");
  itsWSDLDefinitions.append_attribute("xmlns:soap")
      .set_value("http://schemas.xmlsoap.org/wsdl/soap/");
  itsWSDLDefinitions.append_attribute("xmlns:s").set_value("http://www.w3.org/2001/XMLSchema");
  itsWSDLDefinitions.append_attribute("xmlns:soap12")
      .set_value("http://schemas.xmlsoap.org/wsdl/soap12/");
  itsWSDLDefinitions.append_attribute("xmlns:http")
      .set_value("http://schemas.xmlsoap.org/wsdl/http/");
  itsWSDLDefinitions.append_attribute("xmlns:wsdl").set_value("http://schemas.xmlsoap.org/wsdl/");
  itsWSDLDefinitions.append_attribute("xmlns:tns").set_value(kTargetNamespace);
  itsWSDLDefinitions.append_attribute("targetNamespace").set_value(kTargetNamespace);

  itsWSDLTypes = itsWSDLDefinitions.append_child("wsdl:types").append_child("s:schema");
  itsWSDLTypes.append_attribute("elementFormDefault").set_value("qualified");
  itsWSDLTypes.append_attribute("targetNamespace").set_value(kTargetNamespace);

  // Each call registers "tns:" plus the name and stores its description, so a fresh model has four
  // lookup entries, all restricting "s:string".
  addSimpleType("HexStr", type_string, "Hexadecimal encoded string.");
  addSimpleType("IPOrHostname", type_string, "IPv4/IPv6 address or legal host name.");
  addSimpleType("IPAddress", type_string, "IPv4/IPv6 address.");
  addSimpleType("DateTime", type_string,
                "Legal time format is ( HH : MM[:SS[:TTT]][AM | PM] ). Legal date format depends "
                "on the separator, for '-' the format is considered to be ( [yy]yy - mm - dd ), "
                "for '.' the format is considered to be ( dd.mm.yy[yy] ) and for '/' the format "
                "is considered to be ( mm / dd / yy[yy] ).");
}

qfWSDL::~qfWSDL() = default;

// Swapping the document pointer rather than the document keeps every stored node handle pointing
// into the document it came from.
void qfWSDL::swapContent(qfWSDL& ioOther) noexcept {
  std::swap(itsDocument, ioOther.itsDocument);
  std::swap(itsWSDLDefinitions, ioOther.itsWSDLDefinitions);
  std::swap(itsWSDLTypes, ioOther.itsWSDLTypes);
  itsWSDLTypeLookup.swap(ioOther.itsWSDLTypeLookup);
  itsWSDLCommands.swap(ioOther.itsWSDLCommands);
  itsWSDLCommandNames.swap(ioOther.itsWSDLCommandNames);
  itsDescriptions.swap(ioOther.itsDescriptions);
}

void qfWSDL::readFrom(qfNetReader& ioReader) {
  // Everything is read into a fresh instance that replaces this one's content only when the
  // whole payload was read, so a failed read never leaves a half-built model behind.
  qfWSDL outWSDL{NoSkeleton{}};
  // If parsing throws, only the local instance is discarded and this model keeps its content.
  qfXMLUtil::readXMLTokenStream(ioReader, *outWSDL.itsDocument);
  outWSDL.itsWSDLDefinitions = outWSDL.itsDocument->child("wsdl:definitions");
  outWSDL.itsWSDLTypes = outWSDL.itsWSDLDefinitions.child("wsdl:types").child("s:schema");
  // Both handles are null when the stream lacks "wsdl:definitions" or its "wsdl:types/s:schema"
  // path; the assertion only reports it.
  qfAssert(outWSDL.itsWSDLDefinitions && outWSDL.itsWSDLTypes);
  // Types must be indexed first, because addCommand resolves each command's declarations through
  // the lookup.
  outWSDL.registerTypes();

  // A short or truncated record list makes the reader throw here, before anything is swapped in.
  const uint32_t theCount = ioReader.getUInt32();
  for (uint32_t i = 0; i < theCount; ++i) {
    const std::string theName = ioReader.getConstString();
    const std::string theSecondText = ioReader.getConstString();
    outWSDL.addCommand(theName, theSecondText);
  }
  ioReader.getUInt32(); // trailer, not used
  // Reached only after every read succeeded; the old content moves into outWSDL and is destroyed
  // with it.
  swapContent(outWSDL);
}

void qfWSDL::writeTo(qfNetWriter& ioWriter) const {
  {
    // Scoped so the XML writer is finished before the command count follows the document.
    qfXMLNetWriter theXMLWriter(ioWriter);
    qfXMLUtil::writeXMLChildren(*itsDocument, theXMLWriter);
    theXMLWriter.endDocument();
  }
  // Commands go out sorted by exact name; readFrom re-adds them and finds the same declarations by
  // name.
  ioWriter.putUInt32(static_cast<uint32_t>(itsWSDLCommands.size()));
  for (const auto& [theName, theCommand] : itsWSDLCommands) {
    ioWriter.putString(theName);
    ioWriter.putString(theCommand.itsSecondText);
  }
  ioWriter.putUInt32(0);
}

void qfWSDL::registerTypes() {
  // readFrom calls this on a fresh instance before any command exists.
  itsWSDLTypeLookup.clear();
  qfXMLUtil::walkTree(
      itsWSDLTypes,
      [this](pugi::xml_node theNode) {
        if (theNode.type() != pugi::node_element)
          return false;
        for (pugi::xml_attribute theAttribute = theNode.first_attribute(); theAttribute;
             theAttribute = theAttribute.next_attribute()) {
          // The attribute name matches ignoring ASCII case, so NAME="Upper" registers "tns:Upper"
          // when an earlier name="" was skipped for its empty value.
          if (qfEqualsNoCase(theAttribute.name(), "name") && *theAttribute.value()) {
            // emplace keeps an existing key: the first element in document order wins.
            itsWSDLTypeLookup.emplace(kTnsPrefix + std::string(theAttribute.value()), theNode);
            break;
          }
        }
        return true;
      },
      [](pugi::xml_node) {});
}

void qfWSDL::addCommand(const std::string& inName, const std::string& inSecondText) {
  // For "Ping" the keys are "tns:Ping" and "tns:PingResponse"; the lookup is exact, so case must
  // match the schema.
  const auto theInput = itsWSDLTypeLookup.find(kTnsPrefix + inName);
  const auto theOutput = itsWSDLTypeLookup.find(kTnsPrefix + inName + "Response");
  // A missing declaration is reported, but the command is still added with a null handle for that
  // side.
  qfAssert((theInput != itsWSDLTypeLookup.end()) && (theOutput != itsWSDLTypeLookup.end()));

  Command theCommand;
  theCommand.itsName = inName;
  theCommand.itsSecondText = inSecondText;
  if (theInput != itsWSDLTypeLookup.end())
    theCommand.itsInput = theInput->second;
  if (theOutput != itsWSDLTypeLookup.end())
    theCommand.itsOutput = theOutput->second;

  // An exact duplicate is reported, and emplace leaves the existing entry, so the first record's
  // text stays.
  qfAssert(itsWSDLCommands.find(inName) == itsWSDLCommands.end());
  itsWSDLCommands.emplace(inName, std::move(theCommand));
  // The set compares ignoring case, so "getDNSzones" after "GetDNSZones" is reported and not
  // inserted; canonicalName keeps the first spelling.
  qfAssert(itsWSDLCommandNames.find(inName) == itsWSDLCommandNames.end());
  itsWSDLCommandNames.insert(inName);
}

pugi::xml_node qfWSDL::addSimpleType(const std::string& inName, TypeCode inBaseCode,
                                     std::string inDescription, pugi::xml_node inParentElem) {
  // A schema-level duplicate is only reported; the type is still appended, but the emplace below
  // keeps the earlier registration.
  qfAssert(inParentElem || inName.empty() ||
           (itsWSDLTypeLookup.find("tns:" + inName) == itsWSDLTypeLookup.end()));
  pugi::xml_node theParent = inParentElem ? inParentElem : itsWSDLTypes;
  pugi::xml_node theType = theParent.append_child("s:simpleType");
  if (!theType)
    return theType;
  // An unnamed type gets no name attribute, description or lookup entry, so it is reachable only
  // through its parent.
  if (!inName.empty()) {
    theType.append_attribute("name").set_value(inName.c_str());
    // Descriptions are keyed by node, so a duplicate-named type still gets its own description.
    itsDescriptions.insert_or_assign(theType, std::move(inDescription));
    itsWSDLTypeLookup.emplace(kTnsPrefix + inName, theType);
  }
  // For type_uint this is "s:unsignedInt"; a code outside the table yields an empty base after
  // typeName reports.
  const std::string theBase(typeName(inBaseCode));
  theType.append_child("s:restriction").append_attribute("base").set_value(theBase.c_str());
  return theType;
}

pugi::xml_node qfWSDL::inputDeclaration(std::string_view inCommandName) const {
  const auto theFound = itsWSDLCommands.find(inCommandName);
  return theFound != itsWSDLCommands.end() ? theFound->second.itsInput : pugi::xml_node();
}

pugi::xml_node qfWSDL::outputDeclaration(std::string_view inCommandName) const {
  const auto theFound = itsWSDLCommands.find(inCommandName);
  return theFound != itsWSDLCommands.end() ? theFound->second.itsOutput : pugi::xml_node();
}

// Returns the spelling stored by the first addCommand of that name in any case; outName is
// untouched on failure.
bool qfWSDL::canonicalName(std::string_view inName, std::string& outName) const {
  const auto theFound = itsWSDLCommandNames.find(inName);
  if (theFound == itsWSDLCommandNames.end())
    return false;
  outName = *theFound;
  return true;
}

// With inAddPrefix, "Zone" becomes "tns:Zone"; without it the name is used unchanged, even after
// the check below reports a missing prefix.
pugi::xml_node qfWSDL::lookUpType(std::string_view inName, bool inAddPrefix) const {
  if (inAddPrefix)
    return lookUpExact(kTnsPrefix + std::string(inName));
  qfAssertText(inAddPrefix || inName.starts_with(kTnsPrefix),
               "inAddPrefix || qfStringUtils::startsWith(inName, \"tns:\")");
  return lookUpExact(inName);
}

pugi::xml_node qfWSDL::lookUpExact(std::string_view inQualifiedName) const {
  const auto theFound = itsWSDLTypeLookup.find(inQualifiedName);
  return theFound != itsWSDLTypeLookup.end() ? theFound->second : pugi::xml_node();
}

qfWSDL::TypeCode qfWSDL::elementType(pugi::xml_node inDecl,
                                     ChildDeclarations& outChildDecls) const {
  // Cleared even when the declaration proves simple or null, so no caller entry survives.
  outChildDecls.clear();
  const auto theTypeOf = [&]() -> TypeCode {
    // A type attribute naming a table type returns its code at once. Otherwise the declaration it
    // names replaces inDecl. A simple type then yields its restriction base, and elements and
    // complex types are reduced to their "s:sequence".
    if (!inDecl)
      return type_unknown;
    if (pugi::xml_attribute theType = inDecl.attribute("type")) {
      const TypeCode theSimpleType = simpleTypeCode(theType.value());
      if (theSimpleType != type_unknown)
        return theSimpleType;
      // The value is taken as already qualified, so "s:dateTime", not being in the table, fails
      // the prefix check and the lookup and ends as type_unknown.
      inDecl = lookUpType(theType.value(), false);
      if (!inDecl) {
        qfAssert(false);
        return type_unknown;
      }
    }
    // Only table names resolve as a base, as "tns:HexStr" does; a missing restriction gives an
    // empty base and type_unknown.
    if (isNamed(inDecl, "s:simpleType"))
      return simpleTypeCode(inDecl.child("s:restriction").attribute("base").value());

    // An element without a complexType leaves inDecl null; both assertions report and the result
    // is an empty structure.
    if (isNamed(inDecl, "s:element")) {
      inDecl = inDecl.child("s:complexType");
      qfAssert(inDecl);
    }
    if (!isNamed(inDecl, "s:sequence")) {
      qfAssertText(isNamed(inDecl, "s:complexType"),
                   "qfStringUtils::equalString(inDecl->Value(), \"s:complexType\")");
      inDecl = inDecl.child("s:sequence");
    }
    TypeCode theType = type_structure;
    if (inDecl) {
      addElementDecls(inDecl, outChildDecls);
      // An array needs exactly one direct element child whose maxOccurs equals "unbounded"
      // ignoring case; two children, or one without maxOccurs, stay a structure.
      if (outChildDecls.size() == 1 &&
          qfEqualsNoCase(outChildDecls.begin()->second.attribute("maxOccurs").value(), "unbounded"))
        theType = type_array;
      // Choice alternatives join the map after the array test, so they never affect the
      // single-child rule.
      for (pugi::xml_node theChoice = inDecl.first_child(); theChoice;
           theChoice = theChoice.next_sibling())
        if (isNamed(theChoice, "s:choice"))
          addElementDecls(theChoice, outChildDecls);
    }
    return theType;
  };
  const TypeCode theElemType = theTypeOf();
  // Fires for a null declaration, an unresolved type attribute, or an unknown simple base; the
  // unknown code is still returned.
  qfAssert(theElemType != qfWSDL::type_unknown);
  return theElemType;
}

std::string_view qfWSDL::typeName(uint32_t inCode) {
  for (const SimpleType& theType : kSimpleTypes)
    if (theType.code == inCode)
      return theType.name;
  // Codes such as 0, type_array, type_structure or combined bits are not in the table; each
  // reports and yields an empty view.
  qfAssert(false);
  return {};
}

// "S:UNSIGNEDINT" gives type_uint; "s:long" gives type_unknown without a report.
qfWSDL::TypeCode qfWSDL::simpleTypeCode(std::string_view inName) {
  for (const SimpleType& theType : kSimpleTypes)
    if (qfEqualsNoCase(inName, theType.name))
      return theType.code;
  return type_unknown;
}

// Only addSimpleType stores descriptions, so declarations read from a payload yield an empty view.
std::string_view qfWSDL::description(pugi::xml_node inDecl) const {
  const auto theFound = itsDescriptions.find(inDecl);
  return theFound != itsDescriptions.end() ? std::string_view(theFound->second)
                                           : std::string_view();
}
