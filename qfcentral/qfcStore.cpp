#include "qfcentral/qfcStore.h"

#include <sqlite3.h>

#include <ctime>

#include "lattix/core/qfException.h"
#include "qfcentral/qfcErrors.h"

namespace {

constexpr int kSchemaVersion = 1;

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS objects ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " type INTEGER NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " parent INTEGER REFERENCES objects(id) ON DELETE CASCADE,"
    " folder INTEGER REFERENCES objects(id) ON DELETE SET NULL)",
    "CREATE INDEX IF NOT EXISTS objects_type_name ON objects(type, name)",
    "CREATE INDEX IF NOT EXISTS objects_parent ON objects(parent)",
    "CREATE TABLE IF NOT EXISTS fields ("
    " object INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(object, name))",
    "CREATE INDEX IF NOT EXISTS fields_name_value ON fields(name, value)",
    "CREATE TABLE IF NOT EXISTS links ("
    " kind TEXT NOT NULL,"
    " a INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " b INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " PRIMARY KEY(kind, a, b))",
    "CREATE INDEX IF NOT EXISTS links_b ON links(kind, b)",
    "CREATE TABLE IF NOT EXISTS access ("
    " object INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " identity INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " allow TEXT NOT NULL, deny TEXT NOT NULL, PRIMARY KEY(object, identity))",
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, object INTEGER NOT NULL, type INTEGER NOT NULL,"
    " name TEXT NOT NULL, time TEXT NOT NULL, user TEXT NOT NULL, action TEXT NOT NULL,"
    " text TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS history_object ON history(object)",
    "CREATE TABLE IF NOT EXISTS propertyDefs ("
    " type INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, valueType TEXT NOT NULL,"
    " defaultValue TEXT NOT NULL, mandatory INTEGER NOT NULL, readOnly INTEGER NOT NULL,"
    " description TEXT NOT NULL, PRIMARY KEY(type, name))",
    "CREATE TABLE IF NOT EXISTS items ("
    " owner INTEGER NOT NULL, category TEXT NOT NULL, key TEXT NOT NULL, xml TEXT NOT NULL,"
    " PRIMARY KEY(owner, category, key))",
    "CREATE TRIGGER IF NOT EXISTS objects_items AFTER DELETE ON objects BEGIN"
    " DELETE FROM items WHERE owner = old.id; END",
};

} // namespace

