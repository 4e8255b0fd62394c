/*
 * Command handlers for generic store objects, each reading its arguments from the qfcExecution and
 * writing its answer under the reply node. A listing loads the objects of the command's type and
 * narrows them by reference arguments, then by the filter text, before sorting and paging them.
 * Changes are made on a copy of the loaded object and written back only as differences from its
 * loaded state, with a history record. Property definitions, folders and flags read and write the
 * store directly.
 */
#include "qfcentral/qfcObjectCommands.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcDNSCommands.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcFilter.h"
#include "qfcentral/qfcObjectTypes.h"

using Object = qfcStore::Object;

void qfcListObjects(qfcExecution& ioRun, pugi::xml_node outReply) {
  const int type = ioRun.command().objType;
  const qfcObjectSchema* schema = qfcFindSchema(type);
  std::vector<Object> objects;
  std::optional<std::set<int64_t>> allowed;
  // Keeps only ids present both in allowed and in inIds, so several membership arguments combine
  // as AND: allowed {1,2,3} with inIds {2,3,4} leaves {2,3}. While allowed holds no set, no
  // membership restriction applies.
  auto restrict = [&](const std::vector<int64_t>& inIds) {
    std::set<int64_t> ids(inIds.begin(), inIds.end());
    if (allowed) {
      std::set<int64_t> both;
      std::set_intersection(allowed->begin(), allowed->end(), ids.begin(), ids.end(),
                            std::inserter(both, both.begin()));
      ids.swap(both);
    }
    allowed = std::move(ids);
  };
  std::optional<int64_t> parent;
  std::vector<std::pair<std::string, int64_t>> fieldFilters;
  // Only ObjRef arguments narrow the list. Each is read in one of three ways: as a schema field,
  // as another name for the parent when the type is not a user, group or role, or as a membership
  // link.
  for (const auto& [name, node] : ioRun.args()) {
    const qfcDecl& decl = *ioRun.findDecl(name);
    if (decl.type != "ObjRef")
      continue;
    const qfcField* field = schema ? qfcFindField(*schema, name) : nullptr;
    if (field) {
      const Object target = ioRun.refArg(name, field->refType);
      // A parent field becomes the parent passed to loadAll. Any other reference field must match
      // the stored field text.
      if (field->flags & field_parent)
        parent = target.id;
      else
        fieldFilters.emplace_back(name, target.id);
      continue;
    }
    if (type != t_user && type != t_group && type != t_role) {
      // Another name for the parent (a reservation's owner may be a range).
      parent = ioRun.refArg(name, 0).id;
      continue;
    }
    // Membership: users, groups and roles of one another.
    const Object target = ioRun.refArg(name, name == "userRef"    ? t_user
                                             : name == "groupRef" ? t_group
                                             : name == "roleRef"  ? t_role
                                                                  : 0);
    // The flag is true when the listed type comes first in the link name and the target second.
    // Listing users by groupRef reads userGroup with true; listing groups by userRef reads it with
    // false.
    if (type == t_user)
      restrict(
          ioRun.store().linked(name == "groupRef" ? "userGroup" : "userRole", target.id, true));
    else if (type == t_group)
      restrict(name == "userRef" ? ioRun.store().linked("userGroup", target.id, false)
                                 : ioRun.store().linked("groupRole", target.id, true));
    else if (type == t_role)
      restrict(
          ioRun.store().linked(name == "userRef" ? "userRole" : "groupRole", target.id, false));
  }
  for (Object& object : ioRun.store().loadAll(type, parent)) {
    if (allowed && !allowed->count(object.id))
      continue;
    bool keep = true;
    // Every field filter must hold, and the comparison is made on decimal text, so a target with
    // id 42 keeps only objects whose field reads exactly "42".
    for (const auto& [field, id] : fieldFilters) {
      auto found = object.fields.find(field);
      keep = keep && found != object.fields.end() && found->second == std::to_string(id);
    }
    if (keep)
      objects.push_back(std::move(object));
  }

  // Filter, sort, page.
  const std::vector<qfcFilterTerm> terms = qfcParseFilter(ioRun.text("filter"));
  // Gives the text that filters and sorts see. An empty field or "name" gives the name, and "id"
  // gives the id as decimal text. Secret or hidden schema fields give nothing, and the parent goes
  // through fieldOutput. Any other field is the stored one matched without regard to case, except
  // that passwordHash always reads empty.
  auto valueOf = [&](const Object& inObject, const std::string& inField) -> std::string {
    if (inField.empty() || inField == "name")
      return inObject.name;
    if (inField == "id")
      return std::to_string(inObject.id);
    if (schema) {
      if (const qfcField* field = qfcFindField(*schema, inField)) {
        if (field->flags & (field_secret | field_hidden))
          return "";
        if (field->flags & field_parent)
          return inObject.parentId ? ioRun.fieldOutput(*field, std::to_string(inObject.parentId))
                                   : "";
      }
    }
    for (const auto& [key, value] : inObject.fields)
      if (qfEqualsNoCase(key, inField))
        return key == "passwordHash" ? "" : value;
    return "";
  };
  std::vector<Object> kept;
  for (Object& object : objects) {
    bool keep = true;
    for (const qfcFilterTerm& term : terms)
      keep = keep && qfcMatches(term, valueOf(object, term.field));
    if (keep)
      kept.push_back(std::move(object));
  }
  const std::string sortBy = ioRun.text("sortBy");
  // Both spellings select descending order. Any other non-empty value that is not an ascending
  // spelling, such as "down", is refused just below.
  const bool descending = qfEqualsNoCase(ioRun.text("sortOrder"), "Descending") ||
                          qfEqualsNoCase(ioRun.text("sortOrder"), "desc");
  const std::string order = ioRun.text("sortOrder");
  if (!order.empty() && !descending && !qfEqualsNoCase(order, "Ascending") &&
      !qfEqualsNoCase(order, "asc"))
    qfcInvalid("sortOrder", order);
  // Ranges and addresses without a sortBy are still sorted, on "from" or "address", so their
  // default listing follows qfcCompareValues rather than store order.
  const bool byAddress = sortBy.empty() && (type == t_range || type == t_ipAddress);
  if (!sortBy.empty() || byAddress) {
    const std::string key = byAddress ? (type == t_range ? "from" : "address") : sortBy;
    // The stable sort keeps store order among equal keys, also when descending, because the
    // comparator tests > instead of reversing the result.
    std::stable_sort(kept.begin(), kept.end(), [&](const Object& a, const Object& b) {
      const int order = qfcCompareValues(valueOf(a, key), valueOf(b, key));
      return descending ? order > 0 : order < 0;
    });
  } else if (descending) {
    // Without a sort key, descending only reverses the order loadAll gave.
    std::reverse(kept.begin(), kept.end());
  }
  const uint32_t offset = ioRun.number("offset", 0);
  const uint32_t limit = ioRun.number("limit", 0);
  pugi::xml_node response = ioRun.reply(outReply);
  const std::vector<qfcDecl>& outputs = *ioRun.command().outputDecls;
  pugi::xml_node array = response.append_child(outputs[0].name.c_str());
  const std::string item = qfcItemName(type);
  // With offset 10 and limit 5 over 30 objects, items 10 to 14 are written. A limit of 0 writes
  // everything from offset on, and an offset past the end writes nothing. Widening offset to
  // size_t before the addition keeps the sum from wrapping at 32 bits.
  for (size_t i = offset; i < kept.size() && (limit == 0 || i < size_t(offset) + limit); ++i)
    ioRun.writeObject(array, kept[i], item);
  // Counts every object that passed the filters, not just the page written.
  response.append_child("totalResults").text() = std::to_string(kept.size()).c_str();
}

