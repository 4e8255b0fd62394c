/*
 * Builds a Swagger 2.0 document from the WSDL model and the REST route tree, as a pugixml tree
 * whose elements carry a "type" mark that qfJSON::toJSON turns into JSON text. Generator::build
 * writes the header, the shared query parameters, one path object per route with one operation per
 * method, then the definitions, the security scheme and the tags. While paths are written,
 * reference queues every structure named in a $ref in itsPending, and writeOperation records in
 * itsBodyExclusions which arguments each command's body definition must omit. Both are consumed by
 * writeDefinitions, so it must run after all paths. document fetches the model for the requested
 * server and turns any failure into error text.
 */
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

// Each of these found in a source command becomes a root "parameters" entry named "<name>Param",
// which query parameters then refer to with $ref.
constexpr const char* kSharedParameters[] = {"filter",  "offset",    "limit",
                                             "sortBy",  "sortOrder", "startDate",
                                             "endDate", "eventType", "objType"};
// The commands whose arguments define the shared list parameters, in this order.
constexpr const char* kSharedParameterSources[] = {"GetDNSZones", "GetHistory"};

// The text ends inside a Markdown link; build appends kDocumentationUrl and "). \n\n" to close it.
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
// JSON reference prefix for entries of the root "definitions" object.
constexpr char kDefinitionsRef[] = "#/definitions/";

// Tag texts that differ from the plural display name of the collection's object type.
struct TagText {
  const char* typeName;
  const char* text;
};
// An entry with empty text gives its tag an empty description.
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
  // Every element gets a "type" attribute that selects its JSON kind when it is converted.
  pugi::xml_node node = ioParent.append_child(inName);
  node.append_attribute("type") = inKind;
  return node;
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
// The value is copied into a std::string because set_value needs a terminated string.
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
  // Returns a null node for any other declaration. Calls on a null pugixml node return null nodes,
  // so sequenceElements then yields an empty list.
  if (isNamed(inDecl, "s:element"))
    return inDecl.child("s:complexType");
  return isNamed(inDecl, "s:complexType") ? inDecl : pugi::xml_node();
}

// The "s:element" children of the sequence of a declaration, in document order.
std::vector<pugi::xml_node> sequenceElements(pugi::xml_node inDecl) {
  std::vector<pugi::xml_node> elements;
  pugi::xml_node sequence = complexTypeOf(inDecl).child("s:sequence");
  for (pugi::xml_node child : sequence.children("s:element"))
    elements.push_back(child);
  return elements;
}

std::string attribute(pugi::xml_node inNode, const char* inName) {
  return inNode.attribute(inName).value();
}

bool isRequired(pugi::xml_node inElement) {
  // A missing minOccurs counts as required, since the empty value is not "0".
  return attribute(inElement, "minOccurs") != "0";
}

