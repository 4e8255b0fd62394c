/*
 * Keeps the server's objects, fields, links, access entries, history, property definitions and
 * items in one SQLite connection. The constructor opens the file, turns on foreign keys and WAL,
 * creates the schema inside a savepoint and checks the schema version. Every query is an entry of
 * kSql, named by the Sql enum. The nested Statement class prepares each entry once into
 * itsStatements and flags it in itsBusy while in use; a nested use of the same entry gets a
 * statement of its own. Transaction wraps a named savepoint, and every failure becomes a
 * qfException through fail().
 */
#include "qfcentral/qfcStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "lattix/core/qfException.h"
#include "qfcentral/qfcErrors.h"

namespace {

// Any nonzero user_version other than this makes the constructor throw; a database still at 0 is
// stamped as version 1.
constexpr int kSchemaVersion = 1;

// Every lookup has an index: objects by (name, type), by type (in id order), by parent (then
// type and name) and by folder; fields by object (the key) and by (name, value); links from
// either end; items by (category, key). The foreign keys' actions (cascade, set null) find
// their rows through the same indexes.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS objects ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " type INTEGER NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " parent INTEGER REFERENCES objects(id) ON DELETE CASCADE,"
    " folder INTEGER REFERENCES objects(id) ON DELETE SET NULL)",
    "DROP INDEX IF EXISTS objects_type_name",
    "DROP INDEX IF EXISTS objects_parent",
    "CREATE INDEX IF NOT EXISTS objects_name_type ON objects(name, type)",
    "CREATE INDEX IF NOT EXISTS objects_type ON objects(type)",
    "CREATE INDEX IF NOT EXISTS objects_parent_type_name ON objects(parent, type, name)",
    "CREATE INDEX IF NOT EXISTS objects_folder ON objects(folder)",
    "CREATE TABLE IF NOT EXISTS fields ("
    " object INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(object, name))",
    "CREATE INDEX IF NOT EXISTS fields_name_value ON fields(name, value)",
    "CREATE TABLE IF NOT EXISTS links ("
    " kind TEXT NOT NULL,"
    " a INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " b INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " PRIMARY KEY(kind, a, b))",
    "DROP INDEX IF EXISTS links_b",
    "CREATE INDEX IF NOT EXISTS links_b_kind ON links(b, kind)",
    "CREATE INDEX IF NOT EXISTS links_a ON links(a)",
    "CREATE TABLE IF NOT EXISTS access ("
    " object INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " identity INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,"
    " allow TEXT NOT NULL, deny TEXT NOT NULL, PRIMARY KEY(object, identity))",
    "CREATE INDEX IF NOT EXISTS access_identity ON access(identity)",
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
    "CREATE INDEX IF NOT EXISTS items_category_key ON items(category, key)",
    "CREATE TRIGGER IF NOT EXISTS objects_items AFTER DELETE ON objects BEGIN"
    " DELETE FROM items WHERE owner = old.id; END",
};

// The columns of an object row, and the fields of the same objects.
#define QFC_OBJECT_ROW "SELECT id, type, name, parent, folder FROM objects WHERE "
// Joins fields to objects so that the same filters on object columns give the fields of exactly
// the objects the paired object query returns; these rows have no ORDER BY, so loadAll cannot
// assume an object's fields arrive together.
#define QFC_FIELD_ROWS                                                                             \
  "SELECT fields.object, fields.name, fields.value FROM objects JOIN fields"                       \
  " ON fields.object = objects.id WHERE "

