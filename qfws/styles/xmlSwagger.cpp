#include "qfws/styles/xmlSwagger.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/datastruct/qfObjReference.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfWSDL.h"
#include "qfws/session/xmlSessionSettings.h"
#include "qfws/session/xmlWSDLCache.h"
#include "qfws/styles/restCommands.h"

namespace xmlSwagger {

namespace {

constexpr const char* kSharedParameters[] = {"filter",  "offset",    "limit",
                                             "sortBy",  "sortOrder", "startDate",
                                             "endDate", "eventType", "objType"};
// The commands whose arguments define the shared list parameters, in this order.
constexpr const char* kSharedParameterSources[] = {"GetDNSZones", "GetHistory"};

constexpr char kDescription[] =
    "Zelmora is an API-first DDI solution. The Zelmora REST API provides a RESTful way for "
    "accessing and managing resources within the system. \nEach API endpoint is a URL that "
    "uniquely identifies a resource, such as a DNS record, user, or DHCP server in Zelmora. "
    "\n\nBelow you can find interactive documentation that lists all available resources. By "
    "expanding a resource, you can see a complete list of the operations that can be performed "
    "on that resource. \nExpanding an operation will give detailed descriptions of the required "
    "arguments and the expected response messages from Zelmora. \n\nIf you are looking for more "
    "information on how to get started with the Zelmora REST API or want to see examples of how "
    "it can be used, see the [official documentation page](";
constexpr char kDefinitionsRef[] = "#/definitions/";

// Tag texts that differ from the plural display name of the collection's object type.
struct TagText {
  const char* typeName;
  const char* text;
};
constexpr TagText kTagTexts[] = {
    {"Range", "IP Address Ranges"},
    {"IPAddress", "IPAM Records"},
    {"User", "User Administration"},
    {"Group", "User Groups"},
    {"Device", "Connectable Devices"},
    {"Interface", "Device Interfaces"},
    {"Folder", "Folders for objects and custom filters"},
    {"CloudServiceAccount", "Cloud Integration"},
    {"Role", "User and Group Roles"},
    {"Suite", ""},
};

// ---- Elements with JSON kind marks ----

pugi::xml_node marked(pugi::xml_node ioParent, const char* inName, const char* inKind) {
  pugi::xml_node theNode = ioParent.append_child(inName);
  theNode.append_attribute("type") = inKind;
  return theNode;
}
pugi::xml_node object(pugi::xml_node ioParent, const char* inName) {
  return marked(ioParent, inName, "object");
}
pugi::xml_node array(pugi::xml_node ioParent, const char* inName) {
  return marked(ioParent, inName, "array");
}
pugi::xml_node objectItem(pugi::xml_node ioArray) {
  return object(ioArray, "item");
}
void string(pugi::xml_node ioParent, const char* inName, std::string_view inValue) {
  marked(ioParent, inName, "string")
      .append_child(pugi::node_pcdata)
      .set_value(std::string(inValue).c_str());
}
void stringItem(pugi::xml_node ioArray, std::string_view inValue) {
  string(ioArray, "item", inValue);
}
void boolean(pugi::xml_node ioParent, const char* inName, bool inValue) {
  marked(ioParent, inName, "boolean")
      .append_child(pugi::node_pcdata)
      .set_value(inValue ? "true" : "false");
}
void integer(pugi::xml_node ioParent, const char* inName, const char* inValue) {
  marked(ioParent, inName, "int").append_child(pugi::node_pcdata).set_value(inValue);
}

// ---- Reading the model ----

bool startsWith(std::string_view inText, std::string_view inStart) {
  return inText.substr(0, inStart.size()) == inStart;
}

std::string_view withoutTns(std::string_view inType) {
  return startsWith(inType, "tns:") ? inType.substr(4) : inType;
}

bool isNamed(pugi::xml_node inNode, const char* inName) {
  return std::string_view(inNode.name()) == inName;
}

// The "s:complexType" of a declaration ("s:element" holding one, or the type itself).
pugi::xml_node complexTypeOf(pugi::xml_node inDecl) {
  if (isNamed(inDecl, "s:element"))
    return inDecl.child("s:complexType");
  return isNamed(inDecl, "s:complexType") ? inDecl : pugi::xml_node();
}

// The "s:element" children of the sequence of a declaration, in document order.
std::vector<pugi::xml_node> sequenceElements(pugi::xml_node inDecl) {
  std::vector<pugi::xml_node> theElements;
  pugi::xml_node theSequence = complexTypeOf(inDecl).child("s:sequence");
  for (pugi::xml_node theChild : theSequence.children("s:element"))
    theElements.push_back(theChild);
  return theElements;
}

std::string attribute(pugi::xml_node inNode, const char* inName) {
  return inNode.attribute(inName).value();
}

bool isRequired(pugi::xml_node inElement) {
  return attribute(inElement, "minOccurs") != "0";
}

// What a WSDL type name stands for in the document.
struct TypeInfo {
  enum Kind { unknown, simple, declaredSimple, array, structure } kind = unknown;
  uint32_t code = qfWSDL::type_unknown; // simple
  pugi::xml_node decl;                  // declaredSimple: the "s:simpleType"
  std::string itemType;                 // array: the items' type name
  std::string name;                     // structure: the definition name (without "tns:")
};

} // namespace

class Generator {
public:
  explicit Generator(const qfWSDL& inModel) : itsModel(inModel) {}

