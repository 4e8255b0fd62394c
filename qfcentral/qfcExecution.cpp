/*
 * Carries one command's run from its XML element to the store and the reply. The constructor
 * checks every argument against the command's input declarations before any handler runs. Handlers
 * then read typed values through text, number and flag, and turn references into store objects
 * through resolve. They build or change objects with addObject and applyField, which keep the
 * schema's required, read-only and secret rules, and write replies with writeObject.
 * Referenced-object types and custom property definitions are cached in the instance, so one
 * instance serves exactly one command.
 */
#include "qfcentral/qfcExecution.h"

#include <algorithm>
#include <optional>
#include <set>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/datastruct/qfObjReference.h"
#include "lattix/util/qfIPv6.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcIPAMCommands.h"
#include "qfcentral/qfcObjectTypes.h"
#include "qfcentral/qfcPassword.h"
#include "qfcentral/qfcReports.h"

using Object = qfcStore::Object;

using Object = qfcStore::Object;

// The value fills $v and the argument name fills $a. Callers pass "(structure)" or "" where the
// value has no text of its own.
[[noreturn]] void qfcInvalid(const std::string& inName, const std::string& inValue) {
  throw qfException(qfcErr_invalidArgument, kTextInvalidValue, 'v', inValue, 'a', inName);
}

// The range check keeps the lookup inside kObjectType. Type 0 is inside the table and yields its
// row's name.
std::string qfcTypeNameOf(int inType) {
  if (inType < 0 || inType >= kObjectTypeCount)
    return "Unknown";
  return std::string(kObjectType[inType][col_typeName]);
}

// Type 3 with id 42 gives "{#3-#42}". resolve reads this form back: the digits after the first '#'
// are the type, and "#42" after the dash is loaded by id.
std::string qfcRefText(int inType, int64_t inId) {
  return "{#" + std::to_string(inType) + "-#" + std::to_string(inId) + "}";
}

// Only element nodes count. "<a>x</a>" is false and "<a><b/></a>" is true.
bool qfcHasElementChild(pugi::xml_node inNode) {
  for (pugi::xml_node child = inNode.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element)
      return true;
  return false;
}

// Checks the text of a simple-typed value; returns the stored form.
std::string qfcCheckSimple(const std::string& inName, const std::string& inType,
                           const std::string& inValue) {
  // The length check runs before stoull, so no string of more than ten digits reaches it.
  // "4294967295" passes; "4294967296" has ten digits but exceeds the limit and is rejected.
  if (inType == "uint") {
    if (!qfIsDigits(inValue) || inValue.size() > 10 || std::stoull(inValue) > 0xFFFFFFFFull)
      qfcInvalid(inName, inValue);
  } else if (inType == "int") {
    // The sign is stripped only for the digit and length checks; stoll parses the whole text with
    // its sign. The accepted range is -2147483648 to 2147483647, so "-2147483649" fails the lower
    // bound.
    std::string_view digits = inValue;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
      digits.remove_prefix(1);
    if (!qfIsDigits(digits) || digits.size() > 10 || std::stoll(inValue) > 0x7FFFFFFFll ||
        std::stoll(inValue) < -0x80000000ll)
      qfcInvalid(inName, inValue);
  } else if (inType == "boolean") {
    // The match ignores case and the value is normalised, so "Y" is stored as "true". flag depends
    // on this, because it compares with "true" only. Any other word is invalid.
    for (const char* yes : {"1", "true", "t", "yes", "y"})
      if (qfEqualsNoCase(inValue, yes))
        return "true";
    for (const char* no : {"0", "false", "f", "no", "n"})
      if (qfEqualsNoCase(inValue, no))
        return "false";
    qfcInvalid(inName, inValue);
  } else if (inType == "IPAddress") {
    qfIPv6 address;
    if (!address.parse(inValue))
      qfcInvalid(inName, inValue);
    // An address is stored in qfIPv6's text form, not as typed.
    return address.toText();
  } else if (inType == "IPOrHostname") {
    qfIPv6 address;
    if (address.parse(inValue))
      return address.toText();
    // Text that does not parse as an address must be a host name. It may have 1 to 253 characters,
    // each a letter, digit, '-', '.' or '_', and is returned as given.
    if (inValue.empty() || inValue.size() > 253 ||
        !std::all_of(inValue.begin(), inValue.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        }))
      qfcInvalid(inName, inValue);
  } else if (inType == "DateTime") {
    // YYYY-MM-DD with an optional time.
    if (inValue.size() < 10 || !qfIsDigits(inValue.substr(0, 4)) || inValue[4] != '-' ||
        !qfIsDigits(inValue.substr(5, 2)) || inValue[7] != '-' || !qfIsDigits(inValue.substr(8, 2)))
      qfcInvalid(inName, inValue);
  }
  // Types not handled above, such as "string", return the value unchanged. So do uint, int, host
  // names and DateTime once they pass their checks.
  return inValue;
}