void qfcGetObject(qfcExecution& ioRun, pugi::xml_node outReply) {
  const std::vector<qfcDecl>& decls = *ioRun.command().inputDecls;
  // The reference is read from the command's first declared input, whatever its name.
  const Object object = ioRun.refArg(decls[0].name, ioRun.command().objType);
  ioRun.writeObject(ioRun.reply(outReply), object, qfcItemName(ioRun.command().objType));
}

void qfcAddObject(qfcExecution& ioRun, pugi::xml_node outReply) {
  // The new object's element is the argument named after the type's item name. The reply holds the
  // new reference.
  const int64_t id =
      ioRun.addObject(ioRun.command().objType, ioRun.arg(qfcItemName(ioRun.command().objType)));
  ioRun.reply(outReply).append_child("ref").text() =
      qfcRefText(ioRun.command().objType, id).c_str();
}

void qfcAddObjects(qfcExecution& ioRun, pugi::xml_node outReply) {
  std::vector<int64_t> ids;
  // Text and comment children are skipped, and the references come back in input order.
  for (pugi::xml_node item : ioRun.arg("dnsRecords").children())
    if (item.type() == pugi::node_element)
      ids.push_back(ioRun.addObject(ioRun.command().objType, item));
  pugi::xml_node array = ioRun.reply(outReply).append_child("objRefs");
  for (int64_t id : ids)
    array.append_child("ref").text() = qfcRefText(ioRun.command().objType, id).c_str();
}

