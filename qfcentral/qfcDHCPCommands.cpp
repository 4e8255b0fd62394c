/*
 * Implements three DHCP command handlers on a qfcExecution: one collects the DHCP options of an
 * object's ancestors, one picks the next free address for a reservation in a scope, and one
 * releases a lease. Each reads objects and their items through ioRun.store() and writes its answer
 * under ioRun.reply(outReply), except the lease release, which writes no reply and removes the
 * lease object through ioRun.removeObject.
 */
#include "qfcentral/qfcDHCPCommands.h"

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/util/qfIPv6.h"
#include "qfcentral/qfcAddress.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcObjectTypes.h"

using Object = qfcStore::Object;

void qfcInheritedOptions(qfcExecution& ioRun, pugi::xml_node outReply) {
  const Object object = ioRun.ownerArg();
  // emplace never overwrites, so the nearest parent that has a key keeps it; if a scope and its
  // server both hold key "3", the scope's entry wins. The owner's own options are not collected,
  // because the walk starts at its parent.
  std::map<std::string, std::string> options; // key -> xml, nearest parent wins
  int64_t parent = object.parentId;
  // The walk stops at a zero parent id, at an object the store cannot load, or after 64 levels, so
  // a parent chain that loops back cannot run forever.
  for (int depth = 0; parent != 0 && depth < 64; ++depth) {
    const std::optional<Object> current = ioRun.store().load(parent);
    if (!current)
      break;
    for (const qfcStore::Item& item : ioRun.store().items(current->id, "dhcpOption"))
      options.emplace(item.key, item.xml);
    parent = current->parentId;
    if (current->type == t_scope || current->type == 11) {
      // A scope's or group's parent chain ends at its server.
    }
  }
  pugi::xml_node array = ioRun.reply(outReply).append_child("dhcpOptions");
  // The map orders the options by key text, so "15" is written before "3".
  for (const auto& [key, xml] : options) {
    pugi::xml_document document;
    document.load_string(xml.c_str());
    array.append_copy(document.first_child());
  }
}

void qfcNextFreeReservationAddress(qfcExecution& ioRun, pugi::xml_node outReply) {
  const Object scope = ioRun.refArg("objRef", t_scope);
  qfIPv6 from, to;
  // A rangeRef is used only when it is all digits and loads. Otherwise the scope's name must parse
  // as an address block, or the command fails.
  auto range = scope.fields.find("rangeRef");
  std::optional<Object> rangeObject;
  if (range != scope.fields.end() && qfIsDigits(range->second))
    rangeObject = ioRun.store().load(std::stoll(range->second));
  if (rangeObject) {
    from = qfIPv6(rangeObject->fields["from"]);
    to = qfIPv6(rangeObject->fields["to"]);
  } else if (!qfcAddress::parseBlock(scope.name, from, to)) {
    throw qfException(qfcErr_notAvailable, "The scope \"$n\" has no address range.", 'n',
                      scope.name);
  }
  std::set<qfIPv6> taken;
  std::vector<qfcAddress::Block> excluded;
  // Leases below the scope count as taken by their names, and exclusions below it count as blocked
  // from/to blocks.
  for (const Object& child : ioRun.store().loadAll(0, scope.id)) {
    if (child.type == t_lease)
      taken.insert(qfIPv6(child.name));
    else if (child.type == t_exclusion)
      excluded.emplace_back(qfIPv6(child.fields.at("from")), qfIPv6(child.fields.at("to")));
  }
  // Every reservation the store returns is counted, not only those of this scope. Its
  // comma-separated "addresses" field adds each address to the taken set.
  for (const Object& reservation : ioRun.store().loadAll(t_reservation)) {
    std::istringstream addresses(
        reservation.fields.count("addresses") ? reservation.fields.at("addresses") : "");
    for (std::string word; std::getline(addresses, word, ',');)
      taken.insert(qfIPv6(word));
  }
  // The search runs from the range's start to its end and begins at the start.
  const std::optional<qfIPv6> found = qfcAddress::firstFree(from, to, from, taken, excluded);
  if (!found)
    throw qfException(qfcErr_noFreeAddress, kTextNoFreeAddress, 'r', scope.name);
  ioRun.reply(outReply).append_child("address").text() = found->toText().c_str();
}

void qfcReleaseLease(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  const Object scope = ioRun.refArg("dhcpScopeRef", t_scope);
  qfIPv6 address;
  const std::string lease = ioRun.text("lease");
  // When the lease text parses as an address, its canonical text is searched, so differently
  // written forms of one address find the same lease. Otherwise the text is used as given.
  const std::vector<int64_t> ids = ioRun.store().findChildByName(
      scope.id, t_lease, address.parse(lease) ? address.toText() : lease);
  // When several leases match, only the first id is removed.
  if (ids.empty())
    throw qfException(qfcErr_notFound, kTextNotFound, 'r', lease);
  ioRun.removeObject(*ioRun.store().load(ids[0]));
}