qfcExecution::qfcExecution(qfcStore& ioStore, qfcServerContext* inContext,
                           const qfcCommand& inCommand, pugi::xml_node inElement,
                           const qfcSession& inSession)
    : itsStore(ioStore), itsContext(inContext), itsCommand(inCommand), itsSession(inSession) {
  // Only element children are arguments. The session element is skipped and never lands in
  // itsArgs.
  for (pugi::xml_node child = inElement.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element)
      continue;
    const std::string name = child.name();
    if (name == "session")
      continue;
    const qfcDecl* decl = findDecl(name);
    if (decl == nullptr)
      throw qfException(qfcErr_invalidArgument, "Unknown argument \"$a\" for \"$c\".", 'a', name,
                        'c', inCommand.name);
    // emplace fails on a name already present, which rejects repeats such as two "<zone>"
    // children.
    if (!itsArgs.emplace(name, child).second)
      throw qfException(qfcErr_invalidArgument, "Argument \"$a\" given twice.", 'a', name);
    // Array arguments and structured types may hold child elements. A simple scalar must not.
    if (!decl->array && qfcIsSimpleType(decl->type) && qfcHasElementChild(child))
      qfcInvalid(name, "(structure)");
  }
  // A missing required argument; the first by name when several are missing.
  const std::string* missing = nullptr;
  for (const qfcDecl& decl : *inCommand.inputDecls)
    if (decl.required && itsArgs.find(decl.name) == itsArgs.end() &&
        (missing == nullptr || decl.name < *missing))
      missing = &decl.name;
  // Because the smallest name wins, the reported name does not depend on declaration order. With
  // "zone" and "name" both missing, "name" is reported.
  if (missing != nullptr)
    throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', *missing, 'c',
                      inCommand.name);
}

// This is a linear scan of the command's declarations, and the first match wins. A null result is
// what lets the constructor reject undeclared names.
const qfcDecl* qfcExecution::findDecl(std::string_view inName) const {
  for (const qfcDecl& decl : *itsCommand.inputDecls)
    if (decl.name == inName)
      return &decl;
  return nullptr;
}

pugi::xml_node qfcExecution::arg(const std::string& inName) const {
  auto found = itsArgs.find(inName);
  // An absent argument gives a null node. refArray iterates it as having no children and returns
  // an empty vector.
  return found == itsArgs.end() ? pugi::xml_node() : found->second;
}

// The default applies only to an absent argument. ObjRef and ObjectType values are left unchecked
// here because refArg, refArray and objTypeArg interpret them.
std::string qfcExecution::text(const std::string& inName, const std::string& inDefault) const {
  pugi::xml_node node = arg(inName);
  if (!node)
    return inDefault;
  std::string value = qfXMLUtil::childText(node, "");
  const qfcDecl* decl = findDecl(inName);
  if (decl != nullptr && qfcIsSimpleType(decl->type) && decl->type != "ObjRef" &&
      decl->type != "ObjectType")
    value = qfcCheckSimple(inName, decl->type, value);
  return value;
}

uint32_t qfcExecution::number(const std::string& inName, uint32_t inDefault) const {
  const std::string value = text(inName);
  // An empty text gives the default. A uint-declared value has already passed qfcCheckSimple's
  // range check in text, so "25" becomes 25.
  return value.empty() ? inDefault : static_cast<uint32_t>(std::stoul(value));
}

bool qfcExecution::flag(const std::string& inName, bool inDefault) const {
  const std::string value = text(inName);
  // Boolean values arrive normalised from text, so "yes" gives true and "0" gives false.
  return value.empty() ? inDefault : value == "true";
}

Object qfcExecution::refArg(const std::string& inName, int inType, bool inMaterialize) {
  return resolve(qfXMLUtil::childText(arg(inName), ""), inType, inName, inMaterialize);
}

