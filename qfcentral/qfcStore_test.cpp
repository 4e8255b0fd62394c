// The store: every lookup uses an index (no statement reads the objects or fields table
// whole), each statement variant answers the filters it is picked for, and the kept
// statements stay usable after a failure.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "qfcentral/qfcObjectTypes.h"
#include "qfcentral/qfcStore.h"

namespace {

// Keeps the ids in the order they were returned, so comparing with an expected vector checks the
// order as well as the members.
std::vector<int64_t> idsOf(const std::vector<qfcStore::Object>& inObjects) {
  std::vector<int64_t> ids;
  for (const qfcStore::Object& object : inObjects)
    ids.push_back(object.id);
  return ids;
}

// Takes the plan of each statement from queryPlans and requires that no plan not flagged
// wholeTable has a line starting with SCAN on objects or fields. The optional "TABLE " covers both
// plan wordings, and \b keeps longer table names from matching.
TEST(StoreTest, NoLookupScansObjectsOrFields) {
  qfcStore store(":memory:");
  const std::regex fullScan(R"((^|\n)SCAN (TABLE )?(objects|fields)\b)");
  const std::vector<qfcStore::QueryPlan> plans = store.queryPlans();
  // The floor keeps the check from passing with an empty or nearly empty plan list.
  ASSERT_GT(plans.size(), 40u);
  size_t checked = 0;
  for (const qfcStore::QueryPlan& plan : plans) {
    if (plan.wholeTable)
      continue;
    ++checked;
    EXPECT_FALSE(std::regex_search(plan.plan, fullScan)) << plan.sql << "\n" << plan.plan;
  }
  // Only a count and the unfiltered lists may read whole tables.
  EXPECT_GE(checked, plans.size() - 4);
}

// Builds two servers, each with a zone named "example.com.", a record "www" under the first zone
// and a top-level group also named "www". The lookups must then tell objects apart by type and
// parent, not by name alone.
class StoreContentTest : public testing::Test {
protected:
  StoreContentTest() : itsStore(":memory:") {
    // The store lock is held for the whole setup, as each test also takes it before calling the
    // store.
    auto guard = itsStore.lock();
    itsServer = itsStore.insertObject(t_dnsServer, "ns1.", 0);
    itsOther = itsStore.insertObject(t_dnsServer, "ns2.", 0);
    itsZone = itsStore.insertObject(t_dnsZone, "example.com.", itsServer);
    itsSameName = itsStore.insertObject(t_dnsZone, "example.com.", itsOther);
    itsRecord = itsStore.insertObject(t_dnsRecord, "www", itsZone);
    itsGroup = itsStore.insertObject(t_group, "www", 0);
    // The group shares the record's data value, so an untyped field lookup finds both, while a
    // typed one finds only the record.
    itsStore.setField(itsServer, "address", "192.0.2.1");
    itsStore.setField(itsRecord, "data", "192.0.2.80");
    itsStore.setField(itsRecord, "type", "A");
    itsStore.setField(itsGroup, "data", "192.0.2.80");
  }

