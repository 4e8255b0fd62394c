/*
 * Keeps IP ranges nested by address and answers questions about the addresses of a range.
 * Placement checks a new range against all stored ranges of its family, then qfcInnermostRange
 * picks its parent. qfcAdoptEnclosed and qfcLiftRangeChildren re-parent subranges and address
 * records when a range comes or goes. qfcAddressQuery reads a range's direct subranges and address
 * records into sorted blocks and a used set. From these it derives the next free address, the
 * statistics or the block list.
 */
#include "qfcentral/qfcIPAMCommands.h"

#include <algorithm>
#include <optional>
#include <set>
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

int64_t qfcInnermostRange(qfcStore& ioStore, const qfIPv6& inFrom, const qfIPv6& inTo,
                          int64_t inExclude) {
  int64_t best = 0;
  qfcAddress::Value bestSize = 0;
  for (const Object& range : ioStore.loadAll(t_range)) {
    if (range.id == inExclude)
      continue;
    const qfIPv6 from(range.fields.count("from") ? range.fields.at("from") : "");
    const qfIPv6 to(range.fields.count("to") ? range.fields.at("to") : "");
    // Only ranges of the same family that hold the whole span qualify. The smallest one, measured
    // as to minus from, is the innermost; on equal sizes the first one found stays. A result of 0
    // means none.
    if (from.isIPv4() != inFrom.isIPv4() || !(from <= inFrom) || !(inTo <= to))
      continue;
    const qfcAddress::Value size = qfcAddress::value(to) - qfcAddress::value(from);
    if (best == 0 || size < bestSize) {
      best = range.id;
      bestSize = size;
    }
  }
  return best;
}

void qfcPlaceRange(qfcStore& ioStore, Object& ioRange) {
  qfIPv6 from, to;
  if (!from.parse(ioRange.fields["from"]) || !to.parse(ioRange.fields["to"]))
    qfcInvalid("from", ioRange.fields["from"]);
  if (from.isIPv4() != to.isIPv4() || to < from)
    throw qfException(qfcErr_invalidArgument, "Invalid range $f - $t.", 'f', from.toText(), 't',
                      to.toText());
  ioRange.name = qfcAddress::rangeName(from, to);
  // Any parent given by the caller is dropped; the parent comes from placement.
  ioRange.fields.erase("parentRef");
  const std::vector<Object> ranges = ioStore.loadAll(t_range);
  for (const Object& other : ranges) {
    const qfIPv6 a(other.fields.count("from") ? other.fields.at("from") : "");
    const qfIPv6 b(other.fields.count("to") ? other.fields.at("to") : "");
    if (a.isIPv4() != from.isIPv4())
      continue;
    if (a == from && b == to)
      throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', "Range", 'n', ioRange.name);
    const bool disjoint = b < from || to < a;
    const bool inside = from <= a && b <= to;
    const bool around = a <= from && to <= b;
    if (!disjoint && !inside && !around)
      throw qfException(qfcErr_invalidArgument, "The range $n overlaps the range $o.", 'n',
                        ioRange.name, 'o', other.name);
  }
  ioRange.parentId = qfcInnermostRange(ioStore, from, to, 0);
}

void qfcAdoptEnclosed(qfcStore& ioStore, const Object& inRange) {
  // Ranges and address records that now lie inside the new range move below it.
  const qfIPv6 from(inRange.fields.at("from")), to(inRange.fields.at("to"));
  // Only the new range's siblings, the children of its parent, are looked at. The new range's from
  // and to must be set, because at() throws otherwise. An address record spans just its address,
  // so it moves when that address lies inside.
  for (int type : {t_range, t_ipAddress}) {
    for (const Object& other : ioStore.loadAll(type, inRange.parentId)) {
      if (other.id == inRange.id)
        continue;
      const qfIPv6 a(other.fields.count(type == t_range ? "from" : "address")
                         ? other.fields.at(type == t_range ? "from" : "address")
                         : "");
      const qfIPv6 b(type == t_range && other.fields.count("to") ? other.fields.at("to")
                                                                 : a.toText());
      if (a.isIPv4() == from.isIPv4() && from <= a && b <= to)
        ioStore.setParent(other.id, inRange.id);
    }
  }
}