// Every statement the store runs, each prepared once per connection. The statement is picked
// by which filters a call has, so that each one can use its index (a "?1 = 0 OR type = ?1"
// form would make SQLite read whole tables).
struct SqlEntry {
  const char* text;
  bool wholeTable; // reads every row by its nature (a count, the whole history)
};
// The order here must match the Sql enum, and loadAll takes each fields statement as the entry
// right after its objects statement. Type is always ?1 and parent ?2 in the loadAll variants, so
// one binding sequence fits them all.
constexpr SqlEntry kSql[] = {
    {"SAVEPOINT command", false},
    {"RELEASE command", false},
    {"ROLLBACK TO command", false},
    {"SELECT COUNT(*) FROM objects", true},
    {"INSERT INTO objects(type, name, parent) VALUES(?, ?, ?)", false},
    {"UPDATE objects SET name = ? WHERE id = ?", false},
    {"UPDATE objects SET parent = ? WHERE id = ?", false},
    {"SELECT type, name, parent, folder FROM objects WHERE id = ?", false},
    {"SELECT name, value FROM fields WHERE object = ?", false},
    {"SELECT type FROM objects WHERE id = ?", false},
    // loadAll: any type / one type, anywhere / below a parent / at the top.
    {QFC_OBJECT_ROW "1 ORDER BY id", true},
    {QFC_FIELD_ROWS "1", true},
    {QFC_OBJECT_ROW "type = ?1 ORDER BY id", false},
    {QFC_FIELD_ROWS "objects.type = ?1", false},
    {QFC_OBJECT_ROW "parent = ?2 ORDER BY id", false},
    {QFC_FIELD_ROWS "objects.parent = ?2", false},
    {QFC_OBJECT_ROW "type = ?1 AND parent = ?2 ORDER BY id", false},
    {QFC_FIELD_ROWS "objects.type = ?1 AND objects.parent = ?2", false},
    {QFC_OBJECT_ROW "parent IS NULL ORDER BY id", false},
    {QFC_FIELD_ROWS "objects.parent IS NULL", false},
    {QFC_OBJECT_ROW "type = ?1 AND parent IS NULL ORDER BY id", false},
    {QFC_FIELD_ROWS "objects.type = ?1 AND objects.parent IS NULL", false},
    // Lookups by name, by name below a parent, by field.
    {"SELECT id FROM objects WHERE name = ?2 ORDER BY id", false},
    {"SELECT id FROM objects WHERE type = ?1 AND name = ?2 ORDER BY id", false},
    {"SELECT id FROM objects WHERE parent = ?1 AND name = ?3 ORDER BY id", false},
    {"SELECT id FROM objects WHERE parent = ?1 AND type = ?2 AND name = ?3 ORDER BY id", false},
    {"SELECT fields.object FROM fields WHERE fields.name = ?2 AND fields.value = ?3"
     " ORDER BY fields.object",
     false},
    {"SELECT objects.id FROM fields JOIN objects ON objects.id = fields.object"
     " WHERE fields.name = ?2 AND fields.value = ?3 AND objects.type = ?1 ORDER BY objects.id",
     false},
    {"DELETE FROM objects WHERE id = ?", false},
    {"INSERT INTO fields(object, name, value) VALUES(?, ?, ?)"
     " ON CONFLICT(object, name) DO UPDATE SET value = excluded.value",
     false},
    {"DELETE FROM fields WHERE object = ? AND name = ?", false},
    {"DELETE FROM fields WHERE object IN (SELECT id FROM objects WHERE type = ?1)"
     " AND name = ?2 COLLATE NOCASE",
     false},
    {"UPDATE objects SET folder = ? WHERE id = ?", false},
    {"SELECT id FROM objects WHERE folder = ? ORDER BY id", false},
    {"INSERT OR IGNORE INTO links(kind, a, b) VALUES(?, ?, ?)", false},
    {"DELETE FROM links WHERE kind = ? AND a = ? AND b = ?", false},
    {"SELECT b FROM links WHERE kind = ? AND a = ? ORDER BY b", false},
    {"SELECT a FROM links WHERE b = ?2 AND kind = ?1 ORDER BY a", false},
    {"SELECT identity, allow, deny FROM access WHERE object = ? ORDER BY identity", false},
    {"DELETE FROM access WHERE object = ?", false},
    {"INSERT OR REPLACE INTO access(object, identity, allow, deny) VALUES(?, ?, ?, ?)", false},
    {"INSERT INTO history(object, type, name, time, user, action, text)"
     " VALUES(?, ?, ?, ?, ?, ?, ?)",
     false},
    {"SELECT id, object, type, name, time, user, action, text FROM history ORDER BY id DESC", true},
    {"SELECT id, object, type, name, time, user, action, text FROM history WHERE object = ?"
     " ORDER BY id DESC",
     false},
    {"SELECT name, valueType, defaultValue, mandatory, readOnly, description FROM propertyDefs"
     " WHERE type = ? ORDER BY name",
     false},
    {"SELECT name, valueType, defaultValue, mandatory, readOnly, description FROM propertyDefs"
     " WHERE type = ? AND name = ?",
     false},
    {"INSERT OR REPLACE INTO propertyDefs VALUES(?, ?, ?, ?, ?, ?, ?)", false},
    {"INSERT INTO propertyDefs VALUES(?, ?, ?, ?, ?, ?, ?)", false},
    {"DELETE FROM propertyDefs WHERE type = ? AND name = ?", false},
    {"SELECT key, xml FROM items WHERE owner = ? AND category = ? ORDER BY rowid", false},
    {"SELECT key, xml FROM items WHERE owner = ? AND category = ? AND key = ?", false},
    {"SELECT owner FROM items WHERE category = ? AND key = ? ORDER BY owner", false},
    {"INSERT INTO items(owner, category, key, xml) VALUES(?, ?, ?, ?)"
     " ON CONFLICT(owner, category, key) DO UPDATE SET xml = excluded.xml",
     false},
    {"DELETE FROM items WHERE owner = ? AND category = ? AND key = ?", false},
    {"DELETE FROM items WHERE owner = ? AND category = ?", false},
};
#undef QFC_OBJECT_ROW
#undef QFC_FIELD_ROWS