// A prepared statement with bound parameters (1-based), reset for reuse.
class qfcStore::Statement {
public:
  Statement(qfcStore& ioStore, const char* inSql) : itsStore(ioStore) {
    if (sqlite3_prepare_v2(ioStore.itsDb, inSql, -1, &itsStatement, nullptr) != SQLITE_OK)
      ioStore.fail("prepare");
  }
  ~Statement() { sqlite3_finalize(itsStatement); }
  Statement& bind(int inIndex, const std::string& inText) {
    check(sqlite3_bind_text(itsStatement, inIndex, inText.data(), static_cast<int>(inText.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int inIndex, int64_t inValue) {
    check(sqlite3_bind_int64(itsStatement, inIndex, inValue));
    return *this;
  }
  Statement& bind(int inIndex, int inValue) { return bind(inIndex, static_cast<int64_t>(inValue)); }
  // 0 binds NULL: ids are never 0.
  Statement& bindId(int inIndex, int64_t inId) {
    check(inId == 0 ? sqlite3_bind_null(itsStatement, inIndex)
                    : sqlite3_bind_int64(itsStatement, inIndex, inId));
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int result = sqlite3_step(itsStatement);
    if (result == SQLITE_ROW)
      return true;
    if (result != SQLITE_DONE)
      itsStore.fail("step");
    return false;
  }
  void run() {
    while (step()) {
    }
  }
  int64_t integer(int inColumn) { return sqlite3_column_int64(itsStatement, inColumn); }
  std::string text(int inColumn) {
    const unsigned char* value = sqlite3_column_text(itsStatement, inColumn);
    return value ? std::string(reinterpret_cast<const char*>(value),
                               static_cast<size_t>(sqlite3_column_bytes(itsStatement, inColumn)))
                 : std::string();
  }

private:
  void check(int inResult) {
    if (inResult != SQLITE_OK)
      itsStore.fail("bind");
  }
  qfcStore& itsStore;
  sqlite3_stmt* itsStatement = nullptr;
};

qfcStore::qfcStore(const std::string& inPath) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(inPath.c_str(), &itsDb, flags, nullptr) != SQLITE_OK) {
    const std::string reason = itsDb ? sqlite3_errmsg(itsDb) : "out of memory";
    sqlite3_close(itsDb);
    itsDb = nullptr;
    throw qfException(qfcErr_store, kTextStoreError, 'e', inPath + ": " + reason);
  }
  sqlite3_busy_timeout(itsDb, 5000);
  try {
    execute("PRAGMA foreign_keys = ON");
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA synchronous = NORMAL");
    Transaction transaction(*this);
    for (const char* statement : kSchema)
      execute(statement);
    Statement version(*this, "PRAGMA user_version");
    const int64_t found = version.step() ? version.integer(0) : 0;
    if (found == 0)
      execute("PRAGMA user_version = 1");
    else if (found != kSchemaVersion)
      throw qfException(qfcErr_store, kTextStoreError, 'e',
                        inPath + ": unknown schema version " + std::to_string(found));
    transaction.commit();
  } catch (...) {
    sqlite3_close(itsDb);
    itsDb = nullptr;
    throw;
  }
}

qfcStore::~qfcStore() {
  sqlite3_close(itsDb);
}

void qfcStore::execute(const char* inSql) {
  char* error = nullptr;
  if (sqlite3_exec(itsDb, inSql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string reason = error ? error : "unknown error";
    sqlite3_free(error);
    throw qfException(qfcErr_store, kTextStoreError, 'e', reason);
  }
}

void qfcStore::fail(const char* inWhat) {
  throw qfException(qfcErr_store, kTextStoreError, 'e',
                    std::string(inWhat) + ": " + sqlite3_errmsg(itsDb));
}

qfcStore::Transaction::Transaction(qfcStore& ioStore) : itsStore(ioStore) {
  itsStore.execute("SAVEPOINT command");
}

qfcStore::Transaction::~Transaction() {
  if (itsDone)
    return;
  try {
    itsStore.execute("ROLLBACK TO command");
    itsStore.execute("RELEASE command");
  } catch (...) {
    // Nothing more can be done; the connection reports the failure on its next use.
  }
}

void qfcStore::Transaction::commit() {
  itsStore.execute("RELEASE command");
  itsDone = true;
}

std::string qfcStore::now() {
  const std::time_t seconds = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

int64_t qfcStore::objectCount() {
  Statement statement(*this, "SELECT COUNT(*) FROM objects");
  return statement.step() ? statement.integer(0) : 0;
}

int64_t qfcStore::insertObject(int inType, const std::string& inName, int64_t inParentId) {
  Statement statement(*this, "INSERT INTO objects(type, name, parent) VALUES(?, ?, ?)");
  statement.bind(1, inType).bind(2, inName).bindId(3, inParentId).run();
  return sqlite3_last_insert_rowid(itsDb);
}

void qfcStore::renameObject(int64_t inId, const std::string& inName) {
  Statement(*this, "UPDATE objects SET name = ? WHERE id = ?").bind(1, inName).bind(2, inId).run();
}

void qfcStore::setParent(int64_t inId, int64_t inParentId) {
  Statement(*this, "UPDATE objects SET parent = ? WHERE id = ?")
      .bindId(1, inParentId)
      .bind(2, inId)
      .run();
}

std::optional<qfcStore::Object> qfcStore::load(int64_t inId) {
  Statement statement(*this, "SELECT type, name, parent, folder FROM objects WHERE id = ?");
  statement.bind(1, inId);
  if (!statement.step())
    return std::nullopt;
  Object object;
  object.id = inId;
  object.type = static_cast<int>(statement.integer(0));
  object.name = statement.text(1);
  object.parentId = statement.integer(2);
  object.folderId = statement.integer(3);
  Statement fields(*this, "SELECT name, value FROM fields WHERE object = ?");
  fields.bind(1, inId);
  while (fields.step())
    object.fields[fields.text(0)] = fields.text(1);
  return object;
}

std::vector<qfcStore::Object> qfcStore::loadAll(int inType, std::optional<int64_t> inParentId) {
  std::vector<Object> result;
  std::map<int64_t, size_t> index;
  {
    Statement statement(*this, "SELECT id, type, name, parent, folder FROM objects"
                               " WHERE (?1 = 0 OR type = ?1) AND (?2 IS NULL OR parent = ?2 OR (?2 "
                               "= 0 AND parent IS NULL))"
                               " ORDER BY id");
    statement.bind(1, inType);
    if (inParentId)
      statement.bind(2, *inParentId);
    while (statement.step()) {
      Object object;
      object.id = statement.integer(0);
      object.type = static_cast<int>(statement.integer(1));
      object.name = statement.text(2);
      object.parentId = statement.integer(3);
      object.folderId = statement.integer(4);
      index[object.id] = result.size();
      result.push_back(std::move(object));
    }
  }
  Statement fields(*this, "SELECT f.object, f.name, f.value FROM fields f JOIN objects o"
                          " ON o.id = f.object WHERE (?1 = 0 OR o.type = ?1)"
                          " AND (?2 IS NULL OR o.parent = ?2 OR (?2 = 0 AND o.parent IS NULL))");
  fields.bind(1, inType);
  if (inParentId)
    fields.bind(2, *inParentId);
  while (fields.step()) {
    auto found = index.find(fields.integer(0));
    if (found != index.end())
      result[found->second].fields[fields.text(1)] = fields.text(2);
  }
  return result;
}

std::vector<int64_t> qfcStore::findByName(int inType, const std::string& inName) {
  Statement statement(*this, "SELECT id FROM objects WHERE (?1 = 0 OR type = ?1) AND name = ?2"
                             " ORDER BY id");
  statement.bind(1, inType).bind(2, inName);
  std::vector<int64_t> result;
  while (statement.step())
    result.push_back(statement.integer(0));
  return result;
}

std::vector<int64_t> qfcStore::findChildByName(int64_t inParentId, int inType,
                                               const std::string& inName) {
  Statement statement(*this, "SELECT id FROM objects WHERE parent = ?1 AND (?2 = 0 OR type = ?2)"
                             " AND name = ?3 ORDER BY id");
  statement.bind(1, inParentId).bind(2, inType).bind(3, inName);
  std::vector<int64_t> result;
  while (statement.step())
    result.push_back(statement.integer(0));
  return result;
}

std::vector<int64_t> qfcStore::findByField(int inType, const std::string& inField,
                                           const std::string& inValue) {
  Statement statement(*this, "SELECT o.id FROM objects o JOIN fields f ON f.object = o.id"
                             " WHERE (?1 = 0 OR o.type = ?1) AND f.name = ?2 AND f.value = ?3"
                             " ORDER BY o.id");
  statement.bind(1, inType).bind(2, inField).bind(3, inValue);
  std::vector<int64_t> result;
  while (statement.step())
    result.push_back(statement.integer(0));
  return result;
}

void qfcStore::removeObject(int64_t inId) {
  Statement(*this, "DELETE FROM objects WHERE id = ?").bind(1, inId).run();
}

void qfcStore::setField(int64_t inId, const std::string& inName, const std::string& inValue) {
  Statement(*this, "INSERT INTO fields(object, name, value) VALUES(?, ?, ?)"
                   " ON CONFLICT(object, name) DO UPDATE SET value = excluded.value")
      .bind(1, inId)
      .bind(2, inName)
      .bind(3, inValue)
      .run();
}

void qfcStore::removeField(int64_t inId, const std::string& inName) {
  Statement(*this, "DELETE FROM fields WHERE object = ? AND name = ?")
      .bind(1, inId)
      .bind(2, inName)
      .run();
}

void qfcStore::removeFieldOfType(int inType, const std::string& inName) {
  Statement(*this, "DELETE FROM fields WHERE name = ?2 COLLATE NOCASE AND object IN"
                   " (SELECT id FROM objects WHERE type = ?1)")
      .bind(1, inType)
      .bind(2, inName)
      .run();
}

void qfcStore::setFolder(int64_t inId, int64_t inFolderId) {
  Statement(*this, "UPDATE objects SET folder = ? WHERE id = ?")
      .bindId(1, inFolderId)
      .bind(2, inId)
      .run();
}

std::vector<int64_t> qfcStore::objectsInFolder(int64_t inFolderId) {
  Statement statement(*this, "SELECT id FROM objects WHERE folder = ? ORDER BY id");
  statement.bind(1, inFolderId);
  std::vector<int64_t> result;
  while (statement.step())
    result.push_back(statement.integer(0));
  return result;
}

void qfcStore::link(const std::string& inKind, int64_t inA, int64_t inB) {
  Statement(*this, "INSERT OR IGNORE INTO links(kind, a, b) VALUES(?, ?, ?)")
      .bind(1, inKind)
      .bind(2, inA)
      .bind(3, inB)
      .run();
}

bool qfcStore::unlink(const std::string& inKind, int64_t inA, int64_t inB) {
  Statement(*this, "DELETE FROM links WHERE kind = ? AND a = ? AND b = ?")
      .bind(1, inKind)
      .bind(2, inA)
      .bind(3, inB)
      .run();
  return sqlite3_changes(itsDb) > 0;
}

std::vector<int64_t> qfcStore::linked(const std::string& inKind, int64_t inId, bool inReverse) {
  Statement statement(*this, inReverse ? "SELECT a FROM links WHERE kind = ? AND b = ? ORDER BY a"
                                       : "SELECT b FROM links WHERE kind = ? AND a = ? ORDER BY b");
  statement.bind(1, inKind).bind(2, inId);
  std::vector<int64_t> result;
  while (statement.step())
    result.push_back(statement.integer(0));
  return result;
}

std::vector<qfcStore::AccessEntry> qfcStore::access(int64_t inId) {
  Statement statement(
      *this, "SELECT identity, allow, deny FROM access WHERE object = ? ORDER BY identity");
  statement.bind(1, inId);
  std::vector<AccessEntry> result;
  while (statement.step())
    result.push_back({statement.integer(0), statement.text(1), statement.text(2)});
  return result;
}

void qfcStore::setAccess(int64_t inId, const std::vector<AccessEntry>& inEntries) {
  Statement(*this, "DELETE FROM access WHERE object = ?").bind(1, inId).run();
  for (const AccessEntry& entry : inEntries)
    Statement(*this, "INSERT OR REPLACE INTO access(object, identity, allow, deny)"
                     " VALUES(?, ?, ?, ?)")
        .bind(1, inId)
        .bind(2, entry.identityId)
        .bind(3, entry.allow)
        .bind(4, entry.deny)
        .run();
}

void qfcStore::addHistory(int64_t inObjectId, int inType, const std::string& inName,
                          const std::string& inUser, const std::string& inAction,
                          const std::string& inText) {
  Statement(*this, "INSERT INTO history(object, type, name, time, user, action, text)"
                   " VALUES(?, ?, ?, ?, ?, ?, ?)")
      .bind(1, inObjectId)
      .bind(2, inType)
      .bind(3, inName)
      .bind(4, now())
      .bind(5, inUser)
      .bind(6, inAction)
      .bind(7, inText)
      .run();
}

std::vector<qfcStore::HistoryEntry> qfcStore::history(std::optional<int64_t> inObjectId) {
  Statement statement(*this, "SELECT id, object, type, name, time, user, action, text FROM history"
                             " WHERE (?1 IS NULL OR object = ?1) ORDER BY id DESC");
  if (inObjectId)
    statement.bind(1, *inObjectId);
  std::vector<HistoryEntry> result;
  while (statement.step())
    result.push_back({statement.integer(0), statement.integer(1),
                      static_cast<int>(statement.integer(2)), statement.text(3), statement.text(4),
                      statement.text(5), statement.text(6), statement.text(7)});
  return result;
}

std::vector<qfcStore::PropertyDef> qfcStore::propertyDefs(int inType) {
  Statement statement(*this, "SELECT name, valueType, defaultValue, mandatory, readOnly,"
                             " description FROM propertyDefs WHERE type = ? ORDER BY name");
  statement.bind(1, inType);
  std::vector<PropertyDef> result;
  while (statement.step())
    result.push_back({statement.text(0), statement.text(1), statement.text(2),
                      statement.integer(3) != 0, statement.integer(4) != 0, statement.text(5)});
  return result;
}

std::optional<qfcStore::PropertyDef> qfcStore::propertyDef(int inType, const std::string& inName) {
  Statement statement(*this, "SELECT name, valueType, defaultValue, mandatory, readOnly,"
                             " description FROM propertyDefs WHERE type = ? AND name = ?");
  statement.bind(1, inType).bind(2, inName);
  if (!statement.step())
    return std::nullopt;
  return PropertyDef{statement.text(0),         statement.text(1),         statement.text(2),
                     statement.integer(3) != 0, statement.integer(4) != 0, statement.text(5)};
}

void qfcStore::putPropertyDef(int inType, const PropertyDef& inDef, bool inReplace) {
  Statement(*this, inReplace ? "INSERT OR REPLACE INTO propertyDefs VALUES(?, ?, ?, ?, ?, ?, ?)"
                             : "INSERT INTO propertyDefs VALUES(?, ?, ?, ?, ?, ?, ?)")
      .bind(1, inType)
      .bind(2, inDef.name)
      .bind(3, inDef.type)
      .bind(4, inDef.defaultValue)
      .bind(5, inDef.mandatory ? 1 : 0)
      .bind(6, inDef.readOnly ? 1 : 0)
      .bind(7, inDef.description)
      .run();
}

bool qfcStore::removePropertyDef(int inType, const std::string& inName) {
  Statement(*this, "DELETE FROM propertyDefs WHERE type = ? AND name = ?")
      .bind(1, inType)
      .bind(2, inName)
      .run();
  return sqlite3_changes(itsDb) > 0;
}

std::vector<qfcStore::Item> qfcStore::items(int64_t inOwner, const std::string& inCategory) {
  Statement statement(*this, "SELECT key, xml FROM items WHERE owner = ? AND category = ?"
                             " ORDER BY rowid");
  statement.bind(1, inOwner).bind(2, inCategory);
  std::vector<Item> result;
  while (statement.step())
    result.push_back({statement.text(0), statement.text(1)});
  return result;
}

std::optional<qfcStore::Item> qfcStore::item(int64_t inOwner, const std::string& inCategory,
                                             const std::string& inKey) {
  Statement statement(*this,
                      "SELECT key, xml FROM items WHERE owner = ? AND category = ? AND key = ?");
  statement.bind(1, inOwner).bind(2, inCategory).bind(3, inKey);
  if (!statement.step())
    return std::nullopt;
  return Item{statement.text(0), statement.text(1)};
}

std::vector<int64_t> qfcStore::itemOwners(const std::string& inCategory, const std::string& inKey) {
  Statement statement(*this,
                      "SELECT owner FROM items WHERE category = ? AND key = ? ORDER BY owner");
  statement.bind(1, inCategory).bind(2, inKey);
  std::vector<int64_t> result;
  while (statement.step())
    result.push_back(statement.integer(0));
  return result;
}

void qfcStore::putItem(int64_t inOwner, const std::string& inCategory, const std::string& inKey,
                       const std::string& inXml) {
  Statement(*this, "INSERT INTO items(owner, category, key, xml) VALUES(?, ?, ?, ?)"
                   " ON CONFLICT(owner, category, key) DO UPDATE SET xml = excluded.xml")
      .bind(1, inOwner)
      .bind(2, inCategory)
      .bind(3, inKey)
      .bind(4, inXml)
      .run();
}

bool qfcStore::removeItem(int64_t inOwner, const std::string& inCategory,
                          const std::string& inKey) {
  Statement(*this, "DELETE FROM items WHERE owner = ? AND category = ? AND key = ?")
      .bind(1, inOwner)
      .bind(2, inCategory)
      .bind(3, inKey)
      .run();
  return sqlite3_changes(itsDb) > 0;
}

void qfcStore::clearItems(int64_t inOwner, const std::string& inCategory) {
  Statement(*this, "DELETE FROM items WHERE owner = ? AND category = ?")
      .bind(1, inOwner)
      .bind(2, inCategory)
      .run();
}