// Applies each named property to a copy, then writes only what differs from the loaded state: the
// name after a uniqueness check, the parent after a cycle check, new or changed fields, and fields
// that applyField removed.
void qfcSetProperties(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  const int type = ioRun.has("objType") ? ioRun.objTypeArg("objType") : 0;
  Object object = ioRun.refArg("ref", type, true);
  const qfcObjectSchema* schema = qfcFindSchema(object.type);
  if (!schema)
    throw qfException(qfcErr_notAvailable, kTextNotAvailable, 'c', ioRun.command().name);
  const Object before = object;
  std::set<std::string> changed;
  for (pugi::xml_node property : ioRun.arg("properties").children()) {
    if (property.type() != pugi::node_element)
      continue;
    const std::string name = qfXMLUtil::childText(property.child("name"), "");
    if (name.empty())
      qfcInvalid("properties", "(a property without a name)");
    // Duplicates are caught by exact spelling, and the second value is never applied.
    if (!changed.insert(name).second)
      throw qfException(qfcErr_invalidArgument, "Argument \"$a\" given twice.", 'a', name);
    ioRun.applyField(object, *schema, name, qfXMLUtil::childText(property.child("value"), ""),
                     false);
  }
  if (object.name != before.name) {
    ioRun.checkUnique(object);
    ioRun.store().renameObject(object.id, object.name);
  }
  if (object.parentId != before.parentId) {
    // Walks up from the new parent, so moving A below its child B finds A as B's parent and
    // throws. The walk stops at parent 0, at an id that no longer loads, or after 256 steps.
    for (int64_t up = object.parentId, depth = 0; up != 0 && depth < 256; ++depth) {
      if (up == object.id)
        throw qfException(qfcErr_invalidArgument, "An object cannot be placed below itself.");
      const std::optional<Object> parent = ioRun.store().load(up);
      up = parent ? parent->parentId : 0;
    }
    ioRun.store().setParent(object.id, object.parentId);
  }
  for (const auto& [name, value] : object.fields) {
    auto old = before.fields.find(name);
    if (old == before.fields.end() || old->second != value)
      ioRun.store().setField(object.id, name, value);
  }
  for (const auto& [name, value] : before.fields)
    if (!object.fields.count(name))
      ioRun.store().removeField(object.id, name);
  std::string names;
  // The names come in the set's sorted order, for example "Changed comment, name".
  for (const std::string& name : changed)
    names += (names.empty() ? "" : ", ") + name;
  ioRun.record(object, "Modified", "Changed " + names);
}

void qfcRemoveObject(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  const int type = ioRun.has("objType") ? ioRun.objTypeArg("objType") : 0;
  const std::string ref = qfXMLUtil::childText(ioRun.arg("ref"), "");
  // The raw ref text goes first to generate-directive removal. When that handles it, no store
  // object is looked up.
  if (qfcRemoveGenerateDirective(ioRun, ref))
    return;
  const Object object = ioRun.refArg("ref", type);
  if (object.id == 0)
    throw qfException(qfcErr_notFound, kTextNotFound, 'r', ioRun.text("ref"));
  ioRun.removeObject(object);
}