// Names for the entries of kSql, in the same order.
enum Sql : size_t {
  sql_savepoint,
  sql_release,
  sql_rollback,
  sql_count,
  sql_insertObject,
  sql_rename,
  sql_setParent,
  sql_load,
  sql_loadFields,
  sql_typeOf,
  sql_all,
  sql_allFields,
  sql_ofType,
  sql_ofTypeFields,
  sql_below,
  sql_belowFields,
  sql_ofTypeBelow,
  sql_ofTypeBelowFields,
  sql_top,
  sql_topFields,
  sql_ofTypeTop,
  sql_ofTypeTopFields,
  sql_byName,
  sql_byTypeName,
  sql_childByName,
  sql_childByTypeName,
  sql_byField,
  sql_byTypeField,
  sql_removeObject,
  sql_setField,
  sql_removeField,
  sql_removeFieldOfType,
  sql_setFolder,
  sql_inFolder,
  sql_link,
  sql_unlink,
  sql_linkedFrom,
  sql_linkedTo,
  sql_access,
  sql_clearAccess,
  sql_putAccess,
  sql_addHistory,
  sql_historyAll,
  sql_historyOf,
  sql_propertyDefs,
  sql_propertyDef,
  sql_replacePropertyDef,
  sql_insertPropertyDef,
  sql_removePropertyDef,
  sql_items,
  sql_item,
  sql_itemOwners,
  sql_putItem,
  sql_removeItem,
  sql_clearItems,
  sql_end
};
// Catches a missing or extra name, but not two names swapped in order.
static_assert(sizeof(kSql) / sizeof(kSql[0]) == sql_end, "one name for every statement");

} // namespace

