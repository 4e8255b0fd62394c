// qfcStore: the central server's data, kept in SQLite. One database file in the data
// directory (":memory:" for tests). Every statement is prepared with bound parameters; no
// text from outside ever becomes part of SQL.
//
// The model is generic so that every object type of the command table fits it:
//   objects      id, type, name, parent (deleting an object deletes what lies below it),
//                folder
//   fields       the fields and custom properties of an object, as name/value texts
//   links        user-group, user-role and group-role membership
//   access       access entries (identity, allowed and denied rights) of an object
//   history      every change, with user and time; kept when its object is removed
//   propertyDefs custom property definitions per object type
//   items        named items of a category kept with an object (DHCP options, policies,
//                settings ...), each a small XML text; owner 0 holds system-wide items
//
// Every statement is prepared once and kept with the connection; each lookup (by type, name,
// parent, folder, field, reference) has an index, which queryPlans() lets a test verify.
//
// Thread safety: one connection, opened without SQLite's own mutex; every use must hold the
// store's mutex: callers lock() around each command (so that its reads and writes also form
// one transaction) and around any other use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class qfcStore {
public:
  static constexpr const char kFileName[] = "central.sqlite";

  struct Object {
    int64_t id = 0;
    int type = 0;
    std::string name;
    int64_t parentId = 0;
    int64_t folderId = 0;
    std::map<std::string, std::string> fields;
  };
  struct HistoryEntry {
    int64_t id = 0;
    int64_t objectId = 0;
    int objectType = 0;
    std::string objectName;
    std::string time;
    std::string user;
    std::string action;
    std::string text;
  };
  struct AccessEntry {
    int64_t identityId = 0;
    std::string allow;
    std::string deny;
  };
  struct PropertyDef {
    std::string name;
    std::string type;
    std::string defaultValue;
    bool mandatory = false;
    bool readOnly = false;
    std::string description;
  };
  struct Item {
    std::string key;
    std::string xml;
  };

  // Opens (creating when needed) the database and its schema. Throws qfException
  // (qfcErr_store) when the file cannot be opened or is not a database of this server.
  explicit qfcStore(const std::string& inPath);
  ~qfcStore();
  qfcStore(const qfcStore&) = delete;
  qfcStore& operator=(const qfcStore&) = delete;

  std::unique_lock<std::recursive_mutex> lock() {
    return std::unique_lock<std::recursive_mutex>(itsMutex);
  }

  // A transaction: committed by commit(), rolled back when destroyed without it.
  class Transaction {
  public:
    explicit Transaction(qfcStore& ioStore);
    ~Transaction();
    void commit();

  private:
    qfcStore& itsStore;
    bool itsDone = false;
  };

  int64_t objectCount();

  // Objects.
  int64_t insertObject(int inType, const std::string& inName, int64_t inParentId);
  void renameObject(int64_t inId, const std::string& inName);
  void setParent(int64_t inId, int64_t inParentId);
  std::optional<Object> load(int64_t inId);
  // The type of an object (0 when there is none); reads no fields.
  int typeOf(int64_t inId);
  // Objects of a type (all types for 0), in id order, optionally only those below inParentId
  // (0: those without a parent).
  std::vector<Object> loadAll(int inType, std::optional<int64_t> inParentId = std::nullopt);
  std::vector<int64_t> findByName(int inType, const std::string& inName);
  std::vector<int64_t> findChildByName(int64_t inParentId, int inType, const std::string& inName);
  // Objects whose field inField holds inValue.
  std::vector<int64_t> findByField(int inType, const std::string& inField,
                                   const std::string& inValue);
  void removeObject(int64_t inId);
  void setField(int64_t inId, const std::string& inName, const std::string& inValue);
  void removeField(int64_t inId, const std::string& inName);
  // Removes a field from every object of a type (a removed property definition).
  void removeFieldOfType(int inType, const std::string& inName);
  void setFolder(int64_t inId, int64_t inFolderId);
  std::vector<int64_t> objectsInFolder(int64_t inFolderId);

  // Links (kind, a, b).
  void link(const std::string& inKind, int64_t inA, int64_t inB);
  bool unlink(const std::string& inKind, int64_t inA, int64_t inB);
  // The b ends of links from a (or the a ends of links to b when inReverse).
  std::vector<int64_t> linked(const std::string& inKind, int64_t inId, bool inReverse);

  // Access entries.
  std::vector<AccessEntry> access(int64_t inId);
  void setAccess(int64_t inId, const std::vector<AccessEntry>& inEntries);

  // History.
  void addHistory(int64_t inObjectId, int inType, const std::string& inName,
                  const std::string& inUser, const std::string& inAction,
                  const std::string& inText);
  // Newest first; for one object when inObjectId is set.
  std::vector<HistoryEntry> history(std::optional<int64_t> inObjectId);

  // Property definitions.
  std::vector<PropertyDef> propertyDefs(int inType);
  std::optional<PropertyDef> propertyDef(int inType, const std::string& inName);
  void putPropertyDef(int inType, const PropertyDef& inDef, bool inReplace);
  bool removePropertyDef(int inType, const std::string& inName);

  // Items.
  std::vector<Item> items(int64_t inOwner, const std::string& inCategory);
  std::optional<Item> item(int64_t inOwner, const std::string& inCategory,
                           const std::string& inKey);
  // Owners of items of a category with that key.
  std::vector<int64_t> itemOwners(const std::string& inCategory, const std::string& inKey);
  void putItem(int64_t inOwner, const std::string& inCategory, const std::string& inKey,
               const std::string& inXml);
  bool removeItem(int64_t inOwner, const std::string& inCategory, const std::string& inKey);
  void clearItems(int64_t inOwner, const std::string& inCategory);

  // "YYYY-MM-DD HH:MM:SS" in UTC.
  static std::string now();

  // The plan SQLite chooses for each statement the store runs (EXPLAIN QUERY PLAN, one line
  // per step); wholeTable marks the statements that read a whole table by their nature (a
  // count, the whole history).
  struct QueryPlan {
    std::string sql;
    std::string plan;
    bool wholeTable = false;
  };
  std::vector<QueryPlan> queryPlans();

private:
  class Statement;
  void execute(const char* inSql);
  void closeDatabase();
  [[noreturn]] void fail(const char* inWhat);

  sqlite3* itsDb = nullptr;
  std::recursive_mutex itsMutex;
  // The prepared statements, by their index in the statement table; a statement is busy while
  // a caller steps it.
  std::vector<sqlite3_stmt*> itsStatements;
  std::vector<bool> itsBusy;
};