// Each element child of the array argument is one reference, resolved without materializing. Any
// failure names the array argument in its error.
std::vector<Object> qfcExecution::refArray(const std::string& inName, int inType) {
  std::vector<Object> result;
  for (pugi::xml_node item : arg(inName).children())
    if (item.type() == pugi::node_element)
      result.push_back(resolve(qfXMLUtil::childText(item, ""), inType, inName));
  return result;
}

// The value may be a type name or a collection name, tried in that order. The type must also have
// a schema; otherwise the argument is invalid.
int qfcExecution::objTypeArg(const std::string& inName) {
  const std::string value = qfXMLUtil::childText(arg(inName), "");
  std::optional<int> type = qfObjReference::findTypeOfTypeName(value);
  if (!type)
    type = qfObjReference::findTypeOfCollection(value);
  if (!type || !qfcFindSchema(*type))
    qfcInvalid(inName, value);
  return *type;
}

// The first non-array ObjRef declaration is taken, in declaration order, and resolved against the
// command's objType. An empty Object means the command declares no such input; a declared but
// absent one throws the missing-argument error in resolve.
Object qfcExecution::ownerArg() {
  for (const qfcDecl& decl : *itsCommand.inputDecls)
    if (decl.type == "ObjRef" && !decl.array)
      return refArg(decl.name, itsCommand.objType);
  return Object{};
}

pugi::xml_node qfcExecution::reply(pugi::xml_node outReply) {
  // For example, a command named "addItem" gets an "addItemResponse" element.
  return outReply.append_child((std::string(itsCommand.name) + "Response").c_str());
}

void qfcExecution::record(const Object& inObject, const char* inAction, const std::string& inText) {
  // The entry takes the id, type and name from the given object, not from the store. That is why
  // removeObject can record after the row is gone.
  itsStore.addHistory(inObject.id, inObject.type, inObject.name, itsSession.userName, inAction,
                      inText);
}

// Accepted forms are "{#type-#id}", "{#type-name}" and "{-name}", plus outer forms that
// qfObjReference::internalForm converts. For example, "{#3-#42}" gives inner "#3-#42", dash at 2,
// type 3, then "#42", which loads id 42. "{-www}" leaves the type at 0, so inType decides.
Object qfcExecution::resolve(const std::string& inText, int inType, const std::string& inArgName,
                             bool inMaterialize) {
  std::string ref = inText;
  if (ref.empty())
    throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', inArgName, 'c',
                      itsCommand.name);
  if (ref[0] != '{') {
    try {
      ref = qfObjReference::internalForm(ref);
    } catch (const qfException&) {
      throw qfException(qfcErr_invalidArgument, kTextInvalidReference, 'r', inText);
    }
  }
  // "{-x}" is the shortest valid reference, at four characters.
  if (ref.size() < 4 || ref.front() != '{' || ref.back() != '}')
    throw qfException(qfcErr_invalidArgument, kTextInvalidReference, 'r', inText);
  std::string_view inner(ref);
  inner = inner.substr(1, inner.size() - 2);
  int type = 0;
  if (!inner.empty() && inner[0] == '#') {
    const size_t dash = inner.find('-');
    // A dash at position 2 to 4 allows a type number of one to three digits.
    if (dash == std::string_view::npos || dash < 2 || dash > 4 ||
        !qfIsDigits(inner.substr(1, dash - 1)))
      throw qfException(qfcErr_invalidArgument, kTextInvalidReference, 'r', inText);
    type = std::stoi(std::string(inner.substr(1, dash - 1)));
    inner.remove_prefix(dash);
  }
  // Type 0 means the reference names no type. Numbers at or past kObjectTypeCount are rejected
  // before any lookup.
  if (inner.empty() || inner[0] != '-' || inner.size() < 2 || type >= kObjectTypeCount)
    throw qfException(qfcErr_invalidArgument, kTextInvalidReference, 'r', inText);
  inner.remove_prefix(1);
  // A conflict is an error only when both the reference and the caller name a type. When either is
  // 0, the other one decides.
  if (inType != 0 && type != 0 && type != inType)
    throw qfException(qfcErr_invalidArgument, kTextWrongType, 'r', inText, 't',
                      qfcTypeNameOf(inType));
  const int wanted = type != 0 ? type : inType;

  std::optional<Object> found;
  // At most 18 digits after the '#' keep stoll inside int64_t. The type is checked after loading,
  // not before.
  if (inner[0] == '#' && qfIsDigits(inner.substr(1)) && inner.size() <= 19) {
    found = itsStore.load(std::stoll(std::string(inner.substr(1))));
  } else {
    const std::string name(inner);
    std::vector<int64_t> ids = itsStore.findByName(wanted, name);
    const size_t slash = name.rfind('/');
    // When the full name finds nothing and it has a slash with text on both sides, the part before
    // the last slash is looked up in all types. If that part is unique, the last part is looked up
    // as its child. "example.com/www" looks for "www" under "example.com".
    if (ids.empty() && slash != std::string::npos && slash > 0 && slash + 1 < name.size()) {
      const std::vector<int64_t> parents = itsStore.findByName(0, name.substr(0, slash));
      if (parents.size() == 1)
        ids = itsStore.findChildByName(parents[0], wanted, name.substr(slash + 1));
    }
    // Several matches are an error rather than a choice. A parent part that is not unique ends as
    // not found.
    if (ids.size() > 1)
      throw qfException(qfcErr_invalidArgument, kTextAmbiguous, 'r', inText);
    if (ids.size() == 1) {
      found = itsStore.load(ids[0]);
    } else if (wanted == t_ipAddress) {
      // An address without a record of its own: a free address of its range.
      qfIPv6 address;
      if (address.parse(name)) {
        // A result of 0 means no range holds the address, and the reference ends as not found.
        // Without inMaterialize the returned object keeps id 0, and applyField rejects such a
        // target.
        const int64_t range = qfcInnermostRange(itsStore, address, address, 0);
        if (range != 0) {
          Object object;
          object.type = t_ipAddress;
          object.name = address.toText();
          object.parentId = range;
          object.fields["address"] = object.name;
          object.fields["state"] = "Free";
          if (inMaterialize) {
            object.id = itsStore.insertObject(t_ipAddress, object.name, range);
            itsStore.setField(object.id, "address", object.name);
            itsStore.setField(object.id, "state", "Free");
          }
          return object;
        }
      }
    }
  }
  if (!found)
    throw qfException(qfcErr_notFound, kTextNotFound, 'r', inText);
  // The loaded type is checked against the wanted type, so "#id" references to objects of another
  // type are rejected.
  if (wanted != 0 && found->type != wanted)
    throw qfException(qfcErr_invalidArgument, kTextWrongType, 'r', inText, 't',
                      qfcTypeNameOf(wanted));
  return *found;
}