// A statement of kSql from the connection's cache, its parameters bound (1-based); reset when
// it goes out of scope. A statement still in use further up the stack is not shared: the
// nested use gets a statement of its own.
class qfcStore::Statement {
public:
  // A free cached entry is taken as it is. Otherwise a statement is prepared: with an empty cache
  // slot it is prepared PERSISTENT and becomes the cached one. With a busy slot it stays private
  // and is finalized by the destructor. A failed prepare throws before any busy flag is set.
  Statement(qfcStore& ioStore, size_t inSql) : itsStore(ioStore), itsSql(inSql) {
    sqlite3_stmt*& cached = ioStore.itsStatements[inSql];
    if (cached != nullptr && !ioStore.itsBusy[inSql]) {
      itsStatement = cached;
      ioStore.itsBusy[inSql] = true;
      itsCached = true;
      return;
    }
    if (sqlite3_prepare_v3(ioStore.itsDb, kSql[inSql].text, -1,
                           cached == nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &itsStatement,
                           nullptr) != SQLITE_OK)
      ioStore.fail("prepare");
    if (cached == nullptr) {
      cached = itsStatement;
      ioStore.itsBusy[inSql] = true;
      itsCached = true;
    }
  }
  // Resetting and clearing the bindings leaves the cached statement unbound for its next user, and
  // clearing the busy flag lets the next constructor reuse it.
  ~Statement() {
    if (!itsCached) {
      sqlite3_finalize(itsStatement);
      return;
    }
    sqlite3_reset(itsStatement);
    sqlite3_clear_bindings(itsStatement);
    itsStore.itsBusy[itsSql] = false;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of now() may be
  // destroyed before step().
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
  // Binds a parameter that only some of the variants of a statement have.
  Statement& bindIfUsed(int inIndex, int64_t inValue) {
    // Example: sql_ofType only uses ?1, so its parameter count is 1 and binding index 2 is
    // skipped. sql_top has no parameters, so both bindings are skipped.
    return inIndex <= sqlite3_bind_parameter_count(itsStatement) ? bind(inIndex, inValue) : *this;
  }
  // 0 binds NULL: ids are never 0.
  Statement& bindId(int inIndex, int64_t inId) {
    // Used for parent and folder: NULL is what the foreign keys accept for none and what the
    // "parent IS NULL" queries find.
    check(inId == 0 ? sqlite3_bind_null(itsStatement, inIndex)
                    : sqlite3_bind_int64(itsStatement, inIndex, inId));
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int result = sqlite3_step(itsStatement);
    if (result == SQLITE_ROW)
      return true;
    // Any result other than ROW or DONE throws with the connection's message; the destructor still
    // resets the statement during unwinding.
    if (result != SQLITE_DONE)
      itsStore.fail("step");
    return false;
  }
  // For statements that return no rows, or whose rows are not needed.
  void run() {
    while (step()) {
    }
  }
  int64_t integer(int inColumn) { return sqlite3_column_int64(itsStatement, inColumn); }
  // A NULL column gives an empty string; the length comes from sqlite3_column_bytes, so embedded
  // zero bytes are kept.
  std::string text(int inColumn) {
    const unsigned char* value = sqlite3_column_text(itsStatement, inColumn);
    return value ? std::string(reinterpret_cast<const char*>(value),
                               static_cast<size_t>(sqlite3_column_bytes(itsStatement, inColumn)))
                 : std::string();
  }
  // Collects column 0 of every row, in the statement's ORDER BY order.
  std::vector<int64_t> ids() {
    std::vector<int64_t> result;
    while (step())
      result.push_back(integer(0));
    return result;
  }

private:
  void check(int inResult) {
    if (inResult != SQLITE_OK)
      itsStore.fail("bind");
  }
  qfcStore& itsStore;
  size_t itsSql;
  sqlite3_stmt* itsStatement = nullptr;
  // True when this object holds the cache slot and its busy flag, false for a private statement it
  // must finalize.
  bool itsCached = false;
};

// Both vectors get one slot per kSql entry, so the Sql values index them directly.
qfcStore::qfcStore(const std::string& inPath)
    : itsStatements(sql_end, nullptr), itsBusy(sql_end, false) {
  // The store serialises every use of its connection itself (lock()), so SQLite's own
  // connection mutex would be a second lock taken for nothing.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // SQLite can hand back a handle even when opening fails; it carries the message and must still
  // be closed. A null handle means there was no memory for one.
  if (sqlite3_open_v2(inPath.c_str(), &itsDb, flags, nullptr) != SQLITE_OK) {
    const std::string reason = itsDb ? sqlite3_errmsg(itsDb) : "out of memory";
    sqlite3_close(itsDb);
    itsDb = nullptr;
    throw qfException(qfcErr_store, kTextStoreError, 'e', inPath + ": " + reason);
  }
  // Waits up to 5000 ms for locks held by other connections to the file instead of failing at once
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(itsDb, 5000);
  try {
    // Foreign keys are off by default in each connection; without this line the cascades, the
    // set-null on folder and the reference checks of the schema would not run.
    execute("PRAGMA foreign_keys = ON");
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA synchronous = NORMAL");
    // The schema and the version check share one savepoint. If either throws, the Transaction
    // destructor rolls back during unwinding, before the catch below closes the connection.
    Transaction transaction(*this);
    for (const char* statement : kSchema)
      execute(statement);
    // Prepared directly rather than through kSql, so it is neither cached nor listed by
    // queryPlans().
    sqlite3_stmt* version = nullptr;
    if (sqlite3_prepare_v2(itsDb, "PRAGMA user_version", -1, &version, nullptr) != SQLITE_OK)
      fail("prepare");
    const int64_t found =
        sqlite3_step(version) == SQLITE_ROW ? sqlite3_column_int64(version, 0) : 0;
    sqlite3_finalize(version);
    // Example: a new file reads 0 and is stamped 1. A file at 1 passes. A file at 2 throws, and
    // its schema statements are rolled back.
    if (found == 0)
      execute("PRAGMA user_version = 1");
    else if (found != kSchemaVersion)
      throw qfException(qfcErr_store, kTextStoreError, 'e',
                        inPath + ": unknown schema version " + std::to_string(found));
    transaction.commit();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the connection and any cached
    // statements are released here.
    closeDatabase();
    throw;
  }
}

qfcStore::~qfcStore() {
  closeDatabase();
}

// Cached statements are finalized first, because sqlite3_close refuses to close a connection with
// statements left. Finalizing a null slot does nothing. Private statements were already finalized
// by their Statement destructors.
void qfcStore::closeDatabase() {
  for (sqlite3_stmt*& statement : itsStatements) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  sqlite3_close(itsDb);
  itsDb = nullptr;
}

// sqlite3_exec may run several statements from the text; its error message is allocated by SQLite
// and freed here after copying.
void qfcStore::execute(const char* inSql) {
  char* error = nullptr;
  if (sqlite3_exec(itsDb, inSql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string reason = error ? error : "unknown error";
    sqlite3_free(error);
    throw qfException(qfcErr_store, kTextStoreError, 'e', reason);
  }
}

// Never returns; the message joins the failed step with the connection's most recent error text.
void qfcStore::fail(const char* inWhat) {
  throw qfException(qfcErr_store, kTextStoreError, 'e',
                    std::string(inWhat) + ": " + sqlite3_errmsg(itsDb));
}

// Each entry is prepared anew with EXPLAIN QUERY PLAN in front, outside the cache, and the detail
// column of each plan row is collected into one text, one line per row.
std::vector<qfcStore::QueryPlan> qfcStore::queryPlans() {
  std::vector<QueryPlan> result;
  for (const SqlEntry& entry : kSql) {
    const std::string explain = std::string("EXPLAIN QUERY PLAN ") + entry.text;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(itsDb, explain.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      fail("prepare");
    QueryPlan plan{entry.text, "", entry.wholeTable};
    // Rows: id, parent, notused, detail.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* detail = sqlite3_column_text(statement, 3);
      plan.plan += std::string(detail ? reinterpret_cast<const char*>(detail) : "") + "\n";
    }
    sqlite3_finalize(statement);
    result.push_back(std::move(plan));
  }
  return result;
}

// Every Transaction uses the savepoint name "command"; SQLite nests savepoints of the same name,
// and RELEASE and ROLLBACK TO act on the newest one.
qfcStore::Transaction::Transaction(qfcStore& ioStore) : itsStore(ioStore) {
  Statement(itsStore, sql_savepoint).run();
}

qfcStore::Transaction::~Transaction() {
  if (itsDone)
    return;
  try {
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to pop
    // it. Errors are swallowed because this can run during stack unwinding.
    Statement(itsStore, sql_rollback).run();
    Statement(itsStore, sql_release).run();
  } catch (...) {
    // Nothing more can be done; the connection reports the failure on its next use.
  }
}

// Releasing the outermost savepoint commits; releasing a nested one folds its changes into the
// enclosing one. If RELEASE throws, itsDone stays false and the destructor rolls back.
void qfcStore::Transaction::commit() {
  Statement(itsStore, sql_release).run();
  itsDone = true;
}

// gmtime_r gives UTC; the 32-byte buffer holds the 19 characters of the format and its terminator.
std::string qfcStore::now() {
  const std::time_t seconds = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

int64_t qfcStore::objectCount() {
  Statement statement(*this, sql_count);
  // COUNT(*) always yields one row; the 0 fallback is only reached if it yields none.
  return statement.step() ? statement.integer(0) : 0;
}

// A parent id of 0 is stored as NULL, giving a top-level object. The new id is read from the same
// connection right after the insert, which relies on the caller holding the store's lock.
int64_t qfcStore::insertObject(int inType, const std::string& inName, int64_t inParentId) {
  Statement(*this, sql_insertObject).bind(1, inType).bind(2, inName).bindId(3, inParentId).run();
  return sqlite3_last_insert_rowid(itsDb);
}

void qfcStore::renameObject(int64_t inId, const std::string& inName) {
  Statement(*this, sql_rename).bind(1, inName).bind(2, inId).run();
}

void qfcStore::setParent(int64_t inId, int64_t inParentId) {
  Statement(*this, sql_setParent).bindId(1, inParentId).bind(2, inId).run();
}

// The inner block ends the first statement before the fields query runs. A NULL parent or folder
// reads back as 0 through sqlite3_column_int64.
std::optional<qfcStore::Object> qfcStore::load(int64_t inId) {
  Object object;
  {
    Statement statement(*this, sql_load);
    statement.bind(1, inId);
    if (!statement.step())
      return std::nullopt;
    object.id = inId;
    object.type = static_cast<int>(statement.integer(0));
    object.name = statement.text(1);
    object.parentId = statement.integer(2);
    object.folderId = statement.integer(3);
  }
  Statement fields(*this, sql_loadFields);
  fields.bind(1, inId);
  while (fields.step())
    object.fields.emplace(fields.text(0), fields.text(1));
  return object;
}

// Returns 0 when no object has that id.
int qfcStore::typeOf(int64_t inId) {
  Statement statement(*this, sql_typeOf);
  statement.bind(1, inId);
  return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

std::vector<qfcStore::Object> qfcStore::loadAll(int inType, std::optional<int64_t> inParentId) {
  // The pair of statements (objects, their fields) for the filters given.
  size_t objects = sql_all;
  // Example: type 5 with parent 0 gives sql_ofTypeTop, "type = ?1 AND parent IS NULL". No type and
  // no parent gives sql_all.
  if (!inParentId)
    objects = inType != 0 ? sql_ofType : sql_all;
  else if (*inParentId == 0)
    objects = inType != 0 ? sql_ofTypeTop : sql_top;
  else
    objects = inType != 0 ? sql_ofTypeBelow : sql_below;
  std::vector<Object> result;
  {
    Statement statement(*this, objects);
    // value_or(0) only matters for the "below" variants; the "top" and unfiltered ones have no ?2,
    // so bindIfUsed skips it.
    statement.bindIfUsed(1, inType).bindIfUsed(2, inParentId.value_or(0));
    while (statement.step()) {
      Object object;
      object.id = statement.integer(0);
      object.type = static_cast<int>(statement.integer(1));
      object.name = statement.text(2);
      object.parentId = statement.integer(3);
      object.folderId = statement.integer(4);
      result.push_back(std::move(object));
    }
  }
  // With no objects there is nothing for field rows to attach to, so the second query is skipped.
  if (result.empty())
    return result;
  // The objects are in id order; each field row finds its object by binary search.
  Statement fields(*this, objects + 1);
  fields.bindIfUsed(1, inType).bindIfUsed(2, inParentId.value_or(0));
  // Consecutive rows of one object reuse the last search result. A row of another id is searched
  // again, because field rows are unordered. The pointers stay valid since result no longer grows.
  int64_t lastId = 0;
  Object* last = nullptr;
  while (fields.step()) {
    const int64_t id = fields.integer(0);
    if (last == nullptr || id != lastId) {
      // Example: with objects [3, 7, 9], a row for 7 lands at index 1. A row whose id is not among
      // the loaded objects leaves last null and is dropped.
      auto found =
          std::lower_bound(result.begin(), result.end(), id,
                           [](const Object& inObject, int64_t inId) { return inObject.id < inId; });
      last = found != result.end() && found->id == id ? &*found : nullptr;
      lastId = id;
    }
    if (last != nullptr)
      last->fields.emplace(fields.text(1), fields.text(2));
  }
  return result;
}

// Type 0 picks sql_byName, which uses only ?2. Its parameter count is still 2, so binding index 1
// is accepted and ignored.
std::vector<int64_t> qfcStore::findByName(int inType, const std::string& inName) {
  return Statement(*this, inType != 0 ? sql_byTypeName : sql_byName)
      .bind(1, inType)
      .bind(2, inName)
      .ids();
}

std::vector<int64_t> qfcStore::findChildByName(int64_t inParentId, int inType,
                                               const std::string& inName) {
  return Statement(*this, inType != 0 ? sql_childByTypeName : sql_childByName)
      .bind(1, inParentId)
      .bind(2, inType)
      .bind(3, inName)
      .ids();
}

// Matches exact text values; with a type, the join to objects adds the type filter.
std::vector<int64_t> qfcStore::findByField(int inType, const std::string& inField,
                                           const std::string& inValue) {
  return Statement(*this, inType != 0 ? sql_byTypeField : sql_byField)
      .bind(1, inType)
      .bind(2, inField)
      .bind(3, inValue)
      .ids();
}

// The foreign keys delete what lies below the object and its fields, links and access entries, and
// set folder to NULL where it was referenced. The objects_items trigger removes its items. History
// rows have no foreign key and stay.
void qfcStore::removeObject(int64_t inId) {
  Statement(*this, sql_removeObject).bind(1, inId).run();
}

// Inserts the field or, when the object already has one of that name, replaces its value.
void qfcStore::setField(int64_t inId, const std::string& inName, const std::string& inValue) {
  Statement(*this, sql_setField).bind(1, inId).bind(2, inName).bind(3, inValue).run();
}

void qfcStore::removeField(int64_t inId, const std::string& inName) {
  Statement(*this, sql_removeField).bind(1, inId).bind(2, inName).run();
}

// The name is compared without case, like the property definition names. Example: removing "Color"
// also removes fields named "color".
void qfcStore::removeFieldOfType(int inType, const std::string& inName) {
  Statement(*this, sql_removeFieldOfType).bind(1, inType).bind(2, inName).run();
}

// A folder id of 0 clears the folder by storing NULL.
void qfcStore::setFolder(int64_t inId, int64_t inFolderId) {
  Statement(*this, sql_setFolder).bindId(1, inFolderId).bind(2, inId).run();
}

std::vector<int64_t> qfcStore::objectsInFolder(int64_t inFolderId) {
  return Statement(*this, sql_inFolder).bind(1, inFolderId).ids();
}

void qfcStore::link(const std::string& inKind, int64_t inA, int64_t inB) {
  // INSERT OR IGNORE makes adding an existing (kind, a, b) link a no-op.
  Statement(*this, sql_link).bind(1, inKind).bind(2, inA).bind(3, inB).run();
}

bool qfcStore::unlink(const std::string& inKind, int64_t inA, int64_t inB) {
  Statement(*this, sql_unlink).bind(1, inKind).bind(2, inA).bind(3, inB).run();
  // sqlite3_changes counts the rows deleted by this statement on this connection, so the result
  // tells whether the link existed.
  return sqlite3_changes(itsDb) > 0;
}

std::vector<int64_t> qfcStore::linked(const std::string& inKind, int64_t inId, bool inReverse) {
  // Forward lists b ends ordered by b; reverse lists a ends ordered by a, using the links_b_kind
  // index.
  return Statement(*this, inReverse ? sql_linkedTo : sql_linkedFrom)
      .bind(1, inKind)
      .bind(2, inId)
      .ids();
}

std::vector<qfcStore::AccessEntry> qfcStore::access(int64_t inId) {
  Statement statement(*this, sql_access);
  statement.bind(1, inId);
  std::vector<AccessEntry> result;
  while (statement.step())
    result.push_back({statement.integer(0), statement.text(1), statement.text(2)});
  return result;
}

// Replaces the whole list: everything for the object is deleted, then each entry is written. If
// one identity appears twice, INSERT OR REPLACE keeps the later entry. The steps form one unit
// only inside a Transaction.
void qfcStore::setAccess(int64_t inId, const std::vector<AccessEntry>& inEntries) {
  Statement(*this, sql_clearAccess).bind(1, inId).run();
  for (const AccessEntry& entry : inEntries)
    Statement(*this, sql_putAccess)
        .bind(1, inId)
        .bind(2, entry.identityId)
        .bind(3, entry.allow)
        .bind(4, entry.deny)
        .run();
}

void qfcStore::addHistory(int64_t inObjectId, int inType, const std::string& inName,
                          const std::string& inUser, const std::string& inAction,
                          const std::string& inText) {
  // The time is taken from now(), so every entry carries a UTC timestamp set when it is written.
  Statement(*this, sql_addHistory)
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
  // Both statements order by id descending, so the newest entry comes first.
  Statement statement(*this, inObjectId ? sql_historyOf : sql_historyAll);
  if (inObjectId)
    statement.bind(1, *inObjectId);
  std::vector<HistoryEntry> result;
  while (statement.step())
    result.push_back({statement.integer(0), statement.integer(1),
                      static_cast<int>(statement.integer(2)), statement.text(3), statement.text(4),
                      statement.text(5), statement.text(6), statement.text(7)});
  return result;
}

// Names sort by the column's NOCASE collation.
std::vector<qfcStore::PropertyDef> qfcStore::propertyDefs(int inType) {
  Statement statement(*this, sql_propertyDefs);
  statement.bind(1, inType);
  std::vector<PropertyDef> result;
  while (statement.step())
    result.push_back({statement.text(0), statement.text(1), statement.text(2),
                      statement.integer(3) != 0, statement.integer(4) != 0, statement.text(5)});
  return result;
}

// The name matches without case because of the column's NOCASE collation.
std::optional<qfcStore::PropertyDef> qfcStore::propertyDef(int inType, const std::string& inName) {
  Statement statement(*this, sql_propertyDef);
  statement.bind(1, inType).bind(2, inName);
  if (!statement.step())
    return std::nullopt;
  return PropertyDef{statement.text(0),         statement.text(1),         statement.text(2),
                     statement.integer(3) != 0, statement.integer(4) != 0, statement.text(5)};
}

void qfcStore::putPropertyDef(int inType, const PropertyDef& inDef, bool inReplace) {
  // Without inReplace, a definition whose (type, name) already exists, in any case, fails the
  // plain INSERT and throws from step(). Parameters follow the table's column order, so inDef.type
  // goes into valueType.
  Statement(*this, inReplace ? sql_replacePropertyDef : sql_insertPropertyDef)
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
  Statement(*this, sql_removePropertyDef).bind(1, inType).bind(2, inName).run();
  // Only removes the definition; fields holding that property are removed separately by
  // removeFieldOfType.
  return sqlite3_changes(itsDb) > 0;
}

std::vector<qfcStore::Item> qfcStore::items(int64_t inOwner, const std::string& inCategory) {
  // ORDER BY rowid gives insertion order; the upsert in putItem updates in place, so changing an
  // item keeps its position.
  Statement statement(*this, sql_items);
  statement.bind(1, inOwner).bind(2, inCategory);
  std::vector<Item> result;
  while (statement.step())
    result.push_back({statement.text(0), statement.text(1)});
  return result;
}

std::optional<qfcStore::Item> qfcStore::item(int64_t inOwner, const std::string& inCategory,
                                             const std::string& inKey) {
  Statement statement(*this, sql_item);
  statement.bind(1, inOwner).bind(2, inCategory).bind(3, inKey);
  if (!statement.step())
    return std::nullopt;
  return Item{statement.text(0), statement.text(1)};
}

std::vector<int64_t> qfcStore::itemOwners(const std::string& inCategory, const std::string& inKey) {
  // Owners come back in ascending order; owner 0 stands for system-wide items.
  return Statement(*this, sql_itemOwners).bind(1, inCategory).bind(2, inKey).ids();
}

void qfcStore::putItem(int64_t inOwner, const std::string& inCategory, const std::string& inKey,
                       const std::string& inXml) {
  // Inserts the item or replaces the XML of the existing one with the same owner, category and
  // key.
  Statement(*this, sql_putItem)
      .bind(1, inOwner)
      .bind(2, inCategory)
      .bind(3, inKey)
      .bind(4, inXml)
      .run();
}

bool qfcStore::removeItem(int64_t inOwner, const std::string& inCategory,
                          const std::string& inKey) {
  Statement(*this, sql_removeItem).bind(1, inOwner).bind(2, inCategory).bind(3, inKey).run();
  // True only when an item with that owner, category and key was deleted.
  return sqlite3_changes(itsDb) > 0;
}

void qfcStore::clearItems(int64_t inOwner, const std::string& inCategory) {
  // Deletes every item of the category for that owner; other categories are left as they are.
  Statement(*this, sql_clearItems).bind(1, inOwner).bind(2, inCategory).run();
}
