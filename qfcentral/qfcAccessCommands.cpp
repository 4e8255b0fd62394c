/*
 * Implements the access and session command handlers. Each handler reads its arguments through
 * qfcExecution and works through that execution's store and reply node. Access entries are read or
 * set per object. Links join a user, group or role pair chosen by the command's extra text.
 * Sign-in information is assembled from system settings kept in the store. Changes are recorded on
 * the affected object after the store call returns.
 */
#include "qfcentral/qfcAccessCommands.h"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcObjectTypes.h"

using Object = qfcStore::Object;

void qfcGetAccess(qfcExecution& ioRun, pugi::xml_node outReply) {
  const Object object = ioRun.refArg("ref", 0);
  pugi::xml_node array = ioRun.reply(outReply).append_child("accessEntries");
  for (const qfcStore::AccessEntry& entry : ioRun.store().access(object.id)) {
    const std::optional<Object> identity = ioRun.store().load(entry.identityId);
    pugi::xml_node item = array.append_child("accessEntry");
    // An entry whose identity no longer loads is still listed, with an empty identityRef.
    item.append_child("identityRef").text() =
        (identity ? qfcRefText(identity->type, identity->id) : "").c_str();
    item.append_child("allow").text() = entry.allow.c_str();
    item.append_child("deny").text() = entry.deny.c_str();
  }
}

void qfcSetAccess(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  std::vector<qfcStore::AccessEntry> entries;
  // Children that are not elements, such as text or comments, are skipped.
  for (pugi::xml_node item : ioRun.arg("accessEntries").children()) {
    if (item.type() != pugi::node_element)
      continue;
    const Object identity =
        ioRun.resolve(qfXMLUtil::childText(item.child("identityRef"), ""), 0, "identityRef");
    // Only users and groups can hold access. All entries are collected before any object is
    // touched, so one bad identity aborts the command with nothing changed.
    if (identity.type != t_user && identity.type != t_group)
      throw qfException(qfcErr_invalidArgument, kTextWrongType, 'r', identity.name, 't',
                        "User or Group");
    entries.push_back({identity.id, qfXMLUtil::childText(item.child("allow"), ""),
                       qfXMLUtil::childText(item.child("deny"), "")});
  }
  // The same collected list is passed to setAccess for every referenced object, and each object
  // gets its own record.
  for (const Object& object : ioRun.refArray("objRefs", 0)) {
    ioRun.store().setAccess(object.id, entries);
    ioRun.record(object, "Modified", "Access changed");
  }
}

void qfcLinkObjects(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  // extra picks the pair. "groupRole" pairs a group with a role, "userGroup" pairs a user with a
  // group, and any other value pairs a user with a role.
  const std::string kind = ioRun.command().extra;
  const Object a =
      kind == "groupRole" ? ioRun.refArg("groupRef", t_group) : ioRun.refArg("userRef", t_user);
  const Object b =
      kind == "userGroup" ? ioRun.refArg("groupRef", t_group) : ioRun.refArg("roleRef", t_role);
  // Only unlink reports a missing pair, as notFound. The result of link is not examined here.
  if (ioRun.command().kind == qfcKind::link) {
    ioRun.store().link(kind, a.id, b.id);
  } else if (!ioRun.store().unlink(kind, a.id, b.id)) {
    throw qfException(qfcErr_notFound, "\"$a\" is not linked to \"$b\".", 'a', a.name, 'b', b.name);
  }
  // The change is recorded on the first object of the pair only, with the command name and the
  // second object's name.
  ioRun.record(a, "Modified", std::string(ioRun.command().name) + " " + b.name);
}

void qfcPreLoginInfo(qfcExecution& ioRun, pugi::xml_node outReply) {
  pugi::xml_node response = ioRun.reply(outReply);
  pugi::xml_node options = response.append_child("signInOptions");
  options.append_child("form");
  // Reads a system setting stored as XML and returns the text of its root's value child. A missing
  // setting, XML that does not parse, or a missing value all give an empty string.
  auto setting = [&](const char* inKey) -> std::string {
    const std::optional<qfcStore::Item> item = ioRun.store().item(0, "systemSetting", inKey);
    if (!item)
      return "";
    pugi::xml_document document;
    document.load_string(item->xml.c_str());
    return qfXMLUtil::childText(document.first_child().child("value"), "");
  };
  const std::string providers = setting("ExternalSignInProviders");
  if (!providers.empty()) {
    pugi::xml_node external = options.append_child("externalProviders");
    std::istringstream names(providers);
    // The comma list is split with empty names skipped, so "a,,b," gives two options. Each name
    // serves as the option's name, its provider and its callback path /auth_cb/NAME.
    for (std::string name; std::getline(names, name, ',');) {
      if (name.empty())
        continue;
      pugi::xml_node option = external.append_child("signInOption");
      option.append_child("name").text() = name.c_str();
      option.append_child("provider").text() = name.c_str();
      option.append_child("url").text() = ("/auth_cb/" + name).c_str();
    }
  }
  const std::string prefer = setting("PreferExternalAuthentication");
  if (!prefer.empty())
    response.append_child("preferExternalAuth").text() =
        qfcCheckSimple("PreferExternalAuthentication", "boolean", prefer).c_str();
  // The footnote element is always present, and empty when the setting is missing.
  response.append_child("footnote").text() = setting("LoginFootnote").c_str();
}

void qfcGatewaySession(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  throw qfException(qfcErr_unknownCommand, kTextGatewayCommand, 'c', ioRun.command().name);
}
