/*
 * Handles the commands on items, which are XML records stored per owner object and category under
 * a key. itemXml checks a given item against its struct type's field declarations and returns it
 * as XML along with its key. qfcItems finds the owner, then lists, replaces, reads, adds, changes
 * or removes items through the store. It also records each change on the owner.
 */
#include "qfcentral/qfcItemCommands.h"

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcObjectTypes.h"
#include "qfcentral/qfcPassword.h"

using Object = qfcStore::Object;

std::string itemKeyCategory(qfcExecution& ioRun, const std::string& inCategory) {
  // Subclasses are kept per class: with dhcpClassName "c", the store category is "dhcpSubclass/c".
  if (inCategory == "dhcpSubclass")
    return inCategory + "/" + ioRun.text("dhcpClassName");
  return inCategory;
}

std::string itemXml(qfcExecution& ioRun, pugi::xml_node inItem, const qfcStructType& inType,
                    std::string& outKey) {
  const qfcItemCategory* category = qfcFindItemCategory(ioRun.command().extra);
  pugi::xml_document document;
  pugi::xml_node copy = document.append_child(*inType.itemName ? inType.itemName : "item");
  std::map<std::string, qfcDecl> fields;
  for (qfcDecl& decl : qfcParseDecls(inType.fields))
    fields.emplace(decl.name, std::move(decl));
  // Only element children are copied. Each must be a declared field and may appear once, and a
  // value of a simple type is replaced by the result of qfcCheckSimple.
  for (pugi::xml_node child = inItem.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element)
      continue;
    auto field = fields.find(child.name());
    if (field == fields.end())
      throw qfException(qfcErr_invalidArgument, kTextUnknownProperty, 'p', child.name(), 't',
                        inType.name);
    if (copy.child(child.name()))
      throw qfException(qfcErr_invalidArgument, "Argument \"$a\" given twice.", 'a', child.name());
    std::string value = qfXMLUtil::childText(child, "");
    if (!value.empty() && qfcIsSimpleType(field->second.type))
      value = qfcCheckSimple(child.name(), field->second.type, value);
    copy.append_child(child.name()).text() = value.c_str();
  }
  // Required fields must be present, except one named ref. The key is the text of the category's
  // key field, or empty when that field is absent.
  for (const auto& [name, decl] : fields)
    if (decl.required && !copy.child(name.c_str()) && name != "ref")
      throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a',
                        std::string(copy.name()) + "/" + name, 'c', ioRun.command().name);
  outKey = qfXMLUtil::childText(copy.child(category->keyField), "");
  // pugixml's own writer keeps every byte, control characters included (as references it
  // reads back); the reply printer writes what XML 1.0 cannot carry as "?".
  std::ostringstream xml;
  copy.print(xml, "", pugi::format_raw);
  return xml.str();
}