  qfcStore itsStore;
  int64_t itsServer = 0, itsOther = 0, itsZone = 0, itsSameName = 0, itsRecord = 0, itsGroup = 0;
};

// For each filter pair, loadAll must return exactly the expected ids in order. Each returned
// object must also match a single load in fields and parent, so the list statements and the
// single-object statement agree.
TEST_F(StoreContentTest, EachFilterCombinationAnswersItsObjects) {
  auto guard = itsStore.lock();
  struct Case {
    int type;
    std::optional<int64_t> parent;
    std::vector<int64_t> expected;
  };
  // Type 0 matches any type. A parent of nullopt matches any parent, while parent 0 selects only
  // top-level objects: {0, 0} yields the two servers and the group, but no zones.
  const std::vector<Case> cases = {
      {t_dnsServer, std::nullopt, {itsServer, itsOther}},
      {t_dnsZone, itsServer, {itsZone}},
      {0, itsZone, {itsRecord}},
      {t_dnsZone, 0, {}},
      {0, 0, {itsServer, itsOther, itsGroup}},
      {t_group, 0, {itsGroup}},
      {0, std::nullopt, {itsServer, itsOther, itsZone, itsSameName, itsRecord, itsGroup}},
  };
  for (const Case& c : cases) {
    const std::vector<qfcStore::Object> objects = itsStore.loadAll(c.type, c.parent);
    EXPECT_EQ(idsOf(objects), c.expected) << c.type << " " << c.parent.value_or(-1);
    for (const qfcStore::Object& object : objects) {
      const std::optional<qfcStore::Object> alone = itsStore.load(object.id);
      ASSERT_TRUE(alone);
      EXPECT_EQ(object.fields, alone->fields) << object.id;
      EXPECT_EQ(object.parentId, alone->parentId);
    }
  }
  // Objects returned by a list carry their fields; the only record has type "A".
  EXPECT_EQ(itsStore.loadAll(t_dnsRecord)[0].fields.at("type"), "A");

  EXPECT_EQ(itsStore.findByName(t_dnsZone, "example.com."),
            (std::vector<int64_t>{itsZone, itsSameName}));
  EXPECT_EQ(itsStore.findByName(0, "www"), (std::vector<int64_t>{itsRecord, itsGroup}));
  EXPECT_EQ(itsStore.findByName(t_group, "www"), std::vector<int64_t>{itsGroup});
  EXPECT_EQ(itsStore.findChildByName(itsOther, t_dnsZone, "example.com."),
            std::vector<int64_t>{itsSameName});
  EXPECT_EQ(itsStore.findChildByName(itsZone, 0, "www"), std::vector<int64_t>{itsRecord});
  EXPECT_TRUE(itsStore.findChildByName(itsZone, t_group, "www").empty());
  EXPECT_EQ(itsStore.findByField(0, "data", "192.0.2.80"),
            (std::vector<int64_t>{itsRecord, itsGroup}));
  EXPECT_EQ(itsStore.findByField(t_dnsRecord, "data", "192.0.2.80"),
            std::vector<int64_t>{itsRecord});
  EXPECT_EQ(itsStore.typeOf(itsRecord), t_dnsRecord);
  // An id with no object gives type 0 instead of throwing.
  EXPECT_EQ(itsStore.typeOf(9999), 0);

  // Removing a server removes what lies below it; its fields and items go with it.
  itsStore.putItem(itsZone, "dnsZoneOption", "notify", "<o/>");
  // The record sits two levels below the server, so this checks that the removal reaches
  // grandchildren, not only direct children.
  itsStore.removeObject(itsServer);
  EXPECT_FALSE(itsStore.load(itsRecord));
  EXPECT_TRUE(itsStore.findByField(t_dnsRecord, "data", "192.0.2.80").empty());
  EXPECT_TRUE(itsStore.itemOwners("dnsZoneOption", "notify").empty());
}

TEST_F(StoreContentTest, KeptStatementsStayUsableAfterAFailure) {
  auto guard = itsStore.lock();
  // The first insert succeeds; the next two with the same type and definition throw.
  const qfcStore::PropertyDef def{"site", "string", "", false, false, ""};
  itsStore.putPropertyDef(t_dnsZone, def, false);
  // The same definition again breaks the key: the statement fails and must be reset.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_THROW(itsStore.putPropertyDef(t_dnsZone, def, false), qfException);
  // The same definition under another type succeeds. This shows the key includes the type and the
  // insert statement still works after the two failures.
  itsStore.putPropertyDef(t_dnsServer, def, false);
  EXPECT_EQ(itsStore.propertyDefs(t_dnsServer).size(), 1u);

  // A failed command's changes are rolled back; the next transaction works as before.
  {
    // The transaction ends without commit, so the rename is undone.
    qfcStore::Transaction transaction(itsStore);
    itsStore.renameObject(itsGroup, "renamed");
  }
  EXPECT_EQ(itsStore.load(itsGroup)->name, "www");
  {
    qfcStore::Transaction transaction(itsStore);
    itsStore.renameObject(itsGroup, "renamed");
    transaction.commit();
  }
  EXPECT_EQ(itsStore.load(itsGroup)->name, "renamed");
}

} // namespace