void qfcLiftRangeChildren(qfcStore& ioStore, const Object& inRange) {
  // Subranges and address records stay: they move up to the removed range's parent.
  for (const Object& child : ioStore.loadAll(0, inRange.id)) {
    // Subranges always move to the parent. Address records move only when the range has a parent,
    // and other children are left where they are.
    if (child.type == t_range || (child.type == t_ipAddress && inRange.parentId != 0))
      ioStore.setParent(child.id, inRange.parentId);
  }
}

void qfcPing(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  // The address reference is still checked, so a bad reference fails before the command is
  // reported as unavailable.
  ioRun.refArg("addrRef", t_ipAddress);
  throw qfException(qfcErr_notAvailable, kTextNotAvailable, 'c', ioRun.command().name);
}

void qfcAddressQuery(qfcExecution& ioRun, pugi::xml_node outReply) {
  pugi::xml_node response = ioRun.reply(outReply);
  switch (ioRun.command().kind) {
  case qfcKind::rangeByAddress: {
    const Object address = ioRun.refArg("addrRef", t_ipAddress);
    // An address is looked up as a span of one address.
    const int64_t range =
        qfcInnermostRange(ioRun.store(), qfIPv6(address.name), qfIPv6(address.name), 0);
    if (range == 0)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', address.name);
    ioRun.writeObject(response, *ioRun.store().load(range), "range");
    return;
  }
  default:
    break;
  }
  const Object range = ioRun.refArg("rangeRef", t_range);
  const qfIPv6 from(range.fields.at("from")), to(range.fields.at("to"));
  std::vector<qfcAddress::Block> subranges;
  for (const Object& child : ioRun.store().loadAll(t_range, range.id))
    subranges.emplace_back(qfIPv6(child.fields.at("from")), qfIPv6(child.fields.at("to")));
  std::sort(subranges.begin(), subranges.end());
  std::set<qfIPv6> used;
  // A record counts as used unless its state is Free, ignoring case; a record without a state
  // counts as used.
  for (const Object& record : ioRun.store().loadAll(t_ipAddress, range.id)) {
    auto state = record.fields.find("state");
    if (state == record.fields.end() || !qfEqualsNoCase(state->second, "Free"))
      used.insert(qfIPv6(record.name));
  }
  switch (ioRun.command().kind) {
  case qfcKind::nextFreeAddress: {
    qfIPv6 start = from;
    if (ioRun.has("startAddress")) {
      start = qfIPv6(ioRun.text("startAddress"));
      if (start < from || to < start)
        qfcInvalid("startAddress", start.toText());
    }
    const std::optional<qfIPv6> found = qfcAddress::firstFree(from, to, start, used, subranges);
    if (!found)
      throw qfException(qfcErr_noFreeAddress, kTextNoFreeAddress, 'r', range.name);
    response.append_child("address").text() = found->toText().c_str();
    return;
  }
  case qfcKind::rangeStatistics: {
    const qfcAddress::Value size = qfcAddress::value(to) - qfcAddress::value(from) + 1;
    qfcAddress::Value usedCount = used.size();
    for (const auto& [a, b] : subranges)
      usedCount += qfcAddress::value(b) - qfcAddress::value(a) + 1;
    pugi::xml_node stats = response.append_child("rangeStatistics");
    stats.append_child("size").text() = qfcAddress::toDecimal(size).c_str();
    stats.append_child("used").text() = qfcAddress::toDecimal(usedCount).c_str();
    stats.append_child("free").text() = qfcAddress::toDecimal(size - usedCount).c_str();
    const unsigned percent = size == 0 ? 0 : static_cast<unsigned>(usedCount * 100 / size);
    stats.append_child("utilization").text() = std::to_string(percent).c_str();
    return;
  }
  case qfcKind::addressBlocks:
  case qfcKind::availableBlocks: {
    const bool onlyFree = ioRun.command().kind == qfcKind::availableBlocks;
    // availableBlocks keeps only free blocks. A size, when given, drops blocks smaller than it.
    const qfcAddress::Value minimum = ioRun.has("size") ? ioRun.number("size", 0) : 0;
    pugi::xml_node array = response.append_child("addressBlocks");
    auto addBlock = [&](const qfIPv6& inFrom, const qfIPv6& inTo, bool inUsed) {
      const qfcAddress::Value size = qfcAddress::value(inTo) - qfcAddress::value(inFrom) + 1;
      if ((onlyFree && inUsed) || size < minimum)
        return;
      pugi::xml_node block = array.append_child("addressBlock");
      block.append_child("from").text() = inFrom.toText().c_str();
      block.append_child("to").text() = inTo.toText().c_str();
      block.append_child("size").text() = qfcAddress::toDecimal(size).c_str();
      block.append_child("used").text() = inUsed ? "true" : "false";
    };
    qfcAddress::Value cursor = qfcAddress::value(from);
    const qfcAddress::Value end = qfcAddress::value(to);
    const bool v4 = from.isIPv4();
    // Walks the sorted subranges with a cursor, emitting the free gap before each one and the
    // subrange itself as used. Example: .0-.255 with subranges .16-.31 and .64-.127 gives free
    // .0-.15, used .16-.31, free .32-.63, used .64-.127 and free .128-.255.
    for (const auto& [a, b] : subranges) {
      if (qfcAddress::value(a) > cursor)
        addBlock(qfcAddress::fromValue(cursor, v4),
                 qfcAddress::fromValue(qfcAddress::value(a) - 1, v4), false);
      addBlock(a, b, true);
      cursor = qfcAddress::value(b) + 1;
    }
    // A cursor back at 0 after subranges is taken to mean the last subrange ended at the highest
    // value, so no free tail is added.
    if (cursor <= end && !(cursor == 0 && !subranges.empty()))
      addBlock(qfcAddress::fromValue(cursor, v4), to, false);
    return;
  }
  default:
    return;
  }
}