  void build(std::string_view inOriginalUrl, pugi::xml_node ioRoot);

private:
  TypeInfo classify(std::string_view inType) const;
  void reference(pugi::xml_node ioObject, const std::string& inName);
  void writeSimpleCode(pugi::xml_node ioObject, uint32_t inCode) const;
  void writeSimpleType(pugi::xml_node ioObject, pugi::xml_node inSimpleType);
  // The schema members of a property or array item of type inType.
  void writeSchema(pugi::xml_node ioObject, std::string_view inType);
  void writeComplex(pugi::xml_node ioObject, pugi::xml_node inDecl,
                    const std::set<std::string>& inExclusions, bool inDescription);
  void writeParameter(pugi::xml_node ioObject, const std::string& inName,
                      const std::string& inDescription, std::string inLocation, bool inRequired,
                      std::string_view inType);
  void writeSharedParameters(pugi::xml_node ioRoot);
  void writePaths(const restCommands::Node& inNode, pugi::xml_node ioPaths);
  void writeOperation(pugi::xml_node& ioPathObject, pugi::xml_node ioPaths,
                      const std::string& inKey, const std::vector<std::string>& inPlaceholders,
                      int inMethod, const restCommands::CommandEntry& inEntry,
                      const std::string& inTag);
  void writeResponses(pugi::xml_node ioOperation, int inMethod, pugi::xml_node inOutput);
  void writeDefinitions(pugi::xml_node ioRoot);