void qfcItems(qfcExecution& ioRun, pugi::xml_node outReply) {
  const qfcItemCategory* category = qfcFindItemCategory(ioRun.command().extra);
  const qfcStructType* type = qfcFindStruct(category->structType);
  const std::string storeCategory = itemKeyCategory(ioRun, category->category);
  Object owner;
  // A dnsGenerateDirective read takes no owner argument. The owner is left as constructed, so the
  // lookup below goes by key alone.
  if (!(ioRun.command().kind == qfcKind::itemGet &&
        std::string_view(category->category) == "dnsGenerateDirective"))
    owner = ioRun.ownerArg();
  if (storeCategory == "dhcpOptionDefinition") {
    // Option definitions belong to the server of a scope, pool, group or reservation.
    for (int depth = 0; owner.type != t_dhcpServer && owner.parentId != 0 && depth < 64; ++depth)
      owner = *ioRun.store().load(owner.parentId);
    if (owner.type != t_dhcpServer)
      throw qfException(qfcErr_invalidArgument, kTextWrongType, 'r', owner.name, 't', "DHCPServer");
  }
  pugi::xml_node response = ioRun.reply(outReply);
  // Stored items are XML text; each one is parsed again and its root element is copied into the
  // reply.
  auto appendItem = [&](pugi::xml_node ioParent, const std::string& inXml) {
    pugi::xml_document document;
    if (!document.load_string(inXml.c_str()))
      throw qfException(qfcErr_store, kTextStoreError, 'e', "unreadable item");
    ioParent.append_copy(document.first_child());
  };
  switch (ioRun.command().kind) {
  case qfcKind::itemsGet: {
    // The array element is named after the command's first output.
    pugi::xml_node array = response.append_child((*ioRun.command().outputDecls)[0].name.c_str());
    if (storeCategory == "dhcpClass" &&
        std::string_view(ioRun.command().name) == "GetDHCPClassNames") {
      // Every class the server knows: declared classes and classes that have subclasses.
      std::set<std::string> names;
      for (const qfcStore::Item& item : ioRun.store().items(owner.id, "dhcpClass"))
        appendItem(array, item.xml), names.insert(item.key);
      return;
    }
    for (const qfcStore::Item& item : ioRun.store().items(owner.id, storeCategory))
      appendItem(array, item.xml);
    return;
  }
  case qfcKind::itemsSet: {
    const std::vector<qfcDecl>& decls = *ioRun.command().inputDecls;
    const qfcDecl& arrayDecl =
        *std::find_if(decls.begin(), decls.end(), [](const qfcDecl& decl) { return decl.array; });
    std::vector<std::pair<std::string, std::string>> entries;
    std::set<std::string> keys;
    for (pugi::xml_node child : ioRun.arg(arrayDecl.name).children()) {
      if (child.type() != pugi::node_element)
        continue;
      std::string key;
      std::string xml = itemXml(ioRun, child, *type, key);
      if (key.empty() || !keys.insert(key).second)
        qfcInvalid(category->keyField, key);
      entries.emplace_back(key, std::move(xml));
    }
    // Every entry is built and checked by itemXml before the old items are cleared, so an entry
    // that fails there leaves the stored items as they were. After the put loop the category holds
    // exactly the given entries.
    ioRun.store().clearItems(owner.id, storeCategory);
    for (const auto& [key, xml] : entries)
      ioRun.store().putItem(owner.id, storeCategory, key, xml);
    // An owner with id 0 gets no history record.
    if (owner.id != 0)
      ioRun.record(owner, "Modified", ioRun.command().name);
    return;
  }
  case qfcKind::itemGet: {
    const std::string key = ioRun.text((*ioRun.command().inputDecls).back().name);
    std::optional<qfcStore::Item> item;
    if (owner.id != 0) {
      item = ioRun.store().item(owner.id, storeCategory, key);
    } else {
      // Without an owner, the first owner that holds the key supplies the item.
      for (int64_t id : ioRun.store().itemOwners(storeCategory, key))
        if (!item)
          item = ioRun.store().item(id, storeCategory, key);
    }
    if (!item)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', key);
    appendItem(response, item->xml);
    return;
  }
  case qfcKind::itemAdd:
  case qfcKind::itemModify: {
    const std::vector<qfcDecl>& decls = *ioRun.command().inputDecls;
    // The struct argument is the input whose type is the category's struct type.
    const qfcDecl& structDecl = *std::find_if(decls.begin(), decls.end(), [&](const qfcDecl& d) {
      return d.type == category->structType;
    });
    pugi::xml_node given = ioRun.arg(structDecl.name);
    if (std::string_view(category->category) == "dnsGenerateDirective") {
      // Directives are named by the server: zone id and a running number.
      const std::string key = std::to_string(owner.id) + "-" + qfcPassword::randomHex(4);
      if (given.child("ref"))
        given.remove_child("ref");
      given.append_child("ref").text() = key.c_str();
    }
    std::string key;
    const std::string xml = itemXml(ioRun, given, *type, key);
    if (key.empty())
      qfcInvalid(category->keyField, key);
    if (ioRun.command().kind == qfcKind::itemAdd) {
      if (ioRun.store().item(owner.id, storeCategory, key))
        throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', type->name, 'n', key);
    } else {
      // The item to change is named by an argument of its own or by its key field.
      std::string old = key;
      for (const qfcDecl& decl : decls)
        if (decl.type == "string" && decl.required)
          old = ioRun.text(decl.name);
      if (!ioRun.store().item(owner.id, storeCategory, old))
        throw qfException(qfcErr_notFound, kTextNotFound, 'r', old);
      // A rename first checks that the new key is free, then removes the old item before the new
      // one is written.
      if (old != key) {
        if (ioRun.store().item(owner.id, storeCategory, key))
          throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', type->name, 'n', key);
        ioRun.store().removeItem(owner.id, storeCategory, old);
      }
    }
    ioRun.store().putItem(owner.id, storeCategory, key, xml);
    ioRun.record(owner, ioRun.command().kind == qfcKind::itemAdd ? "Modified" : "Modified",
                 std::string(ioRun.command().name) + " " + key);
    // Every output of the command gets the key.
    for (const qfcDecl& decl : (*ioRun.command().outputDecls))
      response.append_child(decl.name.c_str()).text() = key.c_str();
    return;
  }
  case qfcKind::itemRemove: {
    const std::string key = ioRun.text((*ioRun.command().inputDecls).back().name);
    // removeItem reports false when no such item exists, which becomes not found.
    if (!ioRun.store().removeItem(owner.id, storeCategory, key))
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', key);
    ioRun.record(owner, "Modified", std::string(ioRun.command().name) + " " + key);
    return;
  }
  default:
    break;
  }
}