std::string qfcExecution::fieldOutput(const qfcField& inField, const std::string& inValue) {
  if (std::string_view(inField.type) != "ObjRef")
    return inValue;
  // ObjRef fields hold a decimal id. Text that is not at most 18 digits shows as empty.
  if (!qfIsDigits(inValue) || inValue.size() > 18)
    return "";
  const int64_t id = std::stoll(inValue);
  auto known = itsRefTypes.find(id);
  // Each id's type is fetched from the store once per command, including misses. A type of 0 shows
  // as an empty value.
  if (known == itsRefTypes.end())
    known = itsRefTypes.emplace(id, itsStore.typeOf(id)).first;
  return known->second != 0 ? qfcRefText(known->second, id) : "";
}

void qfcExecution::writeObject(pugi::xml_node ioParent, const Object& inObject,
                               const std::string& inElement) {
  pugi::xml_node element = ioParent.append_child(inElement.c_str());
  // An unsaved object, such as a free address from resolve, gets "{#type-name}" instead. resolve
  // accepts that form back.
  const std::string ref = inObject.id != 0
                              ? qfcRefText(inObject.type, inObject.id)
                              : "{#" + std::to_string(inObject.type) + "-" + inObject.name + "}";
  element.append_child("ref").text() = ref.c_str();
  element.append_child("name").text() = inObject.name.c_str();
  const qfcObjectSchema* schema = qfcFindSchema(inObject.type);
  if (!schema)
    return;
  // Fields are written in schema order. Absent fields are omitted, but a parent field of an object
  // without a parent is written empty.
  for (const qfcField& field : schema->fields) {
    // Secret and hidden fields never appear in replies.
    if (field.flags & (field_secret | field_hidden))
      continue;
    std::string value;
    if (field.flags & field_parent) {
      if (inObject.parentId != 0)
        value = fieldOutput(field, std::to_string(inObject.parentId));
    } else {
      auto found = inObject.fields.find(field.name);
      if (found == inObject.fields.end())
        continue;
      value = fieldOutput(field, found->second);
    }
    element.append_child(field.name).text() = value.c_str();
  }
  // Every custom property defined for the type is listed. Where the object has no value, the
  // definition's default is shown. The definitions are cached per type in itsDefs.
  pugi::xml_node custom = element.append_child("customProperties");
  auto defs = itsDefs.find(inObject.type);
  if (defs == itsDefs.end())
    defs = itsDefs.emplace(inObject.type, itsStore.propertyDefs(inObject.type)).first;
  for (const qfcStore::PropertyDef& def : defs->second) {
    auto found = inObject.fields.find(def.name);
    pugi::xml_node property = custom.append_child("property");
    property.append_child("name").text() = def.name.c_str();
    property.append_child("value").text() =
        (found != inObject.fields.end() ? found->second : def.defaultValue).c_str();
  }
}