// What a WSDL type name stands for in the document.
struct TypeInfo {
  // The kind decides how writeSchema, writeComplex and writeParameter describe a value of this
  // type.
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

// Built-in simple types are recognised before the model is asked, and a name the model does not
// know stays unknown. A declared sequence of exactly one optional, unbounded element is an array.
// Example: one s:element with minOccurs="0", maxOccurs="unbounded" and type="s:string" yields
// array with itemType "s:string". Anything else is a structure named without "tns:".
TypeInfo Generator::classify(std::string_view inType) const {
  TypeInfo info;
  info.code = qfWSDL::simpleTypeCode(inType);
  if (info.code != qfWSDL::type_unknown) {
    info.kind = TypeInfo::simple;
    return info;
  }
  pugi::xml_node decl = itsModel.lookUpExact(inType);
  if (!decl)
    return info;
  if (isNamed(decl, "s:simpleType")) {
    info.kind = TypeInfo::declaredSimple;
    info.decl = decl;
    return info;
  }
  const std::vector<pugi::xml_node> elements = sequenceElements(decl);
  if (elements.size() == 1 && attribute(elements[0], "minOccurs") == "0" &&
      qfEqualsNoCase(attribute(elements[0], "maxOccurs"), "unbounded")) {
    info.kind = TypeInfo::array;
    info.itemType = attribute(elements[0], "type");
    return info;
  }
  qfAssert(!startsWith(inType, "tns:ArrayOf"));
  qfAssert(startsWith(inType, "tns:"));
  info.kind = TypeInfo::structure;
  info.name = withoutTns(inType);
  return info;
}

// Writes the $ref now and queues the name, unless it is already defined, so writeDefinitions emits
// it later.
void Generator::reference(pugi::xml_node ioObject, const std::string& inName) {
  string(ioObject, "$ref", kDefinitionsRef + inName);
  if (!itsDefined.count(inName))
    itsPending.insert(inName);
}

void Generator::writeSimpleCode(pugi::xml_node ioObject, uint32_t inCode) const {
  // Signed and unsigned integers both become int64, the unsigned ones with minimum 0. Every other
  // code becomes a string.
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

// The type follows the restriction's base, or string when the base is unknown. The "enum" array is
// created only once the first enumeration is found.
void Generator::writeSimpleType(pugi::xml_node ioObject, pugi::xml_node inSimpleType) {
  pugi::xml_node pElem = inSimpleType.child("s:restriction");
  qfAssert(pElem);
  const uint32_t base = qfWSDL::simpleTypeCode(attribute(pElem, "base"));
  const bool bSimpleType = base != qfWSDL::type_unknown;
  qfAssert(bSimpleType);
  writeSimpleCode(ioObject, bSimpleType ? base : qfWSDL::type_string);
  pugi::xml_node enumArray;
  for (pugi::xml_node value : pElem.children("s:enumeration")) {
    if (!enumArray)
      enumArray = array(ioObject, "enum");
    stringItem(enumArray, attribute(value, "value"));
  }
}

// Arrays of Property items refer to CustomPropertyMap, which writeDefinitions always adds. Other
// arrays describe their items recursively, so nested arrays nest "items".
void Generator::writeSchema(pugi::xml_node ioObject, std::string_view inType) {
  const TypeInfo info = classify(inType);
  switch (info.kind) {
  case TypeInfo::simple:
    writeSimpleCode(ioObject, info.code);
    break;
  case TypeInfo::declaredSimple:
    writeSimpleType(ioObject, info.decl);
    break;
  case TypeInfo::array:
    if (withoutTns(info.itemType) == "Property") {
      string(ioObject, "$ref", std::string(kDefinitionsRef) + "CustomPropertyMap");
    } else {
      string(ioObject, "type", "array");
      writeSchema(object(ioObject, "items"), info.itemType);
    }
    break;
  case TypeInfo::structure:
    reference(ioObject, info.name);
    break;
  // An unknown type gets an empty "type" string.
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
  // The description comes from the declaration, or from its complexType when the declaration has
  // none.
  if (inDescription) {
    std::string text = attribute(inDecl, "description");
    if (text.empty())
      text = attribute(complexTypeOf(inDecl), "description");
    if (!text.empty())
      string(ioObject, "description", text);
  }
  string(ioObject, "type", "object");
  pugi::xml_node properties = object(ioObject, "properties");
  std::vector<std::string> required;
  for (pugi::xml_node element : sequenceElements(inDecl)) {
    const std::string name = attribute(element, "name");
    if (name.empty() || inExclusions.count(name))
      continue;
    pugi::xml_node property = object(properties, name.c_str());
    const std::string type = attribute(element, "type");
    const TypeInfo::Kind kind = classify(type).kind;
    // A property that will hold a $ref gets no description beside it.
    const bool reference =
        kind == TypeInfo::structure ||
        (kind == TypeInfo::array && withoutTns(classify(type).itemType) == "Property");
    if (!reference)
      string(property, "description", attribute(element, "description"));
    writeSchema(property, type);
    if (isRequired(element))
      required.push_back(name);
  }
  if (!required.empty()) {
    // The required list is sorted in plain byte order, so upper-case names come before lower-case
    // ones.
    std::sort(required.begin(), required.end());
    pugi::xml_node list = array(ioObject, "required");
    for (const std::string& name : required)
      stringItem(list, name);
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
  const TypeInfo info = classify(inType);
  const bool simpleItems =
      info.kind == TypeInfo::array && (classify(info.itemType).kind == TypeInfo::simple ||
                                       classify(info.itemType).kind == TypeInfo::declaredSimple);
  if (info.kind == TypeInfo::simple) {
    writeSimpleCode(ioObject, info.code);
  } else if (simpleItems) {
    string(ioObject, "type", "array");
    writeSchema(object(ioObject, "items"), info.itemType);
  } else if (info.kind == TypeInfo::declaredSimple) {
    // writeSimpleType writes only inline members, so the pending set must not grow here.
    const size_t pending = itsPending.size();
    writeSimpleType(ioObject, info.decl);
    const bool references = itsPending.size() != pending;
    qfAssert(!references);
  } else if (info.kind == TypeInfo::unknown || inLocation == "path") {
    // A path segment is text whatever the model says of it.
    string(ioObject, "type", "string");
  } else {
    std::string name(withoutTns(inType));
    reference(object(ioObject, "schema"), name);
    // A structure cannot be a query value, so it moves into the body. Example: a GET argument of a
    // structure type is written with "in": "body".
    if (inLocation == "query")
      inLocation = "body";
  }
  string(ioObject, "in", inLocation);
}

void Generator::writeSharedParameters(pugi::xml_node ioRoot) {
  pugi::xml_node parameters = object(ioRoot, "parameters");
  // The count is kept to check afterwards that no shared parameter queued a definition.
  const size_t pending = itsPending.size();
  for (const char* command : kSharedParameterSources) {
    for (pugi::xml_node element : sequenceElements(itsModel.inputDeclaration(command))) {
      const std::string name = attribute(element, "name");
      const bool shared = std::any_of(std::begin(kSharedParameters), std::end(kSharedParameters),
                                      [&](const char* inName) { return name == inName; });
      // When both source commands declare a name, the first source's declaration wins.
      if (!shared || itsShared.count(name))
        continue;
      const std::string definition = name + "Param";
      writeParameter(object(parameters, definition.c_str()), name,
                     attribute(element, "description"), "query", false, attribute(element, "type"));
      itsShared[name] = definition;
    }
  }
  const bool ssObjUndefined = itsPending.size() == pending;
  qfAssert(ssObjUndefined);
}

void Generator::writePaths(const restCommands::Node& inNode, pugi::xml_node ioPaths) {
  // Only nodes that have commands and a declaration get a path object, but children are visited in
  // either case.
  if (!inNode.commands().empty() && inNode.declaration()) {
    // "/" + the template, "~" removed and "{}" named "{ref}".
    std::string key = "/";
    // Example: the template "DNSZones/{}" becomes "/DNSZones/{ref}", and every "~" in a template
    // is dropped.
    for (const char* p = inNode.declaration()->url; *p; ++p) {
      if (*p == '~')
        continue;
      if (p[0] == '{' && p[1] == '}') {
        key += "{ref}";
        ++p;
        continue;
      }
      key += *p;
    }
    std::vector<std::string> placeholders;
    // Collects the names between braces in order, so "/a/{ref}/b/{name}" gives ref, then name.
    for (size_t open = key.find('{'); open != std::string::npos; open = key.find('{', open + 1))
      placeholders.push_back(key.substr(open + 1, key.find('}', open) - open - 1));
    const std::string& path = inNode.path();
    // The tag is the first segment of the node's path: "/DNSZones/x" gives "DNSZones".
    const std::string tag = path.substr(1, path.find('/', 1) - 1);
    // The path object starts null and is created by the first operation that gets written. It is
    // passed by reference so later methods share it.
    pugi::xml_node pathObject;
    for (int method : {restCommands::method_get, restCommands::method_post,
                       restCommands::method_put, restCommands::method_delete})
      if (const restCommands::CommandEntry* entry = inNode.command(method))
        writeOperation(pathObject, ioPaths, key, placeholders, method, *entry, tag);
  }
  for (const auto& [key, child] : inNode.children())
    writePaths(*child, ioPaths);
}

void Generator::writeOperation(pugi::xml_node& ioPathObject, pugi::xml_node ioPaths,
                               const std::string& inKey,
                               const std::vector<std::string>& inPlaceholders, int inMethod,
                               const restCommands::CommandEntry& inEntry,
                               const std::string& inTag) {
  pugi::xml_node inputElem = itsModel.inputDeclaration(inEntry.name);
  pugi::xml_node outputElem = itsModel.outputDeclaration(inEntry.name);
  qfAssert(inputElem && outputElem);
  // An operation without both declarations is skipped before any path object is created, so such a
  // path may not appear at all.
  if (!inputElem || !outputElem)
    return;
  if (!ioPathObject)
    ioPathObject = object(ioPaths, inKey.c_str());
  const char* methodName = inMethod == restCommands::method_get    ? "get"
                           : inMethod == restCommands::method_post ? "post"
                           : inMethod == restCommands::method_put  ? "put"
                                                                   : "delete";
  pugi::xml_node operation = object(ioPathObject, methodName);

  std::string summary = attribute(inputElem, "description");
  // The summary is the input's description with one trailing period removed.
  if (!summary.empty() && summary.back() == '.')
    summary.pop_back();
  string(operation, "summary", summary);

  // Which elements are excluded, which are path arguments and under which name they show.
  const bool propertyDefinition = qfContainsNoCase(inEntry.name, "PropertyDefinition");
  std::set<std::string> excluded = {"session"};
  if (propertyDefinition)
    excluded.insert("objType");
  std::set<std::string> pathArguments;
  std::map<std::string, std::string> shownAs;
  // Arguments line up with placeholders by position, after a leading "~" is removed. A plain
  // argument whose name differs is listed under the placeholder's name: "zoneRef" at position 0
  // with placeholder "ref" shows as "ref". "objRefs:ref" keeps the objRefs element out.
  for (size_t i = 0; i < inEntry.arguments.size(); ++i) {
    std::string argument = inEntry.arguments[i];
    if (!argument.empty() && argument.front() == '~')
      argument.erase(0, 1);
    if (i < inPlaceholders.size() && argument != inPlaceholders[i] &&
        argument.find(':') == std::string::npos)
      shownAs[argument] = inPlaceholders[i];
    if (qfEqualsNoCase(argument, "objRefs:ref"))
      excluded.insert("objRefs");
    pathArguments.insert(argument);
  }

  pugi::xml_node parameters = array(operation, "parameters");
  std::set<std::string> listed;
  bool body = false;
  const bool withBody =
      inMethod == restCommands::method_post || inMethod == restCommands::method_put;
  // Each input element becomes one of four things: a path parameter, listed once under its shown
  // name; part of the body for POST and PUT; a $ref to a shared parameter; or a plain query
  // parameter.
  for (pugi::xml_node element : sequenceElements(inputElem)) {
    const std::string name = attribute(element, "name");
    if (excluded.count(name))
      continue;
    if (pathArguments.count(name)) {
      auto shown = shownAs.find(name);
      const std::string& pathName = shown == shownAs.end() ? name : shown->second;
      if (listed.insert(pathName).second)
        writeParameter(objectItem(parameters), pathName, attribute(element, "description"), "path",
                       true, attribute(element, "type"));
    } else if (withBody) {
      body = true;
    } else if (auto shared = itsShared.find(name); shared != itsShared.end()) {
      string(objectItem(parameters), "$ref", "#/parameters/" + shared->second);
    } else {
      writeParameter(objectItem(parameters), name, attribute(element, "description"), "query",
                     isRequired(element), attribute(element, "type"));
    }
  }
  // Placeholders that no input element already covered are added as string path parameters.
  for (const std::string& placeholder : inPlaceholders) {
    if (!listed.insert(placeholder).second)
      continue;
    std::string description;
    if (qfContainsNoCase(placeholder, "ref"))
      description =
          propertyDefinition ? "An optional reference to an object." : "A reference to an object.";
    writeParameter(objectItem(parameters), placeholder, description, "path", !propertyDefinition,
                   "s:string");
  }
  if (body) {
    pugi::xml_node item = objectItem(parameters);
    string(item, "in", "body");
    string(item, "name", "body");
    boolean(item, "required", true);
    // The body refers to the definition named after the command, which writeDefinitions looks up
    // as "tns:" plus that name.
    reference(object(item, "schema"), inEntry.name);
    // The path names the object; a body argument of the same name would only contradict it
    // (the gateway takes the path's value). Several routes may share one command and its
    // definition: only what every one of them takes from its path stays out.
    std::set<std::string> exclusions = excluded;
    exclusions.insert(inPlaceholders.begin(), inPlaceholders.end());
    for (const std::string& argument : pathArguments)
      if (argument.find(':') == std::string::npos)
        exclusions.insert(argument);
    // The first route that uses the command stores its set, and later routes keep only the names
    // they also exclude. Example: {session, ref, zoneRef} and then {session, ref} leave {session,
    // ref}.
    auto [known, isNew] = itsBodyExclusions.try_emplace(inEntry.name, exclusions);
    if (!isNew)
      std::erase_if(known->second,
                    [&](const std::string& inName) { return !exclusions.count(inName); });
  }

  writeResponses(operation, inMethod, outputElem);
  stringItem(array(operation, "tags"), inTag);
}

void Generator::writeResponses(pugi::xml_node ioOperation, int inMethod, pugi::xml_node inOutput) {
  pugi::xml_node responses = object(ioOperation, "responses");
  const std::vector<pugi::xml_node> elements = sequenceElements(inOutput);
  if (!elements.empty()) {
    // POST answers 201 and other methods 200. An output without elements answers 204 with no
    // schema.
    const bool post = inMethod == restCommands::method_post;
    pugi::xml_node response = object(responses, post ? "201" : "200");
    string(response, "description",
           post ? "Successful operation. Object created." : "Successful operation.");
    pugi::xml_node schema = object(response, "schema");
    // Outputs with three or more elements get a shared definition; smaller ones are written
    // inline.
    if (elements.size() >= 3)
      reference(schema, attribute(inOutput, "name"));
    else
      writeComplex(schema, inOutput, {}, true);
  } else {
    string(object(responses, "204"), "description", "Successful operation.");
  }
  pugi::xml_node defaultResponse = object(responses, "default");
  string(defaultResponse, "description", "Unexpected error.");
  string(object(defaultResponse, "schema"), "$ref", std::string(kDefinitionsRef) + "Error");
}

void Generator::writeDefinitions(pugi::xml_node ioRoot) {
  pugi::xml_node definitions = object(ioRoot, "definitions");
  // Writing a definition can queue further names, so batches are taken until none are left. clear
  // restores a known state after the move.
  while (!itsPending.empty()) {
    const std::set<std::string> batch = std::move(itsPending);
    itsPending.clear();
    for (const std::string& name : batch) {
      if (itsDefined.count(name))
        continue;
      // A name whose declaration is neither a simpleType nor complex is dropped without a
      // definition.
      pugi::xml_node decl = itsModel.lookUpExact("tns:" + name);
      if (isNamed(decl, "s:element")) {
        pugi::xml_node objElem = decl.child("s:complexType");
        qfAssert(objElem);
        if (!objElem)
          continue;
      }
      if (isNamed(decl, "s:simpleType")) {
        itsDefined.insert(name);
        writeSimpleType(object(definitions, name.c_str()), decl);
      } else if (complexTypeOf(decl)) {
        itsDefined.insert(name);
        // operator[] gives names that never had a body an empty exclusion set.
        writeComplex(object(definitions, name.c_str()), decl, itsBodyExclusions[name], true);
      }
    }
  }
  // These two are always added last, as the targets of the fixed $refs in writeSchema and
  // writeResponses.
  pugi::xml_node map = object(definitions, "CustomPropertyMap");
  string(map, "description", "Custom properties as key, value pair");
  string(map, "type", "object");
  object(map, "additionalProperties");
  string(object(map, "example"), "key", "value");
  pugi::xml_node error = object(object(definitions, "Error"), "properties");
  pugi::xml_node code = object(error, "code");
  string(code, "type", "integer");
  string(code, "format", "int64");
  string(object(error, "message"), "type", "string");
}

void Generator::build(std::string_view inOriginalUrl, pugi::xml_node ioRoot) {
  ioRoot.append_attribute("type") = "object";
  string(ioRoot, "swagger", "2.0");
  pugi::xml_node info = object(ioRoot, "info");
  string(info, "title", "Zelmora REST API");
  string(info, "description", std::string(kDescription) + kDocumentationUrl + "). \n\n");
  pugi::xml_node licence = object(info, "license");
  string(licence, "name", "License Terms and Conditions");
  string(licence, "url", kLicenceUrl);
  string(info, "version", "2.0");
  string(ioRoot, "host", hostOf(inOriginalUrl));
  string(ioRoot, "basePath", basePathOf(inOriginalUrl));
  pugi::xml_node schemes = array(ioRoot, "schemes");
  stringItem(schemes, "http");
  stringItem(schemes, "https");
  for (const char* name : {"consumes", "produces"}) {
    pugi::xml_node types = array(ioRoot, name);
    stringItem(types, "application/json");
    stringItem(types, "application/xml");
  }
  pugi::xml_node docs = object(ioRoot, "externalDocs");
  string(docs, "description", "REST API Documentation");
  string(docs, "url", kDocumentationUrl);

  // Shared parameters must exist before the paths so that operations can $ref them.
  writeSharedParameters(ioRoot);

  pugi::xml_node paths = object(ioRoot, "paths");
  for (const auto& [key, child] : restCommands::root().children()) {
    // itsTags ignores case, so tags are listed once each, in that order.
    itsTags[key] = tagText(key);
    writePaths(*child, paths);
  }

  // Definitions come after the paths, which queue the pending names and the body exclusions.
  writeDefinitions(ioRoot);

  pugi::xml_node basic = object(object(ioRoot, "securityDefinitions"), "basicAuth");
  string(basic, "type", "basic");
  string(basic, "description", "HTTP Basic Authentication. Works over `HTTP` and `HTTPS`");
  array(objectItem(array(ioRoot, "security")), "basicAuth");

  pugi::xml_node tags = array(ioRoot, "tags");
  for (const auto& [name, text] : itsTags) {
    pugi::xml_node tag = objectItem(tags);
    string(tag, "name", name);
    string(tag, "description", text);
  }
}

void build(const qfWSDL& inModel, std::string_view inOriginalUrl, pugi::xml_node ioRoot) {
  Generator(inModel).build(inOriginalUrl, ioRoot);
}

bool document(xmlWSDLCache& ioWSDLCache, const xmlSessionSettings& inSettings,
              std::string_view inOriginalUrl, const qfHTTP::Headers& inArguments,
              std::string& outText) {
  outText.clear();
  std::string server;
  // The "server" argument is ignored when the central server is fixed. An empty server is named in
  // the error by the settings' default server.
  if (const auto argument = inArguments.find("server");
      argument != inArguments.end() && !inSettings.fixedCentralServer)
    server = argument->second;
  try {
    const std::shared_ptr<const qfWSDL> model = ioWSDLCache.getWSDL(server);
    // A model that could not be fetched knows no command.
    if (!model || model->commands().empty())
      throw qfException(qfErr_protocol,
                        "Unable to retrieve the WSDL from the central server \"$s\".", 's',
                        server.empty() ? inSettings.defaultServer : server);
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("swagger");
    build(*model, inOriginalUrl, root);
    qfJSON::toJSON(root, outText, 0);
    return true;
  } catch (const std::exception& error) {
    outText = fromException(error).getText();
    qfLog().logFormat(2, "Swagger document not generated: %s", outText);
    return false;
  }
}

std::string tagText(std::string_view inCollection) {
  // An unknown collection gets an empty tag text. Otherwise a kTagTexts entry matched by type name
  // wins over the display name.
  const std::optional<int> type = qfObjReference::findTypeOfCollection(inCollection);
  if (!type)
    return {};
  const std::string_view typeName = kObjectType[*type][col_typeName];
  for (const TagText& tag : kTagTexts)
    if (typeName == tag.typeName)
      return tag.text;
  return qfObjReference::displayName(*type, true);
}

namespace {

// The authority and the path of an original URL ("http://h:8111/api/x?y" -> h:8111, /api/x).
std::pair<std::string_view, std::string_view> splitUrl(std::string_view inUrl) {
  // Without "://" the text is read from its start. Without a slash after the authority, the path
  // is empty.
  const size_t scheme = inUrl.find("://");
  if (scheme != std::string_view::npos)
    inUrl.remove_prefix(scheme + 3);
  inUrl = inUrl.substr(0, inUrl.find_first_of("?#"));
  const size_t slash = inUrl.find('/');
  if (slash == std::string_view::npos)
    return {inUrl, {}};
  return {inUrl.substr(0, slash), inUrl.substr(slash)};
}

} // namespace

std::string hostOf(std::string_view inOriginalUrl) {
  return std::string(splitUrl(inOriginalUrl).first);
}

std::string basePathOf(std::string_view inOriginalUrl) {
  std::string_view path = splitUrl(inOriginalUrl).second;
  if (qfEndsWithNoCase(path, "/swagger.json"))
    path.remove_suffix(13);
  std::string base(path);
  if (!qfEndsWithNoCase(base, "/v2"))
    base += "/v2";
  return base;
}

} // namespace xmlSwagger