void qfcSetRefField(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  const std::string field = ioRun.command().extra;
  // The field name comes from the command. Its reference type comes from the range schema, or is 0
  // when the field is not declared there.
  const qfcField* declared = qfcFindField(*qfcFindSchema(t_range), field);
  const Object target =
      ioRun.has(field) ? ioRun.refArg(field, declared ? declared->refType : 0) : Object{};
  for (const Object& range : ioRun.refArray("rangeRefs", t_range)) {
    if (ioRun.command().kind == qfcKind::setRefField) {
      ioRun.store().setField(range.id, field, std::to_string(target.id));
    } else {
      auto current = range.fields.find(field);
      if (current == range.fields.end() ||
          (target.id != 0 && current->second != std::to_string(target.id)))
        throw qfException(qfcErr_notFound, "Range \"$r\" is not placed there.", 'r', range.name);
      ioRun.store().removeField(range.id, field);
    }
    ioRun.record(range, "Modified", ioRun.command().name);
  }
}

void qfcCloudServiceInfo(qfcExecution& ioRun, pugi::xml_node outReply) {
  const Object account = ioRun.refArg("cloudRef", ioRun.command().objType);
  unsigned networks = 0, ranges = 0;
  // Ranges are counted through the cloudNetworkRef field that points at each of the account's
  // networks.
  for (const Object& network : ioRun.store().loadAll(t_cloudNetwork, account.id)) {
    ++networks;
    ranges += static_cast<unsigned>(
        ioRun.store().findByField(t_range, "cloudNetworkRef", std::to_string(network.id)).size());
  }
  pugi::xml_node info = ioRun.reply(outReply).append_child("cloudServiceInfo");
  info.append_child("serviceType").text() =
      (account.fields.count("serviceType") ? account.fields.at("serviceType") : "").c_str();
  info.append_child("accountId").text() =
      (account.fields.count("accountId") ? account.fields.at("accountId") : "").c_str();
  info.append_child("networks").text() = networks;
  info.append_child("ranges").text() = ranges;
}