// Names are checked in order: "name", then the read-only pseudo fields, then schema fields, then
// custom properties. A hidden schema field is treated as absent and falls through to the custom
// property lookup.
void qfcExecution::applyField(Object& ioObject, const qfcObjectSchema& inSchema,
                              const std::string& inName, const std::string& inValue,
                              bool inAdding) {
  if (inName == "name") {
    if (inValue.empty() && inSchema.nameRequired)
      qfcInvalid(inName, inValue);
    ioObject.name = inValue;
    return;
  }
  if (inName == "ref" || inName == "customProperties")
    throw qfException(qfcErr_invalidArgument, kTextReadOnlyProperty, 'p', inName);
  const qfcField* field = qfcFindField(inSchema, inName);
  if (field && (field->flags & field_hidden))
    field = nullptr;
  if (!field) {
    const std::optional<qfcStore::PropertyDef> def = itsStore.propertyDef(ioObject.type, inName);
    if (!def)
      throw qfException(qfcErr_invalidArgument, kTextUnknownProperty, 'p', inName, 't',
                        qfcTypeNameOf(ioObject.type));
    // A read-only custom property may be given only when the object is added.
    if (def->readOnly && !inAdding)
      throw qfException(qfcErr_invalidArgument, kTextReadOnlyProperty, 'p', inName);
    // Custom types outside this list are checked as "string", which passes unchanged. An empty
    // value is stored without any check.
    const std::string simple = def->type == "int" || def->type == "uint" ||
                                       def->type == "boolean" || def->type == "IPAddress" ||
                                       def->type == "DateTime"
                                   ? def->type
                                   : "string";
    ioObject.fields[def->name] =
        inValue.empty() ? inValue : qfcCheckSimple(inName, simple, inValue);
    return;
  }
  // A range's "from" and "to" can be set only while adding. Fields flagged read-only can never be
  // set here.
  if ((field->flags & field_readOnly) ||
      (!inAdding && ioObject.type == t_range && (inName == "from" || inName == "to")))
    throw qfException(qfcErr_invalidArgument, kTextReadOnlyProperty, 'p', inName);
  const std::string type = field->type;
  // The plain value is never stored. Its hash goes under "passwordHash", whatever the field's
  // name, and an empty value is rejected.
  if (field->flags & field_secret) {
    if (inValue.empty())
      qfcInvalid(inName, "");
    ioObject.fields["passwordHash"] = qfcPassword::hash(inValue);
    return;
  }
  if (type == "ObjRef") {
    // An empty value clears an ordinary reference. A parent reference cannot be cleared.
    if (inValue.empty()) {
      if (field->flags & field_parent)
        throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', inName, 'c',
                          itsCommand.name);
      ioObject.fields.erase(inName);
      return;
    }
    const Object target = resolve(inValue, field->refType, inName);
    // An id of 0 is a free address that was not materialized, which cannot be referenced.
    if (target.id == 0)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', inValue);
    // A parent is kept in parentId. Other references are stored as decimal id text, which
    // fieldOutput turns back into "{#type-#id}".
    if (field->flags & field_parent)
      ioObject.parentId = target.id;
    else
      ioObject.fields[inName] = std::to_string(target.id);
    return;
  }
  if (inValue.empty() && (field->flags & field_required))
    qfcInvalid(inName, inValue);
  // An empty optional value is kept as an empty field, not erased as an empty reference is.
  ioObject.fields[inName] = inValue.empty() ? inValue : qfcCheckSimple(inName, type, inValue);
}

