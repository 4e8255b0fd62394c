/*
 * Holds two DNS helpers. One lists the records linked to a given record by its name or data, and
 * one removes a zone's generate directive when RemoveObject is given a {#4-...} reference. Records
 * are compared by fully qualified names built from their owning zone's name.
 */
#include "qfcentral/qfcDNSCommands.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/util/qfIPv6.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcObjectTypes.h"

using Object = qfcStore::Object;

void qfcRelatedRecords(qfcExecution& ioRun, pugi::xml_node outReply) {
  const Object record = ioRun.refArg("dnsRecordRef", t_dnsRecord);
  std::map<int64_t, std::string> zoneNames; // each zone read once
  auto fqdn = [&](const Object& inRecord) {
    auto zone = zoneNames.find(inRecord.parentId);
    if (zone == zoneNames.end()) {
      const std::optional<Object> loaded = ioRun.store().load(inRecord.parentId);
      zone = zoneNames.emplace(inRecord.parentId, loaded ? loaded->name : "").first;
    }
    const std::string& zoneName = zone->second;
    if (inRecord.name == "@")
      return zoneName;
    if (!inRecord.name.empty() && inRecord.name.back() == '.')
      return inRecord.name;
    return inRecord.name + "." + zoneName;
  };
  auto dataOf = [](const Object& inRecord) {
    auto found = inRecord.fields.find("data");
    return found == inRecord.fields.end() ? std::string() : found->second;
  };
  const std::string name = fqdn(record), data = dataOf(record);
  pugi::xml_node array = ioRun.reply(outReply).append_child("dnsRecords");
  for (const Object& other : ioRun.store().loadAll(t_dnsRecord)) {
    if (other.id == record.id)
      continue;
    qfIPv6 address;
    const bool pointsHere = qfEqualsNoCase(dataOf(other), name);
    // The record is found both by its name and, when its data is an address, by that address's
    // reverse name, so a pointer record for an address record's address is found. Case is ignored.
    const bool pointedAt =
        qfEqualsNoCase(fqdn(other), data) ||
        (address.parse(data) && qfEqualsNoCase(fqdn(other), address.arpaFormat()));
    if (pointsHere || pointedAt)
      ioRun.writeObject(array, other, "dnsRecord");
  }
}

bool qfcRemoveGenerateDirective(qfcExecution& ioRun, const std::string& inRef) {
  // The prefix and closing brace are checked before substr. "{#4-abc}" has size 8, so substr(4, 3)
  // gives "abc".
  if (inRef.rfind("{#4-", 0) != 0 || inRef.back() != '}')
    return false;
  // A zone's generate directive is named {#4-<directive>}.
  const std::string key = inRef.substr(4, inRef.size() - 5);
  const std::vector<int64_t> zones = ioRun.store().itemOwners("dnsGenerateDirective", key);
  // Returns false, leaving the reference to ordinary handling, unless exactly one zone owns a
  // directive with that key and no zone has that key as its name.
  if (zones.size() != 1 || !ioRun.store().findByName(t_dnsZone, key).empty())
    return false;
  ioRun.store().removeItem(zones[0], "dnsGenerateDirective", key);
  // The change is recorded on the owning zone as "Modified".
  ioRun.record(*ioRun.store().load(zones[0]), "Modified", "RemoveObject " + key);
  return true;
}