void qfcGetPropertyDefs(qfcExecution& ioRun, pugi::xml_node outReply) {
  const int type = ioRun.objTypeArg("objType");
  pugi::xml_node response = ioRun.reply(outReply);
  std::vector<qfcStore::PropertyDef> defs;
  pugi::xml_node parent = response;
  // Handles two kinds of command. getPropDefs lists every definition of the type under
  // propertyDefinitions. The other kind writes the one named by the property argument directly
  // under the reply, and fails if it does not exist.
  if (ioRun.command().kind == qfcKind::getPropDefs) {
    defs = ioRun.store().propertyDefs(type);
    parent = response.append_child("propertyDefinitions");
  } else {
    const std::optional<qfcStore::PropertyDef> def =
        ioRun.store().propertyDef(type, ioRun.text("property"));
    if (!def)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', ioRun.text("property"));
    defs.push_back(*def);
  }
  for (const qfcStore::PropertyDef& def : defs) {
    pugi::xml_node item = parent.append_child("propertyDefinition");
    item.append_child("name").text() = def.name.c_str();
    item.append_child("type").text() = def.type.c_str();
    item.append_child("defaultValue").text() = def.defaultValue.c_str();
    item.append_child("mandatory").text() = def.mandatory ? "true" : "false";
    item.append_child("readOnly").text() = def.readOnly ? "true" : "false";
    item.append_child("description").text() = def.description.c_str();
  }
}

void qfcPutPropertyDef(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  const int type = ioRun.objTypeArg("objType");
  // Handles both adding and modifying. Additions read the element from property, modifications
  // from propertyDefinition. The type defaults to string, and mandatory and readOnly default to
  // false.
  pugi::xml_node given =
      ioRun.arg(ioRun.command().kind == qfcKind::addPropDef ? "property" : "propertyDefinition");
  qfcStore::PropertyDef def;
  def.name = qfXMLUtil::childText(given.child("name"), "");
  def.type = qfXMLUtil::childText(given.child("type"), "string");
  def.defaultValue = qfXMLUtil::childText(given.child("defaultValue"), "");
  def.mandatory = qfcCheckSimple("mandatory", "boolean",
                                 qfXMLUtil::childText(given.child("mandatory"), "false")) == "true";
  def.readOnly = qfcCheckSimple("readOnly", "boolean",
                                qfXMLUtil::childText(given.child("readOnly"), "false")) == "true";
  def.description = qfXMLUtil::childText(given.child("description"), "");
  // A modification may leave out the name, which then comes from the property argument.
  if (ioRun.command().kind == qfcKind::modifyPropDef && def.name.empty())
    def.name = ioRun.text("property");
  // Names must have 1 to 128 characters, and the type must be one of the six listed. A non-empty
  // default is checked against its type, except for string, which takes any text.
  if (def.name.empty() || def.name.size() > 128)
    qfcInvalid("name", def.name);
  static const std::set<std::string> kTypes{"string",  "int",       "uint",
                                            "boolean", "IPAddress", "DateTime"};
  if (!kTypes.count(def.type))
    qfcInvalid("type", def.type);
  if (!def.defaultValue.empty() && def.type != "string")
    qfcCheckSimple("defaultValue", def.type, def.defaultValue);
  const qfcObjectSchema* schema = qfcFindSchema(type);
  // A custom name may not be name, ref, passwordHash or a field that the type's schema already
  // defines.
  if (def.name == "name" || def.name == "ref" || def.name == "passwordHash" ||
      qfcFindField(*schema, def.name))
    throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', "Property", 'n', def.name);
  if (ioRun.command().kind == qfcKind::addPropDef) {
    if (ioRun.store().propertyDef(type, def.name))
      throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', "Property", 'n', def.name);
    ioRun.store().putPropertyDef(type, def, false);
  } else {
    const std::optional<qfcStore::PropertyDef> old =
        ioRun.store().propertyDef(type, ioRun.text("property"));
    if (!old)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', ioRun.text("property"));
    // The name may change only in case, so "Site" may become "site" but not "Location".
    if (!qfEqualsNoCase(old->name, def.name))
      throw qfException(qfcErr_invalidArgument, "A property definition cannot be renamed.");
    ioRun.store().putPropertyDef(type, def, true);
  }
  // Definition history is written with object id 0 and the type, not with any one object.
  ioRun.store().addHistory(0, type, def.name, ioRun.session().userName,
                           ioRun.command().kind == qfcKind::addPropDef ? "Created" : "Modified",
                           "Property definition");
}