// Only types with required names are checked, and DNS records are exempt. Users are unique by name
// across all users. Other child objects are unique among siblings of their type, and top-level
// objects among top-level objects of their type.
void qfcExecution::checkUnique(const Object& inObject) {
  const qfcObjectSchema* schema = qfcFindSchema(inObject.type);
  if (!schema || !schema->nameRequired || inObject.type == t_dnsRecord)
    return;
  std::vector<int64_t> same =
      inObject.type == t_user
          ? itsStore.findByName(t_user, inObject.name)
          : (inObject.parentId != 0
                 ? itsStore.findChildByName(inObject.parentId, inObject.type, inObject.name)
                 : itsStore.findByName(inObject.type, inObject.name));
  for (int64_t id : same) {
    // The object's own id is skipped, so rechecking a stored object after a change does not clash
    // with itself.
    if (id == inObject.id)
      continue;
    if (inObject.parentId == 0 && inObject.type != t_user) {
      const std::optional<Object> other = itsStore.load(id);
      // A same-named object that has a parent does not clash with a top-level one.
      if (other && other->parentId != 0)
        continue;
    }
    throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', qfcTypeNameOf(inObject.type),
                      'n', inObject.name);
  }
}

int64_t qfcExecution::addObject(int inType, pugi::xml_node inStruct) {
  const qfcObjectSchema* schema = qfcFindSchema(inType);
  if (!schema)
    throw qfException(qfcErr_notAvailable, kTextNotAvailable, 'c', itsCommand.name);
  Object object;
  object.type = inType;
  std::set<std::string> given;
  // All values go through applyField with inAdding set, so read-only custom properties and range
  // bounds may be given here. "ref" is ignored; customProperties holds name and value pairs.
  for (pugi::xml_node child = inStruct.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element)
      continue;
    const std::string name = child.name();
    if (!given.insert(name).second)
      throw qfException(qfcErr_invalidArgument, "Argument \"$a\" given twice.", 'a', name);
    if (name == "ref")
      continue;
    if (name == "customProperties") {
      for (pugi::xml_node property : child.children("property")) {
        const std::string propertyName = qfXMLUtil::childText(property.child("name"), "");
        applyField(object, *schema, propertyName, qfXMLUtil::childText(property.child("value"), ""),
                   true);
      }
      continue;
    }
    if (qfcHasElementChild(child))
      qfcInvalid(name, "(structure)");
    applyField(object, *schema, name, qfXMLUtil::childText(child, ""), true);
  }
  const std::string element = qfcItemName(inType);
  // Errors name the field as the item element and the field, so a missing required field reads as
  // element/field.
  for (const qfcField& field : schema->fields) {
    if (!(field.flags & field_required))
      continue;
    const bool present =
        (field.flags & field_parent) ? object.parentId != 0 : object.fields.count(field.name) != 0;
    if (!present)
      throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a',
                        element + "/" + field.name, 'c', itsCommand.name);
  }
  if (schema->nameRequired && object.name.empty())
    throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', element + "/name", 'c',
                      itsCommand.name);
  // A mandatory property with a default may be left out. It is not stored, and writeObject shows
  // the default.
  for (const qfcStore::PropertyDef& def : itsStore.propertyDefs(inType))
    if (def.mandatory && def.defaultValue.empty() && object.fields.count(def.name) == 0)
      throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', element + "/" + def.name,
                        'c', itsCommand.name);

  if (inType == t_range)
    qfcPlaceRange(itsStore, object);
  else if (object.name.empty() && object.fields.count("from") && object.fields.count("to"))
    object.name = object.fields["from"] + "-" + object.fields["to"];
  else if (object.name.empty() && object.fields.count("address"))
    object.name = object.fields["address"];
  if (inType == t_user && !object.fields.count("enabled"))
    object.fields["enabled"] = "true";
  // Uniqueness is checked before insertObject, so nothing is written when a name clashes.
  checkUnique(object);

  object.id = itsStore.insertObject(inType, object.name, object.parentId);
  for (const auto& [name, value] : object.fields)
    itsStore.setField(object.id, name, value);
  // qfcAdoptEnclosed runs after the insert because it needs the new range's id.
  if (inType == t_range)
    qfcAdoptEnclosed(itsStore, object);
  record(object, "Created", "");
  if (inType == t_reportDefinition)
    qfcReports::generate(itsStore, object, itsSession.userName);
  return object.id;
}

void qfcExecution::removeObject(const Object& inObject) {
  // The range's children are moved before the row is removed.
  if (inObject.type == t_range)
    qfcLiftRangeChildren(itsStore, inObject);
  // A session may not remove its own user.
  if (inObject.type == t_user && inObject.id == itsSession.userId)
    throw qfException(qfcErr_inUse, kTextInUse, 't', "User", 'n', inObject.name);
  itsStore.removeObject(inObject.id);
  record(inObject, "Removed", "");
}