  const qfWSDL& itsModel;
  std::map<std::string, std::string> itsShared; // parameter name -> its shared definition
  std::set<std::string> itsPending;
  std::set<std::string> itsDefined;
  std::map<std::string, std::set<std::string>> itsBodyExclusions;
  std::map<std::string, std::string, qfNoCaseLess> itsTags;
};

TypeInfo Generator::classify(std::string_view inType) const {
  TypeInfo theInfo;
  theInfo.code = qfWSDL::simpleTypeCode(inType);
  if (theInfo.code != qfWSDL::type_unknown) {
    theInfo.kind = TypeInfo::simple;
    return theInfo;
  }
  pugi::xml_node theDecl = itsModel.lookUpExact(inType);
  if (!theDecl)
    return theInfo;
  if (isNamed(theDecl, "s:simpleType")) {
    theInfo.kind = TypeInfo::declaredSimple;
    theInfo.decl = theDecl;
    return theInfo;
  }
  const std::vector<pugi::xml_node> theElements = sequenceElements(theDecl);
  if (theElements.size() == 1 && attribute(theElements[0], "minOccurs") == "0" &&
      qfEqualsNoCase(attribute(theElements[0], "maxOccurs"), "unbounded")) {
    theInfo.kind = TypeInfo::array;
    theInfo.itemType = attribute(theElements[0], "type");
    return theInfo;
  }
  qfAssert(!startsWith(inType, "tns:ArrayOf"));
  qfAssert(startsWith(inType, "tns:"));
  theInfo.kind = TypeInfo::structure;
  theInfo.name = withoutTns(inType);
  return theInfo;
}

void Generator::reference(pugi::xml_node ioObject, const std::string& inName) {
  string(ioObject, "$ref", kDefinitionsRef + inName);
  if (!itsDefined.count(inName))
    itsPending.insert(inName);
}

void Generator::writeSimpleCode(pugi::xml_node ioObject, uint32_t inCode) const {
  switch (inCode) {
  case qfWSDL::type_int:
  case qfWSDL::type_uint:
    string(ioObject, "type", "integer");
    string(ioObject, "format", "int64");
    if (inCode == qfWSDL::type_uint)
      integer(ioObject, "minimum", "0");
    break;
  case qfWSDL::type_boolean:
    string(ioObject, "type", "boolean");
    break;
  case qfWSDL::type_dateTime:
    string(ioObject, "type", "string");
    string(ioObject, "format", "date-time");
    break;
  default:
    string(ioObject, "type", "string");
    break;
  }
}

void Generator::writeSimpleType(pugi::xml_node ioObject, pugi::xml_node inSimpleType) {
  pugi::xml_node pElem = inSimpleType.child("s:restriction");
  qfAssert(pElem);
  const uint32_t theBase = qfWSDL::simpleTypeCode(attribute(pElem, "base"));
  const bool bSimpleType = theBase != qfWSDL::type_unknown;
  qfAssert(bSimpleType);
  writeSimpleCode(ioObject, bSimpleType ? theBase : qfWSDL::type_string);
  pugi::xml_node theEnum;
  for (pugi::xml_node theValue : pElem.children("s:enumeration")) {
    if (!theEnum)
      theEnum = array(ioObject, "enum");
    stringItem(theEnum, attribute(theValue, "value"));
  }
}

void Generator::writeSchema(pugi::xml_node ioObject, std::string_view inType) {
  const TypeInfo theInfo = classify(inType);
  switch (theInfo.kind) {
  case TypeInfo::simple:
    writeSimpleCode(ioObject, theInfo.code);
    break;
  case TypeInfo::declaredSimple:
    writeSimpleType(ioObject, theInfo.decl);
    break;
  case TypeInfo::array:
    if (withoutTns(theInfo.itemType) == "Property") {
      string(ioObject, "$ref", std::string(kDefinitionsRef) + "CustomPropertyMap");
    } else {
      string(ioObject, "type", "array");
      writeSchema(object(ioObject, "items"), theInfo.itemType);
    }
    break;
  case TypeInfo::structure:
    reference(ioObject, theInfo.name);
    break;
  case TypeInfo::unknown: {
    const bool outWSDLType = false;
    qfAssert(outWSDLType != qfWSDL::type_unknown);
    string(ioObject, "type", "");
    break;
  }
  }
}

void Generator::writeComplex(pugi::xml_node ioObject, pugi::xml_node inDecl,
                             const std::set<std::string>& inExclusions, bool inDescription) {
  if (inDescription) {
    std::string theText = attribute(inDecl, "description");
    if (theText.empty())
      theText = attribute(complexTypeOf(inDecl), "description");
    if (!theText.empty())
      string(ioObject, "description", theText);
  }
  string(ioObject, "type", "object");
  pugi::xml_node theProperties = object(ioObject, "properties");
  std::vector<std::string> theRequired;
  for (pugi::xml_node theElement : sequenceElements(inDecl)) {
    const std::string theName = attribute(theElement, "name");
    if (theName.empty() || inExclusions.count(theName))
      continue;
    pugi::xml_node theProperty = object(theProperties, theName.c_str());
    const std::string theType = attribute(theElement, "type");
    const TypeInfo::Kind theKind = classify(theType).kind;
    const bool theReference =
        theKind == TypeInfo::structure ||
        (theKind == TypeInfo::array && withoutTns(classify(theType).itemType) == "Property");
    if (!theReference)
      string(theProperty, "description", attribute(theElement, "description"));
    writeSchema(theProperty, theType);
    if (isRequired(theElement))
      theRequired.push_back(theName);
  }
  if (!theRequired.empty()) {
    std::sort(theRequired.begin(), theRequired.end());
    pugi::xml_node theList = array(ioObject, "required");
    for (const std::string& theName : theRequired)
      stringItem(theList, theName);
  }
}

void Generator::writeParameter(pugi::xml_node ioObject, const std::string& inName,
                               const std::string& inDescription, std::string inLocation,
                               bool inRequired, std::string_view inType) {
  string(ioObject, "name", inName);
  if (!inDescription.empty())
    string(ioObject, "description", inDescription);
  // A path parameter is always required: its segment is part of the path.
  if (inRequired || inLocation == "path")
    boolean(ioObject, "required", true);
  const TypeInfo theInfo = classify(inType);
  const bool theSimpleItems = theInfo.kind == TypeInfo::array &&
                              (classify(theInfo.itemType).kind == TypeInfo::simple ||
                               classify(theInfo.itemType).kind == TypeInfo::declaredSimple);
  if (theInfo.kind == TypeInfo::simple) {
    writeSimpleCode(ioObject, theInfo.code);
  } else if (theSimpleItems) {
    string(ioObject, "type", "array");
    writeSchema(object(ioObject, "items"), theInfo.itemType);
  } else if (theInfo.kind == TypeInfo::declaredSimple) {
    const size_t thePending = itsPending.size();
    writeSimpleType(ioObject, theInfo.decl);
    const bool theReferences = itsPending.size() != thePending;
    qfAssert(!theReferences);
  } else if (theInfo.kind == TypeInfo::unknown || inLocation == "path") {
    // A path segment is text whatever the model says of it.
    string(ioObject, "type", "string");
  } else {
    std::string theName(withoutTns(inType));
    reference(object(ioObject, "schema"), theName);
    if (inLocation == "query")
      inLocation = "body";
  }
  string(ioObject, "in", inLocation);
}

void Generator::writeSharedParameters(pugi::xml_node ioRoot) {
  pugi::xml_node theParameters = object(ioRoot, "parameters");
  const size_t thePending = itsPending.size();
  for (const char* theCommand : kSharedParameterSources) {
    for (pugi::xml_node theElement : sequenceElements(itsModel.inputDeclaration(theCommand))) {
      const std::string theName = attribute(theElement, "name");
      const bool theShared = std::any_of(std::begin(kSharedParameters), std::end(kSharedParameters),
                                         [&](const char* inName) { return theName == inName; });
      if (!theShared || itsShared.count(theName))
        continue;
      const std::string theDefinition = theName + "Param";
      writeParameter(object(theParameters, theDefinition.c_str()), theName,
                     attribute(theElement, "description"), "query", false,
                     attribute(theElement, "type"));
      itsShared[theName] = theDefinition;
    }
  }
  const bool ssObjUndefined = itsPending.size() == thePending;
  qfAssert(ssObjUndefined);
}

void Generator::writePaths(const restCommands::Node& inNode, pugi::xml_node ioPaths) {
  if (!inNode.commands().empty() && inNode.declaration()) {
    // "/" + the template, "~" removed and "{}" named "{ref}".
    std::string theKey = "/";
    for (const char* p = inNode.declaration()->url; *p; ++p) {
      if (*p == '~')
        continue;
      if (p[0] == '{' && p[1] == '}') {
        theKey += "{ref}";
        ++p;
        continue;
      }
      theKey += *p;
    }
    std::vector<std::string> thePlaceholders;
    for (size_t theOpen = theKey.find('{'); theOpen != std::string::npos;
         theOpen = theKey.find('{', theOpen + 1))
      thePlaceholders.push_back(
          theKey.substr(theOpen + 1, theKey.find('}', theOpen) - theOpen - 1));
    const std::string& thePath = inNode.path();
    const std::string theTag = thePath.substr(1, thePath.find('/', 1) - 1);
    pugi::xml_node thePathObject;
    for (int theMethod : {restCommands::method_get, restCommands::method_post,
                          restCommands::method_put, restCommands::method_delete})
      if (const restCommands::CommandEntry* theEntry = inNode.command(theMethod))
        writeOperation(thePathObject, ioPaths, theKey, thePlaceholders, theMethod, *theEntry,
                       theTag);
  }
  for (const auto& [theKey, theChild] : inNode.children())
    writePaths(*theChild, ioPaths);
}

void Generator::writeOperation(pugi::xml_node& ioPathObject, pugi::xml_node ioPaths,
                               const std::string& inKey,
                               const std::vector<std::string>& inPlaceholders, int inMethod,
                               const restCommands::CommandEntry& inEntry,
                               const std::string& inTag) {
  pugi::xml_node inputElem = itsModel.inputDeclaration(inEntry.name);
  pugi::xml_node outputElem = itsModel.outputDeclaration(inEntry.name);
  qfAssert(inputElem && outputElem);
  if (!inputElem || !outputElem)
    return;
  if (!ioPathObject)
    ioPathObject = object(ioPaths, inKey.c_str());
  const char* theMethodName = inMethod == restCommands::method_get    ? "get"
                              : inMethod == restCommands::method_post ? "post"
                              : inMethod == restCommands::method_put  ? "put"
                                                                      : "delete";
  pugi::xml_node theOperation = object(ioPathObject, theMethodName);

  std::string theSummary = attribute(inputElem, "description");
  if (!theSummary.empty() && theSummary.back() == '.')
    theSummary.pop_back();
  string(theOperation, "summary", theSummary);

  // Which elements are excluded, which are path arguments and under which name they show.
  const bool thePropertyDefinition = qfContainsNoCase(inEntry.name, "PropertyDefinition");
  std::set<std::string> theExcluded = {"session"};
  if (thePropertyDefinition)
    theExcluded.insert("objType");
  std::set<std::string> thePathArguments;
  std::map<std::string, std::string> theShownAs;
  for (size_t i = 0; i < inEntry.arguments.size(); ++i) {
    std::string theArgument = inEntry.arguments[i];
    if (!theArgument.empty() && theArgument.front() == '~')
      theArgument.erase(0, 1);
    if (i < inPlaceholders.size() && theArgument != inPlaceholders[i] &&
        theArgument.find(':') == std::string::npos)
      theShownAs[theArgument] = inPlaceholders[i];
    if (qfEqualsNoCase(theArgument, "objRefs:ref"))
      theExcluded.insert("objRefs");
    thePathArguments.insert(theArgument);
  }

  pugi::xml_node theParameters = array(theOperation, "parameters");
  std::set<std::string> theListed;
  bool theBody = false;
  const bool theWithBody =
      inMethod == restCommands::method_post || inMethod == restCommands::method_put;
  for (pugi::xml_node theElement : sequenceElements(inputElem)) {
    const std::string theName = attribute(theElement, "name");
    if (theExcluded.count(theName))
      continue;
    if (thePathArguments.count(theName)) {
      auto theShown = theShownAs.find(theName);
      const std::string& thePathName = theShown == theShownAs.end() ? theName : theShown->second;
      if (theListed.insert(thePathName).second)
        writeParameter(objectItem(theParameters), thePathName, attribute(theElement, "description"),
                       "path", true, attribute(theElement, "type"));
    } else if (theWithBody) {
      theBody = true;
    } else if (auto theShared = itsShared.find(theName); theShared != itsShared.end()) {
      string(objectItem(theParameters), "$ref", "#/parameters/" + theShared->second);
    } else {
      writeParameter(objectItem(theParameters), theName, attribute(theElement, "description"),
                     "query", isRequired(theElement), attribute(theElement, "type"));
    }
  }
  for (const std::string& thePlaceholder : inPlaceholders) {
    if (!theListed.insert(thePlaceholder).second)
      continue;
    std::string theDescription;
    if (qfContainsNoCase(thePlaceholder, "ref"))
      theDescription = thePropertyDefinition ? "An optional reference to an object."
                                             : "A reference to an object.";
    writeParameter(objectItem(theParameters), thePlaceholder, theDescription, "path",
                   !thePropertyDefinition, "s:string");
  }
  if (theBody) {
    pugi::xml_node theItem = objectItem(theParameters);
    string(theItem, "in", "body");
    string(theItem, "name", "body");
    boolean(theItem, "required", true);
    reference(object(theItem, "schema"), inEntry.name);
    std::set<std::string> theExclusions = theExcluded;
    theExclusions.insert(inPlaceholders.begin(), inPlaceholders.end());
    itsBodyExclusions[inEntry.name] = std::move(theExclusions);
  }

  writeResponses(theOperation, inMethod, outputElem);
  stringItem(array(theOperation, "tags"), inTag);
}

void Generator::writeResponses(pugi::xml_node ioOperation, int inMethod, pugi::xml_node inOutput) {
  pugi::xml_node theResponses = object(ioOperation, "responses");
  const std::vector<pugi::xml_node> theElements = sequenceElements(inOutput);
  if (!theElements.empty()) {
    const bool thePost = inMethod == restCommands::method_post;
    pugi::xml_node theResponse = object(theResponses, thePost ? "201" : "200");
    string(theResponse, "description",
           thePost ? "Successful operation. Object created." : "Successful operation.");
    pugi::xml_node theSchema = object(theResponse, "schema");
    if (theElements.size() >= 3)
      reference(theSchema, attribute(inOutput, "name"));
    else
      writeComplex(theSchema, inOutput, {}, true);
  } else {
    string(object(theResponses, "204"), "description", "Successful operation.");
  }
  pugi::xml_node theDefault = object(theResponses, "default");
  string(theDefault, "description", "Unexpected error.");
  string(object(theDefault, "schema"), "$ref", std::string(kDefinitionsRef) + "Error");
}

void Generator::writeDefinitions(pugi::xml_node ioRoot) {
  pugi::xml_node theDefinitions = object(ioRoot, "definitions");
  while (!itsPending.empty()) {
    const std::set<std::string> theBatch = std::move(itsPending);
    itsPending.clear();
    for (const std::string& theName : theBatch) {
      if (itsDefined.count(theName))
        continue;
      pugi::xml_node theDecl = itsModel.lookUpExact("tns:" + theName);
      if (isNamed(theDecl, "s:element")) {
        pugi::xml_node objElem = theDecl.child("s:complexType");
        qfAssert(objElem);
        if (!objElem)
          continue;
      }
      if (isNamed(theDecl, "s:simpleType")) {
        itsDefined.insert(theName);
        writeSimpleType(object(theDefinitions, theName.c_str()), theDecl);
      } else if (complexTypeOf(theDecl)) {
        itsDefined.insert(theName);
        writeComplex(object(theDefinitions, theName.c_str()), theDecl, itsBodyExclusions[theName],
                     true);
      }
    }
  }
  pugi::xml_node theMap = object(theDefinitions, "CustomPropertyMap");
  string(theMap, "description", "Custom properties as key, value pair");
  string(theMap, "type", "object");
  object(theMap, "additionalProperties");
  string(object(theMap, "example"), "key", "value");
  pugi::xml_node theError = object(object(theDefinitions, "Error"), "properties");
  pugi::xml_node theCode = object(theError, "code");
  string(theCode, "type", "integer");
  string(theCode, "format", "int64");
  string(object(theError, "message"), "type", "string");
}

void Generator::build(std::string_view inOriginalUrl, pugi::xml_node ioRoot) {
  ioRoot.append_attribute("type") = "object";
  string(ioRoot, "swagger", "2.0");
  pugi::xml_node theInfo = object(ioRoot, "info");
  string(theInfo, "title", "Zelmora REST API");
  string(theInfo, "description", std::string(kDescription) + kDocumentationUrl + "). \n\n");
  pugi::xml_node theLicence = object(theInfo, "license");
  string(theLicence, "name", "License Terms and Conditions");
  string(theLicence, "url", kLicenceUrl);
  string(theInfo, "version", "2.0");
  string(ioRoot, "host", hostOf(inOriginalUrl));
  string(ioRoot, "basePath", basePathOf(inOriginalUrl));
  pugi::xml_node theSchemes = array(ioRoot, "schemes");
  stringItem(theSchemes, "http");
  stringItem(theSchemes, "https");
  for (const char* theName : {"consumes", "produces"}) {
    pugi::xml_node theTypes = array(ioRoot, theName);
    stringItem(theTypes, "application/json");
    stringItem(theTypes, "application/xml");
  }
  pugi::xml_node theDocs = object(ioRoot, "externalDocs");
  string(theDocs, "description", "REST API Documentation");
  string(theDocs, "url", kDocumentationUrl);

  writeSharedParameters(ioRoot);

  pugi::xml_node thePaths = object(ioRoot, "paths");
  for (const auto& [theKey, theChild] : restCommands::root().children()) {
    itsTags[theKey] = tagText(theKey);
    writePaths(*theChild, thePaths);
  }

  writeDefinitions(ioRoot);

  pugi::xml_node theBasic = object(object(ioRoot, "securityDefinitions"), "basicAuth");
  string(theBasic, "type", "basic");
  string(theBasic, "description", "HTTP Basic Authentication. Works over `HTTP` and `HTTPS`");
  array(objectItem(array(ioRoot, "security")), "basicAuth");

  pugi::xml_node theTags = array(ioRoot, "tags");
  for (const auto& [theName, theText] : itsTags) {
    pugi::xml_node theTag = objectItem(theTags);
    string(theTag, "name", theName);
    string(theTag, "description", theText);
  }
}

void build(const qfWSDL& inModel, std::string_view inOriginalUrl, pugi::xml_node ioRoot) {
  Generator(inModel).build(inOriginalUrl, ioRoot);
}

bool document(xmlWSDLCache& ioWSDLCache, const xmlSessionSettings& inSettings,
              std::string_view inOriginalUrl, const qfHTTP::Headers& inArguments,
              std::string& outText) {
  outText.clear();
  std::string theServer;
  if (const auto theArgument = inArguments.find("server");
      theArgument != inArguments.end() && !inSettings.fixedCentralServer)
    theServer = theArgument->second;
  try {
    const std::shared_ptr<const qfWSDL> theModel = ioWSDLCache.getWSDL(theServer);
    // A model that could not be fetched knows no command.
    if (!theModel || theModel->commands().empty())
      throw qfException(qfErr_protocol,
                        "Unable to retrieve the WSDL from the central server \"$s\".", 's',
                        theServer.empty() ? inSettings.defaultServer : theServer);
    pugi::xml_document theDocument;
    pugi::xml_node theRoot = theDocument.append_child("swagger");
    build(*theModel, inOriginalUrl, theRoot);
    qfJSON::toJSON(theRoot, outText, 0);
    return true;
  } catch (const std::exception& theError) {
    outText = fromException(theError).getText();
    qfLog().logFormat(2, "Swagger document not generated: %s", outText);
    return false;
  }
}

std::string tagText(std::string_view inCollection) {
  const std::optional<int> theType = qfObjReference::findTypeOfCollection(inCollection);
  if (!theType)
    return {};
  const std::string_view theTypeName = kObjectType[*theType][col_typeName];
  for (const TagText& theTag : kTagTexts)
    if (theTypeName == theTag.typeName)
      return theTag.text;
  return qfObjReference::displayName(*theType, true);
}

namespace {

// The authority and the path of an original URL ("http://h:8111/api/x?y" -> h:8111, /api/x).
std::pair<std::string_view, std::string_view> splitUrl(std::string_view inUrl) {
  const size_t theScheme = inUrl.find("://");
  if (theScheme != std::string_view::npos)
    inUrl.remove_prefix(theScheme + 3);
  inUrl = inUrl.substr(0, inUrl.find_first_of("?#"));
  const size_t theSlash = inUrl.find('/');
  if (theSlash == std::string_view::npos)
    return {inUrl, {}};
  return {inUrl.substr(0, theSlash), inUrl.substr(theSlash)};
}

} // namespace

std::string hostOf(std::string_view inOriginalUrl) {
  return std::string(splitUrl(inOriginalUrl).first);
}

std::string basePathOf(std::string_view inOriginalUrl) {
  std::string_view thePath = splitUrl(inOriginalUrl).second;
  if (qfEndsWithNoCase(thePath, "/swagger.json"))
    thePath.remove_suffix(13);
  std::string theBase(thePath);
  if (!qfEndsWithNoCase(theBase, "/v2"))
    theBase += "/v2";
  return theBase;
}

} // namespace xmlSwagger