void qfcRemovePropertyDef(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  const int type = ioRun.objTypeArg("objType");
  const std::string name = ioRun.text("property");
  const std::optional<qfcStore::PropertyDef> def = ioRun.store().propertyDef(type, name);
  if (!def)
    throw qfException(qfcErr_notFound, kTextNotFound, 'r', name);
  // Uses the stored spelling of the name, not the argument's, to remove the definition and then
  // every value kept under it on objects of this type.
  ioRun.store().removePropertyDef(type, def->name);
  ioRun.store().removeFieldOfType(type, def->name);
  ioRun.store().addHistory(0, type, def->name, ioRun.session().userName, "Removed",
                           "Property definition");
}

void qfcFolderOf(qfcExecution& ioRun, pugi::xml_node outReply) {
  const Object object = ioRun.refArg("ref", 0);
  pugi::xml_node response = ioRun.reply(outReply);
  const std::optional<Object> folder =
      object.folderId ? ioRun.store().load(object.folderId) : std::nullopt;
  // An object outside any folder gets an empty folderRef and an empty name.
  response.append_child("folderRef").text() =
      (folder ? qfcRefText(t_folder, folder->id) : "").c_str();
  response.append_child("name").text() = (folder ? folder->name : "").c_str();
}

void qfcPlaceInFolder(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  // folderRef is optional. When removing, a given folder requires each object to be in it; without
  // one, each object leaves whatever folder holds it. Every object gets its own history record.
  const bool place = ioRun.command().kind == qfcKind::placeInFolder;
  const Object folder = ioRun.has("folderRef") ? ioRun.refArg("folderRef", t_folder) : Object{};
  for (const Object& object : ioRun.refArray("objRefs", 0)) {
    if (place) {
      if (object.id == folder.id)
        throw qfException(qfcErr_invalidArgument, "An object cannot be placed below itself.");
      ioRun.store().setFolder(object.id, folder.id);
    } else {
      if (folder.id != 0 && object.folderId != folder.id)
        throw qfException(qfcErr_notFound, "Object \"$r\" is not in the folder \"$f\".", 'r',
                          object.name, 'f', folder.name);
      ioRun.store().setFolder(object.id, 0);
    }
    ioRun.record(object, "Modified",
                 place ? "Placed in folder " + folder.name : "Removed from folder");
  }
}

void qfcFolderObjects(qfcExecution& ioRun, pugi::xml_node outReply) {
  const Object folder = ioRun.refArg("folderRef", t_folder);
  pugi::xml_node array = ioRun.reply(outReply).append_child("objects");
  for (int64_t id : ioRun.store().objectsInFolder(folder.id)) {
    const std::optional<Object> object = ioRun.store().load(id);
    pugi::xml_node item = array.append_child("object");
    item.append_child("ref").text() = qfcRefText(object->type, id).c_str();
    item.append_child("name").text() = object->name.c_str();
    item.append_child("objType").text() = qfcTypeNameOf(object->type).c_str();
  }
}

void qfcGetSetFlag(qfcExecution& ioRun, pugi::xml_node outReply) {
  const Object owner = ioRun.ownerArg();
  // The field comes from the command table's extra text, so this handler serves a getter and a
  // setter for each flag. The field must exist in the owner's schema.
  const std::string field = ioRun.command().extra;
  const qfcObjectSchema* schema = qfcFindSchema(owner.type);
  if (!schema || !qfcFindField(*schema, field))
    throw qfException(qfcErr_invalidArgument, kTextUnknownProperty, 'p', field, 't',
                      qfcTypeNameOf(owner.type));
  if (ioRun.command().kind == qfcKind::getFlag) {
    auto value = owner.fields.find(field);
    // The reply is "true" only for the exact stored text "true". A missing field or any other text
    // gives "false".
    ioRun.reply(outReply).append_child(field.c_str()).text() =
        value != owner.fields.end() && value->second == "true" ? "true" : "false";
  } else {
    // Writes the argument named after the field as given, with no check in this handler.
    ioRun.store().setField(owner.id, field, ioRun.text(field));
    ioRun.record(owner, "Modified", "Changed " + field);
  }
}
